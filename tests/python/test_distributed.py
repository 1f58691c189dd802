"""ShardedIndex against a real local Ray cluster (2 CPUs), started and stopped here."""
import functools
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import lumo
from conftest import clustered

ray = pytest.importorskip(
    "ray", reason="Ray is not installed; lumo.distributed needs it (pip install 'lumo[ray]')"
)
from lumo.distributed import AddError, ShardedIndex, ShardError, shard_of  # noqa: E402

DIM = 16
HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 60  # per call: a broken shard fails the test instead of hanging it
flat_shard = functools.partial(lumo.FlatIndex, DIM, custom_ids=True)


@pytest.fixture(scope="module", autouse=True)
def cluster():
    # The workers import this file for the shard factories and index subclasses below.
    path = os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": path}})
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(1500, DIM)).astype(np.float32)
    ids = rng.choice(2**62, size=len(data), replace=False)
    queries = rng.normal(size=(40, DIM)).astype(np.float32)
    return data, ids, queries


@pytest.fixture(scope="module")
def saved(vectors, tmp_path_factory):
    """A three-shard Flat index over the first 1,000 vectors, saved once: (directory,
    its answers to the queries at k=5)."""
    data, ids, queries = vectors
    directory = tmp_path_factory.mktemp("saved")
    with sharded() as index:
        index.add(data[:1000], ids[:1000])
        index.save(directory)
        return directory, index.batch_query(queries, 5)


def sharded(make_shard=flat_shard, num_shards=3, **kw):
    return ShardedIndex(make_shard, num_shards, timeout=TIMEOUT, **kw)


def single_flat(data, ids, metric=lumo.Metric.L2):
    index = lumo.FlatIndex(DIM, custom_ids=True, metric=metric)
    index.add(data, ids=ids)
    return index


def ranked_by_id_on_ties(index, queries, k, **kw):
    """A single index's answer with equal distances put in id order, cut at k: its whole
    ranking is taken first, so that a cut through ties keeps the lowest ids."""
    ids, dists = index.batch_query(queries, max(k, index.size()), **kw)
    order = np.lexsort((ids, dists, ids < 0), axis=1)[:, :k]
    return np.take_along_axis(ids, order, 1), np.take_along_axis(dists, order, 1)


def assert_bitwise_equal(got, want):
    assert got[0].dtype == np.int64 and got[1].dtype == np.float32
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))


def splitmix64(x):
    """Reference for the routing hash, on Python integers."""
    mask = (1 << 64) - 1
    z = (x + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def test_routing_is_splitmix64_of_the_id():
    assert splitmix64(0) == 0xE220A8397B1DCDAF  # the generator's well-known first output
    ids = [0, 1, 2, 255, 12345, 2**32 - 1, 2**32, 2**62 + 7, 2**63 - 1]
    for num_shards in (1, 3, 7, 64):
        want = [splitmix64(i) % num_shards for i in ids]
        assert shard_of(np.array(ids), num_shards).tolist() == want


def test_import_lumo_leaves_ray_alone():
    code = "import sys, lumo; assert 'ray' not in sys.modules and 'lumo.distributed' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


@pytest.mark.parametrize("num_shards, metric", [
    (1, lumo.Metric.L2), (3, lumo.Metric.L2), (3, lumo.Metric.INNER_PRODUCT),
    (3, lumo.Metric.COSINE)])
def test_flat_shards_answer_like_one_flat_index(vectors, num_shards, metric):
    data, ids, queries = vectors
    single = single_flat(data, ids, metric)
    make_shard = functools.partial(lumo.FlatIndex, DIM, custom_ids=True, metric=metric)
    with sharded(make_shard, num_shards=num_shards) as index:
        index.add(data[:1000], ids[:1000])
        index.add(data[1000:], ids[1000:])
        assert len(index) == single.size() and index.num_shards == num_shards
        for k in (1, 10, len(data) + 3):  # the last one pads every row
            assert_bitwise_equal(index.batch_query(queries, k),
                                 ranked_by_id_on_ties(single, queries, k))
        for row in queries[:5]:
            want = ranked_by_id_on_ties(single, row[None, :], 7)
            assert_bitwise_equal(index.query(row, 7), (want[0][0], want[1][0]))

        gone = ids[::3]
        assert index.remove(np.concatenate([gone, gone[:5], [2**62 + 1]])) == len(gone)
        single.remove(gone)
        assert len(index) == single.size()
        assert_bitwise_equal(index.batch_query(queries, 10), ranked_by_id_on_ties(single, queries, 10))
        ids_all, dists_all = index.query(queries[0], 2000)  # fewer live vectors than k
        want = ranked_by_id_on_ties(single, queries[:1], single.size())
        assert_bitwise_equal((ids_all, dists_all), (want[0][0], want[1][0]))
        assert index.batch_query(queries[:0], 5)[0].shape == (0, 5)


def test_equal_distances_come_in_id_order():
    base = np.zeros((6, DIM), np.float32)
    base[:, 0] = 1.0  # six copies of one vector
    tie_ids = np.array([50, 40, 30, 20, 10, 5])
    far = np.full((1, DIM), 9.0, np.float32)
    single = single_flat(np.vstack([base, far]), np.append(tie_ids, 99))
    with sharded() as index:
        index.add(np.vstack([base, far]), np.append(tie_ids, 99))
        ids, dists = index.batch_query(base[:1], 7)
        assert ids[0].tolist() == [5, 10, 20, 30, 40, 50, 99]
        want_ids, want_dists = single.batch_query(base[:1], 7)
        assert want_ids[0].tolist() == [50, 40, 30, 20, 10, 5, 99]  # insertion order
        np.testing.assert_array_equal(dists, want_dists)
        # A cut through the ties keeps the lowest ids, where one index keeps the earliest.
        assert index.query(base[0], 4)[0].tolist() == [5, 10, 20, 30]


def saved_shard_ids(path):
    shard = lumo.load(path)
    return set(shard.query(np.zeros(DIM, np.float32), max(shard.size(), 1))[0].tolist())


def test_save_load_keeps_routing_and_answers(vectors, tmp_path):
    data, ids, queries = vectors
    with sharded() as index:
        index.add(data, ids)
        index.remove(ids[:100])
        before = index.batch_query(queries, 10)
        index.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    live = ids[100:]
    owner = shard_of(live, 3)
    assert manifest["num_shards"] == 3 and manifest["dim"] == DIM
    for s, entry in enumerate(manifest["shards"]):
        assert entry["kind"] == "FlatIndex" and entry["size"] == np.sum(owner == s)
        assert (entry["dim"], entry["metric"], entry["codec"]) == (DIM, "L2", "F32")
        assert saved_shard_ids(tmp_path / entry["file"]) == set(live[owner == s].tolist())

    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert again.num_shards == 3 and len(again) == len(live)
        assert_bitwise_equal(again.batch_query(queries, 10), before)
        again.add(data[:100], ids[:100])  # removed ids come back on their own shard
        assert_bitwise_equal(again.batch_query(queries, 10),
                             ranked_by_id_on_ties(single_flat(data, ids), queries, 10))


def _set_version(manifest, directory):
    manifest["version"] = 2


def _miscount(manifest, directory):
    manifest["num_shards"] = 2


def _drop_file(manifest, directory):
    os.remove(directory / "shard-00001.idx")


def _flip_byte(manifest, directory):  # same size, other content
    path = directory / "shard-00002.idx"
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0xFF
    path.write_bytes(bytes(raw))


def _swap_files(manifest, directory):
    a, b, tmp = (directory / n for n in ("shard-00000.idx", "shard-00001.idx", "tmp"))
    a.rename(tmp)
    b.rename(a)
    tmp.rename(b)


@pytest.mark.parametrize("damage, message", [
    (_set_version, "unsupported manifest version 2"),
    (_miscount, "num_shards does not match the shard list"),
    (_drop_file, "shard-00001.idx is missing"),
    (_flip_byte, "shard-00002.idx does not match the manifest"),
    (_swap_files, "does not match the manifest"),
])
def test_manifest_that_does_not_match_is_refused(saved, tmp_path, damage, message):
    directory = tmp_path / "copy"
    shutil.copytree(saved[0], directory)
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    damage(manifest, directory)
    path.write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match=message):
        ShardedIndex.load(directory, timeout=TIMEOUT)


def _swap_entries(manifest, directory):
    shards = manifest["shards"]
    shards[0], shards[1] = shards[1], shards[0]


def _name_one_file_twice(manifest, directory):
    manifest["shards"][2] = dict(manifest["shards"][0])


def _link_one_file_twice(manifest, directory):
    os.remove(directory / "shard-00002.idx")
    os.link(directory / "shard-00000.idx", directory / "shard-00002.idx")
    manifest["shards"][2] = dict(manifest["shards"][0], file="shard-00002.idx")


def _add_a_copied_shard(manifest, directory):
    shutil.copy(directory / "shard-00001.idx", directory / "shard-00003.idx")
    manifest["shards"].append(dict(manifest["shards"][1], file="shard-00003.idx"))
    manifest["num_shards"] = 4


@pytest.mark.parametrize("damage, message", [
    (_swap_entries, r"^shard 0: shard-00001\.idx holds id \d+, which belongs to shard 1 "),
    (_name_one_file_twice, r"^shard 2: shard-00000\.idx is also shard 0; the manifest names one file twice$"),
    (_link_one_file_twice, r"^shard 2: shard-00002\.idx is also shard 0; the manifest names one file twice$"),
    (_add_a_copied_shard, r"^shard 0: shard-00000\.idx holds id \d+, which belongs to shard [123] "),
])
def test_shards_whose_ids_live_elsewhere_are_refused_before_any_actor(saved, tmp_path, damage,
                                                                      message):
    # Each entry alone matches its file: only the ids held tell that the set is wrong.
    directory = tmp_path / "copy"
    shutil.copytree(saved[0], directory)
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    damage(manifest, directory)
    path.write_text(json.dumps(manifest))
    # Actors that could never be placed: reaching them would time out instead.
    with pytest.raises(ValueError, match=message):
        ShardedIndex.load(directory, timeout=5, actor_options={"resources": {"nowhere": 1}})


class NotAnIndex:
    pass


@pytest.fixture(scope="module")
def saved_unlike(vectors, tmp_path_factory):
    """The saved fixture's vectors in shards that answer otherwise: by inner product, and
    in half floats. Shard i of each holds the same ids as the saved fixture's shard i."""
    data, ids, _ = vectors
    out = {}
    for key, make_shard in [
        ("metric", functools.partial(lumo.FlatIndex, DIM, custom_ids=True,
                                     metric=lumo.Metric.INNER_PRODUCT)),
        ("codec", functools.partial(lumo.FlatIndex, DIM, custom_ids=True,
                                    codec=lumo.Codec.F16)),
    ]:
        out[key] = tmp_path_factory.mktemp(f"unlike-{key}")
        with sharded(make_shard) as index:
            index.add(data[:1000], ids[:1000])
            index.save(out[key])
    return out


def _older_manifest(manifest):
    """The manifest as the previous version wrote it, without dim, metric and codec."""
    for entry in manifest["shards"]:
        for key in ("dim", "metric", "codec"):
            del entry[key]


@pytest.mark.parametrize("older", [False, True], ids=["manifest", "older-manifest"])
@pytest.mark.parametrize("key, got, want", [("metric", "'INNER_PRODUCT'", "'L2'"),
                                            ("codec", "'F16'", "'F32'")])
def test_shards_that_answer_unlike_the_others_are_refused(saved, saved_unlike, tmp_path, key, got,
                                                          want, older):
    # A hand-assembled set: shard 1 (file and entry) from a set of another metric or
    # codec. Its ids route right and its entry matches its file.
    directory = tmp_path / "mixed"
    shutil.copytree(saved[0], directory)
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    other = json.loads((saved_unlike[key] / "manifest.json").read_text())["shards"][1]
    shutil.copy(saved_unlike[key] / other["file"], directory / "shard-00001.unlike.idx")
    manifest["shards"][1] = dict(other, file="shard-00001.unlike.idx")
    if older:
        _older_manifest(manifest)
    path.write_text(json.dumps(manifest))
    message = (f"^shard 1: shard-00001\\.unlike\\.idx has {key} {got}, shard 0 has {want}; "
               "shards must answer alike$")
    with pytest.raises(ValueError, match=message):
        ShardedIndex.load(directory, timeout=5, actor_options={"resources": {"nowhere": 1}})
    # an entry that claims what its file is not is refused as well
    manifest = json.loads((saved[0] / "manifest.json").read_text())
    manifest["shards"][2][key] = "INNER_PRODUCT" if key == "metric" else "SQ8"
    path.write_text(json.dumps(manifest))
    (directory / "shard-00001.unlike.idx").unlink()
    with pytest.raises(ValueError, match=f"^shard 2: shard-00002\\.idx has {key} {want}, "
                                         "the manifest says "):
        ShardedIndex.load(directory, timeout=5, actor_options={"resources": {"nowhere": 1}})


def test_manifests_of_the_previous_version_still_load(saved, vectors, tmp_path):
    directory = tmp_path / "older"
    shutil.copytree(saved[0], directory)
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    _older_manifest(manifest)
    path.write_text(json.dumps(manifest))
    _, _, queries = vectors
    with ShardedIndex.load(directory, timeout=TIMEOUT) as again:
        assert_bitwise_equal(again.batch_query(queries, 5), saved[1])


def _not_an_index():
    return NotAnIndex()


def _sequential_ids():
    return lumo.FlatIndex(DIM)


def _not_empty():
    index = lumo.FlatIndex(DIM, custom_ids=True)
    index.add(np.ones((2, DIM), np.float32), ids=[1, 2])
    return index


@pytest.mark.parametrize("make_shard, num_shards, error, message", [
    (_not_an_index, 2, TypeError, "make_shard must return a lumo index, got NotAnIndex"),
    (_sequential_ids, 2, ValueError, "custom_ids=True"),
    (_not_empty, 2, ValueError, "must return an empty index"),
    (lumo.FlatIndex(DIM, custom_ids=True), 2, TypeError, "make_shard must be a callable"),
    (flat_shard, 0, ValueError, "num_shards must be an integer >= 1"),
    (flat_shard, 2.0, ValueError, "num_shards must be an integer >= 1"),
])
def test_bad_make_shard_is_refused_before_any_actor(make_shard, num_shards, error, message):
    with pytest.raises(error, match=message):
        ShardedIndex(make_shard, num_shards, timeout=TIMEOUT)


@pytest.fixture(scope="module")
def loaded(saved):
    with ShardedIndex.load(saved[0], timeout=TIMEOUT) as index:
        yield index


@pytest.mark.parametrize("cols, ids, error, message", [
    (DIM, None, ValueError, "ids are required"),
    (DIM, [4, 5, 4], ValueError, "duplicate id 4 in this batch"),
    (DIM, [4, 5, -6], ValueError, "ids must be >= 0"),
    (DIM, [4, 5], ValueError, "ids must have one entry per row"),
    (DIM, [4.0, 5.0, 6.0], TypeError, "ids must be integers"),
    (DIM, [[4, 5, 6]], TypeError, "ids must be one-dimensional"),
    (DIM - 1, [4, 5, 6], ValueError, "vector dimension does not match index dimension"),
])
def test_bad_add_changes_no_shard(loaded, saved, vectors, cols, ids, error, message):
    data, _, queries = vectors
    batch = data[1000:1003, :cols]
    with pytest.raises(error, match=message):
        loaded.add(batch, ids)
    assert len(loaded) == 1000
    assert_bitwise_equal(loaded.batch_query(queries, 5), saved[1])


def test_failed_add_reports_the_ids_not_added(vectors):
    data, ids, queries = vectors
    with sharded() as index:
        index.add(data[:10], ids[:10])
        batch_ids = np.concatenate([ids[10:200], ids[3:4]])  # ids[3] is in already
        with pytest.raises(AddError, match="already in the index") as failure:
            index.add(data[10:201], batch_ids)
        bad_shard = shard_of(ids[3:4], 3)[0]
        lost = batch_ids[shard_of(batch_ids, 3) == bad_shard]
        np.testing.assert_array_equal(failure.value.not_added, lost)
        assert list(failure.value.errors) == [bad_shard]
        assert isinstance(failure.value, ShardError)
        # every other id went in; retrying the lost ones without the duplicate succeeds
        assert len(index) == 10 + len(batch_ids) - len(lost)
        keep = np.isin(batch_ids, lost) & (batch_ids != ids[3])
        index.add(data[10:201][keep], batch_ids[keep])
        assert_bitwise_equal(index.batch_query(queries, 10),
                             ranked_by_id_on_ties(single_flat(data[:200], ids[:200]), queries, 10))


class DyingFlat(lumo.FlatIndex):
    """A shard whose process dies while it answers, once it holds a vector."""

    def batch_query(self, query, k, **kw):
        if self.size():
            os._exit(1)
        return super().batch_query(query, k, **kw)


class StuckFlat(lumo.FlatIndex):
    def batch_query(self, query, k, **kw):
        time.sleep(120)


def test_shard_that_dies_mid_query_raises_instead_of_hanging(vectors):
    data, ids, queries = vectors
    index = sharded(functools.partial(DyingFlat, DIM, custom_ids=True))
    try:
        index.add(data[:1], ids[:1])  # one shard holds a vector and will die
        start = time.monotonic()
        victim = shard_of(ids[:1], 3)[0]
        with pytest.raises(ShardError, match=f"shard {victim} is unavailable: its actor died"):
            index.batch_query(queries, 5)
        with pytest.raises(ShardError, match=f"shard {victim} is unavailable"):
            index.remove(ids[:1])
        assert time.monotonic() - start < TIMEOUT / 2
    finally:
        index.close()


def test_shard_that_does_not_answer_times_out():
    index = sharded(functools.partial(StuckFlat, DIM, custom_ids=True), num_shards=2)
    try:
        index.timeout = 2
        start = time.monotonic()
        with pytest.raises(ShardError, match="shard 0 did not answer within 2 s"):
            index.batch_query(np.zeros((1, DIM), np.float32), 1)
        assert time.monotonic() - start < 10
    finally:
        index.close()


def test_close_ends_the_actors():
    with sharded(num_shards=2) as index:
        actors = list(index._shards)
        assert len(index) == 0
        assert repr(index) == f"ShardedIndex(num_shards=2, kind=FlatIndex, dim={DIM})"
    with pytest.raises(ShardError, match="closed"):
        len(index)
    with pytest.raises(ShardError, match="closed"):
        index.batch_query(np.zeros((1, DIM), np.float32), 1)
    index.close()  # twice is fine
    assert repr(index) == "ShardedIndex(closed)"
    for actor in actors:
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(actor.size.remote(), timeout=TIMEOUT)


def ivf_pq_shard():
    index = lumo.IVFIndex(DIM, 100, 12, custom_ids=True)
    index.enable_pq(4, 32)
    return index


def refine_shard():
    base = lumo.IVFIndex(DIM, 100, 12)
    base.enable_pq(4, 32)
    return lumo.RefineIndex(base, k_factor=8, custom_ids=True)


@pytest.mark.parametrize("make_shard", [ivf_pq_shard, refine_shard])
def test_trained_shards_share_one_training(make_shard, tmp_path):
    rng = np.random.default_rng(8)
    data, _ = clustered(rng, 3000, DIM, centers=30)
    ids = rng.choice(2**40, size=len(data), replace=False)
    queries = data[:50] + rng.normal(scale=0.3, size=(50, DIM)).astype(np.float32)
    with sharded(make_shard) as index:
        with pytest.raises(RuntimeError, match="train"):
            index.add(data[:5], ids[:5])
        index.train(data[:2000], max_iters=8, seed=3)
        index.save(tmp_path)  # trained, still empty: every shard file is the same bytes
        sums = {e["sha256"] for e in json.loads((tmp_path / "manifest.json").read_text())["shards"]}
        assert len(sums) == 1
        with pytest.raises(RuntimeError, match="train"):
            index.train(data[:2000], seed=3)
        index.add(data, ids)
        got = index.batch_query(queries, 10)

    # One index holding everything, trained the same way, finds the same neighbours.
    reference = lumo.load(tmp_path / "shard-00000.idx")
    reference.add(data, ids=ids)
    want = reference.batch_query(queries, 10)
    if make_shard is ivf_pq_shard:
        assert_bitwise_equal(got, want)
    else:
        # each shard re-ranks its own candidates, so the merge sees a superset of what one
        # index re-ranks: never a worse distance at any rank
        assert np.all(got[1] <= want[1])
        exact = single_flat(data, ids).batch_query(queries, 10)[0]
        recall = np.mean([len(set(g) & set(e)) / 10 for g, e in zip(got[0], exact)])
        assert recall > 0.9


def test_flat_shards_need_no_training(vectors):
    with sharded(num_shards=1) as index:
        with pytest.raises(TypeError, match="FlatIndex shards need no training"):
            index.train(vectors[0])


def test_filters_reach_every_shard(vectors):
    data, ids, queries = vectors
    single = single_flat(data, ids)
    allowed = ids[::5]
    per_row = [ids[i::7] for i in range(len(queries))]
    with sharded() as index:
        index.add(data, ids)
        for given, want_kw in [
            (allowed, allowed),
            ((int(i) for i in allowed), allowed),  # a generator is read once, for all shards
            (set(allowed.tolist()), allowed),
            (per_row, per_row),
            ([iter(row.tolist()) for row in per_row], per_row),
            (lumo.AllowList(allowed), allowed),  # prepared once, pickled to the shards
            ([lumo.AllowList(row) for row in per_row], per_row),
        ]:
            want = ranked_by_id_on_ties(single, queries, 10, allowed=want_kw)
            assert_bitwise_equal(index.batch_query(queries, 10, allowed=given), want)
        want = ranked_by_id_on_ties(single, queries[:1], 10, allowed=allowed)
        got = index.query(queries[0], 10, allowed=(int(i) for i in allowed))
        assert_bitwise_equal(got, (want[0][0], want[1][0]))
        got = index.query(queries[0], 10, allowed=lumo.AllowList(allowed))
        assert_bitwise_equal(got, (want[0][0], want[1][0]))
        assert index.query(queries[0], 10, allowed=[])[0].size == 0
        with pytest.raises(ValueError, match="^allowed must have one entry per query row$"):
            index.batch_query(queries, 10, allowed=per_row[:-1])


def test_graph_shards_save_and_load(vectors, tmp_path):
    data, ids, queries = vectors
    make_shard = functools.partial(lumo.HNSWIndex, DIM, custom_ids=True, seed=1)
    with sharded(make_shard) as index:
        index.add(data, ids)
        got = index.batch_query(queries, 10)
        index.save(tmp_path)
    exact = single_flat(data, ids).batch_query(queries, 10)[0]
    assert np.mean([len(set(g) & set(e)) / 10 for g, e in zip(got[0], exact)]) > 0.9
    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert len(again) == len(data)
        assert_bitwise_equal(again.batch_query(queries, 10), got)


VICTIM = 450  # an id of the second batch below


class DyingSave(lumo.FlatIndex):
    """A shard whose process dies while the set saves, once it holds VICTIM."""

    def save(self, path):
        if len(self.query(np.zeros(DIM, np.float32), 1, allowed=[VICTIM])[0]):
            os._exit(1)
        super().save(path)


# Saved and loaded back it is a FlatIndex; the set's kind must say so from the start.
DyingSave.__name__ = "FlatIndex"


def snapshot(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def test_failed_save_leaves_the_previous_save_as_it_was(vectors, tmp_path):
    data, _, queries = vectors
    ids = np.arange(len(data))
    index = sharded(functools.partial(DyingSave, DIM, custom_ids=True))
    try:
        index.add(data[:300], ids[:300])
        index.save(tmp_path)
        before, answers = snapshot(tmp_path), index.batch_query(queries, 10)
        index.add(data[300:600], ids[300:600])  # VICTIM among them: its shard dies saving
        with pytest.raises(ShardError, match="is unavailable: its actor died"):
            index.save(tmp_path)
    finally:
        index.close()
    assert snapshot(tmp_path) == before
    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert_bitwise_equal(again.batch_query(queries, 10), answers)
        # A save that succeeds over it takes other names, then removes the old files.
        again.add(data[600:700], ids[600:700])
        again.save(tmp_path)
        answers = again.batch_query(queries, 10)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["manifest.json"] + [e["file"] for e in manifest["shards"]])
    assert not set(before) & {e["file"] for e in manifest["shards"]}
    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert_bitwise_equal(again.batch_query(queries, 10), answers)


def test_an_interrupt_after_the_manifest_is_replaced_keeps_the_new_save(vectors, tmp_path,
                                                                        monkeypatch):
    data, ids, queries = vectors
    real_replace = os.replace

    def replace_then_interrupt(src, dst):
        real_replace(src, dst)
        if os.path.basename(dst) == "manifest.json":
            raise KeyboardInterrupt  # Ctrl-C as the manifest lands

    with sharded() as index:
        index.add(data[:300], ids[:300])
        index.save(tmp_path)
        first = set(os.listdir(tmp_path))
        index.add(data[300:600], ids[300:600])
        answers = index.batch_query(queries, 10)
        monkeypatch.setattr(os, "replace", replace_then_interrupt)
        with pytest.raises(KeyboardInterrupt):
            index.save(tmp_path)
        monkeypatch.undo()
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    named = {e["file"] for e in manifest["shards"]}
    assert named <= set(os.listdir(tmp_path)) and not named & first
    # A killed save of a larger set left a shard file no manifest names.
    (tmp_path / "shard-00003.idx").write_bytes(b"left behind")
    (tmp_path / "notes.txt").write_text("not a shard file")
    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert_bitwise_equal(again.batch_query(queries, 10), answers)
        again.save(tmp_path)  # a save that completes removes every unnamed shard file
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["manifest.json", "notes.txt"] + [e["file"] for e in manifest["shards"]])
    with ShardedIndex.load(tmp_path, timeout=TIMEOUT) as again:
        assert_bitwise_equal(again.batch_query(queries, 10), answers)


def ivf_codes_shard(residual):
    index = lumo.IVFIndex(DIM, 100, 4, custom_ids=True)
    index.enable_pq(4, 16, residual=residual)
    return index


# Codes of residuals and codes of the vectors themselves score alike-looking distances
# that mean different things: a set mixing them is refused, by its manifest or, for a
# manifest that does not record it, by comparing the shards.
@pytest.mark.parametrize("older", [False, True], ids=["manifest", "older-manifest"])
def test_shards_with_unlike_pq_codes_are_refused(vectors, tmp_path, older):
    data, ids, _ = vectors
    dirs = {}
    for residual in (True, False):
        dirs[residual] = tmp_path / f"residual-{residual}"
        with sharded(functools.partial(ivf_codes_shard, residual), num_shards=2) as index:
            index.train(data, max_iters=3, seed=1)
            index.add(data[:600], ids[:600])
            index.save(dirs[residual])
    path = dirs[True] / "manifest.json"
    manifest = json.loads(path.read_text())
    assert [e["residual"] for e in manifest["shards"]] == [True, True]
    other = json.loads((dirs[False] / "manifest.json").read_text())["shards"][1]
    shutil.copy(dirs[False] / other["file"], dirs[True] / "shard-00001.direct.idx")
    manifest["shards"][1] = dict(other, file="shard-00001.direct.idx")
    if older:
        for entry in manifest["shards"]:
            del entry["residual"]
    path.write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="^shard 1: shard-00001\\.direct\\.idx has residual "
                                         "False, shard 0 has True; shards must answer alike$"):
        ShardedIndex.load(dirs[True], timeout=5, actor_options={"resources": {"nowhere": 1}})
