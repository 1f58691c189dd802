#!/usr/bin/env python3
"""Loading: lumo.load and lumo.from_bytes against reading the file and faiss.read_index.

For each kind (Flat, IVF-PQ, graph) the index is built once on the chosen set and saved
by both libraries; then, alternating, each round times: reading lumo's file into memory
(the floor), lumo.load(path), lumo.load(path, mmap=True), lumo.from_bytes(bytes already
in memory), and faiss.read_index of faiss's file of the same index. Files are read from
the page cache (every file is read once before timing). Medians and per-round ratios.
"in place" is how much of the mapped index is served from the file mapping.

A second table starts two processes that each load the same file and answer a batch of
queries, normally and then with mmap=True, and shows each one's resident memory and how
much of the file's pages it shares (Shared_Clean of the mapping, from /proc/PID/smaps).
The process CPU time of the same runs is shown too: on a shared machine wall time also
counts waiting for a core.

With --aligned lumo's files are saved with aligned=True, whose rows a mapped load uses
in place. --big-flat-gib X instead builds one Flat index of about X GiB (the set's rows
repeated), saves it aligned and times lumo.load(path, mmap=True) against reading the
file, then the first batch after a mapped load (which computes the row norms) against
the second, then shows two processes serving it.

Usage: loading.py [--set standard|wide] [--repeats 5] [--kinds flat ivfpq hnsw hnsw-f16]
                  [--aligned] [--big-flat-gib 1.0]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import common


def main():
    ap = common.add_common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                                repeats=5)
    ap.add_argument("--kinds", nargs="+", default=["flat", "ivfpq", "hnsw"],
                    choices=["flat", "ivfpq", "hnsw", "hnsw-f16"])
    ap.add_argument("--hnsw-rows", type=int, default=50_000,
                    help="rows of the graph (built by both libraries; default 50,000)")
    ap.add_argument("--aligned", action="store_true",
                    help="save lumo's files with aligned=True")
    ap.add_argument("--big-flat-gib", type=float, default=0.0,
                    help="only the mapped load of an aligned Flat file of this many GiB")
    args = ap.parse_args()
    common.apply_common_args(args)

    import faiss
    import lumo

    base, _, _ = common.load_dataset(args.n, args.d, args.nq, args.seed)
    n, d = base.shape
    common.print_environment()
    print(f"# load average at start: {os.getloadavg()[0]:.2f}")
    if args.big_flat_gib:
        big_flat(lumo, base, args.big_flat_gib, args.repeats)
        return
    print(f"# data: {n:,} x {d}; {lumo.num_threads()} engine threads; median of "
          f"{args.repeats} alternating rounds; files in the page cache")

    def build(kind):
        if kind == "flat":
            ours = lumo.FlatIndex(d)
            ours.add(base)
            theirs = faiss.IndexFlatL2(d)
            theirs.add(base)
        elif kind == "ivfpq":
            ours = lumo.IVFIndex(d, 1024, 16)
            ours.enable_pq(16)
            ours.train(base[:50_000], max_iters=10, seed=1)
            ours.add(base)
            quantizer = faiss.IndexFlatL2(d)
            theirs = faiss.IndexIVFPQ(quantizer, d, 1024, 16, 8)
            theirs.referenced_objects = [quantizer]  # kept alive with the index
            theirs.cp.niter = 10
            theirs.train(base[:50_000])
            theirs.add(base)
        else:
            rows = base[: args.hnsw_rows]
            codec = lumo.Codec.F16 if kind == "hnsw-f16" else lumo.Codec.F32
            ours = lumo.HNSWIndex(d, m=16, ef_construction=40, seed=1, codec=codec)
            ours.add(rows)
            theirs = (faiss.IndexHNSWSQ(d, faiss.ScalarQuantizer.QT_fp16, 16)
                      if kind == "hnsw-f16" else faiss.IndexHNSWFlat(d, 16))
            theirs.hnsw.efConstruction = 40
            if not theirs.is_trained:
                theirs.train(rows[:10_000])
            theirs.add(rows)
        return ours, theirs

    rows, cpu_rows, shared_rows = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds:
            ours, theirs = build(kind)
            path = os.path.join(tmp, f"{kind}.lumo")
            fpath = os.path.join(tmp, f"{kind}.faiss")
            ours.save(path, aligned=args.aligned)
            faiss.write_index(theirs, fpath)
            del ours, theirs
            with open(path, "rb") as f:
                image = f.read()
            with open(fpath, "rb") as f:
                f.read()

            def read():
                with open(path, "rb") as f:
                    f.read()

            t = common.time_interleaved({
                "read": read,
                "load": lambda: lumo.load(path),
                "mmap": lambda: lumo.load(path, mmap=True),
                "from_bytes": lambda: lumo.from_bytes(image),
                "faiss": lambda: faiss.read_index(fpath),
            }, repeats=args.repeats, warmup=1)
            in_place = lumo.load(path, mmap=True)._mapped_bytes
            rows.append([kind, os.path.getsize(path) / 2**20, in_place / 2**20, t["read"].median,
                         t["load"].median, t["mmap"].median, t["from_bytes"].median,
                         t["faiss"].median,
                         common.ratio_median(t["read"], t["load"]),
                         common.ratio_median(t["read"], t["from_bytes"]),
                         common.ratio_median(t["faiss"], t["load"]),
                         max(x.spread for x in t.values())])
            cpu = {name: statistics.median(x.cpu) for name, x in t.items()}
            cpu_rows.append([kind] + [cpu[name] * 1e3 for name in
                                      ("read", "load", "mmap", "from_bytes", "faiss")] +
                            [cpu_ratio(t["read"], t["load"]), cpu_ratio(t["faiss"], t["load"])])
            del image
            for mmap in (False, True):
                procs = serve_twice(path, mmap)
                shared_rows.append([kind, "mmap" if mmap else "load"] +
                                   [f"{rss / 2**20:.0f} / {sh / 2**20:.0f}" for rss, sh in procs])
    common.print_table(["kind", "file MiB", "in place MiB", "read s", "lumo.load s",
                        "mmap s", "from_bytes s", "faiss read_index s", "load / read",
                        "from_bytes / read", "load / faiss", "spread"], rows, title="Loading")
    common.print_table(["kind", "read ms", "lumo.load ms", "mmap ms", "from_bytes ms",
                        "faiss read_index ms", "load / read", "load / faiss"], cpu_rows,
                       title="Process CPU time of the same runs (medians; all threads)")
    common.print_table(["kind", "how", "process 1 RSS / shared MiB",
                        "process 2 RSS / shared MiB"], shared_rows,
                       title="Two processes serving one file")


def cpu_ratio(a, b):
    """Median over rounds of b's process CPU time / a's, as ratio_median for wall time."""
    return statistics.median(cb / ca for ca, cb in zip(a.cpu, b.cpu) if ca > 0)


def big_flat(lumo, base, gib, repeats):
    """Mapped load of an aligned Flat file of about gib GiB, and two processes serving it."""
    n, d = base.shape
    rows = int(gib * 2**30 / (4 * d)) + 1
    index = lumo.FlatIndex(d)
    done = 0
    while done < rows:
        step = min(n, rows - done)
        index.add(base[:step])
        done += step
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.lumo")
        index.save(path, aligned=True)
        del index

        def read():
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass

        read()
        t = common.time_interleaved({
            "read": read,
            "mmap": lambda: lumo.load(path, mmap=True),
        }, repeats=repeats, warmup=1)
        in_place = lumo.load(path, mmap=True)._mapped_bytes
        common.print_table(
            ["rows", "file GiB", "in place GiB", "read s", "mmap load s", "mmap / read",
             "read CPU s", "mmap load CPU s", "spread"],
            [[f"{rows:,}", os.path.getsize(path) / 2**30, in_place / 2**30, t["read"].median,
              t["mmap"].median, common.ratio_median(t["read"], t["mmap"]),
              statistics.median(t["read"].cpu), statistics.median(t["mmap"].cpu),
              max(x.spread for x in t.values())]],
            title="Mapped load of an aligned Flat file (page cache)")
        # The row norms wait for the first call that reads them: what a fresh index's
        # first batch costs against its second, on the same queries.
        queries = base[:64]
        first, second = [], []
        for _ in range(max(1, repeats // 2)):
            index = lumo.load(path, mmap=True)
            for out in (first, second):
                t0 = time.perf_counter()
                index.batch_query(queries, 10)
                out.append(time.perf_counter() - t0)
            del index
        common.print_table(["batch", "first after load s", "second s", "first - second s"],
                           [[f"{len(queries)} x 10", statistics.median(first),
                             statistics.median(second),
                             statistics.median(a - b for a, b in zip(first, second))]],
                           title="First batch after a mapped load")
        procs = serve_twice(path, True)
        common.print_table(["how", "process 1 RSS / shared MiB", "process 2 RSS / shared MiB"],
                           [["mmap"] + [f"{r / 2**20:.0f} / {sh / 2**20:.0f}" for r, sh in procs]],
                           title="Two processes serving the file")


SERVE = textwrap.dedent("""
    import sys, numpy as np, lumo
    index = lumo.load(sys.argv[1], mmap=sys.argv[2] == "1")
    index.batch_query(np.zeros((64, index.dim()), np.float32), 10)
    print("ready", flush=True)
    sys.stdin.read()
""")


def _rss_and_shared(pid, path):
    """(resident bytes of the process, Shared_Clean bytes of its mappings of path)."""
    rss = shared = 0
    inside = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                inside = line.rstrip().endswith(path)
            elif head[0] == "Rss:":
                rss += int(head[1]) * 1024
            elif inside and head[0] == "Shared_Clean:":
                shared += int(head[1]) * 1024
    return rss, shared


def serve_twice(path, mmap):
    """Two processes holding the index at once: each one's (RSS, shared file bytes)."""
    procs = [subprocess.Popen([sys.executable, "-c", SERVE, path, "1" if mmap else "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(2)]
    try:
        for p in procs:
            p.stdout.readline()
        return [_rss_and_shared(p.pid, path) for p in procs]
    finally:
        for p in procs:
            p.stdin.close()
            p.wait()


if __name__ == "__main__":
    main()
    print(f"# load average at end: {os.getloadavg()[0]:.2f}")
