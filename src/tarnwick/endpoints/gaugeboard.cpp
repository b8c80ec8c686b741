// The indices overview: each live index's high, low, current value and
// change from the indices page (or one index's row of it), and the index
// tiles of the portal's home page.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::say;

namespace {

tw::Module M;

// ---------------------------------------------------------------------------
// Indices overview

bool read_live_codes(tw::Call& c) {
    py::object codes = M.get("get_dov_gaugeboard_codes")();
    c.set("live", py::set(codes.attr("keys")()));
    return true;
}

py::object live_rows(tw::Call& c, py::object df) {
    return df[df.attr("index").attr("isin")(c.get("live"))];
}

// A cell's "data-order" number: the whole attribute read as a float when,
// without its points and hyphens, it is all digits; None otherwise. Text
// that passes that test but is no number raises.
py::object order_value(py::handle cell) {
    py::object raw = cell.attr("get")("data-order");
    if (raw.is_none() || py::len(raw) == 0) return py::none();
    py::object rest = raw.attr("replace")(".", "").attr("replace")("-", "");
    if (!py::cast<bool>(rest.attr("isdigit")())) return py::none();
    return py::float_(raw);
}

const char* const kValueColumns[] = {"HIGH", "LOW", "CURRENT", "CHANGE", "PERCENTAGE_CHANGE"};

py::object overview_html(const py::object& soup) {
    return tw::readers::guarded(M, "Error parsing indices snapshot HTML: ", [&]() -> py::object {
        bool walked = false;
        py::list rows = tw::readers::body_rows(soup, "tbl", walked);
        if (rows.empty()) {
            say(M, "warning", "No indices table found in HTML");
            return py::none();
        }
        py::list data;
        for (py::handle row : rows) {
            tw::on_error(
                [&]() -> py::object {
                    // A parsed element's own searches look below it only; a
                    // CSS search from an element climbs to the root first.
                    py::list cols = row.attr(walked ? "find_all" : "select")("td");
                    if (cols.size() < 6) return py::none();
                    py::object bold = cols[0].attr(walked ? "find" : "select_one")("b");
                    if (bold.is_none()) return py::none();
                    py::object name = bold.attr("get_text")(py::arg("strip") = true);
                    if (py::len(name) == 0) return py::none();
                    py::dict record;
                    record["INDEX"] = name;
                    for (size_t i = 0; i < 5; ++i) record[kValueColumns[i]] = order_value(cols[i + 1]);
                    data.append(record);
                    return py::none();
                },
                [&](const py::error_already_set& e) -> py::object {
                    say(M, "warning", "Error parsing indices row: " + tw::error_text(e));
                    return py::none();
                });
        }
        if (data.empty()) {
            say(M, "warning", "No valid indices data extracted");
            return py::none();
        }
        py::object df = tw::readers::frame(M, data).attr("set_index")("INDEX");
        say(M, "info", "Successfully parsed indices snapshot HTML: " + std::to_string(tw::road::rows(df)) + " indices");
        return df;
    });
}

py::object index_overview(const tw::Args& a) {
    py::object name = a[0];
    std::string text = tw::to_text(name);
    return tw::on_error(
        [&]() -> py::object {
            py::object snapshot = M.get("get_gaugeboard")(py::arg("format") = "dataframe");
            if (tw::road::is_empty(snapshot)) return py::none();
            py::object key = name.attr("upper")();
            if (!snapshot.attr("index").contains(key)) {
                say(M, "warning", "Index " + text + " not found in snapshot");
                return py::none();
            }
            py::object one = snapshot.attr("loc")[key].attr("to_frame")().attr("T");
            return tw::road::answer(M, one, a[1]);
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error fetching index overview for " + text + ": " + tw::error_text(e));
            return py::none();
        });
}

// ---------------------------------------------------------------------------
// Home-page tiles

const char* const kDownMarkers[] = {"\u25bc", "\u2193"};  // a falling change: ▼ ↓

// A change text as the tiles write it: a typographic minus reads as "-", and
// a down marker makes the number negative.
struct Signed {
    py::object text;
    bool down = false;
};

Signed signed_text(const py::object& raw) {
    Signed s{raw.attr("replace")("\u2212", "-")};
    for (const char* marker : kDownMarkers) s.down = s.down || s.text.contains(marker);
    return s;
}

// float(text), or None when the text does not read as a number.
py::object number_or_none(const py::object& text) {
    try {
        return py::float_(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

py::object with_sign(py::object value, bool down) {
    if (down && !value.is_none()) return py::float_(-std::abs(py::cast<double>(value)));
    return value;
}

const char* const kTile = "topIndices__item";

// A tile's parts, each the first div of its class inside the tile.
enum TilePart { kName, kValue, kChange, kChangePercent, kDate, kParts };
const char* const kPartClasses[kParts] = {"topIndices__item__name", "topIndices__item__val",
                                          "topIndices__item__change", "topIndices__item__changep",
                                          "topIndices__item__date"};

using TileParts = std::vector<py::object>;  // per part: the element, or a null object

// Each part searched for inside the tile, one search per part.
TileParts searched_parts(const py::object& tile) {
    TileParts parts;
    for (const char* cls : kPartClasses) {
        py::object el = tile.attr("find")("div", py::arg("class_") = cls);
        parts.push_back(el.is_none() ? py::object() : el);
    }
    return parts;
}

py::object part_text(const py::object& el) {
    if (!el) return py::none();
    return el.attr("get_text")().attr("strip")();
}

bool filled(const py::object& text) { return !text.is_none() && py::len(text) > 0; }

void read_tile(const TileParts& parts, py::list& data) {
    py::object name = part_text(parts[kName]);
    py::object value_str = part_text(parts[kValue]);
    py::object change_str = part_text(parts[kChange]);
    py::object changep_str = part_text(parts[kChangePercent]);
    py::object date = part_text(parts[kDate]);
    if (!filled(name)) return;
    py::object re = M.get("re");
    py::object value = filled(value_str) ? number_or_none(value_str.attr("replace")(",", "")) : py::none();
    py::object change = py::none();
    if (filled(change_str)) {
        Signed s = signed_text(change_str);
        py::object clean = re.attr("sub")(R"([^\d.-])", "", s.text);
        if (py::len(clean) > 0) change = with_sign(number_or_none(clean), s.down);
    }
    py::object change_percent = py::none();
    if (filled(changep_str)) {
        Signed s = signed_text(changep_str);
        // A signed number between "(" and "%)", written so that a run of digits
        // has one reading only: a "(" and a long run of digits without "%)"
        // cost the run once, not its square.
        py::object match = re.attr("search")(R"(\(([+-]?\d+(?:\.\d*)?)%\))", s.text);
        if (!match.is_none()) change_percent = with_sign(number_or_none(match.attr("group")(1)), s.down);
    }
    py::dict record;
    record["NAME"] = name;
    record["VALUE"] = value;
    record["VALUE_RAW"] = value_str;
    record["CHANGE"] = change;
    record["CHANGE_RAW"] = change_str;
    record["CHANGE_PERCENT"] = change_percent;
    record["CHANGE_PERCENT_RAW"] = changep_str;
    record["DATE"] = date;
    data.append(record);
}

// The tiles and their parts are found in one walk of the page. A tile's
// parts hold whatever the page put inside them, tiles included, so tiles
// nested in one another would each read the ones inside again: a page whose
// tiles nest deeper than tables may is refused before any reading.
py::object home_tiles(tw::Call&, py::object soup) {
    std::vector<tw::readers::ElementKind> kinds;
    for (const char* cls : kPartClasses) kinds.push_back({"div", {cls}});
    tw::readers::FirstParts found;
    const bool walked = tw::readers::first_parts(soup, {"div", {kTile}}, kinds, found);
    if (walked) tw::markup::check_nesting(found.deepest, std::string("Elements of class '") + kTile + "'");
    py::list tiles;
    if (walked) {
        for (const py::object& tile : found.items) tiles.append(tile);
    } else {
        tiles = soup.attr("find_all")("div", py::arg("class_") = kTile);
    }
    py::list data;
    for (size_t i = 0; i < tiles.size(); ++i) {
        tw::on_error(
            [&]() -> py::object {
                read_tile(walked ? found.parts[i] : searched_parts(tiles[i]), data);
                return py::none();
            },
            [&](const py::error_already_set& e) -> py::object {
                say(M, "warning", "Error parsing index item: " + tw::error_text(e));
                return py::none();
            });
    }
    if (data.empty()) return py::none();
    return tw::readers::frame(M, data).attr("set_index")("NAME");
}

const char* kGaugeboardDoc =
    "Return the indices overview of the live indices (indexed by \"INDEX\": HIGH, LOW, CURRENT,\n"
    "CHANGE, PERCENTAGE_CHANGE), or its records when format is \"json\"; None when the page yields\n"
    "no rows or anything fails.";
const char* kOverviewDoc =
    "Return the overview row of index_name.upper() as a one-row table, or its records when\n"
    "format is \"json\"; None when the index is not in the overview or anything fails.";
const char* kParseDoc =
    "Read the indices overview table (\"table.tbl tbody tr\" rows) of a parsed page into a table\n"
    "indexed by \"INDEX\"; None when no row can be read.";
const char* kHomeDoc =
    "Return the home page's index tiles (indexed by \"NAME\": VALUE, VALUE_RAW, CHANGE, CHANGE_RAW,\n"
    "CHANGE_PERCENT, CHANGE_PERCENT_RAW, DATE), or their records when format is \"json\"; None when\n"
    "no tile can be read or anything fails.\n\n"
    "Example:\n"
    "    from tarnwick.endpoints.gaugeboard import get_homepage_gaugeboard\n"
    "    tiles = get_homepage_gaugeboard()";

}  // namespace

PYBIND11_MODULE(gaugeboard, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "The indices overview and the home page's index tiles.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetchers", {"fetch_html"});
    M.import_from("tarnwick.core.utils", {"beautify_dataframe", "get_dov_gaugeboard_codes"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_module("re", "re");

    tw::def_road(m, M, "get_gaugeboard", {tw::road::format()}, kGaugeboardDoc,
                 tw::Road()
                     .start("Fetching indices snapshot data")
                     .prepare(read_live_codes)
                     .fetch("fetch_html", tw::road::page("INDICES_OVERVIEW_URL"), 30.0, 300)
                     .soup()
                     .no_page("Failed to fetch indices snapshot data")
                     .parse([](tw::Call&, py::object soup) { return py::object(M.get("_parse_gaugeboard_html")(soup)); })
                     .empty("No indices snapshot data parsed")
                     .shape(live_rows)
                     .beautify()
                     .done("Successfully fetched indices snapshot data: {rows} indices")
                     .error("Error fetching indices snapshot data: {error}")
                     .values({"live"}));
    tw::def(m, "get_index_overview", {tw::req("index_name", Kind::Str), tw::road::format()}, kOverviewDoc, index_overview);
    tw::def(m, "_parse_gaugeboard_html", {tw::req("soup", Kind::Any)}, kParseDoc,
            [](const tw::Args& a) { return overview_html(a[0]); });
    tw::def_road(m, M, "get_homepage_gaugeboard", {tw::road::format()}, kHomeDoc,
                 tw::Road()
                     .start("Fetching homepage indices snapshot")
                     .fetch("fetch_html", tw::road::page("HOMEPAGE_URL"), 30.0, 60)
                     .soup()
                     .no_page("Failed to fetch homepage")
                     .parse(home_tiles)
                     .empty("No homepage indices data extracted")
                     .beautify()
                     .done("Successfully fetched homepage indices snapshot: {rows} indices")
                     .error("Error fetching homepage indices snapshot: {error}"));
}
