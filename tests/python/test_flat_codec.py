import pickle
import struct

import numpy as np
import pytest

import lumo

DIM = 21  # two blocks of eight and a tail

CODECS = [lumo.Codec.F16, lumo.Codec.SQ8]
METRICS = [lumo.Metric.L2, lumo.Metric.INNER_PRODUCT, lumo.Metric.COSINE]
NOT_TRAINED = "^train\\(\\) has not be run yet$"
N = 600


@pytest.fixture(scope="module")
def points():
    r = np.random.default_rng(23)
    data = r.normal(size=(N, DIM)).astype(np.float32)
    data[5] = 0.0  # a zero row: cosine distance 1 to everything
    data[9] = data[8]  # equal codes: the tie goes to the earlier slot
    return data, r.normal(size=(23, DIM)).astype(np.float32)


def coded_flat(data, codec, metric, **kwargs):
    index = lumo.FlatIndex(DIM, metric=metric, codec=codec, **kwargs)
    index.train(data)
    return index


def same(a, b):
    return np.array_equal(a[0], b[0]) and a[1].tobytes() == b[1].tobytes()


def decoded(index, data, codec):
    """The rows the codes stand for, from the index's own file (numpy reference)."""
    if codec == lumo.Codec.F16:
        return data.astype(np.float16).astype(np.float32)
    raw = index.to_bytes()
    at = 4 + 4 + 1 + 1 + 8 + 8 + 1  # magic, version, kind, metric, dim, n, codec
    offset = np.frombuffer(raw, np.float32, DIM, at + 8)
    scale = np.frombuffer(raw, np.float32, DIM, at + 8 + 4 * DIM + 8)
    codes = np.frombuffer(raw, np.uint8, len(data) * DIM, at + 2 * (8 + 4 * DIM) + 8)
    return offset + scale * codes.reshape(len(data), DIM).astype(np.float32)


def reference(rows, q, metric):
    rows, q = rows.astype(np.float64), q.astype(np.float64)
    if metric == lumo.Metric.L2:
        return ((rows - q) ** 2).sum(1)
    if metric == lumo.Metric.INNER_PRODUCT:
        return -(rows @ q)
    norms = np.linalg.norm(rows, axis=1) * np.linalg.norm(q)
    return np.where(norms > 0, 1 - (rows @ q) / np.where(norms > 0, norms, 1), 1.0)


@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.name)
@pytest.mark.parametrize("codec", CODECS, ids=lambda c: c.name)
def test_coded_flat_answers_exactly_in_the_codec_distance(
    tmp_path, points, codec, metric, restore_threads
):
    """Single, batch at 1-3 threads, filtered, saved and pickled answers agree bit for bit,
    equal an exhaustive walk of a graph on the same codes, and match the decoded rows."""
    data, queries = points
    index = coded_flat(data, codec, metric)
    index.add(data)
    assert index.codec == codec and index.size() == N
    k = 12
    singles = [index.query(q, k) for q in queries]
    for threads in (1, 2, 3):
        lumo.set_num_threads(threads)
        ids, dists = index.batch_query(queries, k)
        for row, one in enumerate(singles):
            assert same(one, (ids[row], dists[row])), (threads, row)

    # A graph on the same codes returns the same kernel's distance for every row it finds,
    # and the whole ranking is in (distance, slot) order.
    graph = lumo.HNSWIndex(DIM, m=8, ef_construction=40, ef_search=N, seed=2, metric=metric,
                           codec=codec, keep_vectors=False)
    graph.train(data)
    graph.add(data)
    g_ids, g_dists = graph.batch_query(queries, k)
    for q, row_g, row_gd in zip(queries, g_ids, g_dists):
        order, all_d = index.query(q, N)
        assert sorted(zip(all_d.tolist(), order.tolist())) == list(zip(all_d.tolist(),
                                                                       order.tolist()))
        by_id = dict(zip(order.tolist(), all_d))
        assert np.array([by_id[i] for i in row_g.tolist()]).tobytes() == row_gd.tobytes()

    rows = decoded(index, data, codec)
    for q, row_ids, row_d in zip(queries, ids, dists):
        want = reference(rows, q, metric)
        np.testing.assert_allclose(row_d, want[row_ids], rtol=1e-5, atol=1e-5)
        # Nothing outside the answer is nearer than its last entry (up to rounding).
        assert np.sort(want)[k - 1] >= row_d[-1] - 1e-4 * (1 + abs(row_d[-1]))

    few = list(range(3, N, 41))
    many = list(range(0, N, 2))
    for allowed in (few, many):
        f_ids, f_d = index.batch_query(queries, k, allowed=allowed)
        assert set(f_ids[f_ids >= 0].tolist()) <= set(allowed)
        for row in (0, 9):
            assert same(index.query(queries[row], k, allowed=allowed), (f_ids[row], f_d[row]))
        # The filtered answer is the unfiltered ranking restricted to the allowed rows.
        full_ids, full_d = index.query(queries[4], N)
        keep = np.isin(full_ids, allowed)
        assert same((full_ids[keep][:k], full_d[keep][:k]), (f_ids[4], f_d[4]))

    index.save(tmp_path / "f.idx")
    loaded = lumo.load(tmp_path / "f.idx")
    copied = pickle.loads(pickle.dumps(index))
    aligned = lumo.from_bytes(index.to_bytes(aligned=True))
    for again in (loaded, copied, aligned):
        assert (again.codec, again.metric) == (codec, metric)
        assert same(again.batch_query(queries, k), (ids, dists))
        assert again.to_bytes() == index.to_bytes()


@pytest.mark.parametrize("codec", CODECS, ids=lambda c: c.name)
def test_coded_flat_file_versions(points, codec):
    data = points[0][:50]
    index = coded_flat(data, codec, lumo.Metric.L2)
    index.add(data)
    raw = index.to_bytes()
    assert struct.unpack_from("<I", raw, 4)[0] == 4
    assert raw[26] == codec.value
    code_bytes = 50 * DIM * (2 if codec == lumo.Codec.F16 else 1)
    assert len(raw) < 50 * DIM * 4  # codes, not rows
    assert code_bytes < len(raw)
    assert struct.unpack_from("<I", index.to_bytes(aligned=True), 4)[0] == 5
    # Float rows keep their bytes whatever the codec arguments say.
    plain = lumo.FlatIndex(DIM, codec=lumo.Codec.F32)
    plain.add(data)
    default = lumo.FlatIndex(DIM)
    default.add(data)
    assert plain.to_bytes() == default.to_bytes()
    assert struct.unpack_from("<I", plain.to_bytes(), 4)[0] == 2


def _sq8_image(data):
    index = coded_flat(data, lumo.Codec.SQ8, lumo.Metric.L2)
    index.add(data)
    return bytearray(index.to_bytes())


CODEC_AT = 26
OFFSET_AT = CODEC_AT + 1
SCALE_AT = OFFSET_AT + 8 + 4 * DIM
CODES_AT = SCALE_AT + 8 + 4 * DIM


def _set(raw, at, fmt, value):
    struct.pack_into(fmt, raw, at, value)
    return raw


DAMAGED = [
    ("codec 0 under version 4", lambda r: _set(r, CODEC_AT, "<B", 0),
     "corrupt file: unknown FlatIndex codec"),
    ("codec 3", lambda r: _set(r, CODEC_AT, "<B", 3), "corrupt file: unknown FlatIndex codec"),
    ("negative scale", lambda r: _set(r, SCALE_AT + 8 + 4 * 3, "<f", -1.0),
     "corrupt file: invalid FlatIndex code range"),
    ("infinite offset", lambda r: _set(r, OFFSET_AT + 8, "<f", float("inf")),
     "corrupt file: invalid FlatIndex code range"),
    ("short scale", lambda r: _set(r, SCALE_AT, "<Q", DIM - 1), "corrupt file"),
    ("huge code count", lambda r: _set(r, CODES_AT, "<Q", 1 << 60), "corrupt file|truncated"),
    ("short code count", lambda r: _set(r, CODES_AT, "<Q", 5), "corrupt file"),
    ("cut inside the codes", lambda r: r[:CODES_AT + 8 + 100], "truncated file|corrupt file"),
    ("kind 2 under version 4", lambda r: _set(r, 8, "<B", 2), "unsupported format version"),
]


@pytest.mark.parametrize("damage, message", [(d, m) for _, d, m in DAMAGED],
                         ids=[name for name, _, _ in DAMAGED])
def test_damaged_coded_flat_files_are_refused(tmp_path, points, damage, message):
    raw = damage(_sq8_image(points[0][:40]))
    path = tmp_path / "bad.idx"
    path.write_bytes(bytes(raw))
    with pytest.raises((RuntimeError, ValueError), match=message):
        lumo.load(path)


def test_damaged_f16_codes_and_sq8_range(tmp_path, points):
    data = points[0][:30]
    index = coded_flat(data, lumo.Codec.F16, lumo.Metric.L2)
    index.add(data)
    raw = bytearray(index.to_bytes())
    codes_at = CODEC_AT + 1 + 8 + 8  # two empty ranges
    raw[codes_at + 8 + 2 * 7 + 1] = 0x7C  # an infinite half
    with pytest.raises(RuntimeError, match="^corrupt file: FlatIndex vectors must be finite$"):
        lumo.from_bytes(bytes(raw))
    # An SQ8 image with rows but no range.
    sq8 = coded_flat(data, lumo.Codec.SQ8, lumo.Metric.L2)
    sq8.add(data)
    good = sq8.to_bytes()
    empty = bytearray(good[:OFFSET_AT]) + struct.pack("<QQ", 0, 0) + good[CODES_AT:]
    with pytest.raises(RuntimeError, match="^corrupt file: FlatIndex codes without a range$"):
        lumo.from_bytes(bytes(empty))


def test_sq8_flat_training_and_refusals(tmp_path, points):
    data = points[0][:200]
    index = lumo.FlatIndex(DIM, codec=lumo.Codec.SQ8, custom_ids=True)
    before = index.to_bytes()
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        index.add(data, np.arange(200))
    for bad in (np.nan, np.inf):
        sample = data.copy()
        sample[3, 4] = bad
        with pytest.raises(ValueError, match="^training vectors must be finite$"):
            index.train(sample)
    with pytest.raises(ValueError, match="^training vector dimension does not match"):
        index.train(np.ones((2, DIM + 1), np.float32))
    assert index.to_bytes() == before
    index.save(tmp_path / "untrained.idx")  # saves and loads, and still needs training
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        lumo.load(tmp_path / "untrained.idx").add(data[:1], [0])

    index.train(data)
    with pytest.raises(RuntimeError, match="^train\\(\\) has already been called$"):
        index.train(data)
    index.add(data[:100], np.arange(100))
    trained = index.to_bytes()
    bad = data[100:].copy()
    bad[7, 2] = np.nan
    with pytest.raises(ValueError, match="^vectors must be finite$"):
        index.add(bad, np.arange(100, 200))
    with pytest.raises(ValueError):
        index.add(data[100:], np.arange(50, 150))  # ids already live
    assert index.to_bytes() == trained
    index.add(data[100:], np.arange(100, 200))
    assert index.remove([3, 4, 150]) == 3
    got, _ = index.batch_query(points[1], 30)
    assert not {3, 4, 150} & set(got.ravel().tolist())
    # Values beyond the trained range are clamped to its ends.
    lo, hi = data.min(0), data.max(0)
    far = np.where(np.arange(DIM) % 2 == 0, lo - 50, hi + 50).astype(np.float32)
    index.add(far[None], [999])
    edge = np.where(np.arange(DIM) % 2 == 0, lo, hi).astype(np.float32)
    ids, d = index.query(edge, 1)
    assert ids[0] == 999 and d[0] < 1e-3


def test_codec_flat_arguments(points):
    with pytest.raises(TypeError):
        lumo.FlatIndex(4, codec="F16")
    assert lumo.FlatIndex(4).codec == lumo.Codec.F32
    # F16 needs no training; train() only checks the data.
    half = lumo.FlatIndex(DIM, codec=lumo.Codec.F16)
    half.add(points[0][:10])
    with pytest.raises(ValueError, match="^training vectors must be finite$"):
        half.train(np.full((1, DIM), np.nan, np.float32))
    assert "codec=F16" in repr(half)
    opts = lumo.IndexOptions()
    opts.codec = lumo.Codec.SQ8
    made = lumo.make_index(lumo.IndexType.Flat, DIM, opts)
    assert isinstance(made, lumo.FlatIndex) and made.codec == lumo.Codec.SQ8
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        made.add(points[0][:2])
    # A Refine image cannot hold a coded base: refused, and the base is not left wrapped
    # (a second try gets the same answer, not "already wrapped").
    empty = lumo.FlatIndex(DIM, codec=lumo.Codec.F16)
    for _ in range(2):
        with pytest.raises(ValueError, match="^a FlatIndex base must store float rows$"):
            lumo.RefineIndex(empty, 3)
    empty.add(points[0][:3])
    assert empty.size() == 3
