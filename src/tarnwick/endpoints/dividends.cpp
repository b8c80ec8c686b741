// A company's dividends from the quote website's dividend page
// ("/quote/dov/<SYMBOL>/dividend/" on QUOTE_SITE_BASE_URL): the summary
// cards as a one-row table, or the table of past dividends. Every value
// stays the text the page shows.
//
// Both getters read the page afresh. Neither logs a success line.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::stripped;

namespace {

tw::Module M;

// Summary labels, in column order; no label begins another.
const char* const kSummaryLabels[] = {"Dividend Yield",   "Annual Dividend", "Ex-Dividend Date",
                                      "Payout Frequency", "Payout Ratio",    "Dividend Growth"};
// History columns, in order; a row names as many as it has cells.
const char* const kHistoryColumns[] = {"Ex-Dividend Date", "Cash Amount", "Record Date", "Pay Date"};
// The header cell that marks the history table (compared in lower case).
const char* const kHistoryMark = "ex-dividend date";

// ---- page readers ----------------------------------------------------------------

// ---- the cards' texts, in one walk ----------------------------------------------
//
// A card's text is its strings stripped and joined (get_text(strip=True)).
// Read card by card, cards nested in one another (".grid div" picks every
// div inside the grid) would read the same strings once per card around
// them. Instead the cards' strings are stripped and joined once, in one walk
// of the outermost cards, and each card's text is a range of that one text:
// a label is looked for at the start of a range, and only a card that gives
// a value is cut out.

struct CardTexts {
    py::object joined;                                    // the cards' strings, stripped, in page order
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;  // each card's text in `joined`
};

// Whether get_text reads the string: a NavigableString whose exact type is
// one of `kinds` (a type or a collection of types; None takes every one).
bool is_string_kind(py::handle node, py::handle navigable, py::handle kinds) {
    int is = PyObject_IsInstance(node.ptr(), navigable.ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) return false;
    if (kinds.is_none()) return true;
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
    if (PyType_Check(kinds.ptr())) return type.is(kinds);
    int in = PySequence_Contains(kinds.ptr(), type.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

// The string kinds get_text reads below an element.
py::object string_kinds(py::handle element) {
    py::object kinds = element.attr("interesting_string_types");
    return kinds.is_none() ? py::object(element.attr("MAIN_CONTENT_STRING_TYPES")) : kinds;
}

// The cards' texts from one walk of the cards (a card inside another is met
// in the outer one's walk); false when the cards do not all read the same
// kinds of string or a card's walk meets a card twice.
bool read_card_texts(const py::list& cards, CardTexts& out) {
    if (cards.empty()) return true;
    py::object kinds = string_kinds(cards[0]);
    std::unordered_map<PyObject*, long> card_at;
    for (size_t i = 0; i < cards.size(); ++i) {
        if (!string_kinds(cards[i]).equal(kinds)) return false;
        card_at.emplace(cards[i].ptr(), static_cast<long>(i));
    }
    py::object navigable = py::module_::import("bs4.element").attr("NavigableString");
    out.spans.assign(cards.size(), {-1, -1});
    py::list pieces;
    Py_ssize_t length = 0;
    bool twice = false;
    auto open = [&](long card) {
        auto& span = out.spans[static_cast<size_t>(card)];
        twice = twice || span.first >= 0;
        span.first = length;
    };
    for (size_t i = 0; i < cards.size(); ++i) {
        if (out.spans[i].first >= 0) continue;  // met inside an earlier card
        open(static_cast<long>(i));
        tw::readers::each_node(
            cards[i],
            [&](py::handle el) -> long {
                auto it = card_at.find(el.ptr());
                if (it == card_at.end()) return -1;
                open(it->second);
                return it->second;
            },
            [&](py::handle, long card) {
                if (card >= 0) out.spans[static_cast<size_t>(card)].second = length;
            },
            [&](py::handle node) {
                if (!is_string_kind(node, navigable, kinds)) return;
                py::object piece = node.attr("strip")();
                const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.ptr());
                if (n == 0) return;
                pieces.append(piece);
                length += n;
            });
        out.spans[i].second = length;
    }
    if (twice) return false;
    out.joined = py::str("").attr("join")(pieces);
    return true;
}

// The cards' texts: from one walk of the page, or, for objects that walk does
// not know, each card's own text.
CardTexts card_texts(const py::list& cards) {
    CardTexts texts;
    try {
        if (read_card_texts(cards, texts)) return texts;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    texts = CardTexts();
    py::list pieces;
    Py_ssize_t length = 0;
    for (py::handle card : cards) {
        py::object text = stripped(card);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        texts.spans.emplace_back(length, length + n);
        pieces.append(text);
        length += n;
    }
    texts.joined = py::str("").attr("join")(pieces);
    return texts;
}

// {label: value} from the cards: for each label, the first card whose text
// begins with it gives its text without the label, stripped.
py::dict summary(const py::object& soup) {
    py::list cards = soup.attr("select")(".grid div");
    CardTexts texts = card_texts(cards);
    py::dict out;
    for (const char* label : kSummaryLabels) {
        py::str wanted(label);
        for (const auto& [start, end] : texts.spans) {
            if (end == start) continue;  // a blank card
            Py_ssize_t begins = PyUnicode_Tailmatch(texts.joined.ptr(), wanted.ptr(), start, end, -1);
            if (begins < 0) throw py::error_already_set();
            if (!begins) continue;
            py::object text = py::reinterpret_steal<py::object>(PyUnicode_Substring(texts.joined.ptr(), start, end));
            if (!text) throw py::error_already_set();
            out[wanted] = text.attr("replace")(wanted, "").attr("strip")();
            break;
        }
    }
    return out;
}

py::object summary_table(tw::Call&, py::object soup) {
    py::dict values = summary(soup);
    if (values.empty()) return py::none();
    py::list rows;
    rows.append(values);
    return tw::readers::frame(M, rows);
}

// The element's stripped text (get_text(strip=True)) lower-cased is `mark`.
// Text pieces are taken only until they are longer than the mark, so a cell
// holding the rest of a broken page is not read whole.
bool text_is(py::handle element, const char* mark) {
    const Py_ssize_t limit = static_cast<Py_ssize_t>(std::char_traits<char>::length(mark));
    py::list pieces;
    Py_ssize_t length = 0;
    for (py::handle piece : element.attr("stripped_strings")) {
        length += PyUnicode_GET_LENGTH(piece.ptr());
        if (length > limit) return false;  // lower() never shortens a text
        pieces.append(piece);
    }
    py::object text = py::str("").attr("join")(pieces).attr("lower")();
    return PyUnicode_CompareWithASCIIString(text.ptr(), mark) == 0;
}

// The history table: the first table with an "Ex-Dividend Date" header cell
// (a th, or a td inside a thead), else the first table of the page; None
// when there is no table. A table holds such a cell when any table inside it
// does, so the first of them is the outermost table around the first such
// cell: one walk of the page finds it.
py::object history_table_element(const py::object& soup) {
    py::object first, outermost, found;
    long tables = 0, theads = 0;
    tw::readers::each_element(
        soup,
        [&](py::handle el) -> int {
            if (found) return 0;
            if (tw::readers::is_tag(el, "table")) {
                if (!first) first = py::reinterpret_borrow<py::object>(el);
                if (tables++ == 0) outermost = py::reinterpret_borrow<py::object>(el);
                return 1;
            }
            if (tw::readers::is_tag(el, "thead")) {
                ++theads;
                return 2;
            }
            const bool cell = tw::readers::is_tag(el, "th") || (theads > 0 && tw::readers::is_tag(el, "td"));
            if (cell && tables > 0 && text_is(el, kHistoryMark)) found = outermost;
            return 0;
        },
        [&](py::handle, int opened) {
            if (opened == 1) --tables;
            if (opened == 2) --theads;
        });
    if (found) return found;
    return first ? first : py::object(py::none());
}

// The body rows with at least one td cell, as lists of cell texts; the
// columns are named after the widest row.
py::object history(tw::Call&, py::object soup) {
    py::object table = history_table_element(soup);
    if (table.is_none()) return py::none();
    py::list rows;
    size_t widest = 0;
    for (py::handle row : table.attr("select")("tbody tr")) {
        py::list cells;
        for (py::handle cell : row.attr("select")("td")) cells.append(stripped(cell));
        if (cells.empty()) continue;
        widest = std::max(widest, cells.size());
        rows.append(cells);
    }
    if (rows.empty()) return py::none();
    if (widest > std::size(kHistoryColumns))
        throw py::value_error("a dividend history row has " + std::to_string(widest) + " cells, more than the " +
                              std::to_string(std::size(kHistoryColumns)) + " known columns");
    py::list columns;
    for (size_t i = 0; i < widest; ++i) columns.append(kHistoryColumns[i]);
    for (py::handle row : rows)  // a shorter row ends in missing values
        while (py::len(row) < widest) row.attr("append")(py::none());
    return M.get("pd").attr("DataFrame")(rows, py::arg("columns") = columns);
}

// ---- getters -------------------------------------------------------------------

// The road both getters share.
tw::Road dividend_road(const char* start, const char* empty, const char* error, tw::road::Step read) {
    return tw::Road()
        .values({"validated"})
        .check(tw::road::validated_symbol("symbol", "validated"))
        .start(start)
        .fetch("get_html", tw::road::page_of("get_dividend_url", "validated"))
        .no_page("Failed to fetch dividend page for {validated}")
        .parse(std::move(read))
        .empty(empty)
        .beautify("validated")
        .records_without_index()
        .error(error);
}

const char* kInfoDoc =
    "Return a company's dividend summary as a one-row table of texts (the columns DIVIDEND YIELD,\n"
    "ANNUAL DIVIDEND, EX-DIVIDEND DATE, PAYOUT FREQUENCY, PAYOUT RATIO, DIVIDEND GROWTH that the\n"
    "page shows, row index named SYMBOL); its records when format is \"json\"; None when the symbol\n"
    "is refused, the page cannot be had or shows no summary, or anything fails.";

const char* kHistoryDoc =
    "Return a company's past dividends, one row per page row, as texts (EX-DIVIDEND DATE, CASH\n"
    "AMOUNT, RECORD DATE, PAY DATE, as many as the widest row has cells; row index named SYMBOL);\n"
    "its records when format is \"json\"; None when the symbol is refused, the page cannot be had\n"
    "or shows no history, or anything fails.";

}  // namespace

PYBIND11_MODULE(dividends, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "A company's dividend summary and history from the quote website.";

    M.import_module("pd", "pandas");
    M.import_from("loguru", {"logger"});
    M.import_from("tarnwick.core.fetch", {"get_html"});
    M.import_from("tarnwick.core.utils", {"validate_symbol", "beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");

    auto params = [] {
        return std::vector<tw::Param>{tw::req("symbol", Kind::Str), tw::road::format()};
    };
    tw::def_road(m, M, "get_dividend_info", params(), kInfoDoc,
                 dividend_road("Fetching dividend summary for {validated}",
                               "No dividend summary parsed for {validated}",
                               "Error fetching dividend summary for {symbol}: {error}", summary_table));
    tw::def_road(m, M, "get_dividend_history", params(), kHistoryDoc,
                 dividend_road("Fetching dividend history for {validated}",
                               "No dividend history found for {validated}",
                               "Error fetching dividend history for {symbol}: {error}", history));

    py::list all;
    all.append("get_dividend_info");
    all.append("get_dividend_history");
    m.attr("__all__") = all;
}
