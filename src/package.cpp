// The package module nexorum_semantic_agent: an empty body whose one exec
// step makes the submodules importable.
#include "runtime/runtime.hpp"

namespace {

int exec_package(PyObject *module) {
    // The runtime keeps process-wide state (the native function type, interned
    // names), and pydantic-core, which every module needs, refuses a second
    // interpreter once loaded in one, so only the main interpreter loads the
    // package. Checked before anything else runs: in a subinterpreter that
    // shares the main GIL, pybind11's GIL handling would deadlock.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "nexorum_semantic_agent can only be imported in the main interpreter, "
                                           "not in a subinterpreter");
        return -1;
    }
    try {
        nsa::exec_package(pybind11::reinterpret_borrow<pybind11::module_>(module));
    } catch (pybind11::error_already_set &e) {
        e.restore();
        return -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    return 0;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_package)},
#ifdef Py_mod_multiple_interpreters
    // The exec step also refuses subinterpreters that share the main GIL.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, "nexorum_semantic_agent", nullptr, 0, nullptr,
    package_slots,         nullptr,                  nullptr, nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_nexorum_semantic_agent(void) { return PyModuleDef_Init(&package_def); }
