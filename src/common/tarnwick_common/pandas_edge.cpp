#include "tarnwick_common/pandas_edge.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "tarnwick_common/pyutil.hpp"

namespace tw::edge {

namespace {

// The table's column labels, for membership tests by equality. A header of
// texts only (the usual one) is searched through its hash table; any other
// header (numbers, tuples of a multi-level header, mixed labels) is scanned
// with == while it is short.
struct Labels {
    py::object index;  // df.columns
    py::list list;     // its labels, when scanned
    bool scan = false;
    explicit Labels(py::handle df) : index(df.attr("columns")) {
        if (py::str(index.attr("inferred_type")).equal(py::str("string"))) return;
        if (py::len(index) <= 64) {
            list = index.attr("tolist")();
            scan = true;
        }
    }
    bool has(py::handle label) const {
        if (!scan) {
            int r = PySequence_Contains(index.ptr(), label.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        for (py::handle item : list) {
            if (item.ptr() == label.ptr()) return true;
            int r = PyObject_RichCompareBool(item.ptr(), label.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r == 1) return true;
        }
        return false;
    }
    std::string text() const { return tw::repr(scan ? py::object(list) : index.attr("tolist")()); }
};

// Building a Series through the public constructor, or reading a column
// through df[label], costs far more than the computation behind most results
// (under pandas 3 a column read alone outweighs most kernels). pandas' own
// internal routes (the ones its methods use) are taken where this pandas
// offers them and a probe at first use shows that they give, without a
// warning, what the public calls give; otherwise the public calls are used.
struct Internals {
    py::object pandas, from_array, from_mgr;
    py::handle frame_type;
    bool series_ok = false;   // SingleBlockManager.from_array + Series._from_mgr
    bool columns_ok = false;  // DataFrame._get_column_array
};

py::object series_by_internals(const Internals& in, py::handle values, py::handle index, py::handle name) {
    py::object mgr = in.from_array(values, index);
    py::list axes;
    axes.append(index);
    py::object s = in.from_mgr(mgr, axes);
    py::str key("_name");
    if (PyObject_GenericSetAttr(s.ptr(), key.ptr(), name.ptr()) < 0) throw py::error_already_set();
    return s;
}

// True when `check` returns true without raising or warning.
bool holds_quietly(const std::function<bool()>& check) {
    py::module_ warnings = py::module_::import("warnings");
    py::object recorder = warnings.attr("catch_warnings")(py::arg("record") = true);
    py::object caught = recorder.attr("__enter__")();
    bool ok = false;
    try {
        warnings.attr("simplefilter")("always");
        ok = check();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            recorder.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
    }
    recorder.attr("__exit__")(py::none(), py::none(), py::none());
    return ok && py::len(caught) == 0;
}

bool series_route_holds(const Internals& in) {
    return holds_quietly([&] {
        py::array_t<double> values(3);
        double* d = values.mutable_data();
        d[0] = 1.5;
        d[1] = std::numeric_limits<double>::quiet_NaN();
        d[2] = -2.0;
        py::list labels;
        for (const char* l : {"a", "b", "c"}) labels.append(py::str(l));
        py::object index = in.pandas.attr("Index")(labels, py::arg("name") = "key");
        py::object fast = series_by_internals(in, values, index, py::str("x"));
        py::object public_ = in.pandas.attr("Series")(values, py::arg("index") = index, py::arg("name") = "x",
                                                      py::arg("copy") = false);
        if (Py_TYPE(fast.ptr()) != Py_TYPE(public_.ptr())) return false;
        in.pandas.attr("testing").attr("assert_series_equal")(fast, public_);
        return true;
    });
}

bool column_route_holds(const Internals& in) {
    return holds_quietly([&] {
        py::dict columns;
        columns["a"] = py::make_tuple("x", "y");
        columns["b"] = py::make_tuple(0.5, 2.0);
        py::object frame = in.pandas.attr("DataFrame")(columns);
        py::object values = frame.attr("_get_column_array")(1);
        if (!py::isinstance<py::array>(values)) return false;
        auto a = py::array_t<double, py::array::forcecast>::ensure(values);
        return a && a.ndim() == 1 && a.size() == 2 && a.at(0) == 0.5 && a.at(1) == 2.0;
    });
}

Internals& internals() {
    static Internals* in = [] {
        auto* f = new Internals();
        f->pandas = py::module_::import("pandas");
        f->frame_type = py::object(f->pandas.attr("DataFrame")).release();
        try {
            f->from_array = py::module_::import("pandas.core.internals").attr("SingleBlockManager").attr("from_array");
            f->from_mgr = f->pandas.attr("Series").attr("_from_mgr");
            f->series_ok = series_route_holds(*f);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        f->columns_ok = column_route_holds(*f);
        return f;
    }();
    return *in;
}

py::object numpy_module() {
    static py::object* np = new py::object(py::module_::import("numpy"));
    return *np;
}

// The values of a Series (or array-like) as an array.
py::array raw_values(py::handle series) {
    py::object raw;
    if (py::hasattr(series, "to_numpy"))
        raw = series.attr("to_numpy")();
    else
        raw = numpy_module().attr("asarray")(series);
    if (!py::isinstance<py::array>(raw)) raw = numpy_module().attr("asarray")(raw);
    return py::reinterpret_borrow<py::array>(raw);
}

Floats contiguous(py::handle arr) {
    auto out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!out) throw py::type_error("Expected a column of numbers");
    return Floats{out};
}

// What the table library infers a column holds ("string", "datetime64",
// "integer", ...), missing values aside.
std::string inferred(py::handle values) {
    static py::object* infer = new py::object(py::module_::import("pandas").attr("api").attr("types").attr("infer_dtype"));
    std::string what = tw::to_text((*infer)(values, py::arg("skipna") = true));
    if (what == "categorical") return inferred(values.attr("cat").attr("categories"));
    return what;
}

// Prices are real numbers: text and dates are refused, as the table library's
// own arithmetic refuses them, rather than read as figures ("100" as 100.0, a
// date as its nanoseconds); so are truth values (True as a price of 1) and
// complex numbers (their imaginary part would be lost).
void require_numbers(py::handle series, py::handle label) {
    static const char* const kNumbers[] = {"integer", "floating", "mixed-integer-float", "decimal", "empty"};
    std::string what = inferred(series);
    for (const char* ok : kNumbers)
        if (what == ok) return;
    if (label) tw::raise(PyExc_TypeError, "Column '" + tw::to_text(label) + "' holds " + what + " values, not numbers");
    tw::raise(PyExc_TypeError, "Expected numbers, got " + what + " values");
}

// The column's values as float64. Plain number columns are taken as they
// are; any other column (nullable numbers, Python numbers in an object column,
// None) must hold numbers only and goes through the table library's own
// conversion, with missing values as NaN.
Floats floats_of(py::handle series, py::array arr, py::handle label) {
    const char kind = arr.dtype().kind();
    if (kind == 'f' || kind == 'i' || kind == 'u') return contiguous(arr);
    if (!series) series = arr;  // the values alone: what they hold is read from them
    require_numbers(series, label);
    if (py::hasattr(series, "to_numpy")) {
        return contiguous(series.attr("to_numpy")(py::arg("dtype") = "float64",
                                                  py::arg("na_value") = std::numeric_limits<double>::quiet_NaN()));
    }
    return contiguous(numpy_module().attr("asarray")(arr, py::arg("dtype") = "float64"));
}

}  // namespace

Floats series_floats(py::handle series) {
    py::array arr = raw_values(series);
    if (arr.ndim() != 1) throw py::value_error("Expected a one-dimensional column of numbers");
    return floats_of(series, arr, py::handle());
}

namespace {

// The values of the one column `label` names in a plain DataFrame, when they
// are plain numbers, read without building a Series; null otherwise (the
// label missing or naming several columns, another kind of column, a
// subclass of DataFrame), and the caller reads df[label].
py::object plain_column(py::handle df, py::handle label) {
    Internals& in = internals();
    if (!in.columns_ok || Py_TYPE(df.ptr()) != reinterpret_cast<PyTypeObject*>(in.frame_type.ptr())) return {};
    PyObject* loc = PyObject_CallMethod(df.attr("columns").ptr(), "get_loc", "O", label.ptr());
    if (!loc) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // df[label] raises the table library's own error
        return {};
    }
    py::object position = py::reinterpret_steal<py::object>(loc);
    if (!PyLong_CheckExact(position.ptr())) return {};
    py::object values = df.attr("_get_column_array")(position);
    if (!py::isinstance<py::array>(values)) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 1 || !(kind == 'f' || kind == 'i' || kind == 'u')) return {};
    return values;
}

}  // namespace

Floats column_floats(py::handle df, py::handle label) {
    py::object col;  // df[label], read only when the column is not plain numbers
    py::object values = plain_column(df, label);
    if (!values) {
        col = df[label];
        values = raw_values(col);
    }
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1) throw py::value_error("Column " + tw::repr(label) + " appears more than once in DataFrame");
    // The kernels read as many values from every column as the index has
    // rows: a column of any other length is refused before one runs.
    const size_t rows = py::len(df.attr("index"));
    if (static_cast<size_t>(arr.size()) != rows) {
        tw::raise(PyExc_ValueError, "Column '" + tw::to_text(label) + "' holds " + std::to_string(arr.size()) +
                                        " values for an index of " + std::to_string(rows) + " rows");
    }
    return floats_of(col, arr, label);
}

bool last_plain_value(py::handle df, py::handle label, double& out) {
    py::object values = plain_column(df, label);
    if (!values) return false;
    const py::ssize_t n = py::len(values);
    if (n == 0) return false;
    // the last value alone, converted as every column read converts it
    out = contiguous(values[py::slice(n - 1, n, 1)]).data()[0];
    return true;
}

py::array_t<double> new_buffer(size_t n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }

py::object make_series(py::handle pd, py::array_t<double> values, py::handle index, py::handle name) {
    const size_t labels = py::len(index);
    if (labels != static_cast<size_t>(values.size())) {
        throw py::value_error("An index of " + std::to_string(labels) + " labels for " +
                              std::to_string(values.size()) + " values");
    }
    Internals& in = internals();
    if (in.series_ok && pd.ptr() == in.pandas.ptr()) return series_by_internals(in, values, index, name);
    return pd.attr("Series")(values, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object price_column(py::handle df, py::handle column) {
    static const char* const kSearch[] = {"LDCP", "CURRENT", "CLOSE", "Close", "CLOSE", "Close", "close"};
    static std::vector<py::object>* labels = [] {
        auto* v = new std::vector<py::object>();
        for (const char* s : kSearch) v->push_back(py::str(s));
        return v;
    }();
    Labels columns(df);
    if (!column.is_none()) {
        if (!columns.has(column)) {
            tw::raise(PyExc_ValueError, "Column '" + tw::to_text(column) +
                                            "' not found in DataFrame. Available columns: " + columns.text());
        }
        return py::reinterpret_borrow<py::object>(column);
    }
    for (const py::object& label : *labels)
        if (columns.has(label)) return label;
    py::list expected;
    for (const py::object& label : *labels) expected.append(label);
    throw py::value_error("No close price column found. Available columns: " + columns.text() +
                          ". Expected one of: " + tw::repr(expected));
}

void require_columns(py::handle df, std::initializer_list<py::handle> names) {
    Labels columns(df);
    py::list missing;
    for (py::handle n : names)
        if (!columns.has(n)) missing.append(n);
    if (missing.empty()) return;
    throw py::value_error("Columns " + tw::repr(missing) + " not found in DataFrame. Available columns: " +
                          columns.text());
}

py::object ReturnSeries::get_index() {
    if (index) return index;
    switch (kept) {
        case kernels::Kept::AllRows:
            index = base;
            break;
        case kernels::Kept::FromSecond:
            index = base[py::slice(1, PY_SSIZE_T_MAX, 1)];
            break;
        case kernels::Kept::Positions: {
            py::array_t<int64_t> pos(static_cast<py::ssize_t>(positions.size()));
            if (!positions.empty())
                std::memcpy(pos.mutable_data(), positions.data(), positions.size() * sizeof(int64_t));
            index = base.attr("take")(pos);
            break;
        }
    }
    return index;
}

py::object ReturnSeries::to_series(py::handle pd) {
    py::array_t<double> buf = new_buffer(values.size());
    if (!values.empty()) std::memcpy(buf.mutable_data(), values.data(), values.size() * sizeof(double));
    return make_series(pd, buf, get_index(), name);
}

ReturnSeries returns_native(py::handle df, py::handle column, py::handle chooser) {
    py::object label = chooser ? chooser(df, column) : price_column(df, column);
    Floats prices = column_floats(df, label);
    kernels::Returns r = kernels::simple_returns(prices.data(), prices.size());
    ReturnSeries rs;
    rs.values = std::move(r.values);
    rs.kept = r.kept;
    rs.positions = std::move(r.positions);
    rs.base = df.attr("index");
    rs.name = label;
    return rs;
}

ReturnSeries returns_from_series(py::handle series) {
    ReturnSeries rs;
    Floats f = series_floats(series);
    rs.values.assign(f.data(), f.data() + f.size());
    rs.index = series.attr("index");
    rs.name = series.attr("name");
    return rs;
}

namespace {

bool same_labels(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    return py::cast<bool>(a.attr("equals")(b));
}

}  // namespace

void align_objects(py::handle pd, py::handle a, py::handle b, std::vector<double>& x, std::vector<double>& y) {
    py::list parts;
    parts.append(a);
    parts.append(b);
    py::object joined = pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("join") = "inner");
    py::object raw = joined.attr("to_numpy")(py::arg("dtype") = "float64");
    auto m = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!m) throw py::type_error("Expected returns of numbers to align");
    if (m.ndim() != 2 || m.shape(1) < 2) throw py::value_error("Expected two columns of returns to align");
    const size_t rows = static_cast<size_t>(m.shape(0)), cols = static_cast<size_t>(m.shape(1));
    const double* d = m.data();
    x.resize(rows);
    y.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
        x[i] = d[i * cols];
        y[i] = d[i * cols + 1];
    }
}

void align(py::handle pd, ReturnSeries& a, ReturnSeries& b, std::vector<double>& x, std::vector<double>& y) {
    bool same = false;
    if (a.size() == b.size()) {
        if (!a.index && !b.index && a.kept == b.kept &&
            (a.kept != kernels::Kept::Positions || a.positions == b.positions)) {
            same = same_labels(a.base, b.base);
        } else {
            same = same_labels(a.get_index(), b.get_index());
        }
    }
    if (same) {
        x = a.values;
        y = b.values;
        return;
    }
    align_objects(pd, a.to_series(pd), b.to_series(pd), x, y);
}

void check_window(py::handle pd, long long window) {
    if (window >= 0) return;
    pd.attr("Series")(py::arg("dtype") = "float64").attr("rolling")(window);
    throw py::value_error("window must be an integer 0 or greater");
}

void check_span(py::handle pd, long long span) {
    if (span >= 1) return;
    pd.attr("Series")(py::arg("dtype") = "float64").attr("ewm")(py::arg("span") = span);
    throw py::value_error("span must satisfy: span >= 1");
}

py::object np_float(double v) {
    static py::object* f64 = new py::object(numpy_module().attr("float64"));
    return (*f64)(v);
}

py::object fan_out(py::handle fn, py::handle tables, const std::vector<py::object>& rest) {
    py::dict out;
    for (py::handle item : py::iter(tables.attr("items")())) {
        py::object key = item[py::int_(0)];
        py::tuple args(rest.size() + 1);
        args[0] = item[py::int_(1)];
        for (size_t i = 0; i < rest.size(); ++i) args[i + 1] = rest[i];
        py::object value = py::reinterpret_steal<py::object>(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
        if (!value) throw py::error_already_set();
        out[key] = value;
    }
    return out;
}

ReturnSeries ReturnsSource::of(py::handle df, py::handle column) const {
    py::object f = returns_fn();
    if (f.ptr() != own_returns.ptr()) return returns_from_series(f(df, column));
    py::object c = chooser();
    return returns_native(df, column, c.ptr() == own_chooser.ptr() ? py::handle() : py::handle(c));
}

void ReturnsSource::aligned(py::handle pd, py::handle df1, py::handle df2, py::handle column,
                            std::vector<double>& x, std::vector<double>& y) const {
    if (is_dict(df1) || is_dict(df2)) {
        py::object f = returns_fn();
        py::object r1 = f(df1, column);
        py::object r2 = f(df2, column);
        align_objects(pd, r1, r2, x, y);
        return;
    }
    ReturnSeries a = of(df1, column);
    ReturnSeries b = of(df2, column);
    align(pd, a, b, x, y);
}

}  // namespace tw::edge
