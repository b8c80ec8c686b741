#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tables, m) { m.doc() = "tarnwick.format.tables (not built yet)"; }
