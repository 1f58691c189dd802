/*
 * Registers Index and its four concrete classes with Python, along with the Metric, Codec and
 * PQDistance enums. The lambdas mainly wrap an engine call in the index's locks: shared for
 * reading state that can change, exclusive for changing it, and the watched forms for saving,
 * serialising and training. Values without a setter, such as dim, metric or m, are read without a
 * lock. Adding, removing and querying are passed on to the index_calls helpers, which receive the
 * Python arguments and the per-query settings.
 */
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
#include "describe.h"
#include "convert.h"
#include "index_calls.h"
#include "index_locks.h"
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

}  // namespace

// Runs in dependency order: a base class comes before its subclasses, and an enum before the
// constructors that use one of its values as a default. The defaults record may be a local, since
// its values are turned into Python objects while def() runs.
void bind_indexes(nb::module_& m) {
    // Keyword defaults come from the engine's options record, like make_index's.
    const tavrin::IndexOptions defaults;
    // Has to come before the index classes: defaults.metric is converted to a Python object when
    // their constructors are registered, and that fails for a type nanobind does not know yet.
    nb::enum_<Metric>(m, "Metric",
                      "How an index measures distance; smaller is always nearer. L2: squared "
                      "Euclidean; INNER_PRODUCT: the negated inner product; COSINE: 1 - cos, "
                      "1 against a zero vector. IVF PQ codes are scored with per-query tables "
                      "for INNER_PRODUCT and COSINE, whatever pq_distance says")
        .value("L2", Metric::L2)
        .value("INNER_PRODUCT", Metric::InnerProduct)
        .value("COSINE", Metric::Cosine);

    // No constructor is bound, so Python cannot create a plain Index; objects come from the
    // subclasses or from the loading functions.
    nb::class_<Index>(m, "Index")
        .def("__repr__", &index_repr)
        .def(
            "save",
            [](Index& self, const std::filesystem::path& path, bool aligned) {
                // A shared lock is enough, as saving only reads the index: other readers can go on
                // meanwhile, and changes wait until the image is complete.
                shared_watched(self, [&] {
                    // Comes first, so that an error raised here leaves the target file untouched.
                    self.check_mapping();
                    // The braces fill SaveOptions by position, so a field added ahead of aligned
                    // would receive this value instead.
                    tavrin::save_index(self, path, {aligned});
                });
            },
            nb::arg("path"), nb::kw_only(), nb::arg("aligned") = false,
            // Kept word for word; aligned= is described in the README.
            "Save the index to a file; load it back with lumo.load(path)")
        .def(
            "to_bytes",
            [](Index& self, bool aligned) {
                // The image is built in a C++ string under the lock, and the Python object is made
                // from it once the lock is released.
                const std::string image = shared_watched(self, [&] {
                    self.check_mapping();
                    return tavrin::index_to_bytes(self, {aligned});
                });
                // The size is passed because the image is binary and may contain zero bytes.
                // nb::bytes copies, so two images exist for a moment and a large index needs room
                // for both.
                return nb::bytes(image.data(), image.size());
            },
            nb::kw_only(), nb::arg("aligned") = false,
            "The bytes save() would write to a file (aligned as in save()); "
            "lumo.from_bytes(data) reads them back")
        .def(
            "_live_ids",
            [](Index& self) {
                // The ids are copied out under the lock; the NumPy array then takes over that
                // copy, so later changes to the index do not show in it.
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
                // Unpickling calls the first item with the second as its arguments:
                // methodcaller("_from_bytes", data) applied to Index, which is
                // Index._from_bytes(data). That attribute is set by bind_factory_functions.
                // to_bytes() is called without arguments, so a pickle holds the default, not the
                // aligned, layout.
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
                // The braces fill the settings by position, so their order has to follow the
                // fields of the receiving type. ef_search, nprobe and k_factor share one type, and
                // swapping two of them would still compile. An empty optional means the caller
                // passed nothing.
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
                // Lists the settings in the same order as query(); a new setting has to be added
                // to both calls.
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

    // Registered before FlatIndex and HNSWIndex, whose constructors take defaults.codec as a
    // keyword default.
    nb::enum_<Codec>(m, "Codec",
                     "How a graph or an exhaustive index stores its rows. F32: float32 rows; "
                     "F16: IEEE half floats; SQ8: one byte per value on a per-dimension range "
                     "learned by train(), values outside it clamped")
        .value("F32", Codec::F32)
        .value("F16", Codec::F16)
        .value("SQ8", Codec::SQ8);

    // Naming Index as the base gives this class the methods bound above and lets its objects pass
    // wherever a binding takes an Index&.
    nb::class_<FlatIndex, Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](FlatIndex* self, std::size_t dim, bool custom_ids, Metric metric, Codec codec) {
                // Builds the object in the raw memory nanobind provides. Python is offered no
                // capacity here, so the engine's default is used. It comes from a fresh record
                // because the local defaults no longer exists when this runs.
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

    // May come after Index although query() already takes it: the default there is None, so no
    // PQDistance value has to be converted while Index is being registered.
    nb::enum_<PQDistance>(m, "PQDistance")
        .value("ADC", PQDistance::ADC)
        .value("SDC", PQDistance::SDC);

    const char* pq_distance_doc =
        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC";
    // nb::init passes the arguments on in the order of its type list, so the nb::arg names have to
    // follow the same order. PQ is not a constructor argument; it is switched on afterwards by
    // enable_pq().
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
                // Done before the exclusive lock is requested, so an array of the wrong width is
                // refused without waiting for running queries.
                check_dimension(cols, self.dim(), "training vector");
                // A view of the caller's array, not a copy: 1000 rows of 64 columns give a span of
                // 64000 floats. The data argument keeps the array alive until the call returns.
                std::span<const float> span(data.data(), rows * cols);
                tavrin::CallControl control;
                // Training replaces what queries read, so it needs the index to itself. The lambda
                // captures by reference, which is fine because the locals it uses live in this
                // frame until the call returns.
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
                // Takes the plain exclusive lock, unlike train(), as there is no progress to
                // report.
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
                // Both reads happen under one lock, so an enable_pq() on another thread cannot
                // fall between them. The return type is spelled out because nullopt and bool would
                // otherwise make the lambda's deduced type ambiguous.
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
                // Exclusive even for a single number: queries read it under the shared lock, so a
                // change waits for those running and none sees the value change halfway.
                exclusive(self, [&] { self.set_nprobe(value); });
            },
            "Number of clusters scanned per query; can be changed after training")
        .def_prop_rw(
            "pq_distance",
            [](IVFIndex& self) { return shared(self, [&] { return self.pq_distance_; }); },
            [](IVFIndex& self, PQDistance value) {
                // A public field written directly, with no setter to guard it; the exclusive lock
                // is what keeps queries from reading it during the write.
                exclusive(self, [&] { self.pq_distance_ = value; });
            },
            pq_distance_doc);

    nb::class_<HNSWIndex, Index>(m, "HNSWIndex")
        .def(
            "__init__",
            [](HNSWIndex* self, std::size_t dim, std::size_t m, std::size_t ef_construction,
               std::size_t ef_search, bool custom_ids, std::optional<std::uint64_t> seed,
               std::size_t capacity, Metric metric, Codec codec, bool keep_vectors) {
                // Arguments go by position. dim, m, ef_construction and ef_search are all
                // std::size_t, so a wrong order would compile and silently build a different
                // graph. Inside this lambda m is the link count, not the module.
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
                // Waits for running queries like the nprobe setter above, so a search keeps one
                // candidate count from start to end.
                exclusive(self, [&] { self.set_ef_search(value); });
            },
            "Candidates kept while querying (>= 1); a query with a larger k uses k")
        .def_prop_ro(
            "m", [](const HNSWIndex& self) { return self.m(); }, "Links per node and level")
        .def_prop_ro(
            "ef_construction", [](const HNSWIndex& self) { return self.ef_construction(); },
            "Candidates kept while linking a new vector");

    // The wrapper works on the caller's base object instead of a copy. keep_alive<1, 2> therefore
    // ties the base (argument 2) to the wrapper (argument 1), so dropping the last Python name for
    // the base does not destroy it while the wrapper is in use.
    nb::class_<RefineIndex, Index>(m, "RefineIndex")
        .def(
            "__init__",
            [](RefineIndex* self, Index& base, std::size_t k_factor, bool custom_ids) {
                // The interpreter lock is given up before waiting for the index locks. A thread
                // holding one of those may need the interpreter lock to finish, and waiting here
                // with it held would block both for good.
                nb::gil_scoped_release release;
                // Declared after release, so it is destroyed first: the index locks are gone
                // before this thread waits for the interpreter lock again.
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
                // Takes effect for later queries: at k=5 a factor of 10 asks the base for 50
                // candidates, a factor of 20 for 100.
                exclusive(self, [&] { self.set_k_factor(value); });
            },
            "Candidates fetched from base per result (k * k_factor)")
        .def_prop_ro(
            "base",
            [](nb::handle self) -> nb::typed<nb::object, Index> {
                // self arrives as a plain handle because the Python object itself is needed below
                // as the owner of the returned reference.
                Index& base = nb::cast<RefineIndex&>(self).base();
                // A base built in Python is already kept alive by this wrapper: hand back
                // that object. Linking it back to the wrapper would make a cycle that the
                // collector cannot see, and neither would ever be freed.
                if (nb::object existing = nb::find(&base); existing.is_valid()) {
                    return nb::borrow<nb::typed<nb::object, Index>>(existing);
                }
                // Reached when the base has no Python object yet, as after loading, where the
                // engine created it. The new object does not own the base; reference_internal
                // makes it keep the wrapper alive instead, so the base stays valid even if the
                // caller drops the wrapper first.
                return nb::borrow<nb::typed<nb::object, Index>>(
                    nb::cast(&base, nb::rv_policy::reference_internal, self));
            },
            "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
}

}  // namespace lumo
