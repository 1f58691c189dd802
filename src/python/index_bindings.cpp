#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "allowed.h"
#include "convert.h"
#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "kmeans.h"
#include "refine_index.h"
#include "serialize.h"
#include "watched_call.h"

namespace lumo {
namespace {

using tavrin::Codec;
using tavrin::FlatIndex;
using tavrin::HNSWIndex;
using tavrin::Index;
using tavrin::IVFIndex;
using tavrin::Metric;
using tavrin::Neighbor;
using tavrin::PQDistance;
using tavrin::RefineIndex;

// The indexes whose locks this thread holds. A progress callback runs on the thread of
// the call it reports on, where taking one of them again would wait forever.
thread_local std::vector<const Index*> t_held;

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
void refuse_on_wrapped_base(const Index& index, const std::string& op) {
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

using QueryResult = std::pair<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>>;

// Search settings given to one query call (ef_search=, nprobe=, k_factor=, pq_distance=),
// each checked like the property that sets it, against the index in the chain it
// applies to.
struct CallSettings {
    std::optional<std::size_t> ef_search, nprobe, k_factor;
    std::optional<PQDistance> pq_distance;
};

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
    if (given.ef_search && !graph) throw nb::type_error("ef_search= applies to an HNSWIndex");
    if ((given.nprobe || given.pq_distance) && !ivf) {
        throw nb::type_error(
            "nprobe= and pq_distance= apply to an IVFIndex (or a RefineIndex over one)");
    }
    if (given.k_factor && !refine) throw nb::type_error("k_factor= applies to a RefineIndex");
    out.ef_search = given.ef_search.value_or(0);
    out.nprobe = given.nprobe.value_or(0);
    out.k_factor = given.k_factor.value_or(0);
    if (given.pq_distance) out.pq_distance = static_cast<std::uint64_t>(*given.pq_distance) + 1;
    return out;
}

bool any_setting(const CallSettings& given) {
    return given.ef_search || given.nprobe || given.k_factor || given.pq_distance;
}

QueryResult index_query(Index& self, const FloatVector& query, std::size_t k,
                        AllowedArg allowed, const CallSettings& given) {
    if (query.shape(0) != self.dim()) {
        throw std::invalid_argument("query dimension does not match index dimension");
    }
    std::span<const float> q(query.data(), query.shape(0));
    tavrin::check_query_range(q, 1, q.size());
    const QueryAllowed filter(allowed);
    // Settings for this call only travel with a control; a plain query needs none.
    std::optional<tavrin::CallControl> control;
    if (any_setting(given)) control.emplace().set_settings(checked_settings(self, given));
    const std::vector<Neighbor> hits = shared(self, [&] {
        self.check_mapping();
        const tavrin::CallScope scope(control ? &*control : nullptr);
        if (allowed.is_none()) return self.query(q, k);
        return self.query_filtered(q, k, filter.get());
    });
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
    if (cols != self.dim()) {
        throw std::invalid_argument("query dimension does not match index dimension");
    }
    // The result's size is known before any work: refuse it first if it cannot exist.
    std::uint64_t total;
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
    if (cols != self.dim()) {
        throw std::invalid_argument("vector dimension does not match index dimension");
    }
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
        refuse_on_wrapped_base(self, "add");
        self.add_batch(span, rows, id_ptr);
    });
}

std::uint64_t index_remove(Index& self, IdsArg ids) {
    const IdArray id_array = to_id_array(ids);
    std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    return exclusive(self, [&] {
        refuse_on_wrapped_base(self, "remove");
        return self.remove(span);
    });
}

// train() of the kinds that store rows as codes (FlatIndex, HNSWIndex).
template <typename Kind>
void codec_train(Kind& self, const FloatMatrix& data) {
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    if (cols != self.dim()) {
        throw std::invalid_argument("training vector dimension does not match index dimension");
    }
    std::span<const float> span(data.data(), rows * cols);
    exclusive(self, [&] { self.train(span, rows); });
}

constexpr const char* kCodecTrainDoc =
    "Learn the codec's per-dimension range from sample vectors (Codec.SQ8; the other "
    "codecs need no training and only check the data)";

const char* metric_name(Metric metric) {
    switch (metric) {
        case Metric::L2: return "L2";
        case Metric::InnerProduct: return "INNER_PRODUCT";
        case Metric::Cosine: return "COSINE";
    }
    return "?";
}

// What repr() shows: the kind, dim, size, metric and the parameters that shape answers,
// read under the index locks like every other accessor.
std::string describe_locked(const Index& index) {
    std::string out;
    const auto field = [&out](const std::string& name, const std::string& value) {
        out += ", " + name + "=" + value;
    };
    const auto head = [&](const char* kind) {
        out = std::string(kind) + "(dim=" + std::to_string(index.dim()) +
              ", size=" + std::to_string(index.size()) + ", metric=" + metric_name(index.metric());
    };
    if (auto* ivf = dynamic_cast<const IVFIndex*>(&index)) {
        head("IVFIndex");
        field("nlist", std::to_string(ivf->nlist()));
        field("nprobe", std::to_string(ivf->nprobe()));
        if (const auto* pq = ivf->pq()) {
            field("pq", std::to_string(pq->num_subspaces()) + "x" +
                            std::to_string(pq->centroids_per_subspace()));
            if (!ivf->residual_codes()) field("residual", "False");
        }
        field("trained", ivf->trained() ? "True" : "False");
    } else if (auto* hnsw = dynamic_cast<const HNSWIndex*>(&index)) {
        head("HNSWIndex");
        field("m", std::to_string(hnsw->m()));
        field("ef_construction", std::to_string(hnsw->ef_construction()));
        field("ef_search", std::to_string(hnsw->ef_search()));
        if (hnsw->codec() != Codec::F32) {
            field("codec", hnsw->codec() == Codec::F16 ? "F16" : "SQ8");
            field("keep_vectors", hnsw->keep_vectors() ? "True" : "False");
        }
    } else if (auto* refine = dynamic_cast<const RefineIndex*>(&index)) {
        head("RefineIndex");
        field("k_factor", std::to_string(refine->k_factor()));
        field("base", describe_locked(refine->base()));
    } else if (auto* flat = dynamic_cast<const FlatIndex*>(&index)) {
        head("FlatIndex");
        if (flat->codec() != Codec::F32) {
            field("codec", flat->codec() == Codec::F16 ? "F16" : "SQ8");
        }
    } else {
        head("Index");
    }
    if (index.custom_ids()) field("custom_ids", "True");
    return out + ")";
}

std::string index_repr(Index& self) {
    return shared(self, [&] { return describe_locked(self); });
}

}  // namespace

void bind_indexes(nb::module_& m) {
    // Keyword defaults come from the engine's options record, like make_index's.
    const tavrin::IndexOptions defaults;
    nb::enum_<Metric>(m, "Metric",
                      "How an index measures distance; smaller is always nearer. L2: squared "
                      "Euclidean; INNER_PRODUCT: the negated inner product; COSINE: 1 - cos, "
                      "1 against a zero vector. IVF PQ codes are scored with per-query tables "
                      "for INNER_PRODUCT and COSINE, whatever pq_distance says")
        .value("L2", Metric::L2)
        .value("INNER_PRODUCT", Metric::InnerProduct)
        .value("COSINE", Metric::Cosine);

    nb::class_<Index>(m, "Index")
        .def("__repr__", &index_repr)
        .def(
            "save",
            [](Index& self, const std::filesystem::path& path, bool aligned) {
                shared_watched(self, [&] {
                    self.check_mapping();
                    tavrin::save_index(self, path, {aligned});
                });
            },
            nb::arg("path"), nb::kw_only(), nb::arg("aligned") = false,
            // Kept word for word; aligned= is described in the README.
            "Save the index to a file; load it back with lumo.load(path)")
        .def(
            "to_bytes",
            [](Index& self, bool aligned) {
                const std::string image = shared_watched(self, [&] {
                    self.check_mapping();
                    return tavrin::index_to_bytes(self, {aligned});
                });
                return nb::bytes(image.data(), image.size());
            },
            nb::kw_only(), nb::arg("aligned") = false,
            "The bytes save() would write to a file (aligned as in save()); "
            "lumo.from_bytes(data) reads them back")
        .def(
            "_live_ids",
            [](Index& self) {
                std::vector<std::int64_t> ids = shared(self, [&] { return self.live_ids(); });
                const std::size_t n = ids.size();
                return make_owned_array(std::move(ids), {n});
            },
            "The ids of the live vectors in insertion order (for checking saved shards)")
        .def(
            "__reduce__",
            [](nb::handle self) {
                // Pickles by value as the file image. Bound functions cannot be pickled
                // by name, but the Index class can: unpickling calls Index._from_bytes.
                nb::object restore = nb::module_::import_("operator").attr("methodcaller")(
                    "_from_bytes", self.attr("to_bytes")());
                return nb::make_tuple(restore, nb::make_tuple(nb::type<Index>()));
            },
            "Pickle support: the index travels as its file image")
        .def("add", &index_add, nb::arg("data"), nb::arg("ids") = nb::none(), nb::kw_only(),
             nb::arg("progress") = nb::none(),
             "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was "
             "created with custom_ids=True; otherwise ids continue from the number of vectors "
             "ever added")
        .def("remove", &index_remove, nb::arg("ids"),
             "Delete the vectors with these ids; unknown ids are skipped. Returns how many were "
             "deleted")
        .def(
            "query",
            [](Index& self, const FloatVector& query, std::size_t k, AllowedArg allowed,
               std::optional<std::size_t> ef_search, std::optional<std::size_t> nprobe,
               std::optional<std::size_t> k_factor, std::optional<PQDistance> pq_distance) {
                return index_query(self, query, k, allowed,
                                   {ef_search, nprobe, k_factor, pq_distance});
            },
            nb::arg("query"), nb::arg("k"), nb::kw_only(), nb::arg("allowed") = nb::none(),
            nb::arg("ef_search") = nb::none(), nb::arg("nprobe") = nb::none(),
            nb::arg("k_factor") = nb::none(), nb::arg("pq_distance") = nb::none(),
            "Query k-NN for a (dim,) vector; returns 1D (indices, distances)")
        .def(
            "batch_query",
            [](Index& self, const FloatMatrix& query, std::size_t k, BatchAllowedArg allowed,
               nb::handle progress, std::optional<std::size_t> ef_search,
               std::optional<std::size_t> nprobe, std::optional<std::size_t> k_factor,
               std::optional<PQDistance> pq_distance) {
                return index_batch_query(self, query, k, allowed, progress,
                                         {ef_search, nprobe, k_factor, pq_distance});
            },
            nb::arg("query"), nb::arg("k"), nb::kw_only(), nb::arg("allowed") = nb::none(),
            nb::arg("progress") = nb::none(), nb::arg("ef_search") = nb::none(),
            nb::arg("nprobe") = nb::none(), nb::arg("k_factor") = nb::none(),
            nb::arg("pq_distance") = nb::none(),
            "Query k-NN for each row; returns (indices, distances) arrays of shape "
            "(num_queries, k), padded with -1 / inf")
        .def(
            "size", [](Index& self) { return shared(self, [&] { return self.size(); }); },
            "Get number of indexed vectors")
        .def(
            "dim", [](const Index& self) { return self.dim(); }, "Get vector dimension")
        .def_prop_ro(
            "read_only", [](const Index& self) { return self.read_only(); },
            "True if the index was loaded with lumo.load(path, mmap=True) and refuses changes")
        .def_prop_ro(
            "_mapped_bytes", [](const Index& self) { return self.mapped_bytes(); },
            "Bytes served in place from the file mapping of a read-only index")
        .def_prop_ro(
            "custom_ids", [](const Index& self) { return self.custom_ids(); },
            "True if add() takes your own ids (the index was created with custom_ids=True)")
        .def_prop_ro(
            "metric", [](const Index& self) { return self.metric(); },
            "The distance the index answers with (a RefineIndex uses its base's)");

    nb::enum_<Codec>(m, "Codec",
                     "How a graph or an exhaustive index stores its rows. F32: float32 rows; "
                     "F16: IEEE half floats; SQ8: one byte per value on a per-dimension range "
                     "learned by train(), values outside it clamped")
        .value("F32", Codec::F32)
        .value("F16", Codec::F16)
        .value("SQ8", Codec::SQ8);

    nb::class_<FlatIndex, Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](FlatIndex* self, std::size_t dim, bool custom_ids, Metric metric, Codec codec) {
                new (self)
                    FlatIndex(dim, tavrin::IndexOptions{}.capacity, custom_ids, metric, codec);
            },
            nb::arg("dim"), nb::kw_only(), nb::arg("custom_ids") = defaults.custom_ids,
            nb::arg("metric") = defaults.metric, nb::arg("codec") = defaults.codec,
            "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your "
            "own ids")
        .def("train", &codec_train<FlatIndex>, nb::arg("data"), kCodecTrainDoc)
        .def_prop_ro(
            "codec", [](const FlatIndex& self) { return self.codec(); },
            "How rows are stored: FlatIndex(dim, codec=Codec.F16 or Codec.SQ8) keeps only "
            "compact codes (SQ8 needs train() before add()) and answers exactly in the codec's "
            "distance, the metric against each decoded row");

    nb::enum_<PQDistance>(m, "PQDistance")
        .value("ADC", PQDistance::ADC)
        .value("SDC", PQDistance::SDC);

    const char* pq_distance_doc =
        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC";
    nb::class_<IVFIndex, Index>(m, "IVFIndex")
        .def(nb::init<std::size_t, std::size_t, std::size_t, bool, Metric>(), nb::arg("dim"),
             nb::arg("nlist"), nb::arg("nprobe") = defaults.nprobe, nb::kw_only(),
             nb::arg("custom_ids") = defaults.custom_ids, nb::arg("metric") = defaults.metric,
             "Construct IVFIndex with vector dimension, number of coarse clusters, and search "
             "breadth")
        .def(
            "train",
            [](IVFIndex& self, const FloatMatrix& data, std::size_t max_iters,
               std::optional<std::uint32_t> seed, nb::handle progress_arg) {
                Progress progress(progress_arg, "train");
                const std::size_t rows = data.shape(0), cols = data.shape(1);
                if (cols != self.dim()) {
                    throw std::invalid_argument(
                        "training vector dimension does not match index dimension");
                }
                std::span<const float> span(data.data(), rows * cols);
                tavrin::CallControl control;
                exclusive_watched(self, progress, control,
                                  [&] { self.train(span, rows, max_iters, seed); });
            },
            nb::arg("data"), nb::arg("max_iters") = tavrin::detail::kDefaultTrainIters, nb::arg("seed") = nb::none(),
            nb::kw_only(), nb::arg("progress") = nb::none(),
            "Run k-means over sample vectors to compute coarse centroids")
        .def(
            "enable_pq",
            [](IVFIndex& self, std::size_t num_subspaces, std::size_t centroids_per_subspace,
               bool residual) {
                exclusive(self, [&] {
                    self.enable_pq(num_subspaces, centroids_per_subspace, residual);
                });
            },
            nb::arg("num_subspaces"), nb::arg("centroids_per_subspace") = defaults.pq_centroids,
            nb::arg("residual") = defaults.pq_residual,
            // residual=False (codes of the vectors themselves) is described by the
            // residual property and the README; this text is the documented one.
            "Enable PQ compression of residuals. Call before train()/add().")
        .def_prop_ro(
            "residual",
            [](IVFIndex& self) {
                return shared(self, [&]() -> std::optional<bool> {
                    if (self.pq() == nullptr) return std::nullopt;
                    return self.residual_codes();
                });
            },
            "Whether PQ codes are of residuals (True) or of the vectors themselves (False); "
            "None without PQ")
        .def_prop_rw(
            "nprobe",
            [](IVFIndex& self) { return shared(self, [&] { return self.nprobe(); }); },
            [](IVFIndex& self, std::size_t value) {
                exclusive(self, [&] { self.set_nprobe(value); });
            },
            "Number of clusters scanned per query; can be changed after training")
        .def_prop_rw(
            "pq_distance",
            [](IVFIndex& self) { return shared(self, [&] { return self.pq_distance_; }); },
            [](IVFIndex& self, PQDistance value) {
                exclusive(self, [&] { self.pq_distance_ = value; });
            },
            pq_distance_doc);

    nb::class_<HNSWIndex, Index>(m, "HNSWIndex")
        .def(
            "__init__",
            [](HNSWIndex* self, std::size_t dim, std::size_t m, std::size_t ef_construction,
               std::size_t ef_search, bool custom_ids, std::optional<std::uint64_t> seed,
               std::size_t capacity, Metric metric, Codec codec, bool keep_vectors) {
                new (self) HNSWIndex(dim, m, ef_construction, ef_search, custom_ids, seed,
                                     capacity, metric, codec, keep_vectors);
            },
            nb::arg("dim"), nb::arg("m") = defaults.m, nb::arg("ef_construction") = defaults.ef_construction,
            nb::arg("ef_search") = defaults.ef_search, nb::kw_only(), nb::arg("custom_ids") = defaults.custom_ids,
            nb::arg("seed") = nb::none(), nb::arg("capacity") = defaults.capacity,
            nb::arg("metric") = defaults.metric, nb::arg("codec") = defaults.codec,
            nb::arg("keep_vectors") = defaults.keep_vectors,
            "Construct a graph index: m links per node and level (2m on the bottom level), "
            "ef_construction candidates while linking, ef_search while querying. A seed makes "
            "single-threaded builds reproducible; capacity reserves room for that many vectors; "
            "metric as for every index. codec=Codec.F16 or Codec.SQ8 stores compact codes that "
            "linking and search score directly (SQ8 needs train() before add()); with "
            "keep_vectors=True the float rows are kept too and the final candidates re-ranked "
            "exactly, so distances are exact; with keep_vectors=False distances are those of "
            "the decoded codes")
        .def("train", &codec_train<HNSWIndex>, nb::arg("data"), kCodecTrainDoc)
        .def_prop_ro(
            "codec", [](const HNSWIndex& self) { return self.codec(); }, "How rows are stored")
        .def_prop_ro(
            "keep_vectors", [](const HNSWIndex& self) { return self.keep_vectors(); },
            "True if float rows are kept (always for Codec.F32)")
        .def_prop_rw(
            "ef_search",
            [](HNSWIndex& self) { return shared(self, [&] { return self.ef_search(); }); },
            [](HNSWIndex& self, std::size_t value) {
                exclusive(self, [&] { self.set_ef_search(value); });
            },
            "Candidates kept while querying (>= 1); a query with a larger k uses k")
        .def_prop_ro(
            "m", [](const HNSWIndex& self) { return self.m(); }, "Links per node and level")
        .def_prop_ro(
            "ef_construction", [](const HNSWIndex& self) { return self.ef_construction(); },
            "Candidates kept while linking a new vector");

    nb::class_<RefineIndex, Index>(m, "RefineIndex")
        .def(
            "__init__",
            [](RefineIndex* self, Index& base, std::size_t k_factor, bool custom_ids) {
                nb::gil_scoped_release release;
                const ExclusiveChain locks(base);
                new (self) RefineIndex(base, k_factor, custom_ids);
            },
            nb::arg("base"), nb::arg("k_factor") = 10, nb::kw_only(),
            nb::arg("custom_ids") = defaults.custom_ids, nb::keep_alive<1, 2>(),
            "Re-rank an empty, trained approximate index with exact distances. Add vectors "
            "through this wrapper.")
        .def_prop_rw(
            "k_factor",
            [](RefineIndex& self) { return shared(self, [&] { return self.k_factor(); }); },
            [](RefineIndex& self, std::size_t value) {
                exclusive(self, [&] { self.set_k_factor(value); });
            },
            "Candidates fetched from base per result (k * k_factor)")
        .def_prop_ro(
            "base",
            [](nb::handle self) -> nb::typed<nb::object, Index> {
                Index& base = nb::cast<RefineIndex&>(self).base();
                // A base built in Python is already kept alive by this wrapper: hand back
                // that object. Linking it back to the wrapper would make a cycle that the
                // collector cannot see, and neither would ever be freed.
                if (nb::object existing = nb::find(&base); existing.is_valid()) {
                    return nb::borrow<nb::typed<nb::object, Index>>(existing);
                }
                return nb::borrow<nb::typed<nb::object, Index>>(
                    nb::cast(&base, nb::rv_policy::reference_internal, self));
            },
            "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
}

}  // namespace lumo
