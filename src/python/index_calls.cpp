/*
 * Turns Python arguments into spans and pointers, runs the engine's query, add or remove under the
 * index locks, and hands results back as NumPy arrays. Conversions that touch Python objects come
 * first, while the interpreter lock is held; the lambda passed to shared(), exclusive() or a
 * watched variant then runs without it. The spans point into arrays held by the enclosing
 * function, so those must outlive the lambda. Both query functions pass their settings through
 * checked_settings before any index lock is taken.
 */
#include "index_calls.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <vector>

#include "checks.h"
#include "hnsw_index.h"

namespace lumo {

using tavrin::HNSWIndex;
using tavrin::IVFIndex;
using tavrin::Neighbor;

// Walks the chain once, range-checking each given setting at the link that takes it and noting
// which kinds were seen. A RefineIndex over an IVFIndex accepts k_factor= and nprobe= together,
// but ef_search= raises because no link set graph.
tavrin::SearchSettings checked_settings(Index& index, const CallSettings& given) {
    tavrin::SearchSettings out;
    bool graph = false, ivf = false, refine = false;
    for_each_in_chain(index, [&](Index& link) {
        if (dynamic_cast<HNSWIndex*>(&link) != nullptr) {
            graph = true;
            if (given.ef_search) HNSWIndex::check_ef_search(*given.ef_search);
        } else if (auto* v = dynamic_cast<IVFIndex*>(&link)) {
            ivf = true;
            if (given.nprobe) v->check_nprobe(*given.nprobe);
        } else if (dynamic_cast<RefineIndex*>(&link) != nullptr) {
            refine = true;
            if (given.k_factor) RefineIndex::check_k_factor(*given.k_factor);
        }
    });
    // These tests wait for the whole walk, since the matching index may sit below one or more
    // wrappers.
    if (given.ef_search && !graph) throw nb::type_error("ef_search= applies to an HNSWIndex");
    if ((given.nprobe || given.pq_distance) && !ivf) {
        throw nb::type_error(
            "nprobe= and pq_distance= apply to an IVFIndex (or a RefineIndex over one)");
    }
    if (given.k_factor && !refine) throw nb::type_error("k_factor= applies to a RefineIndex");
    // A setting that was not given is passed on as 0.
    out.ef_search = given.ef_search.value_or(0);
    out.nprobe = given.nprobe.value_or(0);
    out.k_factor = given.k_factor.value_or(0);
    // Shifted by one so that an enumerator of value 0 is stored as 1 and stays distinct from 0,
    // which stands for "not given" in the fields above.
    if (given.pq_distance) out.pq_distance = static_cast<std::uint64_t>(*given.pq_distance) + 1;
    return out;
}

bool any_setting(const CallSettings& given) {
    return given.ef_search || given.nprobe || given.k_factor || given.pq_distance;
}

QueryResult index_query(Index& self, const FloatVector& query, std::size_t k,
                        AllowedArg allowed, const CallSettings& given) {
    check_dimension(query.shape(0), self.dim(), "query");
    std::span<const float> q(query.data(), query.shape(0));
    tavrin::check_query_range(q, 1, q.size());
    // Built here because reading the Python argument needs the interpreter lock, which shared()
    // gives up.
    const QueryAllowed filter(allowed);
    // Settings for this call only travel with a control; a plain query needs none.
    std::optional<tavrin::CallControl> control;
    if (any_setting(given)) control.emplace().set_settings(checked_settings(self, given));
    const std::vector<Neighbor> hits = shared(self, [&] {
        self.check_mapping();
        // Declared inside the lambda, so the scope ends before the index locks are released.
        const tavrin::CallScope scope(control ? &*control : nullptr);
        if (allowed.is_none()) return self.query(q, k);
        return self.query_filtered(q, k, filter.get());
    });
    // Sized by the hits found, not by k: 3 hits for k = 10 give two arrays of shape (3,), unlike
    // the padded rows of a batch query.
    std::vector<std::int64_t> ids(hits.size());
    std::vector<float> dists(hits.size());
    for (std::size_t j = 0; j < hits.size(); ++j) {
        ids[j] = hits[j].id;
        dists[j] = hits[j].distance;
    }
    const std::size_t r = hits.size();
    return {make_owned_array(std::move(ids), {r}), make_owned_array(std::move(dists), {r})};
}

QueryResult index_batch_query(Index& self, const FloatMatrix& query, std::size_t k,
                              BatchAllowedArg allowed, nb::handle progress_arg,
                              const CallSettings& given) {
    Progress progress(progress_arg, "batch_query");
    const std::size_t rows = query.shape(0), cols = query.shape(1);
    check_dimension(cols, self.dim(), "query");
    // The result's size is known before any work: refuse it first if it cannot exist.
    std::uint64_t total;
    // With 64-bit sizes, 2^32 rows times k = 2^32 would wrap to 0, leaving empty buffers for the
    // engine to write into. The int64 limit also covers the float buffer, whose elements are
    // smaller.
    if (!tavrin::detail::checked_mul(rows, k, &total) ||
        total > std::vector<std::int64_t>().max_size()) {
        throw std::length_error("k is too large: rows * k results exceed max_size()");
    }
    std::span<const float> q(query.data(), rows * cols);
    tavrin::check_query_range(q, rows, cols);
    std::optional<BatchQueryAllowed> filter;
    if (!allowed.is_none()) filter.emplace(allowed, rows);
    // The engine writes every cell, padding included, into the arrays handed to NumPy.
    std::vector<std::int64_t> ids(total);
    std::vector<float> dists(total);
    tavrin::CallControl control;
    // Progress is counted in query rows, not in result cells.
    control.set_total(rows);
    if (any_setting(given)) control.set_settings(checked_settings(self, given));
    shared_watched(self, progress, control, [&] {
        self.check_mapping();
        if (!filter) {
            self.query_batch_into(q, rows, k, ids.data(), dists.data());
        } else {
            self.query_batch_filtered_into(q, rows, k, filter->get(), ids.data(), dists.data());
        }
    });
    return {make_owned_array(std::move(ids), {rows, k}),
            make_owned_array(std::move(dists), {rows, k})};
}

void index_add(Index& self, const FloatMatrix& data, std::optional<IdsArg> ids,
               nb::handle progress_arg) {
    Progress progress(progress_arg, "add");
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    check_dimension(cols, self.dim(), "vector");
    // Declared outside the if because id_ptr points into this array, which may be a fresh
    // conversion, until add_batch returns. Without ids the pointer stays null.
    std::optional<IdArray> id_array;
    if (ids) {
        id_array = to_id_array(*ids);
        if (id_array->shape(0) != rows) {
            throw std::invalid_argument("ids must have one entry per row of data");
        }
    }
    std::span<const float> span(data.data(), rows * cols);
    const std::int64_t* id_ptr = id_array ? id_array->data() : nullptr;
    tavrin::CallControl control;
    control.set_total(rows);
    exclusive_watched(self, progress, control, [&] {
        // Refused before add_batch, so the index is left unchanged. Only self is tested: an add
        // through the outer RefineIndex passes, while one on its wrapped base throws.
        refuse_on_wrapped_base(self, "add");
        self.add_batch(span, rows, id_ptr);
    });
}

// Ids are converted before exclusive() drops the interpreter lock, as that step calls NumPy. An
// empty list is accepted and reaches the engine as an empty span.
std::uint64_t index_remove(Index& self, IdsArg ids) {
    const IdArray id_array = to_id_array(ids);
    std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    return exclusive(self, [&] {
        refuse_on_wrapped_base(self, "remove");
        return self.remove(span);
    });
}

}  // namespace lumo
