#pragma once

// allowed= of queries: ids in any integer sequence, one list per row of a batch, or a
// prepared lumo.AllowList (the engine's AllowedIds), and the AllowList class itself.

#include <optional>
#include <vector>

#include "allow_list.h"
#include "convert.h"

namespace lumo {

// A query's allowed=, read with the interpreter lock; what get() refers to stays valid
// while this lives (the caller's AllowList is kept alive by the call's arguments).
class QueryAllowed {
public:
    explicit QueryAllowed(nb::handle allowed);
    const tavrin::Allowed& get() const { return *allowed_; }

private:
    std::optional<IdArray> array_;
    std::optional<tavrin::Allowed> allowed_;
};

// A batch's allowed=: one list (ids or an AllowList) for every row, or a sequence (or
// 2-D array) with one per row.
class BatchQueryAllowed {
public:
    BatchQueryAllowed(nb::handle allowed, std::size_t rows);
    const tavrin::BatchAllowed& get() const { return *allowed_; }

private:
    std::vector<IdArray> arrays_;
    std::optional<tavrin::BatchAllowed> allowed_;
};

void bind_allow_list(nb::module_& m);

}  // namespace lumo
