#!/usr/bin/env python3
"""Exact search: lumo FlatIndex against the memory bound and faiss IndexFlatL2.

On the standard set (200,000 x 128 by default) it prints
  * the read bandwidth of this machine, measured in the same run (NumPy reductions
    over the base array, 1 and 2 threads), and the time one pass over N x D floats
    takes at that rate: the floor for a single exact query;
  * single-query latency (one query per call, k=10) of lumo and faiss, and its ratio
    to that floor;
  * batch throughput (batch_query / search on all queries, k=10) with 1 and 2
    threads for both libraries, and recall@10 against the exact ground truth.

Usage: flat.py [--n 200000] [--repeats 3] [--single 200] [--threads 1 2] [--json FILE]
"""
import argparse
import concurrent.futures
import sys

import numpy as np

import common


def read_bandwidth(base, threads, repeats):
    """Bytes per second of NumPy reductions over `base` split across `threads` threads.

    Two reductions (sum, max) are timed and the faster is kept: both are streaming
    SIMD loops, so the faster one is the better estimate of what memory delivers.
    """
    flat = base.reshape(-1)
    parts = np.array_split(flat, threads)
    best = None
    for reduce in (np.add.reduce, np.maximum.reduce):
        if threads == 1:
            def run():
                reduce(flat)
        else:
            pool = concurrent.futures.ThreadPoolExecutor(threads)

            def run():
                list(pool.map(reduce, parts))
        t = common.time_repeats(run, repeats=max(5, repeats), warmup=1, threads=threads)
        if threads > 1:
            pool.shutdown()
        if best is None or t.median < best.median:
            best = t
    return flat.nbytes / best.median, best


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=3)
    ap.add_argument("--single", type=int, default=200,
                    help="queries timed one at a time per repeat (default 200)")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2],
                    help="thread counts for the batch figures (default 1 2)")
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    common.apply_common_args(args)

    import faiss
    import lumo

    base, queries, gt = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    k = args.k
    env = common.environment()
    common.print_environment(env)
    print(f"# data: base {n:,} x {d}, {len(queries):,} queries, k={k}, "
          f"median of {args.repeats} repeats")

    # Build both indexes (lumo: add; faiss: add).
    with common.MemoryDelta() as mem_lumo:
        index = lumo.FlatIndex(d)
        index.add(base)
    with common.MemoryDelta() as mem_faiss:
        findex = faiss.IndexFlatL2(d)
        findex.add(base)

    # Memory bound: one pass over the base array.
    common.wait_for_quiet("bandwidth and single queries")
    pass_bytes = base.nbytes
    bw = {}
    for t in sorted(set([1] + args.threads)):
        bw[t], _ = read_bandwidth(base, t, args.repeats)
    floor_1 = pass_bytes / bw[1]

    # Single-query latency, one thread.
    common.set_engine_threads(1)
    single = queries[: args.single]
    lat_lumo = common.time_calls(lambda q: index.query(q, k), list(single), repeats=args.repeats)
    single2 = [q[None, :] for q in single]
    lat_faiss = common.time_calls(lambda q: findex.search(q, k), single2, repeats=args.repeats)

    rows = [
        ["read bandwidth, 1 thread (NumPy reduction)", f"{bw[1] / 1e9:.2f} GB/s", ""],
        *[[f"read bandwidth, {t} threads", f"{bw[t] / 1e9:.2f} GB/s", ""]
          for t in bw if t != 1],
        [f"one pass over N x D floats ({pass_bytes / 1e6:.1f} MB) at 1-thread bandwidth",
         f"{floor_1 * 1e3:.2f} ms", "1.00"],
        ["lumo FlatIndex.query, 1 query", f"{lat_lumo.median * 1e3:.2f} ms",
         f"{lat_lumo.median / floor_1:.2f}"],
        ["faiss IndexFlatL2.search, 1 query", f"{lat_faiss.median * 1e3:.2f} ms",
         f"{lat_faiss.median / floor_1:.2f}"],
    ]
    common.print_table(["single query (k=%d)" % k, "median", "x memory floor"], rows,
                       title="Single-query latency vs. memory bandwidth")

    # Batch throughput.
    batch_rows, batch = [], []
    for t in args.threads:
        common.wait_for_quiet(f"batch, {t} threads")
        common.set_engine_threads(t)
        with common.blas_threads(t):
            ids_l, _ = index.batch_query(queries, k)
            _, ids_f = findex.search(queries, k)
            timings = common.time_interleaved(
                {"lumo": lambda: index.batch_query(queries, k),
                 "faiss": lambda: findex.search(queries, k)},
                repeats=args.repeats, warmup=0, threads=t)
        t_l, t_f = timings["lumo"], timings["faiss"]
        qps_l = len(queries) / t_l.median
        qps_f = len(queries) / t_f.median
        ratio = common.ratio_median(t_l, t_f)
        rec_l = common.recall_at_k(ids_l, gt, k)
        rec_f = common.recall_at_k(ids_f, gt, k)
        # Memory floor for the lumo design: every query streams the whole base once.
        floor_qps = bw[t] / pass_bytes
        batch_rows.append(["lumo FlatIndex", t, rec_l, qps_l, floor_qps, ratio,
                           t_l.spread, common.cores_label(t_l)])
        batch_rows.append(["faiss IndexFlatL2", t, rec_f, qps_f, floor_qps, 1.0, t_f.spread,
                           common.cores_label(t_f)])
        batch.append({"threads": t, "qps_ratio_lumo_to_faiss": ratio,
                      "lumo": {"recall": rec_l, "qps": qps_l, "timing": t_l},
                      "faiss": {"recall": rec_f, "qps": qps_f, "timing": t_f},
                      "one_pass_per_query_qps": floor_qps})
    common.print_table(["index", "threads", f"recall@{k}", "QPS", "QPS if 1 pass/query",
                        "x faiss", "run spread", "cores used (others)"], batch_rows,
                       title=f"Batch queries ({len(queries):,} at once)")

    mem_rows = [
        ["lumo FlatIndex", mem_lumo.delta / n, mem_lumo.peak_delta / 2**20,
         common.file_bytes(index.save) / n],
        ["faiss IndexFlatL2", mem_faiss.delta / n, mem_faiss.peak_delta / 2**20,
         common.file_bytes(lambda p: faiss.write_index(findex, p)) / n],
    ]
    common.print_table(["index", "RSS bytes/vector", "peak RSS delta MiB (add)",
                        "file bytes/vector"], mem_rows, title="Memory")

    if args.json:
        common.write_json(args.json, {
            "environment": env, "n": n, "d": d, "nq": len(queries), "k": k,
            "repeats": args.repeats, "bandwidth_bytes_per_s": bw,
            "one_pass_s": floor_1,
            "single_query": {"lumo": lat_lumo, "faiss": lat_faiss,
                             "queries_per_repeat": len(single)},
            "batch": batch,
            "memory": {"lumo_rss_delta": mem_lumo.delta, "faiss_rss_delta": mem_faiss.delta},
        })


if __name__ == "__main__":
    sys.exit(main())
