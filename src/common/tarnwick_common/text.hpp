// Text between the interpreter and C++.
//
// A str may hold lone surrogates ("\ud800", or bytes kept by the
// "surrogateescape" error handler) that strict UTF-8 cannot encode. These
// helpers carry them as "surrogatepass" bytes, so that every str converts to
// C++ text and back unchanged and no conversion fails on a text the
// interpreter itself accepts. Text bound for the interpreter (results, keys,
// error messages) goes through `text()` or `raise()`, never through a plain
// conversion of a std::string, which would refuse those bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace tw {

// The UTF-8 form of a str (lone surrogates as "surrogatepass" bytes).
std::string utf8(py::handle str);
// The str of a UTF-8 text made by utf8().
py::str text(std::string_view utf8);

// str() and repr() of an object as text.
std::string to_text(py::handle o);
std::string repr(py::handle o);

// Raise `type(message)`; raise_from also chains `cause` as the new error's
// cause, the way `raise ... from cause` does.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle type, const std::string& message);

}  // namespace tw
