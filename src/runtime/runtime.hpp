// Shared runtime of the package's native modules: the submodule registry and
// import hooks, the introspectable native function type, and builders for
// pydantic record classes, plain classes and dataclasses.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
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

// Registered submodules, in registration order; an unregistered name is not
// found by the package's finder.
const std::vector<std::pair<std::string, ModuleBody>> &registered_modules();

// Defines the body of submodule `pyname`. Usage:
//   NSA_MODULE(semantic_model, "semantic_model") { ... uses g ... }
#define NSA_MODULE(ident, pyname)                                              \
    static void nsa_module_body_##ident(pybind11::dict g);                     \
    static ::nsa::ModuleRegistration nsa_module_registration_##ident(          \
        pyname, &nsa_module_body_##ident);                                     \
    static void nsa_module_body_##ident(pybind11::dict g)

// Installs the meta-path finder (once per process). Called by the package's
// exec step with the package module.
void install_finder(py::module_ package);

// ---------------------------------------------------------------- functions

struct Param {
    std::string name;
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

// Arguments of a call, bound to the parameters in declaration order.
using Args = std::vector<py::object>;
using Impl = std::function<py::object(Args &)>;

struct FunctionSpec {
    std::string qualname;            // "SemanticModel.to_yaml"; __name__ is its last part
    std::vector<Param> params;
    py::object returns;              // null: no return annotation
    const char *doc = nullptr;
};

// A callable native function object with __name__, __qualname__, __module__,
// __doc__, __annotations__, __globals__ and __signature__; it binds like a
// method when set on a class.
py::object function(py::dict globals, FunctionSpec spec, Impl impl);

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

// `from module import name` / `import module`, returning the object.
py::object import_from(const char *module, const char *name);
inline py::object import(const char *module) { return py::module_::import(module); }

py::object builtin(const char *name);

// typing-style subscription: obj[item] / obj[a, b]
py::object subscript(py::handle obj, py::handle item);
py::object subscript(py::handle obj, std::initializer_list<py::object> items);

// Python's truth value of `value`, and `value == text`.
bool truthy(py::handle value);
bool equals(py::handle value, const char *text);

// Raise a bare exception of the given type (no message) or with a message.
[[noreturn]] void raise_bare(PyObject *type);
[[noreturn]] void raise(PyObject *type, const std::string &message);

// The directory that holds a module's file: pathlib.Path(__file__).parent
py::object module_dir(py::dict globals);

} // namespace nsa
