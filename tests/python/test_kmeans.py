"""lumo.kmeans: the coarse step of an IVF index, callable on its own."""

import numpy as np
import pytest

import lumo


@pytest.fixture(scope="module")
def points():
    r = np.random.default_rng(5)
    centres = r.normal(size=(30, 12)) * 5
    return (centres[r.integers(0, 30, 3000)] + r.normal(size=(3000, 12))).astype(np.float32)


@pytest.mark.parametrize("metric", [lumo.Metric.L2, lumo.Metric.INNER_PRODUCT,
                                    lumo.Metric.COSINE])
def test_same_seed_gives_the_centroids_an_ivf_index_trains(points, metric):
    centroids, assignment = lumo.kmeans(points, 100, max_iters=8, seed=4, metric=metric)
    assert centroids.dtype == np.float32 and centroids.shape == (100, 12)
    assert assignment.dtype == np.int64 and assignment.shape == (3000,)
    index = lumo.IVFIndex(12, 100, metric=metric)
    index.train(points, max_iters=8, seed=4)
    # The index file holds its centroids as one block of float32.
    assert centroids.tobytes() in index.to_bytes()
    again, _ = lumo.kmeans(points, 100, max_iters=8, seed=4, metric=metric)
    assert again.tobytes() == centroids.tobytes()


@pytest.mark.parametrize("metric", [lumo.Metric.L2, lumo.Metric.INNER_PRODUCT,
                                    lumo.Metric.COSINE])
def test_assignment_is_the_nearest_centroid_under_the_metric(points, metric):
    centroids, assignment = lumo.kmeans(points, 30, max_iters=10, seed=1, metric=metric)
    x = points.astype(np.float64)
    c = centroids.astype(np.float64)
    if metric == lumo.Metric.L2:
        d = ((x[:, None, :] - c[None, :, :]) ** 2).sum(-1)
    elif metric == lumo.Metric.INNER_PRODUCT:
        d = -x @ c.T
    else:
        d = 1 - (x @ c.T) / np.outer(np.linalg.norm(x, axis=1), np.linalg.norm(c, axis=1))
    chosen = d[np.arange(len(x)), assignment]
    best = d.min(axis=1)
    np.testing.assert_allclose(chosen, best, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("k, change, message", [
    (0, None, "k must be >= 1"),
    (101, None, "k must not exceed the number of rows"),
    (3, np.nan, "training vectors must be finite"),
    (3, np.inf, "training vectors must be finite"),
])
def test_bad_input_is_refused(k, change, message):
    x = np.random.default_rng(0).normal(size=(100, 4)).astype(np.float32)
    if change is not None:
        x[57, 2] = change
    with pytest.raises(ValueError, match=message):
        lumo.kmeans(x, k)


@pytest.mark.parametrize("seed, error, message", [
    (-1, ValueError, r"^seed must be in \[0, 4294967295\]$"),
    (2**32, ValueError, r"^seed must be in \[0, 4294967295\]$"),
    (1.5, TypeError, "^seed must be an integer or None$"),
    ("1", TypeError, "^seed must be an integer or None$"),
])
def test_bad_seed_is_named(seed, error, message):
    x = np.random.default_rng(0).normal(size=(100, 4)).astype(np.float32)
    with pytest.raises(error, match=message):
        lumo.kmeans(x, 3, seed=seed)


def test_seed_takes_every_unsigned_32_bit_integer():
    x = np.random.default_rng(0).normal(size=(100, 4)).astype(np.float32)
    top, _ = lumo.kmeans(x, 3, max_iters=2, seed=2**32 - 1)
    again, _ = lumo.kmeans(x, 3, max_iters=2, seed=np.uint32(2**32 - 1))
    np.testing.assert_array_equal(top, again)
    zero, _ = lumo.kmeans(x, 3, max_iters=2, seed=np.int64(0))
    np.testing.assert_array_equal(zero, lumo.kmeans(x, 3, max_iters=2, seed=0)[0])


def test_progress_reports_row_passes(points):
    seen = []
    lumo.kmeans(points, 10, max_iters=4, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (3000 * 5, 3000 * 5)
