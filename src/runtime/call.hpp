// Calls, attributes and globals on hot paths, the way CPython's own C code
// makes them: names as interned strs made once (NSA_ID), constant texts made
// once (NSA_STR), keyword names as one tuple per call site (NSA_KW), and
// calls by vectorcall, with no argument tuple, no keyword dict and no bound
// method in between.
//
//   nsa::call(nsa::global(g, NSA_ID("Fact")), {}, NSA_KW("name", "expr"), {name, expr})
//     is Fact(name=name, expr=expr), with Fact read from the module now;
//   nsa::call_method(self, NSA_ID("request_table"), {urn})
//     is self.request_table(urn);
//   nsa::attr(self, NSA_ID("client")) is self.client.
//
// Arguments are borrowed for the call: the caller holds them (a py::object
// in scope, or a temporary of the same full expression).
#pragma once

#include "runtime.hpp"

#include <initializer_list>

namespace nsa {

// A str made once per process for a constant text (a message, a format),
// as NSA_ID makes a name.
PyObject *text(const char *utf8);
#define NSA_STR(utf8)                                                          \
    ([]() -> ::pybind11::handle {                                              \
        static PyObject *const made = ::nsa::text(utf8);                       \
        return made;                                                           \
    }())

// The keyword names of one call site: a tuple of interned strs, made once.
PyObject *keyword_names(std::initializer_list<const char *> names);
#define NSA_KW(...)                                                            \
    ([]() -> ::pybind11::handle {                                              \
        static PyObject *const names = ::nsa::keyword_names({__VA_ARGS__});    \
        return names;                                                          \
    }())

// An int made once per process for a constant.
PyObject *integer(long value);
#define NSA_INT(value)                                                         \
    ([]() -> ::pybind11::handle {                                              \
        static PyObject *const made = ::nsa::integer(value);                   \
        return made;                                                           \
    }())

using Handles = std::initializer_list<py::handle>;

// A new reference to `h` (a constant made once, a borrowed result).
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// f(*args) and f(*args, **dict(zip(kwnames, values))).
py::object call(py::handle f, Handles args = {});
py::object call(py::handle f, Handles args, py::handle kwnames, Handles values);

// obj.name(*args) and obj.name(*args, **dict(zip(kwnames, values))): the
// method is looked up as Python's method call does (an instance attribute
// first), and no bound method is made for a function of the class.
py::object call_method(py::handle obj, py::handle name, Handles args = {});
py::object call_method(py::handle obj, py::handle name, Handles args, py::handle kwnames, Handles values);

// obj.name, obj.name = value
inline py::object attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// container[key], container[key] = value
inline py::object item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// del container[key]
inline void del_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// seq[index] for an index given in C++ (a list or tuple without a new int).
py::object at(py::handle seq, Py_ssize_t index);

// {key: value, ...} and [item, ...], in order.
py::dict dict(std::initializer_list<std::pair<py::handle, py::handle>> entries);
py::list list(Handles items);

// dict[key] as a new reference, or null when the key is missing (a failed
// lookup throws). The dict's own reference is borrowed only until the next
// call into Python, which may drop it: it is held at once.
py::object get_item(py::handle dict, py::handle key);

// The module global `name`, read now (tests and callers may have replaced
// it): globals[name], a KeyError when it is not there.
py::object global(py::handle globals, py::handle name);

// `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as a C++ bool, and a + b.
bool compare(py::handle a, int op, py::handle b);
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// len(obj), as a C++ size and as a Python int.
Py_ssize_t length(py::handle obj);
inline py::object len(py::handle obj) { return steal(PyLong_FromSsize_t(length(obj))); }

} // namespace nsa
