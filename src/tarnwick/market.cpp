// Market-level answers in one call each: the day's performers, the sector
// summary, the quote table, the indices overview and the home-page tiles
// (each a getter's table, or an empty table where the getter answers None),
// and two breakdowns built from several tables:
//
//   indices: per live index, its member count and its overview figures,
//            sorted by count (stable: ties keep the overview's order), with
//            the member total and the number of distinct members
//   sectors: per sector of the summary, its breadth figures, the number of
//            quote-table companies whose "Sector" is the sector's name and
//            the means of their price and volume columns (rounded to 2
//            decimals), sorted by count (stable), with the company total
//
// Every getter is looked up in this module's dict when called. Nothing here
// logs or keeps state.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;

namespace {

tw::Module M;

// Quote-table columns averaged over a sector's companies, and their keys.
const char* const kAverages[][2] = {
    {"LDCP", "ldcp"},   {"Open", "open"},       {"High", "high"},         {"Low", "low"},
    {"Current", "current"}, {"Change", "change"}, {"Change %", "change_%"}, {"Volume", "volume"},
};
// Summary figures of a sector entry: (summary column, entry key, as a float).
const char* const kFigures[][2] = {
    {"ADVANCE", "advances"}, {"DECLINE", "declines"}, {"UNCHANGE", "unchanged"}, {"TURNOVER", "turnover"}};

// Converts Python truthiness to bool. PyObject_IsTrue gives -1 when __bool__ raises, as it does
// for an ambiguous pandas Series, and that error is rethrown instead of being read as true.
bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Tests "label in df.columns" as Python's in operator would. A failed test propagates as an
// exception rather than reading as absent.
bool has_column(const py::object& df, const char* label) {
    int r = PySequence_Contains(df.attr("columns").ptr(), py::str(label).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// float(value): an exact float, also for a float subclass such as numpy's.
py::object as_float(py::handle value) {
    // PyNumber_Float returns a new reference, so reinterpret_steal takes it over without adding
    // another. A value that float() rejects raises here.
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// Builds a fresh DataFrame on each call, so no two callers share one mutable empty table.
py::object empty_table() { return M.get("pd").attr("DataFrame")(); }

// Only None is replaced. Any other answer, even one that is not a table, passes through unchanged.
py::object or_empty(py::object table) { return table.is_none() ? empty_table() : table; }

// Calls the named getter with format="dataframe" and returns its answer untouched, None included.
py::object from_getter(const char* name) { return M.get(name)(py::arg("format") = "dataframe"); }

// ---- pass-through functions ---------------------------------------------------------

py::object top_performers() {
    // One getter serves all three tables, chosen by its first argument. An exception from any of
    // the three calls is not caught and ends the whole call; only a None answer becomes an empty
    // table.
    py::object performers = M.get("get_performers");
    py::object gainers = performers("advancers", py::arg("format") = "dataframe");
    py::object decliners = performers("decliners", py::arg("format") = "dataframe");
    py::object actives = performers("active", py::arg("format") = "dataframe");
    py::dict out;
    out["top_gainers"] = or_empty(gainers);
    out["top_decliners"] = or_empty(decliners);
    out["top_actives"] = or_empty(actives);
    return std::move(out);
}

py::object indices() {
    py::object table = from_getter("get_gaugeboard");
    // Stricter than or_empty: any answer that is not a DataFrame, None or otherwise, becomes an
    // empty table.
    if (!py::isinstance(table, M.get("pd").attr("DataFrame"))) return empty_table();
    return table;
}

// ---- index breakdown -------------------------------------------------------------------

struct IndexEntry {
    py::object code;
    // 0 when the index's member table is empty or its lookup raised; such entries also get an
    // empty stats dict.
    long long count;
    // {lower-cased column: value} from the overview, or an empty dict when the overview row was
    // ambiguous or the index had no members.
    py::object stats;
};

// {column label lower-cased: value} of the one overview row at `position`;
// a null object when the code labels several rows or a label is not text.
py::object index_stats(const py::object& overview, const py::list& codes, size_t position) {
    return tw::or_none([&]() -> py::object {
        py::object code = codes[position];
        // Counts the labels equal to the code, the code itself included, so a unique code gives 1.
        // For example, labels [A, B, A] at position 0 give 2, and that row is not used.
        size_t same = 0;
        for (py::handle c : codes) {
            int eq = PyObject_RichCompareBool(c.ptr(), code.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            same += eq;
        }
        if (same != 1) return py::none();
        // iloc picks the row by position, and the values below are also read by position. This
        // pairs the j-th column label with the j-th value even when column labels repeat.
        py::object row = overview.attr("iloc")[py::int_(position)];
        py::object values = row.attr("iloc");
        py::dict stats;
        size_t j = 0;
        for (py::handle label : overview.attr("columns")) stats[label.attr("lower")()] = values[py::int_(j++)];
        return std::move(stats);
    });
}

// Has the same keys as a full breakdown, so callers need no special case for an empty overview.
py::dict zero_indices() {
    py::dict out;
    out["total_indices"] = 0;
    out["indices"] = py::list();
    out["total_symbols_analyzed"] = 0;
    out["unique_symbols"] = 0;
    return out;
}

py::object indices_breakdown() {
    py::object overview = from_getter("get_gaugeboard");
    // With an empty overview, no member lookup is made at all.
    if (tw::road::is_empty(overview)) return zero_indices();
    py::list codes(overview.attr("index"));

    // Statistics for every row are gathered from the one overview read, before any member lookup.
    std::vector<py::object> stats(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) stats[i] = index_stats(overview, codes, i);

    std::vector<IndexEntry> entries;
    py::set all_symbols;
    long long total = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        py::object code = codes[i];
        // Each index's lookup is isolated. An exception records that index with count 0, and the
        // loop goes on with the next code.
        tw::on_error(
            [&]() -> py::object {
                py::object members = M.get("get_index_constituents")(code);
                if (tw::road::is_empty(members)) {
                    entries.push_back({code, 0, py::dict()});
                    return py::none();
                }
                // The member count is the row count of the member table. Its row labels feed the
                // set used for the distinct-symbol count.
                long long count = static_cast<long long>(tw::road::rows(members));
                py::set symbols(members.attr("index"));
                all_symbols.attr("update")(symbols);
                total += count;
                entries.push_back({code, count, stats[i].is_none() ? py::dict() : stats[i]});
                return py::none();
            },
            [&](const py::error_already_set&) -> py::object {
                entries.push_back({code, 0, py::dict()});
                return py::none();
            });
    }
    // Sorts descending by count. The sort is stable, so counts [30, 100, 30] come out as 100, then
    // the first 30, then the second.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.count > b.count; });

    py::list listed;
    for (const auto& e : entries) listed.append(py::make_tuple(e.code, e.count, e.stats));
    py::dict out;
    // Counts every overview row, including indices whose lookup failed or that had no members.
    out["total_indices"] = codes.size();
    out["indices"] = listed;
    // The sum of member counts, so a symbol in two indices adds 2 here but only 1 to
    // unique_symbols.
    out["total_symbols_analyzed"] = total;
    out["unique_symbols"] = all_symbols.size();
    return std::move(out);
}

// ---- sector breakdown --------------------------------------------------------------------

struct SectorEntry {
    py::dict data;
    // The number of quote rows matched to the sector; also the sort key.
    long long count;
};

// Has the same keys as a full breakdown, for an empty summary.
py::dict zero_sectors() {
    py::dict out;
    out["total_sectors"] = 0;
    out["sectors"] = py::list();
    out["total_companies"] = 0;
    return out;
}

// The means of the averaged columns over one sector's companies, rounded.
py::dict averages(const py::object& companies, const py::object& round_values) {
    py::dict out;
    py::object pd = M.get("pd");
    py::object isna = pd.attr("isna");
    for (const auto& [column, key] : kAverages) {
        if (!has_column(companies, column)) continue;
        // errors="coerce" turns unparseable cells into NaN, which pandas' mean skips by default.
        // For example, "12.5", "n/a" and 13.5 average to 13.0.
        py::object numbers = pd.attr("to_numeric")(companies[py::str(column)], py::arg("errors") = "coerce");
        py::object mean = numbers.attr("mean")();
        // A column with no numeric cell averages to NaN, and its key is left out rather than
        // written.
        if (truth(isna(mean))) continue;
        // round_values is called with decimals=2, and its answer is then forced to a plain float.
        out[key] = as_float(round_values(mean, py::arg("decimals") = 2));
    }
    return out;
}

py::object sector_breakdown() {
    // Both tables are fetched before the emptiness check, so the quote getter is called even when
    // the summary turns out empty.
    py::object summary = from_getter("get_sector_summary");
    py::object quotes = from_getter("get_quotewall");
    if (tw::road::is_empty(summary)) return zero_sectors();
    // A missing quote table counts as one without a "Sector" column.
    bool sectors_known = !quotes.is_none() && has_column(quotes, "Sector");
    // Stays null when sectors are unknown; it is read only when sectors_known holds.
    py::object quote_sectors = sectors_known ? py::object(quotes[py::str("Sector")]) : py::object();

    py::list codes(summary.attr("index"));
    bool named = has_column(summary, "SECTOR NAME");
    std::vector<SectorEntry> entries;
    for (size_t i = 0; i < codes.size(); ++i) {
        py::object at = py::int_(i);
        // Reads a summary cell by row position, not by label, so repeated sector codes each read
        // their own row.
        auto cell = [&](const char* column) { return py::object(summary[py::str(column)].attr("iloc")[at]); };
        py::object code = codes[i];
        // Without a SECTOR NAME column, the code's text stands in for the name, and quote rows
        // must match that text.
        py::object name = named ? cell("SECTOR NAME") : py::object(py::str(code));

        py::object companies = M.get("pd").attr("DataFrame")();
        // Requires exact equality between a company's Sector and the name, so a name differing in
        // case or spacing matches no company.
        if (sectors_known) companies = quotes[quote_sectors.attr("__eq__")(name)];
        long long count = truth(companies.attr("empty")) ? 0 : static_cast<long long>(tw::road::rows(companies));

        // The import runs once per sector, but Python serves repeat imports from its module cache.
        py::object round_values = py::module_::import("tarnwick.core.utils").attr("round_numeric_values");
        // A sector with no companies gets an empty averages dict, and no column is read.
        py::dict means = count > 0 ? averages(companies, round_values) : py::dict();

        py::dict data;
        data["code"] = py::str(code);
        data["name"] = name;
        for (const auto& [column, key] : kFigures) {
            // TURNOVER is stored as the cell holds it; the breadth counts go through float().
            bool as_is = std::string(column) == "TURNOVER";
            // A summary without one of these columns gives 0 for that key in every entry.
            if (!has_column(summary, column))
                data[key] = 0;
            else
                data[key] = as_is ? cell(column) : as_float(cell(column));
        }
        data["company_count"] = count;
        data["averages"] = means;
        entries.push_back({data, count});
    }
    // Stable descending sort by company count; ties keep the summary's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SectorEntry& a, const SectorEntry& b) { return a.count > b.count; });

    py::list listed;
    // Summed over entries, so companies whose Sector matches no summary name are not counted.
    long long total = 0;
    for (const auto& e : entries) {
        listed.append(e.data);
        total += e.count;
    }
    py::dict out;
    out["total_sectors"] = entries.size();
    out["sectors"] = listed;
    out["total_companies"] = total;
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(market, m) {
    tw::Options options;
    M.attach(m);
    m.doc() =
        "Market-level functions for Tarnwick library.\n\n"
        "Top performers, the sector summary, the quote table, the indices overview and the home-page\n"
        "index tiles (an empty table where the portal gives nothing), and breakdowns of all indices\n"
        "and all sectors.";

    // Every DataFrame check and constructor above looks pandas up under the name "pd".
    M.import_module("pd", "pandas");
    M.import_from("tarnwick.endpoints.quotewall", {"get_quotewall"});
    M.import_from("tarnwick.endpoints.performers", {"get_performers"});
    M.import_from("tarnwick.endpoints.sectors", {"get_sector_summary"});
    M.import_from("tarnwick.endpoints.gaugeboard", {"get_gaugeboard", "get_homepage_gaugeboard"});
    M.import_from("tarnwick.endpoints.index_constituents", {"get_index_constituents"});

    // Adapts a no-argument function to tw::def's argument-list callback, with an empty parameter
    // list. The captureless lambdas passed below convert to this function pointer.
    auto def = [&](const char* name, const char* doc, py::object (*impl)()) {
        tw::def(m, name, {}, doc, [impl](const tw::Args&) { return impl(); });
    };
    def("top_performers",
        "Get top performers data.\n\n"
        "Returns {\"top_gainers\", \"top_decliners\", \"top_actives\"}: the advancers, decliners and\n"
        "most active tables of the performers page, each an empty table when it cannot be read.",
        top_performers);
    def("sector_summary",
        "Get sector summary data.\n\n"
        "Returns the summary of all sectors, or an empty table when it cannot be read.",
        [] { return or_empty(from_getter("get_sector_summary")); });
    def("quotewall",
        "Get full market watch data.\n\n"
        "Returns the quote table of every listed symbol, or an empty table when it cannot be read.",
        [] { return or_empty(from_getter("get_quotewall")); });
    // Goes through indices(), so any non-table answer becomes empty, not only None.
    def("get_indices",
        "Get indices overview.\n\n"
        "Returns the overview of the live indices, or an empty table when it cannot be read.",
        indices);
    def("get_indices_breakdown",
        "Get complete breakdown of all DOV indices with constituent counts and statistics.\n\n"
        "Returns {\"total_indices\", \"indices\": [(code, member count, {figure: value}), ...] sorted\n"
        "by count, \"total_symbols_analyzed\", \"unique_symbols\"}; an index whose members cannot be\n"
        "read counts 0.",
        indices_breakdown);
    def("get_sector_breakdown",
        "Get complete breakdown of all DOV sectors with company counts and computed statistics.\n\n"
        "Returns {\"total_sectors\", \"sectors\": [{code, name, advances, declines, unchanged,\n"
        "turnover, company_count, averages}, ...] sorted by company count, \"total_companies\"}.",
        sector_breakdown);
    def("get_homepage_indices",
        "Get indices snapshot from DOV homepage.\n\n"
        "Returns the home page's index tiles, or an empty table when they cannot be read.",
        [] { return or_empty(from_getter("get_homepage_gaugeboard")); });
}
