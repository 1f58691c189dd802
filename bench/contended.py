#!/usr/bin/env python3
"""Training, adding and exact batches while another process keeps one core busy.

Each round times every case at every thread count twice, once on a quiet machine and
once with a busy loop (a separate process pinned to core 0) running; the order of the two
flips each round. Engine and BLAS threads are both limited to the thread count. Cases:
IVF-Flat train + add of the base, IVF-PQ 16x256 train + add, and a Flat batch of all
queries. Prints, per case and thread count, the median seconds quiet and busy and
busy / quiet (the price of sharing a core; 2 would be a fair share of half a core).

Run it for two builds by putting each first on PYTHONPATH (pip install --target DIR).

Usage: contended.py [--set standard] [--threads 1 2] [--rounds 3] [--iters 10]
                    [--cases ivf ivfpq flat]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import common

NLIST, TRAIN_SIZE, SEED = 1024, 50_000, 1234


def busy_loop():
    proc = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    os.sched_setaffinity(proc.pid, {0})
    time.sleep(0.2)
    return proc


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--set", choices=sorted(common.SETS), default="standard")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--iters", type=int, default=10)
    ap.add_argument("--cases", nargs="+", default=["ivf", "ivfpq", "flat"],
                    choices=["ivf", "ivfpq", "flat"])
    args = ap.parse_args()

    import lumo

    shape = common.SETS[args.set]
    base, queries, _ = common.load_dataset(shape["n"], shape["d"], shape["nq"], shape["seed"])
    sample = common.training_sample(base, TRAIN_SIZE, SEED)
    d = base.shape[1]
    flat = lumo.FlatIndex(d)
    flat.add(base)

    def ivf(pq):
        def run():
            index = lumo.IVFIndex(d, NLIST)
            if pq:
                index.enable_pq(*pq)
            index.train(sample, max_iters=args.iters, seed=SEED)
            index.add(base)
        return run

    cases = {"ivf": ("IVF-Flat train + add", ivf(None)),
             "ivfpq": ("IVF-PQ 16x256 train + add", ivf((16, 256))),
             "flat": ("Flat batch", lambda: flat.batch_query(queries, 10))}
    times = {}
    for r in range(args.rounds):
        modes = ["quiet", "busy"] if r % 2 == 0 else ["busy", "quiet"]
        for mode in modes:
            proc = busy_loop() if mode == "busy" else None
            try:
                for t in args.threads:
                    common.set_engine_threads(t)
                    with common.blas_threads(t):
                        for key in args.cases:
                            start = time.perf_counter()
                            cases[key][1]()
                            times.setdefault((key, t, mode), []).append(
                                time.perf_counter() - start)
            finally:
                if proc is not None:
                    proc.kill()
                    proc.wait()
        print(f"# round {r + 1} done, load {os.getloadavg()[0]:.2f}", file=sys.stderr, flush=True)

    print(f"{args.set}, {args.rounds} rounds, {args.iters} k-means iterations, "
          f"load average {os.getloadavg()[0]:.2f}")
    print("| case | threads | quiet s | busy s | busy / quiet |")
    print("|---|---|---|---|---|")
    for key in args.cases:
        for t in args.threads:
            quiet = statistics.median(times[(key, t, "quiet")])
            busy = statistics.median(times[(key, t, "busy")])
            print(f"| {cases[key][0]} | {t} | {quiet:.2f} | {busy:.2f} | {busy / quiet:.2f} |")


if __name__ == "__main__":
    main()
