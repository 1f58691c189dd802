#!/usr/bin/env python3
"""Graph builds of two lumo modules side by side: same graph, and which builds faster?

Each module is an installed lumo in its own directory (pip install --target DIR, or a copy
of an installed package), loaded in a subprocess with PYTHONPATH=DIR.

1. Same graph (--check): every case in --check-cases is built on one thread from the
   first --check-rows rows of each set by both modules, and the saved bytes must be
   identical (a one-thread build depends only on the data and the seed).
2. Timing: --rounds rounds, each one subprocess per module and case, alternating
   (before, after, after, before, ...) so that a drift in the machine's load falls on
   both. A case is codec-metric (train() included in its time, as in hnsw.py), built from
   the first --rows rows on --threads threads. The figure is the median over rounds of
   after / before (below 1: after is faster), with each side's median seconds and the
   1-minute load average after each round. --peers (hnswlib, faiss) builds each peer's
   float graph with the same M, ef_construction and threads in every round too, after
   the two modules, and gives the median per-round ratio of each module to each peer.

Usage: graph_build_ab.py --before DIR --after DIR [--sets standard wide] [--rows 30000]
                         [--cases F32-L2 SQ8-L2] [--threads 1] [--rounds 3]
                         [--peers hnswlib faiss] [--check] [--check-rows 20000]
                         [--check-cases F32-L2 SQ8-L2 F16-INNER_PRODUCT F32-COSINE]
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import common

M, EF_CONSTRUCTION, SEED = 16, 200, 1234


def build_peer(peer, base, threads):
    """Seconds to build a peer's float graph over base."""
    start = time.perf_counter()
    if peer == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=base.shape[1])
        index.init_index(max_elements=base.shape[0], M=M, ef_construction=EF_CONSTRUCTION,
                         random_seed=SEED)
        index.add_items(base, num_threads=threads)
    else:
        import faiss
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(base.shape[1], M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(base)
    return time.perf_counter() - start


def worker(job):
    import numpy as np

    base = np.ascontiguousarray(
        np.load(common.dataset_dir(**common.SETS[job["set"]]) / "base.npy",
                mmap_mode="r")[: job["rows"]], dtype=np.float32)
    if job.get("peer"):
        print(json.dumps({"seconds": build_peer(job["peer"], base, job["threads"])}))
        return
    import lumo
    lumo.set_num_threads(job["threads"])
    codec, metric = job["case"].split("-", 1)
    start = time.perf_counter()
    index = lumo.HNSWIndex(base.shape[1], M, EF_CONSTRUCTION, seed=SEED, capacity=base.shape[0],
                           metric=getattr(lumo.Metric, metric), codec=getattr(lumo.Codec, codec))
    index.train(base)
    index.add(base)
    seconds = time.perf_counter() - start
    out = {"seconds": seconds}
    if job["hash"]:
        out["sha256"] = hashlib.sha256(index.to_bytes()).hexdigest()
    print(json.dumps(out))


def run(module_dir, **job):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--worker")
    ap.add_argument("--before")
    ap.add_argument("--after")
    ap.add_argument("--sets", nargs="+", default=["standard"], choices=list(common.SETS))
    ap.add_argument("--rows", type=int, default=30_000)
    ap.add_argument("--cases", nargs="*", default=["F32-L2", "SQ8-L2"])
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", nargs="*", default=[], choices=["hnswlib", "faiss"])
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--check-rows", type=int, default=20_000)
    ap.add_argument("--check-cases", nargs="+",
                    default=["F32-L2", "SQ8-L2", "F16-INNER_PRODUCT", "F32-COSINE"])
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))

    print(f"# load average {os.getloadavg()}", flush=True)
    failed = False
    for set_name in args.sets:
        if args.check:
            for case in args.check_cases:
                job = dict(set=set_name, rows=args.check_rows, case=case, threads=1, hash=True)
                b, a = run(args.before, **job), run(args.after, **job)
                same = b["sha256"] == a["sha256"]
                failed |= not same
                print(f"{set_name} {case} {args.check_rows} rows, 1 thread: "
                      f"{'identical' if same else 'DIFFERENT'} saved graph "
                      f"({b['seconds']:.1f} s before, {a['seconds']:.1f} s after)", flush=True)
        peer_times = {peer: [] for peer in args.peers}
        for case in args.cases:
            times = {"before": [], "after": []}
            loads = []
            for r in range(args.rounds):
                order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
                for side in order:
                    job = dict(set=set_name, rows=args.rows, case=case, threads=args.threads,
                               hash=False)
                    times[side].append(run(getattr(args, side), **job)["seconds"])
                # Peers are timed once per round, in the first case's rounds only.
                if case == args.cases[0]:
                    for peer in args.peers:
                        job = dict(set=set_name, rows=args.rows, peer=peer,
                                   threads=args.threads)
                        peer_times[peer].append(run(None, **job)["seconds"])
                loads.append(os.getloadavg()[0])
            for peer, seconds in peer_times.items():
                print(f"{set_name} {case} {args.rows} rows, {args.threads} thread(s), x {peer} "
                      f"({statistics.median(seconds):.2f} s): " + ", ".join(
                          f"{side} {statistics.median(t / p for t, p in zip(times[side], seconds)):.3f}"
                          for side in ("before", "after")), flush=True)
            ratios = [a / b for a, b in zip(times["after"], times["before"])]
            print(f"{set_name} {case} {args.rows} rows, {args.threads} thread(s): "
                  f"before {statistics.median(times['before']):.2f} s, "
                  f"after {statistics.median(times['after']):.2f} s, "
                  f"after/before {statistics.median(ratios):.3f} "
                  f"(rounds {', '.join(f'{x:.3f}' for x in ratios)}; "
                  f"load {', '.join(f'{x:.2f}' for x in loads)})", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
