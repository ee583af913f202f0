"""kaltrane.batch on a LocalCluster of two worker processes: one report per file, failures
reported, outputs that exist skipped, the library initialised in every worker."""
import os
import unittest

import support
from support import TempDirCase, models, read_wav, tone, write_wav

try:
    from distributed import Client, LocalCluster
except ImportError:  # python3-distributed (scripts/deps.sh installs it)
    Client = None


@unittest.skipIf(Client is None, "needs Debian's python3-distributed")
class BatchTest(TempDirCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Worker processes inherit KALTRANE_LIBRARY and PYTHONPATH from the test's environment.
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                   silence_logs=50)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        super().tearDownClass()

    def test_one_report_per_file_in_order(self):
        from kaltrane.batch import convert_files
        inputs = [write_wav(self.path(f"in{k}.wav"), tone(6000 + 1000 * k, 22050, hz=200 + 50 * k)) for k in range(4)]
        broken = self.path("broken.wav")
        with open(broken, "w") as f:
            f.write("not audio")
        paths = inputs[:2] + [broken] + inputs[2:]
        out_dir = self.path("out")
        os.makedirs(out_dir)
        with open(os.path.join(out_dir, "in3.wav"), "wb") as f:
            f.write(b"keep me")

        reports = convert_files(self.client, paths, out_dir, "deep", models_dir=models("const"))
        self.assertEqual([r["in_path"] for r in reports], paths)
        self.assertEqual([r["status"] for r in reports], ["ok", "ok", "error", "ok", "skipped"])
        self.assertIn("WAV read failed", reports[2]["error"])
        with open(os.path.join(out_dir, "in3.wav"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        for k in range(3):
            rate, _, samples = read_wav(os.path.join(out_dir, f"in{k}.wav"))
            self.assertEqual((rate, reports[[0, 1, 3][k]]["voice"]), (22050, "deep"))
            self.assertAlmostEqual(len(samples) / 22050, (6000 + 1000 * k) / 22050, delta=0.01)

        # Every worker process holds its own initialised library.
        import kaltrane
        initialised = self.client.run(lambda: [v["name"] for v in kaltrane.voices()])
        self.assertEqual(len(initialised), 2)
        self.assertEqual(list(initialised.values()), [["female", "deep", "robot"]] * 2)

        again = convert_files(self.client, paths, out_dir, "robot", force=True, out_rate=16000)
        self.assertEqual([r["status"] for r in again], ["ok", "ok", "error", "ok", "ok"])
        self.assertEqual(read_wav(os.path.join(out_dir, "in3.wav"))[0], 16000)

    def test_inputs_that_cannot_go_into_out_dir_are_reported_not_raised(self):
        from kaltrane.batch import convert_files
        out_dir = self.path("out2")
        os.makedirs(self.path("other"))
        os.makedirs(out_dir)
        first = write_wav(self.path("a.wav"), tone(6000, 22050))
        same_name = write_wav(self.path("other/a.wav"), tone(7000, 22050))
        inside = write_wav(os.path.join(out_dir, "b.wav"), tone(6000, 22050))
        with open(inside, "rb") as f:
            before = f.read()
        reports = convert_files(self.client, [first, same_name, inside], out_dir, "deep", force=True,
                                models_dir=models("const"))
        self.assertEqual([r["status"] for r in reports], ["ok", "error", "error"])
        self.assertIn(first, reports[1]["error"])
        self.assertIn("the input itself", reports[2]["error"])
        # The first a.wav's conversion is what out2/a.wav holds; b.wav is left as it was.
        self.assertAlmostEqual(len(read_wav(os.path.join(out_dir, "a.wav"))[2]), 6000, delta=300)
        with open(inside, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_worker_that_cannot_initialise_reports_per_file(self):
        from kaltrane.batch import convert_files
        src = write_wav(self.path("in.wav"), tone(6000, 22050))
        (report,) = convert_files(self.client, [src], self.path("out"), models_dir=self.path("no-models"))
        self.assertEqual(report["status"], "error")
        self.assertIn("could not initialise", report["error"])
        # The good models again, for the other test.
        convert_files(self.client, [], self.path("out"), models_dir=models("const"))


if __name__ == "__main__":
    unittest.main()
