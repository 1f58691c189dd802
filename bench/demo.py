"""lumo end to end on the standard benchmark set.

Builds a FlatIndex, an IVF index over raw vectors, an IVF index over PQ codes, an exact
re-ranking wrapper over the PQ index and a graph index (HNSWIndex, queried at two search
widths); queries each against the exact neighbours; saves, reloads and re-queries each;
prints recall@10, queries per second, build time and memory, and which index to pick for
which need.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
from tqdm import tqdm

import lumo

HERE = pathlib.Path(__file__).resolve().parent
K = 10


def ensure_data(data_dir, n):
    if not (data_dir / "base.npy").exists():
        print(f"generating the standard set ({n} x 128) into {data_dir} ...")
        subprocess.run([sys.executable, str(HERE / "make_data.py"), str(data_dir), "--n", str(n),
                        "--d", "128", "--nq", "1000", "--seed", "7"], check=True)
    return (np.load(data_dir / "base.npy"), np.load(data_dir / "queries.npy"),
            np.load(data_dir / "gt.npy"))


def recall_at(ids, gt, k=K):
    hits = sum(len(np.intersect1d(row[row >= 0], truth[:k])) for row, truth in zip(ids, gt))
    return hits / (k * len(gt))


def add_all(index, base, label):
    print(f"  {label}")
    index.add(base, progress=True)


def query_in_chunks(index, queries, label, chunk=100):
    ids, dists, elapsed = [], [], 0.0
    for start in tqdm(range(0, len(queries), chunk), desc=f"  {label}", unit="batch"):
        t0 = time.perf_counter()
        i, d = index.batch_query(queries[start:start + chunk], K)
        elapsed += time.perf_counter() - t0
        ids.append(i)
        dists.append(d)
    return np.vstack(ids), np.vstack(dists), len(queries) / elapsed


def advice(rows):
    """Which index to pick for which need, from this run's table."""
    fast = [r for r in rows if r[1] >= 0.95]
    best = max(fast or rows, key=lambda r: r[2])
    small = min(rows, key=lambda r: r[4])
    return [f"Which index: for high recall at the most queries per second, {best[0]} "
            f"({best[1]:.3f} recall@{K}, {best[2]:,.0f} queries/s here).",
            f"When memory matters, {small[0]} ({small[4]:.0f} bytes/vector, {small[1]:.3f} "
            f"recall@{K}); a RefineIndex over it re-ranks exactly but keeps the full vectors.",
            "For exact answers (or ground truth), Flat; it scans every vector per query."]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=pathlib.Path, default=None,
                    help="data directory (default: the standard set shared with the benchmarks)")
    ap.add_argument("--n", type=int, default=200_000, help="base size when generating data")
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--train", type=int, default=50_000, help="training sample size")
    ap.add_argument("--m", type=int, default=16, help="HNSW links per node and level")
    ap.add_argument("--ef-construction", type=int, default=100)
    ap.add_argument("--ef-search", type=int, nargs="+", default=[32, 96],
                    help="HNSW search widths, one table row each")
    args = ap.parse_args()

    print(lumo.__doc__)
    print(f"lumo {lumo.__version__}: {lumo.num_threads()} worker threads")
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    print("row distances of a 3x4 matrix against its reverse:",
          lumo.l2_distance(a, a[::-1].copy()), lumo.cosine_distance(a, a[::-1].copy()))

    data_dir = args.data or HERE / "data" / f"n{args.n}-d128-q1000-s7"
    base, queries, gt = ensure_data(data_dir, args.n)
    n, dim = base.shape
    print(f"data: {n} x {dim} base vectors, {len(queries)} queries\n")
    sample = base[np.random.default_rng(0).choice(n, min(args.train, n), replace=False)]

    def flat():
        index = lumo.FlatIndex(dim)
        add_all(index, base, "Flat: adding")
        return index

    def ivf(pq):
        index = lumo.IVFIndex(dim, args.nlist, args.nprobe)
        if pq:
            index.enable_pq(16, 256)
        print(f"  IVF{'-PQ' if pq else '-Flat'}: training")
        index.train(sample, 25, seed=1, progress=True)
        return index

    def ivf_flat():
        index = ivf(False)
        add_all(index, base, "IVF-Flat: adding")
        return index

    def ivf_pq():
        index = ivf(True)
        add_all(index, base, "IVF-PQ: adding")
        return index

    def refine():
        index = lumo.RefineIndex(ivf(True), 10)
        add_all(index, base, "Refine(IVF-PQ): adding")
        return index

    def hnsw():
        index = lumo.HNSWIndex(dim, m=args.m, ef_construction=args.ef_construction)
        add_all(index, base, "HNSW: adding")
        return index

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, build in [("Flat", flat), ("IVF-Flat", ivf_flat), ("IVF-PQ", ivf_pq),
                            ("Refine(IVF-PQ)", refine), ("HNSW", hnsw)]:
            print(name)
            t0 = time.perf_counter()
            index = build()
            build_s = time.perf_counter() - t0
            path = os.path.join(tmp, f"{name}.idx")
            index.save(path)
            size = os.path.getsize(path)
            loaded = lumo.load(path)
            widths = args.ef_search if name == "HNSW" else [None]
            for ef in widths:
                label = name if ef is None else f"{name} ef_search={ef}"
                if ef is not None:
                    index.ef_search = loaded.ef_search = ef
                ids, dists, qps = query_in_chunks(index, queries, f"{label}: querying")
                ids2, dists2 = loaded.batch_query(queries, K)
                same = (type(loaded) is type(index) and np.array_equal(ids, ids2)
                        and np.array_equal(dists, dists2))
                rows.append((label, recall_at(ids, gt), qps, build_s, size / n, size, same))
            del index, loaded

    print()
    print(f"| index | recall@{K} | queries/s | build s | bytes/vector | file MiB | reload matches |")
    print("|---|---|---|---|---|---|---|")
    for name, rec, qps, build_s, bpv, size, same in rows:
        print(f"| {name} | {rec:.3f} | {qps:,.0f} | {build_s:.1f} | {bpv:.1f} | {size / 2**20:.1f} | {'yes' if same else 'NO'} |")
    print(f"\n(nlist {args.nlist}, nprobe {args.nprobe}, PQ 16 x 256, k_factor 10; IVF trained on "
          f"{len(sample):,} sampled vectors for 25 iterations; bytes/vector from the saved file)")
    print(f"(HNSW: m {args.m}, ef_construction {args.ef_construction}; bytes/vector count "
          f"the vectors and the links)")
    print()
    for line in advice(rows):
        print(line)
    if not all(r[-1] for r in rows):
        sys.exit("a reloaded index answered differently")


if __name__ == "__main__":
    main()
