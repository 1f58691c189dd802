#!/usr/bin/env python3
"""Two builds of lumo side by side: is "after" as fast as "before", with the same answers?

Each build is an installed module in its own directory (pip install --target DIR), loaded
in a subprocess with PYTHONPATH=DIR. For each data set:

1. The "before" build makes every index once (Flat; IVF-Flat, IVF-PQ 16x256, 4-bit
   IVF-PQ d/4 x 16 and Refine(IVF-PQ 16x256, k_factor 10), nlist 1,024, 25 k-means
   iterations on 50,000 sampled rows; graph M 16, ef_construction 200) and saves it in
   --work (reused by a later run with the same --work).
2. Both builds load every file and answer all queries (batch, and one per call for the
   graph) at every thread count; ids and distances must match bit for bit. recall@10
   comes from these answers.
3. Search: --rounds rounds of one subprocess per build, alternating (before, after,
   after, before, ...: the order flips each round so a drift in the machine's load falls
   on both). Each subprocess loads the files and times every case at every thread count
   (median of --inner runs): batches of all queries at nprobe 8 / ef 64, and the graph
   one query per call (--single queries).
4. Build: --build-rounds rounds the same way, each timing IVF-Flat train + add of the
   base and a graph build (add) of the first --build-rows rows (--build-cases).

The figure per case is the median over rounds of after / before (below 1: after is
faster), with the lowest and highest round's ratio next to it, the 1-minute load average
seen after each round, and the median number of cores other processes kept busy while
the timed runs ran (from /proc/stat).

Usage: ab.py --before DIR --after DIR --work DIR [--sets standard wide] [--threads 1 2]
             [--rounds 5] [--inner 3] [--single 200] [--build-rounds 3]
             [--build-rows 20000] [--build-cases ivf graph] [--skip-build]
             [--skip-search] [--kinds flat ivf ...] [--nprobes 8] [--metric l2]
             [--json FILE]

--kinds limits the search (and the indexes made in --work) to some kinds; --nprobes
searches the IVF kinds at each of several nprobe values; --metric builds and searches
indexes of another metric, in their own subdirectory of --work.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

import numpy as np

import common

K = 10
NLIST, ITERS, SEED, TRAIN_SIZE = 1024, 25, 1234, 50_000
NPROBE, EF = 8, 64
KINDS = ["flat", "ivf", "ivfpq", "pq4", "refine", "graph"]


def kinds(d, metric="l2", only=None):
    """File name -> (label, how to make it untrained, how to set its search breadth); the
    Refine file is made in prepare from the trained IVF-PQ. only: the names to keep."""
    import lumo
    metric = {"l2": lumo.Metric.L2, "ip": lumo.Metric.INNER_PRODUCT,
              "cosine": lumo.Metric.COSINE}[metric]

    def ivf(pq):
        def make():
            index = lumo.IVFIndex(d, NLIST, metric=metric)
            if pq:
                index.enable_pq(*pq)
            return index
        return make

    table = {
        "flat": ("Flat", lambda: lumo.FlatIndex(d, metric=metric), None),
        "ivf": (f"IVF-Flat nprobe {NPROBE}", ivf(None), "nprobe"),
        "ivfpq": (f"IVF-PQ16x256 nprobe {NPROBE}", ivf((16, 256)), "nprobe"),
        "pq4": (f"IVF-PQ{d // 4}x4 nprobe {NPROBE}", ivf((d // 4, 16)), "nprobe"),
        "refine": (f"Refine(IVF-PQ16x256) nprobe {NPROBE}", None, "nprobe"),
        "graph": (f"graph ef {EF}",
                  lambda: lumo.HNSWIndex(d, 16, 200, seed=SEED, metric=metric), "ef"),
    }
    return {k: v for k, v in table.items() if only is None or k in only}


def set_breadth(index, how, nprobe=NPROBE):
    if how == "nprobe":
        (index.base if hasattr(index, "base") else index).nprobe = nprobe
    elif how == "ef":
        index.ef_search = EF


def train_add(index, base, sample):
    ivf = index.base if hasattr(index, "base") else index
    if hasattr(ivf, "nprobe"):
        ivf.train(sample, ITERS, SEED)
    index.add(base)


# ------------------------------------------------------------ worker (one build loaded)

def figures(timing):
    """Median seconds and the cores other processes kept busy meanwhile."""
    return timing.median, timing.other_cores


def worker(job):
    import lumo
    site = pathlib.Path(job["site"]).resolve()
    assert pathlib.Path(lumo.__file__).resolve().is_relative_to(site), lumo.__file__
    shape = common.SETS[job["set"]]
    base, queries, _ = common.load_dataset(shape["n"], shape["d"], shape["nq"], shape["seed"])
    d, work = base.shape[1], pathlib.Path(job["work"])
    table = kinds(d, job["metric"], job["kinds"])
    out = {"lumo": lumo.__file__}

    if job["mode"] == "prepare":
        # Refine wraps a copy of the trained, empty IVF-PQ, so PQ is trained once.
        lumo.set_num_threads(2)
        sample = common.training_sample(base, TRAIN_SIZE, SEED)
        empty = work / "ivfpq-empty.idx"
        with common.blas_threads(2):
            for name, (_, make, _) in table.items():
                path = work / f"{name}.idx"
                if path.exists():
                    continue
                if name in ("ivfpq", "refine"):
                    if not empty.exists():
                        trained = kinds(d, job["metric"])["ivfpq"][1]()
                        trained.train(sample, ITERS, SEED)
                        trained.save(str(empty))
                    index = lumo.load(str(empty))
                    if name == "refine":
                        index = lumo.RefineIndex(index, 10)
                    index.add(base)
                else:
                    index = make()
                    train_add(index, base, sample)
                index.save(str(path) + ".part")
                os.replace(str(path) + ".part", path)
        return out

    if job["mode"] == "build":
        table = kinds(d, job["metric"])
        sample = common.training_sample(base, TRAIN_SIZE, SEED)
        rows = base[: job["build_rows"]]
        for t in job["threads"]:
            lumo.set_num_threads(t)
            with common.blas_threads(t):
                if "ivf" in job["build_cases"]:
                    out[f"IVF-Flat train+add|{t}"] = figures(common.time_repeats(
                        lambda: train_add(table["ivf"][1](), base, sample), 1, 0, threads=t))
                if "graph" in job["build_cases"]:
                    out[f"graph add {len(rows):,} rows|{t}"] = figures(common.time_repeats(
                        lambda: table["graph"][1]().add(rows), 1, 0, threads=t))
        return out

    loaded = {}
    for name, (label, _, how) in table.items():
        loaded[name] = lumo.load(str(work / f"{name}.idx"))
        set_breadth(loaded[name], how)
    single = list(queries[: job["single"]])
    for t in job["threads"]:
        lumo.set_num_threads(t)
        with common.blas_threads(t):
            for name, (label, _, _) in table.items():
                index = loaded[name]
                calls = {label: lambda i=index: i.batch_query(queries, K)}
                if table[name][2] == "nprobe":
                    calls = {}
                    for p in job["nprobes"]:
                        def batch(i=index, p=p):
                            set_breadth(i, "nprobe", p)
                            return i.batch_query(queries, K)
                        calls[label.replace(f"nprobe {NPROBE}", f"nprobe {p}")] = batch
                if name == "graph":
                    calls[f"graph ef {EF}, one query per call"] = \
                        lambda i=index: [i.query(q, K) for q in single]
                for case, fn in calls.items():
                    if job["mode"] == "answers":
                        got = fn()
                        ids, dist = (got if isinstance(got, tuple)
                                     else (np.stack([r[0] for r in got]),
                                           np.stack([r[1] for r in got])))
                        tag = name + ("-single" if case.endswith("call") else "")
                        tag += "-" + case.rsplit(" ", 1)[-1] if " nprobe " in case else ""
                        np.savez(work / f"answers-{job['side']}-{t}-{tag}.npz", ids=ids,
                                 dist=dist, case=case)
                    else:
                        timing = common.time_repeats(fn, repeats=job["inner"], warmup=1,
                                                     threads=t)
                        out[f"{case}|{t}"] = figures(timing)
    return out


# --------------------------------------------------------------------------- driver

def run_worker(site, **job):
    env = dict(os.environ, PYTHONPATH=str(site))
    job["site"] = str(site)
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"worker {job['mode']} ({site}) failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def alternate(args, rounds, **job):
    """{case: [(before (s, others' cores), after (s, others' cores)), ...]} over rounds, the
    order flipping each round."""
    pairs, loads = {}, []
    for r in range(rounds):
        order = ("before", "after") if r % 2 == 0 else ("after", "before")
        got = {side: run_worker(getattr(args, side), side=side, **job) for side in order}
        loads.append(os.getloadavg()[0])
        for case in got["before"]:
            if case != "lumo":
                pairs.setdefault(case, []).append((got["before"][case], got["after"][case]))
        print(f"#   round {r + 1}/{rounds} done, load {loads[-1]:.2f}", file=sys.stderr,
              flush=True)
    return pairs, loads


def check_answers(work, threads):
    """Bitwise comparison of both builds' answers; recall@10 per case and thread count."""
    recall = {}
    for path in sorted(work.glob("answers-before-*.npz")):
        a = np.load(path)
        b = np.load(path.with_name(path.name.replace("-before-", "-after-")))
        t = path.name.split("-")[2]
        case = str(a["case"])
        same = (np.array_equal(a["ids"], b["ids"])
                and np.array_equal(a["dist"].view(np.uint32), b["dist"].view(np.uint32)))
        if not same:
            sys.exit(f"answers differ: {case}, {t} thread(s)")
        recall[f"{case}|{t}"] = a["ids"]
    return recall


def run_set(set_name, args):
    shape = common.SETS[set_name]
    _, _, gt = common.load_dataset(shape["n"], shape["d"], shape["nq"], shape["seed"])
    work = pathlib.Path(args.work) / (set_name + ("" if args.metric == "l2" else "-" + args.metric))
    work.mkdir(parents=True, exist_ok=True)
    job = dict(set=set_name, work=str(work), threads=args.threads, single=args.single,
               inner=args.inner, build_rows=args.build_rows,
               build_cases=args.build_cases, metric=args.metric, kinds=args.kinds,
               nprobes=args.nprobes)
    if not all((work / f"{name}.idx").exists() for name in args.kinds):
        print(f"# {set_name}: building the indexes with 'before'", file=sys.stderr, flush=True)
        run_worker(args.before, mode="prepare", side="before", **job)
    for stale in work.glob("answers-*.npz"):
        stale.unlink()
    for side in ("before", "after"):
        run_worker(getattr(args, side), mode="answers", side=side, **job)
    found = check_answers(work, args.threads)
    print(f"# {set_name}: both builds give identical answers ({len(found)} case/thread "
          f"pairs)", file=sys.stderr, flush=True)
    recall = {key: common.recall_at_k(ids, gt[: len(ids)], K) for key, ids in found.items()}
    results = {}
    if not args.skip_search:
        print(f"# {set_name}: search, {args.rounds} rounds", file=sys.stderr, flush=True)
        results["search"] = alternate(args, args.rounds, mode="search", **job)
    if not args.skip_build:
        print(f"# {set_name}: build, {args.build_rounds} rounds", file=sys.stderr, flush=True)
        results["build"] = alternate(args, args.build_rounds, mode="build", **job)
    rows = []
    for what, (pairs, loads) in results.items():
        for key, runs in pairs.items():
            case, t = key.split("|")
            ratios = [a[0] / b[0] for b, a in runs]
            others = [side[1] for run in runs for side in run]
            rows.append([set_name, int(t), case, statistics.median(b[0] for b, _ in runs),
                         statistics.median(a[0] for _, a in runs), statistics.median(ratios),
                         f"{min(ratios):.3f}-{max(ratios):.3f}",
                         f"{recall[key]:.4f}" if key in recall else "-",
                         f"{min(loads):.1f}-{max(loads):.1f}", statistics.median(others)])
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--before")
    ap.add_argument("--after")
    ap.add_argument("--work", help="directory for the saved indexes and answers")
    ap.add_argument("--sets", nargs="+", choices=sorted(common.SETS), default=["standard", "wide"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--inner", type=int, default=3, help="timed runs per case per subprocess")
    ap.add_argument("--single", type=int, default=200)
    ap.add_argument("--build-rounds", type=int, default=3)
    ap.add_argument("--build-rows", type=int, default=20_000)
    ap.add_argument("--build-cases", nargs="+", choices=["ivf", "graph"], default=["ivf", "graph"])
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--skip-search", action="store_true")
    ap.add_argument("--kinds", nargs="+", default=KINDS, choices=KINDS,
                    help="index kinds to search (and build in --work when missing)")
    ap.add_argument("--nprobes", type=int, nargs="+", default=[NPROBE],
                    help="nprobe values the IVF kinds are searched at")
    ap.add_argument("--metric", choices=["l2", "ip", "cosine"], default="l2",
                    help="the indexes' metric (their own --work subdirectory)")
    ap.add_argument("--json")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return 0
    if not (args.before and args.after and args.work):
        ap.error("--before, --after and --work are required")
    print(f"# before {args.before}\n# after  {args.after}\n# load at start "
          f"{os.getloadavg()[0]:.2f}, {os.cpu_count()} cores")
    rows = []
    for s in args.sets:
        rows += run_set(s, args)
    common.print_table(["set", "threads", "case", "before s", "after s", "after / before",
                        "round ratios min-max", "recall@10", "load avg",
                        "others' cores"], rows,
                       title="after / before: median over alternating rounds")
    if args.json:
        common.write_json(args.json, {"before": args.before, "after": args.after, "rows": rows})
    return 0


if __name__ == "__main__":
    sys.exit(main())
