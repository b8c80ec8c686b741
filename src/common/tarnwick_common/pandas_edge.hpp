// The pandas edge of the analysis modules: reading price tables into float64
// buffers and handing results back as pandas objects with the input's index,
// the price-column choice, the column checks, returns and their alignment,
// and the dict fan-out. The numbers themselves are computed by kernels.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarnwick_common/kernels.hpp"

namespace py = pybind11;

namespace tw::edge {

// A contiguous float64 copy or view of a one-dimensional column.
struct Floats {
    py::array_t<double> arr;
    const double* data() const { return arr.data(); }
    size_t size() const { return static_cast<size_t>(arr.size()); }
};

// `df[label]` as float64 (numbers only; missing values become NaN). Errors of
// the table library (text in the column) propagate.
Floats column_floats(py::handle df, py::handle label);
// Any Series (or array-like) as float64.
Floats series_floats(py::handle series);
// The last value of `df[label]` read straight from a plain column of numbers
// (no Series is built): true with `out` set, or false when the column is not
// plain numbers or holds no value, and the caller reads df[label] itself.
bool last_plain_value(py::handle df, py::handle label, double& out);

// A new float64 buffer of n values, to be filled and handed to make_series.
py::array_t<double> new_buffer(size_t n);
// A Series over `values` (taken without copying) with the given index and name
// (None for no name). `pd` is the pandas module the caller has bound.
py::object make_series(py::handle pd, py::array_t<double> values, py::handle index, py::handle name);

// The choice of a table's price column: the explicit `column` when the table
// has it, else the first of LDCP, CURRENT, CLOSE, Close, close; ValueError
// otherwise.
py::object price_column(py::handle df, py::handle column);

// ValueError naming every label of `names` that the table lacks, in order.
void require_columns(py::handle df, std::initializer_list<py::handle> names);

// Returns of a table, before they become a Series: the values, the label of
// the price column, and where their index comes from.
struct ReturnSeries {
    std::vector<double> values;
    py::object name = py::none();
    py::object index;  // the ready index, or null while derived from `base`
    py::object base;   // the table's index
    kernels::Kept kept = kernels::Kept::FromSecond;
    std::vector<int64_t> positions;

    size_t size() const { return values.size(); }
    const double* data() const { return values.data(); }
    py::object get_index();  // materialises (and keeps) the index
    py::object to_series(py::handle pd);
};

// Simple returns of the table's price column, the column chosen by
// `chooser(df, column)`, or natively when `chooser` is null.
ReturnSeries returns_native(py::handle df, py::handle column, py::handle chooser);
// The returns a replaced `returns` function gave back, as a ReturnSeries.
ReturnSeries returns_from_series(py::handle series);

// Two return series joined on their index labels (inner join, rows in the
// order of the first); `pd` performs the join when the labels differ.
void align(py::handle pd, ReturnSeries& a, ReturnSeries& b, std::vector<double>& x, std::vector<double>& y);
// The same join for arbitrary objects (the table library raises for those it
// cannot join).
void align_objects(py::handle pd, py::handle a, py::handle b, std::vector<double>& x, std::vector<double>& y);

// How a module reaches `returns`: the function bound now, the library's own
// one, and (looked up only when needed) the price-column chooser bound now
// and the library's own chooser. Where the bound names still hold the
// library's own functions the returns are computed natively; a replaced one
// is called as it is.
struct ReturnsSource {
    std::function<py::object()> returns_fn;
    py::handle own_returns;
    std::function<py::object()> chooser;
    py::handle own_chooser;

    ReturnSeries of(py::handle df, py::handle column) const;
    // Both tables' returns joined on their labels; a dict in place of a table
    // goes to the table library's join, which refuses it.
    void aligned(py::handle pd, py::handle df1, py::handle df2, py::handle column, std::vector<double>& x,
                 std::vector<double>& y) const;
};

// Window lengths the table library refuses (a negative rolling window, an
// exponential span below 1) raise its own error, through `pd`.
void check_window(py::handle pd, long long window);
void check_span(py::handle pd, long long span);

// A scalar result: the numeric library's float64.
py::object np_float(double v);

// A new dict {key: fn(value, *rest)} in the input's iteration order.
py::object fan_out(py::handle fn, py::handle tables, const std::vector<py::object>& rest);
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }

}  // namespace tw::edge
