// Shared runtime of the package's native modules: the submodule registry and
// import hooks, the native function type, Python text helpers, and builders
// for pydantic record classes, plain classes and dataclasses.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nsa {
namespace py = pybind11;

// ---------------------------------------------------------------- modules

// A module body binds the module's names into its globals, in order, as the
// body of a Python module would.
using ModuleBody = void (*)(py::dict globals);

struct ModuleRegistration {
    ModuleRegistration(const char *name, ModuleBody body);
};

// Defines the body of submodule `pyname`. Usage:
//   NSA_MODULE(semantic_model, "semantic_model") { ... uses g ... }
#define NSA_MODULE(ident, pyname)                                              \
    static void nsa_module_body_##ident(pybind11::dict g);                     \
    static ::nsa::ModuleRegistration nsa_module_registration_##ident(          \
        pyname, &nsa_module_body_##ident);                                     \
    static void nsa_module_body_##ident(pybind11::dict g)

// The package's exec step: makes sure that sys.meta_path holds the
// package's finder, ahead of the path finder.
void exec_package(py::module_ package);

// ---------------------------------------------------------------- text

// An interned str made once per process for a name used on hot paths (an
// attribute, a key), as CPython's own modules keep their static strings.
PyObject *intern(const char *text);
#define NSA_ID(text)                                                           \
    ([]() -> ::pybind11::handle {                                              \
        static PyObject *const interned = ::nsa::intern(text);                 \
        return interned;                                                       \
    }())

// str(value), and "".join(str(part) for part in parts): Python text stays
// Python text (lone surrogates and NUL included).
py::str str(py::handle value);
py::str join(std::initializer_list<py::handle> parts);

// ---------------------------------------------------------------- functions

struct Param {
    std::string name;         // an identifier (ASCII)
    py::object annotation;    // null: not annotated
    py::object default_value; // null: required
};

inline Param arg(std::string name) { return Param{std::move(name), py::object(), py::object()}; }
inline Param arg(std::string name, py::object annotation) {
    return Param{std::move(name), std::move(annotation), py::object()};
}
inline Param arg(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value)};
}

struct FunctionObject;
class Args;

// An implementation: a plain function (no captures). Whatever Python objects
// it needs are the function's `captures`, which the garbage collector sees.
using Impl = py::object (*)(Args &);

// The arguments of one call, bound to the parameters in declaration order,
// with the function's globals and captures.
class Args {
public:
    Args(FunctionObject *function, PyObject *const *items, size_t size);

    py::object operator[](size_t i) const { return py::reinterpret_borrow<py::object>(items_[i]); }
    PyObject *ptr(size_t i) const { return items_[i]; }
    size_t size() const { return size_; }
    py::handle capture(size_t i) const;
    Impl inner() const;
    FunctionObject *function() const { return function_; }

    // The function's __globals__, borrowed for the call.
    struct Globals : py::handle {
        using py::handle::handle;
        operator py::dict() const { return py::reinterpret_borrow<py::dict>(*this); }
    } g;

private:
    FunctionObject *function_;
    PyObject *const *items_;
    size_t size_;
};

struct FunctionSpec {
    std::string qualname;            // "SemanticModel.to_yaml"; __name__ is its last part
    std::vector<Param> params;
    py::object returns;              // null: no return annotation
    const char *doc = nullptr;
};

// A native function object: vectorcall, binds like a Python function, with
// __name__, __qualname__, __module__, __doc__, __annotations__, __globals__
// and __signature__. `captures` are Python objects the implementation reads
// (Args::capture); `inner` is a second implementation it may call
// (Args::inner), for wrappers.
py::object function(py::dict globals, FunctionSpec spec, Impl impl, py::tuple captures = py::tuple(),
                    Impl inner = nullptr);

// A method memoised per instance and per its one argument (a hashable key):
// one entry per key, kept while the instance lives, nothing kept when the
// call raises. `__wrapped__` is the plain method; cache_info(),
// cache_clear() and cache_parameters() are functools.cache's, over the
// entries of every instance.
py::object memoised(py::dict globals, FunctionSpec spec, Impl impl);

// logger.<level>(*args) on the module's current `logger`, from a Python
// frame whose globals are the function's module and whose code is named
// after the function, so that loguru's records name the module and method.
void log(Args &a, py::handle level, std::initializer_list<py::handle> args);

// `with cm as target: body(target)`: __exit__ sees any exception leaving
// the body (a C++ one as the Python error it maps to) and may suppress it.
void with(py::handle cm, void (*body)(py::handle target, void *context), void *context);
template <typename Body>
void with(py::handle cm, Body &&body) {
    with(cm, [](py::handle target, void *context) { (*static_cast<Body *>(context))(target); }, &body);
}

// ---------------------------------------------------------------- classes

struct FieldDecl {
    std::string name;
    py::object annotation;
    py::object default_value; // null: required
};

// A pydantic model class (direct subclass of pydantic.BaseModel) built by the
// model metaclass from annotations, defaults and an optional model_config.
// `extra` entries go into the class namespace after the fields.
py::object model_class(py::dict globals, const std::string &qualname,
                       const std::vector<FieldDecl> &fields,
                       py::object model_config = py::object(),
                       const std::vector<std::pair<std::string, py::object>> &extra = {},
                       py::object base = py::object());

// A plain class type(name, bases, ns) with the given members in order.
py::object plain_class(py::dict globals, const std::string &qualname,
                       const std::vector<std::pair<std::string, py::object>> &members,
                       py::tuple bases = py::tuple());

// ---------------------------------------------------------------- helpers

// The new reference a C API call returned, or its Python error thrown.
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A built-in type as an object: type_object(PyDict_Type) is `dict`.
inline py::object type_object(PyTypeObject &type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&type));
}

// `from module import name` / `import module`, returning the object.
py::object import_from(const char *module, const char *name);
inline py::object import(const char *module) { return py::module_::import(module); }

py::object builtin(const char *name);

// typing-style subscription: obj[item] / obj[a, b]
py::object subscript(py::handle obj, py::handle item);
py::object subscript(py::handle obj, std::initializer_list<py::object> items);

// Python's truth value of `value`, `value == text`, `item in container`.
bool truthy(py::handle value);
bool equals(py::handle value, const char *text);
bool equals(py::handle value, py::handle text);
bool contains(py::handle container, py::handle item);

// Raise a bare exception of the given type (no message) or with a message.
[[noreturn]] void raise_bare(PyObject *type);
[[noreturn]] void raise(PyObject *type, py::handle message);
[[noreturn]] void raise(PyObject *type, const char *message);

// The directory that holds a module's file: pathlib.Path(__file__).parent
py::object module_dir(py::dict globals);

} // namespace nsa
