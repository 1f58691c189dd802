#!/usr/bin/env python3
"""lumo / faiss speed ratios for every search path, both standard sets, 1 and 2 threads.

For each set (standard 200,000 x 128 and wide 130,000 x 384 by default) it builds, once,
lumo and faiss Flat, IVF-Flat, IVF-PQ and Refine(IVF-PQ) indexes on the same data
(nlist 1,024, 25 k-means iterations on 50,000 sampled vectors, PQ 16 x 256, k_factor 10).
Then, for each thread count, every case runs lumo and faiss in alternation (lumo, faiss,
lumo, faiss, ...) and reports both libraries' rate and the median of the per-round
ratios (above 1: lumo is faster), with recall@10 of both:

  Flat batch of 1,000 and of 100 queries; Flat one query per call;
  IVF-Flat nprobe 1, 8, 32 (batch) and nprobe 8 one query per call;
  IVF-PQ nprobe 1, 8, 32; Refine(IVF-PQ) nprobe 8, 32;
  4-bit IVF-PQ (M = dim / 4, 16 centroids) nprobe 1, 8, 32 next to faiss
  "IVF1024,PQ{M}x4fs", and both inside a re-ranking (k_factor 10) at nprobe 8, 32;
  the same with lumo's direct codes (residual=False) at nprobe 1, 8, 32, 128, and
  direct 16 x 256 codes next to faiss IVF-PQ with by_residual = False at nprobe 8, 32;
  IVF-Flat and IVF-PQ training, and adding the base to a trained IVF-PQ.

BLAS threads are limited to the thread count for both libraries (threadpoolctl).

Usage: paired.py [--sets standard wide] [--threads 1 2] [--repeats 5] [--single 200]
                 [--train-repeats 3] [--only flat ivf ivfpq refine pq4 pq4refine train]
                 [--json FILE]
"""
import argparse
import sys

import numpy as np

import common
import methods

K = 10


def paired(name, lumo_fn, faiss_fn, count, args, threads):
    """Alternating timings of two callables that each do `count` operations."""
    t = common.time_interleaved({"lumo": lumo_fn, "faiss": faiss_fn},
                                repeats=args.repeats, warmup=1, threads=threads)
    return {"case": name, "lumo_rate": count / t["lumo"].median,
            "faiss_rate": count / t["faiss"].median,
            "ratio": common.ratio_median(t["lumo"], t["faiss"]),
            "lumo": t["lumo"], "faiss": t["faiss"]}


GROUPS = ["flat", "ivf", "ivfpq", "refine", "pq4", "pq4refine", "pq4direct",
          "pq4directrefine", "pq8direct", "train"]


def build(set_name, base, sample, args):
    kw = dict(iters=args.iters, seed=args.train_seed)
    pq = (16, 256)
    m4 = base.shape[1] // 4
    makers = {
        "flat": lambda: (methods.LumoFlat(), methods.FaissFlat()),
        "ivf": lambda: (methods.LumoIVF(args.nlist, None, **kw),
                        methods.FaissIVF(args.nlist, None, **kw)),
        "ivfpq": lambda: (methods.LumoIVF(args.nlist, pq, **kw),
                          methods.FaissIVF(args.nlist, pq, **kw)),
        "refine": lambda: (methods.LumoRefine(args.nlist, pq, 10, **kw),
                           methods.FaissRefine(args.nlist, pq, 10, **kw)),
        "pq4": lambda: (methods.LumoIVF(args.nlist, (m4, 16), **kw),
                        methods.FaissIVFFastScan(args.nlist, m4, None, **kw)),
        "pq4refine": lambda: (methods.LumoRefine(args.nlist, (m4, 16), 10, **kw),
                              methods.FaissIVFFastScan(args.nlist, m4, 10, **kw)),
        "pq4direct": lambda: (methods.LumoIVF(args.nlist, (m4, 16), residual=False, **kw),
                              methods.FaissIVFFastScan(args.nlist, m4, None, **kw)),
        "pq4directrefine": lambda: (
            methods.LumoRefine(args.nlist, (m4, 16), 10, residual=False, **kw),
            methods.FaissIVFFastScan(args.nlist, m4, 10, **kw)),
        "pq8direct": lambda: (methods.LumoIVF(args.nlist, pq, residual=False, **kw),
                              methods.FaissIVF(args.nlist, pq, by_residual=False, **kw)),
    }
    built = {key: make() for key, make in makers.items() if key in args.only}
    for key, pair in built.items():
        print(f"# {set_name}: building {key}", file=sys.stderr, flush=True)
        for m in pair:
            m.build(base, sample)
    return built


def run_set(set_name, args):
    shape = common.SETS[set_name]
    base, queries, gt = common.load_dataset(shape["n"], shape["d"], shape["nq"], shape["seed"])
    sample = common.training_sample(base, args.train_size, args.train_seed)
    d = base.shape[1]
    common.set_engine_threads(max(args.threads))
    built = build(set_name, base, sample, args)
    import faiss
    import lumo

    kw = dict(iters=args.iters, seed=args.train_seed)
    tmp = None
    if "train" in args.only:
        lt = methods.LumoIVF(args.nlist, (16, 256), **kw)
        ft = methods.FaissIVF(args.nlist, (16, 256), **kw)
        lt._train(d, sample)
        ft._train(d, sample)
        trained_f = ft.index
        common.RESULTS_DIR.mkdir(parents=True, exist_ok=True)
        tmp = common.RESULTS_DIR / f"paired-trained-{set_name}.idx"
        lt.index.save(str(tmp))
    rows = []
    for t in args.threads:
        common.wait_for_quiet(f"{set_name}, {t} threads")
        common.set_engine_threads(t)
        for m in (m for pair in built.values() for m in pair):
            m.threads = t
        with common.blas_threads(t):
            def add(case, key, count, lumo_fn, faiss_fn, recall_of=None):
                r = paired(case, lumo_fn, faiss_fn, count, args, t)
                if recall_of is not None:
                    lm, fm = built[key]
                    r["lumo_recall"] = common.recall_at_k(lm.search(recall_of, K), gt, K)
                    r["faiss_recall"] = common.recall_at_k(fm.search(recall_of, K), gt, K)
                r.update(set=set_name, threads=t)
                rows.append(r)
                recall = (f"  recall@10 {r['lumo_recall']:.3f} / {r['faiss_recall']:.3f}"
                          if "lumo_recall" in r else "")
                print(f"#   {set_name} t={t} {case:34s} x faiss {r['ratio']:.2f}{recall}",
                      file=sys.stderr, flush=True)

            single = list(queries[: args.single])
            single2 = [q[None, :] for q in single]

            def one_by_one(m, items, lumo_side):
                if lumo_side:
                    return lambda: [m.index.query(q, K) for q in items]
                return lambda: [m.index.search(q, K) for q in items]

            if "flat" in built:
                lf, ff = built["flat"]
                for nq in (1000, 100):
                    qs = queries[:nq]
                    add(f"Flat, batch of {nq:,}", "flat", nq, lambda: lf.search(qs, K),
                        lambda: ff.search(qs, K), queries if nq == 1000 else None)
                add("Flat, one query per call", "flat", len(single),
                    one_by_one(lf, single, True), one_by_one(ff, single2, False))

            for key, label, probes in (("ivf", "IVF-Flat", (1, 8, 32)),
                                       ("ivfpq", "IVF-PQ", (1, 8, 32)),
                                       ("refine", "Refine(IVF-PQ)", (8, 32)),
                                       ("pq4", f"IVF-PQ{d // 4}x4", (1, 8, 32)),
                                       ("pq4refine", f"Refine(IVF-PQ{d // 4}x4)", (8, 32)),
                                       ("pq4direct", f"IVF-PQ{d // 4}x4 direct", (1, 8, 32, 128)),
                                       ("pq4directrefine", f"Refine(IVF-PQ{d // 4}x4 direct)",
                                        (8, 32, 128)),
                                       ("pq8direct", "IVF-PQ16 direct", (8, 32))):
                if key not in built:
                    continue
                lm, fm = built[key]
                for p in probes:
                    lm.set_param(p)
                    fm.set_param(p)
                    add(f"{label} nprobe {p}", key, len(queries), lambda: lm.search(queries, K),
                        lambda: fm.search(queries, K), queries)
                if key == "ivf":
                    lm.set_param(8)
                    fm.set_param(8)
                    add("IVF-Flat nprobe 8, one query per call", key, len(single),
                        one_by_one(lm, single, True), one_by_one(fm, single2, False))

            if "train" not in args.only:
                continue
            saved = args.repeats
            args.repeats = args.train_repeats
            for pq, label in ((None, "IVF-Flat training"), ((16, 256), "IVF-PQ training")):
                add(label, None, 1, lambda: methods.LumoIVF(args.nlist, pq, **kw)._train(d, sample),
                    lambda: methods.FaissIVF(args.nlist, pq, **kw)._train(d, sample))
            # Adding into copies of the trained, empty indexes (the copy is timed too).
            add("IVF-PQ add (whole base)", None, len(base),
                lambda: lumo.load(str(tmp)).add(base),
                lambda: faiss.clone_index(trained_f).add(base))
            args.repeats = saved
    if tmp is not None:
        tmp.unlink()
    return rows


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=5)
    ap.add_argument("--sets", nargs="+", choices=sorted(common.SETS), default=["standard", "wide"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--single", type=int, default=200,
                    help="queries timed one per call in each round (default 200)")
    ap.add_argument("--train-repeats", type=int, default=3)
    ap.add_argument("--only", nargs="+", choices=GROUPS, default=GROUPS,
                    help="case groups to run (default: all); train includes the add")
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--iters", type=int, default=25)
    ap.add_argument("--train-size", type=int, default=50_000)
    ap.add_argument("--train-seed", type=int, default=1234)
    args = ap.parse_args()
    common.apply_common_args(args)

    env = common.environment()
    common.print_environment(env)
    print(f"# rates: median of {args.repeats} alternating rounds ({args.train_repeats} for "
          f"training and add); 'x faiss' is the median of per-round ratios")
    rows = []
    for s in args.sets:
        rows += run_set(s, args)

    def rate(r, side):
        return f"{r[side + '_rate']:,.1f}/s"

    table = [[r["set"], r["threads"], r["case"], rate(r, "lumo"), rate(r, "faiss"),
              f"{r['ratio']:.2f}",
              (f"{r['lumo_recall']:.3f} / {r['faiss_recall']:.3f}" if "lumo_recall" in r else "-"),
              f"{r['lumo'].spread:.2f} / {r['faiss'].spread:.2f}",
              common.cores_label(r["lumo"])]
             for r in rows]
    common.print_table(["set", "threads", "case", "lumo", "faiss", "x faiss",
                        "recall@10 lumo / faiss", "run spread lumo / faiss",
                        "cores used (others)"], table,
                       title="lumo / faiss, alternating rounds")
    if args.json:
        common.write_json(args.json, {"environment": env, "rows": rows})


if __name__ == "__main__":
    sys.exit(main())
