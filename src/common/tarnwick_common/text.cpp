/*
 * Converts between Python str and UTF-8 std::string so that lone surrogates survive the round
 * trip, and raises Python exceptions from C++. utf8() tries the strict fast path first and falls
 * back to "surrogatepass" encoding. text() decodes with the same handler, so text(utf8(s)) equals
 * s. raise and raise_from set the interpreter's error and throw error_already_set for pybind11 to
 * pass on.
 */
#include "tarnwick_common/text.hpp"

namespace tw {

std::string utf8(py::handle str) {
    Py_ssize_t n = 0;
    // This fast path fails with UnicodeEncodeError on a str with lone surrogates. Any other
    // failure, such as a non-str, is rethrown as is.
    if (const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &n)) return std::string(s, static_cast<size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // The encode returns a new reference, so it is stolen rather than borrowed.
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str text(std::string_view utf8) {
    // "surrogatepass" turns the surrogate byte sequences made by utf8() back into code points.
    // Other invalid UTF-8 still raises.
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string to_text(py::handle o) { return utf8(py::str(o)); }

std::string repr(py::handle o) { return utf8(py::repr(o)); }

void raise(py::handle type, const std::string& message) {
    PyErr_SetObject(type.ptr(), text(message).ptr());
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, py::handle type, const std::string& message) {
    py::object value = cause.value();
    // Keeps the cause's traceback on its exception object, so the chained error still shows where
    // the cause came from.
    if (cause.trace()) PyException_SetTraceback(value.ptr(), cause.trace().ptr());
    PyErr_SetObject(type.ptr(), text(message).ptr());
    PyObject *exc = nullptr, *val = nullptr, *tb = nullptr;
    PyErr_Fetch(&exc, &val, &tb);
    // Normalizing makes `val` an exception instance, which PyException_SetCause and
    // PyException_SetContext need.
    PyErr_NormalizeException(&exc, &val, &tb);
    PyException_SetCause(val, value.inc_ref().ptr());  // each call takes one reference
    PyException_SetContext(val, value.inc_ref().ptr());
    // The chained error is put back as the current one before throwing, so pybind11 raises it.
    PyErr_Restore(exc, val, tb);
    throw py::error_already_set();
}

}  // namespace tw
