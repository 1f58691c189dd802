import gc
import os

import numpy as np
import pytest

import lumo
from conftest import doc_text

MATRIX_SIG = "ndarray[dtype=float32, shape=(*, *), order='C', device='cpu']"


def test_module_attributes():
    assert lumo.__version__ == "0.1.0a5"
    assert lumo.__doc__.startswith("lumo: ")
    assert lumo.__doc__.endswith(" (Flat, IVF, PQ, re-ranking)")
    assert "\n" not in lumo.__doc__
    # a title sits between the prefix and the suffix
    assert len(lumo.__doc__) > len("lumo: ") + len(" (Flat, IVF, PQ, re-ranking)")


def _ivf_pq_refine(x):
    ivf = lumo.IVFIndex(8, 100)
    ivf.enable_pq(4, 16)
    ivf.train(x, seed=1)
    refine = lumo.RefineIndex(ivf, k_factor=5)
    refine.add(x)
    return refine


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda x: lumo.FlatIndex(8), "FlatIndex(dim=8, size=0, metric=L2)"),
        (
            lambda x: lumo.IVFIndex(8, 100, 7, custom_ids=True, metric=lumo.Metric.COSINE),
            "IVFIndex(dim=8, size=0, metric=COSINE, nlist=100, nprobe=7, trained=False, "
            "custom_ids=True)",
        ),
        (
            lambda x: lumo.HNSWIndex(8, 12, ef_search=40, metric=lumo.Metric.INNER_PRODUCT),
            "HNSWIndex(dim=8, size=0, metric=INNER_PRODUCT, m=12, ef_construction=200, "
            "ef_search=40)",
        ),
        (
            _ivf_pq_refine,
            "RefineIndex(dim=8, size=300, metric=L2, k_factor=5, base=IVFIndex(dim=8, size=300, "
            "metric=L2, nlist=100, nprobe=10, pq=4x16, trained=True))",
        ),
        (
            lambda x: lumo.PQCodebook(8, 2, 16),
            "PQCodebook(dim=8, num_subspaces=2, centroids_per_subspace=16, trained=False)",
        ),
    ],
)
def test_repr_shows_kind_shape_and_parameters(make, text):
    x = np.random.default_rng(0).normal(size=(300, 8)).astype(np.float32)
    obj = make(x)
    assert repr(obj) == text
    # a loaded copy describes itself the same way
    if isinstance(obj, lumo.Index):
        assert repr(lumo.from_bytes(obj.to_bytes())) == text


def test_defaults_are_the_options_record():
    opts = lumo.IndexOptions()
    hnsw = lumo.HNSWIndex(8)
    assert (hnsw.m, hnsw.ef_construction, hnsw.ef_search) == (
        opts.m, opts.ef_construction, opts.ef_search)
    assert lumo.IVFIndex(8, 100).nprobe == opts.nprobe
    assert repr(lumo.make_index(lumo.IndexType.HNSW, 8)) == repr(hnsw)


@pytest.mark.parametrize(
    "fn, text",
    [
        (lumo.l2_distance, "Squared L2 distance between rows of two (M, D) float32 arrays."),
        (lumo.cosine_distance, "Cosine distance between rows of two (M, D) float32 arrays."),
        (
            lumo.set_num_threads,
            "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
            "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).",
        ),
        (
            lumo.num_threads,
            "Thread count parallel work will use (resolves the 0 default to the core count).",
        ),
    ],
)
def test_free_function_docstrings(fn, text):
    assert doc_text(fn) == text


def test_distance_signatures_show_matrix_kind():
    for fn in (lumo.l2_distance, lumo.cosine_distance):
        sig = fn.__doc__.split("\n", 1)[0]
        assert sig.count(MATRIX_SIG) == 2


def test_distances_match_numpy(rng):
    a = rng.normal(size=(37, 19)).astype(np.float32)
    b = rng.normal(size=(37, 19)).astype(np.float32)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)

    l2 = lumo.l2_distance(a, b)
    assert l2.dtype == np.float32 and l2.shape == (37,)
    np.testing.assert_allclose(l2, ((a64 - b64) ** 2).sum(1), rtol=1e-5)

    cos = lumo.cosine_distance(a, b)
    assert cos.dtype == np.float32 and cos.shape == (37,)
    expect = 1 - (a64 * b64).sum(1) / (np.linalg.norm(a64, axis=1) * np.linalg.norm(b64, axis=1))
    np.testing.assert_allclose(cos, expect, rtol=1e-5, atol=1e-6)


def test_identical_rows():
    a = np.arange(24, dtype=np.float32).reshape(3, 8) + 1
    assert np.all(lumo.l2_distance(a, a.copy()) == 0)
    np.testing.assert_allclose(lumo.cosine_distance(a, a.copy()), 0, atol=1e-6)


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
def test_zero_rows_give_empty_result(fn):
    out = fn(np.zeros((0, 5), np.float32), np.zeros((0, 5), np.float32))
    assert out.dtype == np.float32 and out.shape == (0,)


@pytest.mark.parametrize("fn, value", [(lumo.l2_distance, 0.0), (lumo.cosine_distance, 1.0)])
def test_zero_columns(fn, value):
    out = fn(np.zeros((4, 0), np.float32), np.zeros((4, 0), np.float32))
    assert out.shape == (4,)
    assert np.all(out == value)


def test_cosine_of_zero_row_is_one(rng):
    a = rng.normal(size=(3, 6)).astype(np.float32)
    b = rng.normal(size=(3, 6)).astype(np.float32)
    a[1] = 0
    b[2] = 0
    out = lumo.cosine_distance(a, b)
    assert out[1] == 1.0 and out[2] == 1.0
    assert out[0] != 1.0


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
@pytest.mark.parametrize("shape_b", [(4, 3), (3, 5), (2, 4)])
def test_mismatched_shapes(fn, shape_b):
    with pytest.raises(ValueError, match="^a and b must have the same shape$"):
        fn(np.ones((3, 4), np.float32), np.ones(shape_b, np.float32))


@pytest.mark.parametrize("fn", [lumo.l2_distance, lumo.cosine_distance])
@pytest.mark.parametrize(
    "a",
    [
        np.ones(4, np.float32),
        np.ones((2, 2, 2), np.float32),
        [[1.0, 2.0], [3.0, 4.0]],
        "not an array",
    ],
    ids=["1d", "3d", "nested-list", "str"],
)
def test_unmatched_arguments_are_type_errors(fn, a):
    b = np.ones((2, 2), np.float32)
    with pytest.raises(TypeError):
        fn(a, b)
    with pytest.raises(TypeError):
        fn(b, a)


def test_converted_inputs(rng):
    a = rng.normal(size=(6, 10))
    b = rng.normal(size=(6, 10))
    expect = lumo.l2_distance(a.astype(np.float32), b.astype(np.float32))
    # float64 is converted to float32 before the kernel runs
    assert np.array_equal(lumo.l2_distance(a, b), expect)

    # non-contiguous views must be read by rows, not by raw memory offsets
    wide_a = np.zeros((6, 20), np.float32)
    wide_a[:, ::2] = a
    fortran_b = np.asfortranarray(b.astype(np.float32))
    assert not wide_a[:, ::2].flags.c_contiguous
    assert np.array_equal(lumo.l2_distance(wide_a[:, ::2], fortran_b), expect)
    assert np.array_equal(
        lumo.l2_distance(a.astype(np.float32)[::-1], b.astype(np.float32)[::-1]), expect[::-1]
    )


def test_read_only_arrays_are_accepted(rng):
    a = rng.normal(size=(5, 4)).astype(np.float32)
    b = rng.normal(size=(5, 4)).astype(np.float32)
    expect = lumo.l2_distance(a, b)
    a.flags.writeable = False
    b.flags.writeable = False
    assert np.array_equal(lumo.l2_distance(a, b), expect)


def test_thread_count(restore_threads):
    with pytest.raises(TypeError):
        lumo.set_num_threads(-1)
    with pytest.raises(TypeError):
        lumo.set_num_threads(1.5)
    lumo.set_num_threads(3)
    assert lumo.num_threads() == 3
    lumo.set_num_threads(np.int64(2))
    assert lumo.num_threads() == 2
    lumo.set_num_threads(0)
    n = lumo.num_threads()
    assert isinstance(n, int) and n >= 1
    # the hardware thread count, however the platform counts it
    assert n in {os.cpu_count(), len(os.sched_getaffinity(0))}


def _flat_with(n):
    index = lumo.FlatIndex(2)
    if n:
        index.add(np.arange(2 * n, dtype=np.float32).reshape(n, 2))
    return index


@pytest.mark.parametrize(
    "ids, removed",
    [
        ([], 0),
        (np.array([], dtype=np.float64), 0),
        ([1], 1),
        ((0, 2), 2),
        (range(3), 3),
        ([1, 1, 7, -1], 1),
        (np.array([1, 2], dtype=np.uint32), 2),
        (np.array([2], dtype=np.int8), 1),
        (np.array([0, 1, 2])[::2], 2),
    ],
    ids=["empty-list", "empty-float", "list", "tuple", "range", "repeats-unknown", "uint32",
         "int8", "strided"],
)
def test_id_conversion_accepted(ids, removed):
    index = _flat_with(3)
    assert index.remove(ids) == removed
    assert index.size() == 3 - removed


@pytest.mark.parametrize(
    "make_ids, message",
    [
        (lambda: [1.5], "ids must be integers"),
        (lambda: np.array([True, False]), "ids must be integers"),
        (lambda: ["a"], "ids must be integers"),
        # numpy wraps an iterator in a one-element object array
        (lambda: iter([0, 1]), "ids must be integers"),
        (lambda: [[1, 2]], "ids must be one-dimensional"),
        (lambda: np.zeros((1, 1), np.int64), "ids must be one-dimensional"),
    ],
    ids=["float", "bool", "str", "iterator", "nested", "2d"],
)
def test_id_conversion_refused(make_ids, message):
    index = _flat_with(3)
    with pytest.raises(TypeError, match=f"^{message}$"):
        index.remove(make_ids())
    custom = lumo.FlatIndex(2, custom_ids=True)
    with pytest.raises(TypeError, match=f"^{message}$"):
        custom.add(np.zeros((1, 2), np.float32), ids=make_ids())
    assert index.size() == 3 and custom.size() == 0


@pytest.mark.parametrize("ids", [None, 5, object()])
def test_ids_not_iterable(ids):
    index = _flat_with(1)
    with pytest.raises(TypeError):
        index.remove(ids)
    assert index.size() == 1


def test_huge_unsigned_id_is_refused_by_the_engine():
    custom = lumo.FlatIndex(2, custom_ids=True)
    with pytest.raises(ValueError, match="^ids must be >= 0, got -1$"):
        custom.add(np.zeros((1, 2), np.float32), ids=np.array([2**64 - 1], dtype=np.uint64))
    assert custom.size() == 0


def test_results_outlive_their_index():
    index = _flat_with(5)
    ids, dists = index.query(np.zeros(2, np.float32), 3)
    bids, bdists = index.batch_query(np.zeros((2, 2), np.float32), 4)
    snapshot = (ids.copy(), dists.copy(), bids.copy(), bdists.copy())
    index.add(np.full((50, 2), -1, np.float32))
    index.remove(range(5))
    del index
    gc.collect()
    # churn the allocator so freed storage would be reused
    junk = [np.full(64, 7, np.int64) for _ in range(200)]
    assert all(np.array_equal(x, y) for x, y in zip((ids, dists, bids, bdists), snapshot))
    del junk
