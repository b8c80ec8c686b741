// Small pure functions that turn one text cut from a portal page into a
// usable value (numbers, percentages, ranges), and extractors that read a
// fragment of a parsed page (the stats panel, a table) or a JSON response.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/markup.hpp"

namespace py = pybind11;
using tw::readers::contains;
using tw::readers::has_digit;
using tw::Kind;

namespace {

tw::Module M;

// Two unsigned numbers (digits, optional comma groups, optional fraction)
// joined by one hyphen, with or without blanks around it. A match never
// starts after a digit or after a digit and a comma (where one matches, one
// starts earlier too), so the search tries each run of digits and comma
// groups from its start only: a long one without a hyphen after it costs its
// length, not its square, and the match found is the same.
const char* const kRangePattern =
    R"((?<!\d)(?<!\d,)(\d+(?:,\d+)*(?:\.\d+)?)\s*-\s*(\d+(?:,\d+)*(?:\.\d+)?))";
// Three numbers joined by bare hyphens ("2024-01-15", "15-01-2024"): a date,
// never a range. Tried from the start of a run of digits only, for the same
// reason.
const char* const kDatePattern = R"((?<!\d)\d+-\d+-\d+)";

const char* const kDefaultPanel = ".tabs__panel[data-name=\"REG\"]";

py::object none() { return py::none(); }

// float(text), or None when the text is not a number.
py::object to_float(const py::object& text) {
    PyObject* r = PyFloat_FromString(text.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return none();
    }
    throw py::error_already_set();
}

py::object without(const py::object& text, const char* part) { return text.attr("replace")(part, ""); }

// ---- value cleaners ---------------------------------------------------------

py::object clean_text(const py::object& text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return none();
    py::object s = text.attr("strip")();
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return none();
    if (PyUnicode_CompareWithASCIIString(s.ptr(), "-") == 0) return none();
    return s;
}

py::object parse_number(const py::object& value) {
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return none();
    py::object c = M.get("clean_text")(value);
    if (c.is_none()) return none();
    return to_float(without(c, ","));
}

py::object parse_percentage(const py::object& value) {
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return none();
    py::object c = M.get("clean_text")(value);
    if (c.is_none()) return none();
    if (!contains(c, "%")) return none();
    return to_float(without(c, "%"));
}

py::object parse_range(const py::object& value) {
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return none();
    py::object c = M.get("clean_text")(value);
    if (c.is_none()) return none();
    py::object re = M.get("re");
    py::object match = re.attr("search")(kRangePattern, c);
    if (match.is_none()) return none();
    // The first pair of a date is not a range.
    if (!re.attr("compile")(kDatePattern).attr("match")(c, match.attr("start")()).is_none()) return none();
    py::object low = to_float(without(match.attr("group")(1), ","));
    py::object high = to_float(without(match.attr("group")(2), ","));
    if (low.is_none() || high.is_none()) return none();
    return py::make_tuple(low, high);
}

// Picks the cleaner from the look of the value; the label does not matter.
py::object clean_value_by_type(const py::object& value) {
    if (contains(value, "%")) return M.get("parse_percentage")(value);
    if (contains(value, "-")) {
        // A signed plain number ("-1.5") is a number and a date keeps its
        // text; anything else holding a hyphen is read as a range.
        py::object number = M.get("parse_number")(value);
        if (!number.is_none()) return number;
        if (!M.get("re").attr("search")(kDatePattern, value).is_none()) return M.get("clean_text")(value);
        return M.get("parse_range")(value);
    }
    if (has_digit(value)) return M.get("parse_number")(value);
    return M.get("clean_text")(value);
}

// ---- extractors ---------------------------------------------------------------

void log_error(const char* prefix, const py::error_already_set& e) {
    M.get("logger").attr("error")(tw::text(std::string(prefix) + tw::error_text(e)));
}

py::object element_text(const py::object& el) { return el.attr("get_text")(); }

// While every name a stats value passes through still holds the module's
// own, a text is cleaned once however many items read it; a replaced one is
// called for every item, as it always was.
bool own_cleaners() {
    return M.is_own({"re", "clean_text", "parse_number", "parse_percentage", "parse_range", "_clean_value_by_type"});
}

const char* const kItem = ".stats_item";
const char* const kLabel = ".stats_label";
const char* const kValue = ".stats_value";

// An HTML template element: a selection keeps out what it holds.
bool is_template(py::handle el) {
    py::object name = el.attr("name");
    return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 8 &&
           PyUnicode_CompareWithASCIIString(name.attr("lower")().ptr(), "template") == 0;
}

// Each item's first descendant in `found` (the panel's selection of
// `selector`, in document order): what item.select_one(selector) gives,
// without walking the item again. A template item holds what the panel's
// selection left out, so it searches itself.
std::vector<py::object> first_of(const tw::readers::Positions& at, const std::vector<py::object>& items,
                                 const py::object& found, const char* selector) {
    std::vector<py::object> out = tw::readers::first_inside(at, items, tw::readers::listed(found));
    for (size_t i = 0; i < items.size(); ++i)
        if (is_template(items[i])) out[i] = items[i].attr("select_one")(selector);
    return out;
}

// {label: cleaned value} of the stats items inside one panel element.
py::dict panel_stats(const py::object& panel) {
    py::dict out;
    py::object clean = M.get("clean_text");
    py::object by_type = M.get("_clean_value_by_type");
    py::list items = panel.attr("select")(kItem);
    if (items.empty()) return out;
    std::vector<py::object> labels, values;
    if (tw::readers::is_parsed_tag(panel)) {
        tw::readers::Positions at(panel);
        const std::vector<py::object> all = tw::readers::listed(items);
        labels = first_of(at, all, panel.attr("select")(kLabel), kLabel);
        values = first_of(at, all, panel.attr("select")(kValue), kValue);
        // An item is read when it has both; each text read holds the texts of
        // the elements inside it, so their nesting is held to the limit
        // before any text is read.
        tw::readers::check_pairs(at, labels, values, "Elements of class 'stats_label'",
                                 "Elements of class 'stats_value'");
    } else {  // a document object of the caller's own: asked item by item
        for (py::handle item : items) {
            labels.push_back(item.attr("select_one")(kLabel));
            values.push_back(item.attr("select_one")(kValue));
        }
    }

    const bool once = own_cleaners();
    tw::readers::Once texts, cleaned, typed;
    auto clean_of = [&](const py::object& el) {
        auto read = [&] { return clean(texts(el, [&] { return element_text(el); })); };
        return once ? cleaned(el, read) : read();
    };
    for (size_t i = 0; i < items.size(); ++i) {
        if (labels[i].is_none() || values[i].is_none()) continue;
        py::object label = clean_of(labels[i]);
        py::object value = clean_of(values[i]);
        if (label.is_none() || value.is_none()) continue;
        // the library's own reading of a value looks at the value alone
        py::object result = once ? typed(values[i], [&] { return by_type(label, value); }) : by_type(label, value);
        if (result.is_none()) continue;
        out[label] = result;
    }
    return out;
}

py::object extract_stats_items(const py::object& soup, const py::object& selector) {
    return tw::on_error(
        [&]() -> py::object {
            py::object panel = soup.attr("select_one")(selector);
            if (panel.is_none()) return py::dict();
            return panel_stats(panel);
        },
        [](const py::error_already_set& e) -> py::object {
            log_error("Error extracting stats items: ", e);
            return py::dict();
        });
}

py::object extract_table_data(const py::object& soup, const py::object& selector) {
    return tw::on_error(
        [&]() -> py::object {
            bool by_selector = !selector.is_none() && PyUnicode_GET_LENGTH(selector.ptr()) > 0;
            py::object el = by_selector ? soup.attr("select_one")(selector) : soup.attr("find")("table");
            if (el.is_none()) return none();
            py::object stream = M.get("StringIO")(tw::markup::for_reader(py::str(el)));
            // the page parsers' reader, so that markup without a table gives the
            // reader's own "No tables found" whichever optional readers exist
            py::object tables = M.get("pd").attr("read_html")(stream, py::arg("flavor") = "lxml");
            return tables[py::int_(0)];
        },
        [](const py::error_already_set& e) -> py::object {
            log_error("Error extracting table data: ", e);
            return none();
        });
}

py::object extract_json_data(const py::object& text) {
    py::object json = M.get("json");
    py::object data;
    try {
        data = json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        return none();
    }
    return tw::expect_dict(data);
}

}  // namespace

PYBIND11_MODULE(parse, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Value cleaners and page-fragment extractors for portal pages.";

    M.import_module("re", "re");
    M.import_module("json", "json");
    M.import_from("io", {"StringIO"});
    M.import_module("pd", "pandas");
    M.import_from("bs4", {"BeautifulSoup", "Tag"});
    M.import_from("loguru", {"logger"});

    tw::def(m, "clean_text", {tw::req("text", Kind::Str)},
            "Return the text without surrounding whitespace; None when it is blank or a lone \"-\".",
            [](const tw::Args& a) { return clean_text(a[0]); });
    tw::def(m, "parse_number", {tw::req("value", Kind::Str)},
            "Return the number in a text (thousands separators removed) as a float, or None.",
            [](const tw::Args& a) { return parse_number(a[0]); });
    tw::def(m, "parse_percentage", {tw::req("value", Kind::Str)},
            "Return a percentage text such as \"1.15%\" as a float in percent units (1.15), or None\n"
            "when the text has no \"%\" or is not a number.",
            [](const tw::Args& a) { return parse_percentage(a[0]); });
    tw::def(m, "parse_range", {tw::req("value", Kind::Str)},
            "Return the first pair of unsigned numbers joined by a hyphen (\"82.50 - 114.00\") as\n"
            "(low, high) in text order, or None; a date such as \"2024-01-15\" is not a range.",
            [](const tw::Args& a) { return parse_range(a[0]); });
    tw::def(m, "_clean_value_by_type", {tw::req("label", Kind::Str), tw::req("value", Kind::Str)},
            "Clean a stats value by its look: a percentage, a signed number, a range, a number,\n"
            "or the text itself.",
            [](const tw::Args& a) { return clean_value_by_type(a[1]); });

    tw::def(m, "extract_stats_items",
            {tw::req("soup", Kind::Any), tw::opt("panel_selector", Kind::Str, py::str(kDefaultPanel))},
            "Return {label: cleaned value} for the stats items of a page's panel (by default the\n"
            "regular-market tab), in the order of first appearance; {} when there is none.",
            [](const tw::Args& a) { return tw::expect_dict(extract_stats_items(a[0], a[1])); });
    tw::def(m, "_stats_items_of", {tw::req("panel", Kind::Any)},
            "Return {label: cleaned value} for the stats items inside one panel element, as\n"
            "extract_stats_items reads the panel its selector picks; a failure raises.",
            [](const tw::Args& a) { return panel_stats(a[0]); });
    M.keep_own({"re", "clean_text", "parse_number", "parse_percentage", "parse_range", "_clean_value_by_type"});

    tw::def(m, "extract_table_data", {tw::req("soup", Kind::Any), tw::opt_none("table_selector", Kind::Str)},
            "Return the first table of the page, or of the element the CSS selector picks, as a\n"
            "DataFrame; None when there is none or it cannot be read.",
            [](const tw::Args& a) { return extract_table_data(a[0], a[1]); });
    tw::def(m, "extract_json_data", {tw::req("response_text", Kind::Str)},
            "Return the JSON object held by a response text; None for invalid JSON or null.",
            [](const tw::Args& a) { return extract_json_data(a[0]); });
}
