"""Prepared allow-lists: built once, they answer exactly as the ids they hold, for every
kind, through adds and removals, pickled, and from many threads."""

import pickle
import threading

import numpy as np
import pytest

import lumo

DIM = 16


def rows(rng, n):
    return rng.standard_normal((n, DIM), dtype=np.float32)


def _ivf(data, pq=False, metric=lumo.Metric.L2):
    index = lumo.IVFIndex(DIM, 100, 20, metric=metric)
    if pq:
        index.enable_pq(4, 16)
    index.train(data, max_iters=5, seed=2)
    return index


def _coded(kind, data, metric):
    index = kind(DIM, metric=metric, codec=lumo.Codec.SQ8)
    index.train(data)
    return index


KINDS = {
    "flat": lambda d, m: lumo.FlatIndex(DIM, metric=m),
    "flat_sq8": lambda d, m: _coded(lumo.FlatIndex, d, m),
    "ivf": lambda d, m: _ivf(d, metric=m),
    "ivf_pq": lambda d, m: _ivf(d, pq=True, metric=m),
    "hnsw": lambda d, m: lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=1, metric=m),
    "hnsw_sq8": lambda d, m: _coded(lumo.HNSWIndex, d, m),
    "refine": lambda d, m: lumo.RefineIndex(_ivf(d, pq=True, metric=m), k_factor=3),
}


def same(a, b):
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1].tobytes() == b[1].tobytes()


@pytest.mark.parametrize("metric", [lumo.Metric.L2, lumo.Metric.COSINE])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_prepared_list_answers_as_its_ids_through_adds_and_removals(kind, metric, rng):
    data = rows(rng, 1200)
    queries = rows(rng, 9)
    index = KINDS[kind](data, metric)
    index.add(data[:1000])
    index.remove([3, 10, 11])
    # Ids of rows still to come (1000-1199), deleted and unknown ones, repeats.
    ids = np.concatenate([np.arange(0, 1200, 3), [10, -4, 10**9, 300]])
    lists = {"few": ids[::40], "many": ids, "none": []}
    prepared = {name: lumo.AllowList(v) for name, v in lists.items()}
    # A mask over the same ids, and a list that went through pickle.
    mask = np.zeros(1200, bool)
    mask[np.arange(0, 1200, 3)] = True
    prepared["mask"] = lumo.AllowList.from_mask(mask)
    lists["mask"] = np.flatnonzero(mask)
    prepared["pickled"] = pickle.loads(pickle.dumps(prepared["many"]))
    lists["pickled"] = ids

    def check():
        for name, allow in prepared.items():
            want = index.batch_query(queries, 7, allowed=lists[name])
            same(index.batch_query(queries, 7, allowed=allow), want)
            per_row = [allow if i % 2 else lists[name] for i in range(len(queries))]
            same(index.batch_query(queries, 7, allowed=per_row), want)
            for i, q in enumerate(queries):
                n = int(np.count_nonzero(want[0][i] >= 0))
                same(index.query(q, 7, allowed=allow), (want[0][i, :n], want[1][i, :n]))

    check()
    check()  # answered from what the lists remember of this index
    index.add(data[1000:])
    check()
    index.remove([0, 300, 1101])
    check()


def test_the_list_holds_its_ids_sorted_once_and_pickles_by_value():
    allow = lumo.AllowList([5, 1, 5, 3])
    assert len(allow) == 3 and allow.ids.tolist() == [1, 3, 5]
    allow.ids[0] = 99  # a copy
    assert allow.ids.tolist() == [1, 3, 5]
    again = pickle.loads(pickle.dumps(allow))
    assert again.ids.tolist() == [1, 3, 5] and repr(again) == "AllowList(3 ids)"
    masked = lumo.AllowList.from_mask(np.array([False, True, True]))
    assert masked.ids.tolist() == [1, 2]
    assert repr(pickle.loads(pickle.dumps(masked))) == "AllowList(2 ids, from a mask)"
    assert len(lumo.AllowList(i for i in range(4))) == 4


def test_custom_ids_take_lists_of_ids_and_refuse_masks(rng):
    data = rows(rng, 50)
    index = lumo.FlatIndex(DIM, custom_ids=True)
    index.add(data, ids=np.arange(1000, 1050))
    ids, _ = index.query(data[0], 3, allowed=lumo.AllowList([1, 1000, 1049]))
    assert sorted(ids.tolist()) == [1000, 1049]
    mask = np.ones(50, bool)
    with pytest.raises(ValueError, match="made from a mask names sequential ids"):
        index.query(data[0], 3, allowed=lumo.AllowList.from_mask(mask))
    with pytest.raises(ValueError, match="made from a mask names sequential ids"):
        index.batch_query(data[:2], 3, allowed=lumo.AllowList.from_mask(mask))


@pytest.mark.parametrize("bad, error", [
    (["a"], "allowed must be integers"),
    ([[1, 2]], "allowed must be one-dimensional"),
    (np.zeros((2, 2), np.int64), "allowed must be one-dimensional"),
])
def test_bad_ids_are_refused_as_allowed_ids_are(bad, error):
    with pytest.raises(TypeError, match=error):
        lumo.AllowList(bad)


@pytest.mark.parametrize("mask", [np.zeros(3, int), np.zeros((2, 2), bool), [1, 0]])
def test_a_mask_must_be_one_dimensional_booleans(mask):
    with pytest.raises(TypeError, match="mask must be a one-dimensional boolean array"):
        lumo.AllowList.from_mask(mask)


def test_threads_share_one_list_while_the_index_changes(rng, restore_threads):
    lumo.set_num_threads(1)
    data = rows(rng, 3000)
    index = lumo.HNSWIndex(DIM, m=8, ef_construction=40, seed=1)
    index.add(data[:2000])
    allowed = set(range(0, 3000, 4))
    allow = lumo.AllowList(sorted(allowed))
    queries = rows(rng, 50)
    failures = []

    def reader():
        try:
            for _ in range(20):
                for q in queries:
                    ids, _ = index.query(q, 5, allowed=allow)
                    assert set(ids.tolist()) <= allowed
                ids, _ = index.batch_query(queries, 5, allowed=allow)
                assert set(ids[ids >= 0].tolist()) <= allowed
        except Exception as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for start in range(2000, 3000, 100):
        index.add(data[start:start + 100])
        index.remove([start - 4])
    for t in threads:
        t.join()
    assert not failures, failures[0]
    # Once the index stops changing, the list answers as its ids do.
    same(index.batch_query(queries, 5, allowed=allow),
         index.batch_query(queries, 5, allowed=sorted(allowed)))
