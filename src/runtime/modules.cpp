// The package's submodules live in this same library. A meta-path finder
// answers their dotted names; its loader runs the native module body on the
// new module's namespace, and hands runpy a one-line code object that calls
// back into the loader, so `python -m` runs the same body in __main__.
#include "runtime.hpp"

#include <map>

namespace nsa {
namespace {

constexpr const char *kPackage = "nexorum_semantic_agent";

std::vector<std::pair<std::string, ModuleBody>> &registry() {
    static std::vector<std::pair<std::string, ModuleBody>> modules;
    return modules;
}

ModuleBody lookup(const std::string &fullname) {
    const std::string prefix = std::string(kPackage) + ".";
    if (fullname.compare(0, prefix.size(), prefix) != 0) return nullptr;
    const std::string name = fullname.substr(prefix.size());
    for (const auto &entry : registry()) {
        if (entry.first == name) return entry.second;
    }
    return nullptr;
}

ModuleBody require(const std::string &fullname) {
    ModuleBody body = lookup(fullname);
    if (!body) {
        py::object error = py::module_::import("builtins").attr("ImportError")(
            "no native module named " + fullname, py::arg("name") = fullname);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return body;
}

// The trampoline that runpy executes in __main__'s namespace.
constexpr const char *kTrampoline = "__spec__.loader.exec_in(__spec__.name, globals())\n";

} // namespace

ModuleRegistration::ModuleRegistration(const char *name, ModuleBody body) {
    registry().emplace_back(name, body);
}

const std::vector<std::pair<std::string, ModuleBody>> &registered_modules() { return registry(); }

void install_finder(py::module_ package) {
    static bool installed = false;
    if (installed) return;

    const std::string origin = py::cast<std::string>(package.attr("__file__"));
    py::dict g;
    g["__name__"] = std::string(kPackage) + "._bootstrap";
    py::object none = py::none();

    auto find_spec = function(
        g, {"NativeModuleFinder.find_spec", {arg("self"), arg("fullname"), arg("path", py::object(), none), arg("target", py::object(), none)}},
        [origin](Args &a) -> py::object {
            const std::string fullname = py::cast<std::string>(a[1]);
            if (!lookup(fullname)) return py::none();
            py::object spec = py::module_::import("importlib.machinery").attr("ModuleSpec")(
                fullname, a[0], py::arg("origin") = origin);
            spec.attr("has_location") = true;
            return spec;
        });
    auto create_module = function(g, {"NativeModuleFinder.create_module", {arg("self"), arg("spec")}},
                                  [](Args &) -> py::object { return py::none(); });
    auto exec_module = function(g, {"NativeModuleFinder.exec_module", {arg("self"), arg("module")}},
                                [](Args &a) -> py::object {
                                    ModuleBody body = require(py::cast<std::string>(a[1].attr("__name__")));
                                    body(a[1].attr("__dict__"));
                                    return py::none();
                                });
    auto exec_in = function(g, {"NativeModuleFinder.exec_in", {arg("self"), arg("fullname"), arg("namespace")}},
                            [](Args &a) -> py::object {
                                require(py::cast<std::string>(a[1]))(a[2]);
                                return py::none();
                            });
    auto is_package = function(g, {"NativeModuleFinder.is_package", {arg("self"), arg("fullname")}},
                               [](Args &) -> py::object { return py::bool_(false); });
    auto get_code = function(g, {"NativeModuleFinder.get_code", {arg("self"), arg("fullname")}},
                             [origin](Args &a) -> py::object {
                                 require(py::cast<std::string>(a[1]));
                                 return py::module_::import("builtins").attr("compile")(kTrampoline, origin, "exec");
                             });
    auto get_source = function(g, {"NativeModuleFinder.get_source", {arg("self"), arg("fullname")}},
                               [](Args &) -> py::object { return py::none(); });

    py::object cls = plain_class(g, "NativeModuleFinder",
                                 {{"find_spec", find_spec},
                                  {"create_module", create_module},
                                  {"exec_module", exec_module},
                                  {"exec_in", exec_in},
                                  {"is_package", is_package},
                                  {"get_code", get_code},
                                  {"get_source", get_source}});
    py::module_::import("sys").attr("meta_path").attr("append")(cls());
    installed = true;
}

} // namespace nsa
