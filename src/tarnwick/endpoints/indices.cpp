// Index constituents: the members of one index, or of every index the portal
// lists at the moment of the call. Only codes of the live index list are
// served; the module holds no list of its own. It also keeps its own readers
// of an index page and of an index feed.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::has_column;
using tw::readers::say;

namespace {

// Handle through which the functions below look up pandas, re and the imported helper functions by
// the names given in the import calls at module load.
tw::Module M;

// Reads index_name from the call and fetches the live code mapping again on every call. Membership
// is tested against its keys, so the code must equal a key exactly. A miss logs a warning and
// returns false to the road's check step.
bool is_live(tw::Call& c) {
    py::object name = c.get("index_name");
    // Only the keys matter here; the values of the mapping are not used.
    py::object keys = M.get("get_dov_gaugeboard_codes")().attr("keys")();
    // PySequence_Contains gives 1, 0, or -1 with a Python error set; the -1 case is rethrown below
    // as a C++ exception carrying that error.
    int in = PySequence_Contains(keys.ptr(), name.ptr());
    if (in < 0) throw py::error_already_set();
    if (in) return true;
    say(M, "warning", "Index " + tw::to_text(name) + " not in DOV indices snapshot.");
    return false;
}

// Builds a dict with one entry per live code, in the order of the mapping's keys. Each get_index
// call is wrapped on its own, so one failing index stores None under its code and the loop goes
// on. A failure to read the list itself only logs.
py::object all_indices(const py::object& format) {
    py::dict results;
    tw::on_error(
        [&]() -> py::object {
            // The list is fetched once here, and each get_index call fetches it again in its own
            // is_live check.
            py::object live = M.get("get_dov_gaugeboard_codes")().attr("keys")();
            for (py::handle code : live) {
                // Turns the borrowed handle from the iteration into an owning object, so it can
                // serve as a dict key and as get_index's argument.
                py::object key = py::reinterpret_borrow<py::object>(code);
                tw::on_error(
                    [&]() -> py::object {
                        // format goes in positionally as get_index's second parameter, and
                        // whatever get_index returns is stored, None included.
                        results[key] = M.get("get_index")(key, format);
                        return py::none();
                    },
                    [&](const py::error_already_set& e) -> py::object {
                        say(M, "error", "Error fetching data for " + tw::to_text(key) + ": " + tw::error_text(e));
                        // Storing None keeps every live code present as a key, even when its fetch
                        // failed.
                        results[key] = py::none();
                        return py::none();
                    });
            }
            return py::none();
        },
        [&](const py::error_already_set& e) -> py::object {
            // Reached only when the list cannot be fetched or iterated. The entries gathered
            // before that point stay in results.
            say(M, "error", "Error fetching list of indices: " + tw::error_text(e));
            return py::none();
        });
    // The dict is returned rather than None, even when the list could not be read; in that case it
    // may be empty.
    return results;
}

// ---------------------------------------------------------------------------
// The module's own readers

const tw::readers::Renames kIndexLabels = {
    {"CHANGE (%)", "%CHANGE"}, {"IDX WTG (%)", "IDX_WTG"},   {"IDX POINT", "IDX_POINT"},
    {"FREEFLOAT (M)", "FREE_FLOAT"}, {"MARKET CAP (M)", "MARKET_CAP"}, {"WEIGHT (%)", "IDX_WTG"},
    {"CONTRIBUTION", "IDX_POINT"},
};

// Numeric columns: the characters removed before conversion, and the value
// that stands for a missing column or an unreadable cell.
struct Numeric {
    // Column label after the renames of kIndexLabels; both "IDX WTG (%)" and "WEIGHT (%)" arrive
    // as IDX_WTG.
    const char* label;
    // For example, VOLUME has "," and " " removed, so "1,234 500" is read as 1234500.
    std::vector<const char*> chars;
    bool whole;  // integer 0 rather than 0.0
};
// Every label here ends up as a column of the parsed table. An absent one is added filled with its
// zero, so callers can rely on all nine existing.
const std::vector<Numeric> kIndexNumbers = {
    {"LDCP", {}, false},          {"CURRENT", {}, false},         {"CHANGE", {}, false},
    {"%CHANGE", {"%", " "}, false}, {"IDX_WTG", {"%", " "}, false}, {"IDX_POINT", {}, false},
    {"VOLUME", {",", " "}, true},  {"FREE_FLOAT", {",", " "}, true}, {"MARKET_CAP", {",", " "}, false},
};

// Member symbols: read from the symbol cells when they pair one to one with
// the table's rows; otherwise the table's own texts without a trailing tag. A
// symbol that cannot be read stays missing.
py::list member_symbols(const py::object& table, const py::object& df) {
    // Imported on each call. Its result is indexed by "symbol" for every data row that has a td.
    py::object parse = py::module_::import("tarnwick.core.symbol_parser").attr("parse_symbol_from_td");
    py::list rows = table.attr("find_all")("tr");
    py::list cells;
    // Starts at 1, skipping the first row as the header. A row without a td still adds "", so the
    // cell count stays one per row.
    for (size_t i = 1; i < rows.size(); ++i) {
        py::object td = rows[i].attr("find")("td");
        cells.append(td.is_none() ? py::object(py::str("")) : py::object(parse(td)["symbol"]));
    }
    // For example, a table of one header row and 25 data rows gives 25 cells, which are used when
    // the frame also has 25 rows. An empty list, or a count that differs from the frame's row
    // count, falls through to the text fallback.
    if (!cells.empty() && cells.size() == tw::road::rows(df)) return cells;
    py::object re = M.get("re");
    // Case-insensitive and anchored at the end. "abc xd" becomes "abc " after sub, "abc" after
    // strip, and "ABC" after upper.
    py::object tag = re.attr("compile")("(XD|XR|NC|DC)$", re.attr("IGNORECASE"));
    py::object isna = M.get("pd").attr("isna");
    py::list out;
    for (py::handle v : df["SYMBOL"].attr("tolist")()) {
        // Missing cells are kept as they are instead of turning into the text "NAN".
        if (py::cast<bool>(isna(v))) {
            out.append(v);
            continue;
        }
        out.append(tag.attr("sub")("", py::str(v)).attr("strip")().attr("upper")());
    }
    return out;
}

// Reads only the first table on the page, with the index renames applied. It puts member symbols
// in SYMBOL and makes that the row index, converts the numeric columns, then fills gaps with
// zeros. The guarded wrapper is given the prefix it logs on failure.
py::object constituents_html(const py::object& soup, const std::string& index_name) {
    return tw::readers::guarded(M, "Error parsing index constituents HTML: ", [&]() -> py::object {
        py::list tables = soup.attr("find_all")("table");
        if (tables.empty()) {
            say(M, "warning", "No tables found in index constituents HTML");
            return py::none();
        }
        py::object table = tables[0];
        py::object df = tw::readers::read_table(M, table, "index constituents", kIndexLabels);
        // Tests whether the handle is null, not the frame's truth value, which pandas refuses to
        // evaluate.
        if (!df) return py::none();
        if (has_column(df, "SYMBOL")) {
            // The symbols are replaced before set_index, so the index holds the cleaned symbols
            // and not the raw cell texts.
            tw::set_column(df, "SYMBOL", member_symbols(table, df));
            df = df.attr("set_index")("SYMBOL");
        }
        // Conversion and filling run as two passes, so whatever gaps the conversion leaves are
        // also filled with zeros in the second pass.
        for (const auto& n : kIndexNumbers)
            if (has_column(df, n.label)) tw::set_column(df, n.label, tw::readers::numeric(M, df, n.label, n.chars));
        for (const auto& n : kIndexNumbers) {
            // VOLUME and FREE_FLOAT get int 0, the rest 0.0. A table lacking MARKET_CAP gets a
            // MARKET_CAP of 0.0 on every row.
            py::object fill = n.whole ? py::object(py::int_(0)) : py::object(py::float_(0.0));
            if (has_column(df, n.label))
                tw::set_column(df, n.label, df[py::str(n.label)].attr("fillna")(fill));
            else
                tw::set_column(df, n.label, fill);
        }
        say(M, "info", "Successfully parsed index constituents HTML for " + index_name + ": " +
                           std::to_string(tw::road::rows(df)) + " stocks");
        return df;
    });
}

// Turns a feed payload into a frame, tags every row with index_name, adds any of the four expected
// columns that are absent, and indexes the frame by SYMBOL.
py::object constituents_data(const py::dict& data, const py::object& index_name) {
    return tw::readers::guarded(M, "Error parsing index constituents data: ", [&]() -> py::object {
        py::object df = tw::readers::feed_table(M, data, "No 'data' key found in index constituents response");
        if (!df) return py::none();
        // INDEX_NAME is set before add_missing, so it is never reported as a missing column.
        tw::set_column(df, "INDEX_NAME", index_name);
        tw::readers::add_missing(M, df, {"SYMBOL", "INDEX_NAME", "WEIGHT", "CONTRIBUTION"},
                                 "Missing columns in index data: ");
        return df.attr("set_index")("SYMBOL");
    });
}

const char* kGetIndexDoc =
    "Get index constituents data.\n\n"
    "Index must exist in current DOV snapshot; do not use hardcoded lists.";
const char* kAllIndicesDoc = "Get data for all DOV indices present in the live snapshot.";
const char* kHtmlDoc =
    "Parse index constituents HTML data into DataFrame.\n\n"
    "Returns: Parsed DataFrame or None if failed";
const char* kDataDoc =
    "Parse index constituents JSON data into DataFrame.\n\n"
    "Returns: Parsed DataFrame or None if failed";

}  // namespace

PYBIND11_MODULE(indices, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Indices data endpoint for Tarnwick library.\n\nFetches index constituent data from DOV indices endpoint.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetchers", {"fetch_html", "fetch_json"});
    M.import_from("tarnwick.core.parsers", {"parse_index_constituents_html"});
    M.import_from("tarnwick.endpoints.constants", {"get_index_url"});
    M.import_from("tarnwick.core.utils", {"beautify_dataframe", "get_dov_gaugeboard_codes"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("re", "re");

    // The road parses with the imported parse_index_constituents_html, not this file's
    // constituents_html, which is reachable only as _parse_index_constituents_html. The URL is
    // built by get_index_url from index_name.
    tw::def_road(m, M, "get_index", {tw::opt("index_name", Kind::Str, py::str("KSE100")), tw::road::format()}, kGetIndexDoc,
                 tw::Road()
                     .check(is_live)
                     .start("Fetching index constituents data for {index_name}")
                     .fetch("fetch_html", tw::road::built("get_index_url", "index_name"), 30.0, 300)
                     .parse("parse_index_constituents_html")
                     .empty("No index data parsed for {index_name}")
                     .beautify()
                     .done("Successfully fetched index constituents data for {index_name}: {rows} constituents")
                     .error("Error fetching index constituents data for {index_name}: {error}"));
    // The format argument is passed straight through to every get_index call made for the live
    // codes.
    tw::def(m, "get_all_indices", {tw::road::format()}, kAllIndicesDoc, [](const tw::Args& a) { return all_indices(a[0]); });
    tw::def(m, "_parse_index_constituents_html", {tw::req("soup", Kind::Any), tw::req("index_name", Kind::Str)},
            kHtmlDoc, [](const tw::Args& a) { return constituents_html(a[0], a.str(1)); });
    tw::def(m, "_parse_index_constituents_data", {tw::req("data", Kind::Dict), tw::req("index_name", Kind::Str)},
            kDataDoc, [](const tw::Args& a) { return constituents_data(a[0], a[1]); });
}
