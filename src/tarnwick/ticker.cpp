// One exchange symbol (a company ticker or an index code) and everything the
// portal says about it. A DOVTicker keeps nothing but its symbol: every
// member reads its source afresh (the fetching layer's response cache aside).
#include <pybind11/pybind11.h>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

tw::Param self() { return tw::req("self", Kind::Any); }

py::object init(const tw::Args& a) {
    py::setattr(a[0], "symbol", a[1].attr("upper")().attr("strip")());
    return py::none();
}

const char* kClassDoc =
    "Per-symbol access to the portal: quote-table rows, order book, index members, price\n"
    "history, fundamentals, sector peers, dividends, announcements and the company-page\n"
    "snapshot. Holds only the symbol (upper-cased and stripped); nothing is cached.";

}  // namespace

PYBIND11_MODULE(ticker, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "The per-symbol facade DOVTicker (also bound as Ticker).";

    M.import_module("pd", "pandas");
    M.import_from("tarnwick.core.errors", {"DOVNotFoundError", "DOVScopeError"});
    M.import_from("tarnwick.core.utils", {"normalize_symbol"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.endpoints.constants", {"get_index_url"});
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    M.import_from("tarnwick.core.parsers",
                  {"parse_quotewall_html", "parse_bidladder_html", "parse_index_constituents_html"});
    M.import_from("tarnwick.endpoints.timeseries", {"get_history", "get_intraday"});
    M.import_from("tarnwick.endpoints.historical", {"get_historical_data"});
    M.import_from("tarnwick.endpoints.sectors", {"get_sector_summary"});
    M.import_from("tarnwick.endpoints.firmledger", {"get_firmledger"});
    M.import_from("tarnwick.endpoints.announcements", {"get_announcements"});
    M.import_from("tarnwick.endpoints.snapshot", {"get_snapshot"});

    py::object cls = tw::plain_class(m, "DOVTicker", kClassDoc);
    tw::add_method(cls, "__init__", {self(), tw::req("symbol", Kind::Str)},
                   "Keep the symbol upper-cased and stripped; nothing is fetched.", init);

    m.attr("DOVTicker") = cls;
    m.attr("Ticker") = cls;
}
