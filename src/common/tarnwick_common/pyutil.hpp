// Module-level helpers shared by every extension module of the package:
// late binding through the module dict, imports into that dict, the guarded
// logger, plain (non-pybind11) classes and small conversions.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/text.hpp"

namespace py = pybind11;

namespace tw {

// Construct one at the top of a module body: docstrings are then exactly the
// texts given, without generated signature lines.
struct Options {
    py::options opts;
    Options() { opts.disable_function_signatures(); }
};

// Names a module imports (and its settings) live in its dict and are looked
// up there at call time, so a caller or a test can replace them.
class Module {
public:
    void attach(py::module_& m);
    // The current value of a module attribute; NameError when it is absent.
    py::object get(const char* name) const;
    void set(const char* name, py::handle value) const;
    // import <module> as <as_name>
    void import_module(const char* as_name, const char* module) const;
    // from <module> import <names...>
    void import_from(const char* module, std::initializer_list<const char*> names) const;
    std::string name() const;
    py::handle dict() const { return dict_; }
    // Records what `names` hold now as the module's own, so that a reader can
    // take a shorter road while none of them has been replaced.
    void keep_own(std::initializer_list<const char*> names);
    // Each of `names` still holds what keep_own recorded for it.
    bool is_own(std::initializer_list<const char*> names) const;

private:
    PyObject* dict_ = nullptr;  // kept for the life of the process
    std::vector<std::pair<std::string, PyObject*>> own_;  // each value kept for the life of the process
};

// Binds `logger` in the module: loguru's logger when it can be imported (its
// default stderr handler removed once; sinks added by the application are
// left alone), otherwise an instance of the module's own do-nothing class `_N`.
void guarded_logger(py::module_& m);

// A plain class: base object, instances with their own __dict__, defined in
// module `m`. Methods are added with `add_method`.
py::object plain_class(py::module_& m, const char* name, const char* doc);

template <class F>
void add_method(py::handle cls, const char* name, std::vector<Param> params, const char* doc, F&& impl) {
    py::object fn = function(name, std::move(params), doc, std::forward<F>(impl), cls);
    py::setattr(cls, name, fn);
}

// A read-only property of a plain class: `impl` receives the instance as the
// one parameter "self".
template <class F>
void add_property(py::handle cls, const char* name, const char* doc, F&& impl) {
    py::object fget = function(name, {req("self", Kind::Any)}, doc, std::forward<F>(impl), cls);
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, property(fget, py::none(), py::none(), py::str(doc)));
}

// Holds a Python lock (threading.Lock) for a scope. Waiting for it releases
// the GIL, so a thread that holds it while calling back into the interpreter
// can never deadlock a thread that waits.
class Held {
public:
    explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~Held() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing a lock");
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object lock_;
};

}  // namespace tw
