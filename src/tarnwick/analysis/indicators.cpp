#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(indicators, m) { m.doc() = "tarnwick.analysis.indicators (not built yet)"; }
