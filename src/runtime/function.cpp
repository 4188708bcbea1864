// The native function type: every module function and method of the package
// is one of these, so inspect, typing.get_type_hints, functools and the MCP
// and MLflow decorators see an ordinary, introspectable callable.
#include "runtime.hpp"

#include <unordered_map>

namespace nsa {
namespace {

struct NativeFunction {
    std::string name;
    std::vector<std::string> params;
    std::vector<py::object> defaults; // null handle: required
    std::unordered_map<std::string, size_t> index;
    Impl impl;

    py::object call(py::args args, py::kwargs kwargs) {
        const size_t n = params.size();
        if (args.size() > n) {
            throw py::type_error(name + "() takes " + std::to_string(n) +
                                 " positional argument" + (n == 1 ? "" : "s") + " but " +
                                 std::to_string(args.size()) + " were given");
        }
        Args bound(n);
        for (size_t i = 0; i < args.size(); ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
        for (auto item : kwargs) {
            std::string key = py::cast<std::string>(item.first);
            auto it = index.find(key);
            if (it == index.end()) {
                throw py::type_error(name + "() got an unexpected keyword argument '" + key + "'");
            }
            if (bound[it->second]) {
                throw py::type_error(name + "() got multiple values for argument '" + key + "'");
            }
            bound[it->second] = py::reinterpret_borrow<py::object>(item.second);
        }
        for (size_t i = 0; i < n; ++i) {
            if (bound[i]) continue;
            if (!defaults[i]) {
                throw py::type_error(name + "() missing required argument: '" + params[i] + "'");
            }
            bound[i] = defaults[i];
        }
        return impl(bound);
    }
};

py::object &function_type() {
    static py::object *type = nullptr;
    if (!type) {
        auto scope = py::module_::import("types").attr("ModuleType")("nexorum_semantic_agent");
        py::class_<NativeFunction> cls(scope, "native_function", py::dynamic_attr());
        cls.def("__call__", &NativeFunction::call)
            .def("__get__",
                 [](py::object self, py::object obj, py::object) -> py::object {
                     if (obj.is_none()) return self;
                     return py::module_::import("types").attr("MethodType")(self, obj);
                 },
                 py::arg("obj"), py::arg("type") = py::none())
            .def("__repr__", [](py::object self) {
                return "<native function " + py::cast<std::string>(self.attr("__qualname__")) + ">";
            });
        type = new py::object(cls); // lives as long as the process
    }
    return *type;
}

} // namespace

py::object function(py::dict globals, FunctionSpec spec, Impl impl) {
    py::object type = function_type();
    auto fn = std::make_unique<NativeFunction>();
    auto dot = spec.qualname.rfind('.');
    fn->name = dot == std::string::npos ? spec.qualname : spec.qualname.substr(dot + 1);
    for (size_t i = 0; i < spec.params.size(); ++i) {
        fn->params.push_back(spec.params[i].name);
        fn->defaults.push_back(spec.params[i].default_value);
        fn->index[spec.params[i].name] = i;
    }
    fn->impl = std::move(impl);
    std::string name = fn->name;
    py::object obj = py::cast(std::move(fn), py::return_value_policy::take_ownership);

    auto inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list parameters;
    py::dict annotations;
    for (const auto &p : spec.params) {
        py::object annotation = p.annotation ? p.annotation : empty;
        py::object default_value = p.default_value ? p.default_value : empty;
        parameters.append(Parameter(p.name, kind, py::arg("default") = default_value,
                                    py::arg("annotation") = annotation));
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (spec.returns) annotations["return"] = spec.returns;
    py::object signature = inspect.attr("Signature")(
        parameters, py::arg("return_annotation") = spec.returns ? spec.returns : empty);

    obj.attr("__name__") = name;
    obj.attr("__qualname__") = spec.qualname;
    obj.attr("__module__") = globals.contains("__name__") ? py::object(globals["__name__"]) : py::none();
    obj.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::none();
    obj.attr("__annotations__") = annotations;
    obj.attr("__globals__") = globals;
    obj.attr("__signature__") = signature;
    return obj;
}

} // namespace nsa
