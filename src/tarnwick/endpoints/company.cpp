// A company's quote from its page on the portal ("/company/<SYMBOL>"): the
// regular market's stats panel, the best bid and ask, and the extra metric
// blocks, as a one-row table indexed by SYMBOL (or its records); and the same
// for a list of symbols.
//
// The page holds one tab panel per market ("REG", "FUT", ...). Only the
// regular market's figures belong to the quote: a stat entry or table row
// that lies inside another market's panel is never read as a bid or ask.
// A bid/ask table outside every panel is read.
//
// The three readers below never raise for what the page holds: each logs its
// failure and answers None, and the quote is built from what the others gave.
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
using tw::readers::contains;
using tw::readers::say;

namespace {

tw::Module M;

const char* const kRegularMarket = "REG";

// A label names a bid/ask figure when it holds both words (lower-cased);
// the first matching rule wins, so "Bid/Ask Price" is a bid price.
const struct {
    const char* first;
    const char* second;
    const char* key;
} kBidAskRules[] = {
    {"bid", "price", "BID_PRICE"},
    {"ask", "price", "ASK_PRICE"},
    {"bid", "volume", "BID_VOLUME"},
    {"ask", "volume", "ASK_VOLUME"},
};

// Extra metric blocks: sections, the items within them, and an item's label
// and value (the first descendant with one of the classes).
const char* const kExtraSections[] = {"quote-section", "market-data", "trading-info"};
const char* const kExtraItems[] = {"metric", "data-item", "stat"};
const char* const kExtraLabels[] = {"label", "metric-label", "stat-label"};
const char* const kExtraValues[] = {"value", "metric-value", "stat-value"};
const char* const kStatsLabel[] = {"stats_label"};
const char* const kStatsValue[] = {"stats_value"};

template <size_t N>
bool has_any_class(py::handle el, const char* const (&names)[N]) {
    for (const char* name : names)
        if (tw::readers::has_class(el, name)) return true;
    return false;
}

bool truth(const py::handle& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The first descendant of `el`, in document order, with one of the classes
// (CSS ".a, .b"); None when there is none.
template <size_t N>
py::object first_with_class(py::handle el, const char* const (&names)[N]) {
    py::object found = py::none();
    tw::readers::each_element(
        el,
        [&](py::handle d) {
            if (found.is_none() && has_any_class(d, names)) found = py::reinterpret_borrow<py::object>(d);
            return 0;
        },
        [](py::handle, int) {});
    return found;
}

// The descendants of `el` with one of the classes, in document order.
template <size_t N>
std::vector<py::object> all_with_class(py::handle el, const char* const (&names)[N]) {
    std::vector<py::object> found;
    tw::readers::each_element(
        el,
        [&](py::handle d) {
            if (has_any_class(d, names)) found.emplace_back(py::reinterpret_borrow<py::object>(d));
            return 0;
        },
        [](py::handle, int) {});
    return found;
}

// A row's td and th cells at any depth, in document order.
std::vector<py::object> row_cells(py::handle row) {
    std::vector<py::object> cells;
    tw::readers::each_element(
        row,
        [&](py::handle d) {
            if (tw::readers::is_tag(d, "td") || tw::readers::is_tag(d, "th"))
                cells.emplace_back(py::reinterpret_borrow<py::object>(d));
            return 0;
        },
        [](py::handle, int) {});
    return cells;
}

// clean_text(element.get_text()): the element's whole text, stripped; None
// when blank or a lone "-".
py::object cleaned(const py::object& element) { return M.get("clean_text")(element.attr("get_text")()); }

// Another market's tab panel: a panel whose data-name is set and is not the
// regular market's.
bool other_market_panel(py::handle el) {
    if (!tw::readers::has_class(el, "tabs__panel")) return false;
    py::object name = el.attr("get")("data-name");
    if (name.is_none()) return false;
    return !(PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), kRegularMarket) == 0);
}

// Where the bid/ask reader looks, found in one walk of the page: the stat
// entries, and each table's rows (a nested table's rows belong to every
// enclosing table as well), in document order, leaving out everything inside
// another market's panel.
struct BidAskPlaces {
    std::vector<py::object> items;
    std::vector<std::vector<py::object>> table_rows;
};

BidAskPlaces bid_ask_places(const py::object& soup) {
    BidAskPlaces out;
    int other_panels = 0;
    std::vector<size_t> open_tables;
    enum : int { kOtherPanel = 1, kTable = 2 };
    tw::readers::each_element(
        soup,
        [&](py::handle el) -> int {
            int token = 0;
            bool inside = other_panels > 0;
            if (!inside && tw::readers::has_class(el, "stats_item"))
                out.items.emplace_back(py::reinterpret_borrow<py::object>(el));
            if (!inside && tw::readers::is_tag(el, "tr"))
                for (size_t t : open_tables) out.table_rows[t].emplace_back(py::reinterpret_borrow<py::object>(el));
            if (tw::readers::is_tag(el, "table")) {
                open_tables.push_back(out.table_rows.size());
                out.table_rows.emplace_back();
                token |= kTable;
            }
            if (other_market_panel(el)) {
                ++other_panels;
                token |= kOtherPanel;
            }
            return token;
        },
        [&](py::handle, int token) {
            if (token & kTable) open_tables.pop_back();
            if (token & kOtherPanel) --other_panels;
        });
    return out;
}

// Files one label/value pair under its bid/ask key, if the label names one.
// A number replaces what the key holds; a value that is not a number is
// written only while the key holds no number.
void file_bid_ask(py::dict& out, const py::object& label, const py::object& value) {
    py::object lower = label.attr("lower")();
    for (const auto& rule : kBidAskRules) {
        if (!contains(lower, rule.first) || !contains(lower, rule.second)) continue;
        py::object number = M.get("parse_number")(value);
        py::str key(rule.key);
        if (number.is_none() && out.contains(key) && !py::object(out[key]).is_none()) return;
        out[key] = number;
        return;
    }
}

// ---- readers -----------------------------------------------------------------

py::object bid_ask_data(const py::object& soup) {
    return tw::readers::guarded(M, "Error extracting bid/ask data: ", [&]() -> py::object {
        py::dict out;
        BidAskPlaces places = bid_ask_places(soup);
        // Pass 1, stat entries.
        for (const py::object& item : places.items) {
            py::object label_el = first_with_class(item, kStatsLabel);
            py::object value_el = first_with_class(item, kStatsValue);
            if (label_el.is_none() || value_el.is_none()) continue;
            py::object label = cleaned(label_el), value = cleaned(value_el);
            if (label.is_none() || value.is_none()) continue;
            file_bid_ask(out, label, value);
        }
        // Pass 2, table rows: the first cell is the label, the second the value.
        for (const auto& rows : places.table_rows) {
            for (const py::object& row : rows) {
                std::vector<py::object> cells = row_cells(row);
                if (cells.size() < 2) continue;
                py::object label = cleaned(cells[0]), value = cleaned(cells[1]);
                if (label.is_none() || value.is_none()) continue;
                file_bid_ask(out, label, value);
            }
        }
        if (out.empty())
            for (const auto& rule : kBidAskRules) out[rule.key] = py::none();
        return std::move(out);
    });
}

// A metric value: a percentage, a number, or the text itself.
py::object metric_value(const py::object& value) {
    if (contains(value, "%")) return M.get("parse_percentage")(value);
    if (tw::readers::has_digit(value)) return M.get("parse_number")(value);
    return value;
}

py::object additional_quote_data(const py::object& soup) {
    return tw::readers::guarded(M, "Error extracting additional quote data: ", [&]() -> py::object {
        py::dict out;
        for (const py::object& section : all_with_class(soup, kExtraSections)) {
            for (const py::object& item : all_with_class(section, kExtraItems)) {
                py::object label_el = first_with_class(item, kExtraLabels);
                py::object value_el = first_with_class(item, kExtraValues);
                if (label_el.is_none() || value_el.is_none()) continue;
                py::object label = cleaned(label_el), value = cleaned(value_el);
                if (label.is_none() || value.is_none()) continue;
                out[label] = metric_value(value);
            }
        }
        if (out.empty()) return py::none();
        return std::move(out);
    });
}

// The quote record: SYMBOL, the stats panel, the bid/ask keys, the extra
// metrics; a later source's value wins, in the key's first place. SYMBOL
// stays the symbol given, whatever label the page carries.
py::object comprehensive_quote_data(const py::object& soup, const py::object& symbol) {
    return tw::readers::guarded(M, "Error extracting comprehensive quote data: ", [&]() -> py::object {
        py::dict record;
        record["SYMBOL"] = symbol;
        auto merge = [&](const py::object& part) {
            if (PyDict_Check(part.ptr()) && truth(part)) record.attr("update")(part);
        };
        merge(M.get("extract_stats_items")(soup));
        merge(M.get("_extract_bid_ask_data")(soup));
        merge(M.get("_extract_additional_quote_data")(soup));
        record["SYMBOL"] = symbol;
        if (record.size() <= 1) return py::none();
        return std::move(record);
    });
}

// ---- getters -----------------------------------------------------------------

// The record as a one-row table indexed by SYMBOL; None for no record.
py::object quote_table(tw::Call& c, py::object soup) {
    py::object record = M.get("_extract_comprehensive_quote_data")(soup, c.get("validated"));
    if (record.is_none() || !truth(record)) return py::none();
    py::list rows;
    rows.append(record);
    return M.get("pd").attr("DataFrame")(rows).attr("set_index")("SYMBOL");
}

py::object quote_batch(const py::list& symbols, const py::object& format) {
    py::dict out;
    py::object get_quote = M.get("get_quote");
    for (py::handle item : symbols) {
        py::object result = tw::on_error([&]() -> py::object { return get_quote(item, format); },
                                         [&](const py::error_already_set& e) -> py::object {
                                             say(M, "error", "Error fetching quote for " + tw::to_text(item) +
                                                                 ": " + tw::error_text(e));
                                             return py::none();
                                         });
        // An item that cannot be a key (a list, a dict) has no entry.
        if (PyDict_SetItem(out.ptr(), item.ptr(), result.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return std::move(out);
}

const char* kQuoteDoc =
    "Return a company's quote as a one-row table indexed by SYMBOL (the validated symbol): the\n"
    "regular market's stats, BID_PRICE, ASK_PRICE, BID_VOLUME, ASK_VOLUME and the extra metrics,\n"
    "labels upper-cased; its records when format is \"json\"; None when the symbol is refused, the\n"
    "page cannot be had, or anything fails.";

const char* kBatchDoc =
    "Return {symbol: get_quote(symbol, format)} for each item of the list, in list order, keyed\n"
    "by the items as given; an item whose quote fails maps to None.";

const char* kComprehensiveDoc =
    "Return the quote record of a company page: {\"SYMBOL\": symbol, stats panel labels..., bid/ask\n"
    "keys..., extra metric labels...}; None when it holds nothing but SYMBOL, or on failure.";

const char* kBidAskDoc =
    "Return the best bid and ask of a company page ({\"BID_PRICE\", \"ASK_PRICE\", \"BID_VOLUME\",\n"
    "\"ASK_VOLUME\"} as found, all four None when none is), read from stat entries and then table\n"
    "rows outside other markets' tab panels; None on failure.";

const char* kAdditionalDoc =
    "Return {label: value} of the extra metric blocks of a company page (percentages and numbers\n"
    "as floats, None when unreadable, other texts as they are); None when there is none.";

}  // namespace

PYBIND11_MODULE(company, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "A company's detailed quote from its portal page.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetch", {"get_html"});
    M.import_from("tarnwick.core.parse", {"extract_stats_items", "clean_text", "parse_number", "parse_percentage"});
    M.import_from("tarnwick.core.utils", {"validate_symbol", "beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");

    tw::def_road(m, M, "get_quote", {tw::req("symbol", Kind::Str), tw::road::format()}, kQuoteDoc,
                 tw::Road()
                     .values({"validated"})
                     .check(tw::road::validated_symbol("symbol", "validated", true))
                     .start("Fetching quote data for {validated}")
                     .fetch("get_html", tw::road::page_of("get_company_url", "validated"))
                     .no_page("Failed to fetch HTML for {validated}")
                     .parse(quote_table)
                     .empty("No quote data found for {validated}")
                     .beautify("validated")
                     .done("Successfully fetched quote data for {validated}")
                     .catches("ValueError", "Invalid symbol {symbol}: {error}")
                     .error("Error fetching quote for {symbol}: {error}"));
    tw::def(m, "get_quote_batch", {tw::req("symbols", Kind::List), tw::road::format()}, kBatchDoc,
            [](const tw::Args& a) { return quote_batch(a[0], a[1]); });

    tw::def(m, "_extract_comprehensive_quote_data", {tw::req("soup", Kind::Any), tw::req("symbol", Kind::Str)},
            kComprehensiveDoc, [](const tw::Args& a) { return comprehensive_quote_data(a[0], a[1]); });
    tw::def(m, "_extract_bid_ask_data", {tw::req("soup", Kind::Any)}, kBidAskDoc,
            [](const tw::Args& a) { return bid_ask_data(a[0]); });
    tw::def(m, "_extract_additional_quote_data", {tw::req("soup", Kind::Any)}, kAdditionalDoc,
            [](const tw::Args& a) { return additional_quote_data(a[0]); });
}
