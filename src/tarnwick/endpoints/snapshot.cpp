// A company's snapshot: the stats of every tab panel of its portal page
// ("/company/<SYMBOL>"), keyed by the tab's name ("REG", "FUT", ...), each read
// with the shared stats-panel extractor. Tabs without stats (financials,
// announcements) are left out.
//
// A tab's name comes from the page and picks its panel in a CSS selector, so
// it is written there as an escaped identifier: no name can change what the
// selector matches.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::say;

namespace {

tw::Module M;

const char* const kPanels = ".tabs__panel[data-name]";

bool truth(const py::object& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// {tab name: {label: value}} of the page's tab panels, in page order; a name
// that repeats keeps its first panel. None when no panel has stats.
//
// Each tab is read from the first panel of its name, as extract_stats_items
// finds it with the tab's selector. While the extractor is the library's own,
// the panels are picked from one pass over the page's panels rather than one
// search of the page per tab, and a panel read once is not read again; a
// replaced extractor is called with the selector for every tab, as it always
// was. Each panel's reading holds the panels inside it, so their nesting is
// held to the limit before any is read.
py::object snapshot_html(const py::object& soup) {
    return tw::readers::guarded(M, "Error parsing company snapshot: ", [&]() -> py::object {
        py::dict tabs;
        py::object escape = M.get("_css_escape");
        py::object extract = M.get("extract_stats_items");
        py::list panels = soup.attr("select")(kPanels);
        tw::readers::check_nested(soup, tw::readers::listed(panels), "Elements of class 'tabs__panel'");

        // The first panel of each name; a name that is not text, or a
        // document object of the caller's own, leaves every tab to the
        // selector.
        py::dict first;
        bool by_name = tw::readers::is_parsed_tag(soup) && M.is_own({"extract_stats_items", "_css_escape"});
        for (py::handle panel : panels) {
            py::object name = panel.attr("get")("data-name");
            if (!PyUnicode_Check(name.ptr())) by_name = false;
            if (!by_name) break;
            if (!first.contains(name)) first[name] = panel;
        }
        py::object parse = M.get("_parse");
        tw::readers::Once read;  // a panel's stats, or the text of its failure
        for (py::handle panel : panels) {
            py::object name = panel.attr("get")("data-name");
            if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
            if (tabs.contains(name)) continue;
            py::object items;
            if (!by_name) {
                py::object selector = py::str(".tabs__panel[data-name=") + escape(name) + py::str("]");
                items = extract(soup, selector);
            } else {
                // escaping writes U+0000 as U+FFFD, so that is the name the
                // selector matches; every other character stays
                py::object target = first.attr("get")(name.attr("replace")(py::str("\0", 1), "\ufffd"));
                if (target.is_none()) continue;  // the selector picks no panel: no stats
                py::object outcome = read(target, [&]() -> py::object {
                    return tw::on_error([&]() -> py::object { return parse.attr("_stats_items_of")(target); },
                                        [](const py::error_already_set& e) -> py::object {
                                            return tw::text(tw::error_text(e));
                                        });
                });
                if (PyUnicode_Check(outcome.ptr())) {  // logged as the extractor logs it, each time
                    parse.attr("logger").attr("error")(py::str("Error extracting stats items: ") + outcome);
                    continue;
                }
                items = outcome.attr("copy")();
            }
            if (PyDict_Check(items.ptr()) && PyDict_GET_SIZE(items.ptr()) > 0) tabs[name] = items;
        }
        if (tabs.empty()) return py::none();
        return std::move(tabs);
    });
}

py::object get_snapshot(const tw::Args& a) {
    static const std::vector<std::string> names = {"symbol", "format"};
    tw::Call call(M, names, a);
    std::string symbol = tw::to_text(a[0]);
    return tw::on_error(
        [&]() -> py::object {
            if (!tw::road::validated_symbol("symbol", "validated", true)(call)) return py::none();
            py::object validated = call.get("validated");
            say(M, "info", "Fetching snapshot data for " + symbol);
            py::object url = M.get("_constants").attr("get_company_url")(validated);
            py::object soup = M.get("get_html")(url);
            if (!truth(soup)) {
                say(M, "error", "Failed to fetch snapshot data for " + symbol);
                return py::none();
            }
            py::object tabs = M.get("_parse_snapshot_html")(soup);
            if (!PyDict_Check(tabs.ptr()) || PyDict_GET_SIZE(tabs.ptr()) == 0) {
                say(M, "warning", "No snapshot data parsed for " + symbol);
                return py::none();
            }
            say(M, "info", "Successfully fetched snapshot data for " + symbol + ": " +
                               std::to_string(PyDict_GET_SIZE(tabs.ptr())) + " tabs");
            return tabs;
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error fetching snapshot data for " + symbol + ": " + tw::error_text(e));
            return py::none();
        });
}

const char* kGetterDoc =
    "Return {tab name: {stats label: cleaned value}} for the tab panels of a company's page\n"
    "(\"REG\" first on the portal), in page order; tabs without stats are left out. The dict is\n"
    "the answer for every format. None when the symbol is refused, the page cannot be had or\n"
    "holds no stats, or anything fails.";

const char* kParserDoc =
    "Parse a company page into {tab name: {stats label: cleaned value}}; None when no tab panel\n"
    "holds stats, or parsing fails.";

}  // namespace

PYBIND11_MODULE(snapshot, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "A company's snapshot: the stats of every tab of its portal page.";

    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetch", {"get_html"});
    M.import_from("tarnwick.core.parse", {"extract_stats_items"});
    M.import_module("_parse", "tarnwick.core.parse");
    M.import_from("tarnwick.core.utils", {"validate_symbol"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.set("_css_escape", py::module_::import("soupsieve").attr("escape"));
    M.keep_own({"extract_stats_items", "_css_escape"});

    tw::def(m, "get_snapshot", {tw::req("symbol", Kind::Str), tw::opt("format", Kind::Str, py::str("dict"))},
            kGetterDoc, get_snapshot);
    tw::def(m, "_parse_snapshot_html", {tw::req("soup", Kind::Any)}, kParserDoc,
            [](const tw::Args& a) { return snapshot_html(a[0]); });
}
