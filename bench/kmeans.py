#!/usr/bin/env python3
"""Training: lumo k-means and PQ codebooks against faiss, with thread settings spelled out.

Data: the generated set with --n 100000 (100,000 x 128 by default).
  * k-means: lumo.kmeans(data, k, max_iters=iters, seed=seed) (the training of an IVF
    index's lists) against faiss.Kmeans(d, k, niter=iters)
    on the same data (k=1024, 25 iterations by default); reports time and, for faiss,
    the final objective.
  * PQ training: PQCodebook(d, 16, 256).train on the first 50,000 vectors against
    faiss.ProductQuantizer(d, 16, 8).train (25 iterations each).
  * PQ encoding: faiss compute_codes on the whole set in one call, and both libraries one
    vector per call from Python (lumo's PQCodebook.encode takes one vector).

Threads. Each row names two counts: "engine" is lumo.set_num_threads (and
faiss.omp_set_num_threads for faiss); "BLAS" is the OpenBLAS pool, set through
threadpoolctl. OpenBLAS keeps its own threads whatever the engine count is, so "auto"
(left alone: one per core) with 1 engine thread still uses every core in the matrix
products of k-means assignment.

Usage: kmeans.py [--n 100000] [--k 1024] [--iters 25] [--repeats 3]
                 [--configs 1/1 1/auto 2/1 2/auto] [--json FILE]
"""
import argparse
import os
import sys

import numpy as np

import common


def parse_config(text):
    engine, _, blas = text.partition("/")
    return int(engine), (None if blas in ("", "auto") else int(blas))


def blas_label(blas):
    return "auto" if blas is None else str(blas)


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=3, n=100_000)
    ap.add_argument("--k", type=int, default=1024, help="k-means clusters (default 1024)")
    ap.add_argument("--iters", type=int, default=25, help="k-means iterations (default 25)")
    ap.add_argument("--train-seed", type=int, default=1234)
    ap.add_argument("--pq-m", type=int, default=16, help="PQ subspaces (default 16)")
    ap.add_argument("--pq-ksub", type=int, default=256, help="centroids per subspace")
    ap.add_argument("--pq-train", type=int, default=50_000, help="PQ training vectors")
    ap.add_argument("--encode", type=int, default=20_000,
                    help="vectors encoded one call at a time (default 20,000)")
    ap.add_argument("--configs", nargs="+", default=["1/1", "1/auto", "2/1", "2/auto"],
                    help="ENGINE/BLAS thread pairs; BLAS 'auto' leaves OpenBLAS alone")
    ap.add_argument("--skip", nargs="*", default=[], choices=["kmeans", "pq", "encode"])
    args = ap.parse_args()
    common.apply_common_args(args)

    import faiss
    import lumo

    data, _, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = data.shape
    pq_data = np.ascontiguousarray(data[: args.pq_train])
    configs = [parse_config(c) for c in args.configs]
    env = common.environment()
    common.print_environment(env)
    print(f"# data: {n:,} x {d}; k-means k={args.k}, {args.iters} iterations; PQ "
          f"M={args.pq_m}, K={args.pq_ksub} on {len(pq_data):,} vectors; "
          f"median of {args.repeats} repeats")
    for line in common.blas_report():
        print(f"#   loaded: {line}")

    results = []
    rows = []
    ratios = []  # (engine, blas, per-round median of lumo time / faiss time, load)

    def record(task, lib, engine, blas, timing, extra=None, ref=None):
        entry = {"task": task, "library": lib, "engine_threads": engine,
                 "blas_threads": blas_label(blas), "timing": timing, **(extra or {})}
        results.append(entry)
        rows.append([task, lib, engine, blas_label(blas), timing.median,
                     (timing.median / ref.median) if ref else 1.0, timing.spread,
                     common.cores_label(timing)])

    for engine, blas in configs:
        busy = None if blas is None else max(engine, blas)   # cores the run may use
        common.wait_for_quiet(f"training, {engine}/{blas_label(blas)} threads")
        common.set_engine_threads(engine)
        with common.blas_threads(blas):
            if "kmeans" not in args.skip:
                objs = []

                def lumo_kmeans():
                    lumo.kmeans(data, args.k, max_iters=args.iters, seed=args.train_seed)

                def faiss_kmeans():
                    km = faiss.Kmeans(d, args.k, niter=args.iters, seed=args.train_seed,
                                      verbose=False)
                    km.train(data)
                    objs.append(km.obj[-1])
                # Alternating runs, so that both libraries see the same machine state.
                t = common.time_interleaved({"lumo": lumo_kmeans, "faiss": faiss_kmeans},
                                            repeats=args.repeats, warmup=0, threads=busy)
                t_lumo, t_faiss = t["lumo"], t["faiss"]
                record(f"k-means k={args.k}", "lumo", engine, blas, t_lumo, ref=t_faiss)
                record(f"k-means k={args.k}", "faiss", engine, blas, t_faiss,
                       {"objective": float(np.median(objs))})
                ratios.append((engine, blas, common.ratio_median(t_faiss, t_lumo),
                               os.getloadavg()[0]))

            if "pq" not in args.skip:
                def lumo_pq(cb):
                    cb.train(pq_data, args.iters, args.train_seed)
                t_lumo = common.time_repeats(
                    lumo_pq, repeats=args.repeats, warmup=0, threads=busy,
                    setup=lambda: lumo.PQCodebook(d, args.pq_m, args.pq_ksub))

                def make_faiss_pq():
                    pq = faiss.ProductQuantizer(d, args.pq_m, int(np.log2(args.pq_ksub)))
                    pq.cp.niter = args.iters
                    pq.cp.seed = args.train_seed
                    return pq
                t_faiss = common.time_repeats(lambda pq: pq.train(pq_data),
                                              repeats=args.repeats, warmup=0, threads=busy,
                                              setup=make_faiss_pq)
                record(f"PQ train M={args.pq_m}", "lumo", engine, blas, t_lumo, ref=t_faiss)
                record(f"PQ train M={args.pq_m}", "faiss", engine, blas, t_faiss)

    common.print_table(["task", "library", "engine thr", "BLAS thr", "seconds", "x faiss",
                        "run spread", "cores used (others)"], rows,
                       title="Training (median wall time)")
    for engine, blas, r, load in ratios:
        print(f"# k-means {engine}/{blas_label(blas)} threads: lumo / faiss per round, median "
              f"{r:.3f}; load average after {load:.2f}")

    if "encode" not in args.skip:
        cb = lumo.PQCodebook(d, args.pq_m, args.pq_ksub)
        cb.train(pq_data, args.iters, args.train_seed)
        fpq = faiss.ProductQuantizer(d, args.pq_m, int(np.log2(args.pq_ksub)))
        fpq.cp.niter = args.iters
        fpq.cp.seed = args.train_seed
        fpq.train(pq_data)

        enc = data[: args.encode]
        common.set_engine_threads(1)
        t_lumo_call = common.time_calls(cb.encode, list(enc), repeats=args.repeats)
        enc2 = [v[None, :] for v in enc]
        t_faiss_call = common.time_calls(fpq.compute_codes, enc2, repeats=args.repeats)

        # Agreement of the two codebooks' reconstruction error (sanity, not speed).
        lumo_codes = np.stack([cb.encode(v) for v in enc[:2000]])
        faiss_codes = fpq.compute_codes(enc[:2000])
        lumo_err = _pq_error(enc[:2000], lumo_codes, cb, args)
        faiss_err = float(((fpq.decode(faiss_codes) - enc[:2000]) ** 2).sum(1).mean())

        enc_rows = [["lumo PQCodebook.encode, 1 vector/call", 1, "-",
                     1 / t_lumo_call.median, t_lumo_call.median * 1e6,
                     common.cores_label(t_lumo_call)],
                    ["faiss compute_codes, 1 vector/call", 1, "-",
                     1 / t_faiss_call.median, t_faiss_call.median * 1e6,
                     common.cores_label(t_faiss_call)]]
        enc_results = {"lumo_per_call": t_lumo_call, "faiss_per_call": t_faiss_call,
                       "faiss_batch": [], "lumo_mean_sq_error": lumo_err,
                       "faiss_mean_sq_error": faiss_err}
        for engine, blas in configs:
            common.set_engine_threads(engine)
            with common.blas_threads(blas):
                t = common.time_repeats(lambda: fpq.compute_codes(data), repeats=args.repeats,
                                        threads=None if blas is None else max(engine, blas))
            enc_rows.append([f"faiss compute_codes, {n:,} vectors/call", engine,
                             blas_label(blas), n / t.median, t.median / n * 1e6,
                             common.cores_label(t)])
            enc_results["faiss_batch"].append({"engine_threads": engine,
                                               "blas_threads": blas_label(blas), "timing": t})
        common.print_table(["encode", "engine thr", "BLAS thr", "vectors/s", "us/vector",
                            "cores used (others)"],
                           enc_rows, title=f"PQ encoding (M={args.pq_m}, K={args.pq_ksub})")
        print(f"# mean squared reconstruction error on 2,000 training vectors: "
              f"lumo {lumo_err:.4g}, faiss {faiss_err:.4g}")
        print("# lumo has no batch encode in Python; IVF-PQ add encodes in parallel "
              "batches (see ivf.py add time)")
        results.append({"task": "encode", **enc_results})

    if args.json:
        common.write_json(args.json, {"environment": env, "n": n, "d": d, "k": args.k,
                                      "iters": args.iters, "repeats": args.repeats,
                                      "results": results})


def _pq_error(x, codes, cb, args):
    """Mean squared error of lumo codes, from the ADC table of each vector against its code.

    distance_adc(compute_adc_table(x), encode(x)) is the squared distance from x to its
    reconstruction, so no access to the centroids is needed.
    """
    errs = [cb.distance_adc(cb.compute_adc_table(v), c) for v, c in zip(x, codes)]
    return float(np.mean(errs))


if __name__ == "__main__":
    sys.exit(main())
