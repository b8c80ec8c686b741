#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(stats, m) { m.doc() = "tarnwick.analysis.stats (not built yet)"; }
