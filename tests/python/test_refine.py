import gc

import numpy as np
import pytest

import lumo
from conftest import DIM, brute_force, doc_text


def guard_message(op):
    return f"^cannot {op} on the base of a RefineIndex; {op} through the RefineIndex instead$"


def test_docstrings():
    assert doc_text(lumo.RefineIndex.__init__) == (
        "Re-rank an empty, trained approximate index with exact distances. "
        "Add vectors through this wrapper."
    )
    assert lumo.RefineIndex.k_factor.__doc__ == "Candidates fetched from base per result (k * k_factor)"
    assert lumo.RefineIndex.base.__doc__ == (
        "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex"
    )


def test_construction_checks_in_order(data):
    used = lumo.FlatIndex(DIM)
    used.add(data[:2])
    with pytest.raises(ValueError, match="^base index must be empty$"):
        lumo.RefineIndex(used)
    with pytest.raises(ValueError, match="^base index must be empty$"):
        lumo.RefineIndex(used, 0)
    # the refused base is untouched and still usable directly
    used.add(data[2:3])
    assert used.size() == 3
    used.remove(range(3))
    with pytest.raises(ValueError, match="^base index must be empty$"):
        lumo.RefineIndex(used)

    custom = lumo.FlatIndex(DIM, custom_ids=True)
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        lumo.RefineIndex(custom, 0)
    with pytest.raises(ValueError, match="^base index must not use custom ids$"):
        lumo.RefineIndex(custom)
    custom.add(data[:1], ids=[4])

    for bad in ((None,), (lumo.FlatIndex(DIM), -1), (lumo.FlatIndex(DIM), 5, True), ("index",)):
        with pytest.raises(TypeError):
            lumo.RefineIndex(*bad)


def test_base_is_guarded_while_wrapped(trained_ivf, data):
    base = trained_ivf(nprobe=5)
    refine = lumo.RefineIndex(base, k_factor=4)
    assert refine.base is base
    assert refine.k_factor == 4

    with pytest.raises(ValueError, match=guard_message("add")):
        base.add(data[:2])
    with pytest.raises(ValueError, match=guard_message("remove")):
        base.remove([0])
    with pytest.raises(ValueError, match=guard_message("remove")):
        base.remove([])
    assert base.size() == 0

    refine.add(data)
    assert refine.size() == base.size() == len(data)
    assert refine.remove([1, 2, 2, 10_000]) == 2
    assert base.size() == len(data) - 2
    # everything else on the base stays available
    base.nprobe = 100
    base.pq_distance = lumo.PQDistance.SDC
    ids, _ = base.query(data[3], 3)
    assert ids[0] == 3  # the base holds the same vectors under the same sequential ids
    assert base.dim() == DIM


def test_wrapper_keeps_base_alive(trained_ivf, data, queries):
    def make():
        base = trained_ivf(nprobe=100)
        base.nprobe = 77
        return lumo.RefineIndex(base, k_factor=3)

    refine = make()
    gc.collect()
    refine.add(data)
    gc.collect()
    ids, dists = refine.batch_query(queries, 5)
    for row, q in enumerate(queries):
        want_ids, want_d = brute_force(data, q, 5)
        assert np.array_equal(ids[row], want_ids)
        np.testing.assert_allclose(dists[row], want_d, rtol=1e-5)
    assert isinstance(refine.base, lumo.IVFIndex)
    assert refine.base.nprobe == 77
    assert refine.base is refine.base


def test_second_wrapper_refused_until_first_is_collected():
    base = lumo.FlatIndex(DIM)
    first = lumo.RefineIndex(base)
    with pytest.raises(ValueError, match="^base index is already wrapped by another RefineIndex$"):
        lumo.RefineIndex(base)
    del first
    gc.collect()
    second = lumo.RefineIndex(base, 2)
    assert second.base is base
    # once unwrapped, the base takes adds directly again
    del second
    gc.collect()
    base.add(np.zeros((1, DIM), np.float32))
    assert base.size() == 1


def test_exact_distances_over_pq_base(trained_ivf, data, queries):
    base = trained_ivf(nprobe=6, pq=(4, 16))
    refine = lumo.RefineIndex(base, k_factor=5)
    refine.add(data)
    refine.remove([0, 1])
    approximate, exact = [], []
    for q in queries:
        ids, dists = refine.query(q, 8)
        assert 0 < len(ids) <= 8
        assert 0 not in ids and 1 not in ids
        assert np.all(np.diff(dists) >= 0)
        assert np.array_equal(dists, lumo.l2_distance(data[ids], np.tile(q, (len(ids), 1))))
        # candidates come from the base (k * k_factor of them)
        base_ids, base_d = base.query(q, 40)
        assert set(ids.tolist()) <= set(base_ids.tolist())
        approximate.append(base_d)
        exact.append(lumo.l2_distance(data[base_ids], np.tile(q, (len(base_ids), 1))))
    # the base scores codes; the wrapper must not pass those scores through
    assert not np.array_equal(np.concatenate(approximate), np.concatenate(exact))


def test_refine_over_flat_is_exact(data, queries):
    flat = lumo.FlatIndex(DIM)
    refine = lumo.RefineIndex(flat, k_factor=1)
    refine.add(data)
    assert isinstance(refine.base, lumo.FlatIndex)
    reference = lumo.FlatIndex(DIM)
    reference.add(data)
    for k in (1, 6):
        got = refine.batch_query(queries, k)
        want = reference.batch_query(queries, k)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_k_factor_widens_the_candidate_set(trained_ivf, data, queries):
    base = trained_ivf(nprobe=100, pq=(2, 16))
    refine = lumo.RefineIndex(base, k_factor=1)
    refine.add(data)
    narrow = refine.batch_query(queries, 5)[1]
    refine.k_factor = len(data)  # every vector becomes a candidate
    exact = refine.batch_query(queries, 5)
    for row, q in enumerate(queries):
        want_ids, _ = brute_force(data, q, 5)
        assert np.array_equal(exact[0][row], want_ids)
    assert np.all(exact[1] <= narrow + 1e-6)


def test_k_factor_property():
    refine = lumo.RefineIndex(lumo.FlatIndex(DIM))
    assert refine.k_factor == 10
    refine.k_factor = 1
    assert refine.k_factor == 1
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        refine.k_factor = 0
    with pytest.raises(TypeError):
        refine.k_factor = -2
    assert refine.k_factor == 1


def test_custom_ids_on_wrapper(trained_ivf, data):
    base = trained_ivf(nprobe=100)
    refine = lumo.RefineIndex(base, custom_ids=True)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        refine.add(data[:2])
    with pytest.raises(ValueError, match="^duplicate id 3 in this batch$"):
        refine.add(data[:2], ids=[3, 3])
    assert base.size() == 0  # id errors are raised before the base is touched

    ext = np.arange(len(data), dtype=np.int64) + 10**12
    refine.add(data, ids=ext)
    ids, dists = refine.query(data[7], 1)
    assert ids.tolist() == [10**12 + 7] and dists.tolist() == [0.0]
    base_ids, _ = base.query(data[7], 1)
    assert base_ids.tolist() == [7]  # the base keeps sequential ids

    assert refine.remove([10**12 + 7, 7]) == 1
    assert 7 not in base.query(data[7], 5)[0]
    refine.add(data[7:8], ids=[10**12 + 7])
    assert refine.query(data[7], 1)[0].tolist() == [10**12 + 7]
    assert base.query(data[7], 1)[0].tolist() == [len(data)]


def test_equal_distances_in_insertion_order():
    refine = lumo.RefineIndex(lumo.FlatIndex(1), custom_ids=True)
    refine.add(np.array([[2], [1], [-1], [1]], np.float32), ids=[40, 30, 20, 10])
    ids, dists = refine.query(np.zeros(1, np.float32), 3)
    assert ids.tolist() == [30, 20, 10]
    assert dists.tolist() == [1.0, 1.0, 1.0]


def test_empty_wrapper_and_padding(data):
    refine = lumo.RefineIndex(lumo.FlatIndex(DIM))
    assert refine.query(data[0], 5)[0].shape == (0,)
    refine.add(data[:3])
    assert refine.query(data[0], 0)[0].shape == (0,)
    ids, dists = refine.batch_query(data[:2], 5)
    assert ids.shape == (2, 5)
    assert np.all(ids[:, 3:] == -1) and np.all(np.isposinf(dists[:, 3:]))
    refine.remove(range(3))
    assert refine.query(data[0], 5)[0].shape == (0,)


def test_untrained_base_fails_without_changing_the_wrapper(data):
    refine = lumo.RefineIndex(lumo.IVFIndex(DIM, 100))
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        refine.add(data[:4])
    assert refine.size() == 0


def test_shape_checks(data):
    refine = lumo.RefineIndex(lumo.FlatIndex(DIM))
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        refine.add(np.ones((1, DIM + 2), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        refine.query(np.ones(DIM + 2, np.float32), 1)
    assert refine.dim() == DIM and refine.size() == 0


def test_a_wrapper_is_no_base(data, queries):
    # a wrapper of a wrapper would save a file that load refuses
    flat = lumo.FlatIndex(DIM)
    inner = lumo.RefineIndex(flat, 2)
    with pytest.raises(ValueError, match="^base must be a FlatIndex or an IVFIndex$"):
        lumo.RefineIndex(inner, 2)
    # refused without claiming it: the inner wrapper still takes adds directly
    inner.add(data)
    assert flat.size() == inner.size() == len(data)
    ids, _ = inner.batch_query(queries, 4)
    for row, q in enumerate(queries):
        assert np.array_equal(ids[row], brute_force(data, q, 4)[0])


@pytest.mark.parametrize("k_factor", [2, 3, 10])
@pytest.mark.parametrize("k", [2**63, 2**63 + 1, 2**64 - 1])
def test_huge_k_returns_every_live_vector(k, k_factor):
    # k * k_factor wraps around in 64 bits; the candidate count must not
    refine = lumo.RefineIndex(lumo.FlatIndex(2), k_factor)
    refine.add(np.eye(2, dtype=np.float32))
    ids, dists = refine.query(np.zeros(2, np.float32), k)
    assert ids.tolist() == [0, 1] and dists.tolist() == [1.0, 1.0]


# A loaded Cosine index builds its row norms at its first call rather than at load (a
# mapped load leaves the rows on disk): copies answer, and take adds, as the original.
@pytest.mark.parametrize("residual", [True, False])
def test_loaded_cosine_copies_answer_as_the_original(residual, train_set, data, queries, tmp_path):
    base = lumo.IVFIndex(DIM, 100, 100, metric=lumo.Metric.COSINE)
    base.enable_pq(4, 16, residual=residual)
    base.train(train_set, max_iters=3, seed=2)
    index = lumo.RefineIndex(base, k_factor=5)
    index.add(data[:150])
    path = tmp_path / "r.idx"
    index.save(path)
    want = index.batch_query(queries, 6)
    copies = [lumo.load(path), lumo.load(path, mmap=True), lumo.from_bytes(index.to_bytes())]
    for copy in copies:
        got = copy.batch_query(queries, 6)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
        one = copy.query(queries[3], 6)
        assert np.array_equal(one[1], want[1][3])
    index.add(data[150:])
    copies[0].add(data[150:])  # before any query: the add builds the norms first
    fresh = lumo.load(path)
    fresh.add(data[150:])
    for copy in (copies[0], fresh):
        got, again = copy.batch_query(queries, 6), index.batch_query(queries, 6)
        assert np.array_equal(got[0], again[0]) and np.array_equal(got[1], again[1])
