// The sector summary page: the summary table (or one sector's row of it) and
// each sector's companies, which follow the summary as one table per sector.
// Besides the two getters the module keeps its own readers of the page and of
// the sector feeds.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"
#include "tarnwick_common/text.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::contains;
using tw::readers::has_column;
using tw::readers::say;
using tw::readers::stripped;

namespace {

tw::Module M;

// ---------------------------------------------------------------------------
// Sector constituents table

// Where each sector's table stands among the page's tables (0 is the summary).
const std::vector<std::pair<const char*, int>> kSectorTables = {
    {"0801", 1}, {"0802", 2}, {"0803", 3}, {"0804", 4}, {"0805", 5},
    {"0820", 20}, {"O&GMCs", 20}, {"OIL & GAS", 20},
};

// The codes whose table may be recognised by the words OIL and GAS alone.
const char* const kOilAndGas[] = {"0820", "O&GMCs", "OIL & GAS"};

const char* const kDefaultHeader[] = {"SYMBOL", "NAME", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE",
                                      "%CHANGE", "VOLUME"};

// Numeric columns and the characters removed before conversion.
const std::vector<std::pair<const char*, std::vector<const char*>>> kConstituentNumbers = {
    {"LDCP", {",", " "}},    {"OPEN", {",", " "}},   {"HIGH", {",", " "}},           {"LOW", {",", " "}},
    {"CURRENT", {",", " "}}, {"CHANGE", {",", " "}}, {"%CHANGE", {",", " ", "%"}}, {"VOLUME", {",", " "}},
};

int mapped_position(const std::string& code) {
    for (const auto& [key, at] : kSectorTables)
        if (code == key) return at;
    return -1;
}

bool is_oil_and_gas(const std::string& code) {
    for (const char* key : kOilAndGas)
        if (code == key) return true;
    return false;
}

// A sector code is a string of digits ("0801"), blanks around it aside.
bool is_digit_code(const py::object& code) {
    py::object text = code.attr("strip")();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// ---- the text of every table, in one walk ------------------------------------
//
// A table's text is its strings joined with a blank (get_text(" ")). Read
// table by table, nested tables (a page of unclosed <table> tags) would turn
// the same strings into text once per table around them. Instead the page's
// strings are joined once, each table is a range of that one text, and a
// search runs once over it: the cost grows with the page, not with its depth.

struct TableTexts {
    py::list pieces;                                   // every string of the page, in order
    std::vector<std::pair<size_t, size_t>> tables;     // each table's pieces [first, last)
};

// Whether get_text reads the string: its exact type is one of `kinds` (a
// type, or a collection of types).
bool is_string_kind(py::handle node, py::handle kinds) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
    if (PyType_Check(kinds.ptr())) return type.is(kinds);
    int in = PySequence_Contains(kinds.ptr(), type.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

// The strings get_text reads, and where each table's start and end among
// them; false when the walk does not meet the same tables as `tables`.
bool read_table_texts(const py::object& soup, const py::list& tables, TableTexts& out) {
    if (tables.empty()) return false;
    py::object kinds = tables[0].attr("interesting_string_types");
    bool same = true;
    tw::readers::each_node(
        soup,
        [&](py::handle el) -> long {
            if (!tw::readers::is_tag(el, "table")) return -1;
            same = same && out.tables.size() < tables.size() && el.is(tables[out.tables.size()]);
            out.tables.emplace_back(out.pieces.size(), out.pieces.size());
            return static_cast<long>(out.tables.size() - 1);
        },
        [&](py::handle, long table) {
            if (table >= 0) out.tables[static_cast<size_t>(table)].second = out.pieces.size();
        },
        [&](py::handle node) {
            if (is_string_kind(node, kinds)) out.pieces.append(py::str(node));
        });
    return same && out.tables.size() == tables.size();
}

// The texts of the page's tables: from one walk of the document, or, for an
// object that is not a document this walk knows, each table's own text.
TableTexts table_texts(const py::object& soup, const py::list& tables) {
    TableTexts texts;
    try {
        if (read_table_texts(soup, tables, texts)) return texts;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    texts = TableTexts();
    for (size_t i = 0; i < tables.size(); ++i) {
        texts.pieces.append(tables[i].attr("get_text")(" "));
        texts.tables.emplace_back(i, i + 1);
    }
    return texts;
}

// One text of `pieces` joined with a blank, with each piece's start in it.
struct Joined {
    py::object text;
    std::vector<Py_ssize_t> starts;
    std::vector<Py_ssize_t> lengths;
};

Joined joined(const py::list& pieces) {
    Joined j;
    Py_ssize_t at = 0;
    for (py::handle p : pieces) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
        j.starts.push_back(at);
        j.lengths.push_back(n);
        at += n + 1;
    }
    j.text = py::str(" ").attr("join")(pieces);
    return j;
}

// Where every match of `pattern` (a regular expression text) starts in the
// text, overlapping matches included, in order.
std::vector<Py_ssize_t> match_starts(const py::object& pattern, const py::object& text) {
    std::vector<Py_ssize_t> out;
    py::object re = M.get("re");
    for (py::handle m : re.attr("finditer")(py::str("(?=") + pattern + py::str(")"), text))
        out.push_back(py::cast<Py_ssize_t>(m.attr("start")()));
    return out;
}

// Whether a match of `length` characters lies within table `t`'s text.
bool within(const Joined& j, const std::pair<size_t, size_t>& t, const std::vector<Py_ssize_t>& starts,
            Py_ssize_t length) {
    if (t.first == t.second) return false;
    const Py_ssize_t begin = j.starts[t.first], end = j.starts[t.second - 1] + j.lengths[t.second - 1];
    auto it = std::lower_bound(starts.begin(), starts.end(), begin);
    return it != starts.end() && *it + length <= end;
}

// The code as a token of its own: not inside a longer word or number
// ("0807" is not found in "10807" or "0807.50"). Texts are read with a blank
// between their pieces, so that neighbouring cells never run together.
py::object token_pattern(const py::object& code) {
    py::object re = M.get("re");
    return py::str(R"((?<!\w)(?<!\d[.,]))") + re.attr("escape")(code) + py::str(R"((?!\w)(?![.,]\d))");
}

// The table of one sector: by its fixed position, else by its code in the
// table's text, else (for the oil and gas codes) by the words OIL and GAS.
// A text that is no sector code (a symbol, a label, a dash) and no key of the
// position table is never searched for: it would match whatever table
// happens to hold it.
py::object find_sector_table(const py::object& soup, const py::list& tables, const py::object& code_obj) {
    std::string code = tw::utf8(code_obj);
    int at = mapped_position(code);
    if (at >= 0 && static_cast<size_t>(at) < tables.size()) return tables[at];
    if (at < 0 && !is_digit_code(code_obj)) {
        say(M, "warning", "No table found for sector code " + code);
        say(M, "warning", "Could not find table for sector " + code + " even after content search");
        return py::none();
    }
    TableTexts texts = table_texts(soup, tables);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(code_obj.ptr());
    Joined page = joined(texts.pieces);
    if (length > 0) {
        std::vector<Py_ssize_t> starts = match_starts(token_pattern(code_obj), page.text);
        for (size_t i = 1; i < tables.size(); ++i)
            if (within(page, texts.tables[i], starts, length)) return tables[i];
    }
    say(M, "warning", "No table found for sector code " + code);
    py::list upper_pieces;
    for (py::handle p : texts.pieces) upper_pieces.append(p.attr("upper")());
    Joined upper_page = joined(upper_pieces);
    py::object upper = code_obj.attr("upper")();
    const Py_ssize_t upper_length = PyUnicode_GET_LENGTH(upper.ptr());
    std::vector<Py_ssize_t> codes, oils, gases;
    if (upper_length > 0) codes = match_starts(token_pattern(upper), upper_page.text);
    const bool oil_and_gas = is_oil_and_gas(code);
    if (oil_and_gas) {
        oils = match_starts(py::str("OIL"), upper_page.text);
        gases = match_starts(py::str("GAS"), upper_page.text);
    }
    for (size_t i = 1; i < tables.size(); ++i) {
        const auto& t = texts.tables[i];
        bool found = upper_length > 0 && within(upper_page, t, codes, upper_length);
        if (!found && oil_and_gas) found = within(upper_page, t, oils, 3) && within(upper_page, t, gases, 3);
        if (!found) continue;
        say(M, "info", "Found sector table at index " + std::to_string(i) + " by content search");
        return tables[i];
    }
    say(M, "warning", "Could not find table for sector " + code + " even after content search");
    return py::none();
}

py::list header_labels(const py::object& header_row) {
    py::list labels;
    for (py::handle cell : header_row.attr("find_all")(py::make_tuple("th", "td"))) {
        py::object text = stripped(cell).attr("upper")();
        if (contains(text, "CHANGE") && contains(text, "%"))
            labels.append("%CHANGE");
        else if (PyUnicode_CompareWithASCIIString(text.ptr(), "NAME") == 0)
            labels.append("COMPANY_NAME");
        else
            labels.append(text);
    }
    if (labels.empty())
        for (const char* label : kDefaultHeader) labels.append(label);
    return labels;
}

py::object sector_constituents_html(const py::object& soup, const py::object& code_obj) {
    std::string code = tw::utf8(code_obj);
    return tw::readers::guarded(M, "Error parsing sector constituents HTML: ", [&]() -> py::object {
        py::list tables = soup.attr("find_all")("table");
        if (tables.empty()) {
            say(M, "warning", "No tables found in sector constituents HTML");
            return py::none();
        }
        py::object table = find_sector_table(soup, tables, code_obj);
        if (table.is_none()) return py::none();
        py::object header_row = table.attr("find")("tr");
        if (header_row.is_none()) {
            say(M, "warning", "No header row found in sector constituents table");
            return py::none();
        }
        py::list labels = header_labels(header_row);
        py::list rows = table.attr("find_all")("tr");
        if (rows.size() < 2) {
            say(M, "warning", "No data rows found in sector constituents table");
            return py::none();
        }
        py::object parse_symbol = py::module_::import("tarnwick.core.symbol_parser").attr("parse_symbol_from_td");
        py::list symbols, tags, data;
        bool any_tags = false;
        for (size_t r = 1; r < rows.size(); ++r) {
            py::list cells = rows[r].attr("find_all")("td");
            if (cells.empty()) continue;
            py::object result = parse_symbol(cells[0]);
            py::object symbol = result["symbol"];
            py::object row_tags = result["tags"];
            if (!py::bool_(symbol)) continue;
            symbols.append(symbol);
            if (py::bool_(row_tags)) {
                tags.append(py::str(",").attr("join")(row_tags));
                any_tags = true;
            } else {
                tags.append(py::none());
            }
            py::dict row;
            for (size_t i = 1; i < cells.size() && i < labels.size(); ++i) {
                py::object label = labels[i];
                row[label] = stripped(cells[i]);
            }
            if (cells.size() >= 2) {
                py::object name = stripped(cells[1]);
                if (py::len(name) > 0) row["COMPANY_NAME"] = name;
            }
            data.append(row);
        }
        if (data.empty()) {
            say(M, "warning", "No valid data rows extracted from sector constituents table");
            return py::none();
        }
        py::object df = tw::readers::frame(M, data);
        df.attr("insert")(0, "SYMBOL", symbols);
        if (any_tags) tw::set_column(df, "TAG", tags);
        // Without a header row the default labels bring a NAME column beside
        // COMPANY_NAME, both from the second cell: one COMPANY_NAME stays.
        if (has_column(df, "NAME")) {
            if (has_column(df, "COMPANY_NAME")) df = df.attr("drop")(py::arg("columns") = "COMPANY_NAME");
            df = df.attr("rename")(py::arg("columns") = py::dict(py::arg("NAME") = "COMPANY_NAME"));
        }
        py::dict renames;
        renames["CHANGE (%)"] = "%CHANGE";
        df = df.attr("rename")(py::arg("columns") = renames);
        df = df.attr("set_index")("SYMBOL");
        for (const auto& [label, chars] : kConstituentNumbers) {
            if (has_column(df, label)) tw::set_column(df, label, tw::readers::numeric(M, df, label, chars));
        }
        say(M, "info", "Successfully parsed sector constituents HTML for " + code + ": " +
                           std::to_string(tw::road::rows(df)) + " stocks");
        return df;
    });
}

// ---------------------------------------------------------------------------
// Sector summary table and the sector feeds

const tw::readers::Renames kSummaryLabels = {
    {"SECTOR CODE", "SECTOR_CODE"}, {"SECTOR NAME", "SECTOR_NAME"}, {"ADVANCE", "ADVANCES"},
    {"DECLINE", "DECLINES"},        {"UNCHANGE", "UNCHANGED"},      {"TURNOVER", "TURNOVER"},
    {"MARKET CAP. (B)", "MARKET_CAP"},
};

// Converters that keep the sector code column as the page's text ("0801"
// keeps its zero), keyed by the header text as the table reader gives it.
py::dict code_as_text(const py::object& table) {
    py::dict conv;
    py::object header_row = table.attr("find")("tr");
    if (header_row.is_none()) return conv;
    py::object str = py::module_::import("builtins").attr("str");
    for (py::handle cell : header_row.attr("find_all")(py::make_tuple("th", "td"))) {
        py::object text = py::str(" ").attr("join")(cell.attr("get_text")().attr("split")());
        if (PyUnicode_CompareWithASCIIString(text.attr("upper")().ptr(), "SECTOR CODE") == 0) conv[text] = str;
    }
    return conv;
}

py::object sector_summary_html(const py::object& soup) {
    return tw::readers::guarded(M, "Error parsing sector summary HTML: ", [&]() -> py::object {
        py::list tables = soup.attr("find_all")("table");
        if (tables.empty()) {
            say(M, "warning", "No tables found in sector summary HTML");
            return py::none();
        }
        py::dict conv = code_as_text(tables[0]);
        py::object df = tw::readers::read_table(M, tables[0], "sector summary", kSummaryLabels, &conv);
        if (!df) return py::none();
        if (has_column(df, "SECTOR_CODE")) df = df.attr("set_index")("SECTOR_CODE");
        for (const char* label : {"ADVANCES", "DECLINES", "UNCHANGED", "TURNOVER", "MARKET_CAP"}) {
            if (!has_column(df, label)) continue;
            bool amount = std::string(label) == "TURNOVER" || std::string(label) == "MARKET_CAP";
            tw::set_column(df, label,
                           amount ? tw::readers::numeric(M, df, label, {",", " "}) : tw::readers::numeric(M, df, label, {}));
        }
        say(M, "info", "Successfully parsed sector summary HTML: " + std::to_string(tw::road::rows(df)) + " sectors");
        return df;
    });
}

py::object sector_summary_data(const py::dict& data) {
    return tw::readers::guarded(M, "Error parsing sector summary data: ", [&]() -> py::object {
        py::object df = tw::readers::feed_table(M, data, "No 'data' key found in sector summary response");
        if (!df) return py::none();
        tw::readers::add_missing(M, df, {"SECTOR_CODE", "SECTOR_NAME", "ADVANCES", "DECLINES", "TURNOVER"},
                                 "Missing columns in sector data: ");
        return df.attr("set_index")("SECTOR_CODE");
    });
}

py::object sector_constituents_data(const py::dict& data, const py::object& code) {
    return tw::readers::guarded(M, "Error parsing sector constituents data: ", [&]() -> py::object {
        py::object df = tw::readers::feed_table(M, data, "No 'data' key found in sector constituents response");
        if (!df) return py::none();
        tw::set_column(df, "SECTOR_CODE", code);
        tw::readers::add_missing(M, df, {"SYMBOL", "SECTOR_CODE", "CURRENT", "VOLUME"},
                                 "Missing columns in constituents data: ");
        return df.attr("set_index")("SYMBOL");
    });
}

// ---------------------------------------------------------------------------
// Getters

// With a sector code, the summary keeps that sector's row.
py::object one_sector(tw::Call& c, py::object df) {
    py::object code = c.get("sector_code");
    if (!py::bool_(code)) return df;
    py::object row = df[df.attr("index").attr("__eq__")(code.attr("upper")())];
    if (tw::road::is_empty(row)) {
        say(M, "warning", "No data found for sector " + tw::to_text(code));
        return py::object();
    }
    return row;
}

const char* kSummaryDoc =
    "Return the sector summary (indexed by sector code: SECTOR NAME, ADVANCE, DECLINE, UNCHANGE,\n"
    "TURNOVER, MARKET CAP (B)), or, given a sector code, that sector's row as a one-row table;\n"
    "the records when format is \"json\"; None when there is no data or anything fails.";

const char* kConstituentsDoc =
    "Return the companies of one sector (indexed by SYMBOL: COMPANY_NAME, the price and volume\n"
    "columns, TAG when any company carries tags), or their records when format is \"json\"; None\n"
    "when the sector's table cannot be found or read.";

const char* kSummaryHtmlDoc =
    "Parse sector summary HTML data into DataFrame.\n\n"
    "Returns: Parsed DataFrame or None if failed";
const char* kConstituentsHtmlDoc =
    "Parse one sector's constituents table of the sector summary page into a DataFrame\n"
    "indexed by SYMBOL.\n\n"
    "Returns: Parsed DataFrame or None if failed";
const char* kSummaryDataDoc =
    "Parse sector summary JSON data into DataFrame.\n\n"
    "Returns: Parsed DataFrame or None if failed";
const char* kConstituentsDataDoc =
    "Parse sector constituents JSON data into DataFrame.\n\n"
    "Returns: Parsed DataFrame or None if failed";

}  // namespace

PYBIND11_MODULE(sectors, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Sector summary and sector constituents.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetchers", {"fetch_html", "fetch_json"});
    M.import_from("tarnwick.core.parsers", {"parse_sector_summary_html"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.core.utils", {"beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_module("re", "re");

    tw::def_road(m, M, "get_sector_summary", {tw::opt_none("sector_code", Kind::Str), tw::road::format()}, kSummaryDoc,
                 tw::Road()
                     .start("Fetching sector summary data")
                     .fetch("fetch_html", tw::road::page("SECTOR_SUMMARY_URL"), 30.0, 300)
                     .parse("parse_sector_summary_html")
                     .empty("No sector data parsed")
                     .shape(one_sector)
                     .beautify()
                     .done("Successfully fetched sector summary data: {rows} sectors")
                     .error("Error fetching sector summary data: {error}"));
    tw::def_road(m, M, "get_sector_constituents", {tw::req("sector_code", Kind::Str), tw::road::format()}, kConstituentsDoc,
                 tw::Road()
                     .start("Fetching constituents for sector {sector_code}")
                     .fetch("fetch_html", tw::road::page("SECTOR_SUMMARY_URL"), 30.0, 300)
                     .soup()
                     .parse([](tw::Call& c, py::object soup) {
                         return py::object(M.get("_parse_sector_constituents_html")(soup, c.get("sector_code")));
                     })
                     .empty("No constituents data parsed for sector {sector_code}")
                     .beautify()
                     .done("Successfully fetched constituents for sector {sector_code}: {rows} companies")
                     .error("Error fetching constituents for sector {sector_code}: {error}"));

    tw::def(m, "_parse_sector_summary_html", {tw::req("soup", Kind::Any)}, kSummaryHtmlDoc,
            [](const tw::Args& a) { return sector_summary_html(a[0]); });
    tw::def(m, "_parse_sector_constituents_html", {tw::req("soup", Kind::Any), tw::req("sector_code", Kind::Str)},
            kConstituentsHtmlDoc, [](const tw::Args& a) { return sector_constituents_html(a[0], a[1]); });
    tw::def(m, "_parse_sector_summary_data", {tw::req("data", Kind::Dict)}, kSummaryDataDoc,
            [](const tw::Args& a) { return sector_summary_data(a[0]); });
    tw::def(m, "_parse_sector_constituents_data", {tw::req("data", Kind::Dict), tw::req("sector_code", Kind::Str)},
            kConstituentsDataDoc, [](const tw::Args& a) { return sector_constituents_data(a[0], a[1]); });
}
