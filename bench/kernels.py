#!/usr/bin/env python3
"""Distance kernels: lumo's AVX2 and scalar squared-L2 against NumPy, per call.

Builds bench/kernels_bench.cpp through CMake (-DLUMO_BUILD_BENCH=ON, in build/bench),
runs it, then measures from Python, on the same in-cache sizes:
  numpy per call     d = a - b; np.dot(d, d) on two (D,) vectors, one call at a time
  lumo.l2_distance   the module function on two (1, D) matrices, one call at a time
  numpy batched      einsum over 512 row pairs at once, reported per row
and, from the native program, one query scanned against a 128 MiB matrix one row per
kernel call (data streamed from memory, as in an exact or inverted-list scan).

Usage: kernels.py [--dims 16,128,960] [--repeats 15] [--no-build] [--json FILE]
"""
import argparse
import json
import pathlib
import subprocess
import sys
import time

import numpy as np

import common

ROOT = common.BENCH_DIR.parent
BUILD = ROOT / "build" / "bench"
BINARY = BUILD / "bench" / "kernels_bench"


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BUILD_BENCH=ON",
                    "-DLUMO_BUILD_PYTHON=OFF", "-DLUMO_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "kernels_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def per_call_ns(fn, repeats, min_seconds=0.05):
    """Median ns per fn() call; each repeat runs enough calls to last min_seconds."""
    calls = 256
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - t0 >= min_seconds:
            break
        calls *= 2
    timing = common.time_calls(lambda _: fn(), [None] * calls, repeats=repeats, warmup=0)
    return timing.median * 1e9


def python_figures(dim, repeats):
    rng = np.random.default_rng(dim)
    a = rng.standard_normal(dim).astype(np.float32)
    b = rng.standard_normal(dim).astype(np.float32)
    a2, b2 = a[None, :].copy(), b[None, :].copy()
    rows = 512
    A = rng.standard_normal((rows, dim)).astype(np.float32)
    B = rng.standard_normal((rows, dim)).astype(np.float32)

    import lumo

    def np_call():
        d = a - b
        return np.dot(d, d)

    def np_batch():
        d = A - B
        return np.einsum("ij,ij->i", d, d)

    return {
        "numpy per call": per_call_ns(np_call, repeats),
        "lumo.l2_distance per call": per_call_ns(lambda: lumo.l2_distance(a2, b2), repeats),
        "numpy batched, per row": per_call_ns(np_batch, repeats) / rows,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dims", default="16,128,960")
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--no-build", action="store_true", help="use the existing binary")
    ap.add_argument("--json", type=pathlib.Path, default=None)
    args = ap.parse_args()

    if not args.no_build:
        build()
    out = subprocess.run([str(BINARY), "--dims", args.dims, "--repeats", str(args.repeats),
                          "--json"], check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    native = report["results"]

    env = common.environment()
    common.print_environment(env)
    print(f"# in-cache data (~16 KiB per kernel), median of {args.repeats} repeats; "
          "GFLOP/s counts 3 flops per element")

    rows, results = [], []
    for dim in [int(x) for x in args.dims.split(",")]:
        mine = [r for r in native if r["dim"] == dim]
        offsets = sorted({r["offset"] for r in mine})
        scalar0 = None
        for off in offsets:
            by_kernel = {r["kernel"]: r for r in mine if r["offset"] == off}
            scalar = by_kernel["l2_distance_scalar"]["ns_per_call"]
            avx2 = by_kernel["l2_distance_avx2"]
            scalar0 = scalar0 or scalar
            where = f"line+{off}"
            rows.append([dim, "l2_distance_avx2 (C++)", where, avx2["ns_per_call"],
                         avx2["gflops"], avx2["avx2_speedup_paired"]])
            rows.append([dim, "l2_distance_scalar (C++)", where, scalar, 3 * dim / scalar, 1.0])
            results.append({"dim": dim, "kernel": "l2_distance_avx2", "offset": off,
                            "ns_per_call": avx2["ns_per_call"], "gflops": avx2["gflops"],
                            "speedup_vs_scalar": avx2["avx2_speedup_paired"]})
            results.append({"dim": dim, "kernel": "l2_distance_scalar", "offset": off,
                            "ns_per_call": scalar, "gflops": 3 * dim / scalar,
                            "speedup_vs_scalar": 1.0})
        for name, ns in python_figures(dim, args.repeats).items():
            rows.append([dim, name, "-", ns, 3 * dim / ns, scalar0 / ns])
            results.append({"dim": dim, "kernel": name, "ns_per_call": ns,
                            "gflops": 3 * dim / ns, "speedup_vs_scalar": scalar0 / ns})
    common.print_table(["D", "kernel", "rows start at", "ns/call", "GFLOP/s", "x scalar"], rows)
    print("# x scalar: for the C++ kernels the median of per-repeat ratios, scalar and AVX2 "
          "alternating; 'line+16' = 16 bytes past a cache line, where malloc puts large blocks")
    for dim in [int(x) for x in args.dims.split(",")]:
        r = [x for x in native if x["dim"] == dim][0]
        print(f"# D={dim}: largest relative difference avx2 vs scalar "
              f"{r['max_rel_diff_vs_scalar']:.2g}")
    stream = report.get("stream", [])
    if stream:
        common.print_table(
            ["D", "kernel", "rows", "ns/row", "GB/s read"],
            [[r["dim"], r["kernel"], r["rows"], r["ns_per_row"], r["gb_per_s"]] for r in stream],
            title=f"One query against {report['stream_mb']} MiB of rows (out of cache)")
    if args.json:
        common.write_json(args.json, {"environment": env, "repeats": args.repeats,
                                      "native": native, "stream": stream, "results": results})


if __name__ == "__main__":
    sys.exit(main())
