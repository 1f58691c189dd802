#!/usr/bin/env python3
"""Long calls: what progress reporting costs, and how soon Ctrl-C stops a call.

Progress overhead: the same add (FlatIndex of the whole set, a graph of --graph-rows
rows) and a batch query run alternately with progress=None and progress=True (a tqdm
bar, drawn to a discarded stream) and with a callable; medians of --repeats rounds and
the median of the per-round ratios.

Interrupt latency: a SIGINT is sent to this process --after seconds into a graph build,
an IVF training and a batch query; the figure is the time from the signal to the
KeyboardInterrupt, and whether the index is as before.

Usage: long_calls.py [--set standard|wide] [--graph-rows 20000] [--repeats 5]
"""
import argparse
import io
import os
import signal
import threading
import time

import common


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=5)
    ap.add_argument("--graph-rows", type=int, default=20_000)
    ap.add_argument("--after", type=float, default=1.0, help="seconds before each SIGINT")
    ap.add_argument("--skip-overhead", action="store_true", help="only the Ctrl-C part")
    args = ap.parse_args()
    common.apply_common_args(args)
    # A process started in the background by a shell ignores SIGINT, and Python then
    # leaves it ignored: put the usual KeyboardInterrupt handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    import lumo
    from tqdm import tqdm

    base, queries, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    common.print_environment()
    print(f"# data: {n:,} x {d}; {lumo.num_threads()} engine threads; median of "
          f"{args.repeats} alternating rounds")

    sink = io.StringIO()

    def bar(done, total, state={}):
        b = state.get("bar")
        if b is None or b.total != total or done < b.n:
            b = state["bar"] = tqdm(total=total, file=sink)
        b.update(done - b.n)

    def flat_add(progress):
        index = lumo.FlatIndex(d)
        index.add(base, progress=progress)

    graph_rows = base[: args.graph_rows]

    def graph_add(progress):
        index = lumo.HNSWIndex(d, m=16, ef_construction=100, seed=1)
        index.add(graph_rows, progress=progress)

    flat = lumo.FlatIndex(d)
    flat.add(base)

    def batch(progress):
        flat.batch_query(queries, 10, progress=progress)

    rows = []
    for name, fn in [] if args.skip_overhead else [(f"FlatIndex add {n:,}", flat_add),
                     (f"HNSWIndex add {args.graph_rows:,}", graph_add),
                     (f"FlatIndex batch_query {len(queries):,}", batch)]:
        t = common.time_interleaved({"none": lambda: fn(None), "bar": lambda: fn(bar),
                                     "callable": lambda: fn(lambda done, total: None)},
                                    repeats=args.repeats, warmup=1)
        rows.append([name, t["none"].median, t["bar"].median, t["callable"].median,
                     100 * (common.ratio_median(t["none"], t["bar"]) - 1),
                     100 * (common.ratio_median(t["none"], t["callable"]) - 1),
                     max(x.spread for x in t.values())])
    if rows:
        common.print_table(["call", "no progress s", "tqdm bar s", "callable s",
                            "bar overhead %", "callable overhead %", "spread"], rows,
                           title="Progress overhead")

    def interrupted(label, call, snapshot):
        before = snapshot()
        sent = {}

        def send():
            sent["t"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(args.after, send)
        timer.start()
        t0 = time.perf_counter()
        try:
            call()
            timer.cancel()
            result = ("finished before the signal", None)
        except KeyboardInterrupt:
            caught = time.perf_counter()
            result = ("stopped", caught - sent["t"])
        timer.join()
        return [label, result[0], result[1], time.perf_counter() - t0,
                "yes" if snapshot() == before else "NO"]

    graph = lumo.HNSWIndex(d, m=16, ef_construction=200, seed=1)
    graph.add(base[:5000])
    ivf = lumo.IVFIndex(d, 1024)
    rows = [
        interrupted(f"HNSWIndex add {n - 5000:,}", lambda: graph.add(base[5000:]),
                    graph.to_bytes),
        interrupted("IVFIndex train nlist 1024", lambda: ivf.train(base, max_iters=100),
                    ivf.to_bytes),
        interrupted("FlatIndex batch_query x20", lambda: flat.batch_query(
            __import__("numpy").tile(queries, (20, 1)), 10), lambda: b""),
    ]
    common.print_table(["call", "outcome", "signal to KeyboardInterrupt s", "call s",
                        "index unchanged"], rows, title="Ctrl-C")


if __name__ == "__main__":
    main()
