"""lumo end to end on the standard benchmark set.

Builds a FlatIndex, an IVF index over raw vectors, an IVF index over PQ codes and an
exact re-ranking wrapper over the PQ index; queries each against the exact neighbours;
saves, reloads and re-queries each; prints recall@10, queries per second, build time
and memory.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import lumo

HERE = pathlib.Path(__file__).resolve().parent
K = 10


class Progress:
    """A one-line text progress bar over the demo's steps."""

    def __init__(self, label, total, width=30):
        self.label, self.total, self.width, self.done = label, max(total, 1), width, 0
        self.start = time.perf_counter()
        self._draw()

    def advance(self, n=1):
        self.done = min(self.total, self.done + n)
        self._draw()

    def _draw(self):
        filled = self.width * self.done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        elapsed = time.perf_counter() - self.start
        sys.stdout.write(f"\r  {self.label:<34} [{bar}] {100 * self.done // self.total:3d}% {elapsed:6.1f}s")
        sys.stdout.flush()

    def close(self):
        self.done = self.total
        self._draw()
        sys.stdout.write("\n")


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


def add_in_chunks(index, base, label, chunk=20_000):
    bar = Progress(label, len(base))
    for start in range(0, len(base), chunk):
        index.add(base[start:start + chunk])
        bar.advance(min(chunk, len(base) - start))
    bar.close()


def query_in_chunks(index, queries, label, chunk=100):
    bar = Progress(label, len(queries))
    ids, dists, elapsed = [], [], 0.0
    for start in range(0, len(queries), chunk):
        t0 = time.perf_counter()
        i, d = index.batch_query(queries[start:start + chunk], K)
        elapsed += time.perf_counter() - t0
        ids.append(i)
        dists.append(d)
        bar.advance(len(i))
    bar.close()
    return np.vstack(ids), np.vstack(dists), len(queries) / elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=pathlib.Path, default=None,
                    help="data directory (default: the standard set shared with the benchmarks)")
    ap.add_argument("--n", type=int, default=200_000, help="base size when generating data")
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--train", type=int, default=50_000, help="training sample size")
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
        add_in_chunks(index, base, "Flat: adding")
        return index

    def ivf(pq):
        index = lumo.IVFIndex(dim, args.nlist, args.nprobe)
        if pq:
            index.enable_pq(16, 256)
        bar = Progress(f"IVF{'-PQ' if pq else '-Flat'}: training", 1)
        index.train(sample, 25, seed=1)
        bar.close()
        return index

    def ivf_flat():
        index = ivf(False)
        add_in_chunks(index, base, "IVF-Flat: adding")
        return index

    def ivf_pq():
        index = ivf(True)
        add_in_chunks(index, base, "IVF-PQ: adding")
        return index

    def refine():
        index = lumo.RefineIndex(ivf(True), 10)
        add_in_chunks(index, base, "Refine(IVF-PQ): adding")
        return index

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, build in [("Flat", flat), ("IVF-Flat", ivf_flat), ("IVF-PQ", ivf_pq),
                            ("Refine(IVF-PQ)", refine)]:
            t0 = time.perf_counter()
            index = build()
            build_s = time.perf_counter() - t0
            ids, dists, qps = query_in_chunks(index, queries, f"{name}: querying")
            path = os.path.join(tmp, f"{name}.idx")
            index.save(path)
            size = os.path.getsize(path)
            loaded = lumo.load(path)
            ids2, dists2 = loaded.batch_query(queries, K)
            same = type(loaded) is type(index) and np.array_equal(ids, ids2) and np.array_equal(dists, dists2)
            rows.append((name, recall_at(ids, gt), qps, build_s, size / n, size, same))
            del index, loaded

    print()
    print(f"| index | recall@{K} | queries/s | build s | bytes/vector | file MiB | reload matches |")
    print("|---|---|---|---|---|---|---|")
    for name, rec, qps, build_s, bpv, size, same in rows:
        print(f"| {name} | {rec:.3f} | {qps:,.0f} | {build_s:.1f} | {bpv:.1f} | {size / 2**20:.1f} | {'yes' if same else 'NO'} |")
    print(f"\n(nlist {args.nlist}, nprobe {args.nprobe}, PQ 16 x 256, k_factor 10; IVF trained on "
          f"{len(sample):,} sampled vectors for 25 iterations; bytes/vector from the saved file)")
    if not all(r[-1] for r in rows):
        sys.exit("a reloaded index answered differently")


if __name__ == "__main__":
    main()
