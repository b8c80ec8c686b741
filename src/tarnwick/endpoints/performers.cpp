// Top performers: the most active, advancing and declining symbols of the
// performers page, one category per call. The module also keeps its own
// readers of one category's table and of a performers feed.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"
#include "tarnwick_common/text.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::has_column;
using tw::readers::say;

namespace {

// Handle through which the functions below look up pandas, re, the parsers and get_performers by
// the names registered at module load.
tw::Module M;

// Category, the page parser's key for it, and its table's position on the page.
struct Category {
    const char* name;
    const char* key;
    // Position of the category's table among the page's tables, counted from 0; read by
    // performers_html.
    int table;
};
// The key is looked up in the dict returned by parse_performers_html, and the table position is
// used only by performers_html.
const Category kCategories[] = {
    {"active", "top_active", 0},
    {"advancers", "top_advancers", 1},
    {"decliners", "top_decliners", 2},
};

// Exact, case-sensitive match on the name, so "Active" finds nothing. An unknown name gives
// nullptr.
const Category* category_of(const std::string& name) {
    for (const auto& c : kCategories)
        if (name == c.name) return &c;
    return nullptr;
}

// Builds the category names in table order, for the ValueError message only.
py::list category_names() {
    py::list out;
    for (const auto& c : kCategories) out.append(py::str(c.name));
    return out;
}

// Never returns false: an unknown name raises ValueError listing the valid names, which the road's
// catches("ValueError") step is given.
bool valid_category(tw::Call& c) {
    std::string name = tw::utf8(c.get("category"));
    if (!category_of(name))
        tw::raise(PyExc_ValueError, "Invalid category: " + name + ". Use one of: " + tw::repr(category_names()));
    return true;
}

// Parses the whole page, then picks the category's entry with dict.get, which gives None when the
// parser produced no such key. The dereference of category_of relies on valid_category having run
// earlier in the road.
py::object category_table(tw::Call& c, py::object html) {
    py::object tables = M.get("parse_performers_html")(html);
    return tables.attr("get")(category_of(tw::utf8(c.get("category")))->key);
}

// ---------------------------------------------------------------------------
// One category's table of a parsed page

const char* const kChangePattern = R"(^([+-]?\d+\.?\d*))";
// A signed number between "(" and "%)": \d+\.?\d* written as the same
// language with one way only to read a run of digits, so that a "(" and a long
// run of digits without "%)" costs the run once, not its square.
const char* const kPercentPattern = R"(\(([+-]?\d+(?:\.\d*)?)%\))";

// The text (a str) is one of the ASCII choices.
bool is_one_of(const py::object& text, std::initializer_list<const char*> choices) {
    // The text must be a str; PyUnicode_CompareWithASCIIString returns 0 on equality.
    for (const char* c : choices)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), c) == 0) return true;
    return false;
}

// Empty text, or "nan", "none" or "n/a" in any case (for example "NaN"), counts as no change and
// keeps both values at 0.0.
bool no_change(const py::object& value) {
    if (py::len(value) == 0) return true;
    return is_one_of(value.attr("lower")(), {"nan", "none", "n/a"});
}

// "-1,234.50 (-2.1%)" -> CHANGE -1234.5 and %CHANGE -2.1; thousands
// separators go before the numbers are read. A text without a number leaves
// 0.0.
void split_change(py::object& df) {
    // Produces two float64 columns from the CHANGE text. For "+12.5 (3.4%)", CHANGE is 12.5 and
    // %CHANGE is 3.4. For "(3.4%)", CHANGE is 0.0 because the first pattern is anchored at the
    // start.
    py::object re = M.get("re");
    py::list texts = tw::texts_of(df["CHANGE"]);
    py::list change, percent;
    for (py::handle t : texts) {
        py::object value = t.attr("strip")();
        double ch = 0.0, pct = 0.0;
        if (!no_change(value)) {
            try {
                // Commas go before both searches. Without this, "1,234.50" would read as CHANGE 1
                // because the pattern stops at the comma.
                py::object clean = value.attr("replace")(",", "");
                py::object m = re.attr("search")(kChangePattern, clean);
                if (!m.is_none()) ch = py::cast<double>(py::float_(m.attr("group")(1)));
                py::object p = re.attr("search")(kPercentPattern, clean);
                if (!p.is_none()) pct = py::cast<double>(py::float_(p.attr("group")(1)));
            } catch (py::error_already_set& e) {
                // Only Exception subclasses are logged and skipped, and others propagate. A value
                // already read before the failure is kept.
                if (!e.matches(PyExc_Exception)) throw;
                say(M, "warning",
                    "Error parsing change value '" + tw::utf8(value) + "': " + tw::error_text(e));
            }
        }
        // One entry per row, so both lists match the frame's index in length and order.
        change.append(py::float_(ch));
        percent.append(py::float_(pct));
    }
    py::object Series = M.get("pd").attr("Series");
    // Built on df's own index, so each value lands on the row it was read from.
    tw::set_column(df, "CHANGE", Series(change, py::arg("index") = df.attr("index"), py::arg("dtype") = "float64"));
    tw::set_column(df, "%CHANGE", Series(percent, py::arg("index") = df.attr("index"), py::arg("dtype") = "float64"));
}

// Rows of tag markers read as symbols, and rows without a price, go; a
// failure here leaves the table as it is.
py::object drop_bad_rows(py::object df) {
    // Rows whose index label is a tag marker, or whose PRICE is missing, are removed. With no
    // PRICE column, every row counts as missing a price, so the result is empty.
    try {
        py::object missing_price = has_column(df, "PRICE") ? df["PRICE"].attr("isna")().attr("tolist")() : py::none();
        py::list keep;
        bool dropping = false;
        size_t i = 0;
        for (py::handle label : df.attr("index")) {
            py::object text = py::str(label).attr("strip")().attr("upper")();
            // missing_price is a list, so it is indexed by position i, in step with the index
            // iteration.
            bool bad = missing_price.is_none() || py::cast<bool>(missing_price[py::int_(i)]);
            // The label is stripped and upper-cased before comparing, so " xd " counts as "XD".
            bad = bad || is_one_of(text, {"XD", "EX", "XR", "XRD", "EXD", "NC"});
            keep.append(py::bool_(!bad));
            dropping = dropping || bad;
            ++i;
        }
        // The boolean list selects the kept rows. The frame itself is returned when no row is bad.
        return dropping ? py::object(df[keep]) : df;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return df;
    }
}

// VOLUME's listed fill is not used; performers_html fills VOLUME with int 0 instead.
const std::vector<std::pair<const char*, double>> kRequired = {
    {"PRICE", 0.0}, {"CHANGE", 0.0}, {"%CHANGE", 0.0}, {"VOLUME", 0.0}};

// Reads one category's table. It splits the change cell, normalises %CHANGE, indexes by SYMBOL,
// drops bad rows, then makes PRICE, CHANGE, %CHANGE and VOLUME numeric and filled. The order
// matters: drop_bad_rows inspects index labels, which are symbols only after set_index.
py::object performers_html(const py::object& soup, const std::string& category) {
    return tw::readers::guarded(M, "Error parsing performers HTML: ", [&]() -> py::object {
        py::list tables = soup.attr("find_all")("table");
        if (tables.empty()) {
            say(M, "warning", "No tables found in performers HTML");
            return py::none();
        }
        const Category* cat = category_of(category);
        // An unknown category reads the second table. For example, "foo" gives table 1.
        int at = cat ? cat->table : 1;
        // For example, a page with two tables and category "decliners" (position 2) logs a warning
        // and gives None.
        if (static_cast<size_t>(at) >= tables.size()) {
            say(M, "warning", "Table index " + std::to_string(at) + " not found for category " + category);
            return py::none();
        }
        py::object df = tw::readers::read_table(M, tables[at], "performers", {});
        if (!df) return py::none();
        if (has_column(df, "CHANGE")) split_change(df);
        // %CHANGE from split_change is already float. This pass turns it into text and back, and
        // also handles a page-supplied column, so "2.1 %" becomes 2.1. Text that is not a number
        // becomes NaN because of coerce.
        if (has_column(df, "%CHANGE")) {
            py::object s = df["%CHANGE"].attr("astype")(py::module_::import("builtins").attr("str"));
            s = s.attr("str").attr("replace")("%", "", py::arg("regex") = false).attr("str").attr("strip")();
            tw::set_column(df, "%CHANGE", M.get("pd").attr("to_numeric")(s, py::arg("errors") = "coerce"));
        }
        // Without a SYMBOL column the labels stay positional numbers and never match a tag marker
        // in drop_bad_rows.
        if (has_column(df, "SYMBOL")) df = df.attr("set_index")("SYMBOL");
        df = drop_bad_rows(df);
        for (const auto& [label, fill] : kRequired) {
            bool volume = std::string(label) == "VOLUME";
            py::object value = volume ? py::object(py::int_(0)) : py::object(py::float_(fill));
            if (!has_column(df, label)) {
                tw::set_column(df, label, value);
                continue;
            }
            // Only VOLUME has "," and " " removed before conversion, so "1,234,500" becomes
            // 1234500.
            py::object numbers = volume ? tw::readers::numeric(M, df, label, {",", " "})
                                        : tw::readers::numeric(M, df, label, {});
            tw::set_column(df, label, numbers.attr("fillna")(value));
        }
        say(M, "info", "Successfully parsed performers HTML for " + category + ": " +
                           std::to_string(tw::road::rows(df)) + " stocks");
        return df;
    });
}

// ---------------------------------------------------------------------------
// A performers feed

py::object performers_data(const py::dict& data, const py::object& category) {
    // Builds a frame from the feed, adds any of SYMBOL, PRICE, CHANGE and VOLUME that is absent,
    // tags every row with the category, and indexes by SYMBOL.
    return tw::readers::guarded(M, "Error parsing performers data: ", [&]() -> py::object {
        // A dict of category lists gives the category's list, when it has one.
        auto pick = [&](py::object rows) -> py::object {
            // A dict holding the category gives that category's list, for example {"active":
            // [...]} gives the list. Anything else, including a dict without the category, is
            // passed on unchanged.
            return PyDict_Check(rows.ptr()) && rows.contains(category) ? py::object(rows[category]) : rows;
        };
        py::object df = tw::readers::feed_table(M, data, "No 'data' key found in performers response", pick);
        if (!df) return py::none();
        tw::readers::add_missing(M, df, {"SYMBOL", "PRICE", "CHANGE", "VOLUME"}, "Missing columns in performers data: ");
        // CATEGORY is set after add_missing, so it is not among the columns checked there.
        tw::set_column(df, "CATEGORY", category);
        return df.attr("set_index")("SYMBOL");
    });
}

const char* kPerformersDoc =
    "Return one category of the performers page: \"active\" (most active), \"advancers\" or\n"
    "\"decliners\"; indexed by \"Symbol\" with PRICE, CHANGE, VOLUME, TAG and CHANGE %. The records\n"
    "when format is \"json\"; None for another category, when the page has no such table, or when\n"
    "anything fails.";
const char* kGainersDoc = "Return get_performers(\"advancers\", format).";
const char* kLosersDoc = "Return get_performers(\"decliners\", format).";
const char* kActiveDoc = "Return get_performers(\"active\", format).";
const char* kHtmlDoc =
    "Read one category's table of a parsed performers page (\"active\": the first table,\n"
    "\"decliners\": the third, anything else: the second): upper-case labels, the change cell\n"
    "split into CHANGE and %CHANGE, PRICE, CHANGE, %CHANGE and VOLUME numeric. None on failure.";
const char* kDataDoc =
    "Read a performers feed ({\"data\": records, or a dict of category lists}) into a table\n"
    "indexed by SYMBOL, with PRICE, CHANGE and VOLUME added where missing and CATEGORY set.\n"
    "None on failure.";

}  // namespace

PYBIND11_MODULE(performers, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Top performers by category.";

    M.import_module("pd", "pandas");
    M.import_from("typing", {"Optional", "Dict", "Any", "Union"});
    M.import_from("loguru", {"logger"});
    M.import_from("tarnwick.core.fetchers", {"fetch_html", "fetch_json"});
    M.import_from("tarnwick.core.parsers", {"parse_performers_html", "parse_performers_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_from("tarnwick.core.utils", {"beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("re", "re");

    // Steps in order: the category check, a fetch of the performers page, extraction of the
    // category's table, an emptiness check, then beautify. A ValueError raised along the way is
    // handled by its own catches step with its own message.
    tw::def_road(m, M, "get_performers", {tw::opt("category", Kind::Str, py::str("active")), tw::road::format()},
                 kPerformersDoc,
                 tw::Road()
                     .check(valid_category)
                     .start("Fetching top performers data for category: {category}")
                     .fetch("fetch_html", tw::road::page("PERFORMERS_URL"), 30.0, 30)
                     .parse(category_table)
                     .empty("No performers data parsed for category {category}")
                     .beautify()
                     .done("Successfully fetched performers data for {category}: {rows} stocks")
                     .catches("ValueError", "Invalid category {category}: {error}")
                     .error("Error fetching performers data for {category}: {error}"));

    for (const auto& [name, category, doc] : {std::tuple{"get_top_gainers", "advancers", kGainersDoc},
                                               std::tuple{"get_top_losers", "decliners", kLosersDoc},
                                               std::tuple{"get_most_active", "active", kActiveDoc}}) {
        // Copied into a plain variable because a structured binding cannot be captured by a lambda
        // before C++20. The pointer refers to a string literal, so it stays valid after the loop.
        const char* cat = category;
        // get_performers is looked up through M on each call, and format is passed as its second
        // positional argument.
        tw::def(m, name, {tw::road::format()}, doc,
                [cat](const tw::Args& a) { return py::object(M.get("get_performers")(cat, a[0])); });
    }

    tw::def(m, "_parse_performers_html", {tw::req("soup", Kind::Any), tw::req("category", Kind::Str)}, kHtmlDoc,
            [](const tw::Args& a) { return performers_html(a[0], a.str(1)); });
    tw::def(m, "_parse_performers_data", {tw::req("data", Kind::Dict), tw::req("category", Kind::Str)}, kDataDoc,
            [](const tw::Args& a) { return performers_data(a[0], a[1]); });
}
