// Builders for the Python classes that the modules define.
#include "runtime.hpp"

namespace nsa {
namespace {

// Sets the two entries that a class statement writes first. Without __module__, type() would take
// the name from whatever Python frame happens to be running.
py::dict class_namespace(py::dict globals, const std::string &qualname) {
    py::dict ns;
    ns["__module__"] = globals["__name__"];
    ns["__qualname__"] = qualname;
    return ns;
}

// "Outer.Inner" gives "Inner"; a name without a dot comes back whole.
std::string last_part(const std::string &qualname) {
    auto dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

} // namespace

// Fills a namespace as a class body would and hands it to the base's metaclass. Dicts keep
// insertion order, so the order of fields becomes pydantic's field order. Entries in extra are
// written last and replace a default or model_config of the same name.
py::object model_class(py::dict globals, const std::string &qualname,
                       const std::vector<FieldDecl> &fields, py::object model_config,
                       const std::vector<std::pair<std::string, py::object>> &extra,
                       py::object base) {
    if (!base) base = import_from("pydantic", "BaseModel");
    py::dict ns = class_namespace(globals, qualname);
    py::dict annotations;
    for (const auto &f : fields) annotations[py::str(f.name)] = f.annotation;
    ns["__annotations__"] = annotations;
    for (const auto &f : fields) {
        // A null default leaves the name out, which makes the field required; Python's None is a
        // non-null object here and counts as a real default.
        if (f.default_value) ns[py::str(f.name)] = f.default_value;
    }
    if (model_config) ns["model_config"] = model_config;
    for (const auto &e : extra) ns[py::str(e.first)] = e.second;
    py::object meta = py::type::of(base);
    // The annotations are real objects, so pydantic needs no namespace of
    // the calling frame to resolve them. Without this it would keep that
    // frame's locals (whatever Python caller is nearest) alive with the class.
    return meta(last_part(qualname), py::make_tuple(base), ns,
                py::arg("__pydantic_reset_parent_namespace__") = false);
}

// Members are written after the standard entries, so a later duplicate wins, even over __module__
// or __qualname__.
py::object plain_class(py::dict globals, const std::string &qualname,
                       const std::vector<std::pair<std::string, py::object>> &members,
                       py::tuple bases) {
    py::dict ns = class_namespace(globals, qualname);
    for (const auto &m : members) ns[py::str(m.first)] = m.second;
    return type_object(PyType_Type)(last_part(qualname), bases, ns);
}

py::object import_from(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object subscript(py::handle obj, py::handle item) {
    return steal(PyObject_GetItem(obj.ptr(), item.ptr()));
}

// Passes one tuple, as Python does for obj[a, b]; a single item in the list still arrives as the
// tuple (a,).
py::object subscript(py::handle obj, std::initializer_list<py::object> items) {
    py::tuple t(items.size());
    size_t i = 0;
    for (const auto &item : items) t[i++] = item;
    return subscript(obj, t);
}

// The test may run a Python __bool__ or __len__, so -1 means that an exception is pending.
bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool equals(py::handle value, py::handle text) {
    const int equal = PyObject_RichCompareBool(value.ptr(), text.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

bool equals(py::handle value, const char *text) { return equals(value, py::str(text)); }

bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject *type, const char *message) { raise(type, py::str(message)); }

// Returns a new reference that the caller must release.
PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

py::str str(py::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Converts each part with str() and concatenates: the parts "a", 1 and None give "a1None".
py::str join(std::initializer_list<py::handle> parts) {
    py::list items(parts.size());
    size_t i = 0;
    for (auto part : parts) {
        py::str text = str(part);
        // PyList_SET_ITEM takes over the reference, hence the release. If a later str() throws,
        // the slots still null are harmless when the list is freed.
        PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i++), text.release().ptr());
    }
    PyObject *joined = PyUnicode_Join(NSA_ID("").ptr(), items.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

// Raises KeyError when the globals have no __file__.
py::object module_dir(py::dict globals) {
    return py::module_::import("pathlib").attr("Path")(globals["__file__"]).attr("parent");
}

} // namespace nsa
