"""Long calls: progress reports, and Ctrl-C (a real SIGINT to a child process) stopping
them with everything as it was."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import lumo

DIM = 16


def rows(rng, n, dim=DIM):
    return rng.standard_normal((n, dim), dtype=np.float32)


def graph(data, **kw):
    g = lumo.HNSWIndex(data.shape[1], m=8, ef_construction=40, seed=3, **kw)
    g.add(data)
    return g


def ivf(data, pq=False, metric=lumo.Metric.L2):
    index = lumo.IVFIndex(data.shape[1], 100, 8, metric=metric)
    if pq:
        index.enable_pq(4, 16)
    index.train(data, max_iters=5, seed=2)
    index.add(data)
    return index


KINDS = {
    "flat": lambda d: _added(lumo.FlatIndex(DIM), d),
    "ivf": lambda d: ivf(d),
    "ivf_pq": lambda d: ivf(d, pq=True),
    "hnsw": lambda d: graph(d),
    "refine": lambda d: _added(lumo.RefineIndex(_trained_ivf_pq(d), k_factor=4), d),
}


def _added(index, data):
    index.add(data)
    return index


def _trained_ivf_pq(data):
    index = lumo.IVFIndex(DIM, 100, 8)
    index.enable_pq(4, 16)
    index.train(data, max_iters=5, seed=2)
    return index


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, done, total):
        self.calls.append((done, total, time.monotonic()))


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_progress_changes_no_result_and_ends_at_the_total(kind, rng, restore_threads):
    lumo.set_num_threads(1)
    data = rows(rng, 1500)
    queries = rows(rng, 300)
    plain = KINDS[kind](data)
    # Build the same index again, every add and training reporting progress.
    rec = Recorder()
    if kind == "flat":
        watched = lumo.FlatIndex(DIM)
        watched.add(data, progress=rec)
    elif kind == "hnsw":
        watched = lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=3)
        watched.add(data, progress=rec)
    else:
        pq = kind != "ivf"
        inner = lumo.IVFIndex(DIM, 100, 8)
        if pq:
            inner.enable_pq(4, 16)
        inner.train(data, max_iters=5, seed=2, progress=rec)
        assert rec.calls[-1][0] == rec.calls[-1][1] > 0
        watched = inner if kind != "refine" else lumo.RefineIndex(inner, k_factor=4)
        watched.add(data, progress=rec)
    assert watched.to_bytes() == plain.to_bytes()
    assert rec.calls[-1][:2] == (1500, 1500)

    batch = Recorder()
    ids, dists = watched.batch_query(queries, 10, progress=batch)
    ref_ids, ref_dists = plain.batch_query(queries, 10)
    np.testing.assert_array_equal(ids, ref_ids)
    assert dists.tobytes() == ref_dists.tobytes()
    assert batch.calls[-1][:2] == (300, 300)
    for done, total, _ in batch.calls + rec.calls:
        assert 0 <= done <= total


def test_progress_is_rate_limited_and_moves(rng):
    rec = Recorder()
    index = lumo.HNSWIndex(32, m=8, ef_construction=100, seed=1)
    start = time.monotonic()
    index.add(rows(rng, 6000, 32), progress=rec)
    elapsed = time.monotonic() - start
    assert len(rec.calls) <= elapsed * 10 + 2
    done = [c[0] for c in rec.calls]
    assert done == sorted(done) and done[-1] == 6000
    if elapsed > 0.5:
        assert len(set(done)) >= 3  # the bar moved while the add ran


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("codec", ["F32", "SQ8"])
def test_a_graph_add_counts_its_first_rows_before_taking_in_the_whole_batch(codec, rng):
    # A bar over a big build moves early only if rows are linked (and counted) before
    # every row has been copied or encoded and given its link blocks.
    data = rows(rng, 500_000, 64)
    index = lumo.HNSWIndex(64, m=8, ef_construction=40, seed=1,
                           codec=getattr(lumo.Codec, codec), keep_vectors=codec == "F32")
    index.train(data[:2000])
    before = index.to_bytes()
    grown = []

    def progress(done, total):
        if done > 0:
            grown.append(resident_bytes() - start)
            raise InterruptedError("seen the first rows")

    start = resident_bytes()
    with pytest.raises(InterruptedError):
        index.add(data, progress=progress)
    # The whole batch's rows or codes and level-0 links take 66 MB or more.
    assert grown[0] < 24e6, grown
    assert index.to_bytes() == before


SPOILABLE = {
    "hnsw": lambda: lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=3),
    "hnsw_f16_floats": lambda: lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=3,
                                              codec=lumo.Codec.F16, keep_vectors=True),
    "hnsw_f16": lambda: lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=3,
                                       codec=lumo.Codec.F16, keep_vectors=False),
    "flat_f16": lambda: lumo.FlatIndex(DIM, codec=lumo.Codec.F16),
}


@pytest.mark.parametrize("by", ["progress", "thread"])
@pytest.mark.parametrize("kind", SPOILABLE)
def test_rows_spoiled_during_an_add_never_reach_a_file(kind, by, rng, tmp_path):
    # The caller's rows turn to NaN while the add runs, from its progress callable or
    # from another thread. Whatever the add then does (take in the rows it checked, or
    # refuse), the index holds finite rows only and its file loads.
    data = rows(rng, 30000)
    index = SPOILABLE[kind]()
    spoiled = threading.Event()

    def spoil():
        data[:] = np.nan
        spoiled.set()

    def progress(done, total):
        if done < total and not spoiled.is_set():
            spoil()

    worker = threading.Timer(0.05, spoil) if by == "thread" else None
    if worker:
        worker.start()
    try:
        index.add(data, progress=progress if by == "progress" else None)
    except ValueError as e:
        assert str(e) == "vectors must be finite"
        assert index.size() == 0
    finally:
        if worker:
            worker.join()
    path = tmp_path / "spoiled.idx"
    index.save(path)
    again = lumo.load(path)
    assert again.to_bytes() == index.to_bytes()
    if index.size():
        ids, dists = again.batch_query(rows(rng, 5), 3)
        assert (ids >= 0).all() and np.isfinite(dists).all()


def test_an_exception_from_progress_stops_the_call_and_changes_nothing(rng):
    # Long enough (about a second) that the first report comes while the add still runs.
    data = rows(rng, 30000)
    index = graph(data[:500])
    before = index.to_bytes()

    def fail(done, total):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        index.add(data, progress=fail)
    assert index.to_bytes() == before
    codebook = lumo.PQCodebook(DIM, 4, 16)
    with pytest.raises(ValueError, match="stop here"):
        codebook.train(np.repeat(data[:3000], 20, axis=0), max_iters=50, progress=fail)
    with pytest.raises(ValueError, match="distance_sdc needs a trained codebook"):
        codebook.distance_sdc(np.zeros(4, np.uint8), np.zeros(4, np.uint8))


# ---- A call either completes and returns, or raises and changes nothing ----

# Each long call of every kind: (make the object, run the call with progress=, what the
# object holds, as seen from the final report and after the call).
LONG_CALLS = {
    "flat_add": (lambda d: lumo.FlatIndex(DIM), lambda x, d, p: x.add(d, progress=p),
                 lambda x: x.size()),
    "ivf_add": (lambda d: _trained(lumo.IVFIndex(DIM, 100, 8), d),
                lambda x, d, p: x.add(d, progress=p), lambda x: x.size()),
    "ivf_pq_add": (lambda d: _trained_ivf_pq(d), lambda x, d, p: x.add(d, progress=p),
                   lambda x: x.size()),
    "hnsw_add": (lambda d: lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=3),
                 lambda x, d, p: x.add(d, progress=p), lambda x: x.size()),
    "refine_add": (lambda d: lumo.RefineIndex(_trained_ivf_pq(d), k_factor=4),
                   lambda x, d, p: x.add(d, progress=p), lambda x: x.size()),
    "ivf_train": (lambda d: lumo.IVFIndex(DIM, 100, 8),
                  lambda x, d, p: x.train(d, max_iters=5, seed=2, progress=p),
                  lambda x: repr(x)),
    "codebook_train": (lambda d: lumo.PQCodebook(DIM, 4, 16),
                       lambda x, d, p: x.train(d, max_iters=5, seed=2, progress=p),
                       lambda x: repr(x)),
}


def _trained(index, data):
    index.train(data, max_iters=5, seed=2)
    return index


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_the_final_report_follows_the_commit_and_cannot_undo_it(name, rng, monkeypatch):
    make, call, state = LONG_CALLS[name]
    data = rows(rng, 3000)
    reference = make(data)
    call(reference, data, None)
    target = make(data)
    seen, late = [], []

    def report(done, total):
        assert done <= total
        if done == total:
            seen.append(state(target))  # the call's effect is already visible
            raise ValueError("raised by the final report")

    monkeypatch.setattr(sys, "unraisablehook", lambda u: late.append(u.exc_value))
    call(target, data, report)  # returns: the call took effect
    assert seen == [state(reference)] and state(target) == state(reference)
    assert len(late) == 1 and isinstance(late[0], ValueError)


def test_a_signal_after_the_commit_is_raised_once_the_call_returns(rng):
    index = lumo.FlatIndex(DIM)
    data = rows(rng, 1000)

    def report(done, total):
        if done == total:
            os.kill(os.getpid(), signal.SIGINT)

    # Python raises it as soon as the call returns, as for any signal that arrives during
    # a call into C; the add has taken effect and is not undone.
    with pytest.raises(KeyboardInterrupt):
        index.add(data, progress=report)
        for _ in range(10**6):
            pass
    assert index.size() == 1000


def test_a_progress_callback_gets_an_error_instead_of_waiting_for_its_own_call():
    # In a child with a time limit: a wait on the call's own lock would never end.
    code = textwrap.dedent("""
        import numpy as np, lumo
        rng = np.random.default_rng(0)
        data = rng.standard_normal((20000, 16), dtype=np.float32)
        q = np.zeros(16, np.float32)
        other = lumo.FlatIndex(16)
        other.add(data[:10])
        index = lumo.RefineIndex(lumo.FlatIndex(16))
        codebook = lumo.PQCodebook(16, 4, 16)
        errors, others = [], []
        def report(target):
            def check(done, total):
                others.append(other.query(q, 1)[0][0])  # another index answers
                if done < total:
                    try:
                        target()
                    except RuntimeError as e:
                        errors.append(str(e))
            return check
        index.add(data, progress=report(lambda: index.base.query(q, 1)))
        codebook.train(np.repeat(data, 10, axis=0), max_iters=20,
                       progress=report(lambda: codebook.encode(q)))
        print(len(errors) >= 2, len(set(others)), index.size(), sorted(set(errors))[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split(" ", 3)[:3] == ["True", "1", "20000"], out.stdout
    assert "progress callback" in out.stdout


@pytest.mark.parametrize("bad", [1, "yes", 0.5, object()])
def test_progress_of_a_wrong_type_is_a_type_error(bad, rng):
    data = rows(rng, 200)
    index = lumo.FlatIndex(DIM)
    calls = [
        lambda: index.add(data, progress=bad),
        lambda: index.batch_query(data, 3, progress=bad),
        lambda: lumo.IVFIndex(DIM, 100).train(data, progress=bad),
        lambda: lumo.PQCodebook(DIM, 4, 16).train(data, progress=bad),
        lambda: lumo.kmeans(data, 4, progress=bad),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="progress must be None, a bool or a callable"):
            call()
    assert index.size() == 0


def test_progress_true_draws_a_tqdm_bar_or_names_the_extra(rng, monkeypatch, capsys):
    pytest.importorskip("tqdm")
    data = rows(rng, 500)
    index = lumo.FlatIndex(DIM)
    index.add(data, progress=True)
    index.add(data, progress=False)
    err = capsys.readouterr().err
    assert "add" in err and "500/500" in err
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r"lumo\[progress\]"):
        index.add(data, progress=True)
    assert index.size() == 1000


# ---- Ctrl-C: a SIGINT sent to a child process in the middle of each long call ----

CHILD = """
import os, signal, sys, threading, time
import numpy as np
import lumo
# A shell's background job starts with SIGINT ignored; the test needs Python's handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)
def rows(n, d=32):
    return rng.standard_normal((n, d), dtype=np.float32)
def go():
    print("go", flush=True)
def go_when(ready):
    # Announces the call once ready() sees it under way.
    def watch():
        while not ready():
            time.sleep(0.002)
        go()
    threading.Thread(target=watch, daemon=True).start()
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
snapshot = lambda: index.to_bytes()
{setup}
before = snapshot()
{announce}
try:
{call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print("unchanged" if snapshot() == before else "changed", flush=True)
else:
    print("finished", flush=True)
"""

GRAPH_SETUP = "index = lumo.HNSWIndex(32, m=12, ef_construction=200, seed=1, metric=lumo.Metric.{m})\n" \
    "index.add(rows(2000))\ndata = rows(200000)"

# name: (setup, call, wait after "go" before the signal; None: the child says go itself)
CASES = {
    "flat_add": ("index = lumo.FlatIndex(32)\nindex.add(rows(1000))\ndata = rows(5000000)",
                 "index.add(data)", "go_when(lambda: rss() > base + 20e6)"),
    "ivf_add": ("index = lumo.IVFIndex(32, 1000)\nindex.train(rows(20000), max_iters=2)\n"
                "data = rows(3000000)", "index.add(data)", 0.3),
    "ivf_pq_add": ("index = lumo.IVFIndex(32, 200)\nindex.enable_pq(8)\n"
                   "index.train(rows(5000), max_iters=2)\ndata = rows(2000000)",
                   "index.add(data)", 0.3),
    "hnsw_add_l2": (GRAPH_SETUP.format(m="L2"), "index.add(data)", 0.5),
    "hnsw_add_cosine": (GRAPH_SETUP.format(m="COSINE"), "index.add(data)", 0.5),
    "refine_add": ("base = lumo.IVFIndex(32, 100)\nbase.enable_pq(8)\n"
                   "base.train(rows(5000), max_iters=2)\n"
                   "index = lumo.RefineIndex(base)\nindex.add(rows(2000))\ndata = rows(3000000)",
                   "index.add(data)", 0.5),
    "ivf_train": ("index = lumo.IVFIndex(32, 2000)\ndata = rows(200000)",
                  "index.train(data, max_iters=200)", 0.5),
    "ivf_pq_train": ("index = lumo.IVFIndex(32, 1000)\nindex.enable_pq(8)\ndata = rows(100000)",
                     "index.train(data, max_iters=200)", 0.5),
    "pq_codebook_train": ("index = lumo.PQCodebook(32, 8)\nindex.train(rows(2000), max_iters=2)\n"
                          "probe = rows(5)\n"
                          "snapshot = lambda: b''.join(index.encode(p).tobytes() for p in probe)\n"
                          "data = rows(200000)", "index.train(data, max_iters=500)", 0.5),
    "kmeans": ("snapshot = lambda: b''\ndata = rows(200000)",
               "lumo.kmeans(data, 2000, max_iters=200)", 0.5),
    "flat_batch_query": ("index = lumo.FlatIndex(32)\nindex.add(rows(200000))\nq = rows(100000)",
                         "index.batch_query(q, 10)", 0.5),
    "ivf_batch_query": ("index = lumo.IVFIndex(32, 100, nprobe=100)\nindex.train(rows(5000))\n"
                        "index.add(rows(200000))\nq = rows(100000)",
                        "index.batch_query(q, 10)", 0.5),
    "hnsw_batch_query": ("index = lumo.HNSWIndex(32, m=8, ef_construction=40, ef_search=2000)\n"
                         "index.add(rows(20000))\nq = rows(100000)",
                         "index.batch_query(q, 10)", 0.5),
    "save": ("index = lumo.FlatIndex(64)\nindex.add(rows(3000000, 64))\n"
             "path = sys.argv[1] + '/index'\nindex.save(path)\n"
             "index.add(rows(1, 64))\n"
             "snapshot = lambda: (open(path, 'rb').read(), sorted(os.listdir(sys.argv[1])))",
             "index.save(path)",
             "go_when(lambda: len(os.listdir(sys.argv[1])) > 1)"),
    "to_bytes": ("index = lumo.FlatIndex(64)\nindex.add(rows(3000000, 64))",
                 "index.to_bytes()", "go_when(lambda: rss() > base + 20e6)"),
    "load": ("index = lumo.FlatIndex(64)\nindex.add(rows(3000000, 64))\n"
             "path = sys.argv[1] + '/index'\nindex.save(path)\ndel index\n"
             "snapshot = lambda: b''", "lumo.load(path)",
             "go_when(lambda: rss() > base + 20e6)"),
    "from_bytes": ("index = lumo.FlatIndex(64)\nindex.add(rows(3000000, 64))\n"
                   "image = index.to_bytes()\ndel index\nsnapshot = lambda: b''",
                   "lumo.from_bytes(image)", "go_when(lambda: rss() > base + 20e6)"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_ctrl_c_stops_the_call_and_leaves_everything_as_it_was(name, tmp_path):
    setup, call, when = CASES[name]
    if isinstance(when, str):
        announce = "base = rss()\n" + when
    else:
        announce = "go()"
    code = CHILD.format(setup=setup, announce=announce,
                        call=textwrap.indent(call, "    "))
    child = subprocess.Popen([sys.executable, "-c", code, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()
        if not isinstance(when, str):
            time.sleep(when)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        first = child.stdout.readline().strip()
        latency = time.monotonic() - sent
        # Read through the same buffered reader: the next line may already be in it.
        second = child.stdout.readline().strip()
        child.wait(timeout=120)
    finally:
        child.kill()
    errors = child.stderr.read()
    assert first == "interrupted", (first, errors)
    assert second == "unchanged", (second, errors)
    # Within about 0.2 s on a quiet machine; the bound leaves room for a busy one.
    assert latency < 1.0, latency
