// Small helpers for working on pandas tables from C++.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tw {

// df[label] = value on a table the caller owns; the label is any object or a
// C string. pandas reads a low reference count on the table in __setitem__ as
// an assignment through a temporary (chained assignment) and warns; a call
// from C++ holds fewer references than the same statement in Python, so one
// more is held for the duration of the call.
inline void set_column(py::handle df, py::handle label, py::handle value) {
    py::object hold = py::reinterpret_borrow<py::object>(df);
    py::object hold_more = hold;
    if (PyObject_SetItem(hold.ptr(), label.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void set_column(py::handle df, const char* label, py::handle value) {
    set_column(df, py::str(label), value);
}

}  // namespace tw
