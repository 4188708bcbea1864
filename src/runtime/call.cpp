// Vectorcall helpers for the module bodies (call.hpp).
#include "call.hpp"

#include <vector>

namespace nsa {

PyObject *text(const char *utf8) {
    PyObject *s = PyUnicode_FromString(utf8);
    if (!s) throw py::error_already_set();
    return s;
}

PyObject *integer(long value) {
    PyObject *made = PyLong_FromLong(value);
    if (!made) throw py::error_already_set();
    return made;
}

PyObject *keyword_names(std::initializer_list<const char *> names) {
    py::tuple tuple(names.size());
    Py_ssize_t i = 0;
    for (const char *name : names) PyTuple_SET_ITEM(tuple.ptr(), i++, intern(name));
    return tuple.release().ptr();
}

namespace {

constexpr size_t kInline = 8; // the offset slot and up to seven arguments: every call the bodies make

// The argument vector of one call: a free slot first, so that the callee
// may use it (PY_VECTORCALL_ARGUMENTS_OFFSET), then the arguments.
class Stack {
public:
    Stack(py::handle first, Handles args, Handles values) {
        const size_t n = (first ? 1 : 0) + args.size() + values.size();
        if (n + 1 > kInline) {
            heap_.resize(n + 1);
            slots_ = heap_.data();
        }
        size_t i = 1;
        if (first) slots_[i++] = first.ptr();
        for (auto arg : args) slots_[i++] = arg.ptr();
        for (auto value : values) slots_[i++] = value.ptr();
    }
    PyObject *const *args() const { return slots_ + 1; }

private:
    PyObject *inline_[kInline] = {};
    std::vector<PyObject *> heap_;
    PyObject **slots_ = inline_;
};

void check_keywords(py::handle kwnames, Handles values) {
    if (static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) != values.size()) {
        PyErr_SetString(PyExc_SystemError, "keyword names and values differ in number");
        throw py::error_already_set();
    }
}

} // namespace

py::object call(py::handle f, Handles args) {
    Stack stack(py::handle(), args, {});
    return steal(PyObject_Vectorcall(f.ptr(), stack.args(), args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call(py::handle f, Handles args, py::handle kwnames, Handles values) {
    check_keywords(kwnames, values);
    Stack stack(py::handle(), args, values);
    return steal(
        PyObject_Vectorcall(f.ptr(), stack.args(), args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::object call_method(py::handle obj, py::handle name, Handles args) {
    Stack stack(obj, args, {});
    return steal(PyObject_VectorcallMethod(name.ptr(), stack.args(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

py::object call_method(py::handle obj, py::handle name, Handles args, py::handle kwnames, Handles values) {
    check_keywords(kwnames, values);
    Stack stack(obj, args, values);
    return steal(PyObject_VectorcallMethod(name.ptr(), stack.args(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames.ptr()));
}

py::object get_item(py::handle dict, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object global(py::handle globals, py::handle name) {
    py::object value = get_item(globals, name);
    if (!value) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }
    return value;
}

py::object at(py::handle seq, Py_ssize_t index) {
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        return steal(PySequence_GetItem(seq.ptr(), index));
    }
    return item(seq, steal(PyLong_FromSsize_t(index)));
}

py::dict dict(std::initializer_list<std::pair<py::handle, py::handle>> entries) {
    py::dict made;
    for (const auto &entry : entries) {
        if (PyDict_SetItem(made.ptr(), entry.first.ptr(), entry.second.ptr()) < 0) throw py::error_already_set();
    }
    return made;
}

py::list list(Handles items) {
    py::list made(items.size());
    Py_ssize_t i = 0;
    for (auto item : items) PyList_SET_ITEM(made.ptr(), i++, Py_NewRef(item.ptr()));
    return made;
}

bool compare(py::handle a, int op, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

} // namespace nsa
