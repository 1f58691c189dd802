"""Read-only serving: lumo.load(path, mmap=True)."""
import copy
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumo

READ_ONLY = "^index is read-only: loaded with mmap=True$"
DIM = 16


def _rows(n, seed):
    return np.random.default_rng(seed).normal(size=(n, DIM)).astype(np.float32)


def _flat():
    index = lumo.FlatIndex(DIM, metric=lumo.Metric.COSINE)
    index.add(_rows(500, 1))
    index.remove([3, 7])
    return index


def _graph(codec, keep=True):
    def build():
        index = lumo.HNSWIndex(DIM, m=8, seed=5, codec=codec, keep_vectors=keep, custom_ids=True)
        if codec == lumo.Codec.SQ8:
            index.train(_rows(300, 2))
        index.add(_rows(500, 3), ids=np.arange(500) * 2)
        index.remove([4])
        return index

    build.__name__ = f"graph_{codec.name}_{'keep' if keep else 'codes'}"
    return build


def _ivf(pq, residual=True):
    def build():
        index = lumo.IVFIndex(DIM, 100, 12, metric=lumo.Metric.INNER_PRODUCT)
        if pq:
            index.enable_pq(*pq, residual=residual)
        index.train(_rows(1000, 4), max_iters=4, seed=1)
        index.add(_rows(700, 5))
        index.remove([1])
        return index

    build.__name__ = (f"ivf_pq{pq[1]}" + ("" if residual else "_direct")) if pq else "ivf_raw"
    return build


def _refine(residual=True):
    base = lumo.IVFIndex(DIM, 100, 8)
    base.enable_pq(4, 256, residual=residual)
    base.train(_rows(1000, 6), max_iters=4, seed=2)
    index = lumo.RefineIndex(base, k_factor=4)
    index.add(_rows(600, 7))
    return index


BUILDERS = [_flat, _graph(lumo.Codec.F32), _graph(lumo.Codec.F16), _graph(lumo.Codec.SQ8),
            _graph(lumo.Codec.SQ8, keep=False), _ivf(None), _ivf((4, 256)), _ivf((8, 16)),
            _ivf((8, 16), residual=False), _refine]
ids = [b.__name__.strip("_") for b in BUILDERS]


@pytest.fixture(params=BUILDERS, ids=ids)
def saved(request, tmp_path):
    index = request.param()
    path = tmp_path / "x.idx"
    index.save(path)
    return index, path


def _same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def test_answers_equal_the_normal_load_bit_for_bit(saved):
    original, path = saved
    normal, mapped = lumo.load(path), lumo.load(path, mmap=True)
    assert mapped.read_only and not normal.read_only
    assert type(mapped) is type(original) and repr(mapped) == repr(original)
    q = _rows(40, 9)
    allowed = np.arange(0, 1000, 3)
    for k in (1, 10):
        batch = mapped.batch_query(q, k)
        assert _same(batch, normal.batch_query(q, k))
        assert _same(mapped.batch_query(q, k, allowed=allowed), normal.batch_query(q, k, allowed=allowed))
        for i in (0, 17, 39):
            one = mapped.query(q[i], k)
            assert _same(one, normal.query(q[i], k))
            assert _same(one, (batch[0][i][: len(one[0])], batch[1][i][: len(one[0])]))
            assert _same(mapped.query(q[i], k, allowed=allowed), normal.query(q[i], k, allowed=allowed))


def test_save_bytes_and_pickles_are_the_file_and_copies_are_writable(saved, tmp_path):
    _, path = saved
    image = path.read_bytes()
    mapped = lumo.load(path, mmap=True)
    assert mapped.to_bytes() == image
    mapped.save(tmp_path / "again.idx")
    assert (tmp_path / "again.idx").read_bytes() == image
    for twin in (pickle.loads(pickle.dumps(mapped)), copy.deepcopy(mapped), lumo.from_bytes(image)):
        assert not twin.read_only and twin.to_bytes() == image
        extra = _rows(3, 11)
        if twin.custom_ids:
            twin.add(extra, ids=[10**6, 10**6 + 1, 10**6 + 2])
        else:
            twin.add(extra)
        assert twin.size() == mapped.size() + 3


def _changes(index):
    rows = _rows(120, 12)
    ids = {"ids": np.arange(120) + 10**6} if index.custom_ids else {}
    out = {"add": lambda: index.add(rows, **ids), "remove": lambda: index.remove([0, 2, 8])}
    ivf = index.base if isinstance(index, lumo.RefineIndex) else index
    if isinstance(ivf, lumo.IVFIndex):
        out["train"] = lambda: ivf.train(rows)
        out["enable_pq"] = lambda: ivf.enable_pq(2)
    if isinstance(index, lumo.HNSWIndex):
        out["train"] = lambda: index.train(rows)
    return out


# Search settings are not data: a served index takes them, as attributes and per call.
def _settings(index):
    ivf = index.base if isinstance(index, lumo.RefineIndex) else index
    out = {}
    if isinstance(ivf, lumo.IVFIndex):
        out["nprobe"] = 1
        out["pq_distance"] = lumo.PQDistance.SDC
    if isinstance(index, lumo.HNSWIndex):
        out["ef_search"] = 3
    if isinstance(index, lumo.RefineIndex):
        out["k_factor"] = 1
    return out


def test_search_settings_are_taken_like_a_loaded_copys(saved):
    _, path = saved
    mapped = lumo.load(path, mmap=True)
    copy_ = lumo.load(path)
    q = _rows(5, 15)
    settings = _settings(mapped)
    per_call = mapped.batch_query(q, 5, **settings)
    assert _same(mapped.batch_query(q, 5), copy_.batch_query(q, 5))  # own settings kept
    for name, value in settings.items():
        owner = mapped.base if name in ("nprobe", "pq_distance") and \
            isinstance(mapped, lumo.RefineIndex) else mapped
        setattr(owner, name, value)
        setattr(copy_.base if owner is not mapped else copy_, name, value)
    assert _same(mapped.batch_query(q, 5), copy_.batch_query(q, 5))
    assert _same(mapped.batch_query(q, 5), per_call)
    assert mapped.to_bytes() == copy_.to_bytes()


def test_every_change_is_refused_and_changes_nothing(saved):
    _, path = saved
    image = path.read_bytes()
    mapped = lumo.load(path, mmap=True)
    q = _rows(5, 13)
    before = mapped.batch_query(q, 5)
    for name, change in _changes(mapped).items():
        with pytest.raises(RuntimeError, match=READ_ONLY):
            change()
        assert mapped.to_bytes() == image, name
    assert _same(mapped.batch_query(q, 5), before)


def test_mapped_base_cannot_be_wrapped(tmp_path):
    lumo.FlatIndex(DIM).save(tmp_path / "empty.idx")
    base = lumo.load(tmp_path / "empty.idx", mmap=True)
    with pytest.raises(RuntimeError, match=READ_ONLY):
        lumo.RefineIndex(base)
    assert base.to_bytes() == (tmp_path / "empty.idx").read_bytes()


def test_the_index_outlives_its_file(tmp_path):
    path = tmp_path / "x.idx"
    original = _graph(lumo.Codec.SQ8)()
    original.save(path)
    mapped = lumo.load(path, mmap=True)
    q = _rows(8, 14)
    want = original.batch_query(q, 5)
    _flat().save(path)  # renamed over the mapped file
    assert _same(mapped.batch_query(q, 5), want)
    os.remove(path)
    assert _same(mapped.batch_query(q, 5), want)
    assert mapped.to_bytes() == original.to_bytes()


CHANGE_SERVED = textwrap.dedent("""
    import os, sys, numpy as np, lumo
    path, how, other = sys.argv[1:]
    past = os.stat(path).st_mtime - 3600  # a change now moves the time, however coarse
    os.utime(path, (past, past))
    index = lumo.load(path, mmap=True)
    assert index._mapped_bytes > 0
    q = np.ones((3, index.dim()), np.float32)
    index.batch_query(q, 5)
    size = os.path.getsize(path)
    if how == "write":  # scribbles over the links in place
        with open(path, "r+b") as f:
            f.seek(size // 4)
            f.write(b"\\xff" * (size // 2))
    elif how == "copy":  # what cp other path does: truncate, then write
        with open(path, "wb") as f:
            f.write(open(other, "rb").read())
    else:
        os.truncate(path, size // 3)
    for call in (lambda: index.query(q[0], 5), lambda: index.batch_query(q, 5),
                 lambda: index.to_bytes(), lambda: index.save(path + ".saved")):
        try:
            call()
            print("answered")
        except RuntimeError as e:
            print(e)
""")


@pytest.mark.parametrize("how", ["write", "copy", "truncate"])
def test_a_served_file_changed_in_place_is_refused_not_a_crash(how, tmp_path):
    # In a child: reading pages that changed or are gone may end the process.
    path, other = tmp_path / "served.idx", tmp_path / "other.idx"
    _graph(lumo.Codec.F32)().save(path, aligned=True)
    lumo.HNSWIndex(DIM, m=8, seed=5, custom_ids=True).save(other)
    done = subprocess.run([sys.executable, "-c", CHANGE_SERVED, str(path), how, str(other)],
                          capture_output=True, text=True, timeout=120)
    message = f"{path} changed on disk since it was mapped (written in place or truncated); load it again"
    assert (done.returncode, done.stdout) == (0, f"{message}\n" * 4), done.stderr


# Which arrays a file lets a mapped load use in place: bytes always, wider elements only
# where the file puts them on a multiple of their size (never a Flat file's rows).
@pytest.mark.parametrize("build, in_place", [
    (_flat, False), (_graph(lumo.Codec.SQ8, keep=False), True), (_ivf((8, 16)), True),
    (_refine, True),
], ids=["flat", "graph-sq8-codes", "ivf-pq16", "refine"])
def test_what_is_used_in_place(build, in_place, tmp_path):
    path = tmp_path / "x.idx"
    build().save(path)
    mapped = lumo.load(path, mmap=True)
    assert (mapped._mapped_bytes > 0) is in_place
    assert mapped._mapped_bytes <= path.stat().st_size
    assert lumo.load(path)._mapped_bytes == 0


SERVE = textwrap.dedent("""
    import sys, numpy as np, lumo
    index = lumo.load(sys.argv[1], mmap=True)
    index.batch_query(np.zeros((4, index.dim()), np.float32), 5)  # every list scanned
    print(index._mapped_bytes, flush=True)
    sys.stdin.read()
""")


def _file_pages(pid, path):
    """Rss and Shared_Clean (kB) of the mappings of path in process pid."""
    rss = shared = 0
    inside = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                inside = line.rstrip().endswith(str(path))
            elif inside and head[0] == "Rss:":
                rss += int(head[1])
            elif inside and head[0] == "Shared_Clean:":
                shared += int(head[1])
    return rss, shared


def test_two_processes_share_the_mapped_pages(tmp_path):
    path = tmp_path / "served.idx"
    index = lumo.IVFIndex(DIM, 100, 100)
    index.enable_pq(16, 256)
    index.train(_rows(3000, 15), max_iters=2, seed=1)
    for part in range(4):
        index.add(_rows(50_000, 16 + part))
    index.save(path)
    servers = [subprocess.Popen([sys.executable, "-c", SERVE, str(path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        in_place = [int(s.stdout.readline()) for s in servers]
        assert in_place[0] == in_place[1] >= 200_000 * 16  # the codes at least
        for s in servers:
            rss, shared = _file_pages(s.pid, path)
            # The scanned codes are resident in both and counted as shared by each.
            assert shared >= in_place[0] // 1024 // 2, (rss, shared)
    finally:
        for s in servers:
            s.stdin.close()
            s.wait(timeout=30)


# An aligned file puts Flat rows and float graph rows on their alignment, so a mapped
# load uses them in place too; the index still saves either layout byte for byte.
@pytest.mark.parametrize("build, rows_in_place", [
    (_flat, True), (_graph(lumo.Codec.F32), True), (_ivf(None), True), (_refine, True),
], ids=["flat", "graph-f32", "ivf-raw", "refine"])
def test_aligned_files_lend_their_rows(build, rows_in_place, tmp_path):
    original = build()
    plain, aligned = tmp_path / "plain.idx", tmp_path / "aligned.idx"
    original.save(plain)
    original.save(aligned, aligned=True)
    assert aligned.read_bytes() == original.to_bytes(aligned=True) != plain.read_bytes()
    mapped, old = lumo.load(aligned, mmap=True), lumo.load(plain, mmap=True)
    if rows_in_place:
        assert mapped._mapped_bytes >= original.size() * DIM * 4
    assert mapped._mapped_bytes >= old._mapped_bytes
    q = _rows(30, 17)
    for k in (1, 10):
        assert _same(mapped.batch_query(q, k), old.batch_query(q, k))
        assert _same(mapped.query(q[3], k), old.query(q[3], k))
    assert mapped.to_bytes() == plain.read_bytes()
    assert mapped.to_bytes(aligned=True) == aligned.read_bytes()
    assert lumo.load(aligned).to_bytes() == plain.read_bytes()
    assert lumo.from_bytes(aligned.read_bytes()).to_bytes(aligned=True) == aligned.read_bytes()


@pytest.mark.parametrize("value", [1, "yes", None])
def test_aligned_must_be_a_bool(value, tmp_path):
    index = _flat()
    with pytest.raises(TypeError):
        index.save(tmp_path / "x.idx", aligned=value)
    with pytest.raises(TypeError):
        index.to_bytes(aligned=value)
    assert not (tmp_path / "x.idx").exists()


def _big_flat():
    index = lumo.FlatIndex(DIM)
    index.add(_rows(60_000, 18))
    return index


def _big_graph():
    index = lumo.HNSWIndex(DIM, m=4, ef_construction=8, seed=1)
    index.add(_rows(6_000, 19))
    return index


@pytest.mark.parametrize("build", [_big_flat, _big_graph], ids=["flat", "graph-f32"])
def test_two_processes_share_an_aligned_files_rows(build, tmp_path):
    path = tmp_path / "served.idx"
    index = build()
    index.save(path, aligned=True)
    servers = [subprocess.Popen([sys.executable, "-c", SERVE, str(path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        in_place = [int(s.stdout.readline()) for s in servers]
        assert in_place[0] == in_place[1] >= index.size() * DIM * 4  # the rows at least
        for s in servers:
            rss, shared = _file_pages(s.pid, path)
            assert shared >= in_place[0] // 1024 // 2, (rss, shared)
    finally:
        for s in servers:
            s.stdin.close()
            s.wait(timeout=30)
