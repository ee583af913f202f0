"""Converting many files on a Dask cluster: one library per worker process.

    from distributed import Client
    from kaltrane.batch import convert_files

    client = Client("tcp://scheduler:8786")     # or LocalCluster(n_workers=8, threads_per_worker=1)
    reports = convert_files(client, paths, "/data/out", "deep", models_dir="/data/models")
    failed = [r for r in reports if r["status"] == "error"]

The library is one instance per process, so the batch scales by processes: a worker plugin
initialises it once in every worker process (and again in workers that join later), and each
file is one task. Run the workers with one thread each (`dask worker --nthreads 1`, or
LocalCluster(threads_per_worker=1)): the library runs its own runtime threads, and the binding
converts one file at a time per process anyway. Paths are those the workers see: a shared file
system, the same on every machine.

Needs Debian's python3-distributed (imported only by this module).
"""
import os

from distributed import WorkerPlugin

__all__ = ["KaltranePlugin", "convert_files"]

PLUGIN_NAME = "kaltrane"


class KaltranePlugin(WorkerPlugin):
    """Initialises kaltrane in each worker process from models_dir (threads as for init()),
    learns the custom voice from reference when one is given, and cleans up at the worker's
    end. A failure is kept and reported by every task of that worker, not raised: the worker
    stays up and the batch goes on elsewhere."""

    name = PLUGIN_NAME

    def __init__(self, models_dir, threads="auto", reference=None):
        self.models_dir = os.fspath(models_dir)
        self.threads = threads
        self.reference = None if reference is None else os.fspath(reference)

    def setup(self, worker):
        import kaltrane
        self.error = None
        try:
            kaltrane.init(self.models_dir, threads=self.threads)
            if self.reference is not None:
                kaltrane.load_voice(self.reference)
        except Exception as e:  # noqa: BLE001 -- reported per file, see _convert_one
            self.error = f"worker could not initialise kaltrane: {e}"

    def teardown(self, worker):
        import kaltrane
        kaltrane.cleanup()


def _output_path(path, out_dir):
    return os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".wav")


def _convert_one(path, out_path, voice, force, options):
    """One file, in a worker: the library's report, or {"status": "skipped"|"error", ...}."""
    from distributed import get_worker

    import kaltrane
    base = {"in_path": path, "out_path": out_path}
    plugin = get_worker().plugins.get(PLUGIN_NAME)
    if plugin is None or getattr(plugin, "error", None):
        message = plugin.error if plugin is not None else "the kaltrane worker plugin is not registered"
        return {"status": "error", **base, "error": message}
    if not force and os.path.exists(out_path):
        return {"status": "skipped", **base, "reason": "exists"}
    try:
        return kaltrane.convert_file(path, out_path, voice, **options)
    except Exception as e:  # noqa: BLE001 -- one file's failure is its report
        return {"status": "error", **base, "error": str(e)}


def convert_files(client, paths, out_dir, voice=None, *, models_dir=None, threads="auto", reference=None,
                  force=False, **options):
    """Converts every file of paths into out_dir/NAME.wav on the client's cluster; returns one
    report per input, in the order of paths: the library's conversion report, or
    {"status": "skipped", "reason": "exists", ...} for an output that exists (force=True
    converts it again), or {"status": "error", "error": message, ...}. Failures are reported,
    never raised for the batch.

    models_dir: the models folder as the workers see it; with it the worker plugin is
    registered (once per call; workers that join later get it too). Without it a
    KaltranePlugin must have been registered already. reference: a clip to learn the custom
    voice from in every worker (voice defaults to "custom" then). options go to
    kaltrane.convert_file (out_rate, pitch_semitones, strict_voice)."""
    paths = [os.fspath(p) for p in paths]
    out_dir = os.fspath(out_dir)
    outputs = [_output_path(p, out_dir) for p in paths]
    # Files that cannot be converted into out_dir get their report here and run no task: a
    # second input of the same name (a.flac after a.wav: the first is converted) and an input
    # that is its own output, which would be replaced by its conversion.
    refused, seen = {}, {}
    for k, (path, out) in enumerate(zip(paths, outputs)):
        key = os.path.realpath(out)
        if key in seen:
            refused[k] = f"{seen[key]} is written to {out} already: convert {path} into another out_dir"
        elif key == os.path.realpath(path):
            refused[k] = f"{out} is the input itself: choose another out_dir"
        else:
            seen[key] = path
    os.makedirs(out_dir, exist_ok=True)
    if models_dir is not None:
        plugin = KaltranePlugin(models_dir, threads, reference)
        # register_plugin in newer releases of distributed, register_worker_plugin before.
        register = getattr(client, "register_plugin", None) or client.register_worker_plugin
        register(plugin, name=PLUGIN_NAME)
    if voice is None and reference is not None:
        voice = "custom"
    todo = [k for k in range(len(paths)) if k not in refused]
    futures = dict(zip(todo, client.map(_convert_one, [paths[k] for k in todo], [outputs[k] for k in todo],
                                        voice=voice, force=force, options=options, pure=False)))
    reports = []
    for k, (path, out) in enumerate(zip(paths, outputs)):
        if k in refused:
            reports.append({"status": "error", "in_path": path, "out_path": out, "error": refused[k]})
            continue
        try:
            reports.append(futures[k].result())
        except Exception as e:  # noqa: BLE001 -- a worker lost, a task that could not run
            reports.append({"status": "error", "in_path": path, "out_path": out, "error": f"task failed: {e}"})
    return reports
