#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(parse, m) { m.doc() = "tarnwick.core.parse (not built yet)"; }
