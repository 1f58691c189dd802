import numpy as np
import pytest

import lumo
from conftest import clustered, doc_text

D, M, K = 8, 4, 16


@pytest.fixture
def train_rows(rng):
    x, _ = clustered(rng, 300, D, centers=6)
    return x


@pytest.fixture
def pq(train_rows):
    book = lumo.PQCodebook(D, M, K)
    book.train(train_rows, max_iters=10, seed=5)
    return book


def centroids_of(book):
    """Every centroid, read back through ADC tables: ||e_t - c||^2 - ||c||^2 = 1 - 2 c_t."""
    d, m, k = book.dim(), book.num_subspaces(), book.centroids_per_subspace()
    sd = d // m
    base = book.compute_adc_table(np.zeros(d, np.float32)).astype(np.float64).reshape(m, k)
    cents = np.zeros((m, k, sd))
    for t in range(d):
        e = np.zeros(d, np.float32)
        e[t] = 1
        table = book.compute_adc_table(e).astype(np.float64).reshape(m, k)
        i = t // sd
        cents[i, :, t % sd] = (1 + base[i] - table[i]) / 2
    return cents


def decode(book, code):
    cents = centroids_of(book)
    return np.concatenate([cents[i, c] for i, c in enumerate(code)])


def test_constructor():
    book = lumo.PQCodebook(8, 4)
    assert (book.dim(), book.num_subspaces(), book.centroids_per_subspace()) == (8, 4, 256)
    book = lumo.PQCodebook(dim=6, num_subspaces=6, centroids_per_subspace=1)
    assert (book.dim(), book.num_subspaces(), book.centroids_per_subspace()) == (6, 6, 1)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 4), "dim and num_subspaces must be >= 1"),
        ((8, 0), "dim and num_subspaces must be >= 1"),
        ((0, 3, 0), "dim and num_subspaces must be >= 1"),
        ((10, 4), "dim must be divisible by num_subspaces"),
        ((8, 3, 0), "dim must be divisible by num_subspaces"),
        ((8, 4, 257), r"centroids_per_subspace must be in \[1, 256\]"),
        ((8, 4, 0), r"centroids_per_subspace must be in \[1, 256\]"),
    ],
)
def test_constructor_messages(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lumo.PQCodebook(*args)


def test_constructor_type_errors():
    for args in ((-8, 4), (8, 4, -1), (8.0, 4)):
        with pytest.raises(TypeError):
            lumo.PQCodebook(*args)


@pytest.mark.parametrize(
    "method, text",
    [
        ("__init__", "Construct a PQ codebook; dim must be divisible by num_subspaces"),
        ("train", "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table"),
        ("encode", "Encode a (dim,) vector into num_subspaces uint8 codes"),
        ("compute_adc_table", "Distances from each query slice to every centroid; reuse across many codes"),
        ("distance_adc", "Approximate squared L2 between the table's query and a code"),
        ("distance_sdc", "Approximate squared L2 between two codes via the precomputed SDC table"),
    ],
)
def test_docstrings(method, text):
    assert doc_text(getattr(lumo.PQCodebook, method)) == text


def test_accessors_have_no_docstring_text():
    for name in ("dim", "num_subspaces", "centroids_per_subspace"):
        assert "\n" not in getattr(lumo.PQCodebook, name).__doc__
    assert lumo.PQCodebook.__doc__ is None


def test_train_checks(train_rows):
    book = lumo.PQCodebook(D, M, K)
    with pytest.raises(ValueError, match="^training vector dimension does not match codebook dimension$"):
        book.train(np.ones((100, D + 1), np.float32))
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_subspace_ vectors$"):
        book.train(train_rows[: K - 1])
    with pytest.raises(TypeError):
        book.train(train_rows, seed=-1)
    with pytest.raises(TypeError):
        book.train(train_rows, seed=2**32)
    book.train(train_rows[:K], max_iters=3, seed=2**32 - 1)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_training_data_is_refused_and_changes_nothing(pq, train_rows, bad):
    tables = pq.compute_adc_table(train_rows[0])
    # In the last subspace only: the others would be trained first if it were checked late.
    dirty = train_rows.copy()
    dirty[-1, D - 1] = bad
    with pytest.raises(ValueError, match="^training vectors must be finite$"):
        pq.train(dirty, max_iters=3, seed=2)
    np.testing.assert_array_equal(pq.compute_adc_table(train_rows[0]), tables)


def test_untrained_codebook():
    book = lumo.PQCodebook(D, M, K)
    x = np.arange(D, dtype=np.float32)
    code = book.encode(x)
    assert code.dtype == np.uint8 and code.shape == (M,)
    assert np.all(code == 0)
    table = book.compute_adc_table(x).reshape(M, K)
    # every centroid sits at the origin
    np.testing.assert_allclose(table, (x.reshape(M, -1) ** 2).sum(1)[:, None].repeat(K, 1))
    assert book.distance_adc(table.ravel(), code) == pytest.approx(float((x**2).sum()))


def test_trained_with_as_many_rows_as_centroids_reproduces_them(train_rows):
    book = lumo.PQCodebook(D, M, K)
    book.train(train_rows[:K], max_iters=5, seed=1)
    # each training row becomes a centroid of its own in every subspace
    for x in train_rows[:K]:
        assert book.distance_adc(book.compute_adc_table(x), book.encode(x)) == 0.0


def test_encode_and_table(pq, train_rows):
    x = train_rows[3]
    code = pq.encode(x)
    assert code.dtype == np.uint8 and code.shape == (M,)
    table = pq.compute_adc_table(x)
    assert table.dtype == np.float32 and table.shape == (M * K,)
    rows = table.reshape(M, K)
    assert np.array_equal(code, rows.argmin(axis=1))
    # the table's query distance to its own code is the sum of each row's minimum
    s = np.float32(0)
    for low in rows.min(axis=1):
        s = np.float32(s + low)
    assert pq.distance_adc(table, code) == s

    cents = centroids_of(pq)
    sd = D // M
    for i in range(M):
        want = ((x[sd * i : sd * (i + 1)] - cents[i]) ** 2).sum(1)
        np.testing.assert_allclose(rows[i], want, rtol=1e-4, atol=1e-4)


def test_adc_sums_selected_entries_in_order(pq, rng):
    q = rng.normal(size=D).astype(np.float32) * 3
    table = pq.compute_adc_table(q)
    for _ in range(20):
        code = rng.integers(0, K, M).astype(np.uint8)
        s = np.float32(0)
        for i in range(M):
            s = np.float32(s + table[i * K + code[i]])
        assert pq.distance_adc(table, code) == s
        np.testing.assert_allclose(
            pq.distance_adc(table, code), ((q - decode(pq, code)) ** 2).sum(), rtol=1e-3
        )
    # any float array of the right size is taken as a table
    fake = np.arange(M * K, dtype=np.float32)
    assert pq.distance_adc(fake, np.array([0, 1, 2, 3], np.uint8)) == 0 + 17 + 34 + 51


def test_training_reduces_reconstruction_error(pq, train_rows):
    recon = np.array([decode(pq, pq.encode(x)) for x in train_rows])
    err = ((train_rows - recon) ** 2).sum(1).mean()
    untrained = (train_rows.astype(np.float64) ** 2).sum(1).mean()
    around_mean = ((train_rows - train_rows.mean(0)) ** 2).sum(1).mean()
    assert err < 0.25 * around_mean < untrained


def test_sdc(pq, train_rows, rng):
    codes = [pq.encode(x) for x in train_rows[:30]]
    for a in codes:
        assert pq.distance_sdc(a, a) == 0.0
    for _ in range(30):
        a = rng.integers(0, K, M).astype(np.uint8)
        b = rng.integers(0, K, M).astype(np.uint8)
        ab = pq.distance_sdc(a, b)
        assert ab == pq.distance_sdc(b, a)
        np.testing.assert_allclose(ab, ((decode(pq, a) - decode(pq, b)) ** 2).sum(), rtol=1e-3, atol=1e-4)


def test_single_centroid_codebook(train_rows):
    book = lumo.PQCodebook(D, 2, 1)
    book.train(train_rows[:5], max_iters=2, seed=0)
    a = book.encode(train_rows[0])
    assert a.tolist() == [0, 0]
    assert book.distance_sdc(a, book.encode(train_rows[1])) == 0.0


def test_seeded_training_reproducible_across_thread_counts(train_rows, restore_threads):
    tables = []
    for threads in (1, 2, 1):
        lumo.set_num_threads(threads)
        book = lumo.PQCodebook(D, M, K)
        book.train(train_rows, max_iters=4, seed=77)
        tables.append(book.compute_adc_table(train_rows[0]))
    assert np.array_equal(tables[0], tables[1]) and np.array_equal(tables[0], tables[2])
    other = lumo.PQCodebook(D, M, K)
    other.train(train_rows, max_iters=4, seed=78)
    assert not np.array_equal(other.compute_adc_table(train_rows[0]), tables[0])


def test_retraining_replaces_centroids(pq, train_rows):
    before = pq.compute_adc_table(train_rows[0])
    pq.train(train_rows + 50, max_iters=4, seed=5)
    after = pq.compute_adc_table(train_rows[0])
    assert np.all(after.reshape(M, K).min(1) > before.reshape(M, K).min(1))


def test_length_checks(pq):
    with pytest.raises(ValueError, match="^vector dimension does not match codebook dimension$"):
        pq.encode(np.ones(D + 1, np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match codebook dimension$"):
        pq.compute_adc_table(np.ones(D - 1, np.float32))

    table = pq.compute_adc_table(np.ones(D, np.float32))
    good = np.zeros(M, np.uint8)
    short = np.zeros(M - 1, np.uint8)
    high = np.full(M, K, np.uint8)
    long_table = np.ones(M * K + 1, np.float32)

    def adc_msg(t, c):
        with pytest.raises(ValueError) as info:
            pq.distance_adc(t, c)
        return str(info.value)

    # the table is checked first, then the code length, then the code values
    assert adc_msg(long_table, short) == "table must come from compute_adc_table"
    assert adc_msg(long_table, high) == "table must come from compute_adc_table"
    assert adc_msg(table, short) == "code length must equal num_subspaces"
    assert adc_msg(table, np.full(M - 1, 255, np.uint8)) == "code length must equal num_subspaces"
    assert adc_msg(table, high) == "code values must be below centroids_per_subspace"

    def sdc_msg(a, b):
        with pytest.raises(ValueError) as info:
            pq.distance_sdc(a, b)
        return str(info.value)

    assert sdc_msg(short, good) == "code length must equal num_subspaces"
    assert sdc_msg(good, short) == "code length must equal num_subspaces"
    assert sdc_msg(high, short) == "code length must equal num_subspaces"
    assert sdc_msg(high, good) == "code values must be below centroids_per_subspace"
    assert sdc_msg(good, high) == "code values must be below centroids_per_subspace"
    last = np.array([0, 0, 0, K - 1], np.uint8)
    assert pq.distance_sdc(last, last) == 0.0


def test_full_byte_range_is_valid_with_256_centroids(rng):
    book = lumo.PQCodebook(4, 2, 256)
    book.train(rng.normal(size=(256, 4)).astype(np.float32), max_iters=1, seed=0)
    top = np.array([255, 255], np.uint8)
    assert book.distance_sdc(top, top) == 0.0
    table = book.compute_adc_table(np.zeros(4, np.float32))
    assert book.distance_adc(table, top) == table[255] + table[511]


def test_sdc_on_untrained_codebook():
    book = lumo.PQCodebook(D, M, K)
    code = np.zeros(M, np.uint8)
    with pytest.raises(ValueError, match="^distance_sdc needs a trained codebook: call train\\(\\) first$"):
        book.distance_sdc(code, code)
    # the shape and value checks still come first
    with pytest.raises(ValueError, match="^code length must equal num_subspaces$"):
        book.distance_sdc(code[:2], code)
    with pytest.raises(ValueError, match="^code values must be below centroids_per_subspace$"):
        book.distance_sdc(code, np.full(M, 200, np.uint8))
    # ADC needs no training
    assert book.distance_adc(book.compute_adc_table(np.zeros(D, np.float32)), code) == 0.0


def test_argument_kinds(pq, train_rows):
    x = train_rows[9]
    code = pq.encode(x)
    assert np.array_equal(pq.encode(x.astype(np.float64)), code)
    assert np.array_equal(pq.compute_adc_table(x.astype(np.float64)), pq.compute_adc_table(x))
    ro = x.copy()
    ro.flags.writeable = False
    assert np.array_equal(pq.encode(ro), code)
    strided = np.repeat(x, 2)[::2]
    assert np.array_equal(pq.encode(strided), code)
    assert pq.distance_sdc(code.astype(np.int64), code) == 0.0
    for bad in (x[None, :], [list(x)], "x"):
        with pytest.raises(TypeError):
            pq.encode(bad)
        with pytest.raises(TypeError):
            pq.compute_adc_table(bad)
    with pytest.raises(TypeError):
        pq.distance_adc(pq.compute_adc_table(x)[None, :], code)
    with pytest.raises(TypeError):
        pq.distance_sdc(code[None, :], code)
