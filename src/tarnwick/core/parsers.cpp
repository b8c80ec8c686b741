// Page parsers: pure functions that turn the portal's pages (HTML text) and
// feeds (decoded JSON) into pandas tables with the portal's own title-case
// labels. They fetch nothing and log nothing; what pandas, BeautifulSoup or
// the symbol parser raise passes to the caller. The one state kept is the
// quote table last read, for the page text object that produced it (the
// response cache hands the same object back while the page is cached): a
// warm read of the market watch page costs a copy, not a parse.
//
// Every HTML page is read twice: once by BeautifulSoup ("html.parser"), for
// the symbol cells and the numbers the quote table keeps in "data-order"
// attributes, and once by pandas' table reader (lxml), for the tables.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/markup.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// ---------------------------------------------------------------------------
// Label tables

// A standard label and the header texts accepted for it, in the order tried
// (the standard label heads its own list).
struct Variant {
    const char* label;
    std::vector<const char*> texts;
};
using Variants = std::vector<Variant>;

const Variants kQuoteColumns = {
    {"Symbol", {"Symbol", "SYMBOL", "symbol"}},
    {"Sector", {"Sector", "SECTOR", "sector"}},
    {"Listed In", {"Listed In", "Listed In Indices", "Listed In Indices ", "LISTED IN"}},
    {"LDCP", {"LDCP", "ldcp", "Last Day Closing Price"}},
    {"Open", {"Open", "OPEN", "open"}},
    {"High", {"High", "HIGH", "high"}},
    {"Low", {"Low", "LOW", "low"}},
    {"Current", {"Current", "CURRENT", "current", "Last", "Price"}},
    {"Change", {"Change", "CHANGE", "change"}},
    {"Change %", {"Change %", "Change%", "CHANGE %", "Percent Change", "% Change"}},
    {"Volume", {"Volume", "VOLUME", "volume", "Vol"}},
};

// The quote table's numeric labels, in the order the cell refill walks them.
const std::vector<const char*> kQuoteNumeric = {"LDCP", "Open", "High", "Low", "Current", "Change", "Change %", "Volume"};

const Variants kSectorColumns = {
    {"Sector Code", {"Sector Code", "SECTOR CODE", "sector code", "Code"}},
    {"Sector Name", {"Sector Name", "SECTOR NAME", "sector name", "Name", "Sector"}},
    {"Advance", {"Advance", "ADVANCE", "advance", "Advances"}},
    {"Decline", {"Decline", "DECLINE", "decline", "Declines"}},
    {"Unchange", {"Unchange", "UNCHANGE", "unchange", "Unchanged"}},
    {"Turnover", {"Turnover", "TURNOVER", "turnover"}},
    {"Market Cap (B)", {"Market Cap (B)", "Market Cap", "MARKET CAP (B)", "Market Cap (Billion)"}},
};

const Variants kIndexColumns = {
    {"Symbol", {"Symbol", "SYMBOL", "symbol"}},
    {"Name", {"Name", "NAME", "name", "Company Name", "COMPANY NAME"}},
    {"LDCP", {"LDCP", "Last Day Closing Price", "LAST DAY CLOSING PRICE"}},
    {"Current", {"Current", "CURRENT", "current", "Current Price", "CURRENT PRICE"}},
    {"Change", {"Change", "CHANGE", "change"}},
    {"Change %", {"Change %", "CHANGE %", "change %", "%Change", "%CHANGE", "Change (%)", "CHANGE (%)"}},
    {"IDX WTG %", {"IDX WTG %", "IDX WTG (%)", "IDX WTG", "Index Weight %", "IDX_WTG"}},
    {"IDX Point", {"IDX Point", "IDX POINT", "IDX Point Contribution", "IDX_POINT"}},
    {"Volume", {"Volume", "VOLUME", "volume"}},
    {"Freefloat (M)", {"Freefloat (M)", "Freefloat", "FREEFLOAT (M)", "FREEFLOAT", "Free Float"}},
    {"Market Cap (M)", {"Market Cap (M)", "Market Cap", "MARKET CAP (M)", "MARKET CAP", "Market Capitalization"}},
};

const Variants kBoardColumns = {
    {"Symbol", {"Symbol", "SYMBOL", "symbol"}},
    {"Name", {"Name", "NAME", "name", "Company Name"}},
    {"Bid Volume", {"Bid Volume", "BID VOLUME", "bid volume", "Bid Vol"}},
    {"Bid Price", {"Bid Price", "BID PRICE", "bid price", "Bid"}},
    {"Offer Volume", {"Offer Volume", "OFFER VOLUME", "offer volume", "Offer Vol"}},
    {"Offer Price", {"Offer Price", "OFFER PRICE", "offer price", "Offer", "Ask Price"}},
    {"LDCP", {"LDCP", "ldcp", "Last Day Closing Price"}},
    {"Change", {"Change", "CHANGE", "change"}},
    {"Volume", {"Volume", "VOLUME", "volume", "Vol"}},
};

// The performers feed's columns, in their order.
const char* const kFeedLabels[] = {"Symbol", "Price", "Change", "Change %", "Volume"};

// Feed field names (stripped, lower-cased) of the performers feed.
const std::vector<std::pair<const char*, const char*>> kFeedFields = {
    {"symbol", "Symbol"},     {"sym", "Symbol"},           {"price", "Price"},
    {"change", "Change"},     {"chg", "Change"},           {"change_%", "Change %"},
    {"change_pct", "Change %"}, {"percent_change", "Change %"}, {"pct_change", "Change %"},
    {"volume", "Volume"},     {"vol", "Volume"},
};

const std::vector<std::pair<const char*, std::vector<const char*>>> kFeedCategories = {
    {"top_active", {"top_active", "active", "most_active"}},
    {"top_advancers", {"top_advancers", "advancers", "gainers"}},
    {"top_decliners", {"top_decliners", "decliners", "losers"}},
};

const char* const kCategoryKeys[] = {"top_active", "top_advancers", "top_decliners"};

const char* const kThreeTags = "(XD|XR|NC)$";
const char* const kFourTags = "(XD|XR|NC|DC)$";

// ---------------------------------------------------------------------------
// Plain text helpers (no Python objects)

// Python's str.isspace() for one code point.
bool py_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// str.strip() of ASCII text.
std::string_view strip_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && py_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && py_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The refill's reading of an ASCII text: every "," and "%" removed, stripped;
// a number only when the rest, without "." and "-", is non-empty digits and
// the whole reads as a float. Returns false when no number results.
bool read_ascii_number(std::string_view raw, double& out) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw)
        if (c != ',' && c != '%') s.push_back(c);
    std::string_view t = strip_ascii(s);
    if (t.empty()) return false;
    bool digit = false;
    for (char c : t) {
        if (c == '.' || c == '-') continue;
        if (c < '0' || c > '9') return false;
        digit = true;
    }
    if (!digit) return false;
    std::string text(t);
    double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) {  // no float (two points, an inner minus sign)
        PyErr_Clear();
        return false;
    }
    out = d;
    return true;
}

// ---------------------------------------------------------------------------
// Python helpers

py::object pd() { return M.get("pd"); }

py::object empty_frame() { return pd().attr("DataFrame")(); }

// pandas' table reader over markup the walk has left (end tags written out,
// spans held, a sparse grid refused): read_walked for markup walked already,
// read_tables to walk it first. The lxml reader is named so that a page
// without any table gives its value error whichever optional readers are
// installed (without one the fallback reader would fail on a missing import).
py::list read_walked(const py::object& markup, const py::dict* converters = nullptr) {
    py::dict kw;
    kw["flavor"] = "lxml";
    if (converters) kw["converters"] = *converters;
    return pd().attr("read_html")(M.get("StringIO")(markup), **kw);
}

py::list read_tables(const py::object& html, const py::dict* converters = nullptr) {
    return read_walked(tw::markup::for_reader(html), converters);
}

py::object num(const py::object& series) { return M.get("_num")(series); }

// A value the table holds for "no value": None, NaN, or one of pandas' own
// missing markers.
bool is_missing(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
    py::object r;
    try {
        r = pd().attr("isna")(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) {  // an array answer: a container, not a missing value
        PyErr_Clear();
        return false;
    }
    return t == 1;
}

std::string text_of(py::handle o) { return tw::to_text(o); }

py::list column_values(const py::object& df, const char* label) {
    return df[py::str(label)].attr("tolist")();
}

// Sets a column. The call goes through the bound __setitem__ so that pandas'
// chained-assignment check, which counts references to the table, does not
// take a table held only here for a temporary.
void put(const py::object& df, const char* label, const py::object& value) {
    df.attr("__setitem__")(py::str(label), value);
}

py::object builtin_str() { return py::module_::import("builtins").attr("str"); }

// A text column with its missing values made "": a column the reader read as
// numbers (every cell blank) holds objects first, so that "" fits in it.
py::object blanks_filled(const py::object& column) {
    py::object c = column;
    if (py::cast<bool>(pd().attr("api").attr("types").attr("is_numeric_dtype")(c))) c = c.attr("astype")("object");
    return c.attr("fillna")("");
}

// Sets a column of texts, missing values kept missing, in this pandas' own
// text type (object under pandas 2, the str dtype under pandas 3). A text
// the str dtype cannot hold (a lone surrogate) keeps the column one of
// objects, so that the text comes back as it was read.
void set_column(py::object& df, const char* label, const py::list& values) {
    py::object column;
    try {
        column = pd().attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("dtype") = builtin_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        column = pd().attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("dtype") = "object");
    }
    put(df, label, column);
}

// Sets a column of other objects (lists), kept as they are.
void set_object_column(py::object& df, const char* label, const py::list& values) {
    put(df, label, pd().attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("dtype") = "object"));
}

std::vector<std::string> labels_of(const py::object& df) {
    std::vector<std::string> out;
    for (py::handle c : df.attr("columns")) out.push_back(text_of(c));
    return out;
}

bool has(const std::vector<std::string>& labels, const char* label) {
    for (const auto& l : labels)
        if (l == label) return true;
    return false;
}

py::list to_list(const std::vector<std::string>& labels) {
    py::list out;
    for (const auto& l : labels) out.append(tw::text(l));
    return out;
}

// First-table copy with every label replaced by its text stripped.
py::object first_table(const py::list& tables, std::vector<std::string>& labels) {
    py::object df = tables[0].attr("copy")();
    py::list stripped;
    labels.clear();
    for (py::handle c : df.attr("columns")) {
        py::object s = py::str(c).attr("strip")();
        labels.push_back(tw::to_text(s));
        stripped.append(s);
    }
    df.attr("columns") = stripped;
    return df;
}

// In-place renaming: a standard label not yet present takes the first
// accepted text that is a column label, at once; later labels see the
// relabelled columns.
void rename_in_place(py::object& df, std::vector<std::string>& labels, const Variants& table) {
    bool changed = false;
    for (const auto& v : table) {
        if (has(labels, v.label)) continue;
        for (const char* text : v.texts) {
            if (!has(labels, text)) continue;
            for (auto& l : labels)
                if (l == text) l = v.label;
            changed = true;
            break;
        }
    }
    if (changed) df.attr("columns") = to_list(labels);
}

// Collected renaming: the first accepted text present in the table as read
// maps to its standard label; the map is applied in one renaming.
void rename_collected(py::object& df, std::vector<std::string>& labels, const Variants& table) {
    std::map<std::string, std::string> map;
    std::vector<std::string> targets;
    for (const auto& v : table) {
        bool taken = false;
        for (const auto& t : targets) taken = taken || t == v.label;
        if (taken) continue;
        for (const char* text : v.texts) {
            if (!has(labels, text)) continue;
            map[text] = v.label;
            targets.push_back(v.label);
            break;
        }
    }
    if (map.empty()) return;
    for (auto& l : labels) {
        auto it = map.find(l);
        if (it != map.end()) l = it->second;
    }
    df.attr("columns") = to_list(labels);
}

// Standard column selection: exactly the standard labels present, in table
// order; every column when none is.
void select_standard(py::object& df, std::vector<std::string>& labels, const Variants& table) {
    py::list present;
    for (const auto& v : table)
        if (has(labels, v.label)) present.append(py::str(v.label));
    if (present.empty()) return;
    df = df[present].attr("copy")();
    labels = labels_of(df);
}

// Each value as text with every `old` removed (a plain replacement), then
// made numeric with _num.

py::object numeric_without(const py::object& df, const char* label, std::initializer_list<const char*> chars) {
    py::object s = df[py::str(label)].attr("astype")(builtin_str());
    for (const char* c : chars) s = s.attr("str").attr("replace")(c, "", py::arg("regex") = false);
    return num(s);
}

// Tag-stripping fallback: each symbol as text, one trailing tag removed (case
// ignored), stripped and upper-cased. A missing symbol stays missing.
py::list strip_tags(const py::object& df, const char* pattern) {
    py::object re = M.get("_re");
    py::object rx = re.attr("compile")(pattern, re.attr("IGNORECASE"));
    py::list out;
    for (py::handle v : column_values(df, "Symbol")) {
        if (is_missing(v)) {
            out.append(v);
            continue;
        }
        py::object s = rx.attr("sub")("", py::str(v));
        out.append(s.attr("strip")().attr("upper")());
    }
    return out;
}

// Each present symbol as text, upper-cased and stripped; missing stays missing.
py::list upper_symbols(const py::list& values) {
    py::list out;
    for (py::handle v : values) {
        if (is_missing(v))
            out.append(v);
        else
            out.append(py::str(v).attr("upper")().attr("strip")());
    }
    return out;
}

// Key-row filter: rows whose index label is missing or "" leave a table that
// is not empty.
py::object drop_keyless(const py::object& df) {
    if (py::cast<bool>(df.attr("empty"))) return df;
    py::list keep;
    bool all = true;
    for (py::handle label : df.attr("index")) {
        bool ok = !is_missing(label);
        if (ok && PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) == 0) ok = false;
        all = all && ok;
        keep.append(py::bool_(ok));
    }
    if (all) return df;
    return df.attr("loc")[keep].attr("copy")();
}

// The rows of a table element: all its `tr` at any depth, in document order,
// each with the rows from it to the end of its section (the nearest table,
// thead, tbody or tfoot around it), itself included. One walk of the table.
struct Rows {
    std::vector<py::object> trs;
    std::vector<long> left;
};

bool named(py::handle name, const char* what);

bool is_section(py::handle name) {
    return named(name, "table") || named(name, "thead") || named(name, "tbody") || named(name, "tfoot");
}

Rows table_rows(const py::object& table) {
    std::vector<long> counts{0};  // rows per section; 0 is the table's own
    std::vector<std::pair<long, long>> places;  // (section, position) per row
    long section = 0;
    Rows out;
    tw::readers::each_element(
        table,
        [&](py::handle el) -> long {
            py::object name = el.attr("name");
            const long outer = section;
            if (is_section(name)) {
                section = static_cast<long>(counts.size());
                counts.push_back(0);
            } else if (named(name, "tr")) {
                out.trs.push_back(py::reinterpret_borrow<py::object>(el));
                places.emplace_back(section, counts[static_cast<size_t>(section)]++);
            }
            return outer;
        },
        [&](py::handle, long outer) { section = outer; });
    for (const auto& [sec, at] : places) out.left.push_back(counts[static_cast<size_t>(sec)] - at);
    return out;
}

// The position of `label` among the labels of the table as read, or -1.
long position_of(const std::vector<std::string>& labels, const char* label) {
    for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == label) return static_cast<long>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Table layout

// The data rows of a table element (its rows after the first) laid out on
// the columns of the table as read, the way the table reader lays them out:
// a row's cells are its `td` and `th` elements; a cell covers `colspan`
// columns and, with `rowspan`, the same columns of the rows below it, placed
// before the row's own cells from that column on. Spans are held to the
// limits the reader's markup was clamped to (tw::markup). Column p of a row is
// then the cell the reader took its value at position p from.
struct Layout {
    std::vector<std::vector<py::object>> rows;  // per data row: the cell at each column
    std::vector<bool> has_td;                   // false for a row of header cells only
};

// A span attribute as the reader takes it: missing, empty or not a number: 1.
long span_of(py::handle attrs, const char* name) {
    PyObject* raw = PyDict_Check(attrs.ptr()) ? PyDict_GetItemString(attrs.ptr(), name) : nullptr;
    long v = 1;
    if (!raw || !tw::markup::read_span(raw, v)) return 1;
    return std::max(v, 0L);
}

bool named(py::handle name, const char* what) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), what) == 0;
}

// A row's own cells: its `td` and `th` elements at any depth, in document
// order, except those of a row nested inside it; a cell below a table
// section opened inside the row is marked, as it has no row of that section
// to span from. The walk keeps its own stack, so that no depth of markup can
// exhaust the native one.
py::list children_of(py::handle element) {
    py::object contents = element.attr("contents");
    if (PyList_Check(contents.ptr())) return py::reinterpret_borrow<py::list>(contents);
    return py::list(contents);
}

struct RowCell {
    py::object cell;
    bool sectioned;  // below a section opened inside the row
};

std::vector<RowCell> row_cells(const py::object& tr, bool& has_td) {
    std::vector<RowCell> cells;
    struct Step {
        py::list children;
        size_t next;
        bool sectioned;
    };
    std::vector<Step> stack;
    stack.push_back({children_of(tr), 0, false});
    while (!stack.empty()) {
        Step& top = stack.back();
        if (top.next >= top.children.size()) {
            stack.pop_back();
            continue;
        }
        py::object child = top.children[top.next++];
        const bool sectioned = top.sectioned;
        py::object name = child.attr("name");
        if (!PyUnicode_Check(name.ptr()) || named(name, "tr")) continue;  // text, or a nested row
        const bool td = named(name, "td");
        if (td || named(name, "th")) {
            cells.push_back({child, sectioned});
            has_td = has_td || td;
        }
        stack.push_back({children_of(child), 0, sectioned || is_section(name)});  // `top` may move
    }
    return cells;
}

Layout lay_out(const Rows& table) {
    struct Carried {
        size_t at;
        py::object cell;
        long left;
    };
    Layout out;
    std::vector<Carried> carried;
    for (size_t r = 1; r < table.trs.size(); ++r) {
        const py::object& tr = table.trs[r];
        std::vector<py::object> row;
        std::vector<Carried> next;
        size_t k = 0, at = 0;
        auto take_carried = [&](const Carried& c) {
            row.push_back(c.cell);
            if (c.left > 1) next.push_back({c.at, c.cell, c.left - 1});
            ++at;
        };
        bool has_td = false;
        for (const RowCell& rc : row_cells(tr, has_td)) {
            while (k < carried.size() && carried[k].at <= at) take_carried(carried[k++]);
            py::object attrs = rc.cell.attr("attrs");
            long rowspan = tw::markup::clamp_rowspan(span_of(attrs, "rowspan"), rc.sectioned ? 1 : table.left[r]);
            long colspan = tw::markup::clamp_colspan(span_of(attrs, "colspan"));
            for (long j = 0; j < colspan; ++j) {
                row.push_back(rc.cell);
                if (rowspan > 1) next.push_back({at, rc.cell, rowspan - 1});
                ++at;
            }
        }
        while (k < carried.size()) take_carried(carried[k++]);
        carried = std::move(next);
        out.has_td.push_back(has_td);
        out.rows.push_back(std::move(row));
    }
    return out;
}

// What the symbol parser gives for the symbol cell of each data row.
struct SymbolCells {
    py::list symbols;
    py::list tags;
};

// Symbol-cell reading: the cell at the symbol column of each data row goes to
// the symbol parser. A row of header cells only (or one without a cell
// there) adds nothing, or `blank` when given. Tags are joined with "," or
// replaced by `no_tag`. Nothing is read when the symbol column is unknown.
SymbolCells read_symbol_cells(const Layout& layout, long symbol_at, const char* no_tag, bool with_tags,
                              const py::object* blank) {
    SymbolCells out;
    if (symbol_at < 0) return out;
    py::object parse = M.get("parse_symbol_from_td");
    // A cell spanning rows stands in each of them: the library's own parser
    // reads it once (a parser put in its place is asked for every row).
    const bool once = M.is_own({"parse_symbol_from_td"});
    py::str comma(",");
    const size_t at = static_cast<size_t>(symbol_at);
    py::object last_cell, last_symbol, last_tags;
    for (size_t r = 0; r < layout.rows.size(); ++r) {
        const auto& row = layout.rows[r];
        if (!layout.has_td[r] || at >= row.size()) {
            if (blank) out.symbols.append(*blank);
            continue;
        }
        if (!once || !last_cell || !row[at].is(last_cell)) {
            py::object res = parse(row[at]);
            last_cell = row[at];
            last_symbol = res[py::str("symbol")];
            last_tags = py::object();
            if (with_tags) {
                py::object tags = res[py::str("tags")];
                last_tags = PyObject_IsTrue(tags.ptr()) == 1 ? py::object(comma.attr("join")(tags))
                                                             : py::object(py::str(no_tag));
            }
        }
        out.symbols.append(last_symbol);
        if (with_tags) out.tags.append(last_tags);
    }
    return out;
}

// The "Symbol" and "Tag" columns from the symbol cells of `table` when they
// pair one to one with the table's rows; otherwise symbols through the
// tag-stripping fallback and "-" tags.
void set_symbols_and_tag(py::object& df, const py::object& table, long symbol_at) {
    size_t nrows = py::len(df.attr("index"));
    SymbolCells cells = read_symbol_cells(lay_out(table_rows(table)), symbol_at, "-", true, nullptr);
    if (!cells.symbols.empty() && cells.symbols.size() == nrows) {
        set_column(df, "Symbol", cells.symbols);
        set_column(df, "Tag", cells.tags);
        return;
    }
    set_column(df, "Symbol", strip_tags(df, kThreeTags));
    py::list dashes;
    for (size_t i = 0; i < nrows; ++i) dashes.append(py::str("-"));
    set_column(df, "Tag", dashes);
}

// ---------------------------------------------------------------------------
// Quote table

// The refill's reading of a cell value (an attribute or the cell's text).
bool read_number(const py::object& text, double& out) {
    PyObject* o = text.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(o, &n);
        if (!u) throw py::error_already_set();
        return read_ascii_number(std::string_view(u, static_cast<size_t>(n)), out);
    }
    // Other scripts: Python's own text rules (Unicode white space and digits).
    py::object t = text.attr("replace")(",", "").attr("replace")("%", "").attr("strip")();
    if (py::len(t) == 0) return false;
    py::object rest = t.attr("replace")(".", "").attr("replace")("-", "");
    if (py::len(rest) == 0 || !py::cast<bool>(rest.attr("isdigit")())) return false;
    try {
        out = py::cast<double>(py::float_(t));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return true;
}

bool is_placeholder(const py::object& text) {
    static const char* const kNone[] = {"-", "N/A", "", "nan", "NaN"};
    std::string s = tw::to_text(text);
    for (const char* n : kNone)
        if (s == n) return true;
    return false;
}

// The number a cell carries: its "data-order" attribute when that reads as a
// number, else its stripped text when that does. False when neither does.
bool cell_number(py::handle cell, double& out) {
    py::object attrs = py::reinterpret_borrow<py::object>(cell).attr("attrs");
    PyObject* raw = PyDict_Check(attrs.ptr()) ? PyDict_GetItemString(attrs.ptr(), "data-order") : nullptr;
    if (raw) {
        py::str order(py::reinterpret_borrow<py::object>(raw));
        if (py::len(order) > 0 && read_number(order, out)) return true;
    }
    py::object text = py::reinterpret_borrow<py::object>(cell).attr("get_text")().attr("strip")();
    if (py::len(text) == 0 || is_placeholder(text)) return false;
    return read_number(text, out);
}

struct Refill {
    std::vector<double> value;
    std::vector<uint8_t> set;
    bool any = false;
};

// Numeric cell refill: the page's numbers (from "data-order", else the cell
// text) replace the reader's values, cell by cell, each label's from the
// column the reader labelled with it. Data rows and table rows are paired
// only when they agree in count.
std::map<std::string, Refill> refill_numbers(const Layout& layout, const std::vector<std::string>& read_labels,
                                             const std::vector<std::string>& labels, size_t nrows) {
    std::map<std::string, Refill> out;
    if (layout.rows.size() != nrows) return out;
    std::vector<std::pair<size_t, Refill*>> active;  // (position, slot)
    for (const char* label : kQuoteNumeric) {
        long at = position_of(read_labels, label);
        if (at < 0 || !has(labels, label)) continue;
        Refill& r = out[label];
        r.value.assign(nrows, 0.0);
        r.set.assign(nrows, 0);
        active.emplace_back(static_cast<size_t>(at), &r);
    }
    if (active.empty()) return out;
    // A cell spanning rows stands in each of them and is read once: the last
    // cell read in each column, with its number.
    struct Last {
        PyObject* cell = nullptr;
        bool read = false;
        double value = 0.0;
    };
    std::vector<Last> last(active.size());
    for (size_t r = 0; r < nrows; ++r) {
        const auto& cells = layout.rows[r];
        for (size_t a = 0; a < active.size(); ++a) {
            auto& [at, slot] = active[a];
            if (at >= cells.size()) continue;
            Last& l = last[a];
            if (cells[at].ptr() != l.cell) {
                l.cell = cells[at].ptr();
                l.value = 0.0;
                l.read = cell_number(cells[at], l.value);
            }
            if (!l.read) continue;
            slot->value[r] = l.value;
            slot->set[r] = 1;
            slot->any = true;
        }
    }
    return out;
}

// The column made numeric (each value as text without `chars`, then _num),
// with the refilled cells put in.
void numeric_column(py::object& df, const char* label, std::initializer_list<const char*> chars,
                    const std::map<std::string, Refill>& refill) {
    py::object conv = numeric_without(df, label, chars);
    auto it = refill.find(label);
    if (it != refill.end() && it->second.any) {
        py::list values = conv.attr("astype")("float64").attr("tolist")();
        const Refill& r = it->second;
        for (size_t i = 0; i < r.set.size(); ++i)
            if (r.set[i]) values[i] = py::float_(r.value[i]);
        conv = pd().attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("dtype") = "float64");
    }
    put(df, label, conv);
}

// The sector names by code, as the utilities module knows them now.
py::object sector_names() {
    return py::module_::import("tarnwick.core.utils").attr("get_sector_code_to_name_map")();
}

// The sector name of one "Sector" value, through the sector map.
py::object sector_name(py::handle value, const py::object& map) {
    if (is_missing(value)) return py::str("");
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::str("");
    py::object code = py::str(value).attr("strip")();
    if (py::len(code) == 0 || !py::cast<bool>(code.attr("isdigit")())) return code;
    int in = PySequence_Contains(map.ptr(), code.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) return code;
    py::object name = map[code];
    name = tw::expect_str(name);
    return name.is_none() ? py::object(py::str("")) : name;
}

// "Listed In": index codes split at ",", stripped, empty parts dropped.
py::object listed_in(py::handle value) {
    py::list out;
    if (is_missing(value)) return out;
    py::object text = py::str(value);
    if (py::len(text) == 0) return out;
    for (py::handle part : text.attr("split")(",")) {
        py::object p = part.attr("strip")();
        if (py::len(p) > 0) out.append(p);
    }
    return out;
}

py::dict text_converters(std::initializer_list<const char*> headers) {
    py::dict conv;
    for (const char* h : headers) conv[h] = builtin_str();
    return conv;
}

// `sector_map` receives the sector names the table was read with (left
// null when the page has no sector column).
py::object parse_quotewall(const py::object& html, py::object& sector_map) {
    // Sector codes are read as the page writes them ("0801", never 801.0).
    py::dict conv = text_converters({"Sector", "SECTOR", "sector"});
    // The page is walked once; the tables are read first, so that a refused
    // table costs no tree, and the tree is built from the same closed text.
    py::object page = tw::markup::for_reader(html);
    py::list tables = read_walked(page, &conv);
    if (tables.empty()) return empty_frame();
    py::object soup = M.get("BeautifulSoup")(page, "html.parser");
    std::vector<std::string> labels;
    py::object df = first_table(tables, labels);
    rename_in_place(df, labels, kQuoteColumns);
    const std::vector<std::string> read_labels = labels;
    select_standard(df, labels, kQuoteColumns);

    size_t nrows = py::len(df.attr("index"));
    bool symbols = has(labels, "Symbol");
    py::object table = symbols ? soup.attr("find")("table") : py::object(py::none());
    Layout layout;
    if (!table.is_none()) layout = lay_out(table_rows(table));

    // Symbols and tags from the symbol cells, when they pair with the rows.
    if (symbols && !table.is_none()) {
        SymbolCells cells = read_symbol_cells(layout, position_of(read_labels, "Symbol"), "", true, nullptr);
        if (!cells.symbols.empty() && cells.symbols.size() == nrows) {
            set_column(df, "Symbol", cells.symbols);
            set_column(df, "Tags", cells.tags);
        } else {
            set_column(df, "Symbol", strip_tags(df, kThreeTags));
        }
    }

    if (has(labels, "Sector")) {
        py::object map = sector_names();
        sector_map = map;
        py::list names;
        for (py::handle v : column_values(df, "Sector")) names.append(sector_name(v, map));
        set_column(df, "Sector", names);
    }

    std::map<std::string, Refill> refill;
    bool filled = !table.is_none() && nrows > 0 && !labels.empty();
    if (filled) refill = refill_numbers(layout, read_labels, labels, nrows);

    for (const char* label : {"LDCP", "Open", "High", "Low", "Current", "Change"})
        if (has(labels, label)) numeric_column(df, label, {","}, refill);
    if (has(labels, "Change %")) numeric_column(df, "Change %", {"%"}, refill);
    if (has(labels, "Volume")) numeric_column(df, "Volume", {","}, refill);

    if (has(labels, "Listed In")) {
        py::list lists;
        for (py::handle v : column_values(df, "Listed In")) lists.append(listed_in(v));
        set_object_column(df, "Listed In", lists);
    }
    if (has(labels, "Sector")) put(df, "Sector", df[py::str("Sector")].attr("fillna")(""));

    if (symbols) {
        set_column(df, "Symbol", upper_symbols(column_values(df, "Symbol")));
        df = df.attr("set_index")("Symbol");
    }
    return drop_keyless(df);
}

// ---- the last quote table read --------------------------------------------

// What a parse of the quote table depends on besides the page text: the
// module's names it calls (a test or a caller may replace one) and the
// sector names.
const char* const kQuoteNames[] = {"BeautifulSoup", "pd", "StringIO", "parse_symbol_from_td", "_num", "_re"};

py::tuple quote_names() {
    py::tuple out(std::size(kQuoteNames));
    for (size_t i = 0; i < std::size(kQuoteNames); ++i) out[i] = M.get(kQuoteNames[i]);
    return out;
}

bool same_objects(const py::tuple& a, const py::tuple& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ptr() != b[i].ptr()) return false;
    return true;
}

// (page text, names, sector map or None, table), swapped as one object; the
// table is never handed out, only copies of it. One page is kept: the next
// page read replaces it.
py::object& quote_memo() {
    static py::object* memo = new py::object(py::none());  // lives for the process
    return *memo;
}

// A caller's own copy: the values, and the lists of "Listed In" too, so that
// one caller's changes never reach the next.
py::object own_copy(const py::object& table) {
    py::object df = table.attr("copy")();
    if (has(labels_of(df), "Listed In")) {
        py::list lists;
        for (py::handle v : column_values(df, "Listed In")) {
            if (!PyList_Check(v.ptr())) {
                lists.append(v);
                continue;
            }
            PyObject* copy = PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr()));
            if (!copy) throw py::error_already_set();
            lists.append(py::reinterpret_steal<py::object>(copy));
        }
        set_object_column(df, "Listed In", lists);
    }
    return df;
}

py::object remembered_quotes(const py::object& html) {
    py::object memo = quote_memo();
    if (memo.is_none()) return {};
    py::tuple m = memo;
    if (m[0].ptr() != html.ptr() || !same_objects(m[1], quote_names())) return {};
    py::object map = m[2];
    if (!map.is_none()) {
        int same = PyObject_RichCompareBool(sector_names().ptr(), map.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return {};
    }
    return own_copy(m[3]);
}

py::object parse_quotes(const py::object& html) {
    if (py::object warm = remembered_quotes(html)) return warm;
    py::tuple names = quote_names();
    py::object map;
    py::object table = parse_quotewall(html, map);
    quote_memo() = py::make_tuple(html, names, map ? map : py::none(), table);
    return own_copy(table);
}

// ---------------------------------------------------------------------------
// Performers

// A frame of the performers page with the table element it was read from
// (None when the markup parser found no table element at all).
struct PagedFrame {
    py::object frame;
    py::object element;
};

bool no_tables_error(py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) return false;
    std::string msg = tw::to_text(e.value());
    return msg.rfind("No tables found", 0) == 0;
}

// The page's table elements in document order, each with whether it holds
// rows or cells of its own (not only those of tables nested in it). One walk.
struct PageTables {
    std::vector<py::object> tables;
    std::vector<bool> own_cells;
};

PageTables page_tables(const py::object& soup) {
    PageTables out;
    long current = -1;
    tw::readers::each_element(
        soup,
        [&](py::handle el) -> long {
            py::object name = el.attr("name");
            const long outer = current;
            if (named(name, "table")) {
                current = static_cast<long>(out.tables.size());
                out.tables.push_back(py::reinterpret_borrow<py::object>(el));
                out.own_cells.push_back(false);
            } else if (current >= 0 && (named(name, "tr") || named(name, "td") || named(name, "th"))) {
                out.own_cells[static_cast<size_t>(current)] = true;
            }
            return outer;
        },
        [&](py::handle, long outer) { current = outer; });
    return out;
}

// Up to three frames, each with its own table element: every table element
// is read by itself, so an element that the reader skips (one without any
// text) can never shift the pairing of the others. A table without rows or
// cells of its own is passed over: read by itself it could only give a
// table nested in it, which is read in its own turn (so unclosed table tags
// before the real ones cost one reading each of the real ones, not one of
// the whole rest of the page per tag).
std::vector<PagedFrame> performer_frames(const py::object& html, const py::object& soup) {
    std::vector<PagedFrame> out;
    PageTables page = page_tables(soup);
    if (page.tables.empty()) {
        py::list tables = read_tables(html);  // the reader's own error when it finds no table either
        for (size_t i = 0; i < tables.size() && i < 3; ++i) out.push_back({tables[i], py::none()});
        return out;
    }
    for (size_t e = 0; e < page.tables.size(); ++e) {
        if (out.size() == 3) break;
        if (!page.own_cells[e]) continue;
        const py::object& el = page.tables[e];
        py::list tables;
        try {
            tables = read_tables(py::str(el));
        } catch (py::error_already_set& err) {
            if (no_tables_error(err)) continue;
            throw;
        }
        if (tables.empty()) continue;
        out.push_back({tables[0], el});
    }
    return out;
}

// The pieces of a text that re.sub("<[^>]+>", "", text) keeps, as [begin,
// end) positions. A tag is a "<" with at least one character before the next
// ">" (which closes it); the scan resumes after that ">", and once a "<" has
// no ">" after it no later one has either, so nothing more is removed. One
// pass over the text, where the pattern would scan to the end again from
// every unclosed "<".
template <class Ch>
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> untagged_pieces(const Ch* s, Py_ssize_t n) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;
    Py_ssize_t from = 0, at = 0;
    for (;;) {
        Py_ssize_t open = at;
        while (open < n && s[open] != Ch('<')) ++open;
        if (open == n) break;
        Py_ssize_t close = open + 1;
        while (close < n && s[close] != Ch('>')) ++close;
        if (close == n) break;
        if (close == open + 1) {  // "<>" is no tag: go on from its ">"
            at = close;
            continue;
        }
        if (open > from) kept.emplace_back(from, open);
        from = at = close + 1;
    }
    if (from == 0) return {{0, n}};
    if (from < n) kept.emplace_back(from, n);
    return kept;
}

// A str without its markup tags, as re.sub("<[^>]+>", "", text) leaves it
// (the same object when it holds none).
py::object untagged(py::handle text) {
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    const void* data = PyUnicode_DATA(t);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: kept = untagged_pieces(static_cast<const Py_UCS1*>(data), n); break;
        case PyUnicode_2BYTE_KIND: kept = untagged_pieces(static_cast<const Py_UCS2*>(data), n); break;
        default: kept = untagged_pieces(static_cast<const Py_UCS4*>(data), n); break;
    }
    if (kept.size() == 1 && kept[0].first == 0 && kept[0].second == n) return py::reinterpret_borrow<py::object>(text);
    py::list pieces;
    for (const auto& [begin, end] : kept) {
        PyObject* piece = PyUnicode_Substring(t, begin, end);
        if (!piece) throw py::error_already_set();
        pieces.append(py::reinterpret_steal<py::object>(piece));
    }
    return py::str("").attr("join")(pieces);
}

// A text column as column.str.replace("<[^>]+>", "", regex=True) leaves it:
// same index, name and dtype, missing values kept, each text without its
// tags.
py::object tags_removed(const py::object& column) {
    py::list values = column.attr("tolist")();
    bool changed = false;
    for (size_t i = 0; i < values.size(); ++i) {
        py::handle v = values[i];
        if (!PyUnicode_Check(v.ptr())) continue;
        py::object out = untagged(v);
        if (out.ptr() == v.ptr()) continue;
        values[i] = out;
        changed = true;
    }
    if (!changed) return column;
    return pd().attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("dtype") = column.attr("dtype"),
                               py::arg("name") = column.attr("name"));
}

// A signed number between "(" and "%)". The number is the language of
// [0-9]*\.?[0-9]+ written so that it cannot split a run of digits two ways,
// so a "(" and a long run of digits without "%)" costs the run once, not its
// square; between the two literals the match and its group are the same.
const char* const kParenPercent = R"(\(([+-]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+))%\))";

py::object performers_frame(const PagedFrame& paged) {
    py::object df = paged.frame.attr("copy")();
    py::list titled;
    std::vector<std::string> labels;
    for (py::handle c : df.attr("columns")) {
        py::object s = py::str(c).attr("strip")();
        if (tw::to_text(s.attr("upper")()) == "SYMBOL")
            s = py::str("Symbol");
        else
            s = s.attr("title")();
        labels.push_back(tw::to_text(s));
        titled.append(s);
    }
    df.attr("columns") = titled;
    const long symbol_at = position_of(labels, "Symbol");
    py::list keep;
    for (const char* l : {"Symbol", "Price", "Change", "Volume"})
        if (has(labels, l)) keep.append(py::str(l));
    df = df[keep].attr("copy")();
    labels = labels_of(df);

    if (has(labels, "Symbol")) {
        if (!paged.element.is_none()) {
            set_symbols_and_tag(df, paged.element, symbol_at);
        }
        set_column(df, "Symbol", upper_symbols(column_values(df, "Symbol")));
        df = df.attr("set_index")("Symbol");
    }
    if (has(labels, "Price")) put(df, "Price", numeric_without(df, "Price", {","}));
    if (has(labels, "Volume")) put(df, "Volume", numeric_without(df, "Volume", {","}));
    if (has(labels, "Change")) {
        // "-0.46 (-7.57%)": the change, then the percentage in parentheses.
        py::object s = tags_removed(df[py::str("Change")].attr("astype")(builtin_str())).attr("str").attr("strip")();
        s = s.attr("str").attr("replace")(",", "", py::arg("regex") = false);
        py::object to_numeric = pd().attr("to_numeric");
        py::object change = s.attr("str").attr("extract")(R"(([+-]?[0-9]*\.?[0-9]+))", py::arg("expand") = false);
        py::object pct = s.attr("str").attr("extract")(kParenPercent, py::arg("expand") = false);
        put(df, "Change", to_numeric(change, py::arg("errors") = "coerce"));
        put(df, "Change %", to_numeric(pct, py::arg("errors") = "coerce"));
    }
    return df;
}

py::object parse_performers_page(const py::object& html) {
    py::object soup = tw::markup::soup(M, html);
    std::vector<PagedFrame> frames = performer_frames(html, soup);
    py::dict out;
    for (size_t p = 0; p < frames.size(); ++p) out[kCategoryKeys[p]] = performers_frame(frames[p]);
    return out;
}

py::object parse_performers_feed(const py::dict& payload) {
    py::dict out;
    py::object to_numeric = pd().attr("to_numeric");
    for (const auto& [key, names] : kFeedCategories) {
        py::object found;
        for (const char* name : names) {
            if (!payload.contains(name)) continue;
            py::object v = payload[name];
            if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                found = v;
                break;
            }
        }
        if (!found) continue;
        py::list records;
        for (py::handle r : found)
            if (PyDict_Check(r.ptr())) records.append(r);
        if (records.empty()) {
            out[key] = empty_frame();
            continue;
        }
        py::object df = tw::frame_of_records(pd(), records);
        py::dict rename;
        for (py::handle c : df.attr("columns")) {
            std::string field = tw::to_text(py::str(c).attr("strip")().attr("lower")());
            for (const auto& [name, label] : kFeedFields)
                if (field == name) rename[c] = py::str(label);
        }
        py::list fields(df.attr("columns"));
        if (!rename.empty()) tw::relabel_columns(pd(), df, rename);
        // two fields of one meaning ("price" and "Price", "symbol" and "sym")
        // cannot both be the column: refused, naming them
        tw::refuse_repeated_labels(py::list(df.attr("columns")), fields, kFeedLabels);
        std::vector<std::string> labels = labels_of(df);
        py::list keep;
        for (const char* l : kFeedLabels)
            if (has(labels, l)) keep.append(py::str(l));
        df = df[keep].attr("copy")();
        for (const char* l : {"Price", "Volume"})
            if (has(labels, l)) put(df, l, to_numeric(df[py::str(l)], py::arg("errors") = "coerce"));
        if (has(labels, "Symbol")) {
            // Upper-cased, not stripped; a record without a symbol keeps a
            // missing label.
            py::list symbols;
            for (py::handle v : column_values(df, "Symbol"))
                symbols.append(is_missing(v) ? py::reinterpret_borrow<py::object>(v)
                                             : py::object(py::str(v).attr("upper")()));
            set_column(df, "Symbol", symbols);
            df = df.attr("set_index")("Symbol");
        }
        out[key] = df;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Sector summary

py::object parse_sector_summary(const py::object& html) {
    // Codes are read as the page writes them, so "0801" keeps its zero.
    py::dict conv = text_converters({"Sector Code", "SECTOR CODE", "sector code", "Code"});
    py::list tables = read_tables(html, &conv);
    if (tables.empty()) return empty_frame();
    std::vector<std::string> labels;
    py::object df = first_table(tables, labels);
    rename_in_place(df, labels, kSectorColumns);
    select_standard(df, labels, kSectorColumns);
    for (const char* l : {"Advance", "Decline", "Unchange"})
        if (has(labels, l)) put(df, l, num(df[py::str(l)]).attr("fillna")(0));
    for (const char* l : {"Turnover", "Market Cap (B)"})
        if (has(labels, l)) put(df, l, numeric_without(df, l, {","}).attr("fillna")(0.0));
    if (has(labels, "Sector Name")) put(df, "Sector Name", blanks_filled(df[py::str("Sector Name")]));
    if (has(labels, "Sector Code")) {
        py::list codes;
        for (py::handle v : column_values(df, "Sector Code"))
            codes.append(is_missing(v) ? py::reinterpret_borrow<py::object>(v)
                                       : py::object(py::str(v).attr("strip")()));
        set_column(df, "Sector Code", codes);
        df = df.attr("set_index")("Sector Code");
    } else if (has(labels, "Sector Name") && py::len(df.attr("index")) > 0) {
        df.attr("index").attr("name") = "Sector Code";
    }
    return drop_keyless(df);
}

// ---------------------------------------------------------------------------
// Index constituents

py::object parse_index_constituents(const py::object& html) {
    py::object page = tw::markup::for_reader(html);  // walked once, as for the quote table
    py::list tables = read_walked(page);
    if (tables.empty()) return empty_frame();
    py::object soup = M.get("BeautifulSoup")(page, "html.parser");
    std::vector<std::string> labels;
    py::object df = first_table(tables, labels);
    rename_collected(df, labels, kIndexColumns);
    const long symbol_at = position_of(labels, "Symbol");
    select_standard(df, labels, kIndexColumns);
    if (has(labels, "Symbol")) {
        size_t nrows = py::len(df.attr("index"));
        py::object table = soup.attr("find")("table");
        SymbolCells cells;
        if (!table.is_none()) {
            py::object blank = py::str("");
            cells = read_symbol_cells(lay_out(table_rows(table)), symbol_at, "", false, &blank);
        }
        if (!cells.symbols.empty() && cells.symbols.size() == nrows)
            set_column(df, "Symbol", cells.symbols);
        else
            set_column(df, "Symbol", strip_tags(df, kFourTags));
        df = df.attr("set_index")("Symbol");
    }
    for (const char* l : {"LDCP", "Current", "Change", "IDX WTG %", "IDX Point", "Volume", "Freefloat (M)",
                          "Market Cap (M)"})
        if (has(labels, l)) put(df, l, numeric_without(df, l, {",", "%"}).attr("fillna")(0.0));
    if (has(labels, "Change %")) put(df, "Change %", numeric_without(df, "Change %", {"%"}).attr("fillna")(0.0));
    if (has(labels, "Name")) put(df, "Name", blanks_filled(df[py::str("Name")]));
    return df;
}

// ---------------------------------------------------------------------------
// Order book

py::object parse_bidladder(const py::object& html) {
    py::object page = tw::markup::for_reader(html);  // walked once, as for the quote table
    py::list tables = read_walked(page);
    if (tables.empty()) return empty_frame();
    py::object soup = M.get("BeautifulSoup")(page, "html.parser");
    std::vector<std::string> labels;
    py::object df = first_table(tables, labels);
    rename_in_place(df, labels, kBoardColumns);
    const long symbol_at = position_of(labels, "Symbol");
    select_standard(df, labels, kBoardColumns);
    if (has(labels, "Symbol")) {
        py::object table = soup.attr("find")("table");
        if (!table.is_none()) {
            set_symbols_and_tag(df, table, symbol_at);
        }
        set_column(df, "Symbol", upper_symbols(column_values(df, "Symbol")));
        df = df.attr("set_index")("Symbol");
    }
    for (const char* l : {"Bid Volume", "Bid Price", "Offer Volume", "Offer Price", "LDCP", "Change", "Volume"})
        if (has(labels, l)) put(df, l, numeric_without(df, l, {","}).attr("fillna")(0.0));
    if (has(labels, "Name")) put(df, "Name", blanks_filled(df[py::str("Name")]));
    return drop_keyless(df);
}

// ---------------------------------------------------------------------------
// Time series feeds

py::object keep_present(const py::object& df, std::initializer_list<const char*> order) {
    std::vector<std::string> labels = labels_of(df);
    py::list keep;
    for (const char* l : order)
        if (has(labels, l)) keep.append(py::str(l));
    return df[keep].attr("copy")();
}

// Epoch seconds (numbers, or texts holding them) to date-times; anything
// else becomes a missing date-time. The column becomes the index. A column
// of texts is object under pandas 2 and the str dtype under pandas 3: both
// are read as numbers first.
py::object time_index(py::object df) {
    py::object col = df[py::str("Timestamp")];
    py::object types = pd().attr("api").attr("types");
    if (py::bool_(types.attr("is_object_dtype")(col)) || py::bool_(types.attr("is_string_dtype")(col)))
        col = pd().attr("to_numeric")(col, py::arg("errors") = "coerce");
    put(df, "Timestamp", pd().attr("to_datetime")(col, py::arg("unit") = "s", py::arg("errors") = "coerce"));
    return df.attr("set_index")("Timestamp");
}

py::object build_feed_frame(const py::dict& payload, bool eod) {
    py::object data = payload.attr("get")("data");
    int truth = PyObject_IsTrue(data.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return empty_frame();
    py::object first = data[py::int_(0)];
    py::object DataFrame = pd().attr("DataFrame");
    py::object df;
    if (PyList_Check(first.ptr())) {
        // Rows shorter than the widest get missing values at their end.
        if (PyList_Check(data.ptr())) data = tw::rows_completed(py::reinterpret_borrow<py::list>(data));
        size_t n = py::len(first);
        if (!eod) {
            if (n > 2) df = DataFrame(data, py::arg("columns") = py::make_tuple("Timestamp", "Price", "Volume"));
        } else if (n > 3) {
            df = DataFrame(data, py::arg("columns") = py::make_tuple("Timestamp", "Close", "Volume", "Open"));
        } else if (n == 3) {
            df = DataFrame(data, py::arg("columns") = py::make_tuple("Timestamp", "Close", "Volume"));
            put(df, "Open", df[py::str("Close")].attr("copy")());
        } else {
            return empty_frame();
        }
    }
    if (!df) {
        py::dict rename;
        rename["timestamp"] = "Timestamp";
        if (eod) {
            rename["close"] = "Close";
            rename["volume"] = "Volume";
            rename["open"] = "Open";
        } else {
            rename["price"] = "Price";
            rename["volume"] = "Volume";
        }
        df = DataFrame(data).attr("rename")(py::arg("columns") = rename);
    }
    if (eod)
        df = keep_present(df, {"Timestamp", "Close", "Volume", "Open"});
    else
        df = keep_present(df, {"Timestamp", "Price", "Volume"});
    std::vector<std::string> labels = labels_of(df);
    if (has(labels, "Timestamp")) df = time_index(df);
    if (eod && !has(labels, "Open") && has(labels, "Close")) {
        put(df, "Open", df[py::str("Close")].attr("copy")());
        labels.push_back("Open");
    }
    const auto numeric = eod ? std::vector<const char*>{"Close", "Volume", "Open"}
                             : std::vector<const char*>{"Price", "Volume"};
    for (const char* l : numeric)
        if (has(labels, l)) put(df, l, num(df[py::str(l)]));
    return df;
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kNumDoc = "Return the values made numeric; anything that does not read as a number becomes NaN.";

const char* kQuoteDoc =
    "Parse the market watch page into the quote table, indexed by \"Symbol\".\n\n"
    "Columns (each when the page has it): \"Sector\" (sector name), \"Listed In\" (list of index\n"
    "codes), \"LDCP\", \"Open\", \"High\", \"Low\", \"Current\", \"Change\", \"Change %\", \"Volume\"\n"
    "(numbers, preferring the cells' \"data-order\" values) and \"Tags\" (comma-joined tag markers)\n"
    "when the symbol cells could be read. Rows without a symbol are dropped.";

const char* kPerformersDoc =
    "Parse the performers page into {\"top_active\", \"top_advancers\", \"top_decliners\"}: one\n"
    "table per category, indexed by \"Symbol\", with \"Price\", \"Change\", \"Volume\", \"Tag\" and\n"
    "\"Change %\" (read from the change cell's parenthesised percentage).";

const char* kPerformersJsonDoc =
    "Parse a performers feed into {\"top_active\", \"top_advancers\", \"top_decliners\"}: one table\n"
    "per category list, indexed by \"Symbol\", with \"Price\", \"Change\", \"Change %\", \"Volume\".";

const char* kSectorDoc =
    "Parse the sector summary page into one row per sector, indexed by \"Sector Code\":\n"
    "\"Sector Name\", \"Advance\", \"Decline\", \"Unchange\", \"Turnover\", \"Market Cap (B)\".";

const char* kIndexDoc =
    "Parse an index's constituents page into one row per member, indexed by \"Symbol\":\n"
    "\"Name\", \"LDCP\", \"Current\", \"Change\", \"Change %\", \"IDX WTG %\", \"IDX Point\", \"Volume\",\n"
    "\"Freefloat (M)\", \"Market Cap (M)\" (numbers, missing values 0.0).";

const char* kIntradayDoc =
    "Parse an intraday feed ({\"data\": rows}) into \"Price\" and \"Volume\" indexed by \"Timestamp\"\n"
    "(UTC date-times from epoch seconds, in feed order).";

const char* kEodDoc =
    "Parse an end-of-day feed ({\"data\": rows}) into \"Close\", \"Volume\" and \"Open\" indexed by\n"
    "\"Timestamp\" (UTC date-times from epoch seconds, in feed order); \"Open\" repeats \"Close\"\n"
    "when the feed gives no open.";

const char* kBidladderDoc =
    "Parse the trading board page into the order book, indexed by \"Symbol\": \"Name\", \"Bid Volume\",\n"
    "\"Bid Price\", \"Offer Volume\", \"Offer Price\", \"LDCP\", \"Change\", \"Volume\" (numbers, blanks\n"
    "0.0) and \"Tag\" (\"-\" or comma-joined tag markers). Rows without a symbol are dropped.";

}  // namespace

PYBIND11_MODULE(parsers, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Page parsers: the portal's pages and feeds as pandas tables.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Dict", "Any"});
    M.import_from("io", {"StringIO"});
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("tarnwick.core.symbol_parser", {"parse_symbol_from_td"});
    M.keep_own({"parse_symbol_from_td"});
    M.import_module("_re", "re");

    auto html_arg = [] { return std::vector<tw::Param>{tw::req("html", Kind::Str)}; };
    auto payload_arg = [] { return std::vector<tw::Param>{tw::req("payload", Kind::Dict)}; };

    tw::def(m, "_num", {tw::req("series", Kind::Any)}, kNumDoc, [](const tw::Args& a) {
        return py::object(pd().attr("to_numeric")(a[0], py::arg("errors") = "coerce"));
    });
    tw::def(m, "parse_quotewall_html", html_arg(), kQuoteDoc,
            [](const tw::Args& a) { return parse_quotes(a[0]); });
    tw::def(m, "parse_performers_html", html_arg(), kPerformersDoc,
            [](const tw::Args& a) { return parse_performers_page(a[0]); });
    tw::def(m, "parse_performers_json", payload_arg(), kPerformersJsonDoc,
            [](const tw::Args& a) { return parse_performers_feed(a[0]); });
    tw::def(m, "parse_sector_summary_html", html_arg(), kSectorDoc,
            [](const tw::Args& a) { return parse_sector_summary(a[0]); });
    tw::def(m, "parse_index_constituents_html", html_arg(), kIndexDoc,
            [](const tw::Args& a) { return parse_index_constituents(a[0]); });
    tw::def(m, "parse_timeseries_intraday_json", payload_arg(), kIntradayDoc,
            [](const tw::Args& a) { return build_feed_frame(a[0], false); });
    tw::def(m, "parse_timeseries_eod_json", payload_arg(), kEodDoc,
            [](const tw::Args& a) { return build_feed_frame(a[0], true); });
    tw::def(m, "parse_bidladder_html", html_arg(), kBidladderDoc,
            [](const tw::Args& a) { return parse_bidladder(a[0]); });
}
