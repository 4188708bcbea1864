// nexorum_semantic_agent._version: the package's version constants.
#include "runtime/runtime.hpp"

NSA_MODULE(version, "_version") {
    namespace py = pybind11;
    py::object object_type = nsa::builtin("object");
    py::object str_type = nsa::builtin("str");
    py::dict annotations;
    // The dict is stored while still empty; the entries added below show up because g refers to
    // the same object.
    g["__annotations__"] = annotations;
    annotations["version"] = str_type;
    annotations["__version__"] = str_type;
    annotations["__version_tuple__"] = object_type;
    annotations["version_tuple"] = object_type;
    py::list all;
    for (const char *name : {"__version__", "__version_tuple__", "version", "version_tuple"}) all.append(name);
    g["__all__"] = all;
    g["TYPE_CHECKING"] = false;
    g["VERSION_TUPLE"] = object_type;
    // The string and the tuple are separate literals and must change together: "0.1.1" pairs with
    // (0, 1, 1). The unprefixed names just reuse these values.
    g["__version__"] = "0.1.1";
    g["version"] = g["__version__"];
    g["__version_tuple__"] = py::make_tuple(0, 1, 1);
    g["version_tuple"] = g["__version_tuple__"];
}
