// Tables to JSON-ready values: records, indented JSON text, API envelopes,
// and a recursive clean-up of nested data.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

// Functions reach shared imports (pd, json, datetime, date, logger) through M by name, and
// to_json_string and format_json_for_api call to_json through M as well, not through the C++
// function below.
tw::Module M;

// Date-time cells and a DatetimeIndex become plain texts in this form, to the second and without a
// zone, before pandas writes JSON. Its iso date format therefore never applies to them.
const char* const kStamp = "%Y-%m-%d %H:%M:%S";

// The match is exact and case-sensitive. Any other orient, such as "index" or "split", counts as a
// non-records orient.
bool is_records(const py::object& orient) { return PyUnicode_CompareWithASCIIString(orient.ptr(), "records") == 0; }

// The empty result has the shape that orient produces: a list of records for "records", a mapping
// otherwise.
py::object empty_result(const py::object& orient) {
    if (is_records(orient)) return py::list();
    return py::dict();
}

// PyObject_IsTrue returns -1 when truth is undefined, for example on a multi-row Series, and that
// is raised rather than read as true.
bool truth(const py::object& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

void log_error(const char* prefix, const py::error_already_set& e) {
    M.get("logger").attr("error")(tw::text(std::string(prefix) + tw::error_text(e)));
}

// The caller's table is never touched because all changes go to a copy. For "records", the named
// index levels become columns so each record keeps them. The text pandas writes goes back through
// json.loads, so the result is plain dicts, lists and None, with NaN written as null.
py::object convert(const py::object& df, const py::object& orient) {
    py::object pd = M.get("pd");
    py::object df_copy = df.attr("copy")();
    if (is_records(orient)) df_copy = tw::with_named_levels_as_columns(df_copy);
    py::object is_datetime = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
    // The labels are copied first because set_column replaces columns during the loop.
    py::list labels(df_copy.attr("columns"));
    for (py::handle col : labels) {
        py::object column = df_copy[col];
        if (truth(is_datetime(column))) tw::set_column(df_copy, col, column.attr("dt").attr("strftime")(kStamp));
    }
    py::object index = df_copy.attr("index");
    // Only a DatetimeIndex is rewritten; other index types reach to_json as they are.
    if (py::isinstance(index, pd.attr("DatetimeIndex"))) df_copy.attr("index") = index.attr("strftime")(kStamp);
    py::object text = df_copy.attr("to_json")(py::arg("orient") = orient, py::arg("date_format") = "iso");
    return M.get("json").attr("loads")(text);
}

py::object to_json(const py::object& df, const py::object& orient) {
    // An empty table returns early, so it is neither converted nor logged.
    if (truth(df.attr("empty"))) return empty_result(orient);
    return tw::on_error([&] { return convert(df, orient); },
                        [&](const py::error_already_set& e) {
                            log_error("Error converting DataFrame to JSON: ", e);
                            return empty_result(orient);
                        });
}

py::object to_json_string(const py::object& df, const py::object& orient, const py::object& indent) {
    return tw::on_error(
        [&]() -> py::object {
            // to_json catches its own failures and returns [] or {}. So "{}" below comes from the
            // dump or the lookup failing, and is the same text for every orient.
            py::object data = M.get("to_json")(df, orient);
            return M.get("json").attr("dumps")(data, py::arg("indent") = indent, py::arg("ensure_ascii") = false);
        },
        [](const py::error_already_set& e) -> py::object {
            log_error("Error converting DataFrame to JSON string: ", e);
            return py::str("{}");
        });
}

py::object now_iso() { return M.get("datetime").attr("now")().attr("isoformat")(); }

py::object format_json_for_api(const py::object& df) {
    return tw::on_error(
        [&]() -> py::object {
            // Records are forced so that "data" is a list and "count" is its number of rows.
            py::object records = M.get("to_json")(df, py::arg("orient") = "records");
            py::dict envelope;
            envelope["status"] = "success";
            envelope["data"] = records;
            envelope["count"] = py::len(records);
            envelope["timestamp"] = now_iso();
            // Only a missing attrs attribute (AttributeError) leaves "metadata" out. Any other
            // error from the probe goes to the error envelope.
            bool has_attrs = true;
            try {
                df.attr("attrs");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                has_attrs = false;
            }
            if (has_attrs) envelope["metadata"] = df.attr("attrs");
            return std::move(envelope);
        },
        [](const py::error_already_set& e) -> py::object {
            // The message is built from the error before logging.
            py::str message = tw::text(tw::error_text(e));
            log_error("Error formatting DataFrame for API: ", e);
            py::dict envelope;
            envelope["status"] = "error";
            envelope["message"] = message;
            envelope["data"] = py::list();
            envelope["count"] = 0;
            envelope["timestamp"] = now_iso();
            return std::move(envelope);
        });
}

// Recursion depth is bounded by the interpreter's limit (RecursionError), so
// deeply nested or self-referencing data cannot overflow the C++ stack.
class Depth {
public:
    // At the interpreter's limit this raises RecursionError. The destructor then does not run, so
    // each leave is paired only with an enter that succeeded.
    Depth() {
        if (Py_EnterRecursiveCall(" while cleaning JSON data")) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// Dict keys are kept as they are and only values are cleaned. Dict and list subclasses come back
// as a plain dict or list. Example: {"a": [1, nan, datetime(2020, 1, 2)]} becomes {"a": [1, None,
// "2020-01-02T00:00:00"]}.
py::object clean_json_data(const py::object& data, const py::object& isna, const py::object& dt_types) {
    Depth depth;
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (py::handle pair : data.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object key = kv[0];
            out[key] = clean_json_data(kv[1], isna, dt_types);
        }
        return std::move(out);
    }
    if (PyList_Check(data.ptr())) {
        py::list out;
        for (py::handle item : data) out.append(clean_json_data(py::reinterpret_borrow<py::object>(item), isna, dt_types));
        return std::move(out);
    }
    // The missing test runs before the date test, so a NaT comes back as None rather than as ISO
    // text.
    if (truth(isna(data))) return py::none();
    int is_dt = PyObject_IsInstance(data.ptr(), dt_types.ptr());
    if (is_dt < 0) throw py::error_already_set();
    // dt_types holds datetime and date, so both kinds become ISO texts.
    if (is_dt) return data.attr("isoformat")();
    return data;
}

// `indent` takes any number (converted like int()); None, text and other
// objects are refused as "expected int".
py::object indent_arg(const py::object& value) {
    PyObject* o = value.ptr();
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Types that give an index, float or int conversion count as numbers, such as Decimal or NumPy
    // scalars. bool passes as a PyLong.
    bool number = PyLong_Check(o) || PyFloat_Check(o) || (nb && (nb->nb_index || nb->nb_float || nb->nb_int));
    if (value.is_none() || PyUnicode_Check(o) || PyBytes_Check(o) || !number) tw::raise_arg_type("indent", "int", o);
    return tw::check_kind(tw::req("indent", Kind::Int), value);
}

}  // namespace

PYBIND11_MODULE(serialkit, m) {
    tw::Options options;
    M.attach(m);
    m.doc() =
        "JSON conversion utilities for Tarnwick library.\n\n"
        "Provides functions to convert DataFrames to clean JSON format.";

    M.import_module("pd", "pandas");
    M.import_module("json", "json");
    // datetime and date are the class objects: now_iso calls datetime.now, and clean_json_data
    // tests against both.
    M.import_from("datetime", {"datetime", "date"});
    M.import_from("loguru", {"logger"});

    tw::def(m, "to_json", {tw::req("df", Kind::Any), tw::opt("orient", Kind::Str, py::str("records"))},
            "to_json(df, orient='records')\n--\n\n"
            "Convert DataFrame to clean JSON format.\n\n"
            "With orient \"records\": one mapping per row, keyed by column label; the levels of a\n"
            "named row index lead each record, an unnamed index is left out. Date-times become\n"
            "\"%Y-%m-%d %H:%M:%S\" texts and missing values None. An empty table, or a failed\n"
            "conversion (logged), gives [] for \"records\" and {} for other orients.",
            [](const tw::Args& a) { return to_json(a[0], a[1]); });
    tw::def(m, "to_json_string",
            {tw::req("df", Kind::Any), tw::opt("orient", Kind::Str, py::str("records")),
             tw::opt("indent", Kind::Any, py::int_(2))},
            "to_json_string(df, orient='records', indent=2)\n--\n\n"
            "Convert DataFrame to JSON string.\n\n"
            "The records of to_json written as indented JSON text (non-ASCII kept); \"{}\" on failure.",
            [](const tw::Args& a) {
                // indent is checked before any conversion, so a bad indent raises instead of
                // producing "{}".
                return tw::expect_str(to_json_string(a[0], a[1], indent_arg(a[2])));
            });
    tw::def(m, "format_json_for_api", {tw::req("df", Kind::Any)},
            "format_json_for_api(df)\n--\n\n"
            "Format DataFrame as API response JSON.\n\n"
            "Returns {\"status\": \"success\", \"data\", \"count\", \"timestamp\", \"metadata\"}, or on failure\n"
            "{\"status\": \"error\", \"message\", \"data\": [], \"count\": 0, \"timestamp\"}.",
            [](const tw::Args& a) { return tw::expect_dict(format_json_for_api(a[0])); });
    tw::def(m, "clean_json_data", {tw::req("data", Kind::Any)},
            "clean_json_data(data)\n--\n\n"
            "Clean JSON data by handling NaN values and other issues.\n\n"
            "Dicts and lists are rebuilt with their items cleaned; missing values (None, NaN, NaT)\n"
            "become None and dates ISO texts; anything else is returned unchanged.",
            [](const tw::Args& a) {
                // isna and the date types are looked up once per call and passed down the
                // recursion.
                py::object isna = M.get("pd").attr("isna");
                py::tuple dt_types = py::make_tuple(M.get("datetime"), M.get("date"));
                return clean_json_data(a[0], isna, dt_types);
            });
}
