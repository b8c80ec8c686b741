#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(parsers, m) { m.doc() = "tarnwick.core.parsers (not built yet)"; }
