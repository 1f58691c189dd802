#!/usr/bin/env python3
"""Training with two builds of lumo, side by side: k-means and PQ codebooks, alternating.

A build is a directory holding a `lumo` package, for example
`pip install --no-deps --no-build-isolation --target DIR .` run in two checkouts. Every
run is a fresh interpreter with that directory first on sys.path; runs alternate between
the builds. The table gives medians of the timed training calls, the ratio of each build
to the first, and whether the seeded results are identical to the first build's (a
digest of the trained IVF index's bytes; of PQ codes and an ADC table).

  * k-means: IVFIndex(d, k).train on the first --train vectors (k=1024, 25 iterations);
  * PQ: PQCodebook(d, 16, 256).train on the same vectors (25 iterations).

Threads: "1" is lumo.set_num_threads(1) with OPENBLAS_NUM_THREADS=1; "2" is
lumo.set_num_threads(2) with OpenBLAS left to its default (one thread per core).

Usage: train_builds.py BUILD_A BUILD_B [--names before after] [--sets standard wide]
                       [--threads 1 2] [--repeats 3] [--json FILE]
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys

import common

SETS = {"standard": dict(n=200_000, d=128), "wide": dict(n=130_000, d=384)}


def worker(args):
    sys.path.insert(0, args.worker)
    import numpy as np
    import time

    import lumo

    base, _, _ = common.load_dataset(args.n, args.d, common.STANDARD["nq"], args.seed)
    x = np.ascontiguousarray(base[: args.train])
    lumo.set_num_threads(args.threads)
    if args.task == "kmeans":
        index = lumo.IVFIndex(args.d, args.k, 1)
        start = time.perf_counter()
        index.train(x, max_iters=args.iters, seed=args.train_seed)
        seconds = time.perf_counter() - start
        digest = hashlib.sha256(index.to_bytes()).hexdigest()
    else:
        pq = lumo.PQCodebook(args.d, args.pq_m, args.pq_ksub)
        start = time.perf_counter()
        pq.train(x, max_iters=args.iters, seed=args.train_seed)
        seconds = time.perf_counter() - start
        h = hashlib.sha256()
        for row in x[:2000]:
            h.update(pq.encode(row).tobytes())
        h.update(pq.compute_adc_table(x[0]).tobytes())
        digest = h.hexdigest()
    print(json.dumps({"seconds": seconds, "digest": digest[:16], "lumo": lumo.__file__}))


def run_once(build, task, set_name, threads, args):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if threads == 1:
        env["OPENBLAS_NUM_THREADS"] = "1"
    shape = SETS[set_name]
    cmd = [sys.executable, __file__, "--worker", build, "--task", task, "--threads",
           str(threads), "--n", str(shape["n"]), "--d", str(shape["d"])]
    for opt in ("train", "k", "iters", "pq_m", "pq_ksub", "train_seed", "seed"):
        cmd += [f"--{opt.replace('_', '-')}", str(getattr(args, opt))]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    if not result["lumo"].startswith(os.path.abspath(build)):
        raise RuntimeError(f"{build}: imported lumo from {result['lumo']}")
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="*", help="directories holding a lumo package")
    ap.add_argument("--names", nargs="*", default=None, help="a label per build")
    ap.add_argument("--sets", nargs="+", default=["standard", "wide"], choices=sorted(SETS))
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    ap.add_argument("--tasks", nargs="+", default=["kmeans", "pq"], choices=["kmeans", "pq"])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--train", type=int, default=50_000, help="training vectors")
    ap.add_argument("--k", type=int, default=1024)
    ap.add_argument("--iters", type=int, default=25)
    ap.add_argument("--pq-m", type=int, default=16)
    ap.add_argument("--pq-ksub", type=int, default=256)
    ap.add_argument("--train-seed", type=int, default=1234)
    ap.add_argument("--seed", type=int, default=common.STANDARD["seed"], help="data seed")
    ap.add_argument("--json", default=None)
    # Internal: one timed run inside a fresh interpreter.
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--task", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--d", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        args.threads = args.threads[0]
        return worker(args)
    if len(args.builds) < 2:
        ap.error("give two or more build directories")
    names = args.names or [os.path.basename(os.path.normpath(b)) for b in args.builds]

    for set_name in args.sets:  # generate the data once, outside any timing
        common.ensure_dataset(SETS[set_name]["n"], SETS[set_name]["d"], seed=args.seed)
    print(f"# k-means k={args.k}, PQ {args.pq_m} x {args.pq_ksub}, {args.iters} iterations, "
          f"on the first {args.train:,} vectors; median of {args.repeats}; seed "
          f"{args.train_seed}")
    rows, results = [], []
    for set_name in args.sets:
        for task in args.tasks:
            for threads in args.threads:
                runs = {b: [] for b in args.builds}
                for _ in range(args.repeats):
                    for b in args.builds:  # alternate builds within each repeat
                        runs[b].append(run_once(b, task, set_name, threads, args))
                first = args.builds[0]
                ref = statistics.median(r["seconds"] for r in runs[first])
                for b, name in zip(args.builds, names):
                    med = statistics.median(r["seconds"] for r in runs[b])
                    digests = {r["digest"] for r in runs[b]}
                    same = digests == {r["digest"] for r in runs[first]}
                    rows.append((set_name, task, threads, name, med, med / ref,
                                 "yes" if same else "NO", len(digests) == 1))
                    results.append(dict(set=set_name, task=task, threads=threads, build=name,
                                        seconds=[r["seconds"] for r in runs[b]],
                                        digests=sorted(digests)))
                    print("| " + " | ".join(str(c) if not isinstance(c, float) else
                                            f"{c:.3f}" for c in rows[-1]) + " |", flush=True)
    print("\n| set | task | threads | build | median s | ratio | same result as first | "
          "repeatable |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(f"| {row[0]} | {row[1]} | {row[2]} | {row[3]} | {row[4]:.2f} | {row[5]:.2f} | "
              f"{row[6]} | {'yes' if row[7] else 'NO'} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"environment": common.environment(), "results": results}, f, indent=2,
                      default=str)


if __name__ == "__main__":
    main()
