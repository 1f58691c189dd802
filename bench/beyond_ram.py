#!/usr/bin/env python3
"""Indexes larger than memory: mapped files served by a process in a memory cgroup.

Builds, on the wide set (130,000 x 384) by default, a RefineIndex over direct 4-bit
IVF-PQ codes (nlist 1,024, 96 x 16, k_factor 10) and an 8-bit graph keeping float rows
(M 16), and saves each as an aligned file. Each file is then served one query per call
at 1 thread, three ways, each in a fresh child process after the page cache is dropped:

  memory  lumo.load(path): everything in private memory;
  mapped  lumo.load(path, mmap=True), no limit: pages read once, then cached;
  limited lumo.load(path, mmap=True) in a cgroup v1 memory group whose limit is a third
          of the file, so the float rows cannot stay in memory.

Prints recall@10, queries per second and disk reads per query (bytes read from the
block device by the child, /proc/self/io, and major page faults). Needs root and the
cgroup v1 memory controller; results go to bench/results/ unless --keep-files is off.

--copies N serves N copies of the base (each but the first moved by a little noise), so
that a file three times the limit is larger than what the serving process itself needs
(Python, NumPy and the extension take about 26 MiB before any index); recall is then
counted against the original ids and their copies alike.

Usage: beyond_ram.py [--set wide] [--queries 300] [--nprobe 16] [--ef 64] [--copies 1]
                     [--limit-fraction 0.333] [--only refine graph] [--json FILE]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import common

CGROUP = pathlib.Path("/sys/fs/cgroup/memory/lumo-beyond-ram")

CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    import numpy as np
    import lumo
    path, how, param, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), 10
    queries = np.load(sys.argv[4])
    gt = np.load(sys.argv[5])
    lumo.set_num_threads(1)

    def io_read():
        with open("/proc/self/io") as f:
            return int(next(l for l in f if l.startswith("read_bytes")).split()[1])

    index = lumo.load(path, mmap=(how != "memory"))
    ivf = index.base if isinstance(index, lumo.RefineIndex) else None
    if ivf is not None:
        ivf.nprobe = param
    else:
        index.ef_search = param
    r0, f0 = io_read(), resource.getrusage(resource.RUSAGE_SELF).ru_majflt
    t0 = time.perf_counter()
    found = [index.query(q, k)[0] for q in queries]
    seconds = time.perf_counter() - t0
    r1, f1 = io_read(), resource.getrusage(resource.RUSAGE_SELF).ru_majflt
    n = int(sys.argv[6])
    hits = sum(len({i % n for i in f.tolist()} & set(g[:k].tolist())) for f, g in zip(found, gt))
    print(json.dumps({"qps": len(queries) / seconds, "recall": hits / (k * len(queries)),
                      "read_kb_per_query": (r1 - r0) / 1024 / len(queries),
                      "faults_per_query": (f1 - f0) / len(queries),
                      "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
""")


def drop_caches():
    subprocess.run(["sync"], check=True)
    pathlib.Path("/proc/sys/vm/drop_caches").write_text("1\n")


def serve(path, how, param, queries_file, gt_file, limit, n):
    drop_caches()
    join = None
    if how == "limited":
        CGROUP.mkdir(exist_ok=True)
        (CGROUP / "memory.limit_in_bytes").write_text(str(limit))
        procs = str(CGROUP / "cgroup.procs")

        def join():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), how, str(param),
                          str(queries_file), str(gt_file), str(n)],
                         capture_output=True, text=True, preexec_fn=join, timeout=3600)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr else out.returncode}
    return json.loads(out.stdout)


def build(kind, base, sample, path):
    import lumo
    d = base.shape[1]
    if kind == "refine":
        ivf = lumo.IVFIndex(d, 1024)
        ivf.enable_pq(d // 4, 16, residual=False)
        index = lumo.RefineIndex(ivf, k_factor=10)
        ivf.train(sample, 25, 1234)
    else:
        index = lumo.HNSWIndex(d, m=16, ef_construction=200, seed=1234, codec=lumo.Codec.SQ8,
                               keep_vectors=True)
        index.train(sample)
    index.add(base)
    index.save(path, aligned=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--set", choices=sorted(common.SETS), default="wide")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--ef", type=int, default=64)
    ap.add_argument("--limit-fraction", type=float, default=1 / 3)
    ap.add_argument("--copies", type=int, default=1)
    ap.add_argument("--only", nargs="+", choices=["refine", "graph"], default=["refine", "graph"])
    ap.add_argument("--json")
    args = ap.parse_args()
    if not (pathlib.Path("/sys/fs/cgroup/memory")).is_dir() or os.geteuid() != 0:
        sys.exit("needs root and the cgroup v1 memory controller")

    import numpy as np
    shape = common.SETS[args.set]
    base, queries, gt = common.load_dataset(shape["n"], shape["d"], shape["nq"], shape["seed"])
    sample = common.training_sample(base, 50_000, 1234)
    n = len(base)
    if args.copies > 1:
        rng = np.random.default_rng(5)
        scale = 0.01 * float(np.std(base))
        base = np.concatenate([base] + [base + rng.normal(scale=scale, size=base.shape)
                                        .astype(np.float32) for _ in range(args.copies - 1)])
    common.RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    queries_file = common.RESULTS_DIR / "beyond-ram-queries.npy"
    gt_file = common.RESULTS_DIR / "beyond-ram-gt.npy"
    np.save(queries_file, queries[: args.queries])
    np.save(gt_file, gt[: args.queries])
    env = common.environment()
    common.print_environment(env)
    rows = []
    for kind in args.only:
        path = common.RESULTS_DIR / f"beyond-ram-{args.set}-x{args.copies}-{kind}.idx"
        if not path.exists():
            print(f"# building {kind}", file=sys.stderr, flush=True)
            build(kind, base, sample, path)
        size = path.stat().st_size
        limit = int(size * args.limit_fraction)
        param = args.nprobe if kind == "refine" else args.ef
        for how in ("memory", "mapped", "limited"):
            r = serve(path, how, param, queries_file, gt_file, limit, n)
            r.update(kind=kind, how=how, file_mb=size / 2**20,
                     limit_mb=limit / 2**20 if how == "limited" else None)
            print(f"# {kind} {how}: {r}", file=sys.stderr, flush=True)
            rows.append(r)
    print(f"\n{args.set} set x {args.copies}, {args.queries} queries one per call, 1 thread, "
          "page cache dropped before each run\n")
    print("| index | file MiB | served | memory limit MiB | recall@10 | q/s | KiB read / query "
          "| major faults / query |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            print(f"| {r['kind']} | {r['file_mb']:.0f} | {r['how']} | - | failed: {r['error']} |")
            continue
        limit = f"{r['limit_mb']:.0f}" if r["limit_mb"] else "-"
        print(f"| {r['kind']} | {r['file_mb']:.0f} | {r['how']} | {limit} | {r['recall']:.3f} "
              f"| {r['qps']:,.0f} | {r['read_kb_per_query']:,.1f} | {r['faults_per_query']:.1f} |")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"env": env, "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
