// The compliant listing table: the portal's page of listed companies that
// comply with the exchange's regulations, cleaned into a table indexed by
// SYMBOL (sector display names, share counts as numbers, index memberships,
// free-float share and a size class from the share count) and kept in the
// cache module; and four queries over it: by sector, by index (falling back
// to the index's live constituents), the large caps, and a per-sector
// summary.
//
// The page is read with a one-off GET of its own (fixed headers, 15 s
// time-out), not through the shared session: no request spacing and no
// response cache apply. Nothing in this module logs; every failure gives
// None.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/listings.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
namespace lst = tw::listings;
using tw::Kind;

namespace {

tw::Module M;

// The last three strings name functions rather than hold them: the cache getter and setter
// imported in the module set-up and the cleaner registered below as _clean_greenroll_data.
// Renaming any of them means changing both places.
const lst::Page kPage = {"/listings-table/main/nc", "get_cached_greenroll", "set_cached_greenroll",
                         "_clean_greenroll_data"};

// Page headings on the left, cleaned labels on the right. The queries read SECTOR from here and
// also the added INDEX_MEMBERSHIPS and MARKET_CAP_CATEGORY columns, so a heading that stops
// matching the page leaves those queries with no rows.
const lst::Pairs kColumnMapping = {
    {"Symbol", "SYMBOL"},       {"Name", "NAME"},     {"Sector", "SECTOR"},        {"ClearingType", "CLEARING_TYPE"},
    {"Shares", "SHARES"},       {"Free Float", "FREE_FLOAT"}, {"Listed In", "LISTED_IN"},
};

// Page sector texts whose display name is fixed; any other text is
// title-cased with "&" spelt "and".
const lst::Pairs kSectorMappings = {
    {"INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"},
    {"SUGAR & ALLIED INDUSTRIES", "Sugar and Allied Industries"},
    {"TEXTILE SPINNING", "Textile Spinning"},
    {"COMMERCIAL BANKS", "Commercial Banks"},
    {"PHARMACEUTICALS", "Pharmaceuticals"},
    {"CEMENT", "Cement"},
    {"OIL & GAS EXPLORATION", "Oil and Gas Exploration"},
    {"OIL & GAS MARKETING", "Oil and Gas Marketing"},
    {"OIL & GAS REFINERIES", "Oil and Gas Refineries"},
    {"TEXTILE COMPOSITE", "Textile Composite"},
    {"TEXTILE WEAVING", "Textile Weaving"},
    {"TEXTILE FINISHING", "Textile Finishing"},
    {"ENGINEERING", "Engineering"},
    {"CHEMICAL", "Chemical"},
    {"FERTILIZER", "Fertilizer"},
    {"POWER GENERATION & DISTRIBUTION", "Power Generation and Distribution"},
    {"TELECOMMUNICATIONS", "Telecommunications"},
    {"AUTOMOBILE ASSEMBLER", "Automobile Assembler"},
    {"AUTOMOBILE PARTS & ACCESSORIES", "Automobile Parts and Accessories"},
    {"FOOD & PERSONAL CARE PRODUCTS", "Food and Personal Care Products"},
    {"INSURANCE", "Insurance"},
    {"REAL ESTATE INVESTMENT TRUST", "Real Estate Investment Trust"},
    {"REAL ESTATE DEVELOPMENT", "Real Estate Development"},
    {"LEATHER & TANNERIES", "Leather and Tanneries"},
    {"PAPER & BOARD", "Paper and Board"},
    {"GLASS & CERAMICS", "Glass and Ceramics"},
    {"SYNTHETIC & RAYON", "Synthetic and Rayon"},
    {"VANASPATI & ALLIED INDUSTRIES", "Vanaspati and Allied Industries"},
    {"JUTE", "Jute"},
    {"WOOLLEN", "Woollen"},
    {"MODARABA", "Modaraba"},
    {"CLOSE-END MUTUAL FUND", "Close-End Mutual Fund"},
    {"OPEN-END MUTUAL FUND", "Open-End Mutual Fund"},
    {"EXCHANGE TRADED FUNDS", "Exchange Traded Funds"},
    {"ISLAMIC BONDS", "Islamic Bonds"},
    {"TERM FINANCE CERTIFICATES", "Term Finance Certificates"},
    {"SUKUK", "Sukuk"},
    {"PREFERENCE SHARES", "Preference Shares"},
    {"WARRANTS", "Warrants"},
    {"RIGHTS", "Rights"},
};

py::object none() { return py::none(); }

// The compliant table through the module's getter, or None when it gives
// none or a table without rows.
py::object compliant_table() {
    // This goes through the bound get_greenroll with format "dataframe", so the cached table is
    // reused and a table comes back rather than JSON records.
    py::object table = M.get("get_greenroll")("dataframe");
    // Both a None result and a table without rows become None, so each query needs only one test
    // before filtering.
    return lst::has_rows(table) ? table : none();
}

// ---- queries ----------------------------------------------------------------------

py::object by_sector(const py::object& sector, const std::string& format) {
    return tw::or_none([&]() -> py::object {
        py::object df = compliant_table();
        if (df.is_none()) return df;
        // The argument is upper-cased first because the fixed sector texts are upper case. If the
        // normaliser raises, the raw argument is used as the pattern instead.
        py::object normalized = tw::on_error(
            [&] { return M.get("_normalize_sector_name")(sector.attr("upper")()); },
            [&](const py::error_already_set&) { return sector; });
        // Both texts are patterns (not escaped); one that does not compile
        // fails the query.
        py::object re = M.get("re");
        py::object as_normalized = re.attr("compile")(normalized, re.attr("IGNORECASE"));
        py::object as_given = re.attr("compile")(sector, re.attr("IGNORECASE"));
        py::object target = normalized.attr("strip")().attr("casefold")();
        // A row matches on any of three tests. Example: "oil & gas" normalises to "Oil and Gas",
        // which is searched with case ignored and hits all three Oil and Gas sectors, whereas the
        // raw "oil & gas" alone would hit none of them.
        auto rows = lst::rows_where(df, "SECTOR", [&](py::handle value) {
            // py::str turns any cell into text, so a non-text sector is compared instead of
            // raising.
            py::object text = py::str(value).attr("strip")();
            return text.attr("casefold")().equal(target) || !as_normalized.attr("search")(text).is_none() ||
                   !as_given.attr("search")(text).is_none();
        });
        // When nothing matches, rows_at's None is passed straight back; otherwise the rows are
        // answered in the requested format.
        py::object found = lst::rows_at(df, rows);
        return found.is_none() ? found : lst::answer(M, found, format);
    });
}

// True when the memberships value is a list holding the target code (each
// element's text stripped and upper-cased; an element whose text cannot be
// had is skipped).
bool holds_index(py::handle memberships, const py::object& target) {
    // Only a list, or a list subclass, can match. A cell holding a plain string or a missing value
    // never does, even if its text contains the code.
    if (!PyList_Check(memberships.ptr())) return false;
    for (py::handle code : memberships) {
        bool same = false;
        // An element whose conversion raises counts as no match, and the search goes on with the
        // remaining elements.
        tw::on_error(
            [&] {
                // Both sides are trimmed and upper-cased, so an element " abc " equals a target
                // "ABC"; apart from that the comparison is exact.
                same = py::str(code).attr("strip")().attr("upper")().equal(target);
                return none();
            },
            [](const py::error_already_set&) { return none(); });
        if (same) return true;
    }
    return false;
}

// The index's live constituents, for a code no compliant listing holds.
py::object live_constituents(const py::object& target, const std::string& format) {
    return tw::or_none([&]() -> py::object {
        // The indices module is imported here rather than at set-up, so it loads only when the
        // fallback actually runs.
        py::object get_index = py::module_::import("tarnwick.endpoints.indices").attr("get_index");
        // The target arrives already trimmed and upper-cased by by_index.
        py::object live = get_index(target, "dataframe");
        // Anything other than a DataFrame with rows, None included, gives None.
        if (!py::isinstance(live, M.get("pd").attr("DataFrame")) || !lst::has_rows(live)) return none();
        return lst::answer(M, live, format);
    });
}

py::object by_index(const py::object& index_name, const std::string& format) {
    return tw::or_none([&]() -> py::object {
        py::object df = compliant_table();
        if (df.is_none()) return df;
        // The code is normalised once here; holds_index applies the same trimming and upper-casing
        // to each element so both sides are compared alike.
        py::object target = index_name.attr("strip")().attr("upper")();
        auto rows = lst::rows_where(df, "INDEX_MEMBERSHIPS",
                                    [&](py::handle memberships) { return holds_index(memberships, target); });
        // Compliant rows take precedence. The live constituents are requested only when no
        // compliant row holds the code, so a code held by even one listing never triggers that
        // extra request.
        if (!rows.empty()) return lst::answer(M, lst::rows_at(df, rows), format);
        return live_constituents(target, format);
    });
}

py::object large_caps(const std::string& format) {
    return tw::or_none([&]() -> py::object {
        py::object df = compliant_table();
        if (df.is_none()) return df;
        // The comparison is exact and case-sensitive against "Large Cap"; the type check drops
        // non-text cells before the comparison.
        auto rows = lst::rows_where(df, "MARKET_CAP_CATEGORY", [](py::handle size) {
            return PyUnicode_Check(size.ptr()) && PyUnicode_CompareWithASCIIString(size.ptr(), "Large Cap") == 0;
        });
        py::object found = lst::rows_at(df, rows);
        return found.is_none() ? found : lst::answer(M, found, format);
    });
}

py::object sector_summary(const std::string& format) {
    return tw::or_none([&]() -> py::object {
        py::object df = compliant_table();
        if (df.is_none()) return df;
        // The summary is built from the whole compliant table and grouped on SECTOR, then answered
        // in the chosen format.
        return lst::answer(M, lst::summary(M, df, "SECTOR", true), format);
    });
}

// ---- docstrings -------------------------------------------------------------------

const char* kGetDoc =
    "Return the compliant listing table: one row per listed company that complies with the\n"
    "exchange's regulations, indexed by SYMBOL, with NAME, SECTOR (display name),\n"
    "CLEARING_TYPE, SHARES, FREE_FLOAT, LISTED_IN, INDEX_MEMBERSHIPS (list of index codes),\n"
    "FREE_FLOAT_PERCENTAGE and MARKET_CAP_CATEGORY.\n\n"
    "The table is kept in the cache module for an hour, so later calls send no request.\n"
    "format=\"json\" gives the records of to_json. None on any failure (nothing is stored).";

const char* kCleanDoc =
    "Return a cleaned copy of a table read from the listing page (page headings as labels):\n"
    "labels in upper case, sector display names, SHARES and FREE_FLOAT as numbers, names\n"
    "trimmed, and the columns INDEX_MEMBERSHIPS, FREE_FLOAT_PERCENTAGE and\n"
    "MARKET_CAP_CATEGORY added. None when a step fails; the input is never changed.";

const char* kSectorDoc =
    "Return the display name of a page sector text: a fixed name for known texts, else the\n"
    "text title-cased with \" & \" written \" and \" and blanks collapsed; \"Unknown\" for an\n"
    "empty or missing value.";

const char* kBySectorDoc =
    "Return the compliant listings of a sector, or None when none matches.\n\n"
    "A row matches when its sector equals the argument's display name (case ignored), or\n"
    "contains a match of that name or of the argument itself, each taken as a regular\n"
    "expression with case ignored (so \"Textile\" selects every textile sector).";

const char* kByIndexDoc =
    "Return the compliant listings whose INDEX_MEMBERSHIPS hold the index code (trimmed,\n"
    "case ignored). When none does, the index's live constituents from\n"
    "tarnwick.endpoints.indices.get_index; None when both are empty.";

const char* kLargeCapDoc = "Return the compliant listings classed \"Large Cap\", or None when there are none.";

const char* kSummaryDoc =
    "Return the compliant listings summarised per SECTOR: COMPANIES_COUNT, TOTAL_SHARES,\n"
    "AVG_SHARES, TOTAL_FREE_FLOAT, AVG_FREE_FLOAT, AVG_FREE_FLOAT_PCT (rounded to 2 places)\n"
    "and MARKET_CAP_DISTRIBUTION (size class -> count), largest sectors first.";

}  // namespace

PYBIND11_MODULE(greenroll, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Compliant listing table and queries over it.";

    lst::import_common(M);
    tw::guarded_logger(m);
    // These two names must match the strings in kPage, which is how get_greenroll reaches the
    // cache.
    M.import_from("tarnwick.core.cache", {"get_cached_greenroll", "set_cached_greenroll"});

    // Every endpoint shares this default, so leaving format out gives a DataFrame.
    const auto format = tw::opt("format", Kind::Str, py::str("dataframe"));

    // Each query below reads the table through this function by name, so a table already in the
    // cache serves them too.
    tw::def(m, "get_greenroll", {format}, kGetDoc,
            [](const tw::Args& a) { return lst::get_listing(M, kPage, a.str(0)); });
    // The name registered here must equal the cleaner string in kPage; the table is passed to
    // lst::clean together with the column mapping.
    tw::def(m, "_clean_greenroll_data", {tw::req("df", Kind::Any)}, kCleanDoc,
            [](const tw::Args& a) { return lst::clean(M, a[0], {kColumnMapping, false}); });
    lst::def_value_rules(m, M, kSectorMappings, kSectorDoc);

    // sector is declared as text because by_sector calls its upper and strip methods.
    tw::def(m, "get_symbols_by_sector", {tw::req("sector", Kind::Str), format}, kBySectorDoc,
            [](const tw::Args& a) { return by_sector(a[0], a.str(1)); });
    // index_name is text for the same reason: by_index trims and upper-cases it before any
    // comparison.
    tw::def(m, "get_symbols_by_index", {tw::req("index_name", Kind::Str), format}, kByIndexDoc,
            [](const tw::Args& a) { return by_index(a[0], a.str(1)); });
    tw::def(m, "get_large_cap_stocks", {format}, kLargeCapDoc,
            [](const tw::Args& a) { return large_caps(a.str(0)); });
    tw::def(m, "get_sector_summary_from_listings", {format}, kSummaryDoc,
            [](const tw::Args& a) { return sector_summary(a.str(0)); });
}
