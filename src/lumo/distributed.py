"""Sharded lumo indexes on Ray.

``ShardedIndex`` spreads one logical index over ``num_shards`` Ray actors, each holding
an ordinary lumo index. Vectors go to a shard chosen by a stable hash of their id;
every query goes to every shard and the answers are merged exactly by (distance, id).

Ray is an optional dependency (``pip install 'lumo[ray]'``): ``import lumo`` never
imports it, importing this module does.
"""
from __future__ import annotations

import hashlib
import json
import operator
import os
import pathlib
import re
import secrets
import time
from typing import Any, Callable, Iterable

import numpy as np

try:
    import ray
    from ray.exceptions import GetTimeoutError, RayActorError, RayTaskError
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "lumo.distributed needs Ray; install it with: pip install 'lumo[ray]'"
    ) from exc

import lumo

__all__ = ["ShardedIndex", "ShardError", "AddError", "shard_of"]

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "lumo-sharded"
MANIFEST_VERSION = 1
ROUTING = "splitmix64-mod"
DEFAULT_TIMEOUT = 600.0

_U64 = np.uint64


class ShardError(RuntimeError):
    """A shard's actor died, did not answer in time, or failed a call."""


class AddError(ShardError):
    """``add`` failed on some shards. ``not_added`` holds the ids that did not go in
    (int64, in the order given); every other id of the call was added."""

    def __init__(self, message: str, not_added: np.ndarray, errors: list[BaseException]):
        super().__init__(message)
        self.not_added = not_added
        self.errors = errors


def shard_of(ids: Iterable[int] | np.ndarray, num_shards: int) -> np.ndarray:
    """Shard number of each id: splitmix64 of the id as an unsigned 64-bit value, modulo
    the shard count. Saved shard sets depend on it, so it never changes."""
    z = np.asarray(ids, dtype=np.int64).astype(_U64) + _U64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> _U64(30))) * _U64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> _U64(27))) * _U64(0x94D049BB133111EB)
    z = z ^ (z >> _U64(31))
    return (z % _U64(num_shards)).astype(np.intp)


def _trainable(index):
    """The index in a wrapper chain that trains (a RefineIndex trains through its base),
    or None when nothing in it needs training."""
    while index is not None and not _learns(index):
        index = getattr(index, "base", None)
    return index


def _learns(index) -> bool:
    # A float FlatIndex learns nothing: its train() is there for the codecs.
    if isinstance(index, lumo.FlatIndex) and index.codec == lumo.Codec.F32:
        return False
    return hasattr(index, "train")


def _describe(index, origin):
    """Kind, dimension, metric, codec and size of an index, after checking that it can
    be a shard."""
    if not isinstance(index, lumo.Index):
        raise TypeError(f"{origin} must return a lumo index, got {type(index).__name__}")
    if not index.custom_ids:
        raise ValueError(
            f"{origin} must return an index created with custom_ids=True: "
            "a sharded index routes vectors by their ids"
        )
    return dict(_what_answers(index), size=index.size())


# What makes the distances of two shards comparable: they are merged as they come.
_COMPARABLE = ("kind", "dim", "metric", "codec", "residual")


def _what_answers(index):
    """The fields of _COMPARABLE for one index (codec None for kinds without one;
    residual None but for IVF PQ codes, bare or under a RefineIndex)."""
    codec = getattr(index, "codec", None)
    ivf = index.base if isinstance(index, lumo.RefineIndex) else index
    return {"kind": type(index).__name__, "dim": index.dim(), "metric": index.metric.name,
            "codec": None if codec is None else codec.name,
            "residual": ivf.residual if isinstance(ivf, lumo.IVFIndex) else None}


def _sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()


class _Shard:
    """One shard: a lumo index living in a Ray actor."""

    def __init__(self, make_shard):
        self.index = None
        self.error = None
        if make_shard is not None:
            try:
                self.index = make_shard()
            except Exception as exc:  # reported by describe(), where the caller waits
                self.error = exc

    def describe(self):
        if self.error is not None:
            raise self.error
        return _describe(self.index, "make_shard")

    def size(self):
        return self.index.size()

    def train(self, data, kwargs):
        _trainable(self.index).train(data, **kwargs)
        return self.index.to_bytes()

    def restore(self, blob):
        # Replaces the untouched index with the trained copy; nothing was added yet,
        # since untrained indexes refuse adds.
        index = lumo.from_bytes(blob)
        info = _describe(index, "training")
        self.index = index
        return info

    def add(self, data, ids):
        self.index.add(data, ids=ids)

    def remove(self, ids):
        return self.index.remove(ids)

    def query(self, vec, k, kwargs):
        return self.index.query(vec, k, **kwargs)

    def batch_query(self, data, k, kwargs):
        return self.index.batch_query(data, k, **kwargs)

    def save(self, path):
        self.index.save(path)
        info = _describe(self.index, "shard")
        info.update(bytes=os.path.getsize(path), sha256=_sha256_of(path))
        return info

    def load(self, path, sha256):
        if _sha256_of(path) != sha256:
            raise ValueError(f"{os.path.basename(path)} does not match the manifest (checksum)")
        index = lumo.load(path)
        info = _describe(index, os.path.basename(path))
        self.index = index
        return info


_ShardActor = ray.remote(_Shard)


def _connect(address):
    if ray.is_initialized():
        return
    if address is None and "RAY_ADDRESS" not in os.environ:
        ray.init(include_dashboard=False)  # a local cluster on this machine
    else:
        ray.init(address=address)


def _as_matrix(data, dim, what):
    arr = np.asarray(data)
    if arr.ndim != 2:
        raise TypeError(f"{what} must be a 2-D array of shape (n, {dim})")
    if arr.shape[1] != dim:
        raise ValueError(f"{what} dimension does not match index dimension")
    return np.ascontiguousarray(arr, dtype=np.float32)


def _id_array(ids):
    """ids as a 1-D int64 array, refused like the binding refuses them."""
    arr = np.asarray(ids)
    if arr.size and arr.dtype.kind not in "iu":
        raise TypeError("ids must be integers")
    if arr.ndim != 1:
        raise TypeError("ids must be one-dimensional")
    return arr.astype(np.int64)


def _ids_to_add(ids, rows):
    if ids is None:
        raise ValueError("ids are required: a sharded index routes vectors by their ids")
    arr = _id_array(ids)
    if len(arr) != rows:
        raise ValueError("ids must have one entry per row of data")
    if len(arr) and arr.min() < 0:
        raise ValueError(f"ids must be >= 0, got {arr.min()}")
    uniq, counts = np.unique(arr, return_counts=True)
    if len(uniq) != len(arr):
        raise ValueError(f"duplicate id {uniq[counts > 1][0]} in this batch")
    return arr


def _listed(ids):
    """An allow-list every shard can read: arrays, lists and tuples as they are, other
    iterables (sets, generators) listed once here rather than consumed by one shard."""
    if isinstance(ids, (list, tuple)) or hasattr(ids, "__array__"):
        return ids
    return list(ids)


def _portable_allowed(allowed, batch):
    """allowed= as the shards' indexes read it (one list, or one list per query row),
    with every one-shot iterable listed; the shards check it as a single index does."""
    if isinstance(allowed, lumo.AllowList):
        return allowed  # pickled to every shard
    if not batch or hasattr(allowed, "__array__"):
        return _listed(allowed)
    items = _listed(allowed)
    first = items[0] if len(items) else None
    if isinstance(first, lumo.AllowList) or (hasattr(first, "__iter__")
                                        and not isinstance(first, (str, bytes))):
        return [row if isinstance(row, lumo.AllowList) else _listed(row) for row in items]
    return items


def _as_k(k):
    try:
        k = operator.index(k)
    except TypeError:
        raise TypeError("k must be a non-negative integer") from None
    if k < 0:
        raise TypeError("k must be a non-negative integer")
    return k


def _merge(parts, k):
    """The k best of per-shard answers, row by row, by (distance, id); rows with fewer
    than k hits are padded with id -1 and distance +inf. parts: (ids, dists) pairs of
    shape (rows, m) each, padded the same way."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    rows = ids.shape[0]
    if ids.shape[1] < k:
        pad = k - ids.shape[1]
        ids = np.concatenate([ids, np.full((rows, pad), -1, np.int64)], axis=1)
        dists = np.concatenate([dists, np.full((rows, pad), np.inf, np.float32)], axis=1)
    # Padding sorts after every real hit, even one at distance +inf.
    order = np.lexsort((ids, dists, ids < 0), axis=1)[:, :k]
    return (np.take_along_axis(ids, order, axis=1).astype(np.int64, copy=False),
            np.take_along_axis(dists, order, axis=1).astype(np.float32, copy=False))


class ShardedIndex:
    """One logical index over ``num_shards`` Ray actors, each holding the lumo index
    that ``make_shard()`` returns (any kind, empty, created with ``custom_ids=True``).

    Queries go to every shard and are merged by (distance, id): over Flat shards the
    answers equal one FlatIndex holding the same vectors, except that vectors at exactly
    equal distances come in id order here, in insertion order there. A call waits at
    most ``timeout`` seconds (None: no limit; the attribute may be changed) and raises
    ShardError for a shard whose actor died or did not answer.

    ``actor_options`` go to every shard's actor (Ray's ``options``: ``num_cpus``,
    ``memory``, ``runtime_env``...). Ray starts an actor that reserves no CPUs with
    OMP_NUM_THREADS=1, which holds BLAS to one thread inside the shard; reserve CPUs or
    set the variable to give it more.
    """

    def __init__(self, make_shard: Callable[[], lumo.Index], num_shards: int, *,
                 ray_address: str | None = None, timeout: float | None = DEFAULT_TIMEOUT,
                 actor_options: dict[str, Any] | None = None):
        if not callable(make_shard):
            raise TypeError("make_shard must be a callable returning an empty lumo index")
        if isinstance(num_shards, bool) or not isinstance(num_shards, int) or num_shards < 1:
            raise ValueError(f"num_shards must be an integer >= 1, got {num_shards!r}")
        # Build one here first so that a bad make_shard fails before any actor starts.
        probe = make_shard()
        info = _describe(probe, "make_shard")
        if info["size"] != 0:
            raise ValueError(f"make_shard must return an empty index, got {info['size']} vectors")
        self._needs_training = _trainable(probe) is not None
        del probe
        self.timeout = timeout
        self._shards = None
        _connect(ray_address)
        actor = _ShardActor.options(**(actor_options or {}))
        self._start([actor.remote(make_shard) for _ in range(num_shards)],
                    [("describe", ())] * num_shards, info)

    @classmethod
    def load(cls, directory: str | os.PathLike[str], *, ray_address: str | None = None,
             timeout: float | None = DEFAULT_TIMEOUT,
             actor_options: dict[str, Any] | None = None) -> ShardedIndex:
        """A sharded index saved by ``save(directory)``. The manifest is checked against
        the shard files (count, sizes, checksums, kinds) before the index is returned, and
        every shard file is read once here first: each must be named once, every id in
        shard i must route to shard i, and the shards must agree in kind, dimension,
        metric and codec (manifests of older versions do not record the last three: the
        shards are compared), or no actor is started."""
        directory = pathlib.Path(directory).resolve()
        manifest = _read_manifest(directory)
        _check_shards(directory, manifest["shards"])
        self = cls.__new__(cls)
        self.timeout = timeout
        self._shards = None
        self._needs_training = False
        _connect(ray_address)
        entries = manifest["shards"]
        calls = [("load", (str(directory / e["file"]), e["sha256"])) for e in entries]
        actor = _ShardActor.options(**(actor_options or {}))
        infos = self._start([actor.remote(None) for _ in entries], calls,
                            {"kind": manifest["kind"], "dim": manifest["dim"]})
        for e, got in zip(entries, infos):
            if got["size"] != e["size"]:
                self.close()
                raise ValueError(f"{e['file']} does not match the manifest "
                                 f"({got['size']} vectors, the manifest says {e['size']})")
        return self

    def _start(self, actors, calls, expect):
        """Runs the first call on every new actor and checks that all shards agree with
        expect (kind, dim); on any failure the actors are ended before raising."""
        self._shards = actors
        try:
            infos = self._gather([getattr(a, name).remote(*args)
                                  for a, (name, args) in zip(actors, calls)])
            for info in infos:
                for key, want in expect.items():
                    if key in info and info[key] != want:
                        raise ValueError(f"shards disagree: {key} {info[key]!r}, expected {want!r}")
        except BaseException:
            self.close()
            raise
        self._kind = expect["kind"]
        self._dim = expect["dim"]
        return infos

    # ------------------------------------------------------------------ plumbing

    def _live(self):
        if self._shards is None:
            raise ShardError("this ShardedIndex is closed")
        return self._shards

    def _wait(self, shard, ref, deadline):
        """The result of one shard's call; the shard's own exception as it was raised
        there, or ShardError when its actor is gone or the deadline passes."""
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        try:
            return ray.get(ref, timeout=left)
        except RayTaskError as exc:
            cause = exc.cause if isinstance(exc.cause, BaseException) else exc
            raise cause from None
        except RayActorError as exc:
            raise ShardError(f"shard {shard} is unavailable: its actor died ({exc})") from None
        except GetTimeoutError:
            raise ShardError(f"shard {shard} did not answer within {self.timeout} s") from None

    def _deadline(self):
        return None if self.timeout is None else time.monotonic() + self.timeout

    def _gather(self, refs):
        """Results of one call per shard, in shard order; waits for all of them before
        raising the first failure, so no call is left running behind an error."""
        deadline = self._deadline()
        results, first = [], None
        for shard, ref in enumerate(refs):
            try:
                results.append(self._wait(shard, ref, deadline))
            except Exception as exc:
                results.append(None)
                first = first or exc
        if first is not None:
            raise first
        return results

    # ------------------------------------------------------------------ API

    @property
    def num_shards(self) -> int:
        return len(self._live())

    def dim(self) -> int:
        return self._dim

    def __len__(self) -> int:
        shards = self._live()
        return int(sum(self._gather([s.size.remote() for s in shards])))

    def train(self, data: np.ndarray, **kwargs: Any) -> None:
        """Trains one shard's index on data (``max_iters``, ``seed`` pass through) and
        gives every other shard a copy of it, so that all shards share one set of
        centroids and codebooks."""
        shards = self._live()
        if not self._needs_training:
            raise TypeError(f"{self._kind} shards need no training")
        data = _as_matrix(data, self._dim, "training vector")
        blob = self._gather([shards[0].train.remote(data, kwargs)])[0]
        blob_ref = ray.put(blob)
        self._gather([s.restore.remote(blob_ref) for s in shards[1:]])

    def add(self, data: np.ndarray, ids: Iterable[int] | np.ndarray) -> None:
        """Adds rows of data under ids (unique, >= 0), each to the shard its id hashes to.
        Shards add all-or-nothing each; when some fail, AddError lists the ids that were
        not added (the other shards' rows stay in)."""
        shards = self._live()
        data = _as_matrix(data, self._dim, "vector")
        ids = _ids_to_add(ids, data.shape[0])
        owner = shard_of(ids, len(shards))
        rows = {s: np.flatnonzero(owner == s) for s in range(len(shards))}
        rows = {s: r for s, r in rows.items() if r.size}
        refs = {s: shards[s].add.remote(data[r], ids[r]) for s, r in rows.items()}
        deadline = self._deadline()
        errors = {}
        for s, ref in refs.items():
            try:
                self._wait(s, ref, deadline)
            except Exception as exc:
                errors[s] = exc
        if errors:
            lost = np.sort(np.concatenate([rows[s] for s in errors]))
            not_added = ids[lost]
            what = "; ".join(f"shard {s}: {type(e).__name__}: {e}" for s, e in errors.items())
            raise AddError(f"add failed on {len(errors)} of {len(shards)} shards ({what}); "
                           f"{len(not_added)} of {len(ids)} ids were not added", not_added,
                           errors) from next(iter(errors.values()))

    def remove(self, ids: Iterable[int] | np.ndarray) -> int:
        """Deletes the vectors with these ids; unknown ids are skipped. Returns how many
        were deleted."""
        shards = self._live()
        arr = _id_array(ids)
        owner = shard_of(arr, len(shards))
        refs = [s.remove.remote(arr[owner == i]) for i, s in enumerate(shards)]
        return int(sum(self._gather(refs)))

    def batch_query(self, query: np.ndarray, k: int,
                    **kwargs: Any) -> tuple[np.ndarray, np.ndarray]:
        """k nearest neighbours of each row, as a single index's batch_query: (ids,
        distances) of shape (rows, k), padded with -1 / inf. Keywords pass through to
        every shard."""
        shards = self._live()
        query = _as_matrix(query, self._dim, "query")
        k = _as_k(k)
        if kwargs.get("allowed") is not None:
            kwargs["allowed"] = _portable_allowed(kwargs["allowed"], batch=True)
        # Serialised once for all shards; empty keywords travel inline, a put costs ~1 ms.
        query_ref, kw_ref = ray.put(query), ray.put(kwargs) if kwargs else kwargs
        return _merge(self._gather([s.batch_query.remote(query_ref, k, kw_ref) for s in shards]),
                      k)

    def query(self, query: np.ndarray, k: int, **kwargs: Any) -> tuple[np.ndarray, np.ndarray]:
        """k nearest neighbours of one vector, as a single index's query: 1-D (ids,
        distances), shorter than k when fewer vectors match."""
        shards = self._live()
        vec = np.asarray(query)
        if vec.ndim != 1:
            raise TypeError(f"query must be a 1-D array of length {self._dim}")
        if vec.shape[0] != self._dim:
            raise ValueError("query dimension does not match index dimension")
        vec = np.ascontiguousarray(vec, dtype=np.float32)
        k = _as_k(k)
        if kwargs.get("allowed") is not None:
            kwargs["allowed"] = _portable_allowed(kwargs["allowed"], batch=False)
        kw_ref = ray.put(kwargs) if kwargs else kwargs
        parts = self._gather([s.query.remote(vec, k, kw_ref) for s in shards])
        ids, dists = _merge([(i[None, :], d[None, :]) for i, d in parts], k)
        n = int(np.count_nonzero(ids[0] >= 0))
        return ids[0, :n].copy(), dists[0, :n].copy()

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Writes one index file per shard (each atomically, as Index.save does) and then
        a manifest (JSON) naming them with their sizes and checksums. The directory must
        be reachable at the same path from every node that holds a shard.

        All or nothing: the shard files go under names the directory's current manifest
        does not use, the manifest is replaced atomically last, and only then are the
        shard files no manifest names removed: the previous save's, and any an
        interrupted save left behind. A save that fails before its manifest is in place
        removes the files it wrote and leaves the previous save as it was; once the
        manifest is in place, no exception removes a file it names. One directory holds
        one sharded index, saved by one process at a time."""
        shards = self._live()
        directory = pathlib.Path(directory).resolve()
        directory.mkdir(parents=True, exist_ok=True)
        names = _fresh_names(len(shards), _files_of_saved(directory))
        try:
            infos = self._gather([s.save.remote(str(directory / n))
                                  for s, n in zip(shards, names)])
            self._write_manifest(directory, names, infos)
        except BaseException:
            # The exception (Ctrl-C included) may come just after the new manifest took
            # the old one's place: the files of the manifest now in place stay.
            named = _files_of_saved(directory)
            for name in names:
                if name not in named:
                    (directory / name).unlink(missing_ok=True)
            raise
        _sync_directory(directory)
        _remove_unnamed(directory)

    def _write_manifest(self, directory, names, infos):
        shards = self._live()
        manifest = {
            "format": MANIFEST_FORMAT,
            "version": MANIFEST_VERSION,
            "routing": ROUTING,
            "num_shards": len(shards),
            "kind": self._kind,
            "dim": self._dim,
            "lumo_version": lumo.__version__,
            "shards": [_manifest_entry(n, i) for n, i in zip(names, infos)],
        }
        # A temporary of this save's own: two savers never write into one file.
        tmp = directory / f"{MANIFEST_NAME}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(manifest, f, indent=1)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, directory / MANIFEST_NAME)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise

    def close(self) -> None:
        """Ends the shard actors and returns once they are gone (their memory freed), or
        after ``timeout``; the index is unusable afterwards. Safe to call twice."""
        shards, self._shards = self._shards, None
        if not shards:
            return
        # A kill takes effect asynchronously; a call queued before it only completes
        # (with an error) once the actor is dead, so waiting on it confirms the end.
        gone = [actor.__ray_terminate__.remote() for actor in shards]
        for actor in shards:
            ray.kill(actor)
        ray.wait(gone, num_returns=len(gone), timeout=self.timeout)

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        # No size: that would be a round trip to every actor, which a repr must not wait on.
        if self._shards is None:
            return "ShardedIndex(closed)"
        return f"ShardedIndex(num_shards={len(self._shards)}, kind={self._kind}, dim={self._dim})"


def _files_of_saved(directory):
    """Names of the shard files the directory's manifest lists, as far as it can be read
    (nothing when there is no readable manifest): the files a new save must not touch."""
    try:
        shards = json.loads((directory / MANIFEST_NAME).read_text())["shards"]
        names = {entry["file"] for entry in shards}
    except (OSError, ValueError, KeyError, TypeError):
        return set()
    return {n for n in names if isinstance(n, str) and (directory / n).parent == directory}


# The names _fresh_names gives.
_SHARD_FILE = re.compile(r"shard-\d{5,}(\.1|\.[0-9a-f]{8})?\.idx")


def _remove_unnamed(directory):
    """Removes the shard files that the manifest in place does not name (nothing when it
    cannot be read)."""
    named = _files_of_saved(directory)
    if not named:
        return
    for path in directory.iterdir():
        if _SHARD_FILE.fullmatch(path.name) and path.name not in named:
            path.unlink(missing_ok=True)


def _fresh_names(num_shards, taken):
    """Shard file names for a new save, none of them in taken: the plain set, else its
    alternate, so that saves over saves take turns; a random set if a hand-made manifest
    holds names of both."""
    for pattern in ("shard-{:05d}.idx", "shard-{:05d}.1.idx"):
        names = [pattern.format(i) for i in range(num_shards)]
        if taken.isdisjoint(names):
            return names
    while True:
        token = secrets.token_hex(4)
        names = [f"shard-{i:05d}.{token}.idx" for i in range(num_shards)]
        if taken.isdisjoint(names):
            return names


def _sync_directory(directory):
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError:  # file systems that cannot sync a directory have nothing to flush
        pass
    finally:
        os.close(fd)


def _manifest_entry(name, info):
    """A shard's manifest entry; residual only where there are IVF PQ codes."""
    entry = dict(file=name, kind=info["kind"], size=info["size"], bytes=info["bytes"],
                 sha256=info["sha256"], dim=info["dim"], metric=info["metric"],
                 codec=info["codec"])
    if info["residual"] is not None:
        entry["residual"] = info["residual"]
    return entry


def _check_shards(directory, entries):
    """Reads every shard file of a checked manifest once, in turn, and refuses a set in
    which a shard holds an id that another shard owns (swapped entries or an extra copy
    of a shard would answer with ids that remove() and add() then look for elsewhere),
    or whose shards differ in kind, dimension, metric, codec or kind of PQ codes (their
    distances would be merged as if comparable). Each shard is held to what its manifest entry records and
    to shard 0; entries of older manifests record only the kind."""
    num_shards = len(entries)
    first = None
    for shard, entry in enumerate(entries):
        raw = (directory / entry["file"]).read_bytes()
        if hashlib.sha256(raw).hexdigest() != entry["sha256"]:
            raise ValueError(f"shard {shard}: {entry['file']} does not match the manifest "
                             "(checksum)")
        index = lumo.from_bytes(raw)
        del raw
        what = _what_answers(index)
        for key in _COMPARABLE:
            if key in entry and entry[key] != what[key]:
                raise ValueError(f"shard {shard}: {entry['file']} has {key} {what[key]!r}, "
                                 f"the manifest says {entry[key]!r}")
            if first is not None and what[key] != first[key]:
                raise ValueError(f"shard {shard}: {entry['file']} has {key} {what[key]!r}, "
                                 f"shard 0 has {first[key]!r}; shards must answer alike")
        first = first or what
        ids = index._live_ids()
        del index
        owner = shard_of(ids, num_shards)
        stray = np.flatnonzero(owner != shard)
        if stray.size:
            i = stray[0]
            raise ValueError(f"shard {shard}: {entry['file']} holds id {ids[i]}, which "
                             f"belongs to shard {owner[i]} ({stray.size} such ids)")


def _read_manifest(directory):
    """The manifest of a saved sharded index, checked against the files beside it."""
    path = directory / MANIFEST_NAME
    try:
        manifest = json.loads(path.read_text())
    except FileNotFoundError:
        raise FileNotFoundError(f"no sharded index in {directory}: {MANIFEST_NAME} is missing") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"{path} is not a sharded index manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError(f"{path} is not a sharded index manifest")
    if manifest.get("version") != MANIFEST_VERSION:
        raise ValueError(f"unsupported manifest version {manifest.get('version')!r} "
                         f"(this lumo reads version {MANIFEST_VERSION})")
    if manifest.get("routing") != ROUTING:
        raise ValueError(f"unsupported shard routing {manifest.get('routing')!r}")
    shards = manifest.get("shards")
    if not isinstance(shards, list) or manifest.get("num_shards") != len(shards) or not shards:
        raise ValueError(f"{path} is damaged: num_shards does not match the shard list")
    named = {}
    for shard, entry in enumerate(shards):
        types = {"file": str, "kind": str, "size": int, "bytes": int, "sha256": str}
        if not isinstance(entry, dict) or not all(isinstance(entry.get(key), t)
                                                  for key, t in types.items()):
            raise ValueError(f"{path} is damaged: a shard entry lacks {', '.join(types)}")
        file = directory / entry["file"]
        if file.parent != directory:
            raise ValueError(f"{path} is damaged: shard file outside the directory")
        if not file.is_file():
            raise ValueError(f"{entry['file']} is missing; the manifest lists it")
        # One file under two names (a link) is named twice as well.
        st = file.stat()
        key = (st.st_dev, st.st_ino)
        if key in named:
            raise ValueError(f"shard {shard}: {entry['file']} is also shard "
                             f"{named[key]}; the manifest names one file twice")
        named[key] = shard
        if file.stat().st_size != entry["bytes"]:
            raise ValueError(f"{entry['file']} does not match the manifest "
                             f"({file.stat().st_size} bytes, the manifest says {entry['bytes']})")
    return manifest
