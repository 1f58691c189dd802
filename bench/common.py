"""Shared helpers for the lumo benchmarks.

Data: the standard set comes from make_data.py and lives in bench/data/<name>/
(base.npy, queries.npy, gt.npy); it is generated on first use. User data may be
.npy, .fvecs, .ivecs or .bvecs files.

Timing: every figure is the median of repeated runs, because the machine may be
shared; the load average at start is recorded next to the results.
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import gc
import json
import os
import pathlib
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import numpy as np

BENCH_DIR = pathlib.Path(__file__).resolve().parent
DATA_DIR = BENCH_DIR / "data"
RESULTS_DIR = BENCH_DIR / "results"

STANDARD = dict(n=200_000, d=128, nq=1_000, seed=7)
# The second standard set: 384 dimensions, shaped like sentence embeddings.
WIDE = dict(n=130_000, d=384, nq=1_000, seed=7)
SETS = {"standard": STANDARD, "wide": WIDE}


# --------------------------------------------------------------------------- data

def dataset_dir(n=STANDARD["n"], d=STANDARD["d"], nq=STANDARD["nq"], seed=STANDARD["seed"]):
    return DATA_DIR / f"n{n}-d{d}-q{nq}-s{seed}"


def ensure_dataset(n=STANDARD["n"], d=STANDARD["d"], nq=STANDARD["nq"], seed=STANDARD["seed"],
                   quiet=False):
    """Directory holding base.npy, queries.npy and gt.npy; runs make_data.py if missing."""
    out = dataset_dir(n, d, nq, seed)
    if all((out / f).exists() for f in ("base.npy", "queries.npy", "gt.npy")):
        return out
    if not quiet:
        print(f"# generating data set {out.name} (make_data.py) ...", file=sys.stderr, flush=True)
    subprocess.run([sys.executable, str(BENCH_DIR / "make_data.py"), str(out), "--n", str(n),
                    "--d", str(d), "--nq", str(nq), "--seed", str(seed)], check=True)
    return out


def load_dataset(n=STANDARD["n"], d=STANDARD["d"], nq=STANDARD["nq"], seed=STANDARD["seed"]):
    """(base float32 (n, d), queries float32 (nq, d), gt int64 (nq, 100)) of a generated set."""
    path = ensure_dataset(n, d, nq, seed)
    base = np.load(path / "base.npy")
    queries = np.load(path / "queries.npy")
    gt = np.load(path / "gt.npy")
    return as_f32(base), as_f32(queries), gt


def training_sample(base, size, seed):
    """`size` distinct base rows (all when fewer), chosen by seed, in base order."""
    rng = np.random.default_rng(seed)
    size = min(size, base.shape[0])
    return np.ascontiguousarray(base[np.sort(rng.choice(base.shape[0], size, replace=False))])


def as_f32(x):
    return np.ascontiguousarray(x, dtype=np.float32)


def _read_vecs(path, dtype, itemsize):
    raw = np.fromfile(path, dtype=np.uint8)
    if raw.size == 0:
        return np.zeros((0, 0), dtype=dtype)
    dim = int(raw[:4].view(np.int32)[0])
    row = 4 + dim * itemsize
    if dim <= 0 or raw.size % row != 0:
        raise ValueError(f"{path}: not a valid *vecs file (dim {dim}, {raw.size} bytes)")
    rows = raw.reshape(-1, row)
    if not np.all(rows[:, :4].copy().view(np.int32) == dim):
        raise ValueError(f"{path}: rows of different dimension")
    return np.ascontiguousarray(rows[:, 4:]).view(dtype).reshape(-1, dim)


def read_fvecs(path):
    return _read_vecs(path, np.float32, 4)


def read_ivecs(path):
    return _read_vecs(path, np.int32, 4)


def read_bvecs(path):
    return _read_vecs(path, np.uint8, 1)


def load_vectors(path):
    """Matrix from .npy, .fvecs, .ivecs or .bvecs (by extension)."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        return np.load(path)
    if suffix == ".fvecs":
        return read_fvecs(path)
    if suffix == ".ivecs":
        return read_ivecs(path)
    if suffix == ".bvecs":
        return read_bvecs(path)
    raise ValueError(f"{path}: unknown vector file type (want .npy, .fvecs, .ivecs, .bvecs)")


def exact_ground_truth(base, queries, k=100, threads=None):
    """Exact k nearest ids of every query with lumo.FlatIndex (squared L2, float32)."""
    import lumo
    if threads:
        lumo.set_num_threads(threads)
    index = lumo.FlatIndex(base.shape[1])
    index.add(as_f32(base))
    ids, _ = index.batch_query(as_f32(queries), min(k, base.shape[0]))
    return ids


# ------------------------------------------------------------------------- quality

def recall_at_k(found, gt, k=10):
    """Mean over queries of |found[:k] & gt[:k]| / k (found may be padded with -1)."""
    found = np.asarray(found)[:, :k]
    truth = np.asarray(gt)[:, :k]
    hits = 0
    for f, t in zip(found, truth):
        hits += np.intersect1d(f[f >= 0], t, assume_unique=False).size
    return hits / (k * len(truth))


# -------------------------------------------------------------------------- timing

@dataclass
class Timing:
    """Wall-clock seconds of repeated runs; `median` is the figure to report."""
    times: list = field(default_factory=list)
    cpu: list = field(default_factory=list)   # process CPU seconds (all threads) per run
    others: list = field(default_factory=list)  # CPU seconds other processes used per run
    discarded: int = 0                          # runs redone because others took the cores

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def min(self):
        return min(self.times)

    @property
    def spread(self):
        """(max - min) / median: how noisy the repeats were."""
        return (max(self.times) - min(self.times)) / self.median if self.median else 0.0

    @property
    def cores(self):
        """Median CPU time / wall time: the cores this process really got while timed.

        Near the thread count when the machine was free; well below it when other work
        took the cores, which makes multi-threaded figures of that run unreliable.
        """
        if not self.cpu:
            return None
        return statistics.median(c / t for c, t in zip(self.cpu, self.times) if t > 0)

    @property
    def other_cores(self):
        """Median cores other processes kept busy during the timed runs."""
        if not self.others:
            return None
        return statistics.median(o / t for o, t in zip(self.others, self.times) if t > 0)

    def as_dict(self):
        return {"median_s": self.median, "min_s": self.min, "runs_s": self.times,
                "cores_used": self.cores, "other_processes_cores": self.other_cores,
                "discarded_runs": self.discarded}


RETRY_CONTENDED = 0      # extra runs allowed per measurement; set from --retry-contended


def _system_busy_seconds():
    """CPU seconds all processes have spent so far (/proc/stat, every core)."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()[1:]
        user, nice, system, idle, iowait, irq, softirq, steal = (int(x) for x in fields[:8])
        return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError):
        return None


def time_repeats(fn, repeats=5, warmup=1, setup=None, threads=None):
    """Run fn() `warmup` times untimed, then `repeats` timed times; returns a Timing.

    setup(), if given, runs untimed before every call and its result is passed to fn
    (for one-shot operations such as training, which need a fresh object each time).
    Each run also records this process's CPU time and the CPU time other processes
    took meanwhile. A run is contended when other processes kept busy more than half a
    core beyond the cores this measurement leaves free (cores - threads; threads None
    means all cores); with --retry-contended N, up to N contended runs are thrown away
    and run again.
    """
    spare = max(0, (os.cpu_count() or 1) - (threads or os.cpu_count() or 1))
    def once():
        arg = setup() if setup is not None else None
        gc.collect()
        b0 = _system_busy_seconds()
        c0, t0 = time.process_time(), time.perf_counter()
        fn(arg) if setup is not None else fn()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        b1 = _system_busy_seconds()
        other = max(0.0, (b1 - b0) - cpu) if b0 is not None and b1 is not None else 0.0
        return wall, cpu, other

    for _ in range(warmup):
        once()
    timing = Timing()
    retries = RETRY_CONTENDED
    while len(timing.times) < max(1, repeats):
        wall, cpu, other = once()
        if retries > 0 and wall > 0 and other / wall > spare + 0.5:
            retries -= 1
            timing.discarded += 1
            continue
        timing.times.append(wall)
        timing.cpu.append(cpu)
        timing.others.append(other)
    return timing


def time_interleaved(fns, repeats=5, warmup=1, threads=None):
    """Time several functions in alternation: each round runs every fn() once, in order.

    fns maps names to callables; returns {name: Timing} whose runs line up round by round,
    so that ratio_median(a, b) compares runs that saw the same machine state. A round in
    which any run was contended (see time_repeats) is redone, within --retry-contended.
    """
    spare = max(0, (os.cpu_count() or 1) - (threads or os.cpu_count() or 1))

    def once(fn):
        gc.collect()
        b0 = _system_busy_seconds()
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        b1 = _system_busy_seconds()
        other = max(0.0, (b1 - b0) - cpu) if b0 is not None and b1 is not None else 0.0
        return wall, cpu, other

    for _ in range(warmup):
        for fn in fns.values():
            fn()
    out = {name: Timing() for name in fns}
    retries = RETRY_CONTENDED
    done = 0
    while done < max(1, repeats):
        runs = {name: once(fn) for name, fn in fns.items()}
        if retries > 0 and any(w > 0 and o / w > spare + 0.5 for w, _, o in runs.values()):
            retries -= 1
            for name in fns:
                out[name].discarded += 1
            continue
        for name, (wall, cpu, other) in runs.items():
            out[name].times.append(wall)
            out[name].cpu.append(cpu)
            out[name].others.append(other)
        done += 1
    return out


def ratio_median(a, b):
    """Median over rounds of b's time / a's time: a's speed as a multiple of b's, for two
    Timings from the same time_interleaved call."""
    return statistics.median(tb / ta for ta, tb in zip(a.times, b.times) if ta > 0)


def time_calls(fn, items, repeats=5, warmup=10):
    """Median seconds per call of fn(item) over `items`, one timed pass per repeat."""
    for item in items[:warmup]:
        fn(item)
    timing = Timing()
    for _ in range(max(1, repeats)):
        b0 = _system_busy_seconds()
        c0, t0 = time.process_time(), time.perf_counter()
        for item in items:
            fn(item)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        b1 = _system_busy_seconds()
        other = max(0.0, (b1 - b0) - cpu) if b0 is not None and b1 is not None else 0.0
        timing.times.append(wall / len(items))
        timing.cpu.append(cpu / len(items))
        timing.others.append(other / len(items))
    return timing


def cores_label(timing):
    """'cores this process used (cores other processes used)' during a Timing's runs."""
    if timing is None or timing.cores is None:
        return "-"
    label = f"{timing.cores:.2f} ({timing.other_cores:.2f})"
    return label + (f" {timing.discarded} redone" if timing.discarded else "")


# -------------------------------------------------------------------------- memory

def rss_bytes():
    """Current resident set size of this process."""
    try:
        import psutil
        return psutil.Process().memory_info().rss
    except ImportError:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    """Peak resident set size of this process so far (ru_maxrss is in KiB on Linux)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _reset_kernel_peak():
    """Resets the kernel's peak-RSS counter (VmHWM) of this process; False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _vm_hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM")


def release_free_memory():
    """Hand freed heap pages back to the system (glibc malloc_trim), so that memory a
    previous index freed but the allocator kept does not hide the next one's growth."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


class MemoryDelta:
    """Context manager measuring the RSS growth of a block and its peak above the start.

        with MemoryDelta() as mem: build()
        mem.delta, mem.peak_delta   # bytes

    The peak comes from the kernel's high-water mark, reset at entry; where that reset
    is refused, a sampling thread (every 5 ms) stands in.
    """

    def __init__(self, interval=0.005):
        self.interval = interval
        self.start = self.end = self.peak = 0
        self._stop = threading.Event()
        self._thread = None
        self._kernel_peak = False

    def __enter__(self):
        gc.collect()
        release_free_memory()
        self.start = rss_bytes()
        self.peak = self.start
        self._kernel_peak = _reset_kernel_peak()
        if not self._kernel_peak:
            self._thread = threading.Thread(target=self._sample, daemon=True)
            self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(self.interval):
            self.peak = max(self.peak, rss_bytes())

    def __exit__(self, *exc):
        self.end = rss_bytes()
        if self._thread is not None:
            self._stop.set()
            self._thread.join()
        else:
            try:
                self.peak = max(self.peak, _vm_hwm())
            except OSError:
                pass
        self.peak = max(self.peak, self.end)
        return False

    @property
    def delta(self):
        return self.end - self.start

    @property
    def peak_delta(self):
        return self.peak - self.start


def file_bytes(save, suffix=".idx"):
    """Size in bytes of the file written by save(path) (a temporary file, removed after)."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="lumo-bench-") as tmp:
        path = os.path.join(tmp, "index" + suffix)
        save(path)
        return os.path.getsize(path)


# ----------------------------------------------------------------- shared machine

WAIT_QUIET = 0.0   # seconds wait_for_quiet() may wait; set from --wait-quiet


def other_cpu_load(interval=1.0):
    """Cores used by other processes over `interval` seconds (psutil)."""
    import psutil
    me = os.getpid()
    procs = []
    for p in psutil.process_iter():
        if p.pid == me:
            continue
        try:
            p.cpu_percent(None)
            procs.append(p)
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    time.sleep(interval)
    total = 0.0
    for p in procs:
        try:
            total += p.cpu_percent(None)
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    return total / 100.0


def wait_for_quiet(what="", threshold=0.3, max_wait=None):
    """Before a measurement, wait (up to --wait-quiet seconds) until other processes use
    less than `threshold` cores; prints how long it waited and the load it started with."""
    max_wait = WAIT_QUIET if max_wait is None else max_wait
    if max_wait <= 0:
        return None
    t0 = time.perf_counter()
    load = other_cpu_load()
    while load > threshold and time.perf_counter() - t0 < max_wait:
        load = other_cpu_load(2.0)
    waited = time.perf_counter() - t0
    print(f"# {what + ': ' if what else ''}other processes use {load:.2f} cores "
          f"(waited {waited:.0f} s)", file=sys.stderr, flush=True)
    return load


# ------------------------------------------------------------------------- threads

@contextlib.contextmanager
def blas_threads(n):
    """Limit every loaded BLAS library (NumPy's, lumo's OpenBLAS, faiss's) to n threads.

    n None leaves them alone. OpenBLAS runs its own thread pool, independent of
    lumo.set_num_threads, so BLAS-heavy code paths need this to be pinned explicitly.
    """
    if n is None:
        yield
        return
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=n, user_api="blas"):
        yield


def set_engine_threads(n):
    """Same worker-thread count for lumo and faiss (OpenMP)."""
    import lumo
    lumo.set_num_threads(n)
    try:
        import faiss
        faiss.omp_set_num_threads(n)
    except ImportError:
        pass


def blas_report():
    """One line per BLAS / OpenMP library loaded in this process, with its thread count."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return []
    out = []
    for lib in threadpool_info():
        out.append(f"{lib.get('internal_api')} {lib.get('version')} "
                   f"({os.path.basename(lib['filepath'])}): {lib.get('num_threads')} threads")
    return out


# ------------------------------------------------------------------------- reports

def environment():
    """Facts that explain a number: machine, load, versions, BLAS settings."""
    info = {
        "date": _dt.datetime.now().isoformat(timespec="seconds"),
        "host": platform.node(),
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "loadavg_at_start": [round(x, 2) for x in os.getloadavg()],
        "python": platform.python_version(),
        "numpy": np.__version__,
        "env": {k: v for k, v in os.environ.items()
                if k.startswith(("OPENBLAS", "OMP_", "MKL_", "GOTO"))},
    }
    info["lumo_source"] = _git_state()
    try:
        import lumo
        info["lumo_built"] = _dt.datetime.fromtimestamp(
            os.path.getmtime(lumo._lumo.__file__)).isoformat(timespec="seconds")
    except (ImportError, OSError, TypeError):
        pass
    from importlib import metadata
    for mod, dist in (("lumo", "lumo"), ("faiss", "faiss-cpu"), ("hnswlib", "hnswlib")):
        try:
            info[mod] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            pass
    return info


def _git_state():
    """Commit of the repository the benchmarks run from, and whether src/ has local edits
    (the installed module is built from the working tree by scripts/setup)."""
    root = BENCH_DIR.parent
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + ("+local-edits" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def print_environment(info=None, file=sys.stdout):
    info = info or environment()
    libs = ", ".join(f"{m} {info[m]}" for m in ("lumo", "faiss", "hnswlib") if m in info)
    print(f"# {info['date']}  {info['cpu']}, {info['cores']} cores, "
          f"load average {info['loadavg_at_start']}", file=file)
    print(f"# {libs} (repo {info.get('lumo_source')}, module built "
          f"{info.get('lumo_built', '?')}), numpy {info['numpy']}, "
          f"python {info['python']}"
          + (f", env {info['env']}" if info["env"] else ""), file=file)


def fmt(x, digits=3):
    """Compact number formatting for tables."""
    if x is None:
        return "-"
    if isinstance(x, str):
        return x
    if isinstance(x, (int, np.integer)):
        return f"{int(x):,}"
    if x != x:  # NaN
        return "nan"
    ax = abs(x)
    if ax == 0:
        return "0"
    if ax >= 1000:
        return f"{x:,.0f}"
    if ax >= 100:
        return f"{x:.1f}"
    return f"{x:.{digits}g}"


def markdown_table(headers, rows):
    """Markdown table as a string; cells are formatted with fmt()."""
    cells = [[fmt(c) for c in row] for row in rows]
    widths = [max(len(str(h)), *(len(r[i]) for r in cells)) if cells else len(str(h))
              for i, h in enumerate(headers)]
    def line(values):
        return "| " + " | ".join(str(v).ljust(w) for v, w in zip(values, widths)) + " |"
    out = [line(headers), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in cells]
    return "\n".join(out)


def print_table(headers, rows, title=None, file=sys.stdout):
    if title:
        print(f"\n### {title}\n", file=file)
    print(markdown_table(headers, rows), file=file, flush=True)


def _json_default(o):
    if isinstance(o, (np.integer,)):
        return int(o)
    if isinstance(o, (np.floating,)):
        return float(o)
    if isinstance(o, np.ndarray):
        return o.tolist()
    if isinstance(o, pathlib.Path):
        return str(o)
    if isinstance(o, Timing):
        return o.as_dict()
    raise TypeError(f"not JSON serialisable: {type(o)}")


def write_json(path, payload):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        json.dump(payload, f, indent=2, default=_json_default)
        f.write("\n")
    return path


def add_common_args(ap, repeats=5, n=STANDARD["n"]):
    """--n/--d/--nq/--seed select the generated data set, --repeats the run count."""
    ap.add_argument("--set", choices=sorted(SETS), default=None,
                    help="a named generated set: standard (200,000 x 128) or wide "
                         "(130,000 x 384); sets --n and --d")
    ap.add_argument("--n", type=int, default=n, help=f"base vectors (default {n:,})")
    ap.add_argument("--d", type=int, default=STANDARD["d"], help="dimension (default 128)")
    ap.add_argument("--nq", type=int, default=STANDARD["nq"], help="queries (default 1,000)")
    ap.add_argument("--seed", type=int, default=STANDARD["seed"], help="data seed (default 7)")
    ap.add_argument("--repeats", type=int, default=repeats,
                    help=f"timed runs per figure; the median is reported (default {repeats})")
    ap.add_argument("--json", type=pathlib.Path, default=None,
                    help="also write the results to this JSON file")
    ap.add_argument("--retry-contended", type=int, default=0, metavar="N",
                    help="redo up to N timed runs per figure during which other processes "
                         "kept more than half a core busy (default 0)")
    ap.add_argument("--wait-quiet", type=float, default=0.0, metavar="SECONDS",
                    help="before each measurement block, wait up to this long for other "
                         "processes to leave the cores free (default 0: never wait)")
    return ap


def apply_common_args(args):
    """Settings every script takes from add_common_args."""
    global WAIT_QUIET, RETRY_CONTENDED
    if getattr(args, "set", None):
        args.n, args.d = SETS[args.set]["n"], SETS[args.set]["d"]
    WAIT_QUIET = args.wait_quiet
    RETRY_CONTENDED = args.retry_contended
