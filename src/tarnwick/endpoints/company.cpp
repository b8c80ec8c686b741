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
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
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

template <size_t N>
bool has_any_class(const py::object& tokens, const char* const (&names)[N]) {
    for (const char* name : names)
        if (tw::readers::holds(tokens, name)) return true;
    return false;
}

bool truth(const py::handle& o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// While the cleaners' names still hold the module's own, a text is cleaned
// and read as a number once however many items or rows read it; a replaced
// one is called for every item and row, as it always was.
//
// Element texts for one reading: clean_text(element.get_text()), each
// element's text read once, and each cleaned once while clean_text is the
// library's own. None when blank or a lone "-".
class Cleaned {
public:
    Cleaned() : once_(M.is_own({"clean_text"})) {}
    py::object operator()(const py::object& element) {
        auto read = [&] {
            return M.get("clean_text")(texts_(element, [&] { return element.attr("get_text")(); }));
        };
        return once_ ? cleaned_(element, read) : read();
    }

private:
    bool once_;
    tw::readers::Once texts_, cleaned_;
};

// `fn(text)` through a module name, once per text object while the name
// holds the library's own function.
class Parsed {
public:
    explicit Parsed(const char* name) : name_(name), once_(M.is_own({name})) {}
    py::object operator()(const py::object& text) {
        auto parse = [&] { return M.get(name_)(text); };
        return once_ ? kept_(text, parse) : parse();
    }

private:
    const char* name_;
    bool once_;
    tw::readers::Once kept_;
};

// Another market's tab panel: a panel whose data-name is set and is not the
// regular market's (`tokens`, its class tokens).
bool other_market_panel(py::handle el, const py::object& tokens) {
    if (!tw::readers::holds(tokens, "tabs__panel")) return false;
    py::object name = el.attr("get")("data-name");
    if (name.is_none()) return false;
    return !(PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), kRegularMarket) == 0);
}

bool is_cell(py::handle el) { return tw::readers::is_tag(el, "td") || tw::readers::is_tag(el, "th"); }

// Where the bid/ask reader looks, found in one walk of the page: the stat
// entries, and each table's rows (a nested table's rows belong to every
// enclosing table as well), in document order, leaving out everything inside
// another market's panel; and, wherever they stand, the stats labels and
// values and the td and th cells that the entries' and rows' own are taken
// from.
struct BidAskPlaces {
    std::vector<py::object> items;
    std::vector<std::vector<py::object>> table_rows;
    std::vector<py::object> labels, values, cells;
};

BidAskPlaces bid_ask_places(const py::object& soup, tw::readers::Positions& at) {
    BidAskPlaces out;
    int other_panels = 0;
    std::vector<size_t> open_tables;
    enum : int { kOtherPanel = 1, kTable = 2 };
    tw::readers::each_element(
        soup,
        [&](py::handle el) -> int {
            at.enter(el);
            int token = 0;
            bool inside = other_panels > 0;
            py::object classes = tw::readers::class_tokens(el);
            if (classes) {
                if (!inside && tw::readers::holds(classes, "stats_item")) out.items.emplace_back(borrow(el));
                if (tw::readers::holds(classes, "stats_label")) out.labels.emplace_back(borrow(el));
                if (tw::readers::holds(classes, "stats_value")) out.values.emplace_back(borrow(el));
                if (other_market_panel(el, classes)) {
                    ++other_panels;
                    token |= kOtherPanel;
                }
            }
            if (!inside && tw::readers::is_tag(el, "tr"))
                for (size_t t : open_tables) out.table_rows[t].emplace_back(borrow(el));
            if (is_cell(el)) out.cells.emplace_back(borrow(el));
            if (tw::readers::is_tag(el, "table")) {
                open_tables.push_back(out.table_rows.size());
                out.table_rows.emplace_back();
                token |= kTable;
            }
            return token;
        },
        [&](py::handle el, int token) {
            at.leave(el);
            if (token & kTable) open_tables.pop_back();
            if (token & kOtherPanel) --other_panels;
        });
    return out;
}

// The bid/ask key a label names (the first rule whose two words it holds,
// lower-cased), or nullptr; each label text is looked at once.
class BidAskKeys {
public:
    const char* operator()(const py::object& label) {
        auto it = keys_.find(label.ptr());
        if (it != keys_.end()) return it->second.second;
        const char* key = nullptr;
        py::object lower = label.attr("lower")();
        for (const auto& rule : kBidAskRules) {
            if (contains(lower, rule.first) && contains(lower, rule.second)) {
                key = rule.key;
                break;
            }
        }
        keys_.emplace(label.ptr(), std::make_pair(label, key));
        return key;
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, const char*>> keys_;
};

// Files one label/value pair under its bid/ask key, if the label names one.
// A number replaces what the key holds; a value that is not a number is
// written only while the key holds no number.
void file_bid_ask(py::dict& out, BidAskKeys& keys, Parsed& number_of, const py::object& label,
                  const py::object& value) {
    const char* found = keys(label);
    if (!found) return;
    py::object number = number_of(value);
    py::str key(found);
    if (number.is_none() && out.contains(key) && !py::object(out[key]).is_none()) return;
    out[key] = number;
}

// ---- readers -----------------------------------------------------------------

py::object bid_ask_data(const py::object& soup) {
    return tw::readers::guarded(M, "Error extracting bid/ask data: ", [&]() -> py::object {
        py::dict out;
        tw::readers::Positions at;
        BidAskPlaces places = bid_ask_places(soup, at);
        // Each entry's first label and value, and each row's first two cells
        // (a row's cells at any depth), found without walking it again.
        std::vector<py::object> labels = tw::readers::first_inside(at, places.items, places.labels);
        std::vector<py::object> values = tw::readers::first_inside(at, places.items, places.values);
        tw::readers::check_pairs(at, labels, values, "Elements of class 'stats_label'",
                                 "Elements of class 'stats_value'");
        const std::vector<py::object>& cells = places.cells;
        std::vector<long> cell_begins = at.begins(cells);
        Cleaned cleaned;  // so a row's cells are read once however many tables hold it
        BidAskKeys keys;
        Parsed number_of("parse_number");
        // Pass 1, stat entries.
        for (size_t i = 0; i < places.items.size(); ++i) {
            if (labels[i].is_none() || values[i].is_none()) continue;
            py::object label = cleaned(labels[i]), value = cleaned(values[i]);
            if (label.is_none() || value.is_none()) continue;
            file_bid_ask(out, keys, number_of, label, value);
        }
        // Pass 2, table rows: the first cell is the label, the second the value.
        for (const auto& rows : places.table_rows) {
            for (const py::object& row : rows) {
                auto [first, last] = tw::readers::inside(cell_begins, at.of(row));
                if (last - first < 2) continue;
                py::object label = cleaned(cells[first]), value = cleaned(cells[first + 1]);
                if (label.is_none() || value.is_none()) continue;
                file_bid_ask(out, keys, number_of, label, value);
            }
        }
        if (out.empty())
            for (const auto& rule : kBidAskRules) out[rule.key] = py::none();
        return std::move(out);
    });
}

// A metric value: a percentage, a number, or the text itself, by its look;
// each text is looked at once.
class MetricValues {
public:
    py::object operator()(const py::object& value) {
        py::object look = looks_(value, [&] {
            if (contains(value, "%")) return py::int_(kPercentage);
            return py::int_(tw::readers::has_digit(value) ? kNumber : kText);
        });
        const long kind = look.cast<long>();
        if (kind == kPercentage) return percentage_(value);
        if (kind == kNumber) return number_(value);
        return value;
    }

private:
    static constexpr long kPercentage = 0, kNumber = 1, kText = 2;
    tw::readers::Once looks_;
    Parsed percentage_{"parse_percentage"};
    Parsed number_{"parse_number"};
};

// The extra metric blocks, found in one walk of the page: the sections, and
// the items, labels and values wherever they stand, in document order.
struct ExtraPlaces {
    std::vector<py::object> sections, items, labels, values;
};

ExtraPlaces extra_places(const py::object& soup, tw::readers::Positions& at) {
    ExtraPlaces out;
    tw::readers::each_element(
        soup,
        [&](py::handle el) {
            at.enter(el);
            py::object classes = tw::readers::class_tokens(el);
            if (!classes) return 0;
            if (has_any_class(classes, kExtraSections)) out.sections.emplace_back(borrow(el));
            if (has_any_class(classes, kExtraItems)) out.items.emplace_back(borrow(el));
            if (has_any_class(classes, kExtraLabels)) out.labels.emplace_back(borrow(el));
            if (has_any_class(classes, kExtraValues)) out.values.emplace_back(borrow(el));
            return 0;
        },
        [&](py::handle el, int) { at.leave(el); });
    return out;
}

py::object additional_quote_data(const py::object& soup) {
    return tw::readers::guarded(M, "Error extracting additional quote data: ", [&]() -> py::object {
        py::dict out;
        tw::readers::Positions at;
        ExtraPlaces places = extra_places(soup, at);
        // Each section reads every item inside it, so an item is read once for
        // every section around it: their nesting is held to the limit.
        tw::markup::check_nesting(at.deepest(places.sections),
                                  "Elements of class 'quote-section', 'market-data' or 'trading-info'");
        std::vector<long> item_begins = at.begins(places.items);
        std::vector<py::object> labels = tw::readers::first_inside(at, places.items, places.labels);
        std::vector<py::object> values = tw::readers::first_inside(at, places.items, places.values);
        // Only items inside a section are read.
        std::vector<py::object> read_labels, read_values;
        for (const py::object& section : places.sections) {
            auto [first, last] = tw::readers::inside(item_begins, at.of(section));
            for (size_t i = first; i < last; ++i) {
                read_labels.push_back(labels[i]);
                read_values.push_back(values[i]);
            }
        }
        tw::readers::check_pairs(at, read_labels, read_values,
                                 "Elements of class 'label', 'metric-label' or 'stat-label'",
                                 "Elements of class 'value', 'metric-value' or 'stat-value'");
        Cleaned cleaned;
        MetricValues metric_value;
        for (const py::object& section : places.sections) {
            auto [first, last] = tw::readers::inside(item_begins, at.of(section));
            for (size_t i = first; i < last; ++i) {
                if (labels[i].is_none() || values[i].is_none()) continue;
                py::object label = cleaned(labels[i]), value = cleaned(values[i]);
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
    M.keep_own({"clean_text", "parse_number", "parse_percentage"});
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
