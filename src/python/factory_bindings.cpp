/*
 * Binds the ways to get an index without calling its class: make_index builds one from a type and
 * options, load reads a file and from_bytes a buffer. bind_factory_types has to run before
 * bind_factory_functions, which converts an IndexOptions to a Python object for a default
 * argument. Index must be registered by then too, since its type receives the _from_bytes
 * attribute that pickles rely on.
 */
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/unique_ptr.h>

#include <span>

#include "convert.h"
#include "index.h"
#include "serialize.h"
#include "watched_call.h"

namespace lumo {

using tavrin::IndexOptions;
using tavrin::IndexType;

void bind_factory_types(nb::module_& m) {
    nb::enum_<IndexType>(m, "IndexType")
        .value("Flat", IndexType::Flat)
        .value("IVF", IndexType::IVF)
        .value("HNSW", IndexType::HNSW);

    // Assignments go straight into the struct with no check beyond the type conversion, so an
    // unusable value is not noticed here.
    nb::class_<IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &IndexOptions::capacity)
        .def_rw("nlist", &IndexOptions::nlist)
        .def_rw("nprobe", &IndexOptions::nprobe)
        .def_rw("pq_subspaces", &IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &IndexOptions::pq_centroids)
        .def_rw("pq_residual", &IndexOptions::pq_residual)
        .def_rw("m", &IndexOptions::m)
        .def_rw("ef_construction", &IndexOptions::ef_construction)
        .def_rw("ef_search", &IndexOptions::ef_search)
        .def_rw("seed", &IndexOptions::seed)
        .def_rw("custom_ids", &IndexOptions::custom_ids)
        .def_rw("metric", &IndexOptions::metric)
        .def_rw("codec", &IndexOptions::codec)
        .def_rw("keep_vectors", &IndexOptions::keep_vectors);
}

void bind_factory_functions(nb::module_& m) {
    // One shared default options object, made once; make_index never modifies it.
    nb::object default_opts = nb::cast(IndexOptions{}, nb::rv_policy::move);
    m.def("make_index", &tavrin::make_index, nb::arg("type"), nb::arg("dim"),
          nb::arg("opts") = default_opts,
          "Construct a FlatIndex, IVFIndex or HNSWIndex from an IndexType and IndexOptions");
    m.def(
        "load",
        [](const std::filesystem::path& path, bool mmap) {
            // The result is a unique_ptr to the base class. nanobind looks up the object's dynamic
            // type, so Python sees an IVFIndex, say, and owns it.
            return watched_call([&] {
                return mmap ? tavrin::load_index_mapped(path) : tavrin::load_index(path);
            });
        },
        // mmap=True: read-only serving from a shared mapping of the file (README).
        nb::arg("path"), nb::kw_only(), nb::arg("mmap") = false,
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex, "
        "HNSWIndex or RefineIndex");
    m.def(
        "from_bytes",
        [](BytesLikeArg data) {
            Py_buffer view;
            // PyBUF_SIMPLE asks for plain contiguous bytes. A failed request leaves a Python error
            // set, which is cleared so that only the TypeError below reaches the caller.
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
                PyErr_Clear();
                throw nb::type_error("data must be a bytes-like object");
            }
            // Held until the interpreter lock is back: the exporter cannot resize the
            // buffer while the engine reads it.
            struct Release {
                // Declared after the request has succeeded, because a view that was never filled
                // must not be released.
                Py_buffer* view;
                ~Release() { PyBuffer_Release(view); }
            } release{&view};
            std::span<const char> bytes(static_cast<const char*>(view.buf),
                                        static_cast<std::size_t>(view.len));
            return watched_call([&] { return tavrin::index_from_bytes(bytes); });
        },
        nb::arg("data"),
        "Rebuild an index from Index.to_bytes() (or a file's contents); damaged data is "
        "refused with the same messages as lumo.load");
    // What pickles of every index kind call (see Index.__reduce__).
    nb::type<tavrin::Index>().attr("_from_bytes") = m.attr("from_bytes");
}

}  // namespace lumo
