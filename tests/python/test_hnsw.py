import threading
import time

import numpy as np
import pytest

import lumo
from conftest import brute_force

DIM = 16


@pytest.fixture(scope="module")
def points():
    r = np.random.default_rng(5)
    return r.normal(size=(2000, DIM)).astype(np.float32), r.normal(size=(40, DIM)).astype(
        np.float32
    )


@pytest.fixture(scope="module")
def graph(points):
    index = lumo.HNSWIndex(DIM, m=12, ef_construction=80, ef_search=48, seed=3)
    index.add(points[0])
    return index


def test_defaults_and_properties():
    index = lumo.HNSWIndex(4)
    assert (index.m, index.ef_construction, index.ef_search) == (16, 200, 64)
    index.ef_search = 5
    assert index.ef_search == 5
    with pytest.raises(ValueError, match="^ef_search must be >= 1$"):
        index.ef_search = 0
    assert index.ef_search == 5
    for name in ("m", "ef_construction"):
        with pytest.raises(AttributeError):
            setattr(index, name, 8)
    with pytest.raises(TypeError):
        lumo.HNSWIndex(4, 16, 200, 64, True)  # custom_ids is keyword-only
    assert isinstance(index, lumo.Index)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(m=1), "m must be >= 2"),
        (dict(m=0), "m must be >= 2"),
        (dict(ef_construction=0), "ef_construction must be >= 1"),
        (dict(ef_search=0), "ef_search must be >= 1"),
        (dict(dim=0), "dim must be >= 1"),
        # Room for more rows than a graph can ever hold is refused by name, never
        # left to the allocator's own words.
        (dict(capacity=2**32), r"capacity must be <= 4294967295"),
        (dict(capacity=2**40), r"capacity must be <= 4294967295"),
        (dict(capacity=2**62), r"capacity must be <= 4294967295"),
        (dict(dim=2**40, capacity=2**30), r"capacity \* dim is too large"),
    ],
)
def test_bad_parameters(kwargs, message):
    args = dict(dim=4) | kwargs
    with pytest.raises(ValueError, match=f"^{message}$"):
        lumo.HNSWIndex(**args)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_rows_change_nothing(tmp_path, bad):
    index = lumo.HNSWIndex(4, seed=1)
    index.add(np.ones((3, 4), np.float32))
    index.save(tmp_path / "before.idx")
    rows = np.zeros((5, 4), np.float32)
    rows[3, 2] = bad
    with pytest.raises(ValueError, match="^vectors must be finite$"):
        index.add(rows)
    assert index.size() == 3
    index.save(tmp_path / "after.idx")
    assert (tmp_path / "before.idx").read_bytes() == (tmp_path / "after.idx").read_bytes()


def test_recall_exact_distances_and_batch_rows(graph, points):
    data, queries = points
    k = 10
    ids, dists = graph.batch_query(queries, k)
    hits = 0
    for row, q in enumerate(queries):
        one_ids, one_dists = graph.query(q, k)
        assert np.array_equal(one_ids, ids[row])
        assert one_dists.tobytes() == dists[row].tobytes()
        exact = lumo.l2_distance(data[one_ids], np.tile(q, (k, 1)))
        assert exact.tobytes() == one_dists.tobytes()
        hits += len(set(one_ids) & set(brute_force(data, q, k)[0]))
    assert hits / (k * len(queries)) >= 0.95


@pytest.mark.parametrize("metric", [lumo.Metric.INNER_PRODUCT, lumo.Metric.COSINE])
def test_other_metrics_match_exact_search(tmp_path, points, metric):
    data, queries = points[0][:1500], points[1]
    data = data.copy()
    data[7] = 0.0  # a zero row: cosine distance 1 to everything
    graph = lumo.HNSWIndex(DIM, m=12, ef_construction=80, seed=4, metric=metric)
    graph.add(data)
    assert graph.metric == metric
    exact = lumo.FlatIndex(DIM, metric=metric)
    exact.add(data)
    ids, dists = graph.batch_query(queries, 10)
    want_ids, want_dists = exact.batch_query(queries, 10)
    hits = sum(len(set(a) & set(b)) for a, b in zip(ids, want_ids))
    assert hits / want_ids.size >= 0.9
    # Every returned distance is the exact index's distance for that row, bit for bit.
    for q, row_ids, row_d in zip(queries, ids, dists):
        _, one = exact.query(q, len(data))
        order = exact.query(q, len(data))[0]
        by_id = dict(zip(order.tolist(), one.tolist()))
        assert [by_id[i] for i in row_ids.tolist()] == row_d.tolist()
    graph.save(tmp_path / "m.idx")
    again = lumo.load(tmp_path / "m.idx")
    assert again.metric == metric
    got = again.batch_query(queries, 10)
    assert np.array_equal(got[0], ids) and got[1].tobytes() == dists.tobytes()


def test_allowed_ids(graph, points):
    data, queries = points
    exact = lumo.FlatIndex(DIM)
    exact.add(data)
    few = list(range(5, 2000, 41))
    ids, dists = graph.batch_query(queries, 10, allowed=few)
    want_ids, want_dists = exact.batch_query(queries, 10, allowed=few)
    assert np.array_equal(ids, want_ids) and dists.tobytes() == want_dists.tobytes()
    many = set(range(0, 2000, 3))
    ids, _ = graph.batch_query(queries, 10, allowed=many)
    assert set(ids.ravel().tolist()) <= many
    one_ids, _ = graph.query(queries[2], 10, allowed=many)
    assert np.array_equal(one_ids, ids[2])


def test_k_above_ef_search_searches_with_k(graph, points):
    graph.ef_search = 4
    try:
        ids, _ = graph.query(points[1][0], 150)
    finally:
        graph.ef_search = 48
    assert len(ids) == 150 and len(set(ids)) == 150


def test_custom_ids_removal_and_file_round_trip(tmp_path, points):
    data = points[0][:500]
    index = lumo.HNSWIndex(DIM, m=6, ef_construction=40, custom_ids=True, seed=9)
    ids = np.arange(500) * 7 + 3
    index.add(data, ids)
    gone = ids[::4]
    assert index.remove(gone) == len(gone)
    assert index.size() == 500 - len(gone)
    index.save(tmp_path / "g.idx")
    loaded = lumo.load(tmp_path / "g.idx")
    assert isinstance(loaded, lumo.HNSWIndex)
    assert (loaded.m, loaded.ef_construction, loaded.ef_search) == (6, 40, 64)
    for q in points[1]:
        got_ids, got_d = loaded.query(q, 20)
        want_ids, want_d = index.query(q, 20)
        assert np.array_equal(got_ids, want_ids) and got_d.tobytes() == want_d.tobytes()
        assert not set(got_ids) & set(gone)
        assert set(got_ids) <= set(ids)


def test_one_thread_seeded_builds_are_identical(tmp_path, points, restore_threads):
    lumo.set_num_threads(1)
    for name in ("a", "b"):
        index = lumo.HNSWIndex(DIM, m=8, ef_construction=30, seed=44)
        index.add(points[0][:600])
        index.save(tmp_path / f"{name}.idx")
    assert (tmp_path / "a.idx").read_bytes() == (tmp_path / "b.idx").read_bytes()


def test_refine_refuses_a_graph_base():
    base = lumo.HNSWIndex(4)
    with pytest.raises(ValueError, match="^base index must be Flat or IVF$"):
        lumo.RefineIndex(base)
    base.add(np.ones((2, 4), np.float32))  # still usable on its own
    assert base.size() == 2


def test_factory_builds_a_graph_index():
    opts = lumo.IndexOptions()
    assert (opts.m, opts.ef_construction, opts.ef_search, opts.seed) == (16, 200, 64, None)
    opts.m, opts.ef_construction, opts.ef_search, opts.seed = 5, 20, 7, 1
    opts.metric = lumo.Metric.COSINE
    index = lumo.make_index(lumo.IndexType.HNSW, 3, opts)
    assert isinstance(index, lumo.HNSWIndex) and index.metric == lumo.Metric.COSINE
    assert (index.m, index.ef_construction, index.ef_search) == (5, 20, 7)
    opts.ef_construction = 0
    with pytest.raises(ValueError, match="^ef_construction must be >= 1$"):
        lumo.make_index(lumo.IndexType.HNSW, 3, opts)


MIXED_SECONDS = 15


def test_mixed_use_from_many_threads(restore_threads):
    """Eight threads add, remove and query one index at once. Every answer must name
    only vectors that were added, never one the asking thread had already removed, with
    the exact distance of the stored vector; nothing may crash or hang."""
    lumo.set_num_threads(2)
    index = lumo.HNSWIndex(8, m=8, ef_construction=32, ef_search=16, custom_ids=True, seed=2)
    vectors = {}  # id -> vector, written before the id is added
    failures = []
    stop = time.monotonic() + MIXED_SECONDS

    def work(t):
        r = np.random.default_rng(100 + t)
        mine, removed, next_id = [], set(), t * 10**7
        try:
            while time.monotonic() < stop:
                op = r.integers(0, 10)
                if op < 4:
                    n = int(r.integers(1, 40))
                    rows = r.normal(size=(n, 8)).astype(np.float32)
                    ids = np.arange(next_id, next_id + n)
                    next_id += n
                    for i, v in zip(ids, rows):
                        vectors[int(i)] = v
                    index.add(rows, ids)
                    mine.extend(int(i) for i in ids)
                elif op < 6 and mine:
                    pick = [mine.pop(int(r.integers(0, len(mine)))) for _ in range(min(5, len(mine)))]
                    index.remove(pick)
                    removed.update(pick)
                else:
                    qs = r.normal(size=(3, 8)).astype(np.float32)
                    k = int(r.integers(1, 30))
                    if op == 9:
                        index.ef_search = int(r.integers(1, 40))
                    all_ids, all_d = index.batch_query(qs, k)
                    for q, ids, dists in zip(qs, all_ids, all_d):
                        live = ids >= 0
                        ids, dists = ids[live], dists[live]
                        if set(ids.tolist()) & removed:
                            failures.append(f"thread {t}: removed id returned")
                        stored = np.stack([vectors[int(i)] for i in ids]) if len(ids) else None
                        if stored is not None:
                            exact = lumo.l2_distance(stored, np.tile(q, (len(ids), 1)))
                            if exact.tobytes() != dists.tobytes():
                                failures.append(f"thread {t}: distance of a wrong vector")
                        one_ids, _ = index.query(q, k)
                        if set(one_ids.tolist()) & removed:
                            failures.append(f"thread {t}: removed id returned by query")
        except Exception as e:  # noqa: BLE001 - reported below with the thread
            failures.append(f"thread {t}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=MIXED_SECONDS + 60)
    assert not any(th.is_alive() for th in threads), "a thread hung"
    assert not failures, failures[:5]
    assert index.size() > 0
