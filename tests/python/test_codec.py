import pickle

import numpy as np
import pytest

import lumo

DIM = 21  # two blocks of eight and a tail

CODECS = [lumo.Codec.F16, lumo.Codec.SQ8]
METRICS = [lumo.Metric.L2, lumo.Metric.INNER_PRODUCT, lumo.Metric.COSINE]
NOT_TRAINED = "^train\\(\\) has not be run yet$"


@pytest.fixture(scope="module")
def points():
    r = np.random.default_rng(17)
    data = r.normal(size=(1500, DIM)).astype(np.float32)
    data[11] = 0.0  # a zero row: cosine distance 1 to everything
    return data, r.normal(size=(25, DIM)).astype(np.float32)


def build(data, codec, metric, keep, add=True, **kwargs):
    index = lumo.HNSWIndex(
        DIM, m=10, ef_construction=60, ef_search=64, seed=3, metric=metric, codec=codec,
        keep_vectors=keep, **kwargs,
    )
    index.train(data)
    if add:
        index.add(data)
    return index


def same(a, b):
    return np.array_equal(a[0], b[0]) and a[1].tobytes() == b[1].tobytes()


@pytest.mark.parametrize("keep", [True, False], ids=["keep", "codes"])
@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.name)
@pytest.mark.parametrize("codec", CODECS, ids=lambda c: c.name)
def test_codec_graph_answers_everywhere(
    tmp_path, points, codec, metric, keep, restore_threads
):
    """Single, batch, filtered, saved and pickled answers of one graph agree bit for bit;
    recall holds; kept rows give the exact index's distances, codes close ones."""
    data, queries = points
    index = build(data, codec, metric, keep)
    assert (index.codec, index.keep_vectors) == (codec, keep)
    k = 10
    singles = [index.query(q, k) for q in queries]
    for threads in (1, 2):
        lumo.set_num_threads(threads)
        ids, dists = index.batch_query(queries, k)
        for row, one in enumerate(singles):
            assert same(one, (ids[row], dists[row])), (threads, row)

    exact = lumo.FlatIndex(DIM, metric=metric)
    exact.add(data)
    want_ids, _ = exact.batch_query(queries, k)
    hits = sum(len(set(a) & set(b)) for a, b in zip(ids, want_ids))
    assert hits / want_ids.size >= 0.9
    for q, row_ids, row_d in zip(queries, ids, dists):
        order, all_d = exact.query(q, len(data))
        by_id = dict(zip(order.tolist(), all_d.tolist()))
        truth = np.array([by_id[i] for i in row_ids.tolist()], np.float32)
        if keep:
            assert truth.tobytes() == row_d.tobytes()
        else:
            # SQ8 steps are 1/255 of each range; halves keep 11 bits.
            tol = 0.05 if codec == lumo.Codec.SQ8 else 2e-3
            np.testing.assert_allclose(row_d, truth, atol=tol * (1 + np.abs(truth).max()))

    few = list(range(3, 1500, 37))  # scored one by one
    many = set(range(0, 1500, 3))  # restricts the walk
    for allowed in (few, many):
        f_ids, f_d = index.batch_query(queries, k, allowed=allowed)
        assert set(f_ids[f_ids >= 0].tolist()) <= set(allowed)
        for row in (0, 7):
            assert same(index.query(queries[row], k, allowed=allowed), (f_ids[row], f_d[row]))
    f_ids, _ = index.batch_query(queries, k, allowed=few)
    want_f, _ = exact.batch_query(queries, k, allowed=few)
    hits = sum(len(set(a) & set(b)) for a, b in zip(f_ids, want_f))
    assert hits / want_f.size >= (1.0 if keep else 0.9)

    index.save(tmp_path / "g.idx")
    loaded = lumo.load(tmp_path / "g.idx")
    copied = pickle.loads(pickle.dumps(index))
    for again in (loaded, copied):
        assert (again.codec, again.keep_vectors, again.metric) == (codec, keep, metric)
        assert same(again.batch_query(queries, k), (ids, dists))
        assert again.to_bytes() == index.to_bytes()


@pytest.mark.parametrize("codec", CODECS, ids=lambda c: c.name)
def test_custom_ids_and_removal(points, codec):
    data, queries = points
    index = build(data[:400], codec, lumo.Metric.L2, False, add=False, custom_ids=True)
    ids = np.arange(400) * 5 + 2
    index.add(data[:400], ids)
    gone = ids[::3]
    assert index.remove(gone) == len(gone)
    got, _ = index.batch_query(queries, 20)
    assert not set(got.ravel().tolist()) & set(gone.tolist())
    assert set(got.ravel().tolist()) <= set(ids.tolist())
    again = lumo.from_bytes(index.to_bytes())
    assert same(again.batch_query(queries, 20), index.batch_query(queries, 20))


def test_sq8_training_rules(tmp_path):
    index = lumo.HNSWIndex(4, codec=lumo.Codec.SQ8, keep_vectors=False, seed=1)
    rows = np.arange(12, dtype=np.float32).reshape(3, 4)
    before = index.to_bytes()
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        index.add(rows)
    for bad in (np.nan, np.inf, -np.inf):
        sample = rows.copy()
        sample[1, 2] = bad
        with pytest.raises(ValueError, match="^training vectors must be finite$"):
            index.train(sample)
        assert index.to_bytes() == before
    with pytest.raises(ValueError, match="^training vector dimension does not match"):
        index.train(np.ones((2, 5), np.float32))
    index.save(tmp_path / "untrained.idx")  # an untrained graph saves and loads
    assert lumo.load(tmp_path / "untrained.idx").to_bytes() == before
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        lumo.load(tmp_path / "untrained.idx").add(rows)

    index.train(rows)
    with pytest.raises(RuntimeError, match="^train\\(\\) has already been called$"):
        index.train(rows)
    # Values beyond the trained range are clamped to its ends.
    index.add(np.array([[-100, 1, 2, 300]], np.float32))
    _, d = index.query(np.array([0, 1, 2, 11], np.float32), 1)
    assert d[0] == pytest.approx(0.0, abs=1e-6)

    # The other codecs need no training and take it as a no-op that checks the data.
    for codec in (lumo.Codec.F32, lumo.Codec.F16):
        plain = lumo.HNSWIndex(4, codec=codec)
        plain.train(rows)
        with pytest.raises(ValueError, match="^training vectors must be finite$"):
            plain.train(np.full((1, 4), np.nan, np.float32))
        plain.add(rows)
        assert plain.size() == 3


@pytest.mark.parametrize("codec", CODECS, ids=lambda c: c.name)
def test_refused_adds_change_nothing(points, codec):
    data = points[0][:300]
    index = build(data[:200], codec, lumo.Metric.L2, False, add=False, custom_ids=True)
    index.add(data[:200], np.arange(200))
    before = index.to_bytes()
    bad = data[200:].copy()
    bad[50, 4] = np.nan
    with pytest.raises(ValueError, match="^vectors must be finite$"):
        index.add(bad, np.arange(200, 300))
    with pytest.raises(ValueError):
        index.add(data[200:], np.arange(100, 200))  # ids already live
    assert index.to_bytes() == before
    index.add(data[200:], np.arange(200, 300))
    assert index.size() == 300


def test_codec_arguments_and_options():
    with pytest.raises(TypeError):
        lumo.HNSWIndex(4, codec="SQ8")
    with pytest.raises(TypeError):
        lumo.HNSWIndex(4, codec=3)
    index = lumo.HNSWIndex(4)
    assert (index.codec, index.keep_vectors) == (lumo.Codec.F32, True)
    # Float rows are the codes of F32: they are always kept.
    assert lumo.HNSWIndex(4, keep_vectors=False).keep_vectors
    opts = lumo.IndexOptions()
    assert (opts.codec, opts.keep_vectors) == (lumo.Codec.F32, True)
    opts.codec, opts.keep_vectors = lumo.Codec.F16, False
    made = lumo.make_index(lumo.IndexType.HNSW, 4, opts)
    assert (made.codec, made.keep_vectors) == (lumo.Codec.F16, False)


def test_f32_graph_file_is_unchanged_by_codec_arguments(points):
    data = points[0][:300]
    images = []
    for kwargs in ({}, {"codec": lumo.Codec.F32}, {"codec": lumo.Codec.F32, "keep_vectors": False}):
        lumo.set_num_threads(1)
        index = lumo.HNSWIndex(DIM, m=6, ef_construction=30, seed=8, **kwargs)
        index.add(data)
        images.append(index.to_bytes())
    lumo.set_num_threads(0)
    assert images[0] == images[1] == images[2]
    assert images[0][4:8] == (3).to_bytes(4, "little")  # the float graph's version


def test_compact_codes_take_less_room(points):
    data = points[0]
    sizes = {}
    for codec, keep in ((lumo.Codec.F32, True), (lumo.Codec.F16, False),
                        (lumo.Codec.SQ8, False), (lumo.Codec.SQ8, True)):
        sizes[codec, keep] = len(build(data, codec, lumo.Metric.L2, keep).to_bytes())
    rows = len(data) * DIM
    f32 = sizes[lumo.Codec.F32, True]
    assert f32 - sizes[lumo.Codec.F16, False] == pytest.approx(2 * rows, abs=200)
    assert f32 - sizes[lumo.Codec.SQ8, False] == pytest.approx(3 * rows, abs=400)
    assert sizes[lumo.Codec.SQ8, True] - f32 == pytest.approx(rows, abs=400)
