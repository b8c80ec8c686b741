// The non-compliant listing table: the portal's page of listed companies that
// fail the exchange's regulations, cleaned like the compliant table plus the
// clauses each one fails (NON_COMPLIANCE) and COMPLIANCE_STATUS
// "Non-Compliant", kept in the cache module under its own entry; and three
// views over both listing tables: the combined table of every listed
// company, a summary by compliance status, and the non-compliant companies
// selected by reason.
//
// The views log their progress through the standard logging library's
// logger named after this module (no handler or level of its own); the
// getter and the cleaner log nothing. The combined view works on copies: the
// listing tables it is handed, which the cache module may hand to other
// callers too, are never changed.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/listings.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
namespace lst = tw::listings;
using tw::Kind;

namespace {

// Handle through which the functions below look up the logger, re, pandas, the cache functions and
// this module's own getters by name.
tw::Module M;

// The page path, followed by the names of the cache getter and setter imported below and the
// cleaner registered below as _clean_redroll_data. Renaming either one must be matched here.
const lst::Page kPage = {"/listings-table/main/dc", "get_cached_redroll", "set_cached_redroll",
                         "_clean_redroll_data"};

// The page's labels mapped to upper-case column names. NON_COMPLIANCE is the column by_reason
// searches.
const lst::Pairs kColumnMapping = {
    {"Symbol", "SYMBOL"},
    {"Name", "NAME"},
    {"Sector", "SECTOR"},
    {"Non-Compliance of DOV Regulations", "NON_COMPLIANCE"},
    {"ClearingType", "CLEARING_TYPE"},
    {"Shares", "SHARES"},
    {"Free Float", "FREE_FLOAT"},
    {"Listed In", "LISTED_IN"},
};

// This page's own fixed sector names; other texts follow the general rule.
const lst::Pairs kSectorMappings = {
    {"TEXTILE SPINNING", "Textile Spinning"},
    {"SYNTHETIC & RAYON", "Synthetic and Rayon"},
    {"INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"},
    {"AUTOMOBILE PARTS & ACCESSORIES", "Automobile Parts and Accessories"},
    {"INSURANCE", "Insurance"},
    {"JUTE", "Jute"},
    {"TEXTILE COMPOSITE", "Textile Composite"},
    {"CEMENT", "Cement"},
    {"MISCELLANEOUS", "Miscellaneous"},
    {"TEXTILE WEAVING", "Textile Weaving"},
    {"ENGINEERING", "Engineering"},
    {"CHEMICAL", "Chemical"},
    {"SUGAR & ALLIED INDUSTRIES", "Sugar and Allied Industries"},
    {"CLOSE - END MUTUAL FUND", "Close-End Mutual Fund"},
    {"GLASS & CERAMICS", "Glass and Ceramics"},
    {"VANASPATI & ALLIED INDUSTRIES", "Vanaspati and Allied Industries"},
    {"LEASING COMPANIES", "Leasing Companies"},
};

py::object none() { return py::none(); }

// The logger looked up here is the one module init binds, named after this module.
void info(const py::object& message) { M.get("logger").attr("info")(message); }
void info(const std::string& message) { info(py::str(message)); }
void error(const char* message) { M.get("logger").attr("error")(message); }

// len of a frame is its row count, so this gives the number of companies.
std::string count_text(py::handle table) { return std::to_string(py::len(table)); }

// ---- combined view ----------------------------------------------------------------

// A copy of each listing table, the compliant one marked, both given every
// column that only the other has (as None), in one column order: the marked
// compliant table's, then the non-compliant table's own.
py::object stacked(const py::object& compliant, const py::object& non_compliant) {
    // Both tables are copied first, so the listing tables handed in, possibly shared through the
    // cache, are not changed.
    py::object green = compliant.attr("copy")();
    py::object red = non_compliant.attr("copy")();
    tw::set_column(green, "COMPLIANCE_STATUS", py::str("Compliant"));
    tw::set_column(green, "NON_COMPLIANCE", py::none());
    py::list green_labels(green.attr("columns"));
    py::list red_labels(red.attr("columns"));
    for (py::handle label : red_labels)
        if (!green_labels.contains(label)) tw::set_column(green, label, py::none());
    for (py::handle label : green_labels)
        if (!red_labels.contains(label)) tw::set_column(red, label, py::none());
    // The non-compliant rows are reordered to the compliant table's columns, so concat lines them
    // up without reordering labels.
    red = red[py::list(green.attr("columns"))];
    py::list parts;
    parts.append(green);
    parts.append(red);
    py::object combined = M.get("pd").attr("concat")(parts);
    // mergesort is stable, so a symbol on both pages keeps its compliant row before its
    // non-compliant row.
    return combined.attr("sort_index")(py::arg("kind") = "mergesort");
}

// Serves the cached combined table when there is one. Otherwise it builds the table from both
// listing getters, beautifies and caches it, logs the counts, and converts it to the requested
// format. A missing listing table gives None and stores nothing.
py::object combined_listings(const std::string& format) {
    return tw::or_none([&]() -> py::object {
        info("Fetching combined listings data (Compliant + Non-Compliant)");
        py::object cached = M.get("get_cached_combined_listings")();
        if (!cached.is_none()) {
            info("Using cached combined listings data");
            return lst::answer(M, cached, format);
        }
        // The compliant getter is imported at call time from its own module.
        py::object get_greenroll = py::module_::import("tarnwick.endpoints.greenroll").attr("get_greenroll");
        py::object compliant = get_greenroll("dataframe");
        if (!lst::has_rows(compliant)) {
            error("Failed to get compliant listings data");
            return none();
        }
        py::object non_compliant = M.get("get_redroll")("dataframe");
        if (!lst::has_rows(non_compliant)) {
            error("Failed to get non-compliant listings data");
            return none();
        }
        py::object combined = M.get("beautify_dataframe")(stacked(compliant, non_compliant));
        // The frame is cached before the format conversion, so later json requests also convert
        // from the cached frame.
        M.get("set_cached_combined_listings")(combined);
        info("Successfully created combined listings: " + count_text(combined) + " companies");
        info("  Compliant: " + count_text(compliant) + " companies");
        info("  Non-Compliant: " + count_text(non_compliant) + " companies");
        return lst::answer(M, combined, format);
    });
}

// Goes through get_all_listings_combined, so it reuses the cached combined table when present.
py::object compliance_summary(const std::string& format) {
    return tw::or_none([&]() -> py::object {
        info("Creating compliance summary");
        py::object combined = M.get("get_all_listings_combined")("dataframe");
        if (!lst::has_rows(combined)) {
            error("Failed to get combined listings data");
            return none();
        }
        py::object summary = lst::summary(M, combined, "COMPLIANCE_STATUS", false);
        info("Created compliance summary for " + count_text(summary) + " compliance statuses");
        return lst::answer(M, summary, format);
    });
}

// reason is compiled as given, so "." matches any character. An invalid pattern raises in compile
// inside or_none's body, and the docstring states None for that case.
py::object by_reason(const py::object& reason, const std::string& format) {
    return tw::or_none([&]() -> py::object {
        info(py::str("Getting non-compliant companies by reason: ") + reason);
        py::object df = M.get("get_redroll")("dataframe");
        if (!lst::has_rows(df)) {
            error("Failed to get non-compliant listings data");
            return none();
        }
        py::object re = M.get("re");
        py::object pattern = re.attr("compile")(reason, re.attr("IGNORECASE"));  // not escaped
        auto rows = lst::rows_where(df, "NON_COMPLIANCE", [&](py::handle text) {
            // Only str cells are searched, so None or NaN reasons never match. search matches
            // anywhere, so "clause" finds "Clause 5.11 breached".
            return PyUnicode_Check(text.ptr()) && !pattern.attr("search")(text).is_none();
        });
        py::object found = lst::rows_at(df, rows);
        // rows_at's None result is returned as is, before the found count is logged.
        if (found.is_none()) return found;
        info(py::str("Found " + std::to_string(rows.size()) + " non-compliant companies for reason: ") + reason);
        return lst::answer(M, found, format);
    });
}

// ---- docstrings -------------------------------------------------------------------

const char* kGetDoc =
    "Return the non-compliant listing table: one row per listed company that fails the\n"
    "exchange's regulations, indexed by SYMBOL, with NAME, SECTOR (display name),\n"
    "NON_COMPLIANCE (the clauses it fails), CLEARING_TYPE, SHARES, FREE_FLOAT, LISTED_IN,\n"
    "INDEX_MEMBERSHIPS, FREE_FLOAT_PERCENTAGE, MARKET_CAP_CATEGORY and COMPLIANCE_STATUS\n"
    "(\"Non-Compliant\").\n\n"
    "The table is kept in the cache module for an hour, so later calls send no request.\n"
    "format=\"json\" gives the records of to_json. None on any failure (nothing is stored).";

const char* kCleanDoc =
    "Return a cleaned copy of a table read from the non-compliant listing page (see\n"
    "tarnwick.endpoints.greenroll._clean_greenroll_data), with NON_COMPLIANCE and\n"
    "COMPLIANCE_STATUS \"Non-Compliant\". None when a step fails; the input is never changed.";

const char* kSectorDoc =
    "Return the display name of a page sector text on the non-compliant page: this page's\n"
    "fixed names for known texts, else the text title-cased with \" & \" written \" and \" and\n"
    "blanks collapsed; \"Unknown\" for an empty or missing value.";

const char* kCombinedDoc =
    "Return every listed company in one table: the compliant rows (COMPLIANCE_STATUS\n"
    "\"Compliant\", NON_COMPLIANCE None) and the non-compliant rows, sorted by SYMBOL; a\n"
    "symbol on both pages appears twice. Kept in the cache module for an hour. The listing\n"
    "tables themselves are not changed. None when a listing table is missing or on failure.";

const char* kComplianceDoc =
    "Return the combined listings summarised per COMPLIANCE_STATUS (\"Compliant\" before\n"
    "\"Non-Compliant\"): COMPANIES_COUNT, TOTAL_SHARES, AVG_SHARES, TOTAL_FREE_FLOAT,\n"
    "AVG_FREE_FLOAT, AVG_FREE_FLOAT_PCT and MARKET_CAP_DISTRIBUTION. None on failure.";

const char* kReasonDoc =
    "Return the non-compliant listings whose NON_COMPLIANCE text contains a match of reason,\n"
    "taken as a regular expression with case ignored (so \".\" matches any character).\n"
    "None when none matches, when the pattern is invalid or on failure.";

}  // namespace

PYBIND11_MODULE(redroll, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Non-compliant listing table, and the combined and compliance views of both listings.";

    lst::import_common(M);
    M.import_from("tarnwick.core.cache", {"get_cached_redroll", "set_cached_redroll", "get_cached_combined_listings",
                                          "set_cached_combined_listings"});
    M.import_module("logging", "logging");
    // The logger is named after the module's __name__ and gets no handler or level here.
    m.attr("logger") = M.get("logging").attr("getLogger")(m.attr("__name__"));

    // One option object shared by all five getters, with "dataframe" as the default.
    const auto format = tw::opt("format", Kind::Str, py::str("dataframe"));

    tw::def(m, "get_redroll", {format}, kGetDoc,
            [](const tw::Args& a) { return lst::get_listing(M, kPage, a.str(0)); });
    tw::def(m, "_clean_redroll_data", {tw::req("df", Kind::Any)}, kCleanDoc,
            [](const tw::Args& a) { return lst::clean(M, a[0], {kColumnMapping, true}); });
    lst::def_value_rules(m, M, kSectorMappings, kSectorDoc);

    tw::def(m, "get_all_listings_combined", {format}, kCombinedDoc,
            [](const tw::Args& a) { return combined_listings(a.str(0)); });
    tw::def(m, "get_compliance_summary", {format}, kComplianceDoc,
            [](const tw::Args& a) { return compliance_summary(a.str(0)); });
    // reason comes first and is required; format follows with the shared default.
    tw::def(m, "get_non_compliant_by_reason", {tw::req("reason", Kind::Str), format}, kReasonDoc,
            [](const tw::Args& a) { return by_reason(a[0], a.str(1)); });
}
