"""Inner-product and cosine search, and filtered search, next to faiss and hnswlib.

lumo and each peer run alternately on the same data and thread count; every time is the
median of --repeats runs. Recall@10 is against the exact answer of the metric (faiss's
flat index of that metric, float32). Filtered search restricts every query to a random
1 %, 10 % or 50 % of the ids (lumo: allowed=; faiss: IDSelectorBatch).

    .venv/bin/python bench/metrics.py                      # standard 200,000 x 128
    .venv/bin/python bench/metrics.py --n 130000 --d 384   # the wide set
"""
from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from threadpoolctl import threadpool_limits

import lumo
from common import load_dataset


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def alternate(runs, repeats):
    """Median seconds of each (name, fn), the runs interleaved round by round."""
    times = {name: [] for name, _ in runs}
    outs = {}
    for _ in range(repeats):
        for name, fn in runs:
            t = time.perf_counter()
            outs[name] = fn()
            times[name].append(time.perf_counter() - t)
    return {name: statistics.median(v) for name, v in times.items()}, outs


def recall(found, truth, k=10):
    hits = sum(np.intersect1d(f[f >= 0], t).size for f, t in zip(found[:, :k], truth[:, :k]))
    return hits / (k * len(truth))


def row(cells):
    print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--nq", type=int, default=1_000)
    ap.add_argument("--queries", type=int, default=None, help="use only the first N queries")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--only", nargs="+", choices=["flat", "ivf", "graph", "filtered"],
                    default=["flat", "ivf", "graph", "filtered"], help="parts to run")
    args = ap.parse_args()

    import faiss
    import hnswlib

    base, queries, _ = load_dataset(n=args.n, d=args.d, nq=args.nq)
    queries = np.ascontiguousarray(queries[: args.queries])
    n, d = base.shape
    unit_base = base / np.linalg.norm(base, axis=1, keepdims=True)
    unit_q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    k = 10
    train = base[: max(50 * args.nlist, 20_000)]
    print(f"# set {n} x {d}, {len(queries)} queries, k={k}, repeats {args.repeats}, "
          f"faiss {faiss.__version__}, lumo {lumo.__version__}")

    truth = {}
    for metric, data, q in (("ip", base, queries), ("cosine", unit_base, unit_q)):
        flat = faiss.IndexFlatIP(d)
        flat.add(data)
        truth[metric] = flat.search(q, 100)[1]

    for t in args.threads:
        lumo.set_num_threads(t)
        faiss.omp_set_num_threads(t)
        with threadpool_limits(limits=t):
            print(f"\n## {t} thread(s)\n")
            row(["search", "lumo qps", "peer", "peer qps", "lumo / peer", "lumo R@10",
                 "peer R@10"])
            row(["---"] * 7)

            # exact inner product and cosine
            for metric, lm, data, q in (("ip", lumo.Metric.INNER_PRODUCT, base, queries),
                                        ("cosine", lumo.Metric.COSINE, base, queries)):
                if "flat" not in args.only:
                    break
                ours = lumo.FlatIndex(d, metric=lm)
                ours.add(data)
                peer = faiss.IndexFlatIP(d)
                peer.add(base if metric == "ip" else unit_base)
                pq = queries if metric == "ip" else unit_q
                secs, outs = alternate([("lumo", lambda: ours.batch_query(q, k)[0]),
                                        ("faiss", lambda: peer.search(pq, k)[1])],
                                       args.repeats)
                row([f"Flat {metric}", f"{len(q) / secs['lumo']:.0f}", "faiss IndexFlatIP"
                     + (" (unit rows)" if metric == "cosine" else ""),
                     f"{len(q) / secs['faiss']:.0f}", f"{secs['faiss'] / secs['lumo']:.2f}",
                     f"{recall(outs['lumo'], truth[metric]):.3f}",
                     f"{recall(outs['faiss'], truth[metric]):.3f}"])

            # inverted files with inner product: raw and PQ
            for pq_m in (0, 16):
                if "ivf" not in args.only:
                    break
                ours = lumo.IVFIndex(d, args.nlist, args.nprobe, metric=lumo.Metric.INNER_PRODUCT)
                quant = faiss.IndexFlatIP(d)
                if pq_m:
                    ours.enable_pq(pq_m, 256)
                    peer = faiss.IndexIVFPQ(quant, d, args.nlist, pq_m, 8,
                                            faiss.METRIC_INNER_PRODUCT)
                else:
                    peer = faiss.IndexIVFFlat(quant, d, args.nlist, faiss.METRIC_INNER_PRODUCT)
                ours.train(train, max_iters=10, seed=1)
                ours.add(base)
                peer.train(train)
                peer.add(base)
                peer.nprobe = args.nprobe
                secs, outs = alternate([("lumo", lambda: ours.batch_query(queries, k)[0]),
                                        ("faiss", lambda: peer.search(queries, k)[1])],
                                       args.repeats)
                name = f"IVF{args.nlist} {'PQ' + str(pq_m) if pq_m else 'raw'} ip"
                row([f"{name} nprobe {args.nprobe}", f"{len(queries) / secs['lumo']:.0f}",
                     "faiss " + ("IndexIVFPQ" if pq_m else "IndexIVFFlat"),
                     f"{len(queries) / secs['faiss']:.0f}",
                     f"{secs['faiss'] / secs['lumo']:.2f}",
                     f"{recall(outs['lumo'], truth['ip']):.3f}",
                     f"{recall(outs['faiss'], truth['ip']):.3f}"])

            # graph peer for ip and cosine against lumo's IVF of the same metric
            for metric, lm in (("ip", lumo.Metric.INNER_PRODUCT), ("cosine", lumo.Metric.COSINE)):
                if "graph" not in args.only:
                    break
                ours = lumo.IVFIndex(d, args.nlist, args.nprobe, metric=lm)
                ours.train(train, max_iters=10, seed=1)
                ours.add(base)
                graph = hnswlib.Index(space=metric, dim=d)
                graph.init_index(max_elements=n, ef_construction=100, M=16, random_seed=1)
                graph.add_items(base, num_threads=t)
                graph.set_ef(64)
                secs, outs = alternate(
                    [("lumo", lambda: ours.batch_query(queries, k)[0]),
                     ("hnswlib", lambda: graph.knn_query(queries, k, num_threads=t)[0])],
                    args.repeats)
                row([f"IVF{args.nlist} raw {metric} nprobe {args.nprobe}",
                     f"{len(queries) / secs['lumo']:.0f}", f"hnswlib {metric} M16 ef64",
                     f"{len(queries) / secs['hnswlib']:.0f}",
                     f"{secs['hnswlib'] / secs['lumo']:.2f}",
                     f"{recall(outs['lumo'], truth[metric]):.3f}",
                     f"{recall(outs['hnswlib'].astype(np.int64), truth[metric]):.3f}"])

            # filtered exact search
            if "filtered" not in args.only:
                continue
            print()
            row(["filtered Flat ip", "lumo qps", "lumo unfiltered qps", "faiss qps",
                 "lumo / faiss", "lumo = exact allowed top 10"])
            row(["---"] * 6)
            ours = lumo.FlatIndex(d, metric=lumo.Metric.INNER_PRODUCT)
            ours.add(base)
            peer = faiss.IndexFlatIP(d)
            peer.add(base)
            rng = np.random.default_rng(5)
            plain, _ = timed(lambda: ours.batch_query(queries, k), args.repeats)
            for share in (0.01, 0.10, 0.50):
                allowed = np.sort(rng.choice(n, int(share * n), replace=False)).astype(np.int64)
                params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(allowed))
                secs, outs = alternate(
                    [("lumo", lambda: ours.batch_query(queries, k, allowed=allowed)[0]),
                     ("faiss", lambda: peer.search(queries, k, params=params)[1])],
                    args.repeats)
                sub = faiss.IndexFlatIP(d)
                sub.add(base[allowed])
                exact = allowed[sub.search(queries, k)[1]]
                row([f"{share:.0%} of ids", f"{len(queries) / secs['lumo']:.0f}",
                     f"{len(queries) / plain:.0f}", f"{len(queries) / secs['faiss']:.0f}",
                     f"{secs['faiss'] / secs['lumo']:.2f}",
                     f"{recall(outs['lumo'], exact):.3f}"])


if __name__ == "__main__":
    main()
