// The listing tables' shared road, used by the compliant and the
// non-compliant listing modules: the one-off page request, the table reader,
// the cleaner and its per-value rules, row selection and the per-group
// summary.
//
// Every name the road calls (pandas as `pd`, `requests`, `BeautifulSoup`,
// `re`, `_constants`, `beautify_dataframe`, `to_json`, the cache functions
// and the module's own cleaner and per-value functions) is looked up in the
// calling module's dict when it is needed, so a caller or a test can replace
// any of them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;

namespace tw::listings {

using Pairs = std::vector<std::pair<const char*, const char*>>;

// What differs between the two listing pages: the path on the portal, and the
// names (in the module) of the cache reader, the cache writer and the cleaner.
struct Page {
    const char* path;
    const char* cached;
    const char* store;
    const char* cleaner;
};

// Imports what the road calls into the module's dict: pandas as `pd`,
// `requests`, `BeautifulSoup`, `re`, `beautify_dataframe` (utilities),
// `to_json` (serialkit) and the address module as `_constants`.
void import_common(const Module& M);

// Registers the module's per-value functions: `_normalize_sector_name` (with
// the module's own page-text -> display-name table), `_parse_index_memberships`
// and `_categorize_market_cap`.
void def_value_rules(py::module_& m, const Module& M, const Pairs& sector_mappings, const char* sector_doc);

// The listing getter: the stored table when the cache holds one, else one GET
// of the page, the table read and cleaned, indexed by SYMBOL, normalised and
// stored. JSON records when `format` is "json". None on any failure (nothing
// is stored then); nothing is logged.
py::object get_listing(const Module& M, const Page& page, const std::string& format);

// What the cleaner of one page does: its heading -> label map, and whether it
// marks every row "Non-Compliant".
struct Cleaning {
    const Pairs& column_mapping;
    bool non_compliant;
};

// The cleaned copy of a table read from a listing page, or None when a step
// fails (a column it needs is absent, or any other error). The input table is
// never changed.
py::object clean(const Module& M, py::handle df, const Cleaning& how);

// None, NaN or one of the table library's missing markers.
bool is_missing(const Module& M, py::handle v);

// A listing table with at least one row (None and row-less tables are not).
bool has_rows(py::handle table);

// Positions of the rows whose value in column `label` satisfies `keep`.
template <class Keep>
std::vector<Py_ssize_t> rows_where(py::handle df, const char* label, Keep&& keep) {
    std::vector<Py_ssize_t> rows;
    Py_ssize_t i = 0;
    for (py::handle value : df[py::str(label)].attr("tolist")()) {
        if (keep(value)) rows.push_back(i);
        ++i;
    }
    return rows;
}

// The rows at `positions` as a new table (all columns, table order kept), or
// None when there are none.
py::object rows_at(py::handle df, const std::vector<Py_ssize_t>& positions);

// The per-group summary of a listing table grouped by the column `key`: one
// row per present key value (ascending key order, or by company count,
// largest first, when `by_count`), index named `key`, columns
// COMPANIES_COUNT, TOTAL_SHARES, AVG_SHARES, TOTAL_FREE_FLOAT,
// AVG_FREE_FLOAT, AVG_FREE_FLOAT_PCT (rounded to 2 places) and
// MARKET_CAP_DISTRIBUTION.
py::object summary(const Module& M, py::handle df, const char* key, bool by_count);

// `to_json(table)` when `format` is "json", else the table.
py::object answer(const Module& M, py::object table, const std::string& format);

}  // namespace tw::listings
