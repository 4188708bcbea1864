// The package's submodules live in this same library. A meta-path finder
// answers their dotted names; its loader runs the native module body on the
// new module's namespace, and hands runpy a one-line code object that calls
// back into the loader, so `python -m` runs the same body in __main__.
#include "runtime.hpp"

namespace nsa {
namespace {

constexpr const char *kPackage = "nexorum_semantic_agent";
constexpr const char *kFinder = "NativeModuleFinder";

struct Entry {
    const char *name;
    ModuleBody body;
};

std::vector<Entry> &registry() {
    static std::vector<Entry> modules;
    return modules;
}

// The body of `fullname`, or null when it names no submodule of this
// library. A name that is not a str is a TypeError, as for Python's finders.
ModuleBody lookup(py::handle fullname) {
    if (!PyUnicode_Check(fullname.ptr())) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s", Py_TYPE(fullname.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Every import of the process asks this finder first: no allocation
    // unless the name is in the package.
    py::handle prefix = NSA_ID("nexorum_semantic_agent.");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix.ptr());
    const Py_ssize_t match = PyUnicode_Tailmatch(fullname.ptr(), prefix.ptr(), 0, n, -1);
    if (match < 0) throw py::error_already_set();
    if (!match) return nullptr;
    py::object rest = steal(PyUnicode_Substring(fullname.ptr(), n, PyUnicode_GET_LENGTH(fullname.ptr())));
    for (const auto &entry : registry()) {
        if (PyUnicode_CompareWithASCIIString(rest.ptr(), entry.name) == 0) return entry.body;
    }
    return nullptr;
}

ModuleBody require(py::handle fullname) {
    ModuleBody body = lookup(fullname);
    if (!body) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            join({py::str("no native module named "), fullname}), py::arg("name") = fullname);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return body;
}

// The library of the package module in sys.modules: the submodules' origin.
py::object package_origin() {
    py::object modules = py::reinterpret_borrow<py::object>(PySys_GetObject("modules"));
    if (!modules) return py::none();
    PyObject *found = PyDict_GetItemWithError(modules.ptr(), NSA_ID(kPackage).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object package = py::reinterpret_borrow<py::object>(found);
    PyObject *origin = PyObject_GetAttr(package.ptr(), NSA_ID("__file__").ptr());
    if (!origin) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(origin);
}

// The trampoline that runpy executes in __main__'s namespace.
constexpr const char *kTrampoline = "__spec__.loader.exec_in(__spec__.name, globals())\n";

// find_spec(self, fullname, path=None, target=None); captures: (ModuleSpec,)
py::object find_spec(Args &a) {
    if (!lookup(a[1])) return py::none();
    py::object origin = package_origin();
    if (origin.is_none()) return py::none();
    py::object spec = a.capture(0)(a[1], a[0], py::arg("origin") = origin);
    spec.attr(NSA_ID("has_location")) = py::bool_(true);
    return spec;
}

py::object none_impl(Args &) { return py::none(); }

py::object exec_module(Args &a) {
    py::object module = a[1];
    ModuleBody body = require(module.attr(NSA_ID("__name__")));
    body(module.attr(NSA_ID("__dict__")));
    return py::none();
}

py::object exec_in(Args &a) {
    require(a[1])(a[2]);
    return py::none();
}

py::object is_package(Args &a) {
    lookup(a[1]);
    return py::bool_(false);
}

py::object get_code(Args &a) {
    require(a[1]);
    py::object origin = package_origin();
    if (origin.is_none()) origin = py::str("<native>");
    return steal(Py_CompileStringObject(kTrampoline, origin.ptr(), Py_file_input, nullptr, -1));
}

// getattr(obj, name, None): only a missing attribute is None.
py::object attribute_or_none(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Whether `entry` is an instance of this package's finder class: its type's
// __module__ and __qualname__, which any metaclass may compute.
bool is_our_finder(py::handle entry) {
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(entry.ptr())));
    py::object module = attribute_or_none(cls, NSA_ID("__module__"));
    if (module.is_none() || !equals(module, kPackage)) return false;
    py::object qualname = attribute_or_none(cls, NSA_ID("__qualname__"));
    return !qualname.is_none() && equals(qualname, kFinder);
}

py::object make_finder() {
    py::dict g;
    g["__name__"] = py::str(kPackage);
    py::object none = py::none();
    auto method = [&](const char *name, std::vector<Param> params, Impl impl, py::tuple captures = py::tuple()) {
        params.insert(params.begin(), arg("self"));
        return function(g, {std::string(kFinder) + "." + name, params}, impl, captures);
    };
    py::object module_spec = import_from("importlib.machinery", "ModuleSpec");
    py::object cls = plain_class(
        g, kFinder,
        {{"find_spec", method("find_spec", {arg("fullname"), arg("path", py::object(), none), arg("target", py::object(), none)},
                              find_spec, py::make_tuple(module_spec))},
         {"create_module", method("create_module", {arg("spec")}, none_impl)},
         {"exec_module", method("exec_module", {arg("module")}, exec_module)},
         {"exec_in", method("exec_in", {arg("fullname"), arg("namespace")}, exec_in)},
         {"is_package", method("is_package", {arg("fullname")}, is_package)},
         {"get_code", method("get_code", {arg("fullname")}, get_code)},
         {"get_source", method("get_source", {arg("fullname")}, none_impl)}});
    return cls();
}

} // namespace

ModuleRegistration::ModuleRegistration(const char *name, ModuleBody body) { registry().push_back({name, body}); }

void exec_package(py::module_ package) {
    PyObject *meta_path_object = PySys_GetObject("meta_path"); // borrowed
    if (!meta_path_object || !PyList_Check(meta_path_object)) raise(PyExc_ImportError, "sys.meta_path must be a list");
    py::list meta_path = py::reinterpret_borrow<py::list>(meta_path_object);
    // As a Python loop walks it: the finders' metaclasses run Python code,
    // which may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path.ptr()); ++i) {
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(meta_path.ptr(), i));
        if (is_our_finder(entry)) return;
    }
    // Ahead of the path finder, so no stray file beside the library can
    // shadow a native submodule.
    py::object path_finder = import_from("importlib.machinery", "PathFinder");
    Py_ssize_t position = PyList_GET_SIZE(meta_path.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path.ptr()); ++i) {
        if (PyList_GET_ITEM(meta_path.ptr(), i) == path_finder.ptr()) {
            position = i;
            break;
        }
    }
    if (PyList_Insert(meta_path.ptr(), position, make_finder().ptr()) < 0) throw py::error_already_set();
}

} // namespace nsa
