#!/usr/bin/env python3
"""A million-row graph build watched and stopped: how often progress moves, how soon Ctrl-C ends it.

Each trial starts a child process that builds an HNSWIndex over --rows rows (the set's
rows repeated, each copy moved by a little seeded noise so no two rows are equal) with a
progress callable that prints a timestamp (CLOCK_MONOTONIC, shared by both processes)
and the done count at every call. --after seconds after the first report the parent
sends SIGINT; the child prints when KeyboardInterrupt reached Python and whether the
index is still empty and saves the bytes it saved before the add. The build is never
finished.

Figures per trial: progress calls, when the done count first grew after the first
report, the median and the largest gap between two calls whose done count grew (the
bar moving) with the done count where the largest began, the done count at the
signal, the time from SIGINT to KeyboardInterrupt, and whether the index is unchanged.

Usage: graph_progress.py [--rows 1000000] [--after 10] [--trials 3] [--m 16]
                         [--ef-construction 200]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

import common

CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import lumo
    signal.signal(signal.SIGINT, signal.default_int_handler)
    base = np.load(sys.argv[1], mmap_mode="r")
    rows, m, efc = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    n, d = base.shape
    rng = np.random.default_rng(7)
    data = np.empty((rows, d), np.float32)
    for start in range(0, rows, n):
        step = min(n, rows - start)
        data[start:start + step] = base[:step]
        if start:
            data[start:start + step] += rng.normal(0, 0.01, (step, d)).astype(np.float32)
    index = lumo.HNSWIndex(d, m=m, ef_construction=efc, seed=1)
    before = index.to_bytes()

    def progress(done, total):
        print(f"P {time.monotonic():.6f} {done} {total}", flush=True)

    print(f"R {time.monotonic():.6f}", flush=True)
    try:
        index.add(data, progress=progress)
        print(f"F {time.monotonic():.6f}", flush=True)
    except KeyboardInterrupt:
        print(f"K {time.monotonic():.6f}", flush=True)
    print(f"U {index.size()} {int(index.to_bytes() == before)}", flush=True)
""")


def trial(base_path, rows, after, m, efc):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(base_path), str(rows), str(m),
                              str(efc)], stdout=subprocess.PIPE, text=True)
    reports, sent, stopped, unchanged, size = [], None, None, None, None
    try:
        for line in child.stdout:
            kind, *rest = line.split()
            if kind == "P":
                reports.append((float(rest[0]), int(rest[1]), int(rest[2])))
                if sent is None and reports[-1][0] - reports[0][0] >= after:
                    sent = time.monotonic()
                    os.kill(child.pid, signal.SIGINT)
            elif kind in ("K", "F"):
                stopped = (kind, float(rest[0]))
            elif kind == "U":
                size, unchanged = int(rest[0]), rest[1] == "1"
    finally:
        child.wait()
    before_signal = [r for r in reports if sent is None or r[0] <= sent]
    moves = [(t, done) for i, (t, done, _) in enumerate(before_signal)
             if i == 0 or done > before_signal[i - 1][1]]
    gaps = [(b[0] - a[0], a[1]) for a, b in zip(moves, moves[1:])]
    widest = max(gaps) if gaps else (float("nan"), 0)
    gaps = [g for g, _ in gaps]
    return {
        "calls": len(before_signal),
        "max_gap": widest[0],
        "max_gap_from": widest[1],
        "first_move": moves[1][0] - reports[0][0] if len(moves) > 1 else float("nan"),
        "median_gap": statistics.median(gaps) if gaps else float("nan"),
        "done_at_signal": before_signal[-1][1] if before_signal else 0,
        "total": reports[0][2] if reports else rows,
        "latency": stopped[1] - sent if stopped and sent and stopped[0] == "K" else float("nan"),
        "outcome": stopped[0] if stopped else "?",
        "unchanged": unchanged and size == 0,
    }


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=3)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--after", type=float, default=10.0,
                    help="seconds after the first progress report to send SIGINT")
    ap.add_argument("--trials", type=int, default=3)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    args = ap.parse_args()
    common.apply_common_args(args)
    path = common.ensure_dataset(args.n, args.d, args.nq, args.seed) / "base.npy"
    common.print_environment()
    print(f"# {args.rows:,} rows from {path.parent.name}; m={args.m}, "
          f"ef_construction={args.ef_construction}; SIGINT {args.after:g} s after the first "
          f"report; load average at start {os.getloadavg()[0]:.2f}")
    rows = []
    for t in range(args.trials):
        r = trial(path, args.rows, args.after, args.m, args.ef_construction)
        rows.append([t + 1, r["calls"], f"{r['first_move']:.3f}", f"{r['median_gap']:.3f}",
                     f"{r['max_gap']:.3f} (from {r['max_gap_from']:,})",
                     f"{r['done_at_signal']:,} / {r['total']:,}", r["outcome"],
                     f"{r['latency'] * 1000:.0f}", "yes" if r["unchanged"] else "NO",
                     f"{os.getloadavg()[0]:.2f}"])
    common.print_table(["trial", "progress calls", "first move s", "median move gap s",
                        "largest move gap s (from done)",
                        "done at SIGINT", "ended by", "SIGINT to KeyboardInterrupt ms",
                        "index unchanged", "load avg"], rows,
                       title="Graph build: progress and Ctrl-C")


if __name__ == "__main__":
    main()
