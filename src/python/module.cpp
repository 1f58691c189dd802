#include <nanobind/stl/string.h>

#include <string>

#include "convert.h"
#include "distance.h"
#include "parallel.h"

namespace lumo {

IdArray to_id_array(nb::handle ids, const char* name) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(ids);
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const std::string kind = nb::cast<std::string>(nb::str(arr.attr("dtype").attr("kind")));
        if (kind != "i" && kind != "u") {
            throw nb::type_error((std::string(name) + " must be integers").c_str());
        }
    }
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) {
        throw nb::type_error((std::string(name) + " must be one-dimensional").c_str());
    }
    arr = np.attr("ascontiguousarray")(arr, nb::arg("dtype") = "int64");
    return nb::cast<IdArray>(arr);
}

namespace {

template <float (*Kernel)(const float*, const float*, std::size_t)>
nb::ndarray<nb::numpy, float> rowwise(const FloatMatrix& a, const FloatMatrix& b) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    if (b.shape(0) != rows || b.shape(1) != cols) {
        throw std::invalid_argument("a and b must have the same shape");
    }
    std::vector<float> out(rows);
    const float* pa = a.data();
    const float* pb = b.data();
    for (std::size_t i = 0; i < rows; ++i) out[i] = Kernel(pa + i * cols, pb + i * cols, cols);
    return make_owned_array(std::move(out), {rows});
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

}  // namespace lumo

NB_MODULE(_lumo, m) {
    // Types and functions are registered under the package's name, so that they print,
    // pickle and appear in signatures as lumo.X, the place users import them from.
    m.attr("__name__") = "lumo";
    m.doc() =
        "lumo: nearest-neighbour search over dense float32 vectors (Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = LUMO_VERSION;
    lumo::bind_free_functions(m);
    lumo::bind_indexes(m);
    lumo::bind_factory_types(m);
    lumo::bind_pq_codebook(m);
    lumo::bind_factory_functions(m);
    m.attr("__name__") = "lumo._lumo";
}
