// The market watch quote table: every listed symbol's quote, or one symbol's
// rows of it. The table comes back exactly as the page parser builds it (its
// own title-case labels, never normalised). Nothing here logs: every failure
// ends in None.
#include <pybind11/pybind11.h>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

// Handle through which the functions below look up get_quotewall, pandas and to_json by the names
// registered at module load.
tw::Module M;

// Discards the error and yields None. Used by both functions here so that failures end in None
// with nothing logged.
py::object silent_none(const py::error_already_set&) { return py::none(); }

// Fetches the whole quote table on each call, then keeps every row whose index label equals the
// upper-cased symbol. Two rows labelled "ABC" are both returned.
py::object symbol_quote(const tw::Args& a) {
    return tw::on_error(
        [&]() -> py::object {
            py::object market = M.get("get_quotewall")("dataframe");
            if (tw::road::is_empty(market)) return py::none();
            // Only the argument is upper-cased; the index labels are compared as the parser left
            // them.
            py::object key = a[0].attr("upper")();
            // index == key gives a boolean mask, which selects the matching rows.
            py::object rows = market[market.attr("index").attr("__eq__")(key)];
            if (tw::road::is_empty(rows)) return py::none();
            return tw::road::answer(M, rows, a[1]);
        },
        silent_none);
}

// Unlike the readers in the other endpoint files, this passes no messages, so a missing "data"
// member or missing columns produce no log line.
py::object quotewall_data(const py::dict& data) {
    return tw::on_error(
        [&]() -> py::object {
            py::object df = tw::readers::feed_table(M, data, nullptr);
            if (!df) return py::none();
            tw::readers::add_missing(M, df, {"SYMBOL", "CURRENT", "OPEN", "HIGH", "LOW", "VOLUME"}, nullptr);
            return df.attr("set_index")("SYMBOL");
        },
        silent_none);
}

const char* kQuotewallDoc =
    "Return the market watch quote table (indexed by \"Symbol\", the page parser's labels), or\n"
    "its records when format is \"json\"; None when the page yields no rows or anything fails.";

const char* kSymbolQuoteDoc =
    "Return the quote table's rows labelled symbol.upper(), or their records when format is\n"
    "\"json\"; None when no row matches or anything fails.";

const char* kDataDoc =
    "Return a feed payload's \"data\" records as a table indexed by \"SYMBOL\", with the columns\n"
    "CURRENT, OPEN, HIGH, LOW and VOLUME added (missing) where the records lack them; None when\n"
    "there is no \"data\" member or it cannot make a table.";

}  // namespace

PYBIND11_MODULE(quotewall, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "The market watch quote table and one symbol's quote.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    M.import_from("tarnwick.core.parsers", {"parse_quotewall_html"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_from("tarnwick.core.utils", {"get_sector_code_to_name_map"});

    // Only fetch and parse steps, with no check, beautify or log steps, so the parser's labels
    // come back unchanged.
    tw::def_road(m, M, "get_quotewall", {tw::road::format()}, kQuotewallDoc,
                 tw::Road()
                     .fetch("fetch_html", tw::road::page("QUOTEWALL_URL"), 30.0, 30)
                     .parse("parse_quotewall_html"));
    tw::def(m, "_parse_quotewall_data", {tw::req("data", Kind::Dict)}, kDataDoc,
            [](const tw::Args& a) { return quotewall_data(a[0]); });
    tw::def(m, "get_symbol_quote", {tw::req("symbol", Kind::Str), tw::road::format()}, kSymbolQuoteDoc,
            [](const tw::Args& a) { return symbol_quote(a); });
}
