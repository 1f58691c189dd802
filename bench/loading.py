#!/usr/bin/env python3
"""Loading: lumo.load and lumo.from_bytes against reading the file and faiss.read_index.

For each kind (Flat, IVF-PQ, graph) the index is built once on the chosen set and saved
by both libraries; then, alternating, each round times: reading lumo's file into memory
(the floor), lumo.load(path), lumo.from_bytes(bytes already in memory), and
faiss.read_index of faiss's file of the same index. Files are read from the page cache
(every file is read once before timing). Medians and per-round ratios.

Usage: loading.py [--set standard|wide] [--repeats 5] [--kinds flat ivfpq hnsw]
"""
import argparse
import os
import tempfile

import common


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=5)
    ap.add_argument("--kinds", nargs="+", default=["flat", "ivfpq", "hnsw"],
                    choices=["flat", "ivfpq", "hnsw"])
    ap.add_argument("--hnsw-rows", type=int, default=50_000,
                    help="rows of the graph (built by both libraries; default 50,000)")
    args = ap.parse_args()
    common.apply_common_args(args)

    import faiss
    import lumo

    base, _, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    common.print_environment()
    print(f"# data: {n:,} x {d}; {lumo.num_threads()} engine threads; median of "
          f"{args.repeats} alternating rounds; files in the page cache")

    def build(kind):
        if kind == "flat":
            ours = lumo.FlatIndex(d)
            ours.add(base)
            theirs = faiss.IndexFlatL2(d)
            theirs.add(base)
        elif kind == "ivfpq":
            ours = lumo.IVFIndex(d, 1024, 16)
            ours.enable_pq(16)
            ours.train(base[:50_000], max_iters=10, seed=1)
            ours.add(base)
            quantizer = faiss.IndexFlatL2(d)
            theirs = faiss.IndexIVFPQ(quantizer, d, 1024, 16, 8)
            theirs.referenced_objects = [quantizer]  # kept alive with the index
            theirs.cp.niter = 10
            theirs.train(base[:50_000])
            theirs.add(base)
        else:
            rows = base[: args.hnsw_rows]
            ours = lumo.HNSWIndex(d, m=16, ef_construction=40, seed=1)
            ours.add(rows)
            theirs = faiss.IndexHNSWFlat(d, 16)
            theirs.hnsw.efConstruction = 40
            theirs.add(rows)
        return ours, theirs

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds:
            ours, theirs = build(kind)
            path = os.path.join(tmp, f"{kind}.lumo")
            fpath = os.path.join(tmp, f"{kind}.faiss")
            ours.save(path)
            faiss.write_index(theirs, fpath)
            del ours, theirs
            with open(path, "rb") as f:
                image = f.read()
            with open(fpath, "rb") as f:
                f.read()

            def read():
                with open(path, "rb") as f:
                    f.read()

            t = common.time_interleaved({
                "read": read,
                "load": lambda: lumo.load(path),
                "from_bytes": lambda: lumo.from_bytes(image),
                "faiss": lambda: faiss.read_index(fpath),
            }, repeats=args.repeats, warmup=1)
            rows.append([kind, os.path.getsize(path) / 2**20, t["read"].median,
                         t["load"].median, t["from_bytes"].median, t["faiss"].median,
                         common.ratio_median(t["read"], t["load"]),
                         common.ratio_median(t["faiss"], t["load"]),
                         max(x.spread for x in t.values())])
            del image
    common.print_table(["kind", "file MiB", "read s", "lumo.load s", "from_bytes s",
                        "faiss read_index s", "load / read", "load / faiss", "spread"], rows,
                       title="Loading")


if __name__ == "__main__":
    main()
