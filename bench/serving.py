#!/usr/bin/env python3
"""lumo behind a live service, next to faiss-cpu and hnswlib in one run.

Four tables, each lumo and its peer timed in alternation (medians of --repeats rounds):

  overhead  microseconds per call of query() and of batch_query() of one row, and faiss's
            search() of that row, for every kind (1 thread): what a call costs beyond
            the search itself;
  small     batch_query of 1, 8 and 64 rows against faiss's search of the same rows at
            equal settings, per kind and thread count;
  filtered  one query per call on the graph with an allow-list naming 50 %, 10 %, 1 % and
            0.1 % of the rows: the best queries/s that reaches recall@10 >= 0.95 against
            the exact filtered answer, for lumo (a prepared AllowList, and the plain id
            array), faiss's HNSW with a prebuilt IDSelectorBatch and hnswlib with a filter
            function, each over its ef_search sweep (1 thread);
  scaling   Python threads each calling query() (and batch_query of 8 rows) on one graph:
            queries/s with 2 threads against 1.

Kinds: Flat over the first 20,000 rows (in cache), IVF-Flat (nlist 1,024, nprobe 16),
IVF-PQ (16 x 256, nprobe 16), Refine(IVF-PQ) (k_factor 10) and the graph (m 16,
ef_construction 200, ef_search 64), all built on the same data.

Usage: serving.py [--set standard|wide] [--n N] [--threads 1 2] [--repeats 5]
                  [--only overhead small filtered scaling] [--json FILE]
"""
import argparse
import sys
import threading
import time

import numpy as np

import common
import methods

K = 10
SHARES = [0.5, 0.1, 0.01, 0.001]
EFS = [16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def build_kinds(base, sample, args):
    import faiss
    import lumo
    flat_rows = base[:20_000]
    pq = (16, 256)
    kw = dict(iters=args.iters, seed=1234)
    pairs = {
        "Flat (20,000 rows)": (methods.LumoFlat(), methods.FaissFlat(), flat_rows),
        "IVF-Flat": (methods.LumoIVF(1024, None, **kw), methods.FaissIVF(1024, None, **kw), base),
        "IVF-PQ": (methods.LumoIVF(1024, pq, **kw), methods.FaissIVF(1024, pq, **kw), base),
        "Refine(IVF-PQ)": (methods.LumoRefine(1024, pq, 10, **kw),
                           methods.FaissRefine(1024, pq, 10, **kw), base),
        "HNSW": (methods.LumoHnsw(16, 200), methods.FaissHnsw(16, 200), base),
    }
    for name, (lm, fm, rows) in pairs.items():
        print(f"# building {name}", file=sys.stderr, flush=True)
        lm.build(rows, sample)
        fm.build(rows, sample)
        if lm.param_name == "nprobe":
            lm.set_param(16)
            fm.set_param(16)
        elif lm.param_name == "ef":
            lm.set_param(64)
            fm.set_param(64)
    del faiss, lumo
    return pairs


def overhead(pairs, queries, args):
    common.set_engine_threads(1)
    rows = []
    items = list(range(min(200, len(queries))))
    for name, (lm, fm, _) in pairs.items():
        one = [queries[i] for i in items]
        batch = [queries[i:i + 1] for i in items]
        t = common.time_interleaved({
            "query": lambda: [lm.index.query(q, K) for q in one],
            "batch": lambda: [lm.index.batch_query(b, K) for b in batch],
            "faiss": lambda: [fm.index.search(b, K) for b in batch],
        }, repeats=args.repeats, threads=1)
        per = {key: t[key].median / len(items) * 1e6 for key in t}
        rows.append([name, common.fmt(per["query"]), common.fmt(per["batch"]),
                     common.fmt(per["batch"] - per["query"]), common.fmt(per["faiss"]),
                     common.fmt(common.ratio_median(t["query"], t["faiss"]))])
    common.print_table(["kind", "query() µs", "batch_query(1 row) µs", "difference µs",
                        "faiss µs", "query() x faiss"], rows,
                       title="Per-call cost, 1 thread")
    return rows


def small_batches(pairs, queries, threads, args):
    rows = []
    for t in threads:
        common.set_engine_threads(t)
        for name, (lm, fm, _) in pairs.items():
            for size in (1, 8, 64):
                calls = max(1, 256 // size)
                chunks = [queries[i * size:(i + 1) * size] for i in range(calls)]
                with common.blas_threads(t):
                    timing = common.time_interleaved({
                        "lumo": lambda: [lm.index.batch_query(c, K) for c in chunks],
                        "faiss": lambda: [fm.index.search(c, K) for c in chunks],
                    }, repeats=args.repeats, threads=t)
                us = {key: timing[key].median / calls * 1e6 for key in timing}
                rows.append([name, t, size, common.fmt(us["lumo"]), common.fmt(us["faiss"]),
                             common.fmt(common.ratio_median(timing["lumo"], timing["faiss"])),
                             common.cores_label(timing["lumo"])])
    common.print_table(["kind", "threads", "rows per call", "lumo µs", "faiss µs",
                        "x faiss", "cores used (others)"], rows,
                       title="Small batches: batch_query against faiss search")
    return rows


def filtered(base, queries, lumo_graph, faiss_graph, args):
    import faiss
    import hnswlib
    import lumo
    common.set_engine_threads(1)
    faiss.omp_set_num_threads(1)
    n, d = base.shape
    print("# building hnswlib", file=sys.stderr, flush=True)
    hl = hnswlib.Index(space="l2", dim=d)
    hl.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
    hl.add_items(base, np.arange(n), num_threads=max(args.threads))
    hl.set_num_threads(1)
    exact = lumo.FlatIndex(d)
    exact.add(base)
    rng = np.random.default_rng(5)
    nq = min(args.filter_queries, len(queries))
    qs = queries[:nq]
    rows = []
    for share in SHARES:
        ids = np.sort(rng.choice(n, max(1, int(n * share)), replace=False)).astype(np.int64)
        gt = exact.batch_query(qs, K, allowed=ids)[0]
        prepared = lumo.AllowList(ids)
        selector = faiss.IDSelectorBatch(ids)
        params = faiss.SearchParametersHNSW(sel=selector)
        member = np.zeros(n, bool)
        member[ids] = True
        keep = member.__getitem__

        def sweep(search, to_the_end):
            # A peer only slows down past the first ef that reaches the target; lumo's
            # graph switches to scoring the allowed rows exactly at wide ef, so its sweep
            # goes on.
            best = (0.0, None, 0.0)
            for ef in EFS:
                found = np.full((nq, K), -1, np.int64)
                t0 = time.perf_counter()
                for i in range(nq):
                    got = search(qs[i], ef)
                    found[i, :len(got)] = got
                qps = nq / (time.perf_counter() - t0)
                recall = common.recall_at_k(found, gt, K)
                if recall >= 0.95 and qps > best[0]:
                    best = (qps, ef, recall)
                if best[1] is not None and not to_the_end:
                    break
            return best

        def lumo_search(allowed):
            return lambda q, ef: lumo_graph.query(q, K, allowed=allowed, ef_search=ef)[0]

        def faiss_search(q, ef):
            params.efSearch = ef
            return faiss_graph.search(q[None], K, params=params)[1][0]

        def hnswlib_search(q, ef):
            hl.set_ef(max(ef, K))
            try:
                return hl.knn_query(q, k=K, filter=lambda i: keep(i))[0][0]
            except RuntimeError:  # fewer than k reachable allowed rows
                return np.empty(0, np.int64)

        results = {}
        for name, search in [("lumo AllowList", lumo_search(prepared)),
                             ("lumo ids", lumo_search(ids)),
                             ("faiss IDSelectorBatch", faiss_search),
                             ("hnswlib filter", hnswlib_search)]:
            # Two sweeps: the better of the two counts.
            lumo_side = name.startswith("lumo")
            results[name] = max(sweep(search, lumo_side), sweep(search, lumo_side),
                                key=lambda r: r[0])
        peers = [results[p][0] for p in ("faiss IDSelectorBatch", "hnswlib filter")]
        best_peer = max(peers)
        for name, (qps, ef, recall) in results.items():
            rows.append([f"{share:.1%}", name, common.fmt(qps) if ef else "never",
                         ef or "-", common.fmt(recall) if ef else "-",
                         common.fmt(qps / best_peer) if ef and best_peer and
                         name.startswith("lumo") else "-"])
    common.print_table(["allowed", "method", "q/s at recall >= 0.95", "ef", "recall",
                        "x best peer"], rows,
                       title="Filtered queries, one per call, 1 thread")
    return rows


def scaling(queries, lumo_graph, args):
    import lumo
    common.set_engine_threads(1)
    qs = queries[:400]
    rows = []
    for what, call, per in [("query()", lambda q: lumo_graph.query(q, K), 1),
                            ("batch_query(8 rows)", None, 8)]:
        rates = {}
        for threads in (1, 2):
            def work(part):
                if call is not None:
                    for q in part:
                        call(q)
                else:
                    for i in range(0, len(part) - 7, 8):
                        lumo_graph.batch_query(part[i:i + 8], K)
            parts = [qs] * threads
            samples = []
            for _ in range(args.repeats):
                ts = [threading.Thread(target=work, args=(p,)) for p in parts]
                t0 = time.perf_counter()
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
                samples.append(len(qs) * threads / (time.perf_counter() - t0))
            rates[threads] = float(np.median(samples))
        rows.append([what, common.fmt(rates[1]), common.fmt(rates[2]),
                     common.fmt(rates[2] / rates[1])])
    del lumo
    common.print_table(["call", "q/s, 1 thread", "q/s, 2 threads", "2 / 1"], rows,
                       title="Python threads sharing one graph (engine threads 1)")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    common.add_common_args(ap)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--iters", type=int, default=25, help="k-means iterations")
    ap.add_argument("--filter-queries", type=int, default=200)
    ap.add_argument("--only", nargs="+", default=["overhead", "small", "filtered", "scaling"])
    args = ap.parse_args()
    common.apply_common_args(args)
    common.print_environment()
    base, queries, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    sample = common.training_sample(base, 50_000, 1234)
    common.set_engine_threads(max(args.threads))
    pairs = build_kinds(base, sample, args)
    out = {"set": {"n": args.n, "d": args.d}}
    if "overhead" in args.only:
        out["overhead"] = overhead(pairs, queries, args)
    if "small" in args.only:
        out["small"] = small_batches(pairs, queries, args.threads, args)
    graph_pair = pairs["HNSW"]
    if "filtered" in args.only:
        out["filtered"] = filtered(base, queries, graph_pair[0].index, graph_pair[1].index, args)
    if "scaling" in args.only:
        out["scaling"] = scaling(queries, graph_pair[0].index, args)
    if args.json:
        common.write_json(args.json, out)


if __name__ == "__main__":
    main()
