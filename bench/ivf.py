#!/usr/bin/env python3
"""Inverted files: lumo IVF-Flat and IVF-PQ against faiss IndexIVFFlat and IndexIVFPQ.

On the standard set (200,000 x 128): nlist=1024 coarse centroids trained with 25
k-means iterations on 50,000 base vectors sampled with a fixed seed; IVF-PQ stores
M=16, K=256 codes of the residuals. Both libraries get the same sample, nlist,
nprobe, M and iteration counts.

Prints, per index kind and thread count, recall@10 and queries per second
(batch query of all queries, median of repeats; lumo and faiss runs alternate, and
"x faiss" is the median of the per-round ratios) for nprobe in 1..64 next to faiss and
the published profile of this data set; then training time, adding time and bytes per
stored vector (saved file size / n, and the RSS growth while building).

Usage: ivf.py [--n 200000] [--nprobe 1 2 4 8 16 32 64] [--threads 1 2] [--repeats 3]
              [--build-repeats 3] [--kinds flat pq] [--json FILE]
"""
import argparse
import statistics
import sys

import numpy as np

import common
import methods

# recall@10 that a widely used implementation reaches on this generated set (its published
# profile):
# nlist 1024, 25 iterations on 50,000 training points.
REFERENCE = {
    "flat": {1: 0.49, 4: 0.74, 8: 0.83, 16: 0.89, 64: 0.98},
    "pq": {1: 0.37, 8: 0.53, 64: 0.57},
}


def training_sample(base, size, seed):
    rng = np.random.default_rng(seed)
    size = min(size, base.shape[0])
    return np.ascontiguousarray(base[np.sort(rng.choice(base.shape[0], size, replace=False))])


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=3)
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--iters", type=int, default=25)
    ap.add_argument("--train-size", type=int, default=50_000)
    ap.add_argument("--train-seed", type=int, default=1234,
                    help="seed of the training sample and of k-means (default 1234)")
    ap.add_argument("--pq", type=int, nargs=2, default=[16, 256], metavar=("M", "K"))
    ap.add_argument("--nprobe", type=int, nargs="+", default=[1, 2, 4, 8, 16, 32, 64])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2],
                    help="query thread counts (default 1 2)")
    ap.add_argument("--build-threads", type=int, default=2,
                    help="engine threads while training and adding (default 2)")
    ap.add_argument("--build-blas", default="auto",
                    help="OpenBLAS threads while building; 'auto' leaves it alone (default)")
    ap.add_argument("--build-repeats", type=int, default=3,
                    help="train+add runs per index; medians reported (default 3)")
    ap.add_argument("--kinds", nargs="+", default=["flat", "pq"], choices=["flat", "pq"])
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    common.apply_common_args(args)

    base, queries, gt = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    k = args.k
    sample = training_sample(base, args.train_size, args.train_seed)
    build_blas = None if args.build_blas == "auto" else int(args.build_blas)
    standard = (n, d, len(queries), args.seed) == tuple(common.STANDARD.values()) \
        and args.nlist == 1024 and args.iters == 25 and len(sample) == 50_000 and k == 10
    env = common.environment()
    common.print_environment(env)
    print(f"# data: base {n:,} x {d}, {len(queries):,} queries, k={k}; nlist={args.nlist}, "
          f"{args.iters} iterations on {len(sample):,} sampled vectors; PQ M={args.pq[0]} "
          f"K={args.pq[1]}")
    print(f"# build: {args.build_threads} engine threads, BLAS {args.build_blas}, median of "
          f"{args.build_repeats} builds; queries: median of {args.repeats} repeats, BLAS "
          "threads = query threads")

    payload = {"environment": env, "n": n, "d": d, "nq": len(queries), "k": k,
               "nlist": args.nlist, "iters": args.iters, "train_size": len(sample),
               "pq": args.pq, "repeats": args.repeats, "kinds": {}}
    build_rows = []

    for kind in args.kinds:
        pq = tuple(args.pq) if kind == "pq" else None
        label = f"IVF-PQ (M={pq[0]}, K={pq[1]})" if pq else "IVF-Flat"
        make = {
            "lumo": lambda: methods.LumoIVF(args.nlist, pq, args.iters, args.train_seed),
            "faiss": lambda: methods.FaissIVF(args.nlist, pq, args.iters, args.train_seed),
        }

        # Build: alternate the libraries so that both see the same machine load.
        common.wait_for_quiet(f"{label} builds")
        common.set_engine_threads(args.build_threads)
        builds = {lib: [] for lib in make}
        kept = {}
        with common.blas_threads(build_blas):
            for rep in range(args.build_repeats):
                for lib, factory in make.items():
                    if lib in kept:
                        kept[lib].close()
                    m = factory()
                    m.build(base, sample)
                    builds[lib].append(m)
                    kept[lib] = m
        build_info = {}
        for lib, runs in builds.items():
            m = kept[lib]
            fb = m.file_bytes()
            info = {
                "train_s": statistics.median(r.train_s for r in runs),
                "add_s": statistics.median(r.add_s for r in runs),
                "train_runs_s": [r.train_s for r in runs],
                "add_runs_s": [r.add_s for r in runs],
                "file_bytes": fb,
                "add_rss_delta_bytes": m.add_rss_delta,
                "build_rss_delta_bytes": m.build_rss_delta,
                "peak_rss_delta_bytes": m.peak_rss_delta,
            }
            build_info[lib] = info
            build_rows.append([label, lib, info["train_s"], info["add_s"], fb / n,
                               m.add_rss_delta / n, m.peak_rss_delta / 2**20])

        # Query sweep.
        rows, sweep = [], []
        for t in args.threads:
            common.wait_for_quiet(f"{label} queries, {t} threads")
            common.set_engine_threads(t)
            with common.blas_threads(t):
                for nprobe in args.nprobe:
                    res = {}
                    for lib, m in kept.items():
                        m.set_param(nprobe)
                        ids = m.search(queries, k)   # also the warm-up run
                        res[lib] = {"recall": common.recall_at_k(ids, gt, k)}
                    # lumo and faiss alternate run by run, so both see the same machine.
                    timings = common.time_interleaved(
                        {lib: (lambda m=m: m.search(queries, k)) for lib, m in kept.items()},
                        repeats=args.repeats, warmup=0, threads=t)
                    for lib, timing in timings.items():
                        res[lib].update(qps=len(queries) / timing.median, timing=timing)
                    ratio = common.ratio_median(timings["lumo"], timings["faiss"])
                    ref = REFERENCE[kind].get(nprobe) if standard else None
                    rows.append([nprobe, t, res["lumo"]["recall"], res["faiss"]["recall"],
                                 ref if ref is not None else "-",
                                 res["lumo"]["recall"] - res["faiss"]["recall"],
                                 res["lumo"]["qps"], res["faiss"]["qps"], ratio,
                                 common.cores_label(res["lumo"]["timing"]),
                                 common.cores_label(res["faiss"]["timing"])])
                    sweep.append({"nprobe": nprobe, "threads": t, "reference_recall": ref,
                                  "qps_ratio_lumo_to_faiss": ratio, **res})
        common.print_table(["nprobe", "threads", f"lumo R@{k}", f"faiss R@{k}", "reference R@10",
                            "lumo - faiss", "lumo QPS", "faiss QPS", "x faiss",
                            "lumo cores (others)", "faiss cores (others)"], rows,
                           title=f"{label}, nlist={args.nlist}: recall and batch QPS")
        payload["kinds"][kind] = {"build": build_info, "sweep": sweep}
        for m in kept.values():
            m.close()

    common.print_table(["index", "library", "train s", "add s", "file bytes/vector",
                        "add: RSS bytes/vector", "build: peak RSS delta MiB"], build_rows,
                       title="Building (median of builds) and memory")
    if args.json:
        common.write_json(args.json, payload)


if __name__ == "__main__":
    sys.exit(main())
