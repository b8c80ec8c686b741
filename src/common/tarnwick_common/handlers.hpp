// A handler for every ordinary error, the way `except Exception:` reads:
// anything derived from Exception raised in the body (a Python error, or one
// of pybind11's C++ error types) is handed to the handler, whose result is
// returned instead; interrupts and exit requests pass through unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "tarnwick_common/text.hpp"

namespace py = pybind11;

namespace tw {

template <class Body, class Handler>
py::object on_error(Body&& body, Handler&& handler) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return handler(e);
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        if (!err.matches(PyExc_Exception)) throw err;
        return handler(err);
    }
}

// The body's result, or None on any ordinary error (the error is dropped).
template <class Body>
py::object or_none(Body&& body) {
    return on_error(std::forward<Body>(body), [](const py::error_already_set&) { return py::object(py::none()); });
}

// str() of the error a handler received.
inline std::string error_text(const py::error_already_set& e) {
    return to_text(e.value());
}

}  // namespace tw
