import struct

import numpy as np
import pytest

import lumo
from conftest import DIM, brute_force, clustered, doc_text

NOT_TRAINED = "^train\\(\\) has not be run yet$"


def test_constructor_ranges():
    for nlist in (100, 65535):
        assert lumo.IVFIndex(4, nlist).nprobe == 10
    for nlist in (99, 65536, 0):
        with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
            lumo.IVFIndex(4, nlist)
    # nlist is checked before dim
    with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
        lumo.IVFIndex(0, 50)
    with pytest.raises(ValueError, match="^dim must be >= 1$"):
        lumo.IVFIndex(0, 100)
    for nprobe in (0, 101):
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            lumo.IVFIndex(4, 100, nprobe)
    assert lumo.IVFIndex(4, 100, 100).nprobe == 100
    assert lumo.IVFIndex(dim=4, nlist=100, nprobe=1, custom_ids=True).dim() == 4
    with pytest.raises(TypeError):
        lumo.IVFIndex(4, 100, 10, True)  # custom_ids is keyword-only
    with pytest.raises(TypeError):
        lumo.IVFIndex(4, -100)


@pytest.mark.parametrize(
    "member, text",
    [
        ("__init__", "Construct IVFIndex with vector dimension, number of coarse clusters, and search breadth"),
        ("train", "Run k-means over sample vectors to compute coarse centroids"),
        ("enable_pq", "Enable PQ compression of residuals. Call before train()/add()."),
    ],
)
def test_method_docstrings(member, text):
    assert doc_text(getattr(lumo.IVFIndex, member)) == text


def test_property_docstrings():
    assert lumo.IVFIndex.nprobe.__doc__ == (
        "Number of clusters scanned per query; can be changed after training"
    )
    assert lumo.IVFIndex.pq_distance.__doc__ == (
        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC"
    )
    assert lumo.IVFIndex.__doc__ is None


def test_nprobe_property(trained_ivf):
    ivf = lumo.IVFIndex(DIM, 200, 5)
    assert ivf.nprobe == 5
    ivf.nprobe = 200
    assert ivf.nprobe == 200
    for bad in (0, 201):
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            ivf.nprobe = bad
        assert ivf.nprobe == 200
    with pytest.raises(TypeError):
        ivf.nprobe = -1
    with pytest.raises(TypeError):
        ivf.nprobe = 2.0
    assert ivf.nprobe == 200

    trained = trained_ivf(nprobe=3)
    trained.nprobe = np.int32(1)
    assert trained.nprobe == 1
    with pytest.raises(ValueError):
        trained.nprobe = 0
    assert trained.nprobe == 1


def test_pq_distance_enum():
    assert [m.name for m in lumo.PQDistance] == ["ADC", "SDC"]
    assert lumo.PQDistance.ADC.value == 0 and lumo.PQDistance.SDC.value == 1
    assert not isinstance(lumo.PQDistance.SDC, int)


def test_pq_distance_property():
    ivf = lumo.IVFIndex(DIM, 100)
    assert ivf.pq_distance is lumo.PQDistance.ADC
    ivf.pq_distance = lumo.PQDistance.SDC
    assert ivf.pq_distance is lumo.PQDistance.SDC
    ivf.pq_distance = 0
    assert ivf.pq_distance is lumo.PQDistance.ADC
    ivf.pq_distance = 1
    assert ivf.pq_distance is lumo.PQDistance.SDC
    for bad in (2, -1, "SDC", None, 1.0):
        with pytest.raises(TypeError):
            ivf.pq_distance = bad
        assert ivf.pq_distance is lumo.PQDistance.SDC


def test_untrained_index_refuses_add_and_query(train_set):
    ivf = lumo.IVFIndex(DIM, 100)
    for call in (
        lambda: ivf.add(train_set[:3]),
        lambda: ivf.add(train_set[:0]),
        lambda: ivf.query(train_set[0], 1),
        lambda: ivf.batch_query(train_set[:2], 1),
    ):
        with pytest.raises(RuntimeError, match=NOT_TRAINED):
            call()
    assert ivf.remove([0, 1]) == 0
    assert ivf.size() == 0
    # an empty batch query never reaches the engine's per-row query
    ids, _ = ivf.batch_query(train_set[:0], 2)
    assert ids.shape == (0, 2)


def test_training_state_machine(train_set):
    ivf = lumo.IVFIndex(DIM, 100)
    with pytest.raises(ValueError, match="^training vector dimension does not match index dimension$"):
        ivf.train(np.ones((200, DIM + 1), np.float32))
    with pytest.raises(ValueError, match="^training set must have at least nlist vectors$"):
        ivf.train(train_set[:99])
    ivf.train(train_set[:100], max_iters=3, seed=1)

    with pytest.raises(RuntimeError, match=r"^train\(\) has already been called$"):
        ivf.train(train_set, seed=1)
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        ivf.enable_pq(4, 16)

    ids, _ = ivf.query(train_set[0], 5)
    assert ids.shape == (0,)  # trained but empty

    ivf.add(train_set[:10])
    assert ivf.remove(range(10)) == 10
    # removing everything does not make the index trainable again
    with pytest.raises(RuntimeError, match=r"^train\(\) cannot be called after add\(\)$"):
        ivf.train(train_set, seed=1)
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        ivf.enable_pq(4, 16)
    assert ivf.query(train_set[0], 5)[0].shape == (0,)


def test_enable_pq_replaces_codebook_and_failed_training_can_be_retried(train_set):
    small = train_set[:150]  # enough for 100 lists and 16 centroids, not for 256

    ivf = lumo.IVFIndex(DIM, 100)
    ivf.enable_pq(2, 16)
    ivf.enable_pq(2, 256)  # the second call wins
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_subspace_ vectors$"):
        ivf.train(small, max_iters=2, seed=3)
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        ivf.add(small)
    # a bad codebook shape keeps the previous codebook
    with pytest.raises(ValueError, match="^dim must be divisible by num_subspaces$"):
        ivf.enable_pq(3, 16)
    with pytest.raises(ValueError, match=r"^centroids_per_subspace must be in \[1, 256\]$"):
        ivf.enable_pq(2, 257)
    ivf.enable_pq(2, 16)
    ivf.train(small, max_iters=2, seed=3)
    ivf.add(small)
    assert ivf.size() == 150


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("pq", [None, (2, 16)], ids=["raw", "pq"])
@pytest.mark.parametrize("metric", list(lumo.Metric.__members__.values()), ids=str)
def test_non_finite_training_data_is_refused_and_changes_nothing(train_set, metric, pq, bad):
    # A few damaged rows used to train NaN centroids; every vector added after then
    # landed in a list no query probes.
    dirty = train_set[:400].copy()
    dirty[::7, 3] = bad
    ivf = lumo.IVFIndex(DIM, 100, nprobe=100, metric=metric)
    if pq is not None:
        ivf.enable_pq(*pq)
    before = ivf.to_bytes()
    with pytest.raises(ValueError, match="^training vectors must be finite$"):
        ivf.train(dirty, max_iters=2, seed=1)
    assert ivf.to_bytes() == before
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        ivf.add(train_set[:1])
    ivf.train(train_set[:400], max_iters=2, seed=1)
    # Adding such rows stays allowed, and the index answers.
    ivf.add(dirty)
    ids, dists = ivf.query(train_set[1], 10)
    assert ivf.size() == 400 and len(ids) == 10 and not np.isnan(dists).any()


def test_seeded_training_is_reproducible(train_set, tmp_path):
    def build(seed, path):
        ivf = lumo.IVFIndex(DIM, 100, 4)
        ivf.enable_pq(4, 16)
        ivf.train(train_set, max_iters=5, seed=seed)
        ivf.add(train_set[:300])
        ivf.save(path)
        return ivf, path.read_bytes()

    a, bytes_a = build(11, tmp_path / "a.idx")
    b, bytes_b = build(11, tmp_path / "b.idx")
    _, bytes_c = build(12, tmp_path / "c.idx")
    assert bytes_a == bytes_b
    assert bytes_a != bytes_c
    qa = a.batch_query(train_set[300:340], 5)
    qb = b.batch_query(train_set[300:340], 5)
    assert np.array_equal(qa[0], qb[0]) and np.array_equal(qa[1], qb[1])


def test_full_probe_raw_matches_flat(trained_ivf, data, queries):
    ivf = trained_ivf(nprobe=100)
    flat = lumo.FlatIndex(DIM)
    for index in (ivf, flat):
        index.add(data)
        assert index.remove([0, 5, 77]) == 3
    assert ivf.size() == flat.size() == len(data) - 3
    for k in (1, 10, 300):
        got = ivf.batch_query(queries, k)
        want = flat.batch_query(queries, k)
        assert np.array_equal(got[0], want[0])
        assert np.array_equal(got[1], want[1])
    # pq_distance means nothing without PQ
    ivf.pq_distance = lumo.PQDistance.SDC
    assert np.array_equal(ivf.batch_query(queries, 10)[1], flat.batch_query(queries, 10)[1])


def test_partial_probe_returns_exact_distances_of_a_subset(trained_ivf, data, queries):
    ivf = trained_ivf(nprobe=3)
    ivf.add(data)
    for q in queries:
        ids, dists = ivf.query(q, 10)
        assert len(ids) <= 10
        assert np.all(np.diff(dists) >= 0)
        assert len(set(ids.tolist())) == len(ids)
        want = lumo.l2_distance(data[ids], np.tile(q, (len(ids), 1)))
        assert np.array_equal(dists, want)
    # widening the search never makes the best answer worse
    wide = trained_ivf(nprobe=100)
    wide.add(data)
    narrow_d = ivf.batch_query(queries, 1)[1][:, 0]
    wide_d = wide.batch_query(queries, 1)[1][:, 0]
    assert np.all(wide_d <= narrow_d)


def test_batch_query_equals_single_queries(trained_ivf, data, queries):
    ivf = trained_ivf(nprobe=4, pq=(4, 16))
    ivf.add(data)
    bids, bd = ivf.batch_query(queries, 20)
    for row, q in enumerate(queries):
        ids, dists = ivf.query(q, 20)
        n = len(ids)
        assert np.array_equal(bids[row, :n], ids)
        assert np.array_equal(bd[row, :n], dists)
        assert np.all(bids[row, n:] == -1) and np.all(np.isposinf(bd[row, n:]))


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
def test_deleted_vectors_never_returned(trained_ivf, data, pq):
    ivf = trained_ivf(nprobe=100, pq=pq)
    ivf.add(data)
    gone = list(range(0, len(data), 3))
    assert ivf.remove(gone) == len(gone)
    assert ivf.remove(gone) == 0
    for mode in (lumo.PQDistance.ADC, lumo.PQDistance.SDC):
        ivf.pq_distance = mode
        ids, _ = ivf.batch_query(data[gone], 10)
        assert not set(ids.ravel().tolist()) & set(gone)
        ids, _ = ivf.query(data[0], len(data))
        assert len(ids) == len(data) - len(gone)


def test_huge_k(trained_ivf, data):
    ivf = trained_ivf(nprobe=100)
    ivf.add(data[:30])
    ids, _ = ivf.query(data[0], 2**62)
    assert sorted(ids.tolist()) == list(range(30))
    with pytest.raises(ValueError, match="max_size"):
        ivf.batch_query(data[:2], 2**62)


@pytest.mark.parametrize("rows, k", [(2, 2**62), (4, 2**63)])
def test_batch_result_size_refused_before_any_work(data, rows, k):
    # Untrained, so any query would raise; the result size is refused first, and a
    # rows * k that wraps around 64 bits is refused too.
    ivf = lumo.IVFIndex(DIM, 100)
    with pytest.raises(ValueError, match="max_size"):
        ivf.batch_query(data[:rows], k)
    with pytest.raises(ValueError, match="max_size"):
        ivf.batch_query(data[:rows], k, allowed=[1, 2])
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        ivf.batch_query(data[:rows], 3)


def test_k_zero(trained_ivf, data):
    ivf = trained_ivf(pq=(4, 16))
    ivf.add(data)
    assert ivf.query(data[0], 0)[0].shape == (0,)
    assert ivf.batch_query(data[:3], 0)[0].shape == (3, 0)


def test_adc_and_sdc_score_differently(trained_ivf, data, queries):
    ivf = trained_ivf(nprobe=100, pq=(4, 16))
    ivf.add(data)
    adc = ivf.batch_query(queries, 5)
    ivf.pq_distance = lumo.PQDistance.SDC
    sdc = ivf.batch_query(queries, 5)
    assert not np.array_equal(adc[1], sdc[1])
    ivf.pq_distance = lumo.PQDistance.ADC
    again = ivf.batch_query(queries, 5)
    assert np.array_equal(adc[0], again[0]) and np.array_equal(adc[1], again[1])


def _zero_codebook(raw):
    """The same IVF-PQ file with every codebook centroid set to 0, i.e. never trained."""
    off = 9
    dim, nlist, nprobe, n = struct.unpack_from("<4Q", raw, off)
    off += 32 + 2
    (count,) = struct.unpack_from("<Q", raw, off)
    off += 8 + 4 * count
    assert raw[off] == 1  # has_pq
    off += 1 + 24
    (count,) = struct.unpack_from("<Q", raw, off)
    off += 8
    return raw[:off] + bytes(4 * count) + raw[off + 4 * count :]


def test_pq_training_pays_off(tmp_path):
    rng = np.random.default_rng(5)
    dim = 16
    base, centres = clustered(rng, 2000, dim, centers=20)
    q = (centres[rng.integers(0, 20, 50)] + rng.normal(size=(50, dim))).astype(np.float32)
    truth = np.argsort(((q[:, None, :] - base[None]) ** 2).sum(-1), axis=1)[:, :10]

    def recall(index):
        ids, _ = index.batch_query(q, 10)
        return np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), truth.tolist())])

    ivf = lumo.IVFIndex(dim, 100, 100)
    ivf.enable_pq(8, 32)
    ivf.train(base, max_iters=15, seed=1)
    ivf.add(base)
    trained = recall(ivf)

    path = tmp_path / "pq.idx"
    ivf.save(path)
    path.write_bytes(_zero_codebook(path.read_bytes()))
    untrained = lumo.load(path)
    assert untrained.size() == ivf.size()
    # with all centroids at zero every code is zero: only the coarse step ranks
    baseline = recall(untrained)

    assert trained >= 0.6
    assert trained >= baseline + 0.3


def test_custom_ids(trained_ivf, data):
    ivf = trained_ivf(nprobe=100, custom_ids=True)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        ivf.add(data[:2])
    ext = np.arange(len(data), dtype=np.int64) * 1000 + 5
    ivf.add(data, ids=ext)
    flat = lumo.FlatIndex(DIM)
    flat.add(data)
    got_ids, got_d = ivf.batch_query(data[:10] + 0.01, 5)
    want_ids, want_d = flat.batch_query(data[:10] + 0.01, 5)
    assert np.array_equal(got_ids, ext[want_ids])
    assert np.array_equal(got_d, want_d)

    assert ivf.remove([5, 1005, 123]) == 2
    with pytest.raises(ValueError, match="^id 2005 is already in the index$"):
        ivf.add(data[:1], ids=[2005])
    ivf.add(data[:1] + 100, ids=[5])
    ids, dists = ivf.query(data[0] + 100, 1)
    assert ids.tolist() == [5] and dists.tolist() == [0.0]


@pytest.mark.parametrize("custom", [False, True])
def test_equal_distances_ordered_by_id(trained_ivf, custom):
    ivf = trained_ivf(nprobe=100, custom_ids=custom)
    point = np.full((1, DIM), 0.5, np.float32)
    rows = np.repeat(point, 3, axis=0)
    if custom:
        ivf.add(rows, ids=[30, 20, 10])
        want = [10, 20, 30]
    else:
        ivf.add(rows)
        want = [0, 1, 2]
    assert ivf.query(point[0], 3)[0].tolist() == want
    assert ivf.query(point[0], 2)[0].tolist() == want[:2]
    # k=1: after two admissions the buffer is cut to one pair and its distance becomes
    # the bar; a third entry at that same distance is not admitted, whatever its id
    assert ivf.query(point[0], 1)[0].tolist() == ([20] if custom else [0])


def _direct(metric, ksub, train_set, data):
    ivf = lumo.IVFIndex(DIM, 100, 6, metric=metric)
    ivf.enable_pq(4, ksub, residual=False)
    ivf.train(train_set, max_iters=4, seed=3)
    ivf.add(data)
    ivf.remove([4, 9])
    return ivf


# Codes of the vectors themselves: a distinct mode that files, copies and mapped loads
# keep, answering as the index that wrote them (the scores against a codebook reference
# are checked in the engine's tests).
@pytest.mark.parametrize("ksub", [16, 256])
@pytest.mark.parametrize("metric", list(lumo.Metric))
def test_direct_codes_round_trip_every_way(metric, ksub, train_set, data, queries, tmp_path):
    ivf = _direct(metric, ksub, train_set, data)
    assert ivf.residual is False
    assert "pq=4x%d, residual=False" % ksub in repr(ivf)
    want = ivf.batch_query(queries, 7)
    for i in (0, 5, 11):
        got = ivf.query(queries[i], 7)
        n = len(got[0])
        assert np.array_equal(got[0], want[0][i][:n]) and np.array_equal(got[1], want[1][i][:n])
    raw = ivf.to_bytes()
    assert struct.unpack_from("<I", raw, 4)[0] == 6
    assert ivf.to_bytes(aligned=True) == raw  # version 6 is always aligned
    path = tmp_path / "direct.idx"
    ivf.save(path)
    import pickle
    for copy in (lumo.load(path), lumo.load(path, mmap=True), lumo.from_bytes(raw),
                 pickle.loads(pickle.dumps(ivf))):
        assert copy.residual is False and repr(copy) == repr(ivf)
        assert copy.to_bytes() == raw
        got = copy.batch_query(queries, 7)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_residual_flag_and_factory_record(train_set):
    assert lumo.IVFIndex(DIM, 100).residual is None
    ivf = lumo.IVFIndex(DIM, 100)
    ivf.enable_pq(4, 16)
    assert ivf.residual is True
    ivf.enable_pq(4, 16, residual=False)  # replaces the codebook, and the mode with it
    assert ivf.residual is False
    opts = lumo.IndexOptions()
    assert opts.pq_residual is True
    opts.pq_subspaces, opts.pq_centroids, opts.pq_residual = 4, 16, False
    assert lumo.make_index(lumo.IndexType.IVF, DIM, opts).residual is False
    opts.pq_subspaces = 0
    with pytest.raises(ValueError, match="^pq_residual=False needs pq_subspaces$"):
        lumo.make_index(lumo.IndexType.IVF, DIM, opts)
    ivf.train(train_set, max_iters=2, seed=1)
    with pytest.raises(RuntimeError, match="enable_pq must be called before"):
        ivf.enable_pq(4, 16, residual=True)
    assert ivf.residual is False
