#pragma once

// Callers racing on one index: first calls that build derived data (a loaded index's norms)
// must answer as if the data had always been there.

#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tavrin::test {

// Four callers at once on 2 batch threads, two with batches and two one query per call:
// every row must equal want bit for bit.
inline void expect_concurrent_calls_answer(const Index& index, const std::vector<float>& queries,
                                           std::size_t nq, std::size_t k,
                                           const std::vector<std::vector<Neighbor>>& want) {
    const std::size_t dim = queries.size() / nq;
    ThreadCount tc(2);
    std::vector<std::vector<std::vector<Neighbor>>> got(4);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < got.size(); ++t) {
        callers.emplace_back([&, t] {
            if (t % 2 == 0) {
                got[t] = index.query_batch(queries, nq, k);
                return;
            }
            for (std::size_t r = 0; r < nq; ++r) {
                got[t].push_back(index.query(row(queries, dim, r), k));
            }
        });
    }
    for (auto& c : callers) c.join();
    for (std::size_t t = 0; t < got.size(); ++t) {
        for (std::size_t r = 0; r < nq; ++r) {
            EXPECT_TRUE(same_neighbors(got[t][r], want[r])) << "caller " << t << " row " << r;
        }
    }
}

// Rows added to a fresh load of image before any query must answer as the same rows added
// to saved, the index the image was saved from (which gets them too).
inline void expect_add_after_load_answers(Index& saved, const std::string& image,
                                          const std::vector<float>& more,
                                          const std::vector<float>& queries, std::size_t nq,
                                          std::size_t k) {
    const std::size_t dim = queries.size() / nq, count = more.size() / dim;
    const auto grown = load_image(image);
    grown->add_batch(more, count, nullptr);
    saved.add_batch(more, count, nullptr);
    const auto after = grown->query_batch(queries, nq, k);
    for (std::size_t r = 0; r < nq; ++r) {
        ASSERT_TRUE(same_neighbors(after[r], saved.query(row(queries, dim, r), k))) << r;
    }
}

}  // namespace tavrin::test
