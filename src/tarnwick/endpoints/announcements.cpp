// A company's announcements from its page on the portal ("/company/<SYMBOL>"):
// one row per announcement, indexed by SYMBOL and DATE (the page's date
// text), with TITLE, SECTION and links to the announcement's image and
// document.
//
// The announcement tables are the tab panels' "tbl" tables, outside the
// financials, ratios, profile and equity blocks (whose tables are never
// announcements); the first three give the sections "Financial Results",
// "Board Meetings" and "Others". Links are built, never fetched, and only a
// link on the portal itself is kept: an address that leads to another host
// or port, or is not http(s), is left missing.
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>
#include <unordered_set>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::say;
using tw::readers::stripped;

namespace {

tw::Module M;

const char* const kTables = "div.tabs__panel table.tbl";
// Blocks whose tables are company facts, not announcements.
const char* const kFactTables = "#financials table, .company__ratios table, #profile table, #equity table";
const char* const kSections[] = {"Financial Results", "Board Meetings", "Others"};
const char* const kColumns[] = {"TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"};

bool is_text(const py::object& o, const char* text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

// The announcement table with no rows: the four columns, a row index named
// SYMBOL.
py::object empty_form() {
    py::list columns;
    for (const char* c : kColumns) columns.append(c);
    py::object df = M.get("pd").attr("DataFrame")(py::arg("columns") = columns);
    df.attr("index").attr("name") = "SYMBOL";
    return df;
}

// fn(), or None when it raises a value error (an address that cannot be
// read, such as a broken IPv6 host).
template <class F>
py::object unless_unreadable(F&& fn) {
    try {
        return fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

py::object effective_port(const py::object& parts) {
    py::object p = parts.attr("port");
    if (!p.is_none()) return p;
    return py::int_(is_text(parts.attr("scheme"), "https") ? 443 : 80);
}

// The link when it is an http(s) address on the portal's own host and port
// (with no user part), else None.
py::object on_portal(const py::object& link, const py::object& portal_root) {
    if (link.is_none()) return link;
    py::object split = M.get("urlsplit");
    py::object mine = split(portal_root);
    return unless_unreadable([&]() -> py::object {
        py::object theirs = split(link);
        py::object scheme = theirs.attr("scheme");
        if (!is_text(scheme, "http") && !is_text(scheme, "https")) return py::none();
        if (!theirs.attr("username").is_none() || !theirs.attr("password").is_none()) return py::none();
        if (!theirs.attr("hostname").equal(mine.attr("hostname"))) return py::none();
        if (!effective_port(theirs).equal(effective_port(mine))) return py::none();
        return link;
    });
}

struct Links {
    py::object image = py::none();
    py::object document = py::none();
};

// The image link (from the first anchor with a data-images attribute) and
// the document link (from the first anchor with an href opening in a new
// window) of a row's document cell.
Links document_links(const py::object& cell) {
    Links out;
    py::object constants = M.get("_constants");
    py::object root = constants.attr("portal_url")("/");
    py::dict image_attrs;
    image_attrs["data-images"] = true;
    py::object image = cell.attr("find")("a", image_attrs);
    if (!image.is_none()) {
        py::str path = py::str("/download/image/") + py::str(image.attr("get")("data-images"));
        out.image = on_portal(constants.attr("portal_url")(path), root);
    }
    py::dict document_attrs;
    document_attrs["href"] = true;
    document_attrs["target"] = "_blank";
    py::object document = cell.attr("find")("a", document_attrs);
    if (!document.is_none()) {
        py::object href = document.attr("get")("href");
        out.document = on_portal(unless_unreadable([&] { return M.get("urljoin")(root, href); }), root);
    }
    return out;
}

py::object announcements_html(const py::object& soup, const py::object& symbol) {
    return tw::readers::guarded(M, "Error parsing announcements HTML: ", [&]() -> py::object {
        std::unordered_set<PyObject*> facts;
        for (py::handle t : soup.attr("select")(kFactTables)) facts.insert(t.ptr());
        py::list tables;
        for (py::handle t : soup.attr("select")(kTables))
            if (!facts.count(t.ptr())) tables.append(t);
        if (tables.empty()) {
            say(M, "warning", "No announcement tables found in HTML");
            return empty_form();
        }
        py::list records;
        for (size_t at = 0; at < tables.size() && at < std::size(kSections); ++at) {
            for (py::handle row : tables[at].attr("select")("tbody tr")) {
                tw::on_error(
                    [&]() -> py::object {
                        py::list cells = row.attr("find_all")("td");
                        if (cells.size() < 3) return py::none();
                        py::object date = stripped(cells[0]), title = stripped(cells[1]);
                        Links links = document_links(cells[2]);
                        if (PyUnicode_GET_LENGTH(date.ptr()) == 0 || PyUnicode_GET_LENGTH(title.ptr()) == 0)
                            return py::none();
                        py::dict record;
                        record["DATE"] = date;
                        record["TITLE"] = title;
                        record["SECTION"] = kSections[at];
                        record["IMAGE_LINK"] = links.image;
                        record["PDF_LINK"] = links.document;
                        records.append(record);
                        return py::none();
                    },
                    [&](const py::error_already_set& e) -> py::object {
                        say(M, "warning", "Error parsing announcement row: " + tw::error_text(e));
                        return py::none();
                    });
            }
        }
        if (records.empty()) {
            say(M, "warning", "No valid announcement data extracted");
            return empty_form();
        }
        py::object df = tw::readers::frame(M, records);
        tw::set_column(df, "SYMBOL", symbol.attr("upper")());
        py::list levels;
        levels.append("SYMBOL");
        levels.append("DATE");
        df = df.attr("set_index")(levels);
        say(M, "info", "Successfully parsed announcements HTML for " + tw::to_text(symbol) + ": " +
                           std::to_string(tw::road::rows(df)) + " announcements");
        return df;
    });
}

// ---- getter --------------------------------------------------------------------

// None (a parser failure, already logged) ends the road with None; a table
// without rows is a page without announcements.
py::object announcements(tw::Call& c, py::object page) {
    py::object table = M.get("_parse_announcements_html")(page, c.get("symbol"));
    if (table.is_none()) return py::object();
    return table;
}

// No announcements: the empty table for "dataframe", an empty list for any
// other format.
py::object none_found(tw::Call& c) {
    if (is_text(c.get("format"), "dataframe")) return empty_form();
    return py::list();
}

const char* kGetterDoc =
    "Return a company's announcements, indexed by SYMBOL and DATE (the page's date text): TITLE,\n"
    "SECTION (\"Financial Results\", \"Board Meetings\" or \"Others\"), IMAGE_LINK and PDF_LINK (links\n"
    "on the portal, or missing); its records when format is \"json\". Without announcements: an\n"
    "empty table (index \"SYMBOL\") for \"dataframe\", [] for any other format. None when the\n"
    "symbol is refused, the page cannot be had or read, or anything fails.";

const char* kParserDoc =
    "Parse the announcement tables of a company page into the announcements table (SYMBOL, DATE\n"
    "-> TITLE, SECTION, IMAGE_LINK, PDF_LINK), the SYMBOL level being symbol.upper(); the empty\n"
    "table when there is no announcement, None when parsing fails.";

}  // namespace

PYBIND11_MODULE(announcements, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "A company's announcements from its portal page.";

    M.import_module("pd", "pandas");
    tw::guarded_logger(m);
    M.import_from("urllib.parse", {"urljoin", "urlsplit"});
    M.import_from("tarnwick.core.fetch", {"get_html"});
    M.import_from("tarnwick.core.utils", {"validate_symbol", "beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");

    tw::def_road(m, M, "get_announcements",
                 {tw::req("symbol", Kind::Str), tw::road::format()}, kGetterDoc,
                 tw::Road()
                     .values({"validated"})
                     .check(tw::road::validated_symbol("symbol", "validated"))
                     .start("Fetching announcements data for {symbol}")
                     .fetch("get_html", tw::road::page_of("get_company_url", "validated"))
                     .no_page("Failed to fetch announcements data for {symbol}")
                     .parse(announcements)
                     .empty("No announcements data found for {symbol}", none_found)
                     .shape(tw::road::level_value("SYMBOL", "validated"))  // the symbol of the address
                     .beautify()
                     .done("Successfully fetched announcements data for {symbol}: {rows} announcements")
                     .error("Error fetching announcements data for {symbol}: {error}"));
    tw::def(m, "_parse_announcements_html", {tw::req("soup", Kind::Any), tw::req("symbol", Kind::Str)}, kParserDoc,
            [](const tw::Args& a) { return announcements_html(a[0], a[1]); });
}
