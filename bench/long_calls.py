#!/usr/bin/env python3
"""Long calls: what progress reporting costs, and how soon Ctrl-C stops a call.

Progress overhead: the same add (FlatIndex of the whole set, a graph of --graph-rows
rows) and a batch query run alternately with progress=None, progress=True (lumo's tqdm
bar, stderr discarded), a callable drawing a tqdm bar to a discarded stream, and an
empty callable; medians of --repeats rounds, and the median and quartiles of the
per-round ratios to the run without progress.

Interrupt latency: a SIGINT is sent to this process at each of the --after times into
every kind's add, every training (IVF, IVF with PQ, PQCodebook, kmeans) and every
kind's batch query; the figure is the time from the signal to the KeyboardInterrupt,
and whether the index is as before.

Usage: long_calls.py [--set standard|wide] [--graph-rows 20000] [--repeats 5]
                     [--after 0.1 0.5 1.5] [--skip-overhead | --skip-interrupts]
"""
import argparse
import contextlib
import io
import os
import signal
import statistics
import threading
import time

import common


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=5)
    ap.add_argument("--graph-rows", type=int, default=20_000)
    ap.add_argument("--after", type=float, nargs="+", default=[0.1, 0.5, 1.5],
                    help="seconds into each call to send SIGINT (each call once per value)")
    ap.add_argument("--add-rows", type=int, default=1_000_000,
                    help="rows of the Flat, IVF and Refine adds (the set repeated)")
    ap.add_argument("--query-tiles", type=int, default=50,
                    help="the queries repeated this many times for the batch queries")
    ap.add_argument("--skip-overhead", action="store_true", help="only the Ctrl-C part")
    ap.add_argument("--skip-interrupts", action="store_true", help="only the overhead part")
    args = ap.parse_args()
    common.apply_common_args(args)
    # A process started in the background by a shell ignores SIGINT, and Python then
    # leaves it ignored: put the usual KeyboardInterrupt handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    import lumo
    import numpy as np
    from tqdm import tqdm

    base, queries, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    common.print_environment()
    print(f"# data: {n:,} x {d}; {lumo.num_threads()} engine threads; median of "
          f"{args.repeats} alternating rounds")

    class Sink(io.TextIOBase):
        def write(self, text):
            return len(text)

    sink = Sink()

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

    def with_bar(fn):
        # progress=True draws lumo's own bar on stderr: to the sink while timed.
        with contextlib.redirect_stderr(sink):
            fn(True)

    rows = []
    for name, fn in [] if args.skip_overhead else [(f"FlatIndex add {n:,}", flat_add),
                     (f"HNSWIndex add {args.graph_rows:,}", graph_add),
                     (f"FlatIndex batch_query {len(queries):,}", batch)]:
        t = common.time_interleaved({"none": lambda: fn(None), "True": lambda: with_bar(fn),
                                     "bar": lambda: fn(bar),
                                     "callable": lambda: fn(lambda done, total: None)},
                                    repeats=args.repeats, warmup=1)
        row = [name, t["none"].median]
        for variant in ("True", "bar", "callable"):
            # Per-round ratios to the run without progress: median and middle half.
            r = sorted(b / a for a, b in zip(t["none"].times, t[variant].times))
            q1, q3 = r[len(r) // 4], r[(3 * len(r)) // 4]
            row.append(f"{100 * (statistics.median(r) - 1):+.2f} "
                       f"[{100 * (q1 - 1):+.1f}, {100 * (q3 - 1):+.1f}]")
        row.append(max(x.spread for x in t.values()))
        row.append(f"{os.getloadavg()[0]:.2f}")
        rows.append(row)
    if rows:
        common.print_table(["call", "no progress s", "progress=True %", "tqdm callable %",
                            "empty callable %", "run spread", "load avg"], rows,
                           title="Progress overhead: median of per-round ratios - 1 "
                                 "[quartiles]")

    if args.skip_interrupts:
        return

    def interrupted(label, call, snapshot, after):
        before = snapshot()
        sent = {}

        def send():
            sent["t"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(after, send)
        timer.start()
        t0 = time.perf_counter()
        try:
            call()
            timer.cancel()
            outcome, latency = "finished first", None
        except KeyboardInterrupt:
            outcome, latency = "stopped", time.perf_counter() - sent["t"]
        timer.join()
        return [label, after, outcome, latency, time.perf_counter() - t0,
                "yes" if snapshot() == before else "NO", f"{os.getloadavg()[0]:.2f}"]

    # Every kind's add, training and batch query, each long enough to outlast the latest
    # signal; the indexes start small, so the before/after images are cheap.
    many = np.concatenate([base] * max(1, args.add_rows // n))[: args.add_rows]
    tiled = np.tile(queries, (args.query_tiles, 1))
    sample = base[:50_000]

    def ivf(nlist, pq=False):
        index = lumo.IVFIndex(d, nlist, nprobe=min(nlist, 64))
        if pq:
            index.enable_pq(16)
        index.train(sample, max_iters=5, seed=1)
        return index

    flat = lumo.FlatIndex(d)
    flat.add(base[:1000])
    ivf_add, ivf_pq_add, refine_base = ivf(256), ivf(256, True), ivf(256, True)
    refine = lumo.RefineIndex(refine_base, k_factor=4)
    graph = lumo.HNSWIndex(d, m=16, ef_construction=200, seed=1)
    graph.add(base[:5000])
    codebook = lumo.PQCodebook(d, 16)
    codebook.train(sample[:5000], max_iters=2)
    probe = base[:8]
    flat_full = lumo.FlatIndex(d)
    flat_full.add(base)
    ivf_full, ivf_pq_full = ivf(1024), ivf(1024, True)
    ivf_full.add(base)
    ivf_pq_full.add(base)
    refine_full = lumo.RefineIndex(ivf(256, True), k_factor=4)
    refine_full.add(base)
    graph_small = lumo.HNSWIndex(d, m=16, ef_construction=100, seed=1, ef_search=400)
    graph_small.add(base[: args.graph_rows])
    none = lambda: b""  # noqa: E731
    calls = [
        (f"FlatIndex add {len(many):,}", lambda: flat.add(many), flat.to_bytes),
        (f"IVFIndex add {len(many):,}", lambda: ivf_add.add(many), ivf_add.to_bytes),
        (f"IVFIndex PQ add {len(many):,}", lambda: ivf_pq_add.add(many), ivf_pq_add.to_bytes),
        (f"RefineIndex add {len(many):,}", lambda: refine.add(many), refine.to_bytes),
        (f"HNSWIndex add {n - 5000:,}", lambda: graph.add(base[5000:]), graph.to_bytes),
        ("IVFIndex train nlist 1024", lambda: lumo.IVFIndex(d, 1024).train(base, max_iters=100),
         none),
        ("IVFIndex PQ train nlist 1024", lambda: _pq_ivf(lumo, d).train(base, max_iters=100),
         none),
        ("PQCodebook train", lambda: codebook.train(base, max_iters=100),
         lambda: b"".join(codebook.encode(p).tobytes() for p in probe)),
        ("kmeans k=1024", lambda: lumo.kmeans(base, 1024, max_iters=100), none),
        (f"FlatIndex batch_query {len(tiled):,}", lambda: flat_full.batch_query(tiled, 10),
         none),
        (f"IVFIndex batch_query {len(tiled):,}", lambda: ivf_full.batch_query(tiled, 10), none),
        (f"IVFIndex PQ batch_query {len(tiled):,}", lambda: ivf_pq_full.batch_query(tiled, 10),
         none),
        (f"RefineIndex batch_query {len(tiled):,}", lambda: refine_full.batch_query(tiled, 10),
         none),
        (f"HNSWIndex batch_query {len(tiled):,}", lambda: graph_small.batch_query(tiled, 10),
         none),
    ]
    rows = [interrupted(label, call, snapshot, after)
            for label, call, snapshot in calls for after in args.after]
    common.print_table(["call", "signal at s", "outcome", "signal to KeyboardInterrupt s",
                        "call s", "index unchanged", "load avg"], rows, title="Ctrl-C")
    stopped = [r[3] for r in rows if r[3] is not None]
    if stopped:
        worst = max((r for r in rows if r[3] is not None), key=lambda r: r[3])
        print(f"# {len(stopped)} calls stopped: median {statistics.median(stopped) * 1000:.0f} "
              f"ms, largest {worst[3] * 1000:.0f} ms ({worst[0]}, signal at {worst[1]} s)")


def _pq_ivf(lumo, d):
    index = lumo.IVFIndex(d, 1024)
    index.enable_pq(16)
    return index


if __name__ == "__main__":
    main()
