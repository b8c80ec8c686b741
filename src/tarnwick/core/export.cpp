// Saving a table to a file as CSV, JSON records or Parquet.
#include <pybind11/pybind11.h>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

enum class Format { Csv, Json, Parquet, Unsupported };

Format format_of(const py::object& fmt) {
    if (PyUnicode_CompareWithASCIIString(fmt.ptr(), "csv") == 0) return Format::Csv;
    if (PyUnicode_CompareWithASCIIString(fmt.ptr(), "json") == 0) return Format::Json;
    if (PyUnicode_CompareWithASCIIString(fmt.ptr(), "parquet") == 0) return Format::Parquet;
    return Format::Unsupported;
}

bool truth(const py::object& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

void ensure_parent(const py::object& path) {
    py::object os_path = M.get("os").attr("path");
    py::object parent = os_path.attr("dirname")(os_path.attr("abspath")(path));
    if (truth(parent) && !truth(os_path.attr("exists")(parent)))
        M.get("os").attr("makedirs")(parent, py::arg("exist_ok") = true);
}

void write_parquet(const py::object& df, const py::object& path) {
    try {
        df.attr("to_parquet")(path, py::arg("index") = true);
    } catch (py::error_already_set& e) {
        // Only a missing engine is reported as such; every other failure
        // (a type the engine cannot store, an unwritable file) keeps its own
        // error.
        if (!e.matches(PyExc_ImportError)) throw;
        py::raise_from(e, PyExc_RuntimeError, "Parquet export requires 'pyarrow' or 'fastparquet'");
        throw py::error_already_set();
    }
}

py::object save_dataframe(const py::object& df, const py::object& path, const py::object& format) {
    if (df.is_none() || truth(df.attr("empty"))) throw py::value_error("No data to save (empty DataFrame)");
    py::object fmt = PyUnicode_GET_LENGTH(format.ptr()) == 0 ? py::str("csv") : format.attr("lower")();
    Format kind = format_of(fmt);
    // Refused before anything touches the disk.
    if (kind == Format::Unsupported) {
        py::object message = py::str("Unsupported format: ") + format;
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // "~" is expanded once, and that one path serves the directories, the
    // write and the result alike.
    py::object os_path = M.get("os").attr("path");
    py::object target = os_path.attr("abspath")(os_path.attr("expanduser")(path));
    M.get("_ensure_parent")(target);
    switch (kind) {
        case Format::Csv:
            df.attr("to_csv")(target, py::arg("index") = true);
            break;
        case Format::Json:
            // Named index levels (symbols, dates, keys) are kept as the
            // leading fields of each row object; an unnamed index is left out.
            tw::with_named_levels_as_columns(df).attr("to_json")(target, py::arg("orient") = "records",
                                                                  py::arg("date_format") = "iso");
            break;
        case Format::Parquet:
            write_parquet(df, target);
            break;
        case Format::Unsupported:
            break;
    }
    return target;
}

}  // namespace

PYBIND11_MODULE(export, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Saving tables to files as CSV, JSON or Parquet.";

    M.import_module("os", "os");
    M.import_module("pd", "pandas");

    tw::def(m, "save_dataframe",
            {tw::req("df", Kind::Any), tw::req("path", Kind::Str), tw::opt("format", Kind::Str, py::str("csv"))},
            "Save a table to path as \"csv\" (row index included), \"json\" (an array of row objects,\n"
            "ISO dates, a named row index as the leading fields) or \"parquet\" (row index stored; needs pyarrow or\n"
            "fastparquet), in any capitalisation; a leading \"~\" is expanded and missing parent directories\n"
            "are created. Returns the file's absolute path.",
            [](const tw::Args& a) { return tw::expect_str(save_dataframe(a[0], a[1], a[2])); });
    tw::def(m, "_ensure_parent", {tw::req("path", Kind::Str)},
            "Create the missing parent directories of path.", [](const tw::Args& a) {
                ensure_parent(a[0]);
                return py::object(py::none());
            });
}
