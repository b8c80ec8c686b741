/*
 * Implements late binding through a module's own dict. `attach` takes a reference to the module's
 * `__dict__`. `get`, `set` and the import helpers then read and write names there at call time, so
 * a rebinding is seen by the next lookup. `attach` must run before any other member, since all of
 * them go through `dict_`. `keep_own` pins the objects some names hold, and `is_own` compares the
 * current entries with them by identity. `guarded_logger` binds loguru's logger or an instance of
 * a local class whose methods do nothing, and `plain_class` builds classes with `builtins.type`.
 */
#include "tarnwick_common/pyutil.hpp"

#include <algorithm>

namespace tw {

void Module::attach(py::module_& m) {
    dict_ = m.attr("__dict__").ptr();
    // The extra reference is never released, so a second `attach` would leave the first dict held
    // as well.
    Py_INCREF(dict_);
}

py::object Module::get(const char* name) const {
    // `PyDict_GetItemString` hides lookup errors, so a missing name and a failed lookup both
    // become the same NameError.
    PyObject* v = PyDict_GetItemString(dict_, name);  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void Module::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
}

void Module::import_module(const char* as_name, const char* module) const {
    set(as_name, py::module_::import(module));
}

void Module::import_from(const char* module, std::initializer_list<const char*> names) const {
    py::module_ mod = py::module_::import(module);
    for (const char* n : names) {
        if (!py::hasattr(mod, n)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            throw py::error_already_set();
        }
        set(n, mod.attr(n));
    }
}

std::string Module::name() const { return to_text(get("__name__")); }

void Module::keep_own(std::initializer_list<const char*> names) {
    // `release()` hands over the strong reference that `get` took, so each recorded object stays
    // alive and its address cannot be reused. That keeps the pointer comparison in `is_own` sound.
    // Recording a name twice adds a second entry, and `find_if` sees only the first.
    for (const char* n : names) own_.emplace_back(n, get(n).release().ptr());
}

bool Module::is_own(std::initializer_list<const char*> names) const {
    for (const char* n : names) {
        PyObject* now = PyDict_GetItemString(dict_, n);  // borrowed
        auto it = std::find_if(own_.begin(), own_.end(), [&](const auto& kept) { return kept.first == n; });
        // A name never recorded, now absent (null) or rebound to another object makes the whole
        // check false; an empty list of names yields true.
        if (it == own_.end() || now != it->second) return false;
    }
    return true;
}

void guarded_logger(py::module_& m) {
    try {
        py::object logger = py::module_::import("loguru").attr("logger");
        // Only loguru's own default handler (id 0) goes; once removed, later
        // imports find nothing to remove.
        try {
            logger.attr("remove")(0);
        } catch (py::error_already_set& e) {
            // `remove(0)` raises ValueError once handler 0 is gone, as on every import after the
            // first; any other error goes on to the outer handler.
            if (!e.matches(PyExc_ValueError)) throw;
        }
        m.attr("logger") = logger;
        return;
    } catch (py::error_already_set& e) {
        // Any Exception-kind failure, such as loguru not being importable, falls through to the
        // do-nothing logger; BaseException kinds still propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object cls = plain_class(m, "_N", nullptr);
    py::cpp_function getattr(
        [](py::handle, py::handle) {
            // `__getattr__` runs only when normal lookup fails. Each such attribute is a fresh
            // callable that takes any arguments and returns None, so `logger.info(...)` and the
            // like do nothing.
            return py::cpp_function([](py::args, py::kwargs) { return py::none(); }, py::name("<lambda>"));
        },
        py::name("__getattr__"), py::is_method(cls));
    py::setattr(cls, "__getattr__", getattr);
    m.attr("_N") = cls;
    m.attr("logger") = cls();
}

py::object plain_class(py::module_& m, const char* name, const char* doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::object type = py::module_::import("builtins").attr("type");
    // `type(name, (object,), ns)` gives instances their own `__dict__`, and `__module__` makes the
    // class report module `m` as its home.
    return type(py::str(name), py::make_tuple(py::module_::import("builtins").attr("object")), ns);
}

}  // namespace tw
