#!/usr/bin/env python3
"""Graph indexes side by side: lumo HNSWIndex (float rows and compact codes), hnswlib,
faiss IndexHNSWFlat and IndexHNSWSQ (8-bit, fp16), usearch (i8, f16).

All get the same data, M and ef_construction. For each data set it builds every index
once on --build-threads threads (timed, RSS growth and file size measured; a codec's
training is part of its build), then sweeps ef in two modes: a batch of all queries per
call at each of --threads, and one query per call at each of --single-threads. Every ef
setting is timed for all indexes in alternation (median of --repeats runs, k=10) next
to its recall@10. The frontier table gives, per recall target, the best queries/s each
index reached with some ef whose recall meets the target, and each one's ratio to
lumo's float graph.

With --removed F it also measures lumo after deleting a random share F of the
vectors: recall@10 against the exact neighbours among the survivors.

Sets: "standard" (200,000 x 128) and "wide" (130,000 x 384), both from make_data.py.

Usage: hnsw.py [--sets standard wide] [--threads 2] [--single-threads 1]
               [--build-threads 2] [--m 16] [--ef-construction 200]
               [--lumo F32 F16 SQ8 SQ8+floats] [--peers hnswlib faiss faiss-sq8 ...]
               [--ef 10 16 24 32 48 64 96 128 192 256 384] [--repeats 3]
               [--removed 0.3] [--plot bench/results/hnsw.png] [--json out.json]
"""
import argparse
import pathlib
import sys

import numpy as np

import common
import methods

SETS = {"standard": dict(n=200_000, d=128), "wide": dict(n=130_000, d=384)}
TARGETS = (0.90, 0.95, 0.99)
K = 10
LUMO = ("F32", "F16", "F16+floats", "SQ8", "SQ8+floats")
PEERS = {
    "hnswlib": lambda a: methods.Hnsw(a.m, a.ef_construction, a.build_seed),
    "faiss": lambda a: methods.FaissHnsw(a.m, a.ef_construction),
    "faiss-sq8": lambda a: methods.FaissHnswSQ(a.m, a.ef_construction, "8bit"),
    "faiss-fp16": lambda a: methods.FaissHnswSQ(a.m, a.ef_construction, "fp16"),
    "usearch-i8": lambda a: methods.USearch(a.m, a.ef_construction, "i8"),
    "usearch-f16": lambda a: methods.USearch(a.m, a.ef_construction, "f16"),
}


def frontier(points, target):
    """Best queries/s among (recall, qps) points whose recall reaches target."""
    ok = [qps for recall, qps in points if recall >= target]
    return max(ok) if ok else None


def make_libs(args):
    libs = {}
    for config in args.lumo:
        codec, _, floats = config.partition("+")
        libs[f"lumo-{config}"] = methods.LumoHnsw(args.m, args.ef_construction, args.build_seed,
                                                  codec=codec, keep_vectors=bool(floats))
    for peer in args.peers:
        libs[peer] = PEERS[peer](args)
    return libs


def one_per_call(method, queries, k):
    """Ids of every query asked one at a time, as a (nq, k) array padded with -1."""
    out = np.full((len(queries), k), -1, np.int64)
    if isinstance(method, methods.LumoHnsw):
        for i, q in enumerate(queries):
            ids = method.index.query(q, k)[0]
            out[i, :len(ids)] = ids
    else:
        for i in range(len(queries)):
            out[i] = method.search(queries[i:i + 1], k)[0]
    return out


def sweep(name, libs, queries, gt, args, threads, single, report, build_rows):
    mode = "one query per call" if single else "batch"
    common.set_engine_threads(threads)
    for method in libs.values():
        method.threads = threads
    search = (lambda m: one_per_call(m, queries, K)) if single else (
        lambda m: m.search(queries, K))
    sweep_rows, points = [], {lib: [] for lib in libs}
    for ef in args.ef:
        recalls = {}
        for lib, method in libs.items():
            method.set_param(ef)
            recalls[lib] = common.recall_at_k(search(method), gt, K)
        timings = common.time_interleaved(
            {lib: (lambda m=method: search(m)) for lib, method in libs.items()},
            repeats=args.repeats, threads=threads)
        row = [ef]
        for lib in libs:
            qps = len(queries) / timings[lib].median
            points[lib].append((recalls[lib], qps))
            row += [recalls[lib], qps]
        sweep_rows.append(row)
    headers = ["ef"]
    for lib in libs:
        headers += [f"{lib} recall", f"{lib} q/s"]
    common.print_table(headers, sweep_rows, f"{name}, {threads} thread(s), {mode}: ef sweep")

    # One row per index: best q/s at each target, its ratio to lumo's float graph, size.
    base = next(iter(libs))
    best = {lib: [frontier(points[lib], t) for t in TARGETS] for lib in libs}
    sizes = {row[0]: row[3] for row in build_rows}
    front_rows = []
    for lib in libs:
        row = [lib]
        for b, ref in zip(best[lib], best[base]):
            row += [b, b / ref if b is not None and ref is not None else None]
        front_rows.append(row + [sizes[lib]])
    headers = ["index"]
    for t in TARGETS:
        headers += [f"q/s @{t:.2f}", f"/ {base}"]
    common.print_table(headers + ["file bytes/vector"], front_rows,
                       f"{name}, {threads} thread(s), {mode}: best q/s at a recall target")
    report.append(dict(set=name, threads=threads, mode=mode, build=build_rows, sweep=sweep_rows,
                       frontier=front_rows, points=points))


def run_set(name, args, report):
    base, queries, gt = common.load_dataset(n=SETS[name]["n"], d=SETS[name]["d"])
    print(f"\n## {name}: {base.shape[0]:,} x {base.shape[1]}, {len(queries):,} queries",
          flush=True)
    # One build per index at --build-threads; the sweeps then run on the same graphs.
    common.set_engine_threads(args.build_threads)
    libs = make_libs(args)
    build_rows = []
    for lib, method in libs.items():
        method.threads = args.build_threads
        common.wait_for_quiet(f"{name} build {lib}")
        with common.blas_threads(1):
            method.build(base, None)
        size = method.file_bytes()
        build_rows.append([lib, method.build_s, method.add_rss_delta / len(base),
                           size / len(base)])
        print(f"# built {lib} in {method.build_s:.1f} s", file=sys.stderr, flush=True)
    first = build_rows[0][1]
    for row in build_rows:
        row.append(row[1] / first)
    common.print_table(["index", "build s", "RSS bytes/vector", "file bytes/vector",
                        f"build time / {build_rows[0][0]}'s"], build_rows,
                       f"{name}: build on {args.build_threads} thread(s)")
    for threads in args.threads:
        sweep(name, libs, queries, gt, args, threads, False, report, build_rows)
    for threads in args.single_threads:
        sweep(name, libs, queries, gt, args, threads, True, report, build_rows)
    if args.removed:
        removed_sweep(next(iter(libs.values())), base, queries, args, name)
    for method in libs.values():
        method.close()


def removed_sweep(method, base, queries, args, name):
    """Recall of lumo's graph after deleting a random share of its vectors."""
    rng = np.random.default_rng(11)
    gone = rng.choice(len(base), int(args.removed * len(base)), replace=False)
    live = np.setdiff1d(np.arange(len(base)), gone)
    exact = common.exact_ground_truth(base[live], queries, k=K)
    truth = live[exact]
    rows = []
    before = {}
    for ef in args.ef:
        method.set_param(ef)
        before[ef] = common.recall_at_k(method.search(queries, K), truth, K)
    method.index.remove(gone)
    for ef in args.ef:
        method.set_param(ef)
        found = method.search(queries, K)
        assert not np.isin(found, gone).any()
        timing = common.time_repeats(lambda: method.search(queries, K), repeats=args.repeats)
        rows.append([ef, common.recall_at_k(found, truth, K), len(queries) / timing.median])
    common.print_table(["ef", "recall@10 after removal", "q/s"], rows,
                       f"{name}: lumo after removing {args.removed:.0%} of the vectors")


def plot(report, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    panels = [(r["set"], r["threads"], r["mode"]) for r in report]
    fig, axes = plt.subplots(1, len(panels), figsize=(5 * len(panels), 4), squeeze=False)
    for ax, r in zip(axes[0], report):
        for lib, pts in r["points"].items():
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=lib)
        ax.set_title(f"{r['set']}, {r['threads']} thread(s), {r['mode']}")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries/s")
        ax.set_yscale("log")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"# plot written to {path}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", nargs="+", choices=sorted(SETS), default=["standard", "wide"])
    ap.add_argument("--threads", nargs="*", type=int, default=[2],
                    help="thread counts of the batch sweep")
    ap.add_argument("--single-threads", nargs="*", type=int, default=[1],
                    help="thread counts of the one-query-per-call sweep")
    ap.add_argument("--lumo", nargs="+", choices=LUMO, default=["F32", "SQ8", "SQ8+floats", "F16"],
                    help="lumo graphs to build (the first is the reference of the ratios)")
    ap.add_argument("--peers", nargs="*", choices=sorted(PEERS),
                    default=["hnswlib", "faiss", "faiss-sq8", "faiss-fp16", "usearch-i8",
                             "usearch-f16"])
    ap.add_argument("--build-threads", type=int, default=2)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--ef", nargs="+", type=int,
                    default=[10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384])
    ap.add_argument("--build-seed", type=int, default=1234)
    ap.add_argument("--removed", type=float, default=0.0,
                    help="also measure lumo after removing this share of the vectors")
    ap.add_argument("--plot", type=pathlib.Path, default=None)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", type=pathlib.Path, default=None)
    args = ap.parse_args()
    common.print_environment()
    report = []
    for name in args.sets:
        run_set(name, args, report)
    if args.json:
        common.write_json(args.json, report)
    if args.plot:
        args.plot.parent.mkdir(parents=True, exist_ok=True)
        plot(report, args.plot)


if __name__ == "__main__":
    main()
