#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Argument kinds and result conversions shared by every binding of the module.
namespace lumo {

namespace nb = nanobind;

// An input array, read in place when it is already C-contiguous of dtype T (read-only
// arrays included), otherwise converted once for the call.
template <typename T, typename Shape>
struct InArray : nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu> {
    using Base = nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu>;
    InArray() = default;
    explicit InArray(Base base) : Base(std::move(base)) {}
};

using FloatMatrix = InArray<float, nb::shape<-1, -1>>;
using FloatVector = InArray<float, nb::shape<-1>>;
using ByteVector = InArray<std::uint8_t, nb::shape<-1>>;
using IdArray = nb::ndarray<const std::int64_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using IdsArg = nb::typed<nb::iterable, int>;
// allowed= of a query: any object, read by the binding (arrays, lists, sets, generators,
// a prepared AllowList).
struct AllowedArg : nb::handle {};
// allowed= of a batch: one id list for every row, or one list per row.
struct BatchAllowedArg : nb::handle {};
// Anything with the buffer protocol (bytes, bytearray, memoryview, mmap, ...).
struct BytesLikeArg : nb::handle {};

// Turns any integer id sequence into a 1-D C-contiguous int64 array through NumPy.
// Needs the interpreter lock. Raises TypeError "<name> must be integers" or
// "<name> must be one-dimensional"; NumPy's own errors propagate.
IdArray to_id_array(nb::handle ids, const char* name = "ids");

// seed= and other optional unsigned 32-bit arguments, read by the binding so that a
// refusal names the argument: TypeError "<name> must be an integer or None", ValueError
// "<name> must be in [0, 4294967295]". Needs the interpreter lock.
using OptionalU32Arg = nb::typed<nb::object, int>;  // None passes: shown as int | None
std::optional<std::uint32_t> to_optional_u32(nb::handle value, const char* name);

// Hands a vector's storage to NumPy without copying; the array owns it.
template <typename T>
nb::ndarray<nb::numpy, T> make_owned_array(std::vector<T>&& values,
                                           std::initializer_list<std::size_t> shape) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owned->data();
    nb::capsule owner(owned.get(),
                      [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    owned.release();
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.begin(), owner);
}

void bind_free_functions(nb::module_& m);
void bind_indexes(nb::module_& m);
void bind_clustering(nb::module_& m);
void bind_factory_types(nb::module_& m);
void bind_pq_codebook(nb::module_& m);
void bind_allow_list(nb::module_& m);
void bind_factory_functions(nb::module_& m);

// The one width check of the bindings: "<what> dimension does not match <owner> dimension".
inline void check_dimension(std::uint64_t got, std::uint64_t dim, const char* what,
                            const char* owner = "index") {
    if (got != dim) {
        throw std::invalid_argument(std::string(what) + " dimension does not match " + owner +
                                    " dimension");
    }
}

}  // namespace lumo

namespace nanobind::detail {

// Python objects passed through untouched, shown in signatures as the types they stand for.
template <typename T, const auto& Descr>
struct named_handle_caster {
    NB_TYPE_CASTER(T, Descr)
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        static_cast<handle&>(value) = src;
        return true;
    }
};
inline constexpr auto allowed_name =
    const_name("collections.abc.Iterable[int] | lumo.AllowList");
inline constexpr auto batch_allowed_name =
    const_name("collections.abc.Iterable[int] | lumo.AllowList | "
               "collections.abc.Iterable[collections.abc.Iterable[int] | lumo.AllowList]");
inline constexpr auto bytes_like_name = const_name("bytes | bytearray | memoryview");
template <>
struct type_caster<lumo::AllowedArg> : named_handle_caster<lumo::AllowedArg, allowed_name> {};
template <>
struct type_caster<lumo::BatchAllowedArg>
    : named_handle_caster<lumo::BatchAllowedArg, batch_allowed_name> {};
template <>
struct type_caster<lumo::BytesLikeArg> : named_handle_caster<lumo::BytesLikeArg, bytes_like_name> {};

// Accepts read-only arrays like a const array, but is shown in signatures as the
// plain array kind (no writable flag): the call never writes to it either way.
template <typename T, typename Shape>
struct type_caster<lumo::InArray<T, Shape>> {
    using Inner = ndarray<const T, Shape, c_contig, device::cpu>;
    using Shown = ndarray<T, Shape, c_contig, device::cpu>;
    using Array = lumo::InArray<T, Shape>;
    NB_TYPE_CASTER(Array, make_caster<Shown>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<Inner> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value = lumo::InArray<T, Shape>(std::move(inner.value));
        return true;
    }
};

}  // namespace nanobind::detail
