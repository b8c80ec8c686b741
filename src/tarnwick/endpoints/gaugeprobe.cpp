// Detailed index metrics from the index detail panels of the portal's home
// page: one index's metrics table, five indices stacked, or several indices
// compared side by side. The home page is read with a GET of its own (its own
// headers and time-out, no shared session, spacing or cache), once per index.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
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

const char* const kStacked[] = {"KSE100", "KMI30", "KSE30", "KSEALLSHR", "KMIALLSHR"};
const char* const kCompared[] = {"KSE100", "KMI30", "KSE30"};

// ---------------------------------------------------------------------------
// Panel readers

std::string text_of(const py::object& o) { return tw::to_text(o); }

py::object spaced(const py::object& el) { return el.attr("get_text")(" ", py::arg("strip") = true); }
py::object tight(const py::object& el) { return el.attr("get_text")(py::arg("strip") = true); }

// A range needs numbers on both sides of a real separator: an em dash, a
// hyphen with blanks on both sides or on neither, or "to". Neither number may
// belong to a chain of numbers joined by hyphens or slashes (a date), so
// "2024-01-15" is no range and in "161281.76 -1521.39" the hyphen is a sign.
const char* const kLeft = R"((?<![\d.])(?<!\d[-/])(\d+(?:\.\d+)?))";
const char* const kRight = R"((\d+(?:\.\d+)?)(?![\d.])(?![-/]\d))";
const char* const kSeparators[] = {R"(\s*\u2014\s*)", R"((?:\s+-\s+|-))", R"(\s*to\s*)"};

py::object range_of(const py::object& text) {
    py::object re = M.get("re");
    py::object clean = text.attr("replace")(",", "").attr("strip")();
    for (const char* sep : kSeparators) {
        py::object m = re.attr("search")(std::string(kLeft) + sep + kRight, clean);
        if (m.is_none()) continue;
        // "current" is the first number after the range, if any.
        py::object after = re.attr("search")(R"(\d+(?:\.\d+)?)", clean.attr("__getitem__")(
                                                                     py::slice(m.attr("end")(), py::none(), py::none())));
        py::dict record;
        record["low"] = py::float_(m.attr("group")(1));
        record["high"] = py::float_(m.attr("group")(2));
        record["current"] = after.is_none() ? py::object(py::none()) : py::object(py::float_(after.attr("group")(0)));
        return record;
    }
    return py::none();
}

py::object extract_range(const py::object& text) {
    return tw::on_error([&] { return range_of(text); },
                        [&](const py::error_already_set& e) -> py::object {
                            say(M, "warning", "Error extracting range from text '" + text_of(text) +
                                                  "': " + tw::error_text(e));
                            return py::none();
                        });
}

// ---- the panel's items, found in one walk ------------------------------------
//
// Each stats item and each metric block is read with the first label and
// value inside it. They are found in one walk of the panel rather than by a
// search per item, and a panel whose items (or blocks) nest deeper than
// tables may is refused before any reading: an item's label holds whatever
// the page put inside it, items included, so items nested in one another
// would each read the ones inside again.

using tw::readers::ElementKind;
using tw::readers::FirstParts;

const ElementKind kItem = {nullptr, {"stats_item"}};
const std::vector<ElementKind> kItemParts = {{nullptr, {"stats_label"}}, {nullptr, {"stats_value"}},
                                             {nullptr, {"numRange"}}};
const ElementKind kBlock = {nullptr, {"marketIndices__metric", "index__stat", "metric__item"}};
const std::vector<ElementKind> kBlockParts = {{nullptr, {"label", "metric__label"}},
                                              {nullptr, {"value", "metric__value"}}};
const char* const kItemsNested = "Elements of class 'stats_item'";
const char* const kBlocksNested = "Elements of class 'marketIndices__metric', 'index__stat' or 'metric__item'";

// A part found by the walk, None when the item has none.
py::object found_part(const FirstParts& found, size_t item, size_t kind) {
    const py::object& el = found.parts[item][kind];
    return el ? el : py::object(py::none());
}

// The panel's metric blocks with their label and value; false when the walk
// cannot judge the panel (the caller then searches as before).
bool walked_blocks(const py::object& panel, FirstParts& blocks) {
    if (!tw::readers::first_parts(panel, kBlock, kBlockParts, blocks)) return false;
    tw::markup::check_nesting(blocks.deepest, kBlocksNested);
    return true;
}

void block_pair(const py::object& label, const py::object& value, py::dict& data) {
    if (label.is_none() || value.is_none()) return;
    py::object l = tight(label), v = tight(value);
    if (py::len(l) > 0 && py::len(v) > 0) data[l] = v;
}

void additional_pairs(const py::object& panel, py::dict& data) {
    FirstParts blocks;
    if (walked_blocks(panel, blocks)) {
        for (size_t i = 0; i < blocks.items.size(); ++i)
            block_pair(found_part(blocks, i, 0), found_part(blocks, i, 1), data);
    } else {
        for (py::handle block : panel.attr("select")(".marketIndices__metric, .index__stat, .metric__item"))
            block_pair(block.attr("select_one")(".label, .metric__label"),
                       block.attr("select_one")(".value, .metric__value"), data);
    }
    // Rows of the panel's tables, in page order, each with its first two td
    // cells at any depth; a row in tables nested in one another is read once.
    struct Row {
        py::object first, second;
    };
    std::vector<Row> rows;
    std::vector<size_t> open;  // rows still short of two cells, outermost first
    long tables = 0;
    tw::readers::each_element(
        panel,
        [&](py::handle el) -> long {  // -2: a table, a row's position, or -1
            if (tw::readers::is_tag(el, "table")) {
                ++tables;
                return -2;
            }
            if (tables > 0 && tw::readers::is_tag(el, "tr")) {
                rows.push_back({});
                open.push_back(rows.size() - 1);
                return static_cast<long>(rows.size() - 1);
            }
            if (!open.empty() && tw::readers::is_tag(el, "td")) {
                // Every open row takes it; a row is let go at its second cell,
                // so each row is visited at most twice here.
                py::object td = py::reinterpret_borrow<py::object>(el);
                std::vector<size_t> still;
                for (size_t r : open) {
                    Row& row = rows[r];
                    if (!row.first) {
                        row.first = td;
                        still.push_back(r);
                    } else {
                        row.second = td;
                    }
                }
                open = std::move(still);
            }
            return -1;
        },
        [&](py::handle, long opened) {
            if (opened == -2) --tables;
            // The row left is the latest open one: the last still short, if it is.
            if (opened >= 0 && !open.empty() && open.back() == static_cast<size_t>(opened)) open.pop_back();
        });
    for (const Row& row : rows) {
        if (!row.second) continue;
        py::object a = tight(row.first), b = tight(row.second);
        if (py::len(a) > 0 && py::len(b) > 0) data[a] = b;
    }
}

py::object extract_additional(const py::object& panel, py::dict data) {
    return tw::on_error(
        [&]() -> py::object {
            additional_pairs(panel, data);
            return py::none();
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "warning", "Error extracting additional data: " + tw::error_text(e));
            return py::none();
        });
}

// One stats item: its label's text keys its value's text; a range bar's
// numbers (`bar()`: the item's first .numRange, or None) and a range in the
// value text add the label's " low", " high" and " current" companions.
void stats_item(const py::object& label, const py::object& value, const std::function<py::object()>& bar_of,
                py::dict& data) {
    if (label.is_none() || value.is_none()) return;
    py::object l = tight(label), v = spaced(value);
    data[l] = v;
    py::object bar = bar_of();
    if (!bar.is_none()) {
        for (const char* attr : {"data-low", "data-high", "data-current"})
            if (py::cast<bool>(bar.attr("has_attr")(attr)))
                data[l + py::str(" ") + py::str(attr + 5)] = bar.attr("get")(attr);
    }
    if (!v.contains("\u2014") && !v.contains("-")) return;
    py::object range = M.get("_extract_range_from_text")(v);
    if (range.is_none()) return;
    data[l + py::str(" low")] = range["low"];
    data[l + py::str(" high")] = range["high"];
    // A current value the panel gave stays when the text holds none.
    py::object current_key = l + py::str(" current");
    py::object current = range["current"];
    if (!current.is_none() || !data.contains(current_key)) data[current_key] = current;
}

void panel_items(const py::object& panel, py::dict& data) {
    FirstParts items, blocks;
    const bool walked = tw::readers::first_parts(panel, kItem, kItemParts, items) && walked_blocks(panel, blocks);
    if (walked) tw::markup::check_nesting(items.deepest, kItemsNested);
    py::object price = panel.attr("select_one")(".marketIndices__price");
    if (!price.is_none()) {
        py::list parts = spaced(price).attr("split")(" ");
        data["Price"] = parts[0];
        if (parts.size() >= 2) data["Change"] = py::str(" ").attr("join")(parts[py::slice(1, parts.size(), 1)]);
    }
    py::object date = panel.attr("select_one")(".marketIndices__date");
    if (!date.is_none()) data["Date"] = tight(date);
    if (walked) {
        for (size_t i = 0; i < items.items.size(); ++i)
            stats_item(found_part(items, i, 0), found_part(items, i, 1), [&] { return found_part(items, i, 2); }, data);
    } else {
        for (py::handle item : panel.attr("select")(".stats_item"))
            stats_item(item.attr("select_one")(".stats_label"), item.attr("select_one")(".stats_value"),
                       [&] { return py::object(item.attr("select_one")(".numRange")); }, data);
    }
    M.get("_extract_additional_data")(panel, data);
}

py::object extract_index_data(const py::object& panel, const py::object& index_name) {
    py::dict data;
    data["Index"] = index_name;
    return tw::on_error(
        [&]() -> py::object {
            panel_items(panel, data);
            return data;
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error extracting data from panel: " + tw::error_text(e));
            return py::dict();
        });
}

// One row per metric; each row takes exactly its own companions (its label
// followed by " low", " high" and " current").
py::object metrics_frame(const py::dict& data) {
    return tw::on_error(
        [&]() -> py::object {
            if (data.empty()) return py::none();
            py::list rows;
            for (auto [key, value] : data) {
                py::object k = py::reinterpret_borrow<py::object>(key);
                if (PyUnicode_Check(k.ptr()) && PyUnicode_CompareWithASCIIString(k.ptr(), "Index") == 0) continue;
                py::dict row;
                row["METRIC"] = k;
                row["VALUE"] = value;
                row["LOW"] = data.attr("get")(k + py::str(" low"));
                row["HIGH"] = data.attr("get")(k + py::str(" high"));
                row["CURRENT"] = data.attr("get")(k + py::str(" current"));
                rows.append(row);
            }
            if (rows.empty()) return py::none();
            return tw::readers::frame(M, rows).attr("set_index")("METRIC");
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error creating DataFrame: " + tw::error_text(e));
            return py::none();
        });
}

// ---------------------------------------------------------------------------
// Getters

py::object home_page(tw::Call&, py::object url) {
    py::object response = tw::readers::direct_get(M, url);
    response.attr("raise_for_status")();
    return response.attr("text");
}

// The panel whose data-name attribute is the index name itself: the name is
// compared, never written into a selector.
py::object index_metrics(tw::Call& c, py::object soup) {
    py::object name = c.get("index_name");
    std::string text = tw::to_text(name);
    py::object panel = py::none();
    for (py::handle el : soup.attr("select")(".tabs__panel.marketIndices__details")) {
        py::object data_name = el.attr("get")("data-name");
        if (PyUnicode_Check(data_name.ptr()) && data_name.equal(name)) {
            panel = py::reinterpret_borrow<py::object>(el);
            break;
        }
    }
    if (panel.is_none()) {
        say(M, "error", "No data found for index: " + text);
        return py::object();
    }
    py::object data = M.get("_extract_index_data")(panel, name);
    if (!py::bool_(data)) {
        say(M, "warning", "No data extracted for index " + text);
        return py::object();
    }
    return M.get("_create_index_dataframe")(data, name);
}

bool has_rows(const py::object& table) { return !tw::road::is_empty(table); }

py::object all_detailed(const py::object& format) {
    return tw::on_error(
        [&]() -> py::object {
            say(M, "info", "Fetching detailed snapshot for all indices");
            py::list kept;
            for (const char* code : kStacked) {
                tw::on_error(
                    [&]() -> py::object {
                        py::object df = M.get("get_gaugeprobe")(code, "dataframe");
                        if (!has_rows(df)) return py::none();
                        tw::set_column(df, "INDEX", py::str(code));
                        kept.append(df);
                        return py::none();
                    },
                    [&](const py::error_already_set& e) -> py::object {
                        say(M, "warning", std::string("Failed to get data for ") + code + ": " + tw::error_text(e));
                        return py::none();
                    });
            }
            if (kept.empty()) {
                say(M, "warning", "No detailed index data retrieved");
                return py::none();
            }
            py::list parts;
            for (py::handle df : kept) parts.append(df.attr("reset_index")());
            py::object stacked = M.get("pd").attr("concat")(parts, py::arg("ignore_index") = true);
            if (tw::readers::has_column(stacked, "INDEX") && tw::readers::has_column(stacked, "METRIC")) {
                py::list levels;
                levels.append(py::str("INDEX"));
                levels.append(py::str("METRIC"));
                stacked = stacked.attr("set_index")(levels);
            } else {
                say(M, "warning", "Missing required columns for multi-index setup");
            }
            say(M, "info", "Successfully fetched detailed snapshot for " + std::to_string(kept.size()) + " indices");
            return tw::road::answer(M, stacked, format);
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error fetching detailed snapshot for all indices: " + tw::error_text(e));
            return py::none();
        });
}

py::object comparison(py::object indices, const py::object& format) {
    return tw::on_error(
        [&]() -> py::object {
            if (indices.is_none()) {
                py::list names;
                for (const char* code : kCompared) names.append(py::str(code));
                indices = names;
            }
            say(M, "info", "Getting comparison data for indices: " + tw::repr(indices));
            py::list rows;
            for (py::handle name : indices) {
                py::object key = py::reinterpret_borrow<py::object>(name);
                tw::on_error(
                    [&]() -> py::object {
                        py::object df = M.get("get_gaugeprobe")(key, "dataframe");
                        if (!has_rows(df)) return py::none();
                        py::dict row;
                        py::list labels = df.attr("index").attr("tolist")();
                        py::list values = df["VALUE"].attr("tolist")();
                        for (size_t i = 0; i < labels.size(); ++i) row[labels[i]] = values[i];
                        row["INDEX"] = key;
                        rows.append(row);
                        return py::none();
                    },
                    [&](const py::error_already_set& e) -> py::object {
                        say(M, "warning",
                            "Failed to get comparison data for " + tw::to_text(key) + ": " + tw::error_text(e));
                        return py::none();
                    });
            }
            if (rows.empty()) {
                say(M, "warning", "No comparison data retrieved");
                return py::none();
            }
            py::object table = tw::readers::frame(M, rows).attr("set_index")("INDEX");
            say(M, "info", "Successfully created comparison for " + std::to_string(tw::road::rows(table)) + " indices");
            return tw::road::answer(M, table, format);
        },
        [&](const py::error_already_set& e) -> py::object {
            say(M, "error", "Error creating index comparison: " + tw::error_text(e));
            return py::none();
        });
}

const char* kProbeDoc =
    "Return the detailed metrics of one index from its detail panel on the home page (indexed by\n"
    "\"METRIC\": VALUE, LOW, HIGH, CURRENT), or their records when format is \"json\"; None on any\n"
    "failure.";
const char* kAllDoc =
    "Return the metrics of KSE100, KMI30, KSE30, KSEALLSHR and KMIALLSHR stacked into one table\n"
    "indexed by (INDEX, METRIC), or its records when format is \"json\"; None when no index yields\n"
    "rows.";
const char* kComparisonDoc =
    "Return one row per index (default KSE100, KMI30, KSE30) and one column per metric, holding\n"
    "each metric's value, or its records when format is \"json\"; None when no index yields rows.";
const char* kExtractDoc = "Read an index detail panel into a dict of metrics; {} when reading fails.";
const char* kRangeDoc =
    "Read a range (two numbers joined by an em dash, a hyphen or \"to\") from a value text:\n"
    "{\"low\", \"high\", \"current\"} (current: the first number after the range, or None); None\n"
    "when the text holds no range.";
const char* kAdditionalDoc = "Add a panel's further label/value pairs (metric blocks, then table rows) to data.";
const char* kCreateDoc =
    "Build the metrics table (indexed by \"METRIC\": VALUE, LOW, HIGH, CURRENT) from a metrics\n"
    "dict; None when it holds no metric.";

}  // namespace

PYBIND11_MODULE(gaugeprobe, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Detailed index metrics from the home page's index detail panels.";

    M.import_module("pd", "pandas");
    M.import_from("loguru", {"logger"});
    M.import_module("requests", "requests");
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("tarnwick.core.utils", {"beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_module("_fetchers", "tarnwick.core.fetchers");  // the body limit and its error kind
    M.import_module("re", "re");

    tw::def_road(m, M, "get_gaugeprobe", {tw::opt("index_name", Kind::Str, py::str("KSE100")), tw::road::format()}, kProbeDoc,
                 tw::Road()
                     .start("Fetching detailed index snapshot for {index_name}")
                     .fetch(tw::road::page("PORTAL_BASE_URL"), home_page)
                     .soup()
                     .parse(index_metrics)
                     .empty("Failed to create DataFrame for index {index_name}")
                     .beautify()
                     .done("Successfully fetched detailed index snapshot for {index_name}: {rows} metrics")
                     .catches("requests.RequestException", "Request failed for index {index_name}: {error}")
                     .catches("_fetchers.PSXHTTPError", "Request failed for index {index_name}: {error}")
                     .error("Error fetching detailed index snapshot for {index_name}: {error}"));
    tw::def(m, "get_all_gaugeboard_detailed", {tw::road::format()}, kAllDoc,
            [](const tw::Args& a) { return all_detailed(a[0]); });
    tw::def(m, "get_index_comparison", {tw::opt_none("indices", Kind::List), tw::road::format()}, kComparisonDoc,
            [](const tw::Args& a) { return comparison(a[0], a[1]); });

    tw::def(m, "_extract_index_data", {tw::req("panel", Kind::Any), tw::req("index_name", Kind::Str)}, kExtractDoc,
            [](const tw::Args& a) { return extract_index_data(a[0], a[1]); });
    tw::def(m, "_extract_range_from_text", {tw::req("text", Kind::Str)}, kRangeDoc,
            [](const tw::Args& a) { return extract_range(a[0]); });
    tw::def(m, "_extract_additional_data", {tw::req("panel", Kind::Any), tw::req("data", Kind::Dict)},
            kAdditionalDoc, [](const tw::Args& a) { return extract_additional(a[0], a[1]); });
    tw::def(m, "_create_index_dataframe", {tw::req("data", Kind::Dict), tw::req("index_name", Kind::Str)},
            kCreateDoc, [](const tw::Args& a) { return metrics_frame(a[0]); });
}
