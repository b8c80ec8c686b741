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

// Rows for the table constructor with every list row shorter than the
// widest one completed with None at its end: the padding the constructor
// gives a ragged list of rows by itself (a missing value in the row's last
// columns), which pandas 3 deprecates. Rows as wide as the widest, and rows
// that are not lists, are passed on as they are; the input is not changed.
inline py::list rows_completed(const py::list& rows) {
    Py_ssize_t widest = -1, narrowest = -1;
    for (py::handle row : rows) {
        if (!PyList_Check(row.ptr())) continue;
        Py_ssize_t n = PyList_GET_SIZE(row.ptr());
        if (widest < 0 || n > widest) widest = n;
        if (narrowest < 0 || n < narrowest) narrowest = n;
    }
    if (narrowest == widest) return rows;
    py::list out;
    for (py::handle row : rows) {
        if (!PyList_Check(row.ptr()) || PyList_GET_SIZE(row.ptr()) == widest) {
            out.append(row);
            continue;
        }
        auto full = py::reinterpret_steal<py::list>(PyList_GetSlice(row.ptr(), 0, widest));  // a copy
        if (!full) throw py::error_already_set();
        while (static_cast<Py_ssize_t>(full.size()) < widest) full.append(py::none());
        out.append(full);
    }
    return out;
}

// The table with its named index levels moved to the front as columns, for
// writers that leave the row index out (JSON records); an unnamed level (the
// default row numbers) is left out. A level whose name is already a column
// label, or repeats an earlier level's name, stays in the index.
inline py::object with_named_levels_as_columns(py::object df) {
    py::object index = df.attr("index");
    py::list names(index.attr("names"));
    py::object columns = df.attr("columns");
    py::list taken;
    py::list positions;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        if (name.is_none()) continue;
        if (PyObject_IsTrue(columns.attr("__contains__")(name).ptr()) == 1) continue;
        if (taken.contains(name)) continue;
        taken.append(name);
        positions.append(py::int_(i));
    }
    if (positions.empty()) return df;
    return df.attr("reset_index")(py::arg("level") = positions);
}

}  // namespace tw
