// The index locks of the bindings: a RefineIndex chain locked outermost first, shared or
// exclusive, without the interpreter lock, and refused on a thread that holds one already.
#pragma once

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "index.h"
#include "refine_index.h"
#include "watched_call.h"

namespace lumo {

using tavrin::Index;
using tavrin::RefineIndex;

// The indexes whose locks this thread holds. A progress callback runs on the thread of
// the call it reports on, where taking one of them again would wait forever.
inline thread_local std::vector<const Index*> t_held;

// fn(index) for the index, then for each base down the RefineIndex chain.
template <typename Fn>
void for_each_in_chain(Index& index, Fn&& fn) {
    for (Index* current = &index; current != nullptr;) {
        fn(*current);
        auto* refine = dynamic_cast<RefineIndex*>(current);
        current = refine != nullptr ? &refine->base() : nullptr;
    }
}

// Index locks from the outermost wrapper down to the innermost base, released in the
// same order when the chain goes away. Throws std::runtime_error when this thread
// already holds one of them.
template <typename Lock>
class LockChain {
public:
    explicit LockChain(Index& index) : held_before_(t_held.size()) {
        for_each_in_chain(index, [](const Index& link) {
            if (std::find(t_held.begin(), t_held.end(), &link) != t_held.end()) {
                throw std::runtime_error(
                    "the index is busy in a call on this thread: a progress callback cannot "
                    "use the index whose call it reports on");
            }
        });
        try {
            for_each_in_chain(index, [&](Index& link) {
                locks_.emplace_back(link.mutex_);
                t_held.push_back(&link);
            });
        } catch (...) {
            release();
            throw;
        }
    }
    ~LockChain() { release(); }
    LockChain(const LockChain&) = delete;
    LockChain& operator=(const LockChain&) = delete;

private:
    void release() noexcept {
        locks_.clear();
        t_held.resize(held_before_);
    }

    std::size_t held_before_;
    std::vector<Lock> locks_;
};

using ExclusiveChain = LockChain<std::unique_lock<std::shared_mutex>>;
using SharedChain = LockChain<std::shared_lock<std::shared_mutex>>;

// A wrapped base changes only through its wrapper, or the slot alignment breaks.
inline void refuse_on_wrapped_base(const Index& index, const std::string& op) {
    if (index.wrapped_.load()) {
        throw std::invalid_argument("cannot " + op + " on the base of a RefineIndex; " + op +
                                    " through the RefineIndex instead");
    }
}

// Run fn without the interpreter lock, holding the index chain's locks; the locks
// are dropped before the interpreter lock is taken back.
template <typename Fn>
auto exclusive(Index& index, Fn&& fn) {
    nb::gil_scoped_release release;
    const ExclusiveChain locks(index);
    return fn();
}

template <typename Fn>
auto shared(Index& index, Fn&& fn) {
    nb::gil_scoped_release release;
    const SharedChain locks(index);
    return fn();
}

// The same for long calls, watched (see watched_call.h).
template <typename Fn>
auto exclusive_watched(Index& index, Progress& progress, tavrin::CallControl& control, Fn&& fn) {
    return watched_call(progress, control, [&] {
        const ExclusiveChain locks(index);
        return fn();
    });
}

template <typename Fn>
auto shared_watched(Index& index, Progress& progress, tavrin::CallControl& control, Fn&& fn) {
    return watched_call(progress, control, [&] {
        const SharedChain locks(index);
        return fn();
    });
}

template <typename Fn>
auto shared_watched(Index& index, Fn&& fn) {
    Progress none;
    tavrin::CallControl control;
    return shared_watched(index, none, control, std::forward<Fn>(fn));
}

}  // namespace lumo
