import numpy as np
import pytest

import lumo

DIM = 8


def doc_text(obj):
    """The docstring of a bound callable without the signature line nanobind puts first."""
    doc = obj.__doc__
    head, sep, tail = doc.partition("\n\n")
    return tail if sep else head


def brute_force(data, query, k, live=None):
    """Exact (ids, distances) over the rows of data, ties broken by row number."""
    d = ((data.astype(np.float64) - query.astype(np.float64)) ** 2).sum(axis=1)
    rows = np.arange(len(data)) if live is None else np.asarray(sorted(live))
    order = rows[np.lexsort((rows, d[rows]))]
    return order[:k], d[order[:k]]


def clustered(rng, n, dim, centers=20, spread=4.0):
    """Blobs around a few centres: what IVF and PQ are built for."""
    c = rng.normal(size=(centers, dim)) * spread
    return (c[rng.integers(0, centers, n)] + rng.normal(size=(n, dim))).astype(np.float32), c


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def data(rng):
    return rng.normal(size=(200, DIM)).astype(np.float32)


@pytest.fixture
def queries(rng):
    return rng.normal(size=(12, DIM)).astype(np.float32)


@pytest.fixture(scope="session")
def train_set():
    """Enough rows for nlist=100 and a small PQ codebook."""
    r = np.random.default_rng(99)
    x, _ = clustered(r, 600, DIM, centers=12)
    return x


@pytest.fixture
def trained_ivf(train_set):
    def build(nprobe=10, pq=None, custom_ids=False, seed=7):
        ivf = lumo.IVFIndex(DIM, 100, nprobe, custom_ids=custom_ids)
        if pq is not None:
            ivf.enable_pq(*pq)
        ivf.train(train_set, max_iters=10, seed=seed)
        return ivf

    return build


@pytest.fixture
def idx_path(tmp_path):
    return tmp_path / "index.idx"


@pytest.fixture
def restore_threads():
    yield
    lumo.set_num_threads(0)
