#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(performance, m) { m.doc() = "tarnwick.analysis.performance (not built yet)"; }
