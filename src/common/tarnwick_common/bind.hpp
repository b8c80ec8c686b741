// Declarative argument binding for every public function of the package.
//
// A function states its parameters once (name, kind, default); `Sig::bind`
// turns the call's positional and keyword arguments into one converted value
// per parameter, raising the interpreter's own messages before any work:
//   Argument 'url' has incorrect type (expected str, got NoneType)
//   fetch_html() takes at most 3 positional arguments (4 given)
//   fetch_html() got an unexpected keyword argument 'foo'
//   fetch_html() got multiple values for argument 'url'
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tw {

enum class Kind {
    Str,   // exactly str (subclasses refused)
    Dict,  // exactly dict
    List,  // exactly list
    Tuple, // exactly tuple
    Real,  // any real number, converted to float
    Int,   // any number, converted to int by truncation
    IntNamed,  // as Int, but a value that is not a number (text, None) is
               // refused with the argument message naming int
    Bool,  // any object, converted by its truth value
    Any,   // any object, unchanged
};

struct Param {
    std::string name;
    Kind kind = Kind::Any;
    bool nullable = false;     // None accepted as well
    bool has_default = false;
    py::object dflt;           // used as given (not converted)
};

// A required parameter.
Param req(const char* name, Kind kind, bool nullable = false);
// A parameter with a default value; `dflt` is returned as is when omitted.
Param opt(const char* name, Kind kind, py::object dflt, bool nullable = false);
// Shorthand for a parameter whose default is None (None is then accepted).
Param opt_none(const char* name, Kind kind);

// The converted arguments of one call, in parameter order.
class Args {
public:
    explicit Args(std::vector<py::object> values) : v_(std::move(values)) {}
    const py::object& operator[](size_t i) const { return v_.at(i); }
    bool is_none(size_t i) const { return v_.at(i).is_none(); }
    std::string str(size_t i) const;   // utf-8 text of a Str argument (see text.hpp)
    double real(size_t i) const;       // value of a Real argument
    long long integer(size_t i) const; // value of an Int argument
    bool truth(size_t i) const;        // value of a Bool argument
    size_t size() const { return v_.size(); }

private:
    std::vector<py::object> v_;
};

class Sig {
public:
    Sig(std::string fname, std::vector<Param> params);
    Args bind(const py::args& args, const py::kwargs& kwargs) const;
    const std::string& name() const { return fname_; }

private:
    std::string fname_;
    std::vector<Param> params_;
    size_t nrequired_ = 0;
};

// Type name of an object as the interpreter prints it (`type(o).__name__`).
std::string type_name(py::handle o);

// Raises the binder's type error for argument `name` expecting `expected`.
[[noreturn]] void raise_arg_type(const std::string& name, const char* expected, py::handle got);

// Checks one value against a kind, the way the binder does for arguments;
// returns the converted value.
py::object check_kind(const Param& p, py::handle value);

// Typed results: "Expected str, got int" unless the value is None or exactly
// of the declared type.
py::object expect_str(py::object value);
py::object expect_dict(py::object value);

// Binds a module-level function: every call goes through the binder first.
template <class F>
void def(py::module_& m, const char* name, std::vector<Param> params, const char* doc, F&& impl) {
    auto sig = std::make_shared<Sig>(name, std::move(params));
    m.def(
        name,
        [sig, impl = std::forward<F>(impl)](py::args args, py::kwargs kwargs) -> py::object {
            return impl(sig->bind(args, kwargs));
        },
        doc);
}

// A bound function object not yet attached to a module (for class methods).
// When `cls` is given the function becomes an instance method of it; the
// first parameter then receives the instance.
template <class F>
py::object function(const char* name, std::vector<Param> params, const char* doc, F&& impl,
                    py::handle cls = py::handle()) {
    auto sig = std::make_shared<Sig>(name, std::move(params));
    auto body = [sig, impl = std::forward<F>(impl)](py::args args, py::kwargs kwargs) -> py::object {
        return impl(sig->bind(args, kwargs));
    };
    // pybind11 treats a function named "__init__" as its own constructor
    // protocol, so such a method is created under another name (pybind11
    // copies the name, so a temporary is fine).
    const char* internal = std::string(name) == "__init__" ? "__init" : name;
    if (cls) {
        return py::cpp_function(std::move(body), py::name(internal), py::is_method(cls), py::doc(doc));
    }
    return py::cpp_function(std::move(body), py::name(internal), py::doc(doc));
}

}  // namespace tw
