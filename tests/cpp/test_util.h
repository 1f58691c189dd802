#pragma once

// Shared helpers for the engine tests: seeded data, exception checks, brute-force
// references, in-memory index images and a map of where each field of an image lives.

#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "distance.h"
#include "index.h"
#include "ivf_index.h"
#include "parallel.h"
#include "pq_codebook.h"
#include "serialize.h"

namespace tavrin::test {

// Uniform floats in [lo, hi), reproducible from the seed.
inline std::vector<float> random_floats(std::size_t count, std::uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

inline std::span<const float> row(const std::vector<float>& data, std::size_t dim, std::size_t r) {
    return {data.data() + r * dim, dim};
}

// Sets the batch thread count for one scope; the default (0) comes back afterwards so
// no test leaks its setting into the next one.
class ThreadCount {
public:
    explicit ThreadCount(std::uint64_t n) { set_num_threads(n); }
    ~ThreadCount() { set_num_threads(0); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
};

inline std::string type_name(const std::type_info& t) {
    int status = 0;
    char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : t.name();
    free(name);
    return out;
}

// Passes when fn throws exactly E (not a subclass, not a base) with message msg.
template <typename E, typename Fn>
::testing::AssertionResult throws(Fn&& fn, const std::string& msg) {
    try {
        fn();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(E)) {
            return ::testing::AssertionFailure()
                   << "threw " << type_name(typeid(e)) << " \"" << e.what() << "\", expected "
                   << type_name(typeid(E)) << " \"" << msg << "\"";
        }
        if (msg != e.what()) {
            return ::testing::AssertionFailure()
                   << "message \"" << e.what() << "\", expected \"" << msg << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something that is not a std::exception";
    }
    return ::testing::AssertionFailure() << "nothing thrown, expected \"" << msg << "\"";
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Equal ids and bit-identical distances, in the same order.
inline ::testing::AssertionResult same_neighbors(const std::vector<Neighbor>& got,
                                                 const std::vector<Neighbor>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "got " << got.size() << " neighbors, expected " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].id != want[i].id || !same_bits(got[i].distance, want[i].distance)) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": (" << got[i].id << ", " << got[i].distance
                   << ") expected (" << want[i].id << ", " << want[i].distance << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A batch both ways: query_batch() (or query_batch_filtered() when allowed is given) and
// the same call written into n x k arrays that start out holding junk. The arrays must
// hold each row's hits, then -1 / +inf padding in every other cell; returns the rows.
inline std::vector<std::vector<Neighbor>> batch_both_ways(
    const Index& index, std::span<const float> data, std::size_t n, std::size_t k,
    std::optional<std::span<const std::span<const std::int64_t>>> allowed = std::nullopt) {
    const auto rows = allowed ? index.query_batch_filtered(data, n, k, *allowed)
                              : index.query_batch(data, n, k);
    std::vector<std::int64_t> ids(n * k, 77);
    std::vector<float> dists(n * k, std::numeric_limits<float>::quiet_NaN());
    if (allowed) {
        index.query_batch_filtered_into(data, n, k, *allowed, ids.data(), dists.data());
    } else {
        index.query_batch_into(data, n, k, ids.data(), dists.data());
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<Neighbor> row;
        std::size_t j = 0;
        for (; j < k && ids[i * k + j] != -1; ++j) {
            row.push_back({ids[i * k + j], dists[i * k + j]});
        }
        for (; j < k; ++j) {
            EXPECT_EQ(ids[i * k + j], -1) << "row " << i << " cell " << j;
            EXPECT_EQ(dists[i * k + j], std::numeric_limits<float>::infinity())
                << "row " << i << " cell " << j;
        }
        EXPECT_TRUE(same_neighbors(row, rows[i])) << "arrays against rows, row " << i;
    }
    return rows;
}

// The exact k nearest live rows in (distance, row) order, scored with the engine's own
// kernel so that distances compare bit for bit. ids[r] names row r (empty: r itself).
inline std::vector<Neighbor> brute_knn(const std::vector<float>& data, std::size_t dim,
                                       std::span<const float> q, std::size_t k,
                                       const std::vector<bool>& deleted = {},
                                       const std::vector<std::int64_t>& ids = {}) {
    std::vector<std::pair<float, std::size_t>> all;
    const std::size_t n = data.size() / dim;
    for (std::size_t r = 0; r < n; ++r) {
        if (!deleted.empty() && deleted[r]) continue;
        all.emplace_back(l2_distance_avx2(q.data(), data.data() + r * dim, dim), r);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, r] : all) {
        out.push_back({ids.empty() ? static_cast<std::int64_t>(r) : ids[r], d});
    }
    return out;
}

// ---- index images ----

inline std::string save_image(const Index& index) {
    std::ostringstream out(std::ios::binary);
    write_index(index, out, SaveOptions{});
    return std::move(out).str();
}

inline std::string save_aligned_image(const Index& index) {
    std::ostringstream out(std::ios::binary);
    write_index(index, out, SaveOptions{true});
    return std::move(out).str();
}

inline std::unique_ptr<Index> load_image(const std::string& image) {
    std::istringstream in(image, std::ios::binary);
    return load_index(in);
}

template <typename T>
void put(std::string& image, std::size_t offset, T value) {
    ASSERT_LE(offset + sizeof(T), image.size());
    std::memcpy(image.data() + offset, &value, sizeof(T));
}

template <typename T>
T get(const std::string& image, std::size_t offset) {
    T value{};
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// Where each field of a valid image starts. Names follow the file sections:
// "dim", "n", "data.count", "idmap.slots", "list7.slots.count", "base.kind", ...;
// a block's own name is the offset of its first element.
struct ImageLayout {
    std::map<std::string, std::size_t> at;
    std::vector<std::size_t> u64_fields;  // every uint64 field and block count
    std::vector<std::uint64_t> filled_lists;  // IVF clusters holding entries
    std::vector<std::size_t> pads;  // the length byte of every block's pad (version 5)
    std::size_t end = 0;

    std::size_t operator[](const std::string& name) const {
        auto it = at.find(name);
        if (it == at.end()) throw std::out_of_range("no field " + name);
        return it->second;
    }
};

class ImageWalker {
public:
    explicit ImageWalker(const std::string& image) : image_(image) {}

    ImageLayout walk() {
        index("");
        layout_.end = pos_;
        return std::move(layout_);
    }

private:
    template <typename T>
    T field(const std::string& name) {
        if (pos_ + sizeof(T) > image_.size()) throw std::out_of_range("image ends in " + name);
        layout_.at[name] = pos_;
        if (sizeof(T) == 8) layout_.u64_fields.push_back(pos_);
        T v = get<T>(image_, pos_);
        pos_ += sizeof(T);
        return v;
    }

    std::uint64_t block(const std::string& name, std::size_t elem) {
        const auto count = field<std::uint64_t>(name + ".count");
        layout_.at[name] = pos_;
        pos_ += count * elem;
        return count;
    }

    // A block with the pad an aligned image puts before it; "name.pad" is its length.
    std::uint64_t padded(const std::string& name, std::size_t elem) {
        if (version_ >= 5) {
            layout_.pads.push_back(pos_);
            pos_ += field<std::uint8_t>(name + ".pad");
        }
        return block(name, elem);
    }

    void index(const std::string& p) {
        layout_.at[p + "magic"] = pos_;
        pos_ += 4;
        version_ = field<std::uint32_t>(p + "version");
        const auto kind = field<std::uint8_t>(p + "kind");
        if (version_ >= 3) field<std::uint8_t>(p + "metric");
        if (kind == 1) {
            flat(p);
        } else if (kind == 2) {
            ivf(p);
        } else if (kind == 4) {
            hnsw(p);
        } else {
            refine(p);
        }
    }

    void id_map(const std::string& p) {
        if (version_ == 1) return;
        field<std::uint8_t>(p + "idmap.custom");
        field<std::uint64_t>(p + "idmap.slots");
        block(p + "idmap.ids", 8);
        block(p + "idmap.flags", 1);
    }

    void flat(const std::string& p) {
        field<std::uint64_t>(p + "dim");
        field<std::uint64_t>(p + "n");
        if (version_ >= 5) field<std::uint8_t>(p + "codec");
        padded(p + "data", 4);
        id_map(p);
    }

    void ivf(const std::string& p) {
        field<std::uint64_t>(p + "dim");
        const auto nlist = field<std::uint64_t>(p + "nlist");
        field<std::uint64_t>(p + "nprobe");
        field<std::uint64_t>(p + "n");
        field<std::uint8_t>(p + "trained");
        field<std::uint8_t>(p + "pq_distance");
        block(p + "centroids", 4);
        const bool has_pq = field<std::uint8_t>(p + "has_pq") != 0;
        if (has_pq) {
            field<std::uint64_t>(p + "pq.dim");
            field<std::uint64_t>(p + "pq.m");
            field<std::uint64_t>(p + "pq.ksub");
            block(p + "pq.centroids", 4);
        }
        for (std::uint64_t c = 0; c < nlist; ++c) {
            const std::string list = p + "list" + std::to_string(c);
            const auto m = padded(list + ".slots", 4);
            if (has_pq) {
                padded(list + ".codes", 1);
            } else {
                padded(list + ".vectors", 4);
            }
            if (m != 0 && p.empty()) layout_.filled_lists.push_back(c);
        }
        id_map(p);
    }

    void hnsw(const std::string& p) {
        field<std::uint64_t>(p + "dim");
        field<std::uint64_t>(p + "m");
        field<std::uint64_t>(p + "ef_construction");
        field<std::uint64_t>(p + "ef_search");
        field<std::uint64_t>(p + "rng");
        field<std::uint64_t>(p + "n");
        field<std::uint64_t>(p + "entry");
        if (version_ >= 4) {
            field<std::uint8_t>(p + "codec");
            field<std::uint8_t>(p + "keep_vectors");
            block(p + "offset", 4);
            block(p + "scale", 4);
            padded(p + "data", 4);
            padded(p + "codes", 1);
        } else {
            block(p + "data", 4);
        }
        block(p + "levels", 1);
        padded(p + "level0", 4);
        padded(p + "upper", 4);
        id_map(p);
    }

    void refine(const std::string& p) {
        field<std::uint64_t>(p + "k_factor");
        field<std::uint64_t>(p + "n");
        const std::uint32_t outer = version_;
        index(p + "base.");
        version_ = outer;
        padded(p + "vectors", 4);
        id_map(p);
    }

    const std::string& image_;
    std::size_t pos_ = 0;
    std::uint32_t version_ = 2;
    ImageLayout layout_;
};

inline ImageLayout layout_of(const std::string& image) { return ImageWalker(image).walk(); }

// The coarse centroids of a trained IVF index, read back from its image.
inline std::vector<float> ivf_centroids(const IVFIndex& index) {
    const std::string image = save_image(index);
    const ImageLayout layout = layout_of(image);
    const auto count = get<std::uint64_t>(image, layout["centroids.count"]);
    std::vector<float> out(count);
    std::memcpy(out.data(), image.data() + layout["centroids"], count * sizeof(float));
    return out;
}

// The stored centroid table of a codebook, [subspace][centroid][component].
inline std::vector<float> codebook_centroids(const PQCodebook& pq) {
    std::ostringstream out(std::ios::binary);
    pq.save(out);
    const std::string bytes = std::move(out).str();
    const auto count = get<std::uint64_t>(bytes, 24);
    std::vector<float> v(count);
    std::memcpy(v.data(), bytes.data() + 32, count * sizeof(float));
    return v;
}

inline std::string codebook_bytes(const PQCodebook& pq) {
    std::ostringstream out(std::ios::binary);
    pq.save(out);
    return std::move(out).str();
}

// Records the largest single operator new request made while it exists; the counting
// operator new is defined once for the whole test program, in serialize_test.cpp.
class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
    std::size_t largest() const;
};

// Makes the nth operator new request from now on throw std::bad_alloc (once), to check
// that a change fails as a whole wherever memory runs out. Same home as AllocationWatch.
class FailingAllocation {
public:
    explicit FailingAllocation(std::uint64_t nth);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool fired() const;
};

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumo-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tavrin::test
