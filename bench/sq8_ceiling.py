#!/usr/bin/env python3
"""How much recall@10 the 8-bit code itself allows: an exhaustive FlatIndex on SQ8 codes
(exact in the codec's distance, so no graph is involved), next to the same scan on F16
codes, on the standard and wide sets. The range is learned from the whole base, as
hnsw.py's SQ8 graph learns it. Batch of all queries, --threads threads.

Usage: sq8_ceiling.py [--sets standard wide] [--threads 2] [--k 10]
"""
import argparse
import os
import time

import common


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", nargs="+", default=["standard", "wide"], choices=list(common.SETS))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()

    import lumo
    lumo.set_num_threads(args.threads)
    print(f"# load average {os.getloadavg()}", flush=True)
    for name in args.sets:
        base, queries, gt = common.load_dataset(**common.SETS[name])
        for codec in ("SQ8", "F16"):
            index = lumo.FlatIndex(base.shape[1], codec=getattr(lumo.Codec, codec))
            index.train(base)
            index.add(base)
            start = time.perf_counter()
            found = index.batch_query(queries, args.k)[0]
            seconds = time.perf_counter() - start
            recall = common.recall_at_k(found, gt, args.k)
            print(f"{name} exhaustive {codec}: recall@{args.k} {recall:.4f} "
                  f"({seconds:.2f} s for {len(queries)} queries)", flush=True)


if __name__ == "__main__":
    main()
