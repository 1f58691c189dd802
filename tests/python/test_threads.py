import itertools
import threading
import time

import numpy as np
import pytest

import lumo
from conftest import DIM

# An upper bound on each test's running time, not something the tests check.
BUDGET_S = 1.0


def run_threads(targets):
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as err:  # reported on the main thread
                errors.append(err)

        return run

    threads = [threading.Thread(target=guarded(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def _flat():
    return lumo.FlatIndex(DIM)


def _refined_flat():
    return lumo.RefineIndex(lumo.FlatIndex(DIM), k_factor=2)


@pytest.mark.parametrize("make", [_flat, _refined_flat], ids=["flat", "refine"])
def test_queries_during_adds_and_removes(make, restore_threads):
    lumo.set_num_threads(2)
    rng = np.random.default_rng(8)
    pool = rng.normal(size=(4000, DIM)).astype(np.float32)
    queries = rng.normal(size=(6, DIM)).astype(np.float32)
    index = make()

    clock = itertools.count()  # next() is atomic under the interpreter lock
    added_at = {}  # id -> tick taken before its add started
    removed_at = {}  # id -> tick taken after its removal returned
    for i in range(200):
        added_at[i] = next(clock)
    index.add(pool[:200])

    done = threading.Event()
    deadline = time.monotonic() + BUDGET_S
    checked = [0]

    def writer():
        r = np.random.default_rng(9)
        live = list(range(200))
        nxt = 200
        try:
            while nxt + 25 <= len(pool) and time.monotonic() < deadline:
                for i in range(nxt, nxt + 25):
                    added_at[i] = next(clock)
                index.add(pool[nxt : nxt + 25])
                live.extend(range(nxt, nxt + 25))
                nxt += 25
                gone = [live.pop(int(r.integers(0, len(live)))) for _ in range(15)]
                assert index.remove(gone) == len(gone)
                tick = next(clock)
                for i in gone:
                    removed_at[i] = tick
        finally:
            done.set()

    def check(ids, dists, q, start, end):
        hits = ids[ids >= 0]
        assert np.all(ids[len(hits) :] == -1)
        assert np.all(np.isposinf(dists[len(hits) :]))
        dists = dists[: len(hits)]
        assert len(set(hits.tolist())) == len(hits)
        assert np.all(np.diff(dists) >= 0)
        for i in hits.tolist():
            # added before the query ended, not gone before it started
            assert added_at[i] <= end
            assert removed_at.get(i, end) >= start
        assert np.array_equal(dists, lumo.l2_distance(pool[hits], np.tile(q, (len(hits), 1))))
        checked[0] += 1

    # Each reader makes at least one pass, however soon the writer finishes.
    def single_reader():
        while True:
            for q in queries:
                start = next(clock)
                ids, dists = index.query(q, 12)
                check(ids, dists, q, start, next(clock))
            if done.is_set():
                break

    def batch_reader():
        while True:
            start = next(clock)
            ids, dists = index.batch_query(queries, 12)
            end = next(clock)
            for row, q in enumerate(queries):
                check(ids[row], dists[row], q, start, end)
            if done.is_set():
                break

    run_threads([writer, single_reader, batch_reader])
    assert checked[0] > 0
    live = set(added_at) - set(removed_at)
    assert index.size() == len(live)
    # once quiet, answers are exact over the final live set
    ids, _ = index.query(queries[0], 5)
    live_ids = np.array(sorted(live))
    d = ((pool[live_ids] - queries[0]) ** 2).sum(1)
    assert set(ids.tolist()) == set(live_ids[np.argsort(d)[:5]].tolist())


def test_batch_queries_while_nprobe_changes(train_set, restore_threads):
    rng = np.random.default_rng(10)
    data = rng.normal(size=(800, DIM)).astype(np.float32)
    queries = rng.normal(size=(16, DIM)).astype(np.float32)
    ivf = lumo.IVFIndex(DIM, 100, 1)
    ivf.enable_pq(4, 16)
    ivf.train(train_set, max_iters=5, seed=2)
    ivf.add(data)

    settings = (1, 3, 10, 100)
    expected = {}
    for nprobe in settings:
        ivf.nprobe = nprobe
        expected[nprobe] = ivf.batch_query(queries, 8)
    assert len({e[1].tobytes() for e in expected.values()}) > 1  # settings matter here

    done = threading.Event()
    deadline = time.monotonic() + BUDGET_S
    seen = set()

    def tuner():
        try:
            for step in itertools.count():
                if time.monotonic() >= deadline:
                    break
                ivf.nprobe = settings[step % len(settings)]
                lumo.set_num_threads(1 + step % 2)
                assert ivf.nprobe in settings
        finally:
            done.set()

    def reader():
        while True:
            ids, dists = ivf.batch_query(queries, 8)
            # a batch runs under one setting from start to end
            match = [n for n, (eids, ed) in expected.items()
                     if np.array_equal(ids, eids) and np.array_equal(dists, ed)]
            assert match, "batch answer matches no nprobe setting"
            seen.add(match[0])
            if done.is_set():
                break

    run_threads([tuner, reader, reader])
    assert seen
