#!/usr/bin/env python3
"""The checkpoint export path, tried on the random network (the trained weights are not at
hand): save its state dict as a checkpoint.pth with a config.json, export from that, and check
that the exported graphs are the random network's and honour the library's model contract;
that configs the library cannot run are refused, naming the value; that the second kind of
residual block and folded weight normalisation export; what models.json records; and the int8
converter of export --int8 on a small network, loaded through the library.
Run by `make bench` (it needs PyTorch); `make test` does not."""
import copy
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import int8 as int8_export  # noqa: E402
import make_bench_network as mbn  # noqa: E402
import openvoice_v2 as ov  # noqa: E402

FLOAT, INT64 = onnx.TensorProto.FLOAT, onnx.TensorProto.INT64


def io_table(path):
    model = onnx.load(path)
    def entry(v):
        t = v.type.tensor_type
        return v.name, t.elem_type, [d.dim_value if d.HasField("dim_value") else d.dim_param for d in t.shape.dim]
    return [entry(v) for v in model.graph.input], [entry(v) for v in model.graph.output], model


def initializers(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def same_initializers(test, dir_a, dir_b):
    for name in (mbn.SPEAKER_FILE, mbn.CONVERTER_FILE):
        a = initializers(onnx.load(os.path.join(dir_a, name)))
        b = initializers(onnx.load(os.path.join(dir_b, name)))
        test.assertEqual(sorted(a), sorted(b))
        for k in a:
            test.assertTrue((a[k] == b[k]).all(), k)


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def models_json(out_dir):
    with open(os.path.join(out_dir, mbn.MODELS_JSON)) as f:
        return json.load(f)


class CheckpointExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model = mbn.random_network(seed=5)
        cls.ckpt = os.path.join(cls.tmp.name, "checkpoint.pth")
        cls.config = mbn.save_checkpoint(cls.model, cls.ckpt)
        cls.direct_dir = os.path.join(cls.tmp.name, "direct")
        cls.ckpt_dir = os.path.join(cls.tmp.name, "from_checkpoint")
        mbn.export(cls.model, cls.direct_dir)
        mbn.export(mbn.load_checkpoint(cls.ckpt, cls.config), cls.ckpt_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_checkpoint_has_the_converter_layout(self):
        state = torch.load(self.ckpt)["model"]
        for key in ["enc_q.pre.weight", "enc_q.enc.in_layers.15.weight_g", "enc_q.enc.res_skip_layers.0.weight_v",
                    "enc_q.enc.cond_layer.weight_v", "enc_q.proj.bias", "flow.flows.0.pre.weight",
                    "flow.flows.6.enc.in_layers.3.weight_v", "flow.flows.6.post.bias", "dec.conv_pre.weight",
                    "dec.cond.weight", "dec.ups.3.weight_g", "dec.resblocks.11.convs1.2.weight_v",
                    "dec.resblocks.0.convs2.0.weight_g", "dec.conv_post.weight", "ref_enc.layernorm.weight",
                    "ref_enc.convs.5.weight_g", "ref_enc.gru.weight_ih_l0", "ref_enc.proj.weight"]:
            self.assertIn(key, state)
        self.assertNotIn("dec.conv_post.bias", state)
        self.assertFalse(any(k.startswith("flow.flows.1.") for k in state), "flips have no parameters")
        for plain in ["enc_q.pre.weight_g", "dec.conv_pre.weight_g", "dec.cond.weight_g", "ref_enc.proj.weight_g"]:
            self.assertNotIn(plain, state)
        self.assertEqual(tuple(state["dec.ups.0.weight_v"].shape), (512, 256, 16))
        self.assertEqual(tuple(state["enc_q.enc.in_layers.0.weight_v"].shape), (384, 192, 5))
        self.assertEqual(tuple(state["ref_enc.gru.weight_ih_l0"].shape), (384, 128 * 9))

    def test_export_from_checkpoint_equals_export_from_the_network(self):
        same_initializers(self, self.direct_dir, self.ckpt_dir)

    def test_models_json_says_what_was_exported_from_what(self):
        info = models_json(self.ckpt_dir)
        self.assertEqual(info["checkpoint"], os.path.abspath(self.ckpt))
        self.assertEqual(info["checkpoint_sha256"], file_sha256(self.ckpt))
        self.assertEqual(info["config"], os.path.abspath(self.config))
        self.assertEqual(info["config_sha256"], file_sha256(self.config))
        self.assertEqual(info["weight_layout"], "weight_g/weight_v")
        self.assertEqual((info["resblock"], info["opset"]), ("1", 14))
        self.assertEqual(info["files"], [mbn.SPEAKER_FILE, mbn.CONVERTER_FILE])
        self.assertIn("make_bench_network.py", info["exporter"])
        # Folding turns each weight_g/weight_v pair into one weight of weight_v's shape.
        state = torch.load(self.ckpt)["model"]
        self.assertEqual(info["parameters"], sum(v.numel() for k, v in state.items() if not k.endswith(".weight_g")))
        direct = models_json(self.direct_dir)
        self.assertIsNone(direct["checkpoint"])
        self.assertEqual(direct["parameters"], info["parameters"])

    def test_graphs_honour_the_model_contract(self):
        ins, outs, model = io_table(os.path.join(self.ckpt_dir, mbn.SPEAKER_FILE))
        onnx.checker.check_model(model)
        self.assertEqual(ins, [("spec", FLOAT, [1, 513, "T"])])
        self.assertEqual(outs, [("speaker", FLOAT, [1, 256, 1])])
        ins, outs, model = io_table(os.path.join(self.ckpt_dir, mbn.CONVERTER_FILE))
        onnx.checker.check_model(model)
        self.assertEqual(ins, [("spec", FLOAT, [1, 513, "T"]), ("spec_lengths", INT64, [1]),
                               ("g_src", FLOAT, [1, 256, 1]), ("g_tgt", FLOAT, [1, 256, 1]),
                               ("noise", FLOAT, [1, 192, "T"]), ("tau", FLOAT, [])])
        self.assertEqual([o[:2] for o in outs], [("audio", FLOAT)])

    def test_loaded_checkpoint_runs_like_the_network_in_eager_mode(self):
        loaded = mbn.load_checkpoint(self.ckpt, self.config)
        inputs = mbn.example_inputs(12)
        with torch.no_grad():
            a = self.model(*inputs)
            b = loaded(*inputs)
            folded = ov.fold_weight_norm(loaded)(*inputs)
        self.assertEqual(tuple(a.shape), (1, 1, 12 * 256))
        self.assertTrue(torch.equal(a, b))
        self.assertLess(float((a - folded).abs().max()), 1e-4)  # folding rounds differently

    def test_zero_g_silences_the_conditioning_of_encoder_and_decoder(self):
        cfg = ov.merged_config({"model": {"zero_g": True}})
        net = ov.ToneColorConverter(cfg).eval()
        net.load_state_dict(self.model.state_dict())
        spec, lengths, g_src, g_tgt, noise, tau = mbn.example_inputs(8)
        with torch.no_grad():
            # g_src still drives the flow, so the output depends on it...
            self.assertFalse(torch.equal(net(spec, lengths, g_src, g_tgt, noise, tau),
                                         net(spec, lengths, g_src * 2, g_tgt, noise, tau)))
            # ...but the posterior encoder sees zeros in its place.
            z0, _ = net.enc_q(spec, lengths, torch.zeros_like(g_src), noise, tau)
            z_ref, _ = self.model.enc_q(spec, lengths, torch.zeros_like(g_src), noise, tau)
            self.assertTrue(torch.equal(z0, z_ref))

    def test_incomplete_checkpoint_is_refused(self):
        state = torch.load(self.ckpt)
        del state["model"]["dec.ups.2.weight_g"]
        broken = os.path.join(self.tmp.name, "broken.pth")
        torch.save(state, broken)
        with self.assertRaises(SystemExit) as caught:
            mbn.load_checkpoint(broken, self.config)
        self.assertIn("dec.ups.2.weight_g", str(caught.exception))


class ConfigRefusals(unittest.TestCase):
    """A config with a value the library fixes set otherwise is refused before anything is
    built, and the message names the key, the value found and the value required."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ckpt = os.path.join(cls.tmp.name, "never_read.pth")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def refusal(self, config):
        path = os.path.join(self.tmp.name, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        with self.assertRaises(SystemExit) as caught:
            mbn.load_checkpoint(self.ckpt, path)
        return str(caught.exception)

    def test_each_fixed_value(self):
        def changed(section, key, value):
            config = copy.deepcopy(ov.DEFAULT_CONFIG)
            if value is None:
                del config[section][key]
            else:
                config[section][key] = value
            return config

        cases = [
            (changed("data", "sampling_rate", 44100), "data.sampling_rate is 44100; the library needs 22050"),
            (changed("data", "filter_length", 2048), "data.filter_length is 2048; the library needs 1024"),
            (changed("data", "hop_length", 200), "data.hop_length is 200; the library needs 256"),
            (changed("data", "hop_length", "256"), 'data.hop_length is "256"; the library needs 256'),
            (changed("data", "win_length", 800), "data.win_length is 800; the library needs 1024"),
            (changed("data", "win_length", None), "data.win_length is missing; the library needs 1024"),
            (changed("model", "inter_channels", 96), "model.inter_channels is 96; the library needs 192"),
            (changed("model", "gin_channels", 512), "model.gin_channels is 512; the library needs 256"),
            (changed("model", "upsample_rates", [8, 8, 4, 2]),
             "model.upsample_rates is [8, 8, 4, 2], whose product is 512; the library needs 256"),
            (changed("model", "upsample_kernel_sizes", [16, 16, 4]), "model.upsample_kernel_sizes is [16, 16, 4]"),
            (changed("data", "n_speakers", 10), "data.n_speakers is 10; the library needs 0"),
            (changed("model", "resblock", "3"), 'model.resblock is "3"; the exporter builds "1" or "2"'),
            (changed("model", "resblock_dilation_sizes", [[1, 3, 5]]), "model.resblock_dilation_sizes is [[1, 3, 5]]"),
        ]
        for config, expected in cases:
            with self.subTest(expected=expected):
                message = self.refusal(config)
                self.assertIn(expected, message)
                self.assertEqual(message.count("\n  "), 1, message)

    def test_every_problem_is_named_at_once(self):
        config = copy.deepcopy(ov.DEFAULT_CONFIG)
        config["data"].update(hop_length=300, n_speakers=4)
        config["model"]["gin_channels"] = 128
        message = self.refusal(config)
        for expected in ("data.hop_length is 300", "data.n_speakers is 4", "model.gin_channels is 128"):
            self.assertIn(expected, message)

    def test_the_command_refuses_and_writes_nothing(self):
        config = copy.deepcopy(ov.DEFAULT_CONFIG)
        config["data"]["sampling_rate"] = 24000
        path = os.path.join(self.tmp.name, "bad.json")
        with open(path, "w") as f:
            json.dump(config, f)
        out = os.path.join(self.tmp.name, "out")
        run = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "make_bench_network.py"),
                              "export", out, "--checkpoint", self.ckpt, "--config", path],
                             capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("data.sampling_rate is 24000; the library needs 22050", run.stderr)
        self.assertFalse(os.path.exists(out))


class CheckpointLayouts(unittest.TestCase):
    """A small network (narrow hidden layers, few upsampling channels) with the second kind of
    residual block: saved with weight normalisation kept and folded, loaded and exported."""

    CONFIG = {"model": {"hidden_channels": 16, "upsample_initial_channel": 32, "resblock": "2",
                        "resblock_dilation_sizes": [[1, 3], [1, 3], [1, 3]]}}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model = mbn.random_network(seed=9, config=cls.CONFIG)
        cls.ckpt = os.path.join(cls.tmp.name, "split.pth")
        cls.config = mbn.save_checkpoint(cls.model, cls.ckpt)
        cls.direct_dir = os.path.join(cls.tmp.name, "direct")
        mbn.export(cls.model, cls.direct_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_second_kind_of_residual_block(self):
        state = self.model.state_dict()
        self.assertIn("dec.resblocks.11.convs.1.weight_v", state)
        self.assertNotIn("dec.resblocks.0.convs.2.weight_v", state)
        self.assertFalse(any(".convs1." in k or ".convs2." in k for k in state))
        self.assertEqual(tuple(state["dec.resblocks.0.convs.1.weight_v"].shape), (16, 16, 3))
        loaded = mbn.load_checkpoint(self.ckpt, self.config)
        self.assertEqual(loaded.provenance["weight_layout"], "weight_g/weight_v")
        inputs = mbn.example_inputs(6)
        with torch.no_grad():
            self.assertTrue(torch.equal(self.model(*inputs), loaded(*inputs)))
        ins, outs, model = io_table(os.path.join(self.direct_dir, mbn.CONVERTER_FILE))
        onnx.checker.check_model(model)
        self.assertEqual([i[0] for i in ins], mbn.CONVERTER_INPUTS)
        self.assertEqual(models_json(self.direct_dir)["resblock"], "2")

    def test_folded_checkpoint_exports_the_same_graphs(self):
        folded = ov.fold_weight_norm(self.model)
        path = os.path.join(self.tmp.name, "folded.pth")
        torch.save({"model": folded.state_dict()}, path)
        loaded = mbn.load_checkpoint(path, self.config)
        self.assertEqual(loaded.provenance["weight_layout"], "weight")
        self.assertTrue(ov.is_folded(loaded))
        inputs = mbn.example_inputs(6)
        with torch.no_grad():
            self.assertTrue(torch.equal(folded(*inputs), loaded(*inputs)))
        out = os.path.join(self.tmp.name, "from_folded")
        mbn.export(loaded, out)
        same_initializers(self, self.direct_dir, out)
        info = models_json(out)
        self.assertEqual((info["weight_layout"], info["checkpoint_sha256"]), ("weight", file_sha256(path)))
        self.assertEqual(info["parameters"], models_json(self.direct_dir)["parameters"])

    def test_mixed_layouts_are_refused(self):
        state = self.model.state_dict()
        folded = ov.fold_weight_norm(self.model).state_dict()
        del state["dec.ups.1.weight_g"], state["dec.ups.1.weight_v"]
        state["dec.ups.1.weight"] = folded["dec.ups.1.weight"]
        path = os.path.join(self.tmp.name, "mixed.pth")
        torch.save({"model": state}, path)
        with self.assertRaises(SystemExit) as caught:
            mbn.load_checkpoint(path, self.config)
        self.assertIn("checkpoint mixes weight layouts", str(caught.exception))
        self.assertIn("dec.ups.1.weight", str(caught.exception))


class Int8Export(unittest.TestCase):
    """export --int8 on a small network of the first residual block kind: the int8 file holds
    QDQ around exactly the decoder's residual-block convolutions (per-channel int8 weights, int32
    biases), nothing else is quantised, the library loads it with "precision": "int8", the SNR
    measured through the library lands in models.json, and a threshold above it refuses."""

    CONFIG = {"model": {"hidden_channels": 16, "upsample_initial_channel": 32}}
    SENTENCES = (["The quick brown fox jumps over the lazy dog."], ["Would you like a cup of tea?"])

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model = mbn.random_network(seed=11, config=cls.CONFIG)
        cls.model.provenance = {"checkpoint": None, "seed": 11}
        cls.out = os.path.join(cls.tmp.name, "models")
        cls.info = mbn.export(cls.model, cls.out)
        cls.entry = mbn.write_int8(cls.model, cls.out, cls.info, 0.0, False, sentences=cls.SENTENCES)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_only_the_residual_block_convolutions_are_quantised(self):
        model = onnx.load(os.path.join(self.out, int8_export.INT8_FILE))
        onnx.checker.check_model(model)
        ins, outs, _ = io_table(os.path.join(self.out, int8_export.INT8_FILE))
        self.assertEqual([i[0] for i in ins], mbn.CONVERTER_INPUTS)
        self.assertEqual([o[0] for o in outs], ["audio"])
        convs = len(int8_export.target_convs(ov.fold_weight_norm(self.model)))
        self.assertEqual(convs, 4 * 3 * 3 * 2)  # 4 upsamplings x 3 kernels x 3 dilations x 2
        self.assertEqual(self.entry["convolutions"], convs)
        nodes = model.graph.node
        producer = {o: n for n in nodes for o in n.output}
        inits = initializers(model)
        quantised = 0
        for n in nodes:
            if n.op_type != "Conv":
                continue
            dq = [producer.get(i) for i in n.input]
            if all(d is not None and d.op_type == "DequantizeLinear" for d in dq):
                quantised += 1
                w = inits[dq[1].input[0]]
                self.assertEqual(w.dtype, np.int8)
                self.assertEqual(inits[dq[1].input[1]].shape, (w.shape[0],))  # one scale per channel
                self.assertEqual(inits[dq[2].input[0]].dtype, np.int32)
                self.assertEqual(inits[dq[0].input[1]].shape, ())  # one activation scale
            else:
                self.assertTrue(all(d is None or d.op_type != "DequantizeLinear" for d in dq))
        self.assertEqual(quantised, convs)
        self.assertEqual(sum(n.op_type == "QuantizeLinear" for n in nodes), 2 * convs)

    def test_models_json_records_the_figure_and_how_it_was_taken(self):
        info = models_json(self.out)
        self.assertEqual(info["int8"], self.entry)
        self.assertIn(int8_export.INT8_FILE, info["files"])
        self.assertIn("bias set to zero", info["int8"]["measured_on"])
        self.assertGreater(info["int8"]["snr_db"], 10.0)
        self.assertFalse(info["int8"]["forced"])

    def test_the_library_runs_it_and_it_differs_from_fp32(self):
        lib = int8_export.Library(int8_export.find_library())
        clip = int8_export.speak("Testing one two three.")
        got = {}
        for precision in ("fp32", "int8"):
            lib.init(self.out, {"precision": precision})
            got[precision] = lib.convert(clip)
            lib.cleanup()
        self.assertEqual(len(got["fp32"]), len(got["int8"]))
        self.assertFalse(np.array_equal(got["fp32"], got["int8"]))
        self.assertLess(float(np.max(np.abs(got["fp32"] - got["int8"]))), 0.5)

    def test_a_threshold_above_the_figure_refuses_unless_forced(self):
        out = os.path.join(self.tmp.name, "refused")
        info = mbn.export(self.model, out)
        with self.assertRaises(SystemExit) as caught:
            mbn.write_int8(self.model, out, info, 200.0, False, sentences=self.SENTENCES)
        self.assertRegex(str(caught.exception), r"SNR against fp32 is -?\d+\.\d dB .* below the threshold of 200\.0 dB")
        self.assertFalse(os.path.exists(os.path.join(out, int8_export.INT8_FILE)))
        self.assertNotIn("int8", models_json(out))
        entry = mbn.write_int8(self.model, out, info, 200.0, True, sentences=self.SENTENCES)
        self.assertTrue(entry["forced"])
        self.assertTrue(os.path.exists(os.path.join(out, int8_export.INT8_FILE)))


if __name__ == "__main__":
    unittest.main()
