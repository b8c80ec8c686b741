// Error kinds of the package. Each is built from one message text.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// This creates a direct subclass of Exception with a dotted qualified name and stores it on the
// module.
void add_error(py::module_& m, const char* name, const char* doc) {
    std::string qualified = std::string("tarnwick.core.errors.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, PyExc_Exception, nullptr);
    // A null result means Python already holds the error, so that error is raised again.
    if (!type) throw py::error_already_set();
    // The steal takes ownership of the new reference, and the module attribute holds it.
    m.attr(name) = py::reinterpret_steal<py::object>(type);
}

}  // namespace

PYBIND11_MODULE(errors, m) {
    m.doc() = "Error kinds raised by tarnwick.";
    // All four kinds share the same base and are used only by name.
    add_error(m, "PSXHTTPError", "The portal could not be reached, or answered with an HTTP error status.");
    add_error(m, "DOVTimeoutError", "A request to the portal timed out.");
    add_error(m, "DOVNotFoundError", "The requested data is not available.");
    add_error(m, "DOVScopeError", "The request is outside what the object supports.");
}
