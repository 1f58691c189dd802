/*
 * Exposes PQCodebook to Python, with training, encoding and the two code distances. A single mutex
 * covers all codebooks, not one each, so training one also holds up encoding and distance calls on
 * any other. Shapes are checked first, then the work runs on spans without the interpreter lock,
 * and result vectors become NumPy arrays once it is held again. Training must come before
 * distance_sdc, and distance_adc expects a table sized like the output of compute_adc_table.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <shared_mutex>
#include <span>
#include <string>

#include "convert.h"
#include "index.h"
#include "kmeans.h"
#include "pq_codebook.h"
#include "watched_call.h"

namespace lumo {
namespace {

using tavrin::PQCodebook;

// train() runs without the interpreter lock, which no longer keeps other threads off the
// codebook meanwhile: training holds this exclusively, every other method shared. Both
// are taken without the interpreter lock, which a training thread takes back to report.
std::shared_mutex codebooks_mutex;
// Set while this thread trains: its progress callback runs here, and waiting for the
// lock that the training holds would wait forever.
thread_local bool t_training = false;

// Runs fn under the shared lock and returns its result by value. fn must not touch Python objects,
// but it may throw: unwinding drops the codebook lock first and then takes the interpreter lock
// back.
template <typename Fn>
auto with_codebooks_shared(Fn&& fn) {
    // The flag is per thread, so only the training thread is refused here; other threads wait for
    // the lock until training ends.
    if (t_training) {
        throw std::runtime_error(
            "a PQCodebook cannot be used from the progress callback of PQCodebook.train");
    }
    nb::gil_scoped_release release;
    // Declared after the release so that it is destroyed first. Waiting for the interpreter lock
    // with this still held could block a training thread that needs both.
    const std::shared_lock<std::shared_mutex> lock(codebooks_mutex);
    return fn();
}

// Returns a view into the caller's array, not a copy, so the array must outlive the span. A
// codebook with 8 subspaces takes exactly 8 bytes, one per subspace.
std::span<const std::uint8_t> checked_code(const PQCodebook& pq, const ByteVector& code) {
    if (code.shape(0) != pq.num_subspaces()) {
        throw std::invalid_argument("code length must equal num_subspaces");
    }
    return {code.data(), code.shape(0)};
}

// Code bytes index the tables; one past the centroid count would read outside them.
void check_code_values(const PQCodebook& pq, std::span<const std::uint8_t> code) {
    for (std::uint8_t c : code) {
        // With 16 centroids, 15 passes and 16 throws. With 256, no byte value can fail.
        if (c >= pq.centroids_per_subspace()) {
            throw std::invalid_argument("code values must be below centroids_per_subspace");
        }
    }
}

}  // namespace

// The default centroid count is read from a default-constructed IndexOptions, so it follows that
// struct instead of repeating a number here.
void bind_pq_codebook(nb::module_& m) {
    nb::class_<PQCodebook>(m, "PQCodebook")
        .def(nb::init<std::size_t, std::size_t, std::size_t>(), nb::arg("dim"),
             nb::arg("num_subspaces"), nb::arg("centroids_per_subspace") = tavrin::IndexOptions{}.pq_centroids,
             "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def(
            "train",
            [](PQCodebook& self, const FloatMatrix& data, std::size_t max_iters,
               std::optional<std::uint32_t> seed, nb::handle progress_arg) {
                Progress progress(progress_arg, "train");
                const std::size_t rows = data.shape(0), cols = data.shape(1);
                check_dimension(cols, self.dim(), "training vector", "codebook");
                tavrin::CallControl control;
                // Tested before the exclusive lock is requested: a nested train() from the
                // progress callback would wait for a lock its own thread holds.
                if (t_training) {
                    throw std::runtime_error(
                        "a PQCodebook cannot be used from the progress callback of "
                        "PQCodebook.train");
                }
                watched_call(progress, control, [&] {
                    const std::unique_lock<std::shared_mutex> lock(codebooks_mutex);
                    t_training = true;
                    // Clears the flag when training throws as well; left set, it would make this
                    // thread refuse every later encode, distance and train call. Being declared
                    // after the lock, it runs before the lock is released.
                    struct Reset {
                        ~Reset() { t_training = false; }
                    } reset;
                    self.train(std::span<const float>(data.data(), rows * cols), rows,
                               max_iters, seed);
                });
            },
            nb::arg("data"), nb::arg("max_iters") = tavrin::detail::kDefaultTrainIters, nb::arg("seed") = nb::none(),
            nb::kw_only(), nb::arg("progress") = nb::none(),
            "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table")
        .def(
            "encode",
            [](const PQCodebook& self, const FloatVector& vec) {
                check_dimension(vec.shape(0), self.dim(), "vector", "codebook");
                std::vector<std::uint8_t> code = with_codebooks_shared(
                    [&] { return self.encode(std::span<const float>(vec.data(), vec.shape(0))); });
                // Read before the move below, which may leave code empty.
                const std::size_t m = code.size();
                return make_owned_array(std::move(code), {m});
            },
            nb::arg("vec"), "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def(
            "compute_adc_table",
            [](const PQCodebook& self, const FloatVector& query) {
                check_dimension(query.shape(0), self.dim(), "query", "codebook");
                // One float for each pair of subspace and centroid, returned as a flat array: 8
                // subspaces of 256 centroids give 2048 entries.
                const std::size_t size = self.num_subspaces() * self.centroids_per_subspace();
                // Allocated at full size up front, because the engine receives it as a span and
                // cannot grow it.
                std::vector<float> table(size);
                with_codebooks_shared([&] {
                    self.compute_adc_table(
                        std::span<const float>(query.data(), query.shape(0)), table);
                });
                return make_owned_array(std::move(table), {size});
            },
            nb::arg("query"),
            "Distances from each query slice to every centroid; reuse across many codes")
        .def(
            "distance_adc",
            [](const PQCodebook& self, const FloatVector& table, const ByteVector& code) {
                // Only the length is compared, which keeps lookups within the table; the values
                // are taken as given.
                if (table.shape(0) != self.num_subspaces() * self.centroids_per_subspace()) {
                    throw std::invalid_argument("table must come from compute_adc_table");
                }
                return with_codebooks_shared([&] {
                    const auto c = checked_code(self, code);
                    // Follows the length check in checked_code. Together they bound both the
                    // subspace and the centroid part of each table lookup.
                    check_code_values(self, c);
                    return self.distance_adc(
                        std::span<const float>(table.data(), table.shape(0)), c);
                });
            },
            nb::arg("table"), nb::arg("code"),
            "Approximate squared L2 between the table's query and a code")
        .def(
            "distance_sdc",
            [](const PQCodebook& self, const ByteVector& query_code, const ByteVector& code) {
                return with_codebooks_shared([&] {
                    const auto a = checked_code(self, query_code);
                    const auto b = checked_code(self, code);
                    check_code_values(self, a);
                    check_code_values(self, b);
                    // Tested under the same shared lock as the lookup, so no training can start or
                    // finish between the two. The code checks run first, so a malformed code is
                    // reported even on an untrained codebook.
                    if (!self.trained()) {
                        throw std::invalid_argument(
                            "distance_sdc needs a trained codebook: call train() first");
                    }
                    return self.distance_sdc(a, b);
                });
            },
            nb::arg("query_code"), nb::arg("code"),
            "Approximate squared L2 between two codes via the precomputed SDC table")
        .def("dim", &PQCodebook::dim)
        .def("num_subspaces", &PQCodebook::num_subspaces)
        .def("centroids_per_subspace", &PQCodebook::centroids_per_subspace)
        .def("__repr__", [](const PQCodebook& self) {
            // The trained flag is spelled the way Python prints booleans, as in
            // PQCodebook(dim=128, num_subspaces=8, centroids_per_subspace=256, trained=True).
            return "PQCodebook(dim=" + std::to_string(self.dim()) +
                   ", num_subspaces=" + std::to_string(self.num_subspaces()) +
                   ", centroids_per_subspace=" + std::to_string(self.centroids_per_subspace()) +
                   ", trained=" + (self.trained() ? "True" : "False") + ")";
        });
}

}  // namespace lumo
