// The engine's one bounded top-k and its tie rule: every kind keeps its best k pairs
// (the graph walk its best ef) in this heap, and answers come out of it in
// (distance, id) order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace tavrin {
namespace detail {

// Which pair a full heap gives up for a new one. Of two equal distances the smaller id
// is nearer; the rules differ only in how they get there.
enum class Ties {
    // Only a strictly smaller distance displaces the worst kept pair, so of equal
    // distances the one pushed first stays: the smaller id for scans that push in
    // increasing id order (the exact kinds' rows, the coarse step's centroids). A scan
    // may then skip every pair whose distance does not beat bound().
    FirstPushed,
    // A pair smaller as (distance, id) than the worst kept displaces it, whatever order
    // pairs come in: the graph walk, IVF's list scans and re-ranking push out of id order.
    SmallerId,
};

// The k smallest pairs pushed, under `ties`, kept as a max-heap on (distance, id). A
// NaN distance is never kept: it compares with nothing and would break the heap order.
// pop() yields the largest pair first. k must be >= 1 once anything is pushed.
template <typename Id, Ties ties = Ties::FirstPushed>
class BoundedMaxHeap {
  public:
    using Pair = std::pair<float, Id>;

    // Keeps at most k pairs; room for `reserve` of them is made up front (never less
    // than the room already there).
    void reset(std::size_t k, std::size_t reserve) {
        k_ = k;
        heap_.clear();
        heap_.reserve(reserve);
    }

    void push(float d, Id id) {
        if (std::isnan(d)) return;
        if (heap_.size() < k_) {
            heap_.emplace_back(d, id);
            std::push_heap(heap_.begin(), heap_.end());
        } else if (displaces(d, id)) {
            replace_top({d, id});
        }
    }

    // The distance a new pair must beat once the heap is full; NaN (beats nothing and
    // bounds nothing) while it is not.
    float bound() const {
        return heap_.size() == k_ ? heap_.front().first : std::numeric_limits<float>::quiet_NaN();
    }

    bool empty() const { return heap_.empty(); }
    bool full() const { return heap_.size() == k_; }
    std::size_t size() const { return heap_.size(); }
    // The largest pair kept; the heap must not be empty.
    const Pair& top() const { return heap_.front(); }

    Pair pop() {
        std::pop_heap(heap_.begin(), heap_.end());
        const Pair top = heap_.back();
        heap_.pop_back();
        return top;
    }

    // The kept pairs in ascending order; the heap is spent until the next reset().
    std::vector<Pair>& sorted() {
        std::sort_heap(heap_.begin(), heap_.end());
        return heap_;
    }
    // The storage itself, for a caller that grows its room or swaps it out; the heap is
    // spent until the next reset() once its pairs change.
    std::vector<Pair>& storage() { return heap_; }

  private:
    // Puts p in place of the largest pair and sifts it down: one pass instead of a pop
    // and a push. The kept set is the same, and nothing reads the heap's inner order.
    void replace_top(const Pair& p) {
        const std::size_t n = heap_.size();
        std::size_t at = 0;
        for (std::size_t child = 1; child < n; child = 2 * at + 1) {
            if (child + 1 < n && heap_[child] < heap_[child + 1]) ++child;
            if (!(p < heap_[child])) break;
            heap_[at] = heap_[child];
            at = child;
        }
        heap_[at] = p;
    }

    bool displaces(float d, Id id) const {
        if constexpr (ties == Ties::FirstPushed) {
            return d < heap_.front().first;
        } else {
            return Pair(d, id) < heap_.front();
        }
    }

    std::size_t k_ = 0;
    std::vector<Pair> heap_;
};

}  // namespace detail
}  // namespace tavrin
