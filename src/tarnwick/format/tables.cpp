// Table normalisation into the package's output vocabulary (upper-case
// labels, a SYMBOL index, numeric price and volume columns) and display
// formatting of numbers.
#include <pybind11/pybind11.h>

#include <cmath>
#include <iterator>
#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// Lower-case label -> output label; any other label is simply upper-cased.
const char* const kColumnMapping[][2] = {
    {"symbol", "SYMBOL"},   {"current", "CURRENT"},       {"open", "OPEN"},
    {"high", "HIGH"},       {"low", "LOW"},               {"close", "CLOSE"},
    {"volume", "VOLUME"},   {"change", "CHANGE"},         {"percent_change", "%CHANGE"},
    {"sector", "SECTOR"},   {"price", "PRICE"},           {"bid", "BID"},
    {"ask", "ASK"},         {"pe_ratio", "PE_RATIO"},     {"market_cap", "MARKET_CAP"},
    {"turnover", "TURNOVER"}, {"advances", "ADVANCES"},   {"declines", "DECLINES"},
    {"unchanged", "UNCHANGED"}, {"weight", "WEIGHT"},     {"contribution", "CONTRIBUTION"},
    {"timestamp", "TIMESTAMP"}, {"date", "DATE"},
};

// These are output labels, matched after renaming. Each one present is coerced to numbers, so text
// that does not parse becomes NaN.
const char* const kNumericColumns[] = {"CURRENT", "OPEN", "HIGH",  "LOW", "CLOSE",    "VOLUME", "CHANGE",
                                       "%CHANGE", "PRICE", "BID", "ASK", "PE_RATIO", "WEIGHT", "CONTRIBUTION"};
// Rounded only after the numeric conversion, so text values are rounded too.
const char* const kPercentageColumns[] = {"%CHANGE", "WEIGHT", "CONTRIBUTION"};
const char* const kVolumeColumns[] = {"VOLUME"};

// Display lists: each label gets exactly one formatter, since the three lists share no label.
const char* const kCurrencyDisplay[] = {"CURRENT", "OPEN", "HIGH", "LOW", "CLOSE", "PRICE", "BID", "ASK"};
const char* const kPercentageDisplay[] = {"%CHANGE", "WEIGHT", "CONTRIBUTION"};
const char* const kVolumeDisplay[] = {"VOLUME"};

bool truth(const py::object& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The membership test on the columns Index matches whole labels only.
bool has_column(const py::object& df, const char* label) {
    return truth(df.attr("columns").attr("__contains__")(label));
}

py::dict column_mapping() {
    py::dict mapping;
    for (const auto& pair : kColumnMapping) mapping[pair[0]] = pair[1];
    return mapping;
}

// ---- beautify_dataframe -------------------------------------------------------

py::list output_labels(const py::object& df) {
    // The mapping is built on the first call and never freed, so no py::dict destructor runs
    // during interpreter shutdown.
    static const py::dict* mapping = new py::dict(column_mapping());  // lives for the process
    py::list labels;
    for (py::handle label : df.attr("columns")) {
        // Each label must have lower() and upper(), so a non-text label raises. "Percent_Change"
        // lowers to "percent_change" and maps to "%CHANGE"; "Foo" is not in the table and becomes
        // "FOO".
        py::object lower = label.attr("lower")();
        py::object upper = label.attr("upper")();
        labels.append(mapping->attr("get")(lower, upper));
    }
    return labels;
}

// A number written with thousands separators: "1,234", "-12,345,678.50".
// (The same pattern text serves Python's `re` and the table library's string
// engines, so it keeps to syntax both read alike.)
const char* const kGrouped = R"([ \t\n\r\f\v]*[+-]?[0-9]{1,3}(?:,[0-9]{3})+(?:\.[0-9]*)?[ \t\n\r\f\v]*)";

py::object grouped_pattern() {
    // Compiled once per process and kept the same way as the mapping.
    static py::object* rx = new py::object(py::module_::import("re").attr("compile")(kGrouped));
    return *rx;
}

// Text cells lose the commas that group thousands ("1,234.50" -> "1234.50")
// so that they read as numbers; other text with commas ("12,5", "1,2,3")
// stays as it is and so becomes missing, and other cells and column types
// are untouched.
py::object without_separators(const py::object& column) {
    // Object columns are edited cell by cell; "string" dtype columns use the vectorised accessor
    // below. Example: " 1,234.5 " becomes " 1234.5 ", while "12,5" stays and later coerces to NaN.
    py::object types = M.get("pd").attr("api").attr("types");
    if (truth(types.attr("is_object_dtype")(column))) {
        py::list values = column.attr("tolist")();
        bool changed = false;
        py::str comma(",");
        py::object fullmatch = grouped_pattern().attr("fullmatch");
        for (size_t i = 0; i < values.size(); ++i) {
            // This is a borrowed reference; the values list keeps the cell alive.
            PyObject* v = PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
            if (!PyUnicode_Check(v)) continue;
            int has = PyUnicode_Contains(v, comma.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has || fullmatch(py::handle(v)).is_none()) continue;
            values[i] = py::reinterpret_borrow<py::object>(v).attr("replace")(",", "");
            changed = true;
        }
        // With nothing stripped, the original column is returned and no new Series is built.
        if (!changed) return column;
        // The index, name and object dtype are kept so that set_column lines the new values up
        // with the table's rows.
        return M.get("pd").attr("Series")(values, py::arg("index") = column.attr("index"),
                                          py::arg("name") = column.attr("name"), py::arg("dtype") = "object");
    }
    if (truth(types.attr("is_string_dtype")(column))) {
        py::object text = column.attr("str");
        // Missing cells give NA from fullmatch. fillna(false) and astype("bool") turn them into
        // False so the mask leaves them alone.
        py::object is_grouped = text.attr("fullmatch")(kGrouped).attr("fillna")(false).attr("astype")("bool");
        return column.attr("mask")(is_grouped, text.attr("replace")(",", "", py::arg("regex") = false));
    }
    return column;
}

py::object beautify(py::object df, const py::object& symbol) {
    // An empty table is returned without copying or renaming.
    if (truth(df.attr("empty"))) return df;
    py::object pd = M.get("pd");
    py::object out = df.attr("copy")();
    py::list before(out.attr("columns"));
    py::list labels = output_labels(out);
    tw::refuse_repeated_labels(labels, before, kNumericColumns);
    out.attr("columns") = labels;

    // The symbol acts only as a switch, non-empty text; its value is never written into the table.
    if (!symbol.is_none() && PyUnicode_GET_LENGTH(symbol.ptr()) > 0) {
        py::list names(out.attr("index").attr("names"));
        // An index that already has a SYMBOL level is kept. Otherwise a SYMBOL column replaces the
        // current index, which is dropped; failing that, the current index is renamed.
        if (!names.contains("SYMBOL")) {
            if (has_column(out, "SYMBOL"))
                out = out.attr("set_index")("SYMBOL");
            else
                out.attr("index").attr("name") = "SYMBOL";
        }
    }

    py::object to_numeric = pd.attr("to_numeric");
    for (const char* label : kNumericColumns) {
        if (!has_column(out, label)) continue;
        // Separators are stripped first so that "1,234" parses. Anything still unreadable becomes
        // NaN.
        tw::set_column(out, label, to_numeric(without_separators(out[label]), py::arg("errors") = "coerce"));
    }
    for (const char* label : kPercentageColumns) {
        if (!has_column(out, label)) continue;
        tw::set_column(out, label, out[label].attr("round")(2));
    }
    py::object is_float = pd.attr("api").attr("types").attr("is_float_dtype");
    for (const char* label : kVolumeColumns) {
        if (!has_column(out, label)) continue;
        py::object column = out[label];
        // Volumes are whole numbers of shares: a fractional value is rounded
        // to the nearest integer and an infinite one becomes missing, rather
        // than failing the whole table.
        if (truth(is_float(column))) {
            // NaN != inf is true, so NaN passes where() and stays missing. Rounding follows
            // NumPy's half-to-even rule, so 2.5 becomes 2.
            py::object finite = column.attr("abs")().attr("__ne__")(py::float_(INFINITY));
            column = column.attr("where")(finite).attr("round")();
        }
        // Int64 turns NaN into <NA>. Columns that are not float, including object columns of
        // integers, are cast as they are.
        tw::set_column(out, label, column.attr("astype")("Int64"));
    }
    return out;
}

// ---- display formatting -------------------------------------------------------

// float(value), or nullptr (error cleared) when float() refuses the value
// with a value or type error; other errors propagate.
py::object as_float(const py::object& value) {
    // float() also reads numeric text, so "12.5" is formatted like 12.5, while "abc" fails with
    // ValueError and comes back as text.
    PyObject* r = PyNumber_Float(value.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

py::object own_text(const py::object& value) {
    // Exact str values come back unchanged; other values go through str().
    if (PyUnicode_CheckExact(value.ptr())) return value;
    return py::str(value);
}

py::object formatted(const py::object& number, const char* spec) {
    PyObject* r = PyObject_Format(number.ptr(), py::str(spec).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object format_currency(const py::object& value) {
    py::object num = as_float(value);
    if (!num) return own_text(value);
    // Example: 1234.5 gives "1,234.50".
    return formatted(num, ",.2f");
}

py::object format_percentage(const py::object& value) {
    py::object num = as_float(value);
    if (!num) return own_text(value);
    // The value is taken as already in percent units and is not multiplied: 1.5 gives "1.50%".
    return py::str(formatted(num, ".2f")) + py::str("%");
}

py::object format_volume(const py::object& value) {
    py::object num = as_float(value);
    if (!num) return own_text(value);
    // Traces: 1500 is at least 1000, so 1500/1000 gives "1.5K". 999.9 truncates to 999, below
    // every size, giving "999". -5000 is below every size and gives "-5000". 2500000 gives "2.5M".
    double d = PyFloat_AsDouble(num.ptr());
    // NaN and the infinities have no integer form: shown as their text.
    if (std::isnan(d) || std::isinf(d)) return own_text(value);
    py::int_ whole = py::reinterpret_steal<py::int_>(PyLong_FromDouble(d));  // truncates toward zero
    if (!whole) throw py::error_already_set();
    static const struct {
        long long size;
        const char* suffix;
    } units[] = {{1000000000LL, "B"}, {1000000LL, "M"}, {1000LL, "K"}};
    // Sizes are tried from largest to smallest, so the first one the value reaches picks the
    // suffix.
    for (const auto& u : units) {
        py::int_ size(u.size);
        if (whole >= size) {
            PyObject* q = PyNumber_TrueDivide(whole.ptr(), size.ptr());
            if (!q) throw py::error_already_set();
            return py::str(formatted(py::reinterpret_steal<py::object>(q), ".1f")) + py::str(u.suffix);
        }
    }
    return py::str(whole);
}

// The cells a formatter receives from a column. A nullable or arrow-backed
// number column hands them over as its NumPy values, a missing cell as NaN
// (shown "nan"), as pandas 2 does in apply and pandas 3 no longer does; any
// other column hands over its cells as they are.
py::object display_cells(const py::object& column) {
    // A value without a dtype, such as a list, is handed over unchanged.
    if (!py::hasattr(column, "dtype")) return column;
    py::object pd = M.get("pd");
    py::object types = pd.attr("api").attr("types");
    py::object dtype = column.attr("dtype");
    // Only numeric extension dtypes are converted; NumPy dtypes and text columns keep their own
    // cells.
    if (!truth(types.attr("is_extension_array_dtype")(dtype)) || !truth(types.attr("is_numeric_dtype")(dtype)))
        return column;
    return pd.attr("Series")(column.attr("to_numpy")(), py::arg("index") = column.attr("index"),
                             py::arg("name") = column.attr("name"));
}

py::object format_dataframe_display(py::object df) {
    if (truth(df.attr("empty"))) return df;
    py::object out = df.attr("copy")();
    py::list labels(out.attr("columns"));
    tw::refuse_repeated_labels(labels, labels, kCurrencyDisplay);
    tw::refuse_repeated_labels(labels, labels, kPercentageDisplay);
    tw::refuse_repeated_labels(labels, labels, kVolumeDisplay);
    // The parameter labels shadows the outer list; inside, it is one of the display arrays.
    auto apply = [&](const char* const* labels, size_t n, const char* formatter) {
        // Formatters are taken by name from the module's exported functions, so each cell goes
        // through the Python-level wrapper.
        py::object fn = M.get(formatter);
        for (size_t i = 0; i < n; ++i) {
            if (!has_column(out, labels[i])) continue;
            tw::set_column(out, labels[i], display_cells(out[labels[i]]).attr("apply")(fn));
        }
    };
    // The three lists share no label, so the order of these calls does not change the result.
    apply(kCurrencyDisplay, std::size(kCurrencyDisplay), "format_currency");
    apply(kPercentageDisplay, std::size(kPercentageDisplay), "format_percentage");
    apply(kVolumeDisplay, std::size(kVolumeDisplay), "format_volume");
    return out;
}

}  // namespace

PYBIND11_MODULE(tables, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Table normalisation and display formatting.";

    M.import_module("pd", "pandas");
    M.import_from("loguru", {"logger"});

    // symbol may be None; beautify only tests it for non-empty text.
    tw::def(m, "beautify_dataframe", {tw::req("df", Kind::Any), tw::opt_none("symbol", Kind::Str)},
            "Return a copy of the table in the output vocabulary: upper-case column labels\n"
            "(\"percent_change\" becomes \"%CHANGE\"), the price and volume columns numeric,\n"
            "\"%CHANGE\", \"WEIGHT\" and \"CONTRIBUTION\" rounded to 2 decimals, \"VOLUME\" a nullable\n"
            "integer column. Given a symbol, the \"SYMBOL\" column (or else the index) becomes the\n"
            "index named \"SYMBOL\". An empty table is returned as it is.",
            [](const tw::Args& a) { return beautify(a[0], a[1]); });
    tw::def(m, "format_currency", {tw::req("value", Kind::Any)},
            "Format a number with thousands separators and 2 decimals (\"1,234.50\"); a value that\n"
            "is not a number comes back as its text.",
            [](const tw::Args& a) { return format_currency(a[0]); });
    tw::def(m, "format_percentage", {tw::req("value", Kind::Any)},
            "Format a number in percent units with 2 decimals and \"%\" (\"1.50%\"); a value that is\n"
            "not a number comes back as its text.",
            [](const tw::Args& a) { return format_percentage(a[0]); });
    tw::def(m, "format_volume", {tw::req("value", Kind::Any)},
            "Format a volume as an integer, or with one decimal and \"K\", \"M\" or \"B\" from a\n"
            "thousand up (\"1.5K\"); a value without an integer form comes back as its text.",
            [](const tw::Args& a) { return format_volume(a[0]); });
    tw::def(m, "format_dataframe_display", {tw::req("df", Kind::Any)},
            "Return a copy of the table with the price, percentage and volume columns formatted\n"
            "as display texts; an empty table is returned as it is.",
            [](const tw::Args& a) { return format_dataframe_display(a[0]); });
}
