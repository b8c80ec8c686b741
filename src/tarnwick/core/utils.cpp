// Utilities shared by the endpoints: symbol checks, periods, the live index
// list, the sector names and table normalisation.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// Period texts and their length in days.
const std::vector<std::pair<const char*, int>> kPeriods = {
    {"1d", 1}, {"5d", 5}, {"1mo", 30}, {"3mo", 90}, {"6mo", 180}, {"1y", 365}, {"2y", 730}, {"5y", 1825},
};

const char* const kTags[] = {"XD", "XR", "NC"};

// A ticker: upper-case letters and digits, optionally in groups joined by
// single hyphens ("OGDC", "786", "KEL-JAN"); at most 20 characters. Nothing
// else can reach a portal address through a symbol.
bool valid_ticker(const std::string& s) {
    // Empty texts and texts over 20 characters fail before the scan. The scan keeps in prev_sep
    // whether the last character was a hyphen, and it starts as if one had just been seen, so a
    // leading hyphen fails.
    if (s.empty() || s.size() > 20) return false;
    bool prev_sep = true;
    for (char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            prev_sep = false;
        } else if (c == '-' && !prev_sep) {
            prev_sep = true;
        } else {
            return false;
        }
    }
    // A trailing hyphen leaves prev_sep set, so "KEL-" fails. "A--B" has already failed at its
    // second hyphen, because a hyphen is accepted only right after a letter or digit.
    return !prev_sep;
}

// Stripping and upper-casing go through the Python string's own methods, so Python's whitespace
// and case rules apply before the ASCII-only ticker check.
std::string upper_stripped(const py::object& text) {
    return tw::to_text(text.attr("strip")().attr("upper")());
}

// A hit is handed out as a copy, so a caller that changes the returned dict cannot change the
// cached one. A miss comes back as None.
py::object cached_copy(const char* key) {
    py::object hit = M.get("cache_get")(key);
    return hit.is_none() ? hit : hit.attr("copy")();
}

// The parsed page at one of the portal addresses (a name in the constants
// module), fetched through the shared session and kept for CACHE_TTL seconds.
py::object portal_page(const char* address) {
    // The address is looked up by attribute name on the constants module at each call.
    py::object url = M.get("_constants").attr(address);
    py::object html = M.get("fetch_html")(url, py::arg("timeout") = 30.0, py::arg("ttl") = M.get("CACHE_TTL"));
    return tw::markup::soup(M, html);
}

std::string cell_text(py::handle cell) { return tw::to_text(cell.attr("get_text")(py::arg("strip") = true)); }

py::dict read_index_codes() {
    // A hit within CACHE_TTL seconds of the last successful read answers without fetching the
    // page.
    py::object hit = cached_copy("utils::index_codes");
    if (!hit.is_none()) return hit;
    py::object soup = portal_page("INDICES_OVERVIEW_URL");
    py::dict codes;
    // The rows are found in one walk of the page, and searched below each
    // row only: a CSS search from an element climbs to the root first, which
    // costs every row the depth of the page.
    bool walked = false;
    for (py::handle row : tw::readers::body_rows(soup, "tbl", walked)) {
        // `walked`, as body_rows leaves it, picks how to search: find_all and find when the rows
        // came from the walk, the CSS methods select and select_one otherwise.
        py::list cells = row.attr(walked ? "find_all" : "select")("td");
        if (cells.empty()) continue;
        py::object bold = cells[0].attr(walked ? "find" : "select_one")("b");
        // The code is the bold text inside the first cell when there is one, else the first cell's
        // whole text. A row whose code is blank is skipped.
        std::string code = cell_text(bold.is_none() ? py::object(cells[0]) : bold);
        if (code.empty()) continue;
        py::object current = py::none();
        // The current value is the fourth cell's data-order attribute read as a float. A missing
        // cell, a missing attribute or text that float() rejects leaves None instead of failing
        // the whole list.
        if (cells.size() > 3) {
            py::object raw = cells[3].attr("get")("data-order");
            if (!raw.is_none()) {
                try {
                    current = py::float_(raw);
                } catch (py::error_already_set& e) {
                    // Only a ValueError means unreadable text; any other error still propagates.
                    if (!e.matches(PyExc_ValueError)) throw;
                }
            }
        }
        // A repeated code keeps its first place in the dict but takes the later row's value.
        codes[tw::text(code)] = current;
    }
    // An empty list raises instead of being cached, so the next call reads the page again.
    if (codes.empty()) throw py::value_error("The portal's indices page lists no index");
    M.get("cache_set")("utils::index_codes", codes, M.get("CACHE_TTL"));
    // The cache keeps its own dict and the caller gets a copy.
    return codes.attr("copy")();
}

// Column position of the first header cell whose stripped text is one of
// `names`, or -1.
int header_position(const py::list& headers, std::initializer_list<const char*> names) {
    // Names are tried in the given order, each against every header, so an earlier name wins over
    // a column further left. With headers "Name" and "Sector Name", the name list returns 1, not
    // 0.
    for (const char* n : names)
        for (size_t i = 0; i < headers.size(); ++i)
            if (cell_text(headers[i]) == n) return static_cast<int>(i);
    return -1;
}

py::dict read_sector_map() {
    py::object hit = cached_copy("utils::sector_map");
    if (!hit.is_none()) return hit;
    py::object soup = portal_page("SECTOR_SUMMARY_URL");
    // Only the page's first table is read. Its first row holds the headers, whether they are in th
    // or td cells.
    py::object table = soup.attr("find")("table");
    py::dict names;
    // A missing table, a table without rows, or headers lacking either column all return an empty
    // dict that is not cached, so the next call fetches again.
    if (table.is_none()) return names;
    py::list rows = table.attr("find_all")("tr");
    if (rows.empty()) return names;
    py::list headers = rows[0].attr("find_all")(py::make_tuple("th", "td"));
    int code_at = header_position(headers, {"Sector Code", "SECTOR CODE", "sector code", "Code"});
    int name_at = header_position(headers, {"Sector Name", "SECTOR NAME", "sector name", "Name", "Sector"});
    if (code_at < 0 || name_at < 0) return names;
    for (size_t r = 1; r < rows.size(); ++r) {
        py::list cells = rows[r].attr("find_all")("td");
        // Rows too short to hold both columns are skipped. For example, with the code at 0 and the
        // name at 2, a row needs at least 3 cells.
        if (static_cast<int>(cells.size()) <= std::max(code_at, name_at)) continue;
        std::string code = cell_text(cells[code_at]);
        if (code.empty()) continue;
        names[tw::text(code)] = tw::text(cell_text(cells[name_at]));
    }
    // Only a non-empty map is cached; an empty one is returned without being stored.
    if (!names.empty()) M.get("cache_set")("utils::sector_map", names, M.get("CACHE_TTL"));
    return names.attr("copy")();
}

// A sector summary page that cannot be had is not asked for again for a
// minute: every quote-table parse looks the map up, and each look-up would
// otherwise pay for a spaced request (up to its time-out).
constexpr double kFailedLookupTtl = 60.0;

void remember_failed_sector_lookup() {
    try {
        // An empty dict under the map's own key is a hit for read_sector_map, which returns it as
        // is. Look-ups in the next 60 seconds therefore answer empty without a request.
        M.get("cache_set")("utils::sector_map", py::dict(), kFailedLookupTtl);
    } catch (py::error_already_set& e) {
        // A failure to record the failure is ignored for any Exception, so the caller still gets
        // its empty dict.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::tuple period_bounds(const std::string& period) {
    for (const auto& [text, days] : kPeriods) {
        // Periods match only as whole texts, so "1M" or " 1y" fall through to the error.
        if (period != text) continue;
        py::object dt = M.get("_datetime");
        py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
        // The end is the current UTC time with its zone dropped, a naive date-time. For "3mo",
        // start is end minus 90 days.
        py::object end = now.attr("replace")(py::arg("tzinfo") = py::none());
        py::object start = end - dt.attr("timedelta")(py::arg("days") = days);
        return py::make_tuple(start, end);
    }
    std::string valid;
    // The valid texts are joined in table order, "1d, 5d, 1mo, ...", for the error message.
    for (const auto& p : kPeriods) valid += std::string(valid.empty() ? "" : ", ") + p.first;
    tw::raise(PyExc_ValueError, "Invalid period: '" + period + "'. Valid periods: " + valid);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Utilities shared by the endpoints.";
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    M.import_from("tarnwick.core.cache", {"cache_get", "cache_set"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_module("_datetime", "datetime");
    // The lifetime is 300 seconds, kept as a module attribute that the page fetches and cache
    // writes above pass along.
    m.attr("CACHE_TTL") = 300.0;

    tw::def(m, "validate_symbol", {tw::req("symbol", Kind::Str)},
            "Return the symbol trimmed and upper-cased; ValueError unless it is a ticker\n"
            "(letters and digits, optionally in groups joined by single hyphens).",
            [](const tw::Args& a) {
                std::string s = upper_stripped(a[0]);
                // The error shows the caller's original value through its repr, not the trimmed
                // form.
                if (!valid_ticker(s)) throw py::value_error("Invalid symbol: " + tw::repr(a[0]));
                return py::object(py::str(s));
            });
    tw::def(m, "normalize_symbol", {tw::req("symbol", Kind::Str)},
            "Return the symbol trimmed, upper-cased and without one trailing XD, XR or NC marker.",
            [](const tw::Args& a) {
                std::string s = upper_stripped(a[0]);
                // Tags are tried in order and only the first match is removed, so "ABCXDXR" loses
                // only "XR". A text that is exactly a tag, such as "XD", is kept, because it must
                // be longer than the tag.
                for (const char* tag : kTags) {
                    size_t n = std::char_traits<char>::length(tag);
                    if (s.size() > n && s.compare(s.size() - n, n, tag) == 0) {
                        s.erase(s.size() - n);
                        break;
                    }
                }
                // The final strip removes a space left before the tag, so "ABC XD" gives "ABC".
                return py::object(tw::text(s).attr("strip")());
            });
    tw::def(m, "beautify_dataframe", {tw::req("df", Kind::Any), tw::opt_none("symbol", Kind::Any)},
            "Normalise a table's labels and types (see tarnwick.format.tables.beautify_dataframe).",
            [](const tw::Args& a) {
                // The formatting module is imported on each call, and its result is returned as
                // is.
                py::object f = py::module_::import("tarnwick.format.tables").attr("beautify_dataframe");
                return py::object(f(a[0], a[1]));
            });
    tw::def(m, "get_dov_gaugeboard_codes", {},
            "Return {index code: current value} for the indices the portal lists now, in page order.\n"
            "The list is read from the indices page and kept for CACHE_TTL seconds.",
            [](const tw::Args&) { return py::object(read_index_codes()); });
    tw::def(m, "get_sector_code_to_name_map", {},
            "Return {sector code text: sector name} read from the sector summary page\n"
            "(kept for CACHE_TTL seconds); an empty dict when the page cannot be had (not asked for\n"
            "again for a minute).",
            [](const tw::Args&) -> py::object {
                // Any Exception from the fetch or the parse is recorded for a minute and answered
                // with an empty dict. Exceptions outside Exception, such as KeyboardInterrupt,
                // still propagate.
                try {
                    return read_sector_map();
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    remember_failed_sector_lookup();
                    return py::dict();
                }
            });
    tw::def(m, "format_period", {tw::req("period", Kind::Str)},
            "Return (start, end) date-times of a period: \"1d\", \"5d\", \"1mo\", \"3mo\", \"6mo\",\n"
            "\"1y\", \"2y\" or \"5y\", ending now (UTC wall-clock time); ValueError for other texts.",
            [](const tw::Args& a) { return py::object(period_bounds(a.str(0))); });
    tw::def(m, "round_numeric_values", {tw::req("x", Kind::Any), tw::opt("decimals", Kind::Int, py::int_(2))},
            "Return a real number rounded to decimals places; other values unchanged.",
            [](const tw::Args& a) -> py::object {
                py::object x = a[0];
                // bool and int count as numbers.Real, so they are returned before round() sees
                // them: 3 stays 3 and True stays True.
                if (PyBool_Check(x.ptr()) || PyLong_Check(x.ptr())) return x;
                py::object numbers_real = py::module_::import("numbers").attr("Real");
                // Anything that is not a real number, such as text or None, is returned unchanged.
                if (!py::isinstance(x, numbers_real)) return x;
                // Python's round is used, so 3.14159 with the default of 2 decimals gives 3.14.
                return py::module_::import("builtins").attr("round")(x, a[1]);
            });
}
