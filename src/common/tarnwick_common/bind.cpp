/*
 * Implements the argument binder declared in bind.hpp. The req, opt and opt_none builders describe
 * parameters. Sig::bind places positional and then keyword arguments, fills in defaults, and
 * passes each given value through check_kind. check_kind either converts the value by its Kind or
 * raises the binder's TypeError through raise_arg_type. Args then reads the converted values as
 * C++ types, and expect_str/expect_dict apply the same exact-type rule to results.
 */
#include "tarnwick_common/bind.hpp"

#include <cmath>

#include "tarnwick_common/text.hpp"

namespace tw {

Param req(const char* name, Kind kind, bool nullable) {
    Param p;
    p.name = name;
    p.kind = kind;
    p.nullable = nullable;
    return p;
}

// Built on req, so `nullable` is set independently of the default; the default is stored as given
// and is never passed through check_kind.
Param opt(const char* name, Kind kind, py::object dflt, bool nullable) {
    Param p = req(name, kind, nullable);
    p.has_default = true;
    p.dflt = std::move(dflt);
    return p;
}

// None is both the default and an accepted value, so an explicit None behaves like an omitted
// argument.
Param opt_none(const char* name, Kind kind) { return opt(name, kind, py::none(), true); }

std::string type_name(py::handle o) {
    // Reads `__name__` from the object's type, so for None the message shows "NoneType".
    py::handle t(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    return to_text(t.attr("__name__"));
}

[[noreturn]] void raise_arg_type(const std::string& name, const char* expected, py::handle got) {
    std::string msg = "Argument '" + name + "' has incorrect type (expected " + expected + ", got " +
                      type_name(got) + ")";
    // True when the value passes the non-exact check for the expected built-in; after a failed
    // exact test that means it is a subclass. For "float" or "int" this is always false.
    bool subclass = (std::string(expected) == "str" && PyUnicode_Check(got.ptr())) ||
                    (std::string(expected) == "dict" && PyDict_Check(got.ptr())) ||
                    (std::string(expected) == "list" && PyList_Check(got.ptr())) ||
                    (std::string(expected) == "tuple" && PyTuple_Check(got.ptr()));
    if (subclass) msg += ". Note that subclasses of built-in types are rejected.";
    raise(PyExc_TypeError, msg);
}

namespace {

// Other kinds yield "object", but their callers in check_kind pass their own names ("float",
// "int").
const char* exact_name(Kind k) {
    switch (k) {
        case Kind::Str: return "str";
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        case Kind::Tuple: return "tuple";
        default: return "object";
    }
}

bool exact_match(Kind k, py::handle v) {
    switch (k) {
        case Kind::Str: return PyUnicode_CheckExact(v.ptr());
        case Kind::Dict: return PyDict_CheckExact(v.ptr());
        case Kind::List: return PyList_CheckExact(v.ptr());
        case Kind::Tuple: return PyTuple_CheckExact(v.ptr());
        default: return true;
    }
}

// Floats and ints (bool included) count, as does any type with `__float__` or `__index__`; text
// and None do not.
bool is_number(py::handle v) {
    PyObject* o = v.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    return nb && (nb->nb_float || nb->nb_index);
}

// PyFloat_AsDouble uses `__float__` or `__index__`; -1.0 is also a valid result, so only
// PyErr_Occurred marks a failure.
py::object to_real(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

py::object to_int(py::handle v) {
    PyObject* o = v.ptr();
    if (PyLong_Check(o)) return py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (PyIndex_Check(o)) {
        PyObject* r = PyNumber_Index(o);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (PyFloat_Check(o) || (nb && nb->nb_float)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // NaN and infinity raise ValueError and OverflowError respectively, with the interpreter's
        // own wording.
        if (std::isnan(d)) throw py::value_error("cannot convert float NaN to integer");
        if (std::isinf(d)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            throw py::error_already_set();
        }
        PyObject* r = PyLong_FromDouble(d);  // truncates toward zero
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    // Anything else, such as a str, reaches here, so the TypeError text is the interpreter's.
    PyObject* r = PyNumber_Index(o);  // raises the interpreter's own message
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Only 1 is singular: 0 gives "arguments".
std::string plural(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

py::object check_kind(const Param& p, py::handle value) {
    if (p.nullable && value.is_none()) return py::none();
    switch (p.kind) {
        case Kind::Str:
        case Kind::Dict:
        case Kind::List:
        case Kind::Tuple:
            if (!exact_match(p.kind, value)) raise_arg_type(p.name, exact_name(p.kind), value);
            return py::reinterpret_borrow<py::object>(value);
        case Kind::Real:
            // A non-nullable Real gets no number test, so non-numbers fail inside to_real with the
            // interpreter's message. A nullable one is tested first and named "float".
            if (p.nullable) {
                if (!is_number(value)) raise_arg_type(p.name, "float", value);
            }
            return to_real(value);
        case Kind::Int:
            // Int has no pre-check: text fails in to_int with the interpreter's message, unlike
            // IntNamed.
            return to_int(value);
        case Kind::IntNamed:
            if (!is_number(value)) raise_arg_type(p.name, "int", value);
            return to_int(value);
        case Kind::Bool: {
            // Any object's truth value is accepted; an exception from its `__bool__` propagates.
            int t = PyObject_IsTrue(value.ptr());
            if (t < 0) throw py::error_already_set();
            return py::bool_(t != 0);
        }
        case Kind::Any:
        default:
            return py::reinterpret_borrow<py::object>(value);
    }
}

Sig::Sig(std::string fname, std::vector<Param> params) : fname_(std::move(fname)), params_(std::move(params)) {
    // When every parameter is required, nrequired_ equals the size and the messages say "exactly".
    for (const auto& p : params_)
        if (!p.has_default) ++nrequired_;
}

Args Sig::bind(const py::args& args, const py::kwargs& kwargs) const {
    const size_t nparams = params_.size();
    const size_t npos = args.size();
    const bool exact = nrequired_ == nparams;
    // E.g. three parameters with one default and four positional arguments: "takes at most 3
    // positional arguments (4 given)".
    if (npos > nparams) {
        throw py::type_error(fname_ + "() takes " + (exact ? "exactly " : "at most ") + std::to_string(nparams) +
                             " positional argument" + plural(nparams) + " (" + std::to_string(npos) + " given)");
    }
    std::vector<py::object> raw(nparams);
    std::vector<bool> given(nparams, false);
    for (size_t i = 0; i < npos; ++i) {
        raw[i] = py::reinterpret_borrow<py::object>(args[i]);
        given[i] = true;
    }
    for (auto item : kwargs) {
        std::string key = to_text(item.first);
        size_t idx = nparams;
        for (size_t i = 0; i < nparams; ++i)
            if (params_[i].name == key) { idx = i; break; }
        if (idx == nparams) raise(PyExc_TypeError, fname_ + "() got an unexpected keyword argument '" + key + "'");
        // A keyword for a slot already filled positionally, e.g. f(1, a=2) with `a` first, is
        // refused.
        if (given[idx]) raise(PyExc_TypeError, fname_ + "() got multiple values for argument '" + key + "'");
        raw[idx] = py::reinterpret_borrow<py::object>(item.second);
        given[idx] = true;
    }
    for (size_t i = 0; i < nparams; ++i) {
        if (given[i]) continue;
        if (!params_[i].has_default) {
            // The count "given" is i, the first unfilled slot: for (a, b, c=0) called as f(1), i=1
            // gives "takes at least 2 positional arguments (1 given)".
            throw py::type_error(fname_ + "() takes " + (exact ? "exactly " : "at least ") +
                                 std::to_string(nrequired_) + " positional argument" + plural(nrequired_) + " (" +
                                 std::to_string(i) + " given)");
        }
        raw[i] = params_[i].dflt;
    }
    // Numbers are converted first, then the exact-type tests run, both in
    // parameter order; defaults are taken as they are.
    std::vector<py::object> out(nparams);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < nparams; ++i) {
            const Param& p = params_[i];
            // A nullable Real is not numeric here, so its "float" test runs in the second pass
            // with the exact-type tests.
            bool numeric = (p.kind == Kind::Real && !p.nullable) || p.kind == Kind::Int ||
                           p.kind == Kind::IntNamed || p.kind == Kind::Bool;
            if ((pass == 0) != numeric) continue;
            // Defaults are copied unconverted, as Param::dflt promises.
            if (!given[i]) {
                out[i] = raw[i];
                continue;
            }
            out[i] = check_kind(p, raw[i]);
        }
    }
    return Args(std::move(out));
}

std::string Args::str(size_t i) const { return utf8(v_.at(i)); }

double Args::real(size_t i) const {
    double d = PyFloat_AsDouble(v_.at(i).ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

long long Args::integer(size_t i) const {
    // Ints outside the long long range raise OverflowError, detected through PyErr_Occurred.
    long long x = PyLong_AsLongLong(v_.at(i).ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

bool Args::truth(size_t i) const {
    int t = PyObject_IsTrue(v_.at(i).ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

static py::object expect_exact(py::object value, bool ok, const char* name) {
    // None passes whatever the type; otherwise the exact test decides.
    if (value.is_none() || ok) return value;
    raise(PyExc_TypeError, std::string("Expected ") + name + ", got " + type_name(value));
}

py::object expect_str(py::object value) {
    // The test is taken before `value` is moved into expect_exact.
    bool ok = PyUnicode_CheckExact(value.ptr());
    return expect_exact(std::move(value), ok, "str");
}

py::object expect_dict(py::object value) {
    bool ok = PyDict_CheckExact(value.ptr());
    return expect_exact(std::move(value), ok, "dict");
}

}  // namespace tw
