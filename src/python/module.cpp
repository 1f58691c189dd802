/*
 * Defines the extension module, its free functions and the argument converters that other bindings
 * call. The converters lean on Python's own rules, through NumPy and operator.index, and so need
 * the interpreter lock. Row-wise distances run directly on the calling thread, while k-means goes
 * through watched_call to report progress. Module setup calls one bind function per group, and
 * their order matters where a binding uses a type that another registers.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <limits>
#include <string>

#include "convert.h"
#include "distance.h"
#include "kmeans.h"
#include "parallel.h"
#include "watched_call.h"

namespace lumo {

// Accepts whatever np.asarray can read and returns a contiguous one-dimensional int64 array. If
// the input already has that form, the result shares its memory instead of copying it.
IdArray to_id_array(nb::handle ids, const char* name) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(ids);
    // np.asarray([]) has dtype float64, so the kind test is skipped for empty input; otherwise an
    // empty list would be refused as non-integer.
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const std::string kind = nb::cast<std::string>(nb::str(arr.attr("dtype").attr("kind")));
        if (kind != "i" && kind != "u") {
            throw nb::type_error((std::string(name) + " must be integers").c_str());
        }
    }
    // Must precede ascontiguousarray, which returns at least one dimension: a bare 5 would come
    // out with shape (1,) and pass this test.
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) {
        throw nb::type_error((std::string(name) + " must be one-dimensional").c_str());
    }
    arr = np.attr("ascontiguousarray")(arr, nb::arg("dtype") = "int64");
    return nb::cast<IdArray>(arr);
}

std::optional<std::uint32_t> to_optional_u32(nb::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    nb::object number;
    try {
        // operator.index takes Python and NumPy integers but rejects floats, so 1.0 raises instead
        // of being truncated.
        number = nb::module_::import_("operator").attr("index")(value);
    } catch (nb::python_error&) {
        throw nb::type_error((std::string(name) + " must be an integer or None").c_str());
    }
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Compared as Python integers, which have no fixed width, so 2**32 is refused here instead of
    // reaching the 32-bit cast. Both 0 and 4294967295 are allowed.
    if (number < nb::int_(0) || number > nb::int_(kMax)) {
        throw nb::value_error(
            (std::string(name) + " must be in [0, " + std::to_string(kMax) + "]").c_str());
    }
    return nb::cast<std::uint32_t>(number);
}

namespace {

// Pairs row i of a with row i of b, with the kernel fixed at compile time. Shapes must match
// exactly; a single row is not broadcast against many.
template <float (*Kernel)(const float*, const float*, std::size_t)>
nb::ndarray<nb::numpy, float> rowwise(const FloatMatrix& a, const FloatMatrix& b) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    if (b.shape(0) != rows || b.shape(1) != cols) {
        throw std::invalid_argument("a and b must have the same shape");
    }
    std::vector<float> out(rows);
    const float* pa = a.data();
    const float* pb = b.data();
    // Rows are read as consecutive blocks of cols floats: with cols = 4, row 2 starts at element
    // 8.
    for (std::size_t i = 0; i < rows; ++i) out[i] = Kernel(pa + i * cols, pb + i * cols, cols);
    return make_owned_array(std::move(out), {rows});
}

std::pair<nb::ndarray<nb::numpy, float>, nb::ndarray<nb::numpy, std::int64_t>> kmeans(
    const FloatMatrix& data, std::size_t k, std::size_t max_iters,
    OptionalU32Arg seed_arg, tavrin::Metric metric, nb::handle progress_arg) {
    Progress progress(progress_arg, "kmeans");
    // Converted before watched_call, since it calls into Python and a bad seed should raise before
    // any clustering starts.
    const std::optional<std::uint32_t> seed = to_optional_u32(seed_arg, "seed");
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    tavrin::CallControl control;
    tavrin::detail::KMeansResult result = watched_call(progress, control, [&] {
        return tavrin::cluster(data.data(), rows, cols, k, max_iters, seed, metric);
    });
    // Copied element by element to give the int64 labels Python receives; the centroids are moved
    // instead.
    std::vector<std::int64_t> labels(result.labels.begin(), result.labels.end());
    return {make_owned_array(std::move(result.centroids), {k, cols}),
            make_owned_array(std::move(labels), {rows})};
}

}  // namespace

void bind_free_functions(nb::module_& m) {
    m.def("l2_distance", &rowwise<tavrin::l2_distance_avx2>, nb::arg("a"), nb::arg("b"),
          "Squared L2 distance between rows of two (M, D) float32 arrays.");
    m.def("cosine_distance", &rowwise<tavrin::cosine_distance_avx2>, nb::arg("a"), nb::arg("b"),
          "Cosine distance between rows of two (M, D) float32 arrays.");
    m.def("set_num_threads", &tavrin::set_num_threads, nb::arg("n"),
          "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
          "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).");
    m.def("num_threads", &tavrin::num_threads,
          "Thread count parallel work will use (resolves the 0 default to the core count).");
}

void bind_clustering(nb::module_& m) {
    // nanobind converts default values when the function is bound, so the Metric enum must already
    // be registered when this runs.
    m.def("kmeans", &kmeans, nb::arg("data"), nb::arg("k"), nb::kw_only(),
          nb::arg("max_iters") = tavrin::detail::kDefaultTrainIters, nb::arg("seed") = nb::none(),
          nb::arg("metric") = tavrin::Metric::L2, nb::arg("progress") = nb::none(),
          "Cluster the rows of an (n, dim) float32 array into k groups with the k-means an "
          "IVFIndex of this metric trains (the same seed gives the same centroids). Returns "
          "(centroids, assignment): float32 (k, dim) and int64 (n,), each row's nearest "
          "centroid under the metric. progress=True shows a tqdm bar; a callable is called as "
          "progress(done, total) about ten times a second");
}

}  // namespace lumo

NB_MODULE(_lumo, m) {
    // Types and functions are registered under the package's name, so that they print,
    // pickle and appear in signatures as lumo.X, the place users import them from.
    m.attr("__name__") = "lumo";
    m.doc() =
        "lumo: nearest-neighbour search over dense float32 vectors (Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = LUMO_VERSION;
    lumo::bind_free_functions(m);
    lumo::bind_allow_list(m);
    lumo::bind_indexes(m);
    lumo::bind_clustering(m);
    lumo::bind_factory_types(m);
    lumo::bind_pq_codebook(m);
    lumo::bind_factory_functions(m);
    // Restored only after the last bind call: a class bound below this line would report
    // lumo._lumo as its module.
    m.attr("__name__") = "lumo._lumo";
}
