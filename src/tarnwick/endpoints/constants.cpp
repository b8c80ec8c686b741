// Addresses of the portal's pages and feeds.
//
// The portal's base address and the quote website's base address are the
// module settings PORTAL_BASE_URL and QUOTE_SITE_BASE_URL. Every address is
// built from them when it is asked for, so one assignment points the whole
// library at another host:
//     tarnwick.endpoints.constants.PORTAL_BASE_URL = "http://127.0.0.1:8080"
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// The page constants, each an address on the portal.
const std::vector<std::pair<const char*, const char*>> kPages = {
    {"QUOTEWALL_URL", "/market-watch"},
    {"BIDLADDER_URL", "/trading-board/REG/main"},
    {"SECTOR_SUMMARY_URL", "/sector-summary/sectorwise"},
    {"PERFORMERS_URL", "/performers"},
    {"INDICES_OVERVIEW_URL", "/indices"},
    {"HOMEPAGE_URL", "/"},
    {"HISTORICAL_URL", "/historical"},
};

std::string base(const char* setting) {
    py::object v = M.get(setting);
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(setting) + " must be text, got " + tw::type_name(v));
    std::string s = tw::to_text(v);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// One path segment, percent-encoded so that it can never change the path.
// "." and ".." survive the encoding and an HTTP client resolves them (and an
// empty segment names the parent), so those are refused. A text holding a
// lone surrogate has no UTF-8 form to encode: it names no symbol.
std::string segment(const py::object& text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        tw::raise(PyExc_ValueError, "Invalid symbol: " + tw::repr(text));
    }
    py::object quote = M.get("_quote");
    std::string s = tw::to_text(quote(text, py::arg("safe") = ""));
    if (s.empty() || s == "." || s == "..") tw::raise(PyExc_ValueError, "Invalid path segment: '" + s + "'");
    return s;
}

std::string portal(const std::string& path) { return base("PORTAL_BASE_URL") + path; }

}  // namespace

PYBIND11_MODULE(constants, m) {
    tw::Options options;
    M.attach(m);
    m.doc() =
        "Addresses of the portal's pages and feeds, built from PORTAL_BASE_URL and QUOTE_SITE_BASE_URL.\n\n"
        "A symbol or index code given to a builder is one percent-encoded path segment; \"\", \".\" and\n"
        "\"..\" are refused with ValueError.";
    M.set("_quote", py::module_::import("urllib.parse").attr("quote"));
    m.attr("PORTAL_BASE_URL") = "https://dps.invalid";
    m.attr("QUOTE_SITE_BASE_URL") = "https://quotes.invalid";

    tw::def(m, "portal_url", {tw::req("path", Kind::Str)},
            "Absolute address of a path on the portal (path starts with '/').",
            [](const tw::Args& a) { return py::object(tw::text(portal(a.str(0)))); });
    tw::def(m, "quote_site_url", {tw::req("path", Kind::Str)},
            "Absolute address of a path on the quote website (path starts with '/').",
            [](const tw::Args& a) { return py::object(tw::text(base("QUOTE_SITE_BASE_URL") + a.str(0))); });
    tw::def(m, "get_index_url", {tw::req("index_name", Kind::Str)},
            "Address of an index's constituents page.",
            [](const tw::Args& a) { return py::object(tw::text(portal("/indices/" + segment(a[0])))); });
    tw::def(m, "get_timeseries_intraday_url", {tw::req("symbol", Kind::Str)},
            "Address of a symbol's intraday feed.",
            [](const tw::Args& a) { return py::object(tw::text(portal("/timeseries/int/" + segment(a[0])))); });
    tw::def(m, "get_timeseries_eod_url", {tw::req("symbol", Kind::Str)},
            "Address of a symbol's end-of-day feed.",
            [](const tw::Args& a) { return py::object(tw::text(portal("/timeseries/eod/" + segment(a[0])))); });
    tw::def(m, "get_company_url", {tw::req("symbol", Kind::Str)},
            "Address of a company's page.",
            [](const tw::Args& a) { return py::object(tw::text(portal("/company/" + segment(a[0])))); });
    tw::def(m, "get_dividend_url", {tw::req("symbol", Kind::Str)},
            "Address of a symbol's dividend page on the quote website.", [](const tw::Args& a) {
                return py::object(
                    tw::text(base("QUOTE_SITE_BASE_URL") + "/quote/dov/" + segment(a[0]) + "/dividend/"));
            });

    // The page constants are computed on every read from the current base.
    m.attr("__getattr__") = py::cpp_function(
        [](py::str name) -> py::object {
            std::string n = tw::to_text(name);
            for (const auto& [key, path] : kPages)
                if (n == key) return tw::text(portal(path));
            tw::raise(PyExc_AttributeError, "module 'tarnwick.endpoints.constants' has no attribute '" + n + "'");
        },
        py::name("__getattr__"));
    m.attr("__dir__") = py::cpp_function(
        []() {
            py::list out(M.dict().attr("keys")());
            for (const auto& [key, path] : kPages) out.append(py::str(key));
            out.attr("sort")();
            return out;
        },
        py::name("__dir__"));
}
