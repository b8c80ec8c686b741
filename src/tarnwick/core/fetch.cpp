// Parsed HTML pages for the company endpoints.
#include <pybind11/pybind11.h>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {
tw::Module M;
}

PYBIND11_MODULE(fetch, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Parsed HTML pages, fetched through the shared session.";
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    m.attr("TIMEOUT") = 30.0;

    tw::def(m, "get_html", {tw::req("url", Kind::Str)},
            "Fetch a page and return its parsed document, or None when it cannot be had.",
            [](const tw::Args& a) -> py::object {
                try {
                    py::object text = M.get("fetch_html")(a[0], py::arg("timeout") = M.get("TIMEOUT"));
                    return tw::markup::soup(M, text);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    return py::none();
                }
            });
}
