// Which instruction sets lumo's extension needs that this processor (or its operating
// system) does not offer. Built without AVX so that it runs, and can answer, anywhere.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* missing_features(PyObject*, PyObject*) {
    __builtin_cpu_init();
    PyObject* missing = PyList_New(0);
    if (missing == nullptr) return nullptr;
    // The compiler's checks read CPUID and also require the OS to save the AVX state.
    const struct {
        const char* name;
        bool present;
    } features[] = {{"AVX2", __builtin_cpu_supports("avx2") != 0},
                    {"FMA", __builtin_cpu_supports("fma") != 0}};
    for (const auto& f : features) {
        if (f.present) continue;
        PyObject* name = PyUnicode_FromString(f.name);
        if (name == nullptr || PyList_Append(missing, name) != 0) {
            Py_XDECREF(name);
            Py_DECREF(missing);
            return nullptr;
        }
        Py_DECREF(name);
    }
    return missing;
}

PyMethodDef methods[] = {{"missing_features", missing_features, METH_NOARGS,
                          "Names of the instruction sets lumo needs that this processor lacks."},
                         {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "lumo._cpu", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__cpu() { return PyModule_Create(&module); }
