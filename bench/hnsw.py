#!/usr/bin/env python3
"""Graph indexes side by side: lumo HNSWIndex, hnswlib and faiss IndexHNSWFlat.

All three get the same data, M and ef_construction. For each data set it builds every
index once on --build-threads threads (timed, RSS growth and file size measured), then
at each search thread count sweeps ef: every ef setting is timed for all three in alternation (median of
--repeats batch queries of all queries, k=10) next to its recall@10. The frontier
table gives, per recall target, the best queries/s each library reached with some ef
whose recall meets the target, and lumo's ratio to each peer.

With --removed F it also measures lumo after deleting a random share F of the
vectors: recall@10 against the exact neighbours among the survivors.

Sets: "standard" (200,000 x 128) and "wide" (130,000 x 384), both from make_data.py.

Usage: hnsw.py [--sets standard wide] [--threads 1 2] [--build-threads 2]
               [--m 16] [--ef-construction 200]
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


def frontier(points, target):
    """Best queries/s among (recall, qps) points whose recall reaches target."""
    ok = [qps for recall, qps in points if recall >= target]
    return max(ok) if ok else None


def run_set(name, args, report):
    base, queries, gt = common.load_dataset(n=SETS[name]["n"], d=SETS[name]["d"])
    print(f"\n## {name}: {base.shape[0]:,} x {base.shape[1]}, {len(queries):,} queries",
          flush=True)
    # One build per library at --build-threads; the search sweep then runs at each
    # thread count on the same graphs.
    common.set_engine_threads(args.build_threads)
    libs = {
        "lumo": methods.LumoHnsw(args.m, args.ef_construction, args.build_seed),
        "hnswlib": methods.Hnsw(args.m, args.ef_construction, args.build_seed),
        "faiss": methods.FaissHnsw(args.m, args.ef_construction),
    }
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
    lumo_build = build_rows[0][1]
    for row in build_rows:
        row.append(row[1] / lumo_build)
    common.print_table(["library", "build s", "RSS bytes/vector", "file bytes/vector",
                        "build time / lumo's"], build_rows,
                       f"{name}: build on {args.build_threads} thread(s)")
    for threads in args.threads:
        common.set_engine_threads(threads)
        for method in libs.values():
            method.threads = threads
        sweep_rows, points = [], {lib: [] for lib in libs}
        for ef in args.ef:
            recalls = {}
            for lib, method in libs.items():
                method.set_param(ef)
                recalls[lib] = common.recall_at_k(method.search(queries, K), gt, K)
            timings = common.time_interleaved(
                {lib: (lambda m=method: m.search(queries, K)) for lib, method in libs.items()},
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
        common.print_table(headers, sweep_rows, f"{name}, {threads} thread(s): ef sweep")

        front_rows = []
        for target in TARGETS:
            best = {lib: frontier(points[lib], target) for lib in libs}
            row = [f">= {target:.2f}"] + [best[lib] for lib in libs]
            for peer in ("hnswlib", "faiss"):
                ok = best["lumo"] is not None and best[peer] is not None
                row.append(best["lumo"] / best[peer] if ok else None)
            front_rows.append(row)
        common.print_table(["recall@10", "lumo q/s", "hnswlib q/s", "faiss q/s",
                            "lumo / hnswlib", "lumo / faiss"], front_rows,
                           f"{name}, {threads} thread(s): best q/s at a recall target")
        report.append(dict(set=name, threads=threads, build=build_rows, sweep=sweep_rows,
                           frontier=front_rows, points=points))
    if args.removed:
        removed_sweep(libs["lumo"], base, queries, args, name)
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
    panels = sorted({(r["set"], r["threads"]) for r in report})
    fig, axes = plt.subplots(1, len(panels), figsize=(5 * len(panels), 4), squeeze=False)
    for ax, (name, threads) in zip(axes[0], panels):
        r = next(x for x in report if x["set"] == name and x["threads"] == threads)
        for lib, pts in r["points"].items():
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=lib)
        ax.set_title(f"{name}, {threads} thread(s)")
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
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 2],
                    help="thread counts of the search sweep")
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
