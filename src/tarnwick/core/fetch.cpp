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

    // A page refused for what it holds (tables or elements nested past the
    // limits) raises its reason, which every caller logs; any other failure
    // is None.
    tw::def(m, "get_html", {tw::req("url", Kind::Str)},
            "Fetch a page and return its parsed document, or None when it cannot be had. A page whose\n"
            "tables or elements nest too deep raises ValueError.",
            [](const tw::Args& a) -> py::object {
                auto or_none = [](auto&& step) -> py::object {
                    try {
                        return step();
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        return py::none();
                    }
                };
                py::object text = or_none([&] {
                    return tw::markup::decoded(M.get("fetch_html")(a[0], py::arg("timeout") = M.get("TIMEOUT")));
                });
                if (text.is_none()) return text;
                py::object page = tw::markup::closed(text);
                return or_none([&] { return M.get("BeautifulSoup")(page, "html.parser"); });
            });
}
