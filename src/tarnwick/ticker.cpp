// One exchange symbol (a company ticker or an index code) and everything the
// portal says about it. A DOVTicker keeps nothing but its symbol: every
// member reads its source afresh (the fetching layer's response cache aside).
//
// Three members read a portal page themselves (the quote table, the trading
// board, an index's members); the others call an endpoint getter and narrow
// or check its answer. Members reach each other through the object
// (self.quotewall(), self.info), so a subclass that overrides one is heard by
// the others. Nothing here logs or prints.
//
// Finding the symbol among a table's row labels, where the portal appends
// the markers XD, XR or NC to a symbol:
//   quote table: the exact label; else a label without one trailing marker
//                equal to normalize_symbol(symbol); else the label upper-cased
//                equal to the symbol; else the label without its marker,
//                upper-cased, equal to the normalised symbol
//   order book:  the exact label; else the label without its marker equal
//                to the normalised symbol
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// Quote-table columns: the quick figures of fast_info, the quote section of
// info, and the figures info copies to its top level.
const char* const kQuickFigures[] = {"Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low"};
// The quote section of info, in this order. It includes Sector, which fast_info leaves out.
const char* const kQuoteSection[] = {"Sector", "Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low"};
// The subset that info copies from its quote section to its top level, for those present.
const char* const kTopLevel[] = {"Sector", "Current", "Change", "Change %", "Volume"};
// The fixed column order of both announcements fallback tables.
const char* const kAnnouncementColumns[] = {"TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"};

// The first parameter of every method and property; it accepts any type.
tw::Param self() { return tw::req("self", Kind::Any); }

bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Python == between two objects. An error from __eq__, or from judging its result, is rethrown
// instead of counting as unequal.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Python's in test; used on a table's columns and on dicts alike.
bool has(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool has_column(const py::object& df, const char* label) { return has(df.attr("columns"), py::str(label)); }

// Reads the symbol from the instance on every call, so a symbol reassigned after construction is
// used as it stands.
py::object symbol_of(const py::object& self) { return self.attr("symbol"); }
std::string symbol_text(const py::object& self) { return tw::to_text(symbol_of(self)); }

// Raises the error class registered under kind, with the message. It never returns, so callers
// need no value after it.
[[noreturn]] void fail(const char* kind, const std::string& message) { tw::raise(M.get(kind), message); }

py::object empty_table() { return M.get("pd").attr("DataFrame")(); }

// The table's rows at these positions, in table order, as a table.
py::object rows_at(const py::object& df, const std::vector<Py_ssize_t>& positions) {
    // A list of positions makes iloc return a table even for a single position. Table order is
    // kept because the positions from where() are ascending.
    py::list at;
    for (Py_ssize_t p : positions) at.append(py::int_(p));
    return df.attr("iloc")[at];
}

using Rule = std::function<bool(Py_ssize_t)>;

// The positions of the labels for which the rule holds.
std::vector<Py_ssize_t> where(Py_ssize_t n, const Rule& rule) {
    // Scans every position from 0 to n-1 and keeps each match, so the result is ascending and may
    // hold several rows.
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (rule(i)) out.push_back(i);
    return out;
}

// A table's row labels, their text forms and those texts without one
// trailing tag marker.
struct Labels {
    // Three parallel lists of equal length; position i in each refers to the same row.
    py::list raw, text, stripped;

    explicit Labels(const py::object& df) : raw(df.attr("index")) {
        py::object tag = M.get("_TAG_PATTERN");
        for (py::handle label : raw) {
            // Labels are turned into text first, so numeric and other non-text labels can still be
            // matched.
            py::str t(label);
            text.append(t);
            // count=1 removes a single marker at the end: "ABCXD" gives "ABC", while "ABCXDXR"
            // gives "ABCXD".
            stripped.append(tag.attr("sub")("", t, py::arg("count") = 1));
        }
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(raw.size()); }
};

// The rows labelled exactly `symbol`, or a null object when there are none.
py::object exact_rows(const py::object& df, const py::object& symbol) {
    // Compares the raw labels with the symbol as they are, with no text conversion or case
    // folding.
    py::list raw(df.attr("index"));
    auto exact = where(static_cast<Py_ssize_t>(raw.size()), [&](Py_ssize_t i) { return equal(raw[i], symbol); });
    return exact.empty() ? py::object() : rows_at(df, exact);
}

// ---- quote table ------------------------------------------------------------------

py::object find_in_quotewall(const py::object& self, const py::object& df) {
    // An empty table is reported before any lookup, with its own message.
    if (tw::road::is_empty(df)) fail("DOVNotFoundError", "Market Watch is empty");
    py::object symbol = symbol_of(self);
    // A null result means there is no exact label; only then are the looser rules below tried.
    if (py::object rows = exact_rows(df, symbol)) return rows;

    py::object normalised = M.get("normalize_symbol")(symbol);
    Labels labels(df);
    auto upper = [](py::handle t) { return t.attr("upper")(); };
    // The rules are tried in order, and the first one that matches any label wins, returning all
    // of its matches; later rules are not consulted.
    const Rule rules[] = {
        [&](Py_ssize_t i) { return equal(labels.stripped[i], normalised); },
        [&](Py_ssize_t i) { return equal(upper(labels.text[i]), symbol); },
        [&](Py_ssize_t i) { return equal(upper(labels.stripped[i]), normalised); },
    };
    for (const Rule& rule : rules) {
        auto found = where(labels.size(), rule);
        if (!found.empty()) return rows_at(df, found);
    }
    // The error message shows at most the first ten label texts, joined by commas.
    py::object sample = py::str(", ").attr("join")(labels.text[py::slice(0, 10, 1)]);
    fail("DOVNotFoundError", "Symbol '" + tw::to_text(symbol) + "' not found in Market Watch" +
                                 ". Available symbols (sample): " + tw::to_text(sample));
}

// The quote page, read once more with a longer time-out when the first read
// fails; both reads failing report the first error.
py::object quotewall_page() {
    // Both reads use the same address; only the time-out changes, from 30 to 45 seconds.
    py::object url = M.get("_constants").attr("QUOTEWALL_URL");
    try {
        return M.get("fetch_html")(url, py::arg("timeout") = 30.0, py::arg("ttl") = 30);
    } catch (py::error_already_set& first) {
        // Only Exception subclasses lead to the second read. Others, such as KeyboardInterrupt,
        // pass through unchanged.
        if (!first.matches(PyExc_Exception)) throw;
        try {
            return M.get("fetch_html")(url, py::arg("timeout") = 45.0, py::arg("ttl") = 30);
        } catch (py::error_already_set& second) {
            if (!second.matches(PyExc_Exception)) throw;
            // Reports the first error's text and chains from it, so the second read's failure is
            // not shown.
            tw::raise_from(first, M.get("DOVNotFoundError"), "Failed to fetch Market Watch: " + tw::error_text(first));
        }
    }
}

py::object quotewall(const py::object& self) {
    // Parses the page afresh on each call and finds the symbol through the instance, so an
    // override of _find_symbol_in_quotewall takes effect.
    py::object table = M.get("parse_quotewall_html")(quotewall_page());
    return self.attr("_find_symbol_in_quotewall")(table);
}

// {label: the first row's value} for each of the labels the rows have as
// columns, in the order given.
template <size_t N>
py::dict first_row(const py::object& rows, const char* const (&labels)[N]) {
    py::dict out;
    // Only the first row is read, even when several rows matched the symbol.
    py::object first = rows.attr("iloc")[py::int_(0)];
    for (const char* label : labels)
        if (has_column(rows, label)) out[label] = first[py::str(label)];
    return out;
}

py::object fast_info(const py::object& self) {
    // Reaches quotewall through pricewall, both via the instance, so a lookup failure raises from
    // there.
    py::object rows = self.attr("pricewall")();
    py::dict figures = first_row(rows, kQuickFigures);
    // The symbol key is the row's own label, which may still carry a marker such as XD.
    figures["symbol"] = rows.attr("index")[py::int_(0)];
    return std::move(figures);
}

// ---- order book and index members ------------------------------------------------

py::object orderbook(const py::object& self) {
    py::object url = M.get("_constants").attr("BIDLADDER_URL");
    // A single fetch with a 20-second time-out and no second read, unlike the quote page.
    py::object page = M.get("fetch_html")(url, py::arg("timeout") = 20.0, py::arg("ttl") = 30);
    py::object table = M.get("parse_bidladder_html")(page);
    if (tw::road::is_empty(table)) fail("DOVNotFoundError", "Trading board is empty");
    py::object symbol = symbol_of(self);
    if (py::object rows = exact_rows(table, symbol)) return rows;
    py::object normalised = M.get("normalize_symbol")(symbol);
    Labels labels(table);
    // Only one loose rule applies here, with no case folding, unlike the quote-table lookup.
    auto tagged = where(labels.size(), [&](Py_ssize_t i) { return equal(labels.stripped[i], normalised); });
    if (!tagged.empty()) return rows_at(table, tagged);
    fail("DOVNotFoundError", "Symbol " + tw::to_text(symbol) + " not found on trading board");
}

// "", "." and ".." name no index: as a path segment they would lead to the
// indices overview or the portal's home page.
bool names_no_index(const py::object& symbol) {
    // Only text symbols are checked. Because __init__ strips the symbol, an all-blank symbol
    // becomes "" and is refused here before any request is made.
    if (!PyUnicode_Check(symbol.ptr())) return false;
    for (const char* bad : {"", ".", ".."})
        if (PyUnicode_CompareWithASCIIString(symbol.ptr(), bad) == 0) return true;
    return false;
}

py::object constituents(const py::object& self) {
    py::object symbol = symbol_of(self);
    if (names_no_index(symbol)) fail("DOVScopeError", "Constituents available only for index symbols");
    py::object address = M.get("get_index_url")(symbol);
    py::object page = M.get("fetch_html")(address, py::arg("timeout") = 30.0, py::arg("ttl") = 300);
    py::object table = M.get("parse_index_constituents_html")(page);
    // An empty member table raises the same error as a refused symbol, so a company ticker is
    // reported the same way as a bad path segment.
    if (tw::road::is_empty(table)) fail("DOVScopeError", "Constituents available only for index symbols");
    return table;
}

// ---- price history ------------------------------------------------------------------

bool is_text(const py::object& o, const char* text) {
    // Exact text equality for str objects only; any other type gives false.
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

py::object history(const tw::Args& a) {
    py::object symbol = symbol_of(a[0]);
    // The arguments arrive in parameter order: self, period, interval, to_csv.
    const py::object &period = a[1], &interval = a[2], &to_csv = a[3];
    py::object table;
    // period applies only to "1d"; the "1m" branch ignores it.
    if (is_text(interval, "1d"))
        table = M.get("get_history")(symbol, py::arg("period") = period, py::arg("format") = "dataframe");
    else if (is_text(interval, "1m"))
        table = M.get("get_intraday")(symbol, py::arg("format") = "dataframe");
    else
        fail("DOVScopeError", "interval must be '1d' or '1m'");
    // The emptiness check comes before the write, so no file is written when no data comes back.
    if (tw::road::is_empty(table)) fail("DOVNotFoundError", "No data returned for requested timeseries");
    // A blank to_csv string counts as absent, and nothing is written.
    if (!to_csv.is_none() && PyUnicode_GET_LENGTH(to_csv.ptr()) > 0) table.attr("to_csv")(to_csv);
    return table;
}

py::object get_historical(const tw::Args& a) {
    // Forwards start_date, end_date, max_workers and show_progress positionally, in that order.
    return M.get("get_historical_data")(symbol_of(a[0]), a[1], a[2], a[3], a[4]);
}

// ---- company information -------------------------------------------------------------

// A fundamentals value worth keeping: true, and its text neither blank nor
// "nan". A missing value of the table library (pd.NA), whose truth cannot be
// told, is not kept either.
bool counts(py::handle value) {
    // pd.NA is tested by identity first, because asking for its truth raises.
    if (value.is(M.get("pd").attr("NA"))) return false;
    // Falsy values are dropped, so 0, 0.0, False and "" are not kept.
    if (!truth(value)) return false;
    py::object text = py::str(value).attr("strip")();
    // Compares the stripped text. A float NaN is truthy but prints as "nan", so it is dropped
    // here.
    return PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_CompareWithASCIIString(text.ptr(), "nan") != 0;
}

// One section per category, in the order the categories first occur, each
// stored once its rows are read: metric text -> the last value kept for it.
void fold_categories(py::dict& result, const py::object& flat) {
    py::object isna = M.get("pd").attr("isna");
    // Three parallel lists taken from one table; position i in each is one row.
    py::list categories = flat["CATEGORY"].attr("tolist")();
    py::list metrics = flat["METRIC"].attr("tolist")();
    py::list values = flat["VALUE"].attr("tolist")();
    py::list order;     // categories in order of first occurrence
    py::dict rows;      // category -> its row positions, in table order
    for (size_t i = 0; i < categories.size(); ++i) {
        py::object category = categories[i];
        // Rows with a missing category are skipped entirely.
        if (truth(isna(category))) continue;
        // The first pass groups row positions by category. For example, categories [P, Q, P] give
        // the order [P, Q], with P at positions [0, 2].
        if (!rows.contains(category)) {
            order.append(category);
            rows[category] = py::list();
        }
        rows[category].attr("append")(i);
    }
    for (py::handle category : order) {
        // Each section is keyed by the category's text form.
        py::object key = py::str(category);
        py::dict section;
        for (py::handle at : rows[category]) {
            size_t i = py::cast<size_t>(at);
            py::object value = values[i];
            if (!counts(value)) continue;
            py::object metric = metrics[i];
            // A missing metric becomes the key "". A metric repeated within a category keeps the
            // value of its last kept row.
            section[truth(isna(metric)) ? py::str("") : py::str(metric)] = value;
        }
        // A category whose values were all dropped adds no section.
        if (section.size() > 0) result[key] = section;
    }
}

// One section per column (other than a symbol column): row label -> value.
void fold_columns(py::dict& result, const py::object& table) {
    // Row labels come from the table's own index, not from a reset copy.
    py::list index(table.attr("index"));
    for (py::handle label : table.attr("columns")) {
        // Symbol columns are skipped; every other label is used as a key unchanged.
        if (is_text(py::reinterpret_borrow<py::object>(label), "SYMBOL") ||
            is_text(py::reinterpret_borrow<py::object>(label), "symbol"))
            continue;
        py::list column = table[label].attr("tolist")();
        py::dict section;
        // Pairs labels with cells up to the shorter of the two lists.
        for (size_t i = 0; i < index.size() && i < column.size(); ++i) section[index[i]] = column[i];
        result[label] = section;
    }
}

py::object info(const py::object& self) {
    py::object symbol = symbol_of(self);
    std::string name = tw::to_text(symbol);
    py::dict result;
    // The symbol is set first, so a result of size 1 later means neither source added anything.
    result["symbol"] = symbol;

    // Quote figures come through the instance's quotewall, which fetches the page again. Any
    // Python error leaves a note under "Market Watch" instead of raising.
    tw::on_error(
        [&]() -> py::object {
            py::object rows = self.attr("quotewall")();
            // An empty answer adds no "Market Watch" key at all.
            if (tw::road::is_empty(rows)) return py::none();
            py::dict section = first_row(rows, kQuoteSection);
            if (section.size() > 0) result["Market Watch"] = section;
            return py::none();
        },
        [&](const py::error_already_set&) -> py::object {
            py::dict note;
            note["Note"] = tw::text("Market watch data unavailable for " + name);
            result["Market Watch"] = note;
            return py::none();
        });

    tw::on_error(
        [&]() -> py::object {
            py::object table = M.get("get_firmledger")(symbol, py::arg("format") = "dataframe");
            if (tw::road::is_empty(table)) return py::none();
            // reset_index moves the index into columns, so CATEGORY, METRIC and VALUE may come
            // from index levels as well as from columns.
            py::object flat = table.attr("reset_index")();
            // Long rows of (category, metric, value) are folded by category. Any other shape gets
            // one section per column of the original table.
            if (has_column(flat, "CATEGORY") && has_column(flat, "METRIC") && has_column(flat, "VALUE"))
                fold_categories(result, flat);
            else
                fold_columns(result, table);
            return py::none();
        },
        [&](const py::error_already_set&) -> py::object {
            // The placeholder profile is added only if no "Profile" section was written before the
            // failure.
            if (!result.contains("Profile")) {
                py::dict notes;
                notes["Business Description"] =
                    tw::text("No business description available for " + name + " on DOV website.");
                notes["Website"] = tw::text("No website available for " + name + " on DOV website.");
                result["Profile"] = notes;
            }
            return py::none();
        });

    // A result holding only the symbol means the quote lookup added nothing and the fundamentals
    // added nothing.
    if (result.size() == 1) {
        py::dict note;
        note["Note"] = tw::text("Limited data available for " + name + " on DOV website.");
        result["Profile"] = note;
    }
    // When "Market Watch" holds the failure note, none of these keys is in it, so nothing is
    // copied.
    if (result.contains("Market Watch")) {
        py::object quote = result["Market Watch"];
        for (const char* key : kTopLevel)
            if (has(quote, py::str(key))) result[key] = quote[py::str(key)];
    }
    return std::move(result);
}

// ---- sector peers and dividends ----------------------------------------------------------

py::object sector(const py::object& self) {
    // Reading info runs the whole info property, fetching the quote page and the fundamentals
    // again.
    py::object details = self.attr("info");
    // A result without Sector, or with an empty Sector, gives an empty table.
    py::object name = has(details, py::str("Sector")) ? py::object(details[py::str("Sector")]) : py::str("");
    if (!truth(name)) return empty_table();
    py::object summary = M.get("get_sector_summary")(py::arg("format") = "dataframe");
    if (tw::road::is_empty(summary)) return empty_table();
    if (!has_column(summary, "SECTOR NAME")) return empty_table();
    // Keeps the rows whose SECTOR NAME equals the sector exactly. No match gives an empty table
    // with the summary's columns.
    py::object mask = summary[py::str("SECTOR NAME")].attr("__eq__")(name);
    return summary[mask];
}

py::object without_symbol_column(py::object table) {
    py::object pd = M.get("pd");
    // None, any value that is not a table, and an empty table are all returned unchanged.
    if (!py::isinstance(table, pd.attr("DataFrame")) || truth(table.attr("empty"))) return table;
    py::object index_name = table.attr("index").attr("name");
    for (const char* label : {"SYMBOL", "Symbol"}) {
        // A column is dropped only when the index is named with the same label, so the symbol
        // would otherwise appear twice.
        if (has_column(table, label) && is_text(index_name, label))
            return table.attr("drop")(py::arg("columns") = label);
    }
    return table;
}

py::object dividends(const py::object& self) {
    return tw::on_error(
        [&]() -> py::object {
            // The module is imported on each call, so an import failure is handled like a lookup
            // failure.
            py::object getter = py::module_::import("tarnwick.endpoints.dividends").attr("get_dividend_info");
            return without_symbol_column(getter(symbol_of(self)));
        },
        [&](py::error_already_set& e) -> py::object {
            // Any Python error, import failures included, becomes DOVNotFoundError chained from
            // the original.
            tw::raise_from(e, M.get("DOVNotFoundError"), "Dividends not available: " + tw::error_text(e));
        });
}

// ---- announcements and snapshot -------------------------------------------------------------

py::list announcement_columns() {
    // Builds a new list on each call, so each fallback table gets its own column list.
    py::list columns;
    for (const char* c : kAnnouncementColumns) columns.append(c);
    return columns;
}

py::object announcements(const py::object& self) {
    py::object symbol = symbol_of(self);
    py::object pd = M.get("pd");
    py::object result = M.get("get_announcements")(symbol, py::arg("format") = "dataframe");
    // None, or an answer that is not a table, gives an empty table with the four columns.
    if (result.is_none() || !py::isinstance(result, pd.attr("DataFrame")))
        return pd.attr("DataFrame")(py::arg("columns") = announcement_columns());
    // A non-empty table is returned unchanged, whatever its columns.
    if (!truth(result.attr("empty"))) return result;
    py::dict row;
    // Wraps one value in a one-element list, so the dict below builds a one-row table.
    auto one = [](py::object value) {
        py::list column;
        column.append(std::move(value));
        return column;
    };
    row["TITLE"] = one(tw::text("No announcements available for " + tw::to_text(symbol) + " on DOV website."));
    row["SECTION"] = one(py::str("N/A"));
    row["IMAGE_LINK"] = one(py::none());
    row["PDF_LINK"] = one(py::none());
    return pd.attr("DataFrame")(row, py::arg("columns") = announcement_columns());
}

py::object snapshot(const py::object& self) {
    return tw::on_error(
        [&]() -> py::object {
            py::object data = M.get("get_snapshot")(symbol_of(self), py::arg("format") = "dict");
            // Only an exact dict is passed on; a dict subclass or any other type gives {}.
            if (PyDict_CheckExact(data.ptr())) return data;
            return py::dict();
        },
        [](const py::error_already_set&) -> py::object { return py::dict(); });
}

// ---- docstrings --------------------------------------------------------------------------------

const char* kClassDoc =
    "Per-symbol access to the portal: quote-table rows, order book, index members, price\n"
    "history, fundamentals, sector peers, dividends, announcements and the company-page\n"
    "snapshot. Holds only the symbol (upper-cased and stripped); nothing is cached.";
const char* kInitDoc = "Keep the symbol upper-cased and stripped; nothing is fetched.";
const char* kFindDoc =
    "Return the quote table's rows for the symbol: the exact label, else tag-tolerant and\n"
    "case-folded matches. Raises DOVNotFoundError for an empty table or a symbol not found.";
const char* kInfoDoc =
    "Company summary: the symbol's quote-table figures under \"Market Watch\", the fundamentals\n"
    "by category, and top-level copies of Sector, Current, Change, Change % and Volume. A source\n"
    "that fails leaves a note in its place.";
const char* kHistoryDoc =
    "Return the symbol's end-of-day series for period (interval \"1d\") or its intraday series\n"
    "(interval \"1m\"), written to to_csv as well when that names a file. Raises DOVScopeError for\n"
    "another interval and DOVNotFoundError when no data comes back.";
const char* kSectorDoc =
    "Return the sector summary rows of the symbol's sector; an empty table when the sector or\n"
    "the summary is not available.";
const char* kIntradayDoc = "Return the symbol's intraday series (history with interval \"1m\").";
const char* kDividendsDoc =
    "Return the symbol's dividend summary (a repeated symbol column dropped), or None when the\n"
    "dividend page has none. Raises DOVNotFoundError when the lookup fails.";
const char* kFastInfoDoc =
    "Quick figures of the symbol's first quote-table row: Current, Change, Change %, Volume,\n"
    "LDCP, Open, High, Low (those present) and the row's symbol.";
const char* kHistoricalDoc =
    "Return full daily OHLCV history between start_date and end_date (\"%Y-%m-%d\"; None for\n"
    "the defaults), downloaded month by month on max_workers threads.";
const char* kOrderbookDoc =
    "Return the symbol's rows of the regular board's order book. Raises DOVNotFoundError for an\n"
    "empty board or a symbol not on it.";
const char* kOrderBookDoc = "Deprecated alias of orderbook().";
const char* kAnnouncementsDoc =
    "Return the company's announcements; a one-row placeholder when it has none, an empty\n"
    "table (TITLE, SECTION, IMAGE_LINK, PDF_LINK) when they cannot be read.";
const char* kQuotewallDoc =
    "Return the symbol's rows of the market watch quote table (read again once with a longer\n"
    "time-out when the page cannot be fetched). Raises DOVNotFoundError when the page cannot be\n"
    "fetched, the table is empty or the symbol is not in it.";
const char* kPricewallDoc = "Deprecated alias of quotewall().";
const char* kSnapshotDoc =
    "The company page's stats by tab name ({\"REG\": {...}, ...}); {} when there are none.";
const char* kConstituentsDoc =
    "Return the member table of the index the symbol names. Raises DOVScopeError when the\n"
    "symbol names no index.";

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
    // Compiled once here and used by Labels for every lookup. The $ anchor means only a marker at
    // the end of the text matches.
    M.set("_TAG_PATTERN", py::module_::import("re").attr("compile")("(XD|XR|NC)$"));

    py::object cls = tw::plain_class(m, "DOVTicker", kClassDoc);
    // Wraps a one-argument function as a method whose only parameter is self.
    auto method = [&](const char* name, const char* doc, py::object (*impl)(const py::object&)) {
        tw::add_method(cls, name, {self()}, doc, [impl](const tw::Args& a) { return impl(a[0]); });
    };
    // Wraps a function the same way for a read-only property; its getter runs on each attribute
    // access.
    auto property = [&](const char* name, const char* doc, py::object (*impl)(const py::object&)) {
        tw::add_property(cls, name, doc, [impl](const tw::Args& a) { return impl(a[0]); });
    };

    tw::add_method(cls, "__init__", {self(), tw::req("symbol", Kind::Str)}, kInitDoc, [](const tw::Args& a) {
        // Upper-cases before stripping, so " abcxd " is stored as "ABCXD".
        py::setattr(a[0], "symbol", a[1].attr("upper")().attr("strip")());
        return py::object(py::none());
    });
    // Exposed as a method so that quotewall reaches it through the instance.
    tw::add_method(cls, "_find_symbol_in_quotewall", {self(), tw::req("df", Kind::Any)}, kFindDoc,
                   [](const tw::Args& a) { return find_in_quotewall(a[0], a[1]); });
    property("info", kInfoDoc, info);
    tw::add_method(cls, "history",
                   {self(), tw::opt("period", Kind::Str, py::str("1y")), tw::opt("interval", Kind::Str, py::str("1d")),
                    tw::opt_none("to_csv", Kind::Str)},
                   kHistoryDoc, history);
    method("sector", kSectorDoc, sector);
    // Goes through the instance's history. The period passed there is not used by the "1m" branch.
    method("intraday", kIntradayDoc, [](const py::object& self) {
        return py::object(self.attr("history")(py::arg("period") = "1d", py::arg("interval") = "1m"));
    });
    method("dividends", kDividendsDoc, dividends);
    property("fast_info", kFastInfoDoc, fast_info);
    tw::add_method(cls, "get_historical",
                   {self(), tw::opt_none("start_date", Kind::Str), tw::opt_none("end_date", Kind::Str),
                    tw::opt("max_workers", Kind::IntNamed, py::int_(5)),
                    tw::opt("show_progress", Kind::Bool, py::bool_(true))},
                   kHistoricalDoc, get_historical);
    method("orderbook", kOrderbookDoc, orderbook);
    // Forwards through the instance, so an override of orderbook is heard here too.
    method("order_book", kOrderBookDoc, [](const py::object& self) { return py::object(self.attr("orderbook")()); });
    method("announcements", kAnnouncementsDoc, announcements);
    method("quotewall", kQuotewallDoc, quotewall);
    method("pricewall", kPricewallDoc, [](const py::object& self) { return py::object(self.attr("quotewall")()); });
    property("snapshot", kSnapshotDoc, snapshot);
    method("constituents", kConstituentsDoc, constituents);

    // Both names bind the same class object, so isinstance holds under either name.
    m.attr("DOVTicker") = cls;
    m.attr("Ticker") = cls;
}
