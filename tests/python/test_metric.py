import pickle
import struct

import numpy as np
import pytest

import lumo
from conftest import DIM

L2, IP, COS = lumo.Metric.L2, lumo.Metric.INNER_PRODUCT, lumo.Metric.COSINE
METRICS = [L2, IP, COS]
GONE = [5, 17, 123]


def reference(data, q, metric):
    """float64 distances of every row of data to q."""
    x, q = data.astype(np.float64), q.astype(np.float64)
    if metric == L2:
        return ((x - q) ** 2).sum(axis=1)
    if metric == IP:
        return -(x @ q)
    # indexes score any non-zero row by its direction (lumo.cosine_distance, unlike
    # them, gives 1 below a norm product of 1e-10)
    denom = np.linalg.norm(x, axis=1) * np.linalg.norm(q)
    zero = denom == 0
    return np.where(zero, 1.0, 1.0 - (x @ q) / np.where(zero, 1.0, denom))


def exact_top(data, q, k, metric, gone=GONE):
    d = reference(data, q, metric)
    rows = np.setdiff1d(np.arange(len(data)), gone)
    order = rows[np.lexsort((rows, d[rows]))][:k]
    return order, d[order]


def _flat(metric, data, train):
    return lumo.FlatIndex(DIM, metric=metric)


def _ivf_raw(metric, data, train):
    ivf = lumo.IVFIndex(DIM, 100, 100, metric=metric)
    ivf.train(train, max_iters=5, seed=3)
    return ivf


def _ivf_pq(metric, data, train):
    ivf = lumo.IVFIndex(DIM, 100, 100, metric=metric)
    ivf.enable_pq(4, 16)
    ivf.train(train, max_iters=5, seed=3)
    return ivf


def _refine(metric, data, train):
    # k * k_factor covers every row, so the re-ranking sees them all
    return lumo.RefineIndex(_ivf_pq(metric, data, train), k_factor=50)


def _factory(metric, data, train):
    opts = lumo.IndexOptions()
    opts.metric = metric
    return lumo.make_index(lumo.IndexType.Flat, DIM, opts)


KINDS = [_flat, _ivf_raw, _ivf_pq, _refine, _factory]
EXACT = [_flat, _ivf_raw, _refine, _factory]


def kind_id(build):
    return build.__name__.strip("_")


@pytest.fixture
def build(data, train_set):
    def make(kind, metric):
        index = kind(metric, data, train_set)
        index.add(data)
        index.remove(GONE)
        return index

    return make


@pytest.fixture
def queries(rng, data):
    q = rng.normal(size=(12, DIM)).astype(np.float32)
    q[3] = data[40]  # a stored row: distance 0 for L2 and cosine
    return q


@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", EXACT, ids=kind_id)
def test_exact_kinds_match_a_float64_reference(kind, metric, build, data, queries):
    index = build(kind, metric)
    assert index.metric is metric
    for q in queries:
        ids, dists = index.query(q, 10)
        want_ids, want_d = exact_top(data, q, 10, metric)
        np.testing.assert_array_equal(ids, want_ids)
        scale = max(1.0, float(np.abs(want_d).max()))
        np.testing.assert_allclose(dists, want_d, rtol=0, atol=1e-5 * scale)
        assert np.all(np.diff(dists) >= 0)


@pytest.mark.parametrize("metric", METRICS, ids=str)
def test_pq_answers_in_the_metric(metric, train_set):
    # rows from the distribution the codebook was trained on
    data, queries = train_set[:300], train_set[300:312] + 0.1
    index = _ivf_pq(metric, data, train_set)
    index.add(data)
    index.remove(GONE)
    hits = 0
    for q in queries:
        ids, dists = index.query(q, 10)
        want_ids, _ = exact_top(data, q, 10, metric)
        hits += len(set(ids) & set(want_ids))
        # approximate distances, on the exact distances' scale
        exact = reference(data[ids], q, metric)
        assert np.abs(dists - exact).max() <= 0.3 * max(1.0, np.abs(exact).max())
    assert hits >= 0.5 * 10 * len(queries)


def test_cosine_distances_are_the_pair_kernels(build, data, queries):
    index = build(_flat, COS)
    for q in queries:
        ids, dists = index.query(q, 20)
        pair = lumo.cosine_distance(data[ids], np.tile(q, (len(ids), 1)))
        assert np.array_equal(dists, pair)


@pytest.mark.parametrize("kind", [_flat, _ivf_raw, _ivf_pq, _refine], ids=kind_id)
def test_zero_vectors_are_at_cosine_distance_one(kind, data, train_set):
    index = kind(COS, data, train_set)
    index.add(np.vstack([data[:30], np.zeros((1, DIM), np.float32)]))
    ids, dists = index.query(np.zeros(DIM, np.float32), 5)
    assert len(ids) == 5 and np.all(dists == 1.0)
    if kind is not _ivf_pq:  # codes only approximate a stored zero row
        ids, dists = index.query(data[3], 31)
        assert dists[list(ids).index(30)] == 1.0


def _coded_flat(codec):
    return lambda rows: lumo.FlatIndex(DIM, metric=COS, codec=codec)


def _coded_graph(codec, keep=False):
    # a beam as wide as the set: the walk sees every row, as the exact kinds score them
    return lambda rows: lumo.HNSWIndex(DIM, m=8, ef_construction=64, ef_search=len(rows),
                                       seed=1, metric=COS, codec=codec, keep_vectors=keep)


def _ivf_tiny(pq, nprobe):
    def make(rows):
        ivf = lumo.IVFIndex(DIM, 100, nprobe, metric=COS)
        if pq:
            ivf.enable_pq(4, 16)
        # directions are what cosine trains on, so the scale of the sample is immaterial
        ivf.train(np.random.default_rng(5).normal(size=(2000, DIM)).astype(np.float32),
                  max_iters=5, seed=3)
        return ivf
    return make


# (kind, distance tolerance against float64, whether rows of norm 1e-15 survive the codec)
TINY_KINDS = {
    "flat": (_coded_flat(lumo.Codec.F32), 1e-5, True),
    "flat_f16": (_coded_flat(lumo.Codec.F16), 3e-3, False),
    "flat_sq8": (_coded_flat(lumo.Codec.SQ8), 3e-2, True),
    # every list probed: the scan is exact; PQ codes probe a few lists, which the query's
    # scale must not change
    "ivf": (_ivf_tiny(False, 100), 1e-5, True),
    "ivf_pq": (_ivf_tiny(True, 10), None, True),
    "refine": (lambda rows: lumo.RefineIndex(_ivf_tiny(True, 100)(rows), k_factor=50), 1e-5,
               True),
    "hnsw": (_coded_graph(lumo.Codec.F32), 1e-5, True),
    "hnsw_f16": (_coded_graph(lumo.Codec.F16), 3e-3, False),
    "hnsw_sq8": (_coded_graph(lumo.Codec.SQ8), 3e-2, True),
    "hnsw_sq8_floats": (_coded_graph(lumo.Codec.SQ8, keep=True), 1e-5, True),
}


@pytest.mark.parametrize("row_scale, query_scale",
                         [(1.0, 1e-15), (1e-6, 1e-6), (1e-15, 1.0), (1e-15, 1e-15), (1e-6, 1e-15)])
@pytest.mark.parametrize("kind", TINY_KINDS)
def test_cosine_ranks_tiny_rows_and_queries_by_direction(kind, row_scale, query_scale,
                                                        restore_threads):
    lumo.set_num_threads(1)  # graphs built alike at every scale
    make, tol, tiny_rows_fit = TINY_KINDS[kind]
    if row_scale < 1e-3 and not tiny_rows_fit:
        row_scale = 1.0  # half floats flush such rows to zero: only the query is tiny
    rng = np.random.default_rng(11)
    directions = rng.normal(size=(400, DIM)).astype(np.float32)
    rows = directions * np.float32(row_scale)
    queries = rng.normal(size=(4, DIM)).astype(np.float32)

    def built(x):
        index = make(x)
        if kind.endswith("sq8") or kind == "hnsw_sq8_floats":
            index.train(x)
        index.add(x)
        return index

    index = built(rows)
    tiny = queries * np.float32(query_scale)
    ids, dists = index.batch_query(tiny, 5)
    for q, row_ids, row_d in zip(queries, ids, dists):
        assert (row_ids >= 0).all()
        want = reference(directions, q, COS)
        if tol is None:
            continue
        # scored by direction, and ranked by it
        np.testing.assert_allclose(row_d, want[row_ids], rtol=0, atol=tol)
        np.testing.assert_allclose(want[row_ids], np.sort(want)[:5], rtol=0, atol=2 * tol)
    # the scale of rows and queries changes nothing: the same kind at unit scale agrees
    unit_ids, unit_d = built(directions).batch_query(queries, 5)
    if tol is None or tol <= 1e-5:
        np.testing.assert_array_equal(ids, unit_ids)
        np.testing.assert_allclose(dists, unit_d, rtol=0, atol=1e-5)
    for i, q in enumerate(tiny):  # one query at a time gives the batch's rows bit for bit
        one_ids, one_d = index.query(q, 5)
        assert np.array_equal(one_ids, ids[i]) and np.array_equal(one_d, dists[i])


def _flat_f16(metric, data, train):
    return lumo.FlatIndex(DIM, metric=metric, codec=lumo.Codec.F16)


def _hnsw(metric, data, train):
    return lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=1, metric=metric)


def _hnsw_sq8(metric, data, train):
    index = lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=1, metric=metric,
                           codec=lumo.Codec.SQ8)
    index.train(train)
    return index


TOO_LARGE = r" is too large: its distances would overflow float32 \(squared norm above FLT_MAX / 8\)$"


@pytest.mark.parametrize("metric, scale", [(COS, 1e19), (IP, 1e37), (L2, 1e19)], ids=str)
@pytest.mark.parametrize("kind", [_flat, _flat_f16, _ivf_raw, _ivf_pq, _refine, _hnsw, _hnsw_sq8],
                         ids=kind_id)
def test_queries_whose_distances_would_overflow_are_refused(kind, metric, scale, data, train_set,
                                                            queries):
    # Finite queries and rows whose distances overflow used to come back empty (or
    # ranked by inf and NaN) without a word.
    index = kind(metric, data, train_set)
    index.add(data)
    huge = queries * np.float32(scale)
    with pytest.raises(ValueError, match="^query" + TOO_LARGE):
        index.query(huge[0], 5)
    mixed = queries.copy()
    mixed[2] = huge[2]
    for allowed in (None, np.arange(50)):
        with pytest.raises(ValueError, match="^query row 2" + TOO_LARGE):
            index.batch_query(mixed, 5, allowed=allowed)
    # just under the limit every distance is finite, and every query is answered in full
    near = queries / np.linalg.norm(queries, axis=1, keepdims=True) * np.float32(6e18)
    ids, dists = index.batch_query(near, 5)
    assert (ids >= 0).all() and np.isfinite(dists).all()
    one_ids, one_d = index.query(near[0], 5)
    assert np.array_equal(one_ids, ids[0]) and np.array_equal(one_d, dists[0])


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_batch_rows_equal_single_queries(kind, metric, threads, build, queries, restore_threads):
    lumo.set_num_threads(threads)
    index = build(kind, metric)
    for k in (1, 7, 300):
        ids, dists = index.batch_query(queries, k)
        for row, q in enumerate(queries):
            one_ids, one_d = index.query(q, k)
            n = len(one_ids)
            assert np.array_equal(ids[row, :n], one_ids)
            assert np.array_equal(dists[row, :n].view(np.uint32), one_d.view(np.uint32))
            assert np.all(ids[row, n:] == -1)


@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_saved_loaded_and_pickled_copies_answer_identically(kind, metric, build, queries,
                                                           idx_path):
    index = build(kind, metric)
    index.save(idx_path)
    raw = idx_path.read_bytes()
    version, kind_byte = struct.unpack_from("<IB", raw, 4)
    assert version == (2 if metric == L2 else 3)
    if version == 3:
        assert raw[9] == metric.value
    if isinstance(index, lumo.RefineIndex):
        # the base header inside the wrapper carries the same metric
        nested = raw.index(b"LUMO", 4)
        assert struct.unpack_from("<I", raw, nested + 4)[0] == version
        if version == 3:
            assert raw[nested + 9] == metric.value
    want = index.batch_query(queries, 9)
    for twin in (lumo.load(idx_path), lumo.from_bytes(raw), pickle.loads(pickle.dumps(index))):
        assert type(twin) is type(index) and twin.metric is metric
        assert twin.to_bytes() == raw
        got = twin.batch_query(queries, 9)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_refine_takes_its_base_metric(data, train_set):
    for metric in METRICS:
        refine = _refine(metric, data, train_set)
        assert refine.metric is metric and refine.base.metric is metric


def test_metric_is_read_only_and_typed(data, train_set):
    flat = lumo.FlatIndex(DIM, metric=IP)
    with pytest.raises(AttributeError):
        flat.metric = L2
    assert lumo.FlatIndex(DIM).metric is L2
    assert lumo.IVFIndex(DIM, 100).metric is L2
    assert lumo.IndexOptions().metric is L2
    # codes that name no metric, and things that are no metric at all
    for bad in ("cosine", 3, -1, None, 2.0):
        with pytest.raises(TypeError):
            lumo.FlatIndex(DIM, metric=bad)
        with pytest.raises(TypeError):
            lumo.IVFIndex(DIM, 100, metric=bad)
        with pytest.raises(TypeError):
            lumo.IndexOptions().metric = bad
    opts = lumo.IndexOptions()
    opts.metric = COS
    opts.pq_subspaces = 4
    ivf = lumo.make_index(lumo.IndexType.IVF, DIM, opts)
    assert ivf.metric is COS


def test_unknown_metric_code_is_a_corrupt_file(data, idx_path):
    index = lumo.FlatIndex(DIM, metric=COS)
    index.add(data[:3])
    raw = bytearray(index.to_bytes())
    raw[9] = 3
    idx_path.write_bytes(bytes(raw))
    for load in (lambda: lumo.load(idx_path), lambda: lumo.from_bytes(bytes(raw))):
        with pytest.raises(RuntimeError, match="^corrupt file: unknown metric$"):
            load()


# ---- filtered search ----

def _allowed_forms(ids):
    """The same allow-list as an array, a list, a set, a tuple and a generator."""
    return [np.asarray(ids, np.int64), list(ids), set(ids), tuple(ids), (i for i in ids)]


@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", EXACT, ids=kind_id)
def test_exact_filters_give_the_true_top_k_of_the_allowed_rows(kind, metric, build, data,
                                                              queries, rng):
    index = build(kind, metric)
    allowed = rng.choice(len(data), 30, replace=False)
    # unknown, deleted and repeated ids are ignored
    noisy = np.concatenate([allowed, [10**6, GONE[0], allowed[0]]])
    gone = np.setdiff1d(np.arange(len(data)), np.setdiff1d(allowed, GONE))
    for q in queries:
        want_ids, want_d = exact_top(data, q, 10, metric, gone=gone)
        for form in _allowed_forms(noisy):
            ids, dists = index.query(q, 10, allowed=form)
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_allclose(dists, want_d, rtol=0,
                                       atol=1e-5 * max(1.0, float(np.abs(want_d).max())))


@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_filtered_batches_equal_filtered_queries(kind, metric, build, data, queries, rng,
                                                 restore_threads):
    index = build(kind, metric)
    shared = rng.choice(len(data), 40, replace=False)
    per_row = [rng.choice(len(data), int(rng.integers(0, 60)), replace=False)
               for _ in queries]
    per_row[2] = []  # nothing allowed: an empty row
    for threads in (1, 2):
        lumo.set_num_threads(threads)
        for allowed in (shared, per_row, [set(r) for r in per_row]):
            ids, dists = index.batch_query(queries, 7, allowed=allowed)
            for row, q in enumerate(queries):
                row_allowed = shared if allowed is shared else per_row[row]
                one_ids, one_d = index.query(q, 7, allowed=row_allowed)
                n = len(one_ids)
                assert np.array_equal(ids[row, :n], one_ids)
                assert np.array_equal(dists[row, :n].view(np.uint32), one_d.view(np.uint32))
                assert np.all(ids[row, n:] == -1) and np.all(np.isinf(dists[row, n:]))
                assert set(one_ids) <= set(np.asarray(row_allowed).tolist())
        assert np.all(ids[2] == -1)


def test_filtered_results_survive_files_and_pickles(build, queries, idx_path):
    index = build(_ivf_raw, IP)
    allowed = list(range(0, 200, 3))
    want = index.batch_query(queries, 5, allowed=allowed)
    for twin in (lumo.from_bytes(index.to_bytes()), pickle.loads(pickle.dumps(index))):
        got = twin.batch_query(queries, 5, allowed=allowed)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_ivf_filter_keeps_to_the_probed_lists(train_set):
    ivf = lumo.IVFIndex(DIM, 100, 1, metric=L2)
    ivf.train(train_set, max_iters=5, seed=3)
    ivf.add(train_set)
    q = train_set[0]
    near, _ = ivf.query(q, 5)
    # rows of the one probed list are found; rows elsewhere are not, so fewer than k come back
    ids, _ = ivf.query(q, 5, allowed=[int(near[0]), 10**6])
    assert ids.tolist() == [near[0]]
    far = int(np.argmax(((train_set - q) ** 2).sum(axis=1)))
    assert ivf.query(q, 5, allowed=[far])[0].size == 0
    ivf.nprobe = 100
    assert ivf.query(q, 5, allowed=[far])[0].tolist() == [far]


def test_filtered_custom_ids(data):
    flat = lumo.FlatIndex(DIM, custom_ids=True, metric=COS)
    flat.add(data[:50], ids=np.arange(50) * 10 + 7)
    flat.remove([17])
    ids, _ = flat.query(data[1], 10, allowed=[17, 27, 1, 437])
    assert sorted(ids.tolist()) == [27, 437]


@pytest.mark.parametrize("bad", [[1.5, 2.0], ["a"], [True, False], 5, None.__class__, 2.5])
def test_allowed_must_be_integer_ids(bad, build, queries):
    index = build(_flat, L2)
    with pytest.raises(TypeError):
        index.query(queries[0], 3, allowed=bad)
    with pytest.raises(TypeError):
        index.batch_query(queries, 3, allowed=bad)


def test_per_row_allowed_needs_one_entry_per_row(build, queries):
    index = build(_flat, L2)
    for allowed in ([[1, 2]] * (len(queries) - 1), np.zeros((len(queries) + 1, 3), np.int64)):
        with pytest.raises(ValueError, match="^allowed must have one entry per query row$"):
            index.batch_query(queries, 3, allowed=allowed)


def _ivf_pq_sdc(metric, data, train):
    ivf = _ivf_pq(metric, data, train)
    ivf.pq_distance = lumo.PQDistance.SDC
    return ivf


def _hnsw(metric, data, train):
    return lumo.HNSWIndex(DIM, 8, 40, 32, seed=5, metric=metric)


@pytest.mark.parametrize("metric", METRICS, ids=str)
@pytest.mark.parametrize("kind", KINDS + [_ivf_pq_sdc, _hnsw], ids=kind_id)
def test_nan_never_reaches_a_result(kind, metric, data, train_set, queries):
    index = kind(metric, data, train_set)
    rows = data.copy()
    if kind is not _hnsw:  # the graph refuses non-finite rows; the others store them
        rows[::9, 0] = np.nan
        rows[4::13, 1] = np.inf
    index.add(rows)
    index.remove(GONE)
    q = queries.copy()
    q[5, 2] = np.nan
    q[6] = np.inf
    for k in (1, 10, 300):
        ids, dists = index.batch_query(q, k)
        for row in range(len(q)):
            one_ids, one_d = index.query(q[row], k)
            assert not np.isnan(one_d).any()
            assert np.all(one_d[:-1] <= one_d[1:])
            assert np.all(one_ids >= 0) and len(set(one_ids.tolist())) == len(one_ids)
            assert not set(one_ids.tolist()) & set(GONE)
            n = len(one_ids)
            assert np.array_equal(ids[row, :n], one_ids)
            assert dists[row, :n].tobytes() == one_d.tobytes()
            assert np.all(ids[row, n:] == -1) and np.all(np.isposinf(dists[row, n:]))
        assert index.query(q[5], k)[0].size == 0
