import numpy as np
import pytest

import lumo
from conftest import DIM, brute_force, doc_text


@pytest.fixture
def flat(data):
    index = lumo.FlatIndex(DIM)
    index.add(data)
    return index


def test_index_base_has_no_constructor():
    with pytest.raises(TypeError):
        lumo.Index()
    assert issubclass(lumo.FlatIndex, lumo.Index)


def test_constructor_arguments():
    with pytest.raises(TypeError):
        lumo.FlatIndex(8, True)  # custom_ids is keyword-only
    with pytest.raises(TypeError):
        lumo.FlatIndex(8, custom_ids=1)
    with pytest.raises(TypeError):
        lumo.FlatIndex(-1)
    with pytest.raises(ValueError, match=r"^dim must be >= 1$"):
        lumo.FlatIndex(0)
    index = lumo.FlatIndex(dim=8, custom_ids=True)
    assert index.dim() == 8 and index.size() == 0
    assert lumo.FlatIndex(np.uint16(3)).dim() == 3


@pytest.mark.parametrize(
    "method, text",
    [
        ("save", "Save the index to a file; load it back with lumo.load(path)"),
        (
            "add",
            "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was "
            "created with custom_ids=True; otherwise ids continue from the number of vectors "
            "ever added",
        ),
        (
            "remove",
            "Delete the vectors with these ids; unknown ids are skipped. Returns how many were "
            "deleted",
        ),
        ("query", "Query k-NN for a (dim,) vector; returns 1D (indices, distances)"),
        (
            "batch_query",
            "Query k-NN for each row; returns (indices, distances) arrays of shape "
            "(num_queries, k), padded with -1 / inf",
        ),
        ("size", "Get number of indexed vectors"),
        ("dim", "Get vector dimension"),
    ],
)
def test_index_method_docstrings(method, text):
    assert doc_text(getattr(lumo.Index, method)) == text
    # subclasses inherit the same methods
    assert getattr(lumo.FlatIndex, method) is getattr(lumo.Index, method)


def test_constructor_docstring():
    assert doc_text(lumo.FlatIndex.__init__) == (
        "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own ids"
    )
    assert lumo.FlatIndex.__doc__ is None


def test_exact_against_brute_force(flat, data, queries):
    removed = [3, 17, 50, 51, 199]
    assert flat.remove(removed) == len(removed)
    live = set(range(len(data))) - set(removed)
    assert flat.size() == len(live)

    for k in (1, 7, 40):
        batch_ids, batch_d = flat.batch_query(queries, k)
        assert batch_ids.dtype == np.int64 and batch_d.dtype == np.float32
        assert batch_ids.shape == batch_d.shape == (len(queries), k)
        for row, q in enumerate(queries):
            ids, dists = flat.query(q, k)
            want_ids, want_d = brute_force(data, q, k, live)
            assert np.array_equal(ids, want_ids)
            np.testing.assert_allclose(dists, want_d, rtol=1e-5)
            # same kernel as the module's own distance function
            recomputed = lumo.l2_distance(data[ids], np.tile(q, (len(ids), 1)))
            assert np.array_equal(dists, recomputed)
            assert np.array_equal(batch_ids[row], ids)
            assert np.array_equal(batch_d[row], dists)


def test_equal_distances_keep_insertion_order():
    index = lumo.FlatIndex(2)
    index.add(np.array([[5, 5], [1, 0], [0, 1], [-1, 0], [0, -1]], np.float32))
    q = np.zeros(2, np.float32)
    ids, dists = index.query(q, 3)
    assert ids.tolist() == [1, 2, 3]
    assert dists.tolist() == [1.0, 1.0, 1.0]
    assert index.query(q, 1)[0].tolist() == [1]
    index.remove([1])
    assert index.query(q, 2)[0].tolist() == [2, 3]
    # a later duplicate of the nearest vector still ranks after it
    index.add(np.array([[0, 1]], np.float32))
    assert index.query(q, 5)[0].tolist() == [2, 3, 4, 5, 0]


def test_equal_distances_with_custom_ids_keep_insertion_order():
    index = lumo.FlatIndex(1, custom_ids=True)
    index.add(np.array([[1], [-1], [1]], np.float32), ids=[30, 20, 10])
    assert index.query(np.zeros(1, np.float32), 3)[0].tolist() == [30, 20, 10]


@pytest.mark.parametrize("k", [0, 1, 5])
def test_empty_and_fully_deleted_index(k):
    def check(index):
        ids, dists = index.query(np.zeros(3, np.float32), k)
        assert ids.shape == dists.shape == (0,)
        assert ids.dtype == np.int64 and dists.dtype == np.float32
        bids, bd = index.batch_query(np.zeros((2, 3), np.float32), k)
        assert bids.shape == (2, k) and np.all(bids == -1) and np.all(np.isposinf(bd))

    index = lumo.FlatIndex(3)
    check(index)
    index.add(np.ones((4, 3), np.float32))
    assert index.remove(range(4)) == 4
    assert index.size() == 0
    check(index)


def test_k_zero(flat, queries):
    ids, dists = flat.query(queries[0], 0)
    assert ids.shape == dists.shape == (0,)
    bids, bd = flat.batch_query(queries, 0)
    assert bids.shape == bd.shape == (len(queries), 0)


def test_k_beyond_live_count(data, queries):
    index = lumo.FlatIndex(DIM)
    index.add(data[:3])
    ids, dists = index.query(queries[0], 10)
    assert sorted(ids.tolist()) == [0, 1, 2]
    assert np.all(np.diff(dists) >= 0)

    bids, bd = index.batch_query(queries[:4], 5)
    assert bids.shape == bd.shape == (4, 5)
    assert np.all(bids[:, 3:] == -1)
    assert np.all(np.isposinf(bd[:, 3:]))
    assert np.all(np.isfinite(bd[:, :3]))
    assert np.array_equal(bids[0, :3], ids)


@pytest.mark.parametrize("k", [0, 3])
def test_batch_of_no_rows(flat, k):
    ids, dists = flat.batch_query(np.zeros((0, DIM), np.float32), k)
    assert ids.shape == dists.shape == (0, k)
    assert ids.dtype == np.int64 and dists.dtype == np.float32


@pytest.mark.parametrize("rows, k", [(3, 2**62), (1, 2**61), (2, 2**63)])
def test_batch_result_too_large_names_k(rows, k):
    index = lumo.FlatIndex(2)
    with pytest.raises(ValueError, match=r"^k is too large: rows \* k results exceed max_size\(\)$"):
        index.batch_query(np.zeros((rows, 2), np.float32), k)


def test_huge_k():
    index = lumo.FlatIndex(2)
    index.add(np.eye(2, dtype=np.float32))
    assert index.query(np.zeros(2, np.float32), 2**62)[0].shape == (2,)
    with pytest.raises(ValueError, match="max_size"):
        index.batch_query(np.zeros((3, 2), np.float32), 2**62)
    with pytest.raises(TypeError):
        index.query(np.zeros(2, np.float32), -1)


def test_sequential_ids():
    index = lumo.FlatIndex(2)
    index.add(np.arange(10, dtype=np.float32).reshape(5, 2))
    assert index.remove([2]) == 1
    assert index.remove([2, 2]) == 0
    assert index.remove([1, 1]) == 1
    assert index.remove([7, -1]) == 0
    assert index.size() == 3
    index.add(np.full((1, 2), 4, np.float32))  # next id is 5, not 3
    ids, _ = index.query(np.full(2, 4, np.float32), 10)
    assert ids.tolist()[0] == 5
    assert sorted(ids.tolist()) == [0, 3, 4, 5]
    assert index.remove([]) == 0


def test_shape_checks_change_nothing(flat, data):
    size = flat.size()
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        flat.add(np.ones((2, DIM + 1), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        flat.query(np.ones(DIM - 1, np.float32), 1)
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        flat.batch_query(np.ones((2, DIM + 1), np.float32), 1)
    with pytest.raises(TypeError):
        flat.query(np.ones((1, DIM), np.float32), 1)
    with pytest.raises(TypeError):
        flat.add(np.ones(DIM, np.float32))
    assert flat.size() == size
    # ids on a sequential index are refused before any slot is taken
    with pytest.raises(ValueError, match="^ids are not accepted: this index was created without custom ids$"):
        flat.add(np.ones((0, DIM), np.float32), ids=[])
    assert flat.size() == size
    flat.add(np.zeros((1, DIM), np.float32))
    assert flat.query(np.zeros(DIM, np.float32), 1)[0].tolist() == [len(data)]


def test_custom_ids(data):
    index = lumo.FlatIndex(DIM, custom_ids=True)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        index.add(data[:2])
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        index.add(data[:0])
    with pytest.raises(ValueError, match="^ids must have one entry per row of data$"):
        index.add(data[:3], ids=[1, 2])
    ids = np.array([10, 2**40, 7], dtype=np.int64)
    index.add(data[:3], ids=ids)
    got, dists = index.query(data[1], 3)
    assert got[0] == 2**40 and dists[0] == 0.0
    assert sorted(got.tolist()) == sorted(ids.tolist())

    with pytest.raises(ValueError, match="^id 7 is already in the index$"):
        index.add(data[3:5], ids=[8, 7])
    with pytest.raises(ValueError, match="^duplicate id 5 in this batch$"):
        index.add(data[3:5], ids=[5, 5])
    with pytest.raises(ValueError, match="^ids must be >= 0, got -3$"):
        index.add(data[3:5], ids=[4, -3])
    # a repeat that is also live is reported as already present
    with pytest.raises(ValueError, match="^id 10 is already in the index$"):
        index.add(data[3:5], ids=[10, 10])
    assert index.size() == 3
    assert 8 not in index.query(data[3], 10)[0]

    assert index.remove([10, 999]) == 1
    index.add(data[5:6], ids=[10])  # a freed id can come back, with the new vector
    got, dists = index.query(data[5], 1)
    assert got.tolist() == [10] and dists[0] == 0.0
    got, _ = index.query(data[0], 5)
    assert sorted(got.tolist()) == [7, 10, 2**40]


def test_input_conversion(data):
    index = lumo.FlatIndex(DIM)
    index.add(data.astype(np.float64)[:5])
    ro = data[5:10].copy()
    ro.flags.writeable = False
    index.add(ro)
    q = data[7].astype(np.float64)
    ids, dists = index.query(q, 1)
    assert ids.tolist() == [7] and dists.tolist() == [0.0]
    wide = np.repeat(data[:10], 2, axis=1)[:, ::2]  # non-contiguous copy of the rows
    ids, dists = index.batch_query(wide, 1)
    assert ids[:, 0].tolist() == list(range(10))
    assert np.all(dists == 0)


def _nonfinite_rows(rng, n, dim):
    x = rng.normal(size=(n, dim)).astype(np.float32)
    x[::9, 0] = np.nan
    x[4::13, 1] = np.inf
    x[6::17, 2] = -np.inf
    x[7::19] *= np.float32(1e16)  # squares overflow float32
    x[10::23] = 0.0
    x[11::23] = x[3]  # exact ties with row 3
    return x


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("nq", [1, 7, 150])
def test_batch_rows_equal_single_queries_on_hostile_rows(rng, restore_threads, threads, nq):
    dim = 40
    base = _nonfinite_rows(rng, 700, dim)
    queries = _nonfinite_rows(rng, 150, dim)[:nq].copy()
    queries[0] = base[3]
    index = lumo.FlatIndex(dim, custom_ids=True)
    index.add(base, ids=np.arange(700, dtype=np.int64)[::-1] * 5)
    index.remove(list(range(0, 3500, 35)))
    lumo.set_num_threads(threads)
    for k in (1, 10, 1000):
        ids, dists = index.batch_query(queries, k)
        for r in range(nq):
            want_ids, want_d = index.query(queries[r], k)
            m = len(want_ids)
            np.testing.assert_array_equal(ids[r, :m], want_ids)
            assert dists[r, :m].tobytes() == want_d.tobytes()
            assert (ids[r, m:] == -1).all() and np.isposinf(dists[r, m:]).all()
