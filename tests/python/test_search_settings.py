"""Search settings given per call: the same answers as the index's own setting, nothing
left behind, checked like the properties, and threads that share one index each get
their own."""

import threading

import numpy as np
import pytest

import lumo

DIM = 16


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return rng.standard_normal((3000, DIM), dtype=np.float32), \
        rng.standard_normal((40, DIM), dtype=np.float32)


def _ivf(x, pq):
    index = lumo.IVFIndex(DIM, 100, nprobe=2)
    if pq:
        index.enable_pq(4, 16)
    index.train(x, max_iters=5, seed=1)
    return index


def _build(kind, x):
    if kind == "hnsw":
        index = lumo.HNSWIndex(DIM, m=8, ef_construction=40, ef_search=4, seed=1)
    elif kind == "refine":
        index = lumo.RefineIndex(_ivf(x, True), k_factor=1)
    else:
        index = _ivf(x, kind == "ivf_pq")
    index.add(x)
    return index


# kind: (settings for one call, where each is set as an attribute)
CASES = {
    "hnsw": {"ef_search": 100},
    "ivf": {"nprobe": 30},
    "ivf_pq": {"nprobe": 30, "pq_distance": lumo.PQDistance.SDC},
    "refine": {"k_factor": 8, "nprobe": 20, "pq_distance": lumo.PQDistance.SDC},
}


def _set(index, settings):
    for name, value in settings.items():
        owner = index.base if isinstance(index, lumo.RefineIndex) and name != "k_factor" \
            else index
        setattr(owner, name, value)


def _same(a, b):
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1].tobytes() == b[1].tobytes()


@pytest.mark.parametrize("kind", sorted(CASES))
def test_a_call_setting_answers_as_the_index_setting_and_leaves_it(kind, data):
    x, q = data
    index = _build(kind, x)
    settings = CASES[kind]
    before = index.batch_query(q, 10)
    per_call = index.batch_query(q, 10, **settings)
    singles = [index.query(row, 10, **settings) for row in q]
    _same(index.batch_query(q, 10), before)  # the index's own settings stay
    assert not np.array_equal(per_call[0], before[0])  # the settings matter here
    _set(index, settings)
    _same(index.batch_query(q, 10), per_call)
    for i, (ids, dists) in enumerate(singles):
        _same((ids, dists), (per_call[0][i], per_call[1][i]))


@pytest.mark.parametrize("kind, settings, error, message", [
    ("hnsw", {"ef_search": 0}, ValueError, "ef_search must be >= 1"),
    ("ivf", {"nprobe": 0}, ValueError, r"nprobe must be in \[1, nlist\]"),
    ("ivf", {"nprobe": 101}, ValueError, r"nprobe must be in \[1, nlist\]"),
    ("refine", {"k_factor": 0}, ValueError, "k_factor must be >= 1"),
    ("ivf", {"ef_search": 8}, TypeError, "ef_search= applies to an HNSWIndex"),
    ("hnsw", {"nprobe": 8}, TypeError, "nprobe= and pq_distance= apply to an IVFIndex"),
    ("hnsw", {"pq_distance": lumo.PQDistance.SDC}, TypeError, "apply to an IVFIndex"),
    ("ivf_pq", {"k_factor": 2}, TypeError, "k_factor= applies to a RefineIndex"),
])
def test_bad_settings_are_refused_before_any_work(kind, settings, error, message, data):
    x, q = data
    index = _build(kind, x)
    for call in (lambda: index.query(q[0], 5, **settings),
                 lambda: index.batch_query(q, 5, **settings)):
        with pytest.raises(error, match=message):
            call()


def test_flat_takes_no_search_settings(data):
    x, q = data
    index = lumo.FlatIndex(DIM)
    index.add(x)
    with pytest.raises(TypeError, match="ef_search= applies to an HNSWIndex"):
        index.query(q[0], 5, ef_search=10)


def test_threads_sharing_one_index_search_at_their_own_settings(data, restore_threads):
    lumo.set_num_threads(1)
    x, q = data
    index = _build("hnsw", x)
    efs = [4, 16, 64, 200]
    want = {ef: index.batch_query(q, 10, ef_search=ef) for ef in efs}
    failures = []

    def worker(ef):
        try:
            for _ in range(15):
                _same(index.batch_query(q[:8], 10, ef_search=ef),
                      (want[ef][0][:8], want[ef][1][:8]))
                _same(index.query(q[3], 10, ef_search=ef), (want[ef][0][3], want[ef][1][3]))
        except Exception as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(ef,)) for ef in efs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]
    assert index.ef_search == 4
