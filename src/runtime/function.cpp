// The native function type: every module function and method of the package
// is one of these. It is built like CPython's own callables: vectorcall, a
// descriptor that binds like a Python function (and lets `obj.method(...)`
// skip the bound method), garbage-collector support for every Python object
// it holds, no instance without an implementation, and pickling by qualified
// name. inspect, typing.get_type_hints, functools and the MCP and MLflow
// decorators see an ordinary, introspectable callable.
#include "call.hpp"

#include <structmember.h>

#include <memory>
#include <new>

namespace nsa {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    Impl inner;
    Py_ssize_t nparams;
    PyObject **names;     // interned parameter names (owned)
    PyObject **defaults;  // per parameter: the default (owned) or null when required
    PyObject *name;       // __name__
    PyObject *qualname;   // __qualname__
    PyObject *globals;    // __globals__
    PyObject *captures;   // tuple
    PyObject *log_frame;  // the logging trampoline, made on first use
    PyObject *dict;       // __dict__: __module__, __doc__, __annotations__, __signature__, ...
    PyObject *weakreflist;
    Py_ssize_t hits;      // a memoised wrapper's calls answered from the memo
    Py_ssize_t misses;    // ... and calls that ran the method
    bool cleared;
};

namespace {

PyTypeObject *function_type = nullptr;

constexpr Py_ssize_t kInlineArgs = 8;

int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_VISIT(f->defaults[i]);
    Py_VISIT(f->globals);
    Py_VISIT(f->captures);
    Py_VISIT(f->log_frame);
    Py_VISIT(f->dict);
    return 0;
}

int clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    f->cleared = true;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->defaults[i]);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->captures);
    Py_CLEAR(f->log_frame);
    Py_CLEAR(f->dict);
    return 0;
}

void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    clear(self);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_XDECREF(f->names[i]);
    PyMem_Free(f->names);
    PyMem_Free(f->defaults);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

// The index of keyword `key` among the parameters, or -1 (error set when
// the comparison itself failed: -2).
Py_ssize_t keyword_index(FunctionObject *f, PyObject *key) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (f->names[i] == key) return i;
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        const int equal = PyObject_RichCompareBool(f->names[i], key, Py_EQ);
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

// CPython's recursion guard around a native call, as its own C callables
// have it: a native method that recurses through Python code (or through
// another native function) ends in RecursionError, not in a stack overflow.
// The count is the thread state's own (the one Py_EnterRecursiveCall keeps,
// and the trashcan macros of CPython's headers touch); only a call that
// reaches the limit goes through Py_EnterRecursiveCall, which raises.
class RecursionGuard {
public:
    RecursionGuard()
#if PY_VERSION_HEX >= 0x030D0000
        : tstate_(PyThreadState_GetUnchecked()) { // a native function only runs with the GIL held
#else
        : tstate_(PyThreadState_Get()) {
#endif
        if (--remaining() > 0) return;
        ++remaining();
        entered_ = Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }
    ~RecursionGuard() {
        if (entered_) ++remaining();
    }
    bool entered() const { return entered_; }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    int &remaining() {
#if PY_VERSION_HEX >= 0x030C0000
        return tstate_->c_recursion_remaining;
#else
        return tstate_->recursion_remaining;
#endif
    }
    PyThreadState *tstate_;
    bool entered_ = true;
};

PyObject *call_impl(FunctionObject *f, PyObject *const *bound, Py_ssize_t n) {
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    try {
        Args a(f, bound, static_cast<size_t>(n));
        return f->impl(a).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native function");
    }
    return nullptr;
}

// Binds keywords and defaults to the parameters, then calls. Kept out of
// vectorcall so that a call with every argument by position (and a native
// method recursing through Python code) has a small C frame.
[[gnu::noinline]] PyObject *bind_and_call(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
    const Py_ssize_t n = f->nparams;
    PyObject *inline_bound[kInlineArgs];
    std::unique_ptr<PyObject *[]> heap_bound;
    PyObject **bound = inline_bound;
    if (n > kInlineArgs) {
        heap_bound.reset(new (std::nothrow) PyObject *[n]);
        if (!heap_bound) return PyErr_NoMemory();
        bound = heap_bound.get();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < n; ++i) bound[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const Py_ssize_t i = keyword_index(f, key);
            if (i == -2) return nullptr;
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name, key);
                return nullptr;
            }
            if (bound[i]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->name, f->names[i]);
                return nullptr;
            }
            bound[i] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (bound[i]) continue;
        if (!f->defaults[i]) {
            PyErr_Format(PyExc_TypeError, "%U() missing required argument: '%U'", f->name, f->names[i]);
            return nullptr;
        }
        bound[i] = f->defaults[i];
    }
    return call_impl(f, bound, n);
}

PyObject *vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->cleared) {
        PyErr_Format(PyExc_TypeError, "%U() can no longer be called: its module was torn down", f->name);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = f->nparams;
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given", f->name, n,
                     n == 1 ? "" : "s", nargs);
        return nullptr;
    }
    if (!kwnames && nargs == n) return call_impl(f, args, n); // every argument given by position
    return bind_and_call(f, args, nargs, kwnames);
}

// Binds like a Python function: the function itself from the class, a bound
// method from an instance.
PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *repr(PyObject *self) {
    return PyUnicode_FromFormat("<native function %U>", reinterpret_cast<FunctionObject *>(self)->qualname);
}

// Pickled by reference, as Python functions are: pickle saves module and
// qualified name, copy and deepcopy return the function itself.
PyObject *reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->name); }
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<FunctionObject *>(self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<FunctionObject *>(self)->qualname, value, "__qualname__");
}
PyObject *get_globals(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->globals) Py_RETURN_NONE;
    return Py_NewRef(f->globals);
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getsets[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getsets},
    {Py_tp_members, members},
    {0, nullptr},
};

// No tp_new (DISALLOW_INSTANTIATION) and no subclasses: an instance exists
// only with an implementation.
PyType_Spec spec = {
    "nexorum_semantic_agent.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject *type() {
    if (!function_type) {
        PyObject *made = PyType_FromSpec(&spec);
        if (!made) throw py::error_already_set();
        function_type = reinterpret_cast<PyTypeObject *>(made); // kept for the life of the process
    }
    return function_type;
}

py::str last_part(const std::string &qualname) {
    auto dot = qualname.rfind('.');
    return py::str(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
}

py::object new_function(py::dict globals, const FunctionSpec &spec, Impl impl, py::tuple captures, Impl inner) {
    PyTypeObject *t = type();
    auto *f = PyObject_GC_New(FunctionObject, t);
    if (!f) throw py::error_already_set();
    f->vectorcall = vectorcall;
    f->impl = impl;
    f->inner = inner;
    f->nparams = 0;
    f->names = nullptr;
    f->defaults = nullptr;
    f->name = f->qualname = f->globals = f->captures = f->log_frame = f->dict = f->weakreflist = nullptr;
    f->hits = f->misses = 0;
    f->cleared = false;
    py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    // PyObject_GC_New took a reference to the heap type for the instance.

    const Py_ssize_t n = static_cast<Py_ssize_t>(spec.params.size());
    if (n) {
        f->names = static_cast<PyObject **>(PyMem_Calloc(n, sizeof(PyObject *)));
        f->defaults = static_cast<PyObject **>(PyMem_Calloc(n, sizeof(PyObject *)));
        if (!f->names || !f->defaults) throw std::bad_alloc();
    }
    f->nparams = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        f->names[i] = intern(spec.params[i].name.c_str());
        f->defaults[i] = spec.params[i].default_value ? spec.params[i].default_value.inc_ref().ptr() : nullptr;
    }
    f->name = last_part(spec.qualname).release().ptr();
    f->qualname = py::str(spec.qualname).release().ptr();
    f->globals = globals.inc_ref().ptr();
    f->captures = captures.inc_ref().ptr();
    f->dict = PyDict_New();
    if (!f->dict) throw py::error_already_set();
    PyObject_GC_Track(obj.ptr());
    return obj;
}

} // namespace

Args::Args(FunctionObject *function, PyObject *const *items, size_t size)
    : g(function->globals), function_(function), items_(items), size_(size) {}

py::handle Args::capture(size_t i) const { return PyTuple_GET_ITEM(function_->captures, static_cast<Py_ssize_t>(i)); }
Impl Args::inner() const { return function_->inner; }

py::object function(py::dict globals, FunctionSpec spec, Impl impl, py::tuple captures, Impl inner) {
    py::object obj = new_function(globals, spec, impl, captures, inner);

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

    obj.attr("__module__") = globals.contains("__name__") ? py::object(globals["__name__"]) : py::none();
    obj.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::none();
    obj.attr("__annotations__") = annotations;
    obj.attr("__signature__") = signature;
    return obj;
}

// ---------------------------------------------------------------- memo

namespace {

// The memo: {weakref(instance, remove): (entries, weakref(instance))}. The
// plain weak reference in the value is the one that PyWeakref_NewRef hands
// back for the instance, so a lookup allocates nothing; both references
// hash and compare like the instance while it lives. When the instance goes,
// `remove` drops its entry.
//
// Lookups run Python code (the instance's and the key's __hash__ and
// __eq__, weak-reference callbacks, the method itself), which may drop an
// instance's slot at any point: every object read across a lookup is held.
py::object memo_remove(Args &a) {
    PyObject *memo = a.capture(0).ptr();
    if (PyDict_DelItem(memo, a.ptr(0)) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::none();
}

// captures: (memo, remove)
py::object memo_call(Args &a) {
    FunctionObject *f = a.function();
    py::object memo = py::reinterpret_borrow<py::object>(a.capture(0));
    py::object self = a[0], key = a[1];
    py::object ref = steal(PyWeakref_NewRef(self.ptr(), nullptr));
    if (py::object slot = get_item(memo.ptr(), ref.ptr())) {
        py::object entries = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(slot.ptr(), 0));
        if (py::object hit = get_item(entries.ptr(), key.ptr())) {
            ++f->hits;
            return hit;
        }
    } else if (PyObject_Hash(key.ptr()) == -1) {
        // An unhashable key fails before the method runs, as with functools.cache.
        throw py::error_already_set();
    }
    ++f->misses;
    py::object result = a.inner()(a);
    // The call may have filled, or dropped, this instance's slot meanwhile.
    py::object slot = get_item(memo.ptr(), ref.ptr());
    if (!slot) {
        py::object owned = steal(PyWeakref_NewRef(self.ptr(), a.capture(1).ptr()));
        slot = py::make_tuple(py::dict(), ref);
        if (PyDict_SetItem(memo.ptr(), owned.ptr(), slot.ptr()) < 0) throw py::error_already_set();
    }
    py::object entries = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(slot.ptr(), 0));
    if (PyDict_SetItem(entries.ptr(), key.ptr(), result.ptr()) < 0) throw py::error_already_set();
    return result;
}

// cache_info(): functools' CacheInfo over every instance's entries.
// captures: (memo, wrapper, CacheInfo)
py::object memo_cache_info(Args &a) {
    auto *wrapper = reinterpret_cast<FunctionObject *>(a.capture(1).ptr());
    PyObject *memo = a.capture(0).ptr();
    Py_ssize_t size = 0, position = 0;
    PyObject *slot_key, *slot;
    while (PyDict_Next(memo, &position, &slot_key, &slot)) size += PyDict_GET_SIZE(PyTuple_GET_ITEM(slot, 0));
    return a.capture(2)(wrapper->hits, wrapper->misses, py::none(), size);
}

// cache_clear(): drops every instance's entries and the statistics.
py::object memo_cache_clear(Args &a) {
    auto *wrapper = reinterpret_cast<FunctionObject *>(a.capture(1).ptr());
    wrapper->hits = wrapper->misses = 0;
    PyDict_Clear(a.capture(0).ptr());
    return py::none();
}

// cache_parameters(), as functools.cache's.
py::object memo_cache_parameters(Args &) {
    py::dict parameters;
    parameters[NSA_ID("maxsize")] = py::none();
    parameters[NSA_ID("typed")] = py::bool_(false);
    return std::move(parameters);
}

} // namespace

py::object memoised(py::dict globals, FunctionSpec spec, Impl impl) {
    py::dict memo;
    py::object cache_info_type = import_from("functools", "_CacheInfo");
    py::object remove = function(globals, {spec.qualname + ".<locals>.remove", {arg("ref")}}, memo_remove,
                                 py::make_tuple(memo));
    py::object plain = function(globals, spec, impl);
    py::object wrapper = function(globals, spec, memo_call, py::make_tuple(memo, remove), impl);
    wrapper.attr("__wrapped__") = plain;
    py::tuple controls = py::make_tuple(memo, wrapper, cache_info_type);
    wrapper.attr("cache_info") = function(globals, {spec.qualname + ".cache_info", {}}, memo_cache_info, controls);
    wrapper.attr("cache_clear") = function(globals, {spec.qualname + ".cache_clear", {}}, memo_cache_clear, controls);
    wrapper.attr("cache_parameters") = function(globals, {spec.qualname + ".cache_parameters", {}}, memo_cache_parameters);
    return wrapper;
}

// ---------------------------------------------------------------- log

namespace {

// loguru names a record after the nearest Python frame: its globals'
// __name__ and its code's name. This one-line function is that frame.
constexpr const char *kLogTrampoline = "def _log(__log, /, *args): return __log(*args)\n";

py::object log_frame(FunctionObject *f) {
    if (f->log_frame) return py::reinterpret_borrow<py::object>(f->log_frame);
    // The module's file names the frame, as for a Python module; anything
    // but a str there (None once the module is torn down, a Path set by
    // hand) gives the fixed name a native frame has elsewhere.
    py::object filename = get_item(f->globals, NSA_ID("__file__").ptr());
    if (!filename || !PyUnicode_Check(filename.ptr())) filename = py::str("<native>");
    py::object module_code = steal(Py_CompileStringObject(kLogTrampoline, filename.ptr(), Py_file_input, nullptr, -1));
    py::object code;
    for (auto constant : module_code.attr("co_consts")) {
        if (PyCode_Check(constant.ptr())) {
            code = py::reinterpret_borrow<py::object>(constant);
            break;
        }
    }
    code = code.attr("replace")(py::arg("co_name") = py::handle(f->name),
                                py::arg("co_qualname") = py::handle(f->qualname));
    PyObject *made = PyFunction_New(code.ptr(), f->globals);
    if (!made) throw py::error_already_set();
    if (f->log_frame) { // another thread made one meanwhile
        Py_DECREF(made);
    } else {
        f->log_frame = made;
    }
    return py::reinterpret_borrow<py::object>(f->log_frame);
}

} // namespace

void log(Args &a, py::handle level, std::initializer_list<py::handle> args) {
    py::object frame = log_frame(a.function());
    py::object logger = get_item(a.g.ptr(), NSA_ID("logger").ptr());
    if (!logger) raise(PyExc_NameError, "name 'logger' is not defined");
    py::object method = steal(PyObject_GetAttr(logger.ptr(), level.ptr()));
    // A log line takes a format and a few values: the arguments fit on the stack.
    constexpr size_t kInline = 8;
    PyObject *inline_args[kInline];
    std::vector<PyObject *> heap_args;
    PyObject **call_args = inline_args;
    if (args.size() + 1 > kInline) {
        heap_args.resize(args.size() + 1);
        call_args = heap_args.data();
    }
    size_t n = 0;
    call_args[n++] = method.ptr();
    for (auto arg : args) call_args[n++] = arg.ptr();
    PyObject *result = PyObject_Vectorcall(frame.ptr(), call_args, n, nullptr);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

// ---------------------------------------------------------------- with

namespace {

// The raised exception, taken out of the error indicator: (type, value,
// traceback), normalised, with the traceback on the value.
struct Raised {
    py::object type, value, trace;
    static Raised take() {
#if PY_VERSION_HEX >= 0x030C0000
        py::object value = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
        return {type, value, py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()))};
#else
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace) PyException_SetTraceback(value, trace);
        return {py::reinterpret_steal<py::object>(type), py::reinterpret_steal<py::object>(value),
                py::reinterpret_steal<py::object>(trace)};
#endif
    }
    void restore() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value.release().ptr());
#else
        PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
#endif
    }
};

// While it lives, `exception` is the one being handled (sys.exc_info()), so
// that what is raised meanwhile has it as its __context__.
class Handling {
public:
    explicit Handling(py::handle exception) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *previous_;
};

} // namespace

void with(py::handle cm, void (*body)(py::handle target, void *context), void *context) {
    py::object exit = steal(PyObject_GetAttr(cm.ptr(), NSA_ID("__exit__").ptr()));
    py::object target = cm.attr(NSA_ID("__enter__"))();
    try {
        try {
            body(target, context);
        } catch (py::error_already_set &) {
            throw;
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        } catch (std::bad_alloc &) {
            PyErr_NoMemory();
            throw py::error_already_set();
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_SystemError, e.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        e.restore();
        Raised raised = Raised::take();
        auto or_none = [](const py::object &h) { return h ? py::handle(h) : py::handle(Py_None); };
        bool suppressed;
        {
            // As in a `with` statement: __exit__ runs, and its result is
            // tested, while the body's exception is being handled.
            Handling handling(raised.value);
            suppressed = truthy(exit(or_none(raised.type), or_none(raised.value), or_none(raised.trace)));
        }
        if (suppressed) return;
        raised.restore();
        throw py::error_already_set();
    }
    exit(py::none(), py::none(), py::none());
}

} // namespace nsa
