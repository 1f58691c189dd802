#!/usr/bin/env python3
"""The whole comparison in one command: lumo, faiss and hnswlib side by side.

Indexes (all on the same data, k=10):
  lumo     FlatIndex, IVFIndex (raw lists), IVFIndex + PQ, RefineIndex over IVF + PQ
  faiss    IndexFlatL2, IndexIVFFlat, IndexIVFPQ, IndexRefineFlat over IndexIVFPQ
  hnswlib  HNSW (M=16, ef_construction=200) at several ef
Inverted files use nlist=1024 (25 k-means iterations on 50,000 sampled base vectors),
PQ M=16, K=256, re-ranking k_factor=10, and are swept over --nprobe.

For every index and search setting it reports recall@10, queries per second (batch
query of all queries, median of --repeats), build time (train + add, median of
--build-repeats builds), bytes per vector of the saved index and the RSS growth while
building. Writes bench/results/compare-<tag>.md, .json and a recall-vs-QPS .png.

Data: the standard generated set by default, or your own files:
    compare.py --base base.fvecs --queries queries.fvecs [--gt gt.ivecs]
(.npy, .fvecs, .ivecs, .bvecs; without --gt the exact neighbours are computed with
lumo.FlatIndex).

Usage: compare.py [--threads 2] [--repeats 3] [--build-repeats 3]
                  [--nprobe 1 2 4 8 16 32 64] [--ef 10 20 40 80 160 320]
                  [--methods ...] [--tag NAME] [--out-dir bench/results]
"""
import argparse
import pathlib
import statistics
import sys

import numpy as np

import common
import methods

ALL_METHODS = ["lumo-flat", "faiss-flat", "lumo-ivf", "faiss-ivf", "lumo-ivfpq", "faiss-ivfpq",
               "lumo-refine", "faiss-refine", "hnsw"]


def make_factories(args):
    pq = tuple(args.pq)
    kw = dict(iters=args.iters, seed=args.train_seed)
    return {
        "lumo-flat": lambda: methods.LumoFlat(),
        "faiss-flat": lambda: methods.FaissFlat(),
        "lumo-ivf": lambda: methods.LumoIVF(args.nlist, None, **kw),
        "faiss-ivf": lambda: methods.FaissIVF(args.nlist, None, **kw),
        "lumo-ivfpq": lambda: methods.LumoIVF(args.nlist, pq, **kw),
        "faiss-ivfpq": lambda: methods.FaissIVF(args.nlist, pq, **kw),
        "lumo-refine": lambda: methods.LumoRefine(args.nlist, pq, args.k_factor, **kw),
        "faiss-refine": lambda: methods.FaissRefine(args.nlist, pq, args.k_factor, **kw),
        "hnsw": lambda: methods.Hnsw(args.hnsw_m, args.ef_construction, args.train_seed),
    }


def load_data(args):
    """(base, queries, gt, tag) from user files or the generated set."""
    if args.base:
        if not args.queries:
            sys.exit("--base needs --queries")
        base = common.as_f32(common.load_vectors(args.base))
        queries = common.as_f32(common.load_vectors(args.queries))
        if base.shape[1] != queries.shape[1]:
            sys.exit(f"dimension mismatch: base {base.shape}, queries {queries.shape}")
        if args.gt:
            gt = np.asarray(common.load_vectors(args.gt), dtype=np.int64)
        else:
            print("# no --gt: computing exact neighbours with lumo.FlatIndex ...",
                  file=sys.stderr, flush=True)
            common.set_engine_threads(args.threads)
            gt = common.exact_ground_truth(base, queries, k=max(args.k, 100))
        tag = pathlib.Path(args.base).stem
    else:
        base, queries, gt = common.load_dataset(args.n, args.d, args.nq, args.seed)
        tag = common.dataset_dir(args.n, args.d, args.nq, args.seed).name
    if gt.shape[0] != queries.shape[0] or gt.shape[1] < args.k:
        sys.exit(f"ground truth {gt.shape} does not fit {queries.shape[0]} queries, k={args.k}")
    return base, queries, gt, tag


def plot(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"lumo": dict(ls="-", marker="o"), "faiss": dict(ls="--", marker="s"),
              "hnswlib": dict(ls=":", marker="^")}
    # One colour per kind of index, so that lumo and its faiss counterpart match.
    colours = {"flat": "tab:gray", "ivf": "tab:blue", "ivfpq": "tab:orange",
               "refine": "tab:green", "hnsw": "tab:purple"}
    fig, ax = plt.subplots(figsize=(9, 6))
    series = {}
    for r in rows:
        series.setdefault((r["library"], r["index"], r["method"]), []).append(r)
    for (lib, name, method), pts in series.items():
        pts = sorted(pts, key=lambda r: r["recall"])
        kind = method.split("-")[-1]
        ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], label=f"{lib} {name}",
                color=colours.get(kind), **styles.get(lib, {}))
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (log)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=3)
    ap.add_argument("--base", help="base vectors (.npy/.fvecs/.bvecs); default: generated set")
    ap.add_argument("--queries", help="query vectors, with --base")
    ap.add_argument("--gt", help="exact neighbour ids (.npy/.ivecs); computed when absent")
    ap.add_argument("--threads", type=int, default=2, help="threads for every library")
    ap.add_argument("--build-repeats", type=int, default=3,
                    help="builds per index; the median build time is reported (default 3)")
    ap.add_argument("--build-blas", default="auto",
                    help="OpenBLAS threads while building; 'auto' leaves it alone (default)")
    ap.add_argument("--nprobe", type=int, nargs="+", default=[1, 2, 4, 8, 16, 32, 64])
    ap.add_argument("--ef", type=int, nargs="+", default=[10, 20, 40, 80, 160, 320])
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--iters", type=int, default=25)
    ap.add_argument("--train-size", type=int, default=50_000)
    ap.add_argument("--train-seed", type=int, default=1234)
    ap.add_argument("--pq", type=int, nargs=2, default=[16, 256], metavar=("M", "K"))
    ap.add_argument("--k-factor", type=int, default=10)
    ap.add_argument("--hnsw-m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--methods", nargs="+", default=ALL_METHODS, choices=ALL_METHODS)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--tag", help="name of the result files (default: data set name)")
    ap.add_argument("--out-dir", type=pathlib.Path, default=common.RESULTS_DIR)
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args()
    common.apply_common_args(args)

    base, queries, gt, tag = load_data(args)
    tag = args.tag or f"{tag}-t{args.threads}"
    n, d = base.shape
    k = args.k
    sample = common.training_sample(base, args.train_size, args.train_seed)
    build_blas = None if args.build_blas == "auto" else int(args.build_blas)
    methods.Method.threads = args.threads
    env = common.environment()
    common.print_environment(env)
    header = (f"base {n:,} x {d}, {len(queries):,} queries, k={k}, {args.threads} threads; "
              f"IVF nlist={args.nlist} ({args.iters} it. on {len(sample):,}), PQ M={args.pq[0]} "
              f"K={args.pq[1]}, refine k_factor={args.k_factor}, HNSW M={args.hnsw_m} "
              f"efC={args.ef_construction}")
    print(f"# {header}")
    print(f"# QPS: median of {args.repeats} batch runs; build: median of {args.build_repeats} "
          f"builds (BLAS {args.build_blas})", flush=True)

    factories = make_factories(args)
    rows = []
    for key in args.methods:
        common.wait_for_quiet(key)
        common.set_engine_threads(args.threads)
        builds = []
        with common.blas_threads(build_blas):
            for rep in range(args.build_repeats):
                if builds:
                    builds[-1].close()
                builds.append(factories[key]().build(base, sample))
        m = builds[-1]
        build_s = statistics.median(b.build_s for b in builds)
        train_s = statistics.median(b.train_s for b in builds)
        add_s = statistics.median(b.add_s for b in builds)
        fbytes = m.file_bytes()
        params = {"nprobe": args.nprobe, "ef": args.ef}.get(m.param_name, [None])
        with common.blas_threads(args.threads):
            for p in params:
                if p is not None:
                    m.set_param(p)
                ids = m.search(queries, k)
                timing = common.time_repeats(lambda: m.search(queries, k),
                                             repeats=args.repeats, warmup=0,
                                             threads=args.threads)
                row = {"method": key, "library": m.library, "index": m.name,
                       "param": f"{m.param_name}={p}" if p is not None else "-",
                       "recall": common.recall_at_k(ids, gt, k),
                       "qps": len(queries) / timing.median, "timing": timing,
                       "build_s": build_s, "train_s": train_s, "add_s": add_s,
                       "build_runs_s": [b.build_s for b in builds],
                       "file_bytes_per_vector": fbytes / n,
                       "add_rss_bytes_per_vector": m.add_rss_delta / n,
                       "build_rss_delta_mib": m.build_rss_delta / 2**20,
                       "peak_rss_delta_mib": m.peak_rss_delta / 2**20}
                rows.append(row)
                print(f"#   {m.library:8s} {m.name:48s} {row['param']:10s} "
                      f"recall@{k} {row['recall']:.3f}  QPS {row['qps']:,.0f}",
                      file=sys.stderr, flush=True)
        m.close()
        builds = m = None

    headers = ["library", "index", "search", f"recall@{k}", "QPS", "build s (train+add)",
               "file bytes/vec", "add RSS bytes/vec", "build peak RSS MiB",
               "cores used (others)"]
    table_rows = [[r["library"], r["index"], r["param"], r["recall"], r["qps"], r["build_s"],
                   r["file_bytes_per_vector"], r["add_rss_bytes_per_vector"],
                   r["peak_rss_delta_mib"], common.cores_label(r["timing"])] for r in rows]
    table = common.markdown_table(headers, table_rows)
    print()
    print(table)

    # Side-by-side ratios of lumo to its faiss counterpart at the same setting.
    pairs = [("lumo-flat", "faiss-flat"), ("lumo-ivf", "faiss-ivf"),
             ("lumo-ivfpq", "faiss-ivfpq"), ("lumo-refine", "faiss-refine")]
    ratio_rows = []
    for a, b in pairs:
        for ra in (r for r in rows if r["method"] == a):
            rb = next((r for r in rows if r["method"] == b and r["param"] == ra["param"]), None)
            if rb:
                ratio_rows.append([a, ra["param"], ra["recall"], rb["recall"],
                                   ra["recall"] - rb["recall"], ra["qps"] / rb["qps"],
                                   ra["build_s"] / rb["build_s"]])
    ratio_table = common.markdown_table(
        ["lumo index", "search", "lumo recall", "faiss recall", "recall diff", "QPS x faiss",
         "build time x faiss"], ratio_rows) if ratio_rows else ""
    if ratio_table:
        print("\n### lumo / faiss at the same setting\n")
        print(ratio_table)

    args.out_dir.mkdir(parents=True, exist_ok=True)
    md = args.out_dir / f"compare-{tag}.md"
    with open(md, "w") as f:
        f.write(f"# lumo vs faiss vs hnswlib: {tag}\n\n")
        common.print_environment(env, file=f)
        f.write(f"# {header}\n# QPS: median of {args.repeats} batch runs; build: median of "
                f"{args.build_repeats} builds\n\n{table}\n")
        if ratio_table:
            f.write(f"\n## lumo / faiss at the same setting\n\n{ratio_table}\n")
    js = common.write_json(args.out_dir / f"compare-{tag}.json",
                           {"environment": env, "setup": header, "args": vars(args),
                            "results": rows})
    outputs = [md, js]
    if not args.no_plot:
        png = args.out_dir / f"compare-{tag}.png"
        plot(rows, png, f"recall@{k} vs QPS, {tag}\n" + header.replace("; ", "\n", 1))
        outputs.append(png)
    print("\n# wrote " + ", ".join(str(p) for p in outputs))


if __name__ == "__main__":
    sys.exit(main())
