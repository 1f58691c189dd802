// Micro-benchmark of the squared-L2 kernels on data that stays in the L1 cache.
//
//   kernels_bench [--dims 16,128,960] [--offsets 0,16] [--repeats 15] [--min-ms 20]
//                 [--stream-mb 128] [--json]
//
// For each dimension D it calls l2_distance_scalar and l2_distance_avx2 on a small
// pool of vector pairs (about 16 KiB, so every load hits L1), over and over, and
// reports the median over repeats of nanoseconds per call and GFLOP/s counting three
// operations per element (subtract, multiply, add). Each buffer starts --offsets bytes
// past a 64-byte boundary: 0 puts every 32-byte load inside one cache line, 16 (where
// glibc's malloc puts large blocks) makes every other load of a row straddle two.
//
// It then scans one query against a row-major matrix of --stream-mb MiB (far larger
// than the caches), one kernel call per row in order, as an exact search does, and
// reports nanoseconds per row and the bytes per second read: how close each kernel
// comes to the memory bandwidth when the data does not sit in cache.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "distance.h"

namespace {

using Kernel = float (*)(const float*, const float*, std::size_t);

struct StreamResult {
    std::size_t dim;
    const char* kernel;
    std::size_t rows;
    double ns_per_row;  // median over repeats
    double gb_per_s;
};

struct Result {
    std::size_t dim;
    const char* kernel;
    std::size_t offset;  // bytes past a 64-byte boundary where each buffer starts
    double ns_per_call;  // median over repeats
    double ns_min;
    double gflops;       // from the median
    std::size_t calls_per_repeat;
    std::size_t pairs;
};

volatile float g_sink;  // keeps the calls from being optimised away

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Seconds for `calls` calls cycling through `pairs` pairs of vectors.
// Float storage whose first element sits `offset` bytes past a 64-byte boundary, so
// that the benchmark, not the allocator, decides how rows meet cache lines.
class Buffer {
public:
    Buffer(std::size_t count, std::size_t offset)
        : raw_(count + (64 + offset) / sizeof(float)) {
        auto address = reinterpret_cast<std::uintptr_t>(raw_.data());
        const std::uintptr_t aligned = (address + 63) & ~std::uintptr_t{63};
        begin_ = reinterpret_cast<float*>(aligned + offset);
        count_ = count;
    }
    float* data() { return begin_; }
    const float* data() const { return begin_; }
    float* begin() { return begin_; }
    float* end() { return begin_ + count_; }

private:
    std::vector<float> raw_;
    float* begin_;
    std::size_t count_;
};

double run(Kernel kernel, const Buffer& a, const Buffer& b,
           std::size_t dim, std::size_t pairs, std::size_t calls) {
    float acc = 0.0f;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t p = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        acc += kernel(a.data() + p * dim, b.data() + p * dim, dim);
        if (++p == pairs) p = 0;
    }
    const auto t1 = std::chrono::steady_clock::now();
    g_sink = acc;
    return std::chrono::duration<double>(t1 - t0).count();
}

// Measures the scalar and AVX2 kernels on the same in-cache pairs, alternating one
// repeat of each, so that both see the same machine state (clock, neighbours); the
// speed-up is the median of the per-repeat ratios.
std::pair<Result, Result> measure_pair(std::size_t dim, std::size_t offset, int repeats,
                                       double min_seconds, double* speedup) {
    const std::size_t pairs = std::max<std::size_t>(1, 16384 / (2 * sizeof(float) * dim));
    std::mt19937 rng(1234 + static_cast<unsigned>(dim));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Buffer a(pairs * dim, offset), b(pairs * dim, offset);
    for (auto& x : a) x = normal(rng);
    for (auto& x : b) x = normal(rng);

    const Kernel kernels[2] = {tavrin::l2_distance_scalar, tavrin::l2_distance_avx2};
    const char* names[2] = {"l2_distance_scalar", "l2_distance_avx2"};
    // Calibrate each: double the call count until one pass takes min_seconds.
    std::size_t calls[2];
    for (int k = 0; k < 2; ++k) {
        calls[k] = 1024;
        run(kernels[k], a, b, dim, pairs, calls[k]);  // warm caches and clocks
        while (run(kernels[k], a, b, dim, pairs, calls[k]) < min_seconds) calls[k] *= 2;
    }

    std::vector<double> ns[2], ratios;
    for (int r = 0; r < repeats; ++r) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            t[k] = run(kernels[k], a, b, dim, pairs, calls[k]) * 1e9 /
                   static_cast<double>(calls[k]);
            ns[k].push_back(t[k]);
        }
        ratios.push_back(t[0] / t[1]);
    }
    *speedup = median(ratios);
    Result out[2];
    for (int k = 0; k < 2; ++k) {
        const double med = median(ns[k]);
        out[k] = Result{dim, names[k], offset, med,
                        *std::min_element(ns[k].begin(), ns[k].end()), 3.0 * dim / med, calls[k],
                        pairs};
    }
    return {out[0], out[1]};
}

StreamResult measure_stream(const char* name, Kernel kernel, std::size_t dim, int repeats,
                            std::size_t megabytes) {
    const std::size_t rows = std::max<std::size_t>(1, (megabytes << 20) / (dim * sizeof(float)));
    Buffer data(rows * dim, 0);
    std::vector<float> query(dim);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto& x : data) x = uniform(rng);
    for (auto& x : query) x = uniform(rng);
    auto pass = [&] {
        float best = 1e30f;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t r = 0; r < rows; ++r) {
            best = std::min(best, kernel(data.data() + r * dim, query.data(), dim));
        }
        const auto t1 = std::chrono::steady_clock::now();
        g_sink = best;
        return std::chrono::duration<double>(t1 - t0).count();
    };
    pass();  // first touch
    std::vector<double> ns;
    for (int r = 0; r < repeats; ++r) ns.push_back(pass() * 1e9 / static_cast<double>(rows));
    const double med = median(ns);
    return StreamResult{dim, name, rows, med, dim * sizeof(float) / med};
}

// Largest relative difference between the two kernels on random vectors of each dimension.
double max_relative_difference(std::size_t dim) {
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> a(dim), b(dim);
    double worst = 0.0;
    for (int t = 0; t < 100; ++t) {
        for (auto& x : a) x = normal(rng);
        for (auto& x : b) x = normal(rng);
        const double s = tavrin::l2_distance_scalar(a.data(), b.data(), dim);
        const double v = tavrin::l2_distance_avx2(a.data(), b.data(), dim);
        worst = std::max(worst, std::abs(s - v) / std::max(1e-30, std::abs(s)));
    }
    return worst;
}

std::vector<std::size_t> parse_dims(const char* text) {
    std::vector<std::size_t> dims;
    std::string s(text);
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) {
            dims.push_back(std::strtoull(s.substr(start, end - start).c_str(), nullptr, 10));
        }
        start = end + 1;
    }
    return dims;
}

void usage() {
    std::fprintf(stderr,
                 "usage: kernels_bench [--dims 16,128,960] [--offsets 0,16] [--repeats 15] "
                 "[--min-ms 20] [--stream-mb 128] [--json]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> dims = {16, 128, 960};
    int repeats = 15;
    double min_ms = 20.0;
    bool json = false;
    std::size_t stream_mb = 128;
    // 0: rows start on cache lines; 16: where glibc puts large (mmap-served) blocks.
    std::vector<std::size_t> offsets = {0, 16};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dims" && i + 1 < argc) {
            dims = parse_dims(argv[++i]);
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--min-ms" && i + 1 < argc) {
            min_ms = std::atof(argv[++i]);
        } else if (arg == "--offsets" && i + 1 < argc) {
            offsets = parse_dims(argv[++i]);
        } else if (arg == "--stream-mb" && i + 1 < argc) {
            stream_mb = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--json") {
            json = true;
        } else {
            usage();
            return 2;
        }
    }

    std::vector<Result> results;
    std::vector<double> diffs;
    std::vector<double> speedups;  // median of per-repeat scalar/avx2 ratios, per dimension
    for (std::size_t d : dims) {
        for (std::size_t offset : offsets) {
            double speedup = 0.0;
            auto [scalar, avx2] = measure_pair(d, offset, repeats, min_ms / 1000.0, &speedup);
            results.push_back(scalar);
            results.push_back(avx2);
            speedups.push_back(speedup);
        }
        diffs.push_back(max_relative_difference(d));
    }
    std::vector<StreamResult> streams;
    if (stream_mb > 0) {
        const int stream_repeats = std::max(3, repeats / 3);
        for (std::size_t d : dims) {
            streams.push_back(measure_stream("l2_distance_scalar", tavrin::l2_distance_scalar, d,
                                             stream_repeats, stream_mb));
            streams.push_back(measure_stream("l2_distance_avx2", tavrin::l2_distance_avx2, d,
                                             stream_repeats, stream_mb));
        }
    }

    if (json) {
        std::printf("{\"repeats\": %d, \"results\": [\n", repeats);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            std::printf("  {\"dim\": %zu, \"kernel\": \"%s\", \"offset\": %zu, "
                        "\"ns_per_call\": %.4f, \"ns_min\": %.4f, \"gflops\": %.4f, "
                        "\"calls_per_repeat\": %zu, \"pairs\": %zu, "
                        "\"max_rel_diff_vs_scalar\": %.3g, \"avx2_speedup_paired\": %.4f}%s\n",
                        r.dim, r.kernel, r.offset, r.ns_per_call, r.ns_min, r.gflops,
                        r.calls_per_repeat, r.pairs, diffs[i / (2 * offsets.size())],
                        speedups[i / 2], i + 1 < results.size() ? "," : "");
        }
        std::printf("], \"stream_mb\": %zu, \"stream\": [\n", stream_mb);
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const StreamResult& r = streams[i];
            std::printf("  {\"dim\": %zu, \"kernel\": \"%s\", \"rows\": %zu, "
                        "\"ns_per_row\": %.4f, \"gb_per_s\": %.4f}%s\n",
                        r.dim, r.kernel, r.rows, r.ns_per_row, r.gb_per_s,
                        i + 1 < streams.size() ? "," : "");
        }
        std::printf("]}\n");
        return 0;
    }

    std::printf("| D | rows start at | kernel | ns/call (median of %d) | GFLOP/s | "
                "avx2 speed-up (paired) |\n", repeats);
    std::printf("|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < results.size(); i += 2) {
        const Result& s = results[i];
        const Result& v = results[i + 1];
        std::printf("| %zu | 64B line + %zu | %s | %.2f | %.2f | |\n", s.dim, s.offset, s.kernel,
                    s.ns_per_call, s.gflops);
        std::printf("| %zu | 64B line + %zu | %s | %.2f | %.2f | %.2fx |\n", v.dim, v.offset,
                    v.kernel, v.ns_per_call, v.gflops, speedups[i / 2]);
    }
    for (std::size_t i = 0; i < dims.size(); ++i) {
        std::printf("# D=%zu: largest relative difference avx2 vs scalar %.2g\n", dims[i],
                    diffs[i]);
    }
    if (!streams.empty()) {
        std::printf("\n| D | kernel | rows scanned (%zu MiB) | ns/row | GB/s read |\n", stream_mb);
        std::printf("|---|---|---|---|---|\n");
        for (const StreamResult& r : streams) {
            std::printf("| %zu | %s | %zu | %.2f | %.2f |\n", r.dim, r.kernel, r.rows,
                        r.ns_per_row, r.gb_per_s);
        }
    }
    return 0;
}
