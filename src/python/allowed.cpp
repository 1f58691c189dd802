/*
 * Turns the allowed= argument of queries, and the ids given to AllowList, into the id lists the
 * engine filters by. A prepared AllowList is used as it stands; other input becomes a contiguous
 * int64 array through to_id_array, and the engine's object is built over a span of that array, so
 * the array has to be stored beside it. Reading the argument calls into Python and needs the
 * interpreter lock, after which get() hands out the finished result. The AllowList class bound at
 * the end shares this reading but keeps a vector of its own.
 */
#include "allowed.h"

#include <nanobind/stl/string.h>

#include <string>

namespace lumo {
namespace {

using tavrin::AllowedIds;

// Any iterable of integer ids: arrays and lists are read as they are, other iterables
// such as sets and generators are listed first.
IdArray allowed_ids(nb::handle allowed) {
    if (nb::isinstance<nb::list>(allowed) || nb::isinstance<nb::tuple>(allowed) ||
        nb::hasattr(allowed, "__array__")) {
        return to_id_array(allowed, "allowed");
    }
    // list() runs a generator to its end, so a one-shot iterable is used up here and cannot be
    // read again.
    return to_id_array(nb::module_::import_("builtins").attr("list")(allowed), "allowed");
}

std::vector<std::int64_t> id_vector(const IdArray& ids) {
    return std::vector<std::int64_t>(ids.data(), ids.data() + ids.shape(0));
}

// A view without a copy, good only while an IdArray still holds the buffer; the callers therefore
// keep the array in a member.
std::span<const std::int64_t> span_of(const IdArray& ids) { return {ids.data(), ids.shape(0)}; }

// The caller's prepared AllowList, or null for any other object.
AllowedIds* prepared_list(nb::handle item) {
    AllowedIds* prepared = nullptr;
    return nb::try_cast<AllowedIds*>(item, prepared) ? prepared : nullptr;
}

// Ids are the positions of the True entries: [True, False, True] gives 0 and 2. The caller owns
// the returned object.
AllowedIds* from_mask(nb::handle mask) {
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(mask);
    // Checked before flatnonzero, which also takes integers and counts each nonzero one as True:
    // the ids [5, 7] passed by mistake would become 0 and 1.
    if (nb::cast<std::string>(nb::str(arr.attr("dtype").attr("kind"))) != "b" ||
        nb::cast<std::size_t>(arr.attr("ndim")) != 1) {
        throw nb::type_error("mask must be a one-dimensional boolean array");
    }
    const IdArray ids = to_id_array(nb::module_::import_("numpy").attr("flatnonzero")(arr));
    return new AllowedIds(id_vector(ids), true);
}

}  // namespace

QueryAllowed::QueryAllowed(nb::handle allowed) {
    if (allowed.is_none()) return;
    // Tried first because AllowList defines no iteration, so reading it as an iterable of ids
    // would fail.
    if (AllowedIds* prepared = prepared_list(allowed)) {
        allowed_.emplace(*prepared);
        return;
    }
    array_ = allowed_ids(allowed);
    allowed_.emplace(span_of(*array_));
}

// Tells one list for all rows from a list per row. With two rows, [3, 5] is one list of two ids
// applied to both, while [[3], [5]] gives each row its own.
BatchQueryAllowed::BatchQueryAllowed(nb::handle allowed, std::size_t rows) {
    if (AllowedIds* shared = prepared_list(allowed)) {
        allowed_.emplace(*shared);
        return;
    }
    nb::object items = nb::borrow(allowed);
    bool per_row = false;
    if (nb::hasattr(allowed, "__array__")) {
        per_row = nb::cast<std::size_t>(nb::module_::import_("numpy").attr("ndim")(allowed)) == 2;
    } else {
        // The entries are looked at twice, first to peek and then to read, so a generator has to
        // be listed before the peek.
        if (!nb::isinstance<nb::list>(allowed) && !nb::isinstance<nb::tuple>(allowed)) {
            items = nb::module_::import_("builtins").attr("list")(allowed);
        }
        // A first entry that is itself a collection (or an AllowList) makes this a list
        // per row.
        if (nb::len(items) != 0) {
            // The first entry alone decides: [[1], 2] is taken as a list per row and then fails at
            // the 2. An empty list stays one empty list for all rows.
            nb::handle first = items[0];
            per_row = prepared_list(first) != nullptr ||
                      (nb::hasattr(first, "__iter__") && !nb::isinstance<nb::str>(first) &&
                       !nb::isinstance<nb::bytes>(first));
        }
    }
    if (!per_row) {
        arrays_.push_back(allowed_ids(items));
        allowed_.emplace(std::vector<tavrin::Allowed>{span_of(arrays_[0])});
        return;
    }
    if (nb::len(items) != rows) {
        throw std::invalid_argument("allowed must have one entry per query row");
    }
    // The spans point into NumPy's buffers, which the kept arrays hold wherever the
    // vector moves them.
    std::vector<tavrin::Allowed> lists;
    lists.reserve(rows);
    for (nb::handle row : items) {
        if (AllowedIds* prepared = prepared_list(row)) {
            lists.emplace_back(*prepared);
        } else {
            // Only rows given as ids add an array, so positions in arrays_ need not match row
            // numbers; lists has one entry per row, in order.
            arrays_.push_back(allowed_ids(row));
            lists.emplace_back(span_of(arrays_.back()));
        }
    }
    allowed_.emplace(std::move(lists));
}

void bind_allow_list(nb::module_& m) {
    nb::class_<AllowedIds>(
        m, "AllowList",
        "Ids a filtered query may return, prepared once: pass it as allowed= to query() and "
        "batch_query() of any index, as often as you like. It names ids, not positions, so it "
        "stays right after adds and removals; an index remembers what it found for the list "
        "until its contents change. Picklable")
        .def(
            "__init__",
            [](AllowedIds* self, nb::handle ids) {
                // nanobind passes self as raw memory, so the object is constructed in place.
                new (self) AllowedIds(id_vector(allowed_ids(ids)));
            },
            nb::arg("ids"), "Prepare an allow-list from any iterable of integer ids")
        .def_static("from_mask", &from_mask, nb::arg("mask"), nb::rv_policy::take_ownership,
                    "The ids at the True positions of a boolean mask over sequential ids "
                    "(an index created with custom_ids=True refuses such a list)")
        .def("__len__", [](const AllowedIds& self) { return self.ids().size(); })
        .def_prop_ro(
            "ids",
            [](const AllowedIds& self) {
                std::vector<std::int64_t> ids(self.ids().begin(), self.ids().end());
                // Taken before the move, after which the vector's size can no longer be relied on.
                const std::size_t n = ids.size();
                return make_owned_array(std::move(ids), {n});
            },
            nb::rv_policy::automatic, "The ids, sorted, each once (a copy)")
        .def("__getstate__",
             [](const AllowedIds& self) {
                 std::vector<std::int64_t> ids(self.ids().begin(), self.ids().end());
                 const std::size_t n = ids.size();
                 return nb::make_tuple(make_owned_array(std::move(ids), {n}), self.from_mask());
             })
        .def("__setstate__",
             [](AllowedIds* self, const nb::tuple& state) {
                 // Checked before state[0] and state[1] are read.
                 if (nb::len(state) != 2) throw std::invalid_argument("bad AllowList state");
                 new (self) AllowedIds(id_vector(to_id_array(state[0])),
                                       nb::cast<bool>(state[1]));
             })
        .def("__repr__", [](const AllowedIds& self) {
            return "AllowList(" + std::to_string(self.ids().size()) + " ids" +
                   (self.from_mask() ? ", from a mask)" : ")");
        });
}

}  // namespace lumo
