// Small helpers for working on pandas tables from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/text.hpp"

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

// The table of `records` (dicts) as the table constructor builds it: one
// column per key, in order of first appearance. A text pandas 3's str dtype
// cannot hold (a lone surrogate) makes that constructor fail; the table is
// then built of objects and every column given the type the constructor
// would have inferred, except that labels and columns holding such a text
// stay objects, so the text comes back as it was read.
inline py::object frame_of_records(py::handle pd, const py::list& records) {
    try {
        return pd.attr("DataFrame")(records);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
    }
    py::dict keys;  // an ordered set
    for (py::handle record : records)
        for (py::handle key : record) keys[key] = py::none();
    py::object labels = pd.attr("Index")(py::list(keys), py::arg("dtype") = "object");
    py::object df = pd.attr("DataFrame")(records, py::arg("columns") = labels, py::arg("dtype") = "object");
    auto all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    for (size_t i = 0; i < py::len(labels); ++i) {
        try {
            py::object column = df.attr("iloc")[py::make_tuple(all_rows, i)];
            df.attr("isetitem")(i, column.attr("infer_objects")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
        }
    }
    return df;
}

// df.rename(columns=mapping) in place, on a table the caller owns: each
// label the mapping holds is replaced. The new labels take the type pandas
// infers for them, or stay objects where that type cannot hold a text.
inline void relabel_columns(py::handle pd, py::handle df, const py::dict& mapping) {
    py::list labels;
    for (py::handle label : df.attr("columns"))
        labels.append(mapping.contains(label) ? py::object(mapping[label]) : py::reinterpret_borrow<py::object>(label));
    py::object index;
    try {
        index = pd.attr("Index")(labels);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        index = pd.attr("Index")(labels, py::arg("dtype") = "object");
    }
    py::setattr(df, "columns", index);
}

// Each value of a column as its text, str() of the value: a missing value
// reads "nan" (or "None"), as pandas 2's astype(str) gives it; pandas 3's
// astype(str) keeps missing values missing, so code that reads every value
// as text takes them from here.
inline py::list texts_of(py::handle column) {
    py::list out;
    for (py::handle v : column.attr("tolist")()) out.append(py::str(v));
    return out;
}

// Rows for the table constructor with every list row shorter than the
// widest one completed with None at its end: the padding the constructor
// gives a ragged list of rows by itself (a missing value in the row's last
// columns), which pandas 3 deprecates. A None row becomes a row of None as
// wide as the widest (the constructor reads it as one missing value, padded).
// Rows as wide as the widest, and other rows that are not lists, are passed
// on as they are; the input is not changed.
inline py::list rows_completed(const py::list& rows) {
    Py_ssize_t widest = -1, narrowest = -1;
    for (py::handle row : rows) {
        if (!PyList_Check(row.ptr())) continue;
        Py_ssize_t n = PyList_GET_SIZE(row.ptr());
        if (widest < 0 || n > widest) widest = n;
        if (narrowest < 0 || n < narrowest) narrowest = n;
    }
    bool null_rows = false;  // pandas reads a None row as a row of one missing value
    for (py::handle row : rows) null_rows = null_rows || row.is_none();
    if (narrowest == widest && (!null_rows || widest == 1)) return rows;
    py::list out;
    for (py::handle row : rows) {
        if (row.is_none() && widest > 0) {
            py::list blank;
            while (static_cast<Py_ssize_t>(blank.size()) < widest) blank.append(py::none());
            out.append(blank);
            continue;
        }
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

// Several columns under one label are read as a table, not as a column, by
// any step that converts "the" column of that label. For each label of
// `watched` that more than one of `labels` equals, raises ValueError
// "Column label 'X' is repeated", followed by the labels the columns had
// before (`sources`, position by position) when relabelling made them alike.
template <class Watched>  // any range of C strings
void refuse_repeated_labels(const py::list& labels, const py::list& sources, const Watched& watched) {
    for (const char* w : watched) {
        py::str label(w);
        py::list from;
        bool renamed = false;
        for (size_t i = 0; i < labels.size(); ++i) {
            int eq = PyObject_RichCompareBool(labels[i].ptr(), label.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (!eq) continue;
            py::object source = sources[i];
            from.append(source);
            int same = PyObject_RichCompareBool(source.ptr(), label.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            renamed = renamed || !same;
        }
        if (from.size() < 2) continue;
        std::string message = "Column label " + to_text(py::repr(label)) + " is repeated";
        if (renamed) {
            message += " (from ";
            for (size_t i = 0; i < from.size(); ++i)
                message += (i ? ", " : "") + to_text(py::repr(from[i]));
            message += ")";
        }
        raise(PyExc_ValueError, message);
    }
}

}  // namespace tw
