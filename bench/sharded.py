#!/usr/bin/env python3
"""Fan-out cost: lumo.distributed.ShardedIndex with 1, 2 and 4 shards against the same
index used directly, on one machine.

For each index kind (Flat; IVF-PQ nlist 1024, nprobe 16, M=16, trained once on 50,000
sampled vectors and shared by every shard) and each thread count it times batch_query
of all queries (k=10) on the direct index and on the sharded ones, alternating, and
prints queries per second, the speed relative to direct, and recall@10. Shards run in
Ray actors on a local cluster started here; every shard process gets the same thread
count (engine and BLAS) as the direct index.

Usage: sharded.py [--n 200000] [--d 128] [--shards 1 2 4] [--threads 1 2]
                  [--kinds flat ivfpq] [--repeats 5] [--json FILE]
"""
import argparse
import functools
import time

import numpy as np

import common


def _pin_threads(threads):
    """Engine and BLAS threads of the calling process (a shard actor or this one)."""
    import lumo
    from threadpoolctl import threadpool_limits
    lumo.set_num_threads(threads)
    threadpool_limits(limits=threads, user_api="blas")


def flat_shard(d, threads):
    import lumo
    _pin_threads(threads)
    return lumo.FlatIndex(d, custom_ids=True)


def trained_shard(blob, threads):
    """An empty copy of one trained index: every shard starts from the same training."""
    import lumo
    _pin_threads(threads)
    return lumo.from_bytes(blob)


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    ap.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--kinds", nargs="+", default=["flat", "ivfpq"], choices=["flat", "ivfpq"])
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--single", type=int, default=200,
                    help="queries timed one at a time for the latency table (default 200)")
    args = ap.parse_args()
    common.apply_common_args(args)

    import lumo
    import ray
    from lumo.distributed import ShardedIndex

    base, queries, gt = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    ids = np.arange(n, dtype=np.int64)
    env = common.environment()
    common.print_environment(env)
    print(f"# data: base {n:,} x {d}, {len(queries):,} queries per batch, k={args.k}, "
          f"median of {args.repeats} alternating rounds")

    t0 = time.perf_counter()
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    ray_start = time.perf_counter() - t0
    print(f"# local Ray cluster started in {ray_start:.1f} s (ray {ray.__version__})")

    results, rows, lat_rows, sizes = [], [], [], []
    for kind in args.kinds:
        if kind == "ivfpq":
            trainer = lumo.IVFIndex(d, 1024, 16, custom_ids=True)
            trainer.enable_pq(16)
            sample = base[np.random.default_rng(0).choice(n, min(n, 50_000), replace=False)]
            t0 = time.perf_counter()
            trainer.train(sample, seed=1)
            train_s = time.perf_counter() - t0
            blob = trainer.to_bytes()
            print(f"# IVF-PQ trained in {train_s:.1f} s; {len(blob):,} bytes shipped per shard")
        for threads in args.threads:
            make = (functools.partial(flat_shard, d, threads) if kind == "flat"
                    else functools.partial(trained_shard, blob, threads))
            _pin_threads(threads)
            direct = make()
            direct.add(base, ids=ids)
            build = {}
            shards = {}
            for s in args.shards:
                t0 = time.perf_counter()
                index = ShardedIndex(make, s)
                index.add(base, ids)
                build[s] = time.perf_counter() - t0
                shards[s] = index
            answers = {"direct": direct.batch_query(queries, args.k)}
            for s, index in shards.items():
                answers[s] = index.batch_query(queries, args.k)
            common.wait_for_quiet(f"{kind}, {threads} threads")
            fns = {"direct": functools.partial(direct.batch_query, queries, args.k)}
            for s, index in shards.items():
                fns[s] = functools.partial(index.batch_query, queries, args.k)
            timings = common.time_interleaved(fns, repeats=args.repeats, warmup=1,
                                              threads=threads)
            for name, timing in timings.items():
                qps = len(queries) / timing.median
                rel = 1.0 if name == "direct" else common.ratio_median(timing, timings["direct"])
                recall = common.recall_at_k(answers[name][0], gt, args.k)
                same = (name == "direct"
                        or bool(np.array_equal(answers[name][1], answers["direct"][1])))
                label = "direct" if name == "direct" else f"{name} shard{'s' * (name > 1)}"
                rows.append([kind, threads, label, qps, rel, recall, "yes" if same else "no",
                             "-" if name == "direct" else f"{build[name]:.1f}",
                             timing.spread])
                results.append({"kind": kind, "threads": threads, "shards": name, "qps": qps,
                                "x_direct": rel, "recall": recall, "same_distances": same,
                                "build_s": build.get(name), "timing": timing})
            # One query per call: the round trip through the actors, and its tail.
            single = queries[: args.single]
            for name, index in [("direct", direct), *shards.items()]:
                lat = []
                for q in single:
                    t0 = time.perf_counter()
                    index.query(q, args.k)
                    lat.append(time.perf_counter() - t0)
                p50, p99 = np.percentile(np.array(lat) * 1e3, [50, 99])
                label = "direct" if name == "direct" else f"{name} shard{'s' * (name > 1)}"
                lat_rows.append([kind, threads, label, p50, p99])
                results.append({"kind": kind, "threads": threads, "shards": name,
                                "single_query_ms_p50": p50, "single_query_ms_p99": p99})
            sizes.append([kind, len(direct.to_bytes()) / n])
            for index in shards.values():
                index.close()
            del direct
    common.print_table(["index", "threads", "shards", "QPS", "x direct", f"recall@{args.k}",
                        "same distances", "add s", "run spread"], rows,
                       title=f"batch_query of {len(queries):,} queries, {n:,} x {d}")
    common.print_table(["index", "threads", "shards", "p50 ms", "p99 ms"], lat_rows,
                       title=f"query() one vector at a time ({args.single} queries)")
    common.print_table(["index", "bytes per vector (index image)"], sizes[::len(args.threads)],
                       title="size")
    if args.json:
        common.write_json(args.json, {"environment": env, "ray_start_s": ray_start,
                                      "results": results})
    ray.shutdown()


if __name__ == "__main__":
    main()
