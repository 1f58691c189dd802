/*
 * Makes small indexes from fixed sizes and seeds and keeps their saved images by name. A factory
 * returns a Built, which holds the index and, for a refine index, its base; samples() lists the
 * factories under the names the tests use. sample_image() finds a name in that table, builds the
 * index, saves it while its Built is alive and remembers the bytes. That cache is a static map
 * without a lock, so calls from several threads must not overlap. The tests patch slots and ids by
 * position, so row counts and ids here are fixed by them.
 */
#pragma once

// Small indexes of every kind and state, for file round trips and damaged-file tests.
// Each holds a few vectors (some deleted) so its image is a few KiB at most.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "test_util.h"

namespace tavrin::test {

// An index and, for a wrapper built here, the base it wraps (destroyed after it).
struct Built {
    // Members are destroyed in reverse order of declaration, so swapping these two lines would
    // destroy the base while its wrapper still exists.
    std::unique_ptr<Index> base;
    std::unique_ptr<Index> index;
};

inline Built flat_seq() {
    auto index = std::make_unique<FlatIndex>(3, 0, false);
    index->add_batch(random_floats(4 * 3, 70), 4, nullptr);
    // The deleted row keeps its slot: four slots remain, with three live ids 0, 2 and 3.
    const std::int64_t gone = 1;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

inline Built flat_custom() {
    auto index = std::make_unique<FlatIndex>(3, 0, true);
    // Damage cases address these by slot: slot 0 is id 7, slot 1 the deleted 8, slot 2 is id 9.
    const std::vector<std::int64_t> ids = {7, 8, 9};
    index->add_batch(random_floats(3 * 3, 71), 3, ids.data());
    const std::int64_t gone = 8;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

// Its image is compared field by field with a hand-written one of 58 bytes, so the dimension must
// stay 4.
inline Built flat_empty() { return {nullptr, std::make_unique<FlatIndex>(4, 0, false)}; }

inline Built ivf_untrained() { return {nullptr, std::make_unique<IVFIndex>(4, 100, 7, false)}; }

inline Built ivf_pq_untrained() {
    auto index = std::make_unique<IVFIndex>(4, 100, 7, false);
    index->enable_pq(2, 4);
    return {nullptr, std::move(index)};
}

inline Built ivf_raw() {
    auto index = std::make_unique<IVFIndex>(4, 100, 9, false);
    // Training takes at least as many rows as there are clusters, here exactly 100.
    index->train(random_floats(100 * 4, 72), 100, 2, 5u);
    // The rows fill slots 0 to 5, so a damage case can use 6 as the first slot out of range. They
    // must also fall into two clusters or more for ivf_slot_twice.
    index->add_batch(random_floats(6 * 4, 73), 6, nullptr);
    const std::int64_t gone = 2;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

inline Built ivf_pq_sdc() {
    auto index = std::make_unique<IVFIndex>(4, 100, 9, true);
    // Must come before train(), which fits the codebook too; a trained index refuses the call.
    index->enable_pq(2, 4);
    index->train(random_floats(120 * 4, 74), 120, 2, 6u);
    index->pq_distance_ = PQDistance::SDC;
    const std::vector<std::int64_t> ids = {60, 61, 62, 63, 64, 65};
    index->add_batch(random_floats(6 * 4, 75), 6, ids.data());
    const std::int64_t gone = 61;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

inline Built refine_flat() {
    auto base = std::make_unique<FlatIndex>(3, 0, false);
    auto index = std::make_unique<RefineIndex>(*base, 3, true);
    const std::vector<std::int64_t> ids = {11, 12, 13, 14};
    index->add_batch(random_floats(4 * 3, 76), 4, ids.data());
    const std::int64_t gone = 12;
    index->remove({&gone, 1});
    // Moving the pointers leaves both objects at their addresses, so the wrapper still refers to
    // the right base.
    return {std::move(base), std::move(index)};
}

inline Built refine_empty() {
    auto base = std::make_unique<FlatIndex>(3, 0, false);
    // With no slots, flipping the base's custom-id byte leaves a well-formed id map, so a load
    // gets as far as the rule against custom ids in a base.
    auto index = std::make_unique<RefineIndex>(*base, 2, false);
    return {std::move(base), std::move(index)};
}

inline Built refine_ivf_pq() {
    auto base = std::make_unique<IVFIndex>(4, 100, 100, false);
    base->enable_pq(2, 4);
    base->train(random_floats(120 * 4, 77), 120, 2, 7u);
    auto index = std::make_unique<RefineIndex>(*base, 4, false);
    index->add_batch(random_floats(20 * 4, 78), 20, nullptr);
    // Slot 9 is the one a damage case revives in the base alone.
    const std::int64_t gone[] = {3, 9, 17};
    index->remove(gone);
    return {std::move(base), std::move(index)};
}

inline Built flat_cosine() {
    auto index = std::make_unique<FlatIndex>(3, 0, false, Metric::Cosine);
    auto rows = random_floats(4 * 3, 79);
    std::fill(rows.begin() + 3, rows.begin() + 6, 0.0f);  // a zero row
    index->add_batch(rows, 4, nullptr);
    // The zero row is row 1, so it stays live after this removal.
    const std::int64_t gone = 2;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

inline Built ivf_raw_cosine() {
    auto index = std::make_unique<IVFIndex>(4, 100, 9, false, Metric::Cosine);
    index->train(random_floats(100 * 4, 83), 100, 2, 5u);
    index->add_batch(random_floats(6 * 4, 84), 6, nullptr);
    return {nullptr, std::move(index)};
}

inline Built refine_ivf_pq_ip() {
    auto base = std::make_unique<IVFIndex>(4, 100, 100, false, Metric::InnerProduct);
    base->enable_pq(2, 4);
    base->train(random_floats(120 * 4, 85), 120, 2, 7u);
    auto index = std::make_unique<RefineIndex>(*base, 4, false);
    index->add_batch(random_floats(10 * 4, 86), 10, nullptr);
    const std::int64_t gone = 4;
    index->remove({&gone, 1});
    return {std::move(base), std::move(index)};
}

// Enough nodes (m = 4) that several reach the upper levels.
inline Built hnsw_custom() {
    auto index = std::make_unique<HNSWIndex>(3, 4, 10, 8, true, 21u, 0);
    std::vector<std::int64_t> ids(40);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(100 + i);
    index->add_batch(random_floats(40 * 3, 79), 40, ids.data());
    // Ids run from 100 to 139, so these are slots 0 and 17.
    const std::int64_t gone[] = {100, 117};
    index->remove(gone);
    return {nullptr, std::move(index)};
}

inline Built hnsw_cosine() {
    auto index = std::make_unique<HNSWIndex>(4, 3, 8, 4, false, 23u, 0, Metric::Cosine);
    auto rows = random_floats(12 * 4, 80);
    std::fill(rows.begin(), rows.begin() + 4, 0.0f);  // a zero row
    index->add_batch(rows, 12, nullptr);
    return {nullptr, std::move(index)};
}

inline Built hnsw_empty() {
    return {nullptr, std::make_unique<HNSWIndex>(5, 2, 1, 1, false, 22u, 0)};
}

// Compact codes: trained SQ8 with only the codes, F16 with float rows kept, an SQ8
// cosine graph and an untrained SQ8 graph.
inline Built hnsw_sq8() {
    auto index = std::make_unique<HNSWIndex>(3, 4, 10, 8, true, 24u, 0, Metric::L2, Codec::SQ8,
                                             false);
    // SQ8 codes need a trained range before rows are added; the F16 sample below adds without
    // training.
    index->train(random_floats(30 * 3, 87), 30);
    std::vector<std::int64_t> ids(30);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(50 + i);
    index->add_batch(random_floats(30 * 3, 88), 30, ids.data());
    const std::int64_t gone[] = {51, 60};
    index->remove(gone);
    return {nullptr, std::move(index)};
}

inline Built hnsw_f16_ip() {
    auto index = std::make_unique<HNSWIndex>(5, 3, 8, 6, false, 25u, 0, Metric::InnerProduct,
                                             Codec::F16, true);
    index->add_batch(random_floats(14 * 5, 89), 14, nullptr);
    const std::int64_t gone = 3;
    index->remove({&gone, 1});
    return {nullptr, std::move(index)};
}

inline Built hnsw_sq8_cosine() {
    auto index = std::make_unique<HNSWIndex>(4, 3, 8, 4, false, 26u, 0, Metric::Cosine,
                                             Codec::SQ8, true);
    index->train(random_floats(12 * 4, 90), 12);
    auto rows = random_floats(12 * 4, 91);
    std::fill(rows.begin(), rows.begin() + 4, 0.0f);  // a zero row
    index->add_batch(rows, 12, nullptr);
    return {nullptr, std::move(index)};
}

inline Built hnsw_sq8_untrained() {
    return {nullptr, std::make_unique<HNSWIndex>(4, 2, 4, 2, false, 27u, 0, Metric::L2,
                                                 Codec::SQ8, false)};
}

struct Sample {
    const char* name;
    // A plain function, so each call makes a fresh index that a test may change.
    Built (*build)();
};

inline const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"FlatSequential", flat_seq},    {"FlatCustom", flat_custom},
        {"FlatEmpty", flat_empty},       {"IvfUntrained", ivf_untrained},
        {"IvfPqUntrained", ivf_pq_untrained}, {"IvfRaw", ivf_raw},
        {"IvfPqSdc", ivf_pq_sdc},        {"RefineFlat", refine_flat},
        {"RefineEmpty", refine_empty},   {"RefineIvfPq", refine_ivf_pq},
        {"FlatCosine", flat_cosine},     {"IvfRawCosine", ivf_raw_cosine},
        {"RefineIvfPqIp", refine_ivf_pq_ip},
        {"HnswCustom", hnsw_custom},     {"HnswEmpty", hnsw_empty},
        {"HnswCosine", hnsw_cosine},
        {"HnswSq8", hnsw_sq8},           {"HnswF16Ip", hnsw_f16_ip},
        {"HnswSq8Cosine", hnsw_sq8_cosine}, {"HnswSq8Untrained", hnsw_sq8_untrained},
    };
    return all;
}

// A sample's image; "Aligned" + a sample's name is its aligned image.
inline const std::string& sample_image(const std::string& name) {
    // References handed out stay valid because std::map does not move its entries on insertion and
    // nothing is erased.
    static std::map<std::string, std::string> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    // A match at position 0 means the prefix: "AlignedIvfRaw" loses seven characters and looks up
    // "IvfRaw".
    const bool aligned = name.rfind("Aligned", 0) == 0;
    const std::string plain = aligned ? name.substr(7) : name;
    for (const Sample& s : samples()) {
        if (plain != s.name) continue;
        const Built built = s.build();
        // The right side of an assignment is evaluated first, so a save that throws leaves no
        // empty entry in the cache.
        return cache[name] = aligned ? save_aligned_image(*built.index) : save_image(*built.index);
    }
    throw std::out_of_range("no sample " + name);
}

}  // namespace tavrin::test
