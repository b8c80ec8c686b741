#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(serialkit, m) { m.doc() = "tarnwick.format.serialkit (not built yet)"; }
