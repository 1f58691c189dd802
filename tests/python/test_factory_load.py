import copy
import gc
import os
import pickle
import re
import socket
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import lumo
from conftest import DIM, doc_text

NOT_TRAINED = r"^train\(\) has not be run yet$"


def test_index_type_enum():
    assert [m.name for m in lumo.IndexType] == ["Flat", "IVF", "HNSW"]
    assert lumo.IndexType.Flat.value == 0 and lumo.IndexType.IVF.value == 1
    assert lumo.IndexType.HNSW.value == 2
    assert not isinstance(lumo.IndexType.IVF, int)


def test_index_options_defaults_and_setters():
    opts = lumo.IndexOptions()
    assert (opts.capacity, opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids) == (
        1024, 100, 10, 0, 256,
    )
    assert opts.custom_ids is False
    opts.capacity = 0
    opts.nlist = 2**64 - 1
    opts.nprobe = np.uint8(3)
    opts.pq_subspaces = 2
    opts.pq_centroids = 16
    opts.custom_ids = True
    assert (opts.capacity, opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids) == (
        0, 2**64 - 1, 3, 2, 16,
    )
    assert opts.custom_ids is True
    # every object is its own record
    assert lumo.IndexOptions().nlist == 100


@pytest.mark.parametrize(
    "field, value",
    [("nlist", -1), ("capacity", 2**64), ("nprobe", 1.5), ("pq_subspaces", "4"),
     ("custom_ids", 1), ("custom_ids", None)],
)
def test_index_options_refuses(field, value):
    opts = lumo.IndexOptions()
    before = getattr(opts, field)
    with pytest.raises(TypeError):
        setattr(opts, field, value)
    assert getattr(opts, field) == before


def test_index_options_constructor_takes_nothing():
    with pytest.raises(TypeError):
        lumo.IndexOptions(nlist=50)
    with pytest.raises(TypeError):
        lumo.IndexOptions(50)


def test_docstrings():
    assert doc_text(lumo.make_index) == (
        "Construct a FlatIndex, IVFIndex or HNSWIndex from an IndexType and IndexOptions"
    )
    assert doc_text(lumo.load) == (
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex, HNSWIndex or "
        "RefineIndex"
    )


def test_make_index_defaults():
    flat = lumo.make_index(lumo.IndexType.Flat, 16)
    assert type(flat) is lumo.FlatIndex
    assert flat.dim() == 16 and flat.size() == 0
    flat.add(np.ones((2, 16), np.float32))  # sequential ids

    ivf = lumo.make_index(lumo.IndexType.IVF, 16)
    assert type(ivf) is lumo.IVFIndex
    assert ivf.nprobe == 10 and ivf.pq_distance is lumo.PQDistance.ADC
    with pytest.raises(RuntimeError, match=NOT_TRAINED):
        ivf.add(np.ones((1, 16), np.float32))

    assert type(lumo.make_index(1, 16)) is lumo.IVFIndex
    assert type(lumo.make_index(type=0, dim=3)) is lumo.FlatIndex
    for bad in (3, -1, "IVF", None):
        with pytest.raises(TypeError):
            lumo.make_index(bad, 16)
    with pytest.raises(TypeError):
        lumo.make_index(lumo.IndexType.Flat, 16, None)


def test_make_index_options(train_set):
    opts = lumo.IndexOptions()
    opts.nlist = 100
    opts.nprobe = 100
    opts.custom_ids = True
    ivf = lumo.make_index(lumo.IndexType.IVF, DIM, opts)
    assert ivf.nprobe == 100
    opts.nprobe = 3  # later changes do not reach an index already built
    assert ivf.nprobe == 100
    ivf.train(train_set[:100], max_iters=2, seed=0)
    with pytest.raises(ValueError, match="^ids are required"):
        ivf.add(train_set[:1])
    ivf.add(train_set[:1], ids=[42])
    assert ivf.query(train_set[0], 1)[0].tolist() == [42]

    flat = lumo.make_index(lumo.IndexType.Flat, DIM, opts)
    with pytest.raises(ValueError, match="^ids are required"):
        flat.add(train_set[:1])


def test_make_index_with_pq(train_set):
    opts = lumo.IndexOptions()
    opts.pq_subspaces = 4
    ivf = lumo.make_index(lumo.IndexType.IVF, DIM, opts)
    # 256 centroids per subspace need 256 training rows
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_subspace_ vectors$"):
        ivf.train(train_set[:200], max_iters=1, seed=0)

    opts.pq_centroids = 16
    ivf = lumo.make_index(lumo.IndexType.IVF, DIM, opts)
    ivf.train(train_set[:200], max_iters=2, seed=0)
    ivf.add(train_set)
    ivf.nprobe = 100
    adc = ivf.batch_query(train_set[:5], 3)[1]
    ivf.pq_distance = lumo.PQDistance.SDC
    assert not np.array_equal(adc, ivf.batch_query(train_set[:5], 3)[1])

    # with PQ off the centroid count is never looked at
    opts.pq_subspaces = 0
    opts.pq_centroids = 0
    assert type(lumo.make_index(lumo.IndexType.IVF, DIM, opts)) is lumo.IVFIndex


@pytest.mark.parametrize(
    "kind, dim, setup, message",
    [
        (lumo.IndexType.IVF, 16, {"pq_subspaces": 3}, "dim must be divisible by num_subspaces"),
        (lumo.IndexType.IVF, 16, {"pq_subspaces": 4, "pq_centroids": 0}, r"centroids_per_subspace must be in \[1, 256\]"),
        (lumo.IndexType.IVF, 16, {"nlist": 50}, r"nlist must be in \[100, 65535\]"),
        (lumo.IndexType.IVF, 16, {"nprobe": 101}, r"nprobe must be in \[1, nlist\]"),
        (lumo.IndexType.IVF, 0, {}, "dim must be >= 1"),
        (lumo.IndexType.Flat, 0, {}, "dim must be >= 1"),
        (lumo.IndexType.Flat, 16, {"capacity": 2**61}, "vector::reserve"),
    ],
)
def test_make_index_errors(kind, dim, setup, message):
    opts = lumo.IndexOptions()
    for field, value in setup.items():
        setattr(opts, field, value)
    with pytest.raises(ValueError, match=f"^{message}$"):
        lumo.make_index(kind, dim, opts)


# ---------------------------------------------------------------- save / load


def _flat_seq(data, train):
    index = lumo.FlatIndex(DIM)
    index.add(data)
    index.remove([0, 3, 4, 150])
    return index


def _flat_custom(data, train):
    index = lumo.FlatIndex(DIM, custom_ids=True)
    index.add(data, ids=np.arange(len(data)) * 7 + 1)
    index.remove([1, 8, 7 * 50 + 1])
    return index


def _ivf_untrained(data, train):
    return lumo.IVFIndex(DIM, 120, 7)


def _ivf_pq_untrained(data, train):
    index = lumo.IVFIndex(DIM, 100, 9)
    index.enable_pq(4, 16)
    index.pq_distance = lumo.PQDistance.SDC
    return index


def _ivf_raw(data, train):
    index = lumo.IVFIndex(DIM, 100, 5)
    index.train(train, max_iters=5, seed=2)
    index.add(data)
    index.remove(range(0, 200, 9))
    return index


def _ivf_pq_sdc(data, train):
    index = lumo.IVFIndex(DIM, 100, 8, custom_ids=True)
    index.enable_pq(2, 32)
    index.train(train, max_iters=5, seed=3)
    index.add(data, ids=np.arange(len(data))[::-1] * 3)
    index.remove([0, 3, 6])
    index.pq_distance = lumo.PQDistance.SDC
    return index


def _refine_ivf_pq(data, train):
    base = lumo.IVFIndex(DIM, 100, 6)
    base.enable_pq(4, 16)
    base.train(train, max_iters=5, seed=4)
    refine = lumo.RefineIndex(base, k_factor=3, custom_ids=True)
    refine.add(data, ids=np.arange(len(data)) + 1000)
    refine.remove([1000, 1010])
    return refine


BUILDERS = [_flat_seq, _flat_custom, _ivf_untrained, _ivf_pq_untrained, _ivf_raw, _ivf_pq_sdc,
            _refine_ivf_pq]
CUSTOM_ID_BUILDERS = (_flat_custom, _ivf_pq_sdc, _refine_ivf_pq)


def _answers(index, queries):
    try:
        return index.batch_query(queries, 9)
    except RuntimeError as err:
        return str(err)


def _same_answers(a, b, queries):
    ra, rb = _answers(a, queries), _answers(b, queries)
    if isinstance(ra, str):
        return ra == rb
    return np.array_equal(ra[0], rb[0]) and np.array_equal(ra[1], rb[1])


def _ivf_of(index):
    return index.base if isinstance(index, lumo.RefineIndex) else index


@pytest.mark.parametrize("build", BUILDERS, ids=lambda b: b.__name__.strip("_"))
def test_round_trip(build, data, queries, train_set, idx_path):
    original = build(data, train_set)
    original.save(idx_path)
    loaded = lumo.load(idx_path)
    assert type(loaded) is type(original)
    assert loaded.dim() == original.dim()
    assert loaded.size() == original.size()
    assert loaded.custom_ids is original.custom_ids is (build in CUSTOM_ID_BUILDERS)
    assert _same_answers(original, loaded, queries)

    ivf_a, ivf_b = _ivf_of(original), _ivf_of(loaded)
    if isinstance(ivf_a, lumo.IVFIndex):
        assert type(ivf_b) is lumo.IVFIndex
        assert ivf_b.nprobe == ivf_a.nprobe
        assert ivf_b.pq_distance is ivf_a.pq_distance
        # settings of the loaded copy are live: sweep nprobe on both
        for nprobe in (1, 100):
            ivf_a.nprobe = ivf_b.nprobe = nprobe
            assert _same_answers(original, loaded, queries)
    if isinstance(original, lumo.RefineIndex):
        assert loaded.k_factor == original.k_factor
        loaded.k_factor = original.k_factor = 1
        assert _same_answers(original, loaded, queries)

    # both keep evolving the same way: id mode, next ids and training state were kept
    extra = queries + 0.25
    doomed = original.size() + 2
    for index in (original, loaded):
        ivf = _ivf_of(index)
        if isinstance(ivf, lumo.IVFIndex) and "untrained" in build.__name__:
            with pytest.raises(RuntimeError, match=NOT_TRAINED):
                index.add(extra)
            ivf.train(train_set, max_iters=3, seed=9)
        if build in (_flat_custom, _ivf_pq_sdc, _refine_ivf_pq):
            with pytest.raises(ValueError, match="^ids are required"):
                index.add(extra)
            index.add(extra, ids=np.arange(len(extra)) + 10**9)
            index.remove([10**9])
        else:
            index.add(extra)
            index.remove([doomed])
    assert loaded.size() == original.size()
    assert _same_answers(original, loaded, np.vstack([queries, extra]))


@pytest.mark.parametrize("build", BUILDERS, ids=lambda b: b.__name__.strip("_"))
def test_bytes_and_pickle_round_trip(build, data, queries, train_set, idx_path):
    original = build(data, train_set)
    original.save(idx_path)
    image = original.to_bytes()
    assert type(image) is bytes and image == idx_path.read_bytes()
    copies = [lumo.from_bytes(image), lumo.from_bytes(bytearray(image)),
              lumo.from_bytes(memoryview(image)), pickle.loads(pickle.dumps(original)),
              copy.deepcopy(original)]
    for twin in copies:
        assert type(twin) is type(original)
        assert twin.to_bytes() == image
        assert _same_answers(original, twin, queries)
        ivf_a, ivf_b = _ivf_of(original), _ivf_of(twin)
        if isinstance(ivf_a, lumo.IVFIndex):
            saved = ivf_a.nprobe
            for nprobe in (1, 100):
                ivf_a.nprobe = ivf_b.nprobe = nprobe
                assert _same_answers(original, twin, queries)
            ivf_a.nprobe = saved


def test_pickled_wrapper_carries_its_base(data, train_set, queries):
    refine = _refine_ivf_pq(data, train_set)
    twin, base_twin = pickle.loads(pickle.dumps((refine, refine.base)))
    assert type(twin.base) is lumo.IVFIndex
    assert twin.base.to_bytes() == refine.base.to_bytes()
    # the wrapper's copy of its base is still claimed by it
    with pytest.raises(ValueError, match="^cannot add on the base of a RefineIndex"):
        twin.base.add(data[:1])
    # the base pickled on its own comes back as a free index
    assert base_twin.to_bytes() == refine.base.to_bytes()
    base_twin.add(data[:1])
    assert base_twin.size() == refine.base.size() + 1


@pytest.mark.parametrize("bad", [None, "LUMO", 5, [1, 2]])
def test_from_bytes_wants_bytes(bad):
    with pytest.raises(TypeError):
        lumo.from_bytes(bad)


def test_loaded_refine_base(data, train_set, queries, idx_path):
    _refine_ivf_pq(data, train_set).save(idx_path)
    loaded = lumo.load(idx_path)
    base = loaded.base
    assert type(base) is lumo.IVFIndex
    assert base is loaded.base
    base.nprobe = 100
    assert loaded.base.nprobe == 100
    # the loaded base is marked wrapped
    with pytest.raises(ValueError, match="^cannot add on the base of a RefineIndex"):
        base.add(data[:1])
    # the base view keeps its owner alive
    expected = loaded.batch_query(queries, 4)
    del loaded
    gc.collect()
    assert base.nprobe == 100
    ids, _ = base.batch_query(queries, 4)
    assert ids.shape == expected[0].shape


def test_save_replaces_existing_file(data, idx_path):
    big = lumo.FlatIndex(DIM)
    big.add(data)
    big.save(idx_path)
    small = lumo.FlatIndex(4)
    small.save(idx_path)
    # header, dim, n, empty vectors, id map with no ids and no flags
    assert idx_path.stat().st_size == 9 + 8 + 8 + 8 + 1 + 8 + 8 + 8
    assert lumo.load(idx_path).dim() == 4
    assert [p.name for p in idx_path.parent.iterdir()] == [idx_path.name]


def test_path_kinds(tmp_path, data):
    index = lumo.FlatIndex(DIM)
    index.add(data[:3])
    as_str = str(tmp_path / "s.idx")
    as_bytes = os.fsencode(tmp_path / "b.idx")
    as_path = tmp_path / "p.idx"
    for path in (as_str, as_bytes, as_path):
        index.save(path)
        assert lumo.load(path).size() == 3
    index.save(path=as_path)
    assert lumo.load(path=as_path).size() == 3
    for bad in (None, 5, ["x"]):
        with pytest.raises(TypeError):
            index.save(bad)
        with pytest.raises(TypeError):
            lumo.load(bad)


@pytest.mark.parametrize("mmap", [False, True])
def test_load_missing_file(tmp_path, mmap):
    missing = tmp_path / "missing.idx"
    with pytest.raises(RuntimeError, match=f"^cannot open {missing} for reading$"):
        lumo.load(missing, mmap=mmap)


def test_directory_and_empty_paths_are_named(tmp_path, data):
    index = lumo.FlatIndex(DIM)
    index.add(data[:3])
    with pytest.raises(RuntimeError, match=f"^cannot open {tmp_path} for reading: it is a directory$"):
        lumo.load(tmp_path)
    for call in (lambda: lumo.load(""), lambda: index.save("")):
        with pytest.raises(ValueError, match="^path is empty$"):
            call()
    assert list(tmp_path.iterdir()) == []


# A child process loads each path, so that a load that blocks in open() fails the test
# on the timeout instead of hanging it.
LOAD_IN_CHILD = """
import sys, lumo
try:
    lumo.load(sys.argv[1], mmap=sys.argv[2] == "1")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("mmap", [False, True])
def test_paths_that_are_not_regular_files_are_refused_before_opening(tmp_path, data, mmap):
    fifo = tmp_path / "pipe.idx"
    os.mkfifo(fifo)
    sock_path = tmp_path / "sock.idx"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        for path, what in ((fifo, "a FIFO"), (sock_path, "a socket"),
                           ("/dev/null", "a character device")):
            done = subprocess.run([sys.executable, "-c", LOAD_IN_CHILD, str(path), str(int(mmap))],
                                  capture_output=True, text=True, timeout=20)
            assert done.stdout == f"cannot open {path} for reading: it is {what}, not a regular file\n"
    finally:
        sock.close()
    # a link to a regular file still loads; a link to a FIFO is refused as the FIFO
    index = lumo.FlatIndex(DIM)
    index.add(data[:3])
    index.save(tmp_path / "real.idx")
    (tmp_path / "link.idx").symlink_to(tmp_path / "real.idx")
    (tmp_path / "pipe-link.idx").symlink_to(fifo)
    assert lumo.load(tmp_path / "link.idx", mmap=mmap).to_bytes() == index.to_bytes()
    with pytest.raises(RuntimeError, match="it is a FIFO, not a regular file$"):
        lumo.load(tmp_path / "pipe-link.idx", mmap=mmap)


def test_failed_save_leaves_nothing_behind(tmp_path, data):
    index = lumo.FlatIndex(DIM)
    index.add(data[:3])
    target = tmp_path / "no" / "such" / "dir" / "x.idx"
    with pytest.raises(RuntimeError, match=r"\.tmp for writing$") as info:
        index.save(target)
    # the save's own temporary file: the target's name, a unique part, ".tmp"
    assert re.fullmatch(re.escape(f"cannot open {target}.") + r"[^/]+\.tmp for writing",
                        str(info.value))
    assert list(tmp_path.iterdir()) == []

    # a name that fits only without the unique part and ".tmp" saves all the same: the
    # temporary name is cut to the limit, and nothing else stays behind
    for length in (250, 255):
        target = tmp_path / ("k" * length)
        lumo.FlatIndex(2).save(target)
        index.save(target)
        assert lumo.load(target).to_bytes() == index.to_bytes()
        assert [p.name for p in tmp_path.iterdir()] == [target.name]
        target.unlink()


def test_concurrent_saves_to_one_path_leave_one_complete_file(tmp_path, data):
    path = tmp_path / "x.idx"
    a, b = lumo.FlatIndex(DIM), lumo.FlatIndex(DIM)
    a.add(np.tile(data, (20, 1)))
    b.add(data[:50])
    a.save(tmp_path / "a.idx")
    b.save(tmp_path / "b.idx")
    images = {(tmp_path / "a.idx").read_bytes(), (tmp_path / "b.idx").read_bytes()}
    errors = []

    def save(index):
        try:
            for _ in range(10):
                index.save(path)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=save, args=(i,)) for i in (a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert path.read_bytes() in images
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.idx", "b.idx", "x.idx"]


def _flat_file(version, ids_section=True, flags=(0, 0)):
    n = len(flags)
    body = struct.pack("<QQQ", 1, n, n) + struct.pack(f"<{n}f", *range(n))
    if ids_section:
        body += struct.pack("<BQQQ", 0, n, 0, n) + bytes(flags)
    return b"LUMO" + struct.pack("<IB", version, 1) + body


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"", "truncated file"),
        (b"LUMX" + _flat_file(2)[4:], "not a lumo index file"),
        (_flat_file(2)[:4] + struct.pack("<I", 6) + _flat_file(2)[8:], "unsupported format version"),
        (_flat_file(2)[:8] + b"\x04" + _flat_file(2)[9:], "unknown index kind"),
        (_flat_file(2)[:-1], "truncated file"),
        (_flat_file(2) + b"\x00", "corrupt file: unexpected data after the index"),
        (_flat_file(2, flags=(0, 2)), "corrupt file: invalid deleted flag value"),
        (_flat_file(1), "corrupt file: unexpected data after the index"),
    ],
    ids=["empty", "magic", "version", "kind", "cut", "extra", "flag", "v1-with-id-map"],
)
@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mmap"])
def test_load_refuses_bad_files(raw, message, idx_path, mmap):
    idx_path.write_bytes(raw)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        lumo.load(idx_path, mmap=mmap)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        lumo.from_bytes(raw)


def test_version_one_file_loads_with_sequential_ids(idx_path):
    idx_path.write_bytes(_flat_file(1, ids_section=False, flags=(0, 0, 0)))
    index = lumo.load(idx_path)
    assert type(index) is lumo.FlatIndex and index.size() == 3
    assert index.query(np.array([1.2], np.float32), 3)[0].tolist() == [1, 2, 0]
    index.add(np.array([[9.0]], np.float32))
    assert index.query(np.array([9.0], np.float32), 1)[0].tolist() == [3]
    idx_path.write_bytes(_flat_file(2, flags=(0, 1, 0)))
    assert lumo.load(idx_path).query(np.array([1.2], np.float32), 3)[0].tolist() == [2, 0]


def _small_files(tmp_path):
    r = np.random.default_rng(3)
    x = r.normal(size=(120, 4)).astype(np.float32)
    files = {}

    flat = lumo.FlatIndex(4, custom_ids=True)
    flat.add(x[:6], ids=[5, 9, 2, 70, 1, 3])
    flat.remove([9])
    files["flat"] = flat

    ivf = lumo.IVFIndex(4, 100, 3)
    ivf.train(x, max_iters=2, seed=1)
    ivf.add(x[:8])
    ivf.remove([2])
    files["ivf"] = ivf

    pq = lumo.IVFIndex(4, 100, 100)
    pq.enable_pq(2, 4)
    pq.train(x, max_iters=2, seed=1)
    pq.add(x[:8])
    files["ivf-pq"] = pq

    base = lumo.IVFIndex(4, 100, 2)
    base.enable_pq(2, 4)
    base.train(x, max_iters=2, seed=1)
    refine = lumo.RefineIndex(base, 2)
    refine.add(x[:5])
    files["refine"] = refine

    files["untrained"] = lumo.IVFIndex(4, 100)

    out = {}
    for name, index in files.items():
        path = tmp_path / f"{name}.idx"
        index.save(path)
        out[name] = path.read_bytes()
    return out


def test_load_survives_damaged_files(tmp_path):
    rng = np.random.default_rng(2024)
    originals = _small_files(tmp_path)
    path = tmp_path / "damaged.idx"
    outcomes = {"loaded": 0, "refused": 0}
    for name, raw in originals.items():
        for trial in range(80):
            kind = trial % 4
            if kind == 0:  # cut short
                cut = int(rng.integers(0, len(raw)))
                damaged = raw[:cut]
            elif kind == 1:  # extended
                damaged = raw + rng.bytes(int(rng.integers(1, 9)))
            else:  # one byte changed
                pos = int(rng.integers(0, len(raw)))
                value = int(rng.integers(1, 256)) if kind == 2 else (0xFF, 0x00, 0x80)[trial % 3]
                damaged = bytearray(raw)
                damaged[pos] = damaged[pos] ^ value if kind == 2 else value
                damaged = bytes(damaged)
            path.write_bytes(damaged)
            try:
                index = lumo.load(path)
            except (RuntimeError, ValueError) as err:
                outcomes["refused"] += 1
                with pytest.raises(type(err)) as from_memory:
                    lumo.from_bytes(damaged)
                assert str(from_memory.value) == str(err)
                with pytest.raises(type(err)) as mapped:
                    lumo.load(path, mmap=True)
                assert str(mapped.value) == str(err)
                if kind == 0:
                    assert str(err) == "truncated file"
                elif kind == 1:
                    assert str(err) == "corrupt file: unexpected data after the index"
                continue
            assert kind >= 2, (name, trial)
            outcomes["loaded"] += 1
            assert lumo.from_bytes(damaged).to_bytes() == index.to_bytes()
            assert lumo.load(path, mmap=True).to_bytes() == index.to_bytes()
            if index.dim() > 64:
                continue  # a damaged dimension field; nothing small to query it with
            try:
                index.query(np.zeros(index.dim(), np.float32), 3)
            except RuntimeError as err:
                assert str(err) == "train() has not be run yet"
    assert outcomes["loaded"] > 0 and outcomes["refused"] > 0


def _first_code_block(raw):
    """Offset and length of the first non-empty code block of an IVF-PQ file."""
    off = 9
    _, nlist, _, _ = struct.unpack_from("<4Q", raw, off)
    off += 32 + 2
    off += 8 + 4 * struct.unpack_from("<Q", raw, off)[0]  # coarse centroids
    assert raw[off] == 1  # has_pq
    off += 1 + 24
    off += 8 + 4 * struct.unpack_from("<Q", raw, off)[0]  # codebook centroids
    for _ in range(nlist):
        off += 8 + 4 * struct.unpack_from("<Q", raw, off)[0]  # slots
        (count,) = struct.unpack_from("<Q", raw, off)
        off += 8
        if count:
            return off, count
    raise AssertionError("no codes in file")


@pytest.mark.parametrize("mmap", [False, True], ids=["read", "mmap"])
def test_load_refuses_codes_beyond_the_codebook(train_set, idx_path, mmap):
    ivf = lumo.IVFIndex(DIM, 100, 100)
    ivf.enable_pq(4, 16)
    ivf.train(train_set, max_iters=3, seed=1)
    ivf.add(train_set[:20])
    ivf.save(idx_path)
    raw = bytearray(idx_path.read_bytes())
    off, count = _first_code_block(raw)
    # a code byte names a centroid; with 16 centroids, 255 would make ADC and SDC
    # queries read past the end of their distance tables
    raw[off + count - 1] = 255
    idx_path.write_bytes(bytes(raw))
    with pytest.raises(RuntimeError, match="^corrupt file: "):
        lumo.load(idx_path, mmap=mmap)
