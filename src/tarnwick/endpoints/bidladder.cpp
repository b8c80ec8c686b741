// The regular board's trading page: every symbol's best bid and offer (or one
// symbol's), and the directory of all symbols with their names and tags.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::say;

namespace {

tw::Module M;

// The order book keeps the rows of one symbol when one is given.
py::object one_symbol(tw::Call& c, py::object df) {
    // With no symbol, or an empty one, the whole board is kept.
    py::object symbol = c.get("symbol");
    if (symbol.is_none() || py::len(symbol) == 0) return df;
    std::string text = tw::to_text(symbol);
    try {
        // Rows are picked by comparing the index with symbol.upper(), so "ogdc" finds the rows of
        // "OGDC".
        py::object rows = df[df.attr("index").attr("__eq__")(symbol.attr("upper")())];
        // When no row matches, a warning is logged and an empty object is returned instead of a
        // table.
        if (tw::road::is_empty(rows)) {
            say(M, "warning", "No order book data found for symbol " + text);
            return py::object();
        }
        return rows;
    } catch (py::error_already_set& e) {
        // Only a ValueError from the selection is logged as an invalid symbol; other errors
        // propagate.
        if (!e.matches(PyExc_ValueError)) throw;
        say(M, "error", "Invalid symbol " + text + ": " + tw::error_text(e));
        return py::object();
    }
}

// This is the directory's shape with no rows: the columns Symbol, Name and Tag, so callers can
// rely on them even when the page fails.
py::object empty_directory() {
    py::list columns;
    for (const char* c : {"Symbol", "Name", "Tag"}) columns.append(py::str(c));
    return M.get("pd").attr("DataFrame")(py::arg("columns") = columns);
}

// One directory record per data row of the board's first table.
py::object directory() {
    // The page is fetched with a 30-second time-out and kept for 300 seconds.
    py::object html = M.get("fetch_html")(M.get("_constants").attr("BIDLADDER_URL"), py::arg("timeout") = 30.0,
                                          py::arg("ttl") = 300);
    py::object soup = tw::markup::soup(M, html);
    py::object table = soup.attr("find")("table");
    if (table.is_none()) {
        say(M, "warning", "No table found in trading board HTML");
        return empty_directory();
    }
    py::list rows = table.attr("find_all")("tr");
    py::list data;
    py::str comma(",");
    // Row 0 is skipped as the header, and rows without td cells are skipped too.
    for (size_t r = 1; r < rows.size(); ++r) {
        py::list cells = rows[r].attr("find_all")("td");
        if (cells.empty()) continue;
        py::object td = cells[0];
        py::object parse_symbol = py::module_::import("tarnwick.core.symbol_parser").attr("parse_symbol_from_td");
        // The first cell yields the symbol and its tag list through parse_symbol_from_td, imported
        // for each row.
        py::object result = parse_symbol(td);
        py::object symbol = result["symbol"];
        py::object tags = result["tags"];
        // Tags are joined with commas, so ["XD", "NC"] gives "XD,NC"; an empty list gives "".
        py::object tag = py::bool_(tags) ? py::object(comma.attr("join")(tags)) : py::object(py::str(""));
        py::object name = py::str("");
        py::object link = td.attr("find")("a");
        // The name is the first anchor's stripped data-title. When that is empty or there is no
        // anchor, the second cell's stripped text is used if the row has one.
        if (!link.is_none()) name = link.attr("get")("data-title", "").attr("strip")();
        if (py::len(name) == 0 && cells.size() >= 2) name = cells[1].attr("get_text")(py::arg("strip") = true);
        py::dict record;
        record["Symbol"] = symbol;
        record["Name"] = name;
        record["Tag"] = tag;
        data.append(record);
    }
    py::object df = M.get("pd").attr("DataFrame")(data);
    // Records whose symbol is blank after stripping are dropped; the rest keep page order.
    py::object keep = df["Symbol"].attr("str").attr("strip")().attr("__ne__")("");
    df = df[keep];
    say(M, "info", "Successfully extracted " + std::to_string(tw::road::rows(df)) + " symbols from trading board");
    return df;
}

const char* kOrderbookDoc =
    "Return the regular board's order book (indexed by \"Symbol\": NAME, BID VOLUME, BID PRICE,\n"
    "OFFER VOLUME, OFFER PRICE, LDCP, CHANGE, VOLUME, TAG), or the rows of symbol.upper() when a\n"
    "symbol is given; the records when format is \"json\"; None when there is no data or anything\n"
    "fails.";

const char* kSymbolOrderbookDoc = "Return get_orderbook(symbol, format).";

const char* kSymbolsDoc =
    "Return the directory of the board's symbols: \"Symbol\" (without tags), \"Name\" and \"Tag\"\n"
    "(comma-joined tags, or \"\"), in page order; a table without rows when the page cannot be read.";

}  // namespace

PYBIND11_MODULE(bidladder, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "The regular board's order book and the symbol directory.";

    M.import_module("pd", "pandas");
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    M.import_from("tarnwick.core.parsers", {"parse_bidladder_html"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.core.utils", {"beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});

    // The road fetches the board, parses it, stops on an empty parse, then narrows to one symbol,
    // beautifies and logs, in that order.
    tw::def_road(m, M, "get_orderbook", {tw::opt_none("symbol", Kind::Str), tw::road::format()}, kOrderbookDoc,
                 tw::Road()
                     .start("Fetching trading board data")
                     .fetch("fetch_html", tw::road::page("BIDLADDER_URL"), 30.0, 30)
                     .parse("parse_bidladder_html")
                     .empty("No trading board data parsed")
                     .shape(one_symbol)
                     .beautify()
                     .done("Successfully fetched trading board data: {rows} entries")
                     .error("Error fetching trading board data: {error}"));
    tw::def(m, "get_symbol_orderbook", {tw::req("symbol", Kind::Str), tw::road::format()}, kSymbolOrderbookDoc,
            [](const tw::Args& a) { return py::object(M.get("get_orderbook")(a[0], a[1])); });
    tw::def(m, "get_symbols", {}, kSymbolsDoc, [](const tw::Args&) {
        // Any error while reading the directory is logged and answered with the empty three-column
        // directory, not raised.
        return tw::on_error(directory, [](const py::error_already_set& e) {
            say(M, "error", "Error fetching symbols from trading board: " + tw::error_text(e));
            return empty_directory();
        });
    });
}
