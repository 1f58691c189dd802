// The gate in front of an IVF list scan's top-k, which fixes its tie rule at the k-th place.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "index.h"
#include "top_k.h"

namespace tavrin::detail {

// The list scans' k best (distance, id) pairs, in the shared heap, behind a gate that
// lags its bound: a scan offers a pair only while its distance is below threshold(),
// the k-th distance as it stood at the last checkpoint (after 2k pushes, then after
// every k more), +inf before the first. That is this kind's tie rule at the k-th place:
// a pair at exactly the checkpoint's distance is refused even with a smaller id, while
// one offered before the checkpoint competes by id.
//
// Direct codes are new and take no lag: exact, whose gate is always just above the k-th
// distance, so that the result is the k smallest (distance, id) pairs whatever order the
// lists come in.
class GatedTop {
public:
    GatedTop(std::size_t k, bool exact) : k_(k), next_checkpoint_(2 * k), exact_(exact) {
        heap_.reset(k, k);
    }

    float threshold() const { return threshold_; }

    void push(float d, std::uint64_t id) {
        heap_.push(d, id);
        if (exact_) {
            if (heap_.full()) {
                threshold_ = std::nextafter(heap_.top().first,
                                            std::numeric_limits<float>::infinity());
            }
            return;
        }
        if (++pushed_ == next_checkpoint_) {
            threshold_ = heap_.top().first;
            next_checkpoint_ += k_;
        }
    }

    std::vector<Neighbor> finish() {
        const std::vector<std::pair<float, std::uint64_t>>& best = heap_.sorted();
        std::vector<Neighbor> result(best.size());
        for (std::size_t i = 0; i < best.size(); ++i) {
            result[i] = Neighbor{static_cast<std::int64_t>(best[i].second), best[i].first};
        }
        return result;
    }

private:
    std::size_t k_;
    detail::BoundedMaxHeap<std::uint64_t, detail::Ties::SmallerId> heap_;
    std::uint64_t pushed_ = 0;
    std::uint64_t next_checkpoint_;
    bool exact_;
    float threshold_ = std::numeric_limits<float>::infinity();
};

}  // namespace tavrin::detail
