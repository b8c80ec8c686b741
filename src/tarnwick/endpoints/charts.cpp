// Figures of one symbol's end-of-day history and of the market-wide quote
// table, drawn with matplotlib and seaborn: price charts (candles, a line or
// OHLC bars over a volume panel), a technical-analysis chart, multi-symbol
// and index comparisons, a rolling correlation, three correlation heatmaps
// and the sector performance chart.
//
// Every chart function fetches its data afresh (`get_history`, or the quote
// table through `get_quotewall`, imported on each call), makes one new figure
// and hands it to the caller, who owns it. A chart that cannot be drawn logs
// its reason at error level and answers None; any figure it had made is
// closed first, so a failure never leaves a figure behind in pyplot's
// registry. Only the price chart writes a file, and only when asked.
//
// Panels drawn at row positions (candles, OHLC bars, the price chart's
// volume bars) remember their rows' labels on the axes; the period's date
// axis then places its ticks on the rows the period's date rule picks and
// labels them with those rows' own dates.
//
// Loading the module installs a process-wide rule that ignores every
// UserWarning.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/kernels.hpp"
#include "tarnwick_common/pandas_edge.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
namespace k = tw::kernels;
namespace edge = tw::edge;
using namespace pybind11::literals;
using tw::Kind;

namespace {

tw::Module M;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The axes attribute under which a position panel keeps its rows' labels.
const char* const kRowsAttr = "_tarnwick_rows";

// Default index lists.
const char* const kComparedIndices[] = {"KSE100", "KSE30", "KMI30"};
const char* const kCorrelatedIndices[] = {"KSE100", "KSE30", "KMI30", "ALLSHR"};

// The sector correlation heatmap: at most this many sectors, each from its
// most traded symbols.
constexpr size_t kMaxSectors = 10;
constexpr size_t kSymbolsPerSector = 3;
// The sector performance chart's value labels stand upright above this many
// bars.
constexpr size_t kUprightLabels = 20;

py::object plt() { return M.get("plt"); }
py::object pd() { return M.get("pd"); }

void say(const char* level, const std::string& message) { tw::readers::say(M, level, message); }

py::list texts(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

template <size_t N>
py::list texts(const char* const (&items)[N]) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// ---------------------------------------------------------------------------
// Figures

// Closes a figure this module made (a null object is no figure).
void close_figure(const py::object& fig) {
    if (!fig) return;
    tw::or_none([&] { return py::object(plt().attr("close")(fig)); });
}

// The frame of every public chart: the body runs under a catch-all that logs
// `failure` followed by the error's text and answers None. The body stores
// the figure it makes in `fig`; every road that does not return it (None
// from the body, or an error) closes it.
template <class Body>
py::object chart(const std::string& failure, Body&& body) {
    py::object fig;
    return tw::on_error(
        [&]() -> py::object {
            py::object out = body(fig);
            if (out.is_none()) close_figure(fig);
            return out;
        },
        [&](const py::error_already_set& e) -> py::object {
            close_figure(fig);
            say("error", failure + tw::error_text(e));
            return py::none();
        });
}

// A new current figure of `figsize` with `rows` panels stacked in one column
// (row heights in the given ratios, equal when none are given). `fig` is set
// as soon as the figure exists, so a failure while adding its panels still
// closes it.
std::vector<py::object> stacked(py::object& fig, const py::object& figsize, int rows,
                                std::initializer_list<int> ratios = {}) {
    fig = plt().attr("figure")("figsize"_a = figsize);
    py::dict kw;
    if (ratios.size()) {
        py::list r;
        for (int x : ratios) r.append(x);
        kw["gridspec_kw"] = py::dict("height_ratios"_a = r);
    }
    py::object axes = fig.attr("subplots")(rows, 1, **kw);
    if (rows == 1) return {axes};
    std::vector<py::object> out;
    for (py::handle ax : axes) out.push_back(py::reinterpret_borrow<py::object>(ax));
    return out;
}

// ---------------------------------------------------------------------------
// Values read from tables

// A float64 array of n values.
py::array_t<double> floats(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

std::vector<double> column(const py::object& df, const char* label) {
    edge::Floats f = edge::column_floats(df, py::str(label));
    return std::vector<double>(f.data(), f.data() + f.size());
}

// One price column read row by row the way float() reads a value: numbers
// and texts that spell a number convert; a value that does not is marked bad
// (its row is not drawn). Missing values are NaN.
struct RowValues {
    std::vector<double> v;
    std::vector<char> bad;
};

RowValues row_values(const py::object& col) {
    RowValues out;
    py::object dtype = col.attr("dtype");
    std::string kind = tw::to_text(dtype.attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
        edge::Floats f = edge::series_floats(col);
        out.v.assign(f.data(), f.data() + f.size());
        out.bad.assign(out.v.size(), 0);
        return out;
    }
    py::list items = col.attr("tolist")();
    out.v.reserve(items.size());
    out.bad.reserve(items.size());
    for (py::handle item : items) {
        PyObject* f = PyNumber_Float(item.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            out.v.push_back(kNaN);
            out.bad.push_back(1);
            continue;
        }
        out.v.push_back(PyFloat_AS_DOUBLE(f));
        out.bad.push_back(0);
        Py_DECREF(f);
    }
    return out;
}

// Open, high, low and close of every row, for the candle and OHLC drawers.
// Columns the table lacks are derived without touching the table: a missing
// open is the close, a missing high or low the larger or smaller of open and
// close. A row is drawn only when all four are numbers.
struct Bars {
    RowValues open, high, low, close;
    size_t size() const { return close.v.size(); }
    bool drawable(size_t i) const {
        return !open.bad[i] && !high.bad[i] && !low.bad[i] && !close.bad[i] && !std::isnan(open.v[i]) &&
               !std::isnan(high.v[i]) && !std::isnan(low.v[i]) && !std::isnan(close.v[i]);
    }
};

RowValues derived(const RowValues& a, const RowValues& b, bool larger) {
    RowValues out;
    const size_t n = a.v.size();
    out.v.resize(n);
    out.bad.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = a.v[i], y = b.v[i];
        out.v[i] = (std::isnan(x) || std::isnan(y)) ? kNaN : (larger ? std::max(x, y) : std::min(x, y));
        out.bad[i] = a.bad[i] || b.bad[i];
    }
    return out;
}

Bars bars_of(const py::object& df) {
    Bars b;
    b.close = row_values(df[py::str("CLOSE")]);
    const bool open = tw::readers::has_column(df, "OPEN");
    b.open = open ? row_values(df[py::str("OPEN")]) : b.close;
    b.high = tw::readers::has_column(df, "HIGH") ? row_values(df[py::str("HIGH")]) : derived(b.open, b.close, true);
    b.low = tw::readers::has_column(df, "LOW") ? row_values(df[py::str("LOW")]) : derived(b.open, b.close, false);
    return b;
}

// "green" for a day that closed at or above its open, else "red" (a missing
// value compares false).
py::list up_down_colors(const std::vector<double>& open, const std::vector<double>& close) {
    py::str green("green"), red("red");
    py::list out;
    for (size_t i = 0; i < close.size(); ++i) out.append(close[i] >= open[i] ? green : red);
    return out;
}

py::array_t<double> positions(size_t n) {
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    for (size_t i = 0; i < n; ++i) out.mutable_data()[i] = static_cast<double>(i);
    return out;
}

// ---------------------------------------------------------------------------
// Date axis

// The period's tick rule: the label format and the date locator (with its
// interval; 0 means no argument). Periods are matched as whole texts; any
// other text takes the yearly rule.
struct PeriodAxis {
    const char* period;
    const char* format;
    const char* locator;
    int interval;
};

const PeriodAxis kPeriodAxes[] = {
    {"1d", "%H:%M", "HourLocator", 4},    {"5d", "%m/%d", "DayLocator", 1},    {"1mo", "%m/%d", "WeekdayLocator", 1},
    {"3mo", "%m/%d", "WeekdayLocator", 2}, {"6mo", "%b %Y", "MonthLocator", 1}, {"1y", "%b %Y", "MonthLocator", 2},
    {"2y", "%b %Y", "MonthLocator", 3},
};
const PeriodAxis kOtherPeriods = {nullptr, "%Y", "YearLocator", 0};

const PeriodAxis& period_axis(const py::object& period) {
    const std::string p = tw::utf8(period);
    for (const PeriodAxis& row : kPeriodAxes)
        if (p == row.period) return row;
    return kOtherPeriods;
}

py::object locator_of(const PeriodAxis& row) {
    py::object cls = M.get("mdates").attr(row.locator);
    return row.interval ? cls("interval"_a = row.interval) : cls();
}

// A row label as tick text: formatted with `format` when it is a date-time
// that can be formatted, else its plain text.
py::object label_text(py::handle label, const char* format) {
    if (py::hasattr(label, "strftime")) {
        py::object out = tw::or_none([&] { return py::object(label.attr("strftime")(format)); });
        if (!out.is_none()) return out;
    }
    return py::str(label);
}

// Every max(1, n // 10)-th row labelled with its label (dates as
// "%Y-%m-%d"); nothing for a table without rows.
void every_tenth_row(const py::object& ax, const py::object& rows) {
    const size_t n = py::len(rows);
    if (n == 0) return;
    const size_t step = std::max<size_t>(1, n / 10);
    py::list ticks, labels;
    for (size_t p = 0; p < n; p += step) {
        ticks.append(p);
        labels.append(label_text(rows[py::int_(p)], "%Y-%m-%d"));
    }
    ax.attr("set_xticks")(ticks);
    ax.attr("set_xticklabels")(labels, "rotation"_a = 45, "ha"_a = "right");
}

// Ticks of a position panel under the period's rule: the period's locator
// picks dates between the first and the last row; each tick goes to the
// earliest row on or after its date and is labelled with that row's own date
// in the period's format. When the rule picks no date within the rows, the
// earliest row is labelled. Rows that are not date-times keep every tenth
// row labelled.
void label_rows(const py::object& ax, const py::object& rows, const PeriodAxis& row) {
    py::object types = pd().attr("api").attr("types");
    if (!py::bool_(types.attr("is_datetime64_any_dtype")(rows))) {
        every_tenth_row(ax, rows);
        return;
    }
    py::object mdates = M.get("mdates");
    auto nums_of = [](py::handle values) {
        auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!arr) throw py::error_already_set();
        return std::vector<double>(arr.data(), arr.data() + arr.size());
    };
    const std::vector<double> dates = nums_of(mdates.attr("date2num")(rows));
    const size_t n = dates.size();
    double lo = kNaN, hi = kNaN;
    for (double d : dates) {
        if (std::isnan(d)) continue;
        if (std::isnan(lo) || d < lo) lo = d;
        if (std::isnan(hi) || d > hi) hi = d;
    }
    std::vector<size_t> chosen;
    if (!std::isnan(lo)) {
        py::object num2date = mdates.attr("num2date");
        const std::vector<double> ticks =
            nums_of(locator_of(row).attr("tick_values")(num2date(lo), num2date(hi)));
        for (double t : ticks) {
            if (!(t >= lo && t <= hi)) continue;
            size_t best = n;
            for (size_t i = 0; i < n; ++i)
                if (dates[i] >= t && (best == n || dates[i] < dates[best])) best = i;
            if (best < n) chosen.push_back(best);
        }
        if (chosen.empty()) {
            size_t first = 0;
            while (dates[first] != lo) ++first;
            chosen.push_back(first);
        }
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    }
    py::list ticks, labels;
    for (size_t p : chosen) {
        ticks.append(p);
        labels.append(label_text(rows[py::int_(p)], row.format));
    }
    ax.attr("set_xticks")(ticks, "labels"_a = labels);
}

void format_x_axis(const py::object& ax, const py::object& period) {
    ax.attr("tick_params")("axis"_a = "x", "rotation"_a = 45);
    const PeriodAxis& row = period_axis(period);
    py::object rows = py::getattr(ax, kRowsAttr, py::none());
    if (!rows.is_none()) {
        label_rows(ax, rows, row);
    } else {
        py::object xaxis = ax.attr("xaxis");
        xaxis.attr("set_major_formatter")(M.get("mdates").attr("DateFormatter")(row.format));
        xaxis.attr("set_major_locator")(locator_of(row));
    }
    plt().attr("setp")(ax.attr("xaxis").attr("get_majorticklabels")(), "rotation"_a = 45, "ha"_a = "right");
}

void format_chart(const py::object& ax1, const py::object& ax2, const py::object& period) {
    py::object format = M.get("_format_x_axis");
    ax1.attr("set_ylabel")("Price");
    ax1.attr("grid")(true, "alpha"_a = 0.3);
    format(ax1, period);
    if (!ax2.is_none()) {
        ax2.attr("set_ylabel")("Volume");
        ax2.attr("grid")(true, "alpha"_a = 0.3);
        format(ax2, period);
    }
    ax1.attr("figure").attr("tight_layout")();
}

// ---------------------------------------------------------------------------
// Panel drawers

void remember_rows(const py::object& ax, const py::object& df) { py::setattr(ax, kRowsAttr, df.attr("index")); }

// A black line from (x0, y0) to (x1, y1); `under` puts it beneath the
// patches drawn after it (a candle's wick beneath its body).
void segment(const py::object& ax, double x0, double x1, double y0, double y1, double width, bool under = false) {
    py::dict kw("color"_a = "black", "linewidth"_a = width);
    if (under) kw["zorder"] = 1;
    ax.attr("plot")(py::make_tuple(x0, x1), py::make_tuple(y0, y1), **kw);
}

// Runs one row's drawing; a value or type error skips the rest of the row.
template <class Draw>
void row_guarded(Draw&& draw) {
    try {
        draw();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
}

void candlestick(const py::object& ax, const py::object& df) {
    if (!tw::readers::has_column(df, "CLOSE")) return;
    const Bars b = bars_of(df);
    py::object rectangle = M.get("Rectangle");
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        if (!b.drawable(i)) continue;
        const double x = static_cast<double>(i);
        const double open = b.open.v[i], high = b.high.v[i], low = b.low.v[i], close = b.close.v[i];
        row_guarded([&] {
            const char* color = close >= open ? "green" : "red";
            segment(ax, x, x, low, high, 0.8, true);
            const double body_height = std::fabs(close - open);
            const double body_bottom = std::min(open, close);
            if (body_height > 0) {
                py::object rect = rectangle(py::make_tuple(x - 0.35, body_bottom), 0.7, body_height,
                                            "facecolor"_a = color, "edgecolor"_a = "black", "linewidth"_a = 0.5,
                                            "alpha"_a = 0.8);
                ax.attr("add_patch")(rect);
            } else {
                segment(ax, x - 0.35, x + 0.35, close, close, 1.0);
            }
        });
    }
    every_tenth_row(ax, df.attr("index"));
    remember_rows(ax, df);
}

void ohlc(const py::object& ax, const py::object& df) {
    const Bars b = bars_of(df);
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        if (!b.drawable(i)) continue;
        const double x = static_cast<double>(i);
        segment(ax, x, x, b.low.v[i], b.high.v[i], 1.0);
        segment(ax, x - 0.2, x, b.open.v[i], b.open.v[i], 2.0);
        segment(ax, x, x + 0.2, b.close.v[i], b.close.v[i], 2.0);
    }
    remember_rows(ax, df);
}

void line(const py::object& ax, const py::object& df) {
    py::array_t<double> close = floats(column(df, "CLOSE"));
    py::object x = df.attr("index");
    ax.attr("plot")(x, close, "color"_a = "blue", "linewidth"_a = 2, "label"_a = "Close Price");
    ax.attr("fill_between")(x, close, "color"_a = "blue", "alpha"_a = 0.3);
}

void volume(const py::object& ax, const py::object& df) {
    py::list colors = up_down_colors(column(df, "OPEN"), column(df, "CLOSE"));
    std::vector<double> heights = column(df, "VOLUME");
    ax.attr("bar")(positions(heights.size()), floats(heights), "color"_a = colors, "alpha"_a = 0.7);
    ax.attr("set_ylabel")("Volume");
    remember_rows(ax, df);
}

// ---------------------------------------------------------------------------
// Indicator columns

// Adds SMA_20, SMA_50, EMA_12, EMA_26 and RSI (14 rows, simple means of the
// rises and falls; the first row's change counts as none) to the table.
py::object add_indicators(const py::object& df) {
    const std::vector<double> close = column(df, "CLOSE");
    const size_t n = close.size();
    py::object index = df.attr("index");
    auto store = [&](const char* name, auto&& fill) {
        py::array_t<double> buf = edge::new_buffer(n);
        fill(buf.mutable_data());
        tw::set_column(df, name, edge::make_series(pd(), buf, index, py::str(name)));
    };
    store("SMA_20", [&](double* out) { k::rolling_mean(close.data(), n, 20, out); });
    store("SMA_50", [&](double* out) { k::rolling_mean(close.data(), n, 50, out); });
    store("EMA_12", [&](double* out) { k::ewm_mean_span(close.data(), n, 12.0, out); });
    store("EMA_26", [&](double* out) { k::ewm_mean_span(close.data(), n, 26.0, out); });
    store("RSI", [&](double* out) {
        std::vector<double> rise(n, 0.0), fall(n, 0.0), gain(n), loss(n);
        for (size_t i = 1; i < n; ++i) {
            const double d = close[i] - close[i - 1];
            if (d > 0) rise[i] = d;
            if (d < 0) fall[i] = -d;
        }
        k::rolling_mean(rise.data(), n, 14, gain.data());
        k::rolling_mean(fall.data(), n, 14, loss.data());
        for (size_t i = 0; i < n; ++i) out[i] = 100.0 - 100.0 / (1.0 + gain[i] / loss[i]);
    });
    return df;
}

// ---------------------------------------------------------------------------
// Charts

std::string quoted(const py::object& items) { return tw::repr(items); }

py::object history(const py::object& symbol, const py::object& period) { return M.get("get_history")(symbol, period); }

py::object quote_table() {
    return py::module_::import("tarnwick.endpoints.quotewall").attr("get_quotewall")();
}

// `n` colours sampled evenly (0 to 1) from a qualitative colour map.
py::object sampled_colors(const char* cmap, size_t n) {
    return py::module_::import("matplotlib").attr("colormaps")[cmap](M.get("np").attr("linspace")(0, 1, n));
}

// Saves the figure at 300 dpi, cropped to its drawn content, in the format
// the file name's extension names, creating missing directories. The image
// is made in memory first, so a figure that cannot be saved leaves the path
// untouched; when the write itself fails, the part written is removed.
void save_image(const py::object& fig, const py::object& path) {
    py::object os = py::module_::import("os");
    py::object dir = os.attr("path").attr("dirname")(path);
    if (py::len(dir) == 0) dir = py::str(".");
    os.attr("makedirs")(dir, "exist_ok"_a = true);
    py::str ext = os.attr("path").attr("splitext")(path)[py::int_(1)];
    py::object format = py::len(ext) > 1 ? py::object(ext[py::slice(1, py::len(ext), 1)]) : py::none();
    py::object image = py::module_::import("io").attr("BytesIO")();
    fig.attr("savefig")(image, "format"_a = format, "dpi"_a = 300, "bbox_inches"_a = "tight");
    py::object file = py::module_::import("builtins").attr("open")(path, "wb");
    try {
        file.attr("write")(image.attr("getvalue")());
        file.attr("close")();
    } catch (py::error_already_set&) {
        tw::or_none([&] { return py::object(file.attr("close")()); });
        tw::or_none([&] { return py::object(os.attr("remove")(path)); });
        throw;
    }
}

py::object price_chart(const tw::Args& a) {
    const py::object symbol = a[0], period = a[1], chart_type = a[2], figsize = a[4], save_path = a[6];
    const bool show_volume = a.truth(3);
    const std::string sym = a.str(0), kind = a.str(2);
    return chart("Error creating chart for " + sym + ": ", [&](py::object& fig) -> py::object {
        say("info", "Creating " + kind + " chart for " + sym + " (period: " + a.str(1) + ")");
        const char* drawer = kind == "candlestick" ? "_create_candlestick_chart"
                             : kind == "line"      ? "_create_line_chart"
                             : kind == "ohlc"      ? "_create_ohlc_chart"
                                                   : nullptr;
        if (!drawer) {
            say("error", "Unsupported chart type: " + kind);
            return py::none();
        }
        py::object df = history(symbol, period);
        if (tw::road::is_empty(df)) {
            say("error", "No historical data available for " + sym);
            return py::none();
        }
        std::vector<py::object> axes =
            show_volume ? stacked(fig, figsize, 2, {3, 1}) : stacked(fig, figsize, 1);
        py::object ax1 = axes[0];
        py::object ax2 = show_volume ? axes[1] : py::object(py::none());
        py::object title = a.is_none(5) ? tw::text(sym + " Price Chart (" + a.str(1) + ")") : a[5];
        fig.attr("suptitle")(title, "fontsize"_a = 16, "fontweight"_a = "bold");
        M.get(drawer)(ax1, df);
        if (show_volume) M.get("_create_volume_chart")(ax2, df);
        M.get("_format_chart")(fig, ax1, ax2, period);
        if (!save_path.is_none() && py::len(save_path) > 0) {
            save_image(fig, save_path);
            say("info", "Chart saved to " + a.str(6));
        }
        say("info", "Successfully created " + kind + " chart for " + sym);
        return fig;
    });
}

py::object chart_data(const tw::Args& a) {
    return tw::readers::guarded(M, ("Error getting chart data for " + a.str(0) + ": ").c_str(), [&]() -> py::object {
        py::object df = history(a[0], a[1]);
        if (tw::road::is_empty(df)) return py::none();
        return M.get("_add_technical_indicators")(df);
    });
}

py::object technical_chart(const tw::Args& a) {
    const py::object symbol = a[0], period = a[1], figsize = a[2];
    const std::string sym = a.str(0);
    return chart("Error creating technical analysis chart for " + sym + ": ", [&](py::object& fig) -> py::object {
        say("info", "Creating technical analysis chart for " + sym + " (period: " + a.str(1) + ")");
        py::object df = M.get("get_chart_data")(symbol, period);
        if (tw::road::is_empty(df)) {
            say("error", "No chart data available for " + sym);
            return py::none();
        }
        std::vector<py::object> axes = stacked(fig, figsize, 3, {3, 1, 1});
        const py::object &ax1 = axes[0], &ax2 = axes[1], &ax3 = axes[2];
        py::object x = df.attr("index");

        ax1.attr("plot")(x, floats(column(df, "CLOSE")), "label"_a = "Close Price", "color"_a = "black",
                         "linewidth"_a = 1);
        ax1.attr("plot")(x, floats(column(df, "SMA_20")), "label"_a = "SMA 20", "color"_a = "blue", "alpha"_a = 0.7);
        ax1.attr("plot")(x, floats(column(df, "SMA_50")), "label"_a = "SMA 50", "color"_a = "red", "alpha"_a = 0.7);
        ax1.attr("set_title")(tw::text(sym + " Technical Analysis (" + a.str(1) + ")"), "fontweight"_a = "bold");
        ax1.attr("set_ylabel")("Price");
        ax1.attr("legend")();
        ax1.attr("grid")(true, "alpha"_a = 0.3);

        // The volume bars stand at the rows' dates, under the price and RSI
        // panels' own date axis.
        py::list colors = up_down_colors(column(df, "OPEN"), column(df, "CLOSE"));
        ax2.attr("bar")(x, floats(column(df, "VOLUME")), "color"_a = colors, "alpha"_a = 0.7);
        ax2.attr("set_ylabel")("Volume");
        ax2.attr("grid")(true, "alpha"_a = 0.3);

        ax3.attr("plot")(x, floats(column(df, "RSI")), "color"_a = "purple", "linewidth"_a = 1);
        ax3.attr("axhline")("y"_a = 70, "color"_a = "red", "linestyle"_a = "--", "alpha"_a = 0.7,
                            "label"_a = "Overbought");
        ax3.attr("axhline")("y"_a = 30, "color"_a = "green", "linestyle"_a = "--", "alpha"_a = 0.7,
                            "label"_a = "Oversold");
        ax3.attr("set_ylabel")("RSI");
        ax3.attr("set_ylim")(0, 100);
        ax3.attr("legend")();
        ax3.attr("grid")(true, "alpha"_a = 0.3);

        // The panels keep their own axes but span the same dates (the
        // averages and the RSI start later than the closes).
        py::object span = ax1.attr("get_xlim")();
        ax2.attr("set_xlim")(span);
        ax3.attr("set_xlim")(span);
        py::object format = M.get("_format_x_axis");
        for (const py::object& ax : axes) format(ax, period);
        fig.attr("tight_layout")();
        say("info", "Successfully created technical analysis chart for " + sym);
        return fig;
    });
}

// The histories of a list of items, in list order, with the position of each
// item that has data; an item without data is skipped after a warning.
struct Fetched {
    size_t position;
    py::object item, df;
};

std::vector<Fetched> fetch_each(const py::list& items, const py::object& period) {
    std::vector<Fetched> out;
    for (size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        py::object df = history(item, period);
        if (tw::road::is_empty(df)) {
            say("warning", "No data available for " + tw::to_text(item));
            continue;
        }
        out.push_back({i, item, df});
    }
    return out;
}

// The items with data, to be drawn as one series each; when none has data,
// the error is logged and nothing is answered.
std::vector<Fetched> series_to_draw(const py::list& items, const py::object& period) {
    std::vector<Fetched> out = fetch_each(items, period);
    if (out.empty()) say("error", "No data available for any of " + quoted(items));
    return out;
}

// The close column rebased to 100 at the table's first row.
py::array_t<double> rebased(const py::object& df) {
    std::vector<double> close = column(df, "CLOSE");
    const double first = close.empty() ? kNaN : close[0];
    for (double& c : close) c = c / first * 100.0;
    return floats(close);
}

py::object multi_symbol_chart(const tw::Args& a) {
    const py::list symbols = a[0];
    const py::object period = a[1], figsize = a[3];
    const std::string kind = a.str(2);
    const bool normalize = a.truth(5);
    return chart("Error creating multi-symbol chart: ", [&](py::object& fig) -> py::object {
        say("info", "Creating multi-symbol chart for " + quoted(symbols) + " (period: " + a.str(1) + ")");
        if (kind != "line" && kind != "area") {
            say("error", "Unsupported chart type: " + kind);
            return py::none();
        }
        std::vector<Fetched> drawn = series_to_draw(symbols, period);
        if (drawn.empty()) return py::none();
        py::object ax = stacked(fig, figsize, 1)[0];
        py::object title = a.is_none(4) ? tw::text("Multi-Symbol Comparison (" + a.str(1) + ")") : a[4];
        fig.attr("suptitle")(title, "fontsize"_a = 16, "fontweight"_a = "bold");
        py::object colors = sampled_colors("Set3", symbols.size());
        for (const Fetched& f : drawn) {
            py::object x = f.df.attr("index");
            py::object color = colors[py::int_(f.position)];
            if (kind == "line") {
                py::object y = normalize ? rebased(f.df) : floats(column(f.df, "CLOSE"));
                ax.attr("plot")(x, y, "label"_a = f.item, "color"_a = color, "linewidth"_a = 2);
            } else {
                ax.attr("fill_between")(x, floats(column(f.df, "CLOSE")), "alpha"_a = 0.3, "color"_a = color,
                                        "label"_a = f.item);
            }
        }
        ax.attr("set_ylabel")("Price");
        ax.attr("legend")();
        ax.attr("grid")(true, "alpha"_a = 0.3);
        M.get("_format_x_axis")(ax, period);
        say("info", "Successfully created multi-symbol chart for " + std::to_string(drawn.size()) + " symbols");
        return fig;
    });
}

py::object index_comparison_chart(const tw::Args& a) {
    const py::list indices = a.is_none(0) ? texts(kComparedIndices) : py::list(a[0]);
    const py::object period = a[1], figsize = a[2];
    return chart("Error creating index comparison chart: ", [&](py::object& fig) -> py::object {
        say("info", "Creating index comparison chart for " + quoted(indices) + " (period: " + a.str(1) + ")");
        std::vector<Fetched> drawn = series_to_draw(indices, period);
        if (drawn.empty()) return py::none();
        py::object ax = stacked(fig, figsize, 1)[0];
        py::object colors = sampled_colors("Set1", indices.size());
        for (const Fetched& f : drawn) {
            ax.attr("plot")(f.df.attr("index"), rebased(f.df), "label"_a = f.item,
                            "color"_a = colors[py::int_(f.position)], "linewidth"_a = 2);
        }
        ax.attr("set_title")(tw::text("Index Performance Comparison (" + a.str(1) + ")"), "fontweight"_a = "bold");
        ax.attr("set_ylabel")("Performance");
        ax.attr("legend")();
        ax.attr("grid")(true, "alpha"_a = 0.3);
        M.get("_format_x_axis")(ax, period);
        say("info", "Successfully created index comparison chart");
        return fig;
    });
}

bool all_missing(const py::object& values) {
    return !py::bool_(values.attr("notna")().attr("to_numpy")().attr("any")());
}

py::object rolling_correlation_chart(const tw::Args& a) {
    const py::object symbol1 = a[0], symbol2 = a[1], period = a[2], figsize = a[4];
    const long long window = a.integer(3);
    const std::string s1 = a.str(0), s2 = a.str(1);
    const std::string pair = s1 + " vs " + s2;
    return chart("Error creating rolling correlation chart: ", [&](py::object& fig) -> py::object {
        say("info", "Creating rolling correlation chart for " + pair + " (period: " + a.str(2) + ")");
        py::object df1 = history(symbol1, period);
        py::object df2 = history(symbol2, period);
        if (tw::road::is_empty(df1) || tw::road::is_empty(df2)) {
            say("error", "No data available for " + s1 + " or " + s2);
            return py::none();
        }
        py::dict closes;
        closes[symbol1] = df1[py::str("CLOSE")];
        closes[symbol2] = df2[py::str("CLOSE")];
        py::object combined = pd().attr("DataFrame")(closes).attr("dropna")();
        py::object returns = combined.attr("pct_change")("fill_method"_a = py::none()).attr("dropna")();
        py::object rolling_corr = returns[symbol1].attr("rolling")("window"_a = window).attr("corr")(returns[symbol2]);
        if (all_missing(rolling_corr)) {
            say("error", "Not enough common data for a " + std::to_string(window) + "-day rolling correlation of " +
                             pair);
            return py::none();
        }
        py::object ax = stacked(fig, figsize, 1)[0];
        ax.attr("plot")(rolling_corr.attr("index"), rolling_corr.attr("to_numpy")(), "linewidth"_a = 2,
                        "color"_a = "blue");
        ax.attr("axhline")("y"_a = 0, "color"_a = "red", "linestyle"_a = "--", "alpha"_a = 0.7);
        ax.attr("axhline")("y"_a = 0.5, "color"_a = "green", "linestyle"_a = "--", "alpha"_a = 0.7,
                           "label"_a = "Strong Positive");
        ax.attr("axhline")("y"_a = -0.5, "color"_a = "orange", "linestyle"_a = "--", "alpha"_a = 0.7,
                           "label"_a = "Strong Negative");
        ax.attr("set_title")(tw::text("Rolling Correlation: " + pair + " (" + std::to_string(window) + "-day window)"),
                             "fontweight"_a = "bold", "fontsize"_a = 14);
        ax.attr("set_ylabel")("Correlation Coefficient");
        ax.attr("set_ylim")(-1, 1);
        ax.attr("grid")(true, "alpha"_a = 0.3);
        ax.attr("legend")();
        M.get("_format_x_axis")(ax, period);
        fig.attr("tight_layout")();
        say("info", "Successfully created rolling correlation chart");
        return fig;
    });
}

// The closes of every item with data, keyed by item (a repeated item keeps
// its first place and its latest series), and the correlation matrix of
// their daily returns over the dates where every item has a return.
py::object closes_of(const py::list& items, const py::object& period) {
    py::dict closes;
    for (const Fetched& f : fetch_each(items, period)) closes[f.item] = f.df[py::str("CLOSE")];
    return closes;
}

py::object return_correlations(const py::object& closes) {
    py::object prices = pd().attr("DataFrame")(closes);
    return prices.attr("pct_change")("fill_method"_a = py::none()).attr("dropna")().attr("corr")();
}

// True, after logging why, when the matrix holds no coefficient at all.
bool without_coefficients(const py::object& matrix) {
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        matrix.attr("to_numpy")("dtype"_a = "float64"));
    if (!values) throw py::error_already_set();
    if (!std::all_of(values.data(), values.data() + values.size(), [](double r) { return std::isnan(r); }))
        return false;
    say("error", "No correlation could be computed for " + quoted(py::list(matrix.attr("columns"))) +
                     ": too few common dates with returns");
    return true;
}

// The text of each cell (two decimals), blank where |r| is below the
// threshold; a missing coefficient reads "nan".
py::object annotation_texts(const py::object& matrix, double threshold) {
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        matrix.attr("to_numpy")("dtype"_a = "float64"));
    if (!values) throw py::error_already_set();
    const size_t rows = static_cast<size_t>(values.shape(0)), cols = static_cast<size_t>(values.shape(1));
    py::list table;
    char buf[64];
    for (size_t i = 0; i < rows; ++i) {
        py::list row;
        for (size_t j = 0; j < cols; ++j) {
            const double r = values.data()[i * cols + j];
            if (std::fabs(r) < threshold) {
                row.append(py::str(""));
            } else if (std::isnan(r)) {
                row.append(py::str("nan"));
            } else {
                std::snprintf(buf, sizeof buf, "%.2f", r);
                row.append(py::str(buf));
            }
        }
        table.append(row);
    }
    return pd().attr("DataFrame")(table, "index"_a = matrix.attr("index"), "columns"_a = matrix.attr("columns"));
}

// The larger of a size item and a minimum; the item itself unless the
// minimum is strictly greater.
py::object at_least(const py::object& item, int minimum) {
    py::int_ m(minimum);
    int gt = PyObject_RichCompareBool(m.ptr(), item.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt ? py::object(m) : item;
}

py::dict shrunk_colorbar() { return py::dict("shrink"_a = 0.8); }

py::object correlation_heatmap(const tw::Args& a) {
    const py::list symbols = a[0];
    const py::object period = a[1], figsize = a[2];
    return chart("Error creating correlation heatmap: ", [&](py::object& fig) -> py::object {
        say("info", "Creating correlation heatmap for " + quoted(symbols) + " (period: " + a.str(1) + ")");
        py::object closes = closes_of(symbols, period);
        if (py::len(closes) < 2) {
            say("error", "Need at least 2 symbols with data for correlation analysis");
            return py::none();
        }
        py::object matrix = return_correlations(closes);
        const size_t count = py::len(matrix);
        if (without_coefficients(matrix)) return py::none();
        py::object w = figsize[py::int_(0)], h = figsize[py::int_(1)];
        if (count > 30) {
            w = at_least(w, 24);
            h = at_least(h, 20);
        } else if (count > 20) {
            w = at_least(w, 18);
            h = at_least(h, 16);
        }
        py::object ax = stacked(fig, py::make_tuple(w, h), 1)[0];
        py::object annot = py::bool_(true);
        const char* fmt = ".2f";
        int fontsize = 9;
        if (count > 15) {
            annot = annotation_texts(matrix, count > 30 ? 0.7 : 0.6);
            fmt = "";
            fontsize = count > 30 ? 7 : 8;
        }
        M.get("sns").attr("heatmap")(matrix, "annot"_a = annot, "cmap"_a = "RdYlBu_r", "center"_a = 0,
                                     "square"_a = true, "linewidths"_a = count > 20 ? 0.3 : 0.5,
                                     "cbar_kws"_a = shrunk_colorbar(), "fmt"_a = fmt, "ax"_a = ax,
                                     "annot_kws"_a = py::dict("size"_a = fontsize), "xticklabels"_a = true,
                                     "yticklabels"_a = true);
        ax.attr("set_title")(tw::text("Stock Correlation Matrix - " + std::to_string(count) + " Symbols (" +
                                      a.str(1) + ")"),
                             "fontweight"_a = "bold", "fontsize"_a = 16, "pad"_a = 20);
        ax.attr("set_xlabel")("Stocks", "fontsize"_a = 12);
        ax.attr("set_ylabel")("Stocks", "fontsize"_a = 12);
        py::object setp = plt().attr("setp");
        setp(ax.attr("get_xticklabels")(), "rotation"_a = 90, "ha"_a = "center", "va"_a = "top", "fontsize"_a = 9);
        setp(ax.attr("get_yticklabels")(), "rotation"_a = 0, "ha"_a = "right", "va"_a = "center", "fontsize"_a = 9);
        fig.attr("tight_layout")("rect"_a = py::make_tuple(0.05, 0.05, 0.95, 0.95));
        say("info", "Successfully created correlation heatmap for " + std::to_string(count) + " symbols");
        return fig;
    });
}

// The figure of the index and sector correlation charts: one panel of
// `figsize` with the matrix's heatmap (every cell annotated with two
// decimals, the heatmap's own labels), a bold title of size 14 and one label
// on both axes.
py::object plain_heatmap(py::object& fig, const py::object& figsize, const py::object& matrix,
                         const std::string& title, const char* axis_label) {
    py::object ax = stacked(fig, figsize, 1)[0];
    M.get("sns").attr("heatmap")(matrix, "annot"_a = true, "cmap"_a = "RdYlBu_r", "center"_a = 0, "square"_a = true,
                                 "linewidths"_a = 0.5, "cbar_kws"_a = shrunk_colorbar(), "fmt"_a = ".2f",
                                 "ax"_a = ax);
    ax.attr("set_title")(tw::text(title), "fontweight"_a = "bold", "fontsize"_a = 14);
    ax.attr("set_xlabel")(axis_label);
    ax.attr("set_ylabel")(axis_label);
    return ax;
}

py::object index_correlation_heatmap(const tw::Args& a) {
    const py::list indices = a.is_none(0) ? texts(kCorrelatedIndices) : py::list(a[0]);
    const py::object period = a[1], figsize = a[2];
    return chart("Error creating index correlation heatmap: ", [&](py::object& fig) -> py::object {
        say("info", "Creating index correlation heatmap for " + quoted(indices) + " (period: " + a.str(1) + ")");
        py::object closes = closes_of(indices, period);
        if (py::len(closes) < 2) {
            say("error", "Need at least 2 indices with data for correlation analysis");
            return py::none();
        }
        py::object matrix = return_correlations(closes);
        if (without_coefficients(matrix)) return py::none();
        plain_heatmap(fig, figsize, matrix, "Index Correlation Matrix (" + a.str(1) + ")", "Indices");
        fig.attr("tight_layout")();
        say("info", "Successfully created index correlation heatmap for " + std::to_string(py::len(matrix)) +
                        " indices");
        return fig;
    });
}

// Bar colours of the sector chart: the red-yellow-green map sampled at
// 0.5 + 0.5 * mean / m, m the largest absolute mean, so losses are red, no
// change yellow and gains green. Every bar is yellow when m is 0, and a
// sector without a mean is yellow too.
py::object sector_colors(const std::vector<double>& means) {
    double m = 0;
    for (double x : means)
        if (!std::isnan(x)) m = std::max(m, std::fabs(x));
    std::vector<double> at(means.size(), 0.5);
    for (size_t i = 0; i < means.size(); ++i) {
        const double ratio = means[i] / m;
        if (m > 0 && std::isfinite(ratio)) at[i] = 0.5 + 0.5 * ratio;
    }
    return py::module_::import("matplotlib").attr("colormaps")["RdYlGn"](floats(at));
}

void sector_ticks(const py::object& ax, size_t n, const py::object& names) {
    ax.attr("set_xticks")(positions(n));
    ax.attr("set_xticklabels")(names, "rotation"_a = 45, "ha"_a = "right");
    ax.attr("grid")(true, "alpha"_a = 0.3);
}

py::object sector_performance_chart(const tw::Args& a) {
    const py::object figsize = a[1];
    return chart("Error creating sector performance chart: ", [&](py::object& fig) -> py::object {
        say("info", "Creating sector performance chart (period: " + a.str(0) + ")");
        py::object market = quote_table();
        if (tw::road::is_empty(market)) {
            say("error", "No market watch data available");
            return py::none();
        }
        py::dict how;
        how["Change %"] = "mean";
        how["Volume"] = "sum";
        py::object sectors = market.attr("groupby")("Sector").attr("agg")(how).attr("sort_values")(
            "Change %", "ascending"_a = false, "na_position"_a = "last", "kind"_a = "stable");
        const std::vector<double> means = column(sectors, "Change %");
        const std::vector<double> volumes = column(sectors, "Volume");
        const size_t n = means.size();
        py::object names = sectors.attr("index").attr("tolist")();

        std::vector<py::object> axes = stacked(fig, figsize, 2);
        const py::object &ax1 = axes[0], &ax2 = axes[1];
        py::object bars = ax1.attr("bar")(positions(n), floats(means), "color"_a = sector_colors(means),
                                          "alpha"_a = 0.7);
        ax1.attr("set_title")(tw::text("Sector Performance (" + a.str(0) + ")"), "fontweight"_a = "bold");
        ax1.attr("set_ylabel")("Average % Change");
        sector_ticks(ax1, n, names);
        // Beyond kUprightLabels bars the value labels stand upright in a
        // smaller font, so that neighbours do not overlap.
        py::dict upright;
        if (n > kUprightLabels) {
            upright["rotation"] = 90;
            upright["fontsize"] = 8;
            ax1.attr("margins")("y"_a = 0.3);
        }
        char label[64];
        for (py::handle bar : bars) {
            const double height = py::cast<double>(bar.attr("get_height")());
            if (std::isnan(height)) continue;  // no bar, no label
            const double x = py::cast<double>(bar.attr("get_x")()) + py::cast<double>(bar.attr("get_width")()) / 2.0;
            std::snprintf(label, sizeof label, "%.2f%%", height);
            ax1.attr("text")(x, height, label, "ha"_a = "center", "va"_a = height > 0 ? "bottom" : "top", **upright);
        }

        ax2.attr("bar")(positions(n), floats(volumes), "color"_a = "skyblue", "alpha"_a = 0.7);
        ax2.attr("set_title")("Trading Volume by Sector", "fontweight"_a = "bold");
        ax2.attr("set_ylabel")("Total Volume");
        sector_ticks(ax2, n, names);
        fig.attr("tight_layout")();
        say("info", "Successfully created sector performance chart");
        return fig;
    });
}

// The sectors with the most symbols (at most kMaxSectors, first seen first
// among equal counts); rows without a sector are not counted.
std::vector<py::object> largest_sectors(const py::object& market) {
    py::object sector = market[py::str("Sector")];
    py::list values = sector.attr("tolist")();
    py::list present = sector.attr("notna")().attr("tolist")();
    py::dict counts;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!py::bool_(present[i])) continue;
        py::object v = values[i];
        counts[v] = counts.contains(v) ? py::int_(py::cast<long long>(counts[v]) + 1) : py::int_(1);
    }
    std::vector<std::pair<long long, py::object>> order;
    for (auto item : counts)
        order.emplace_back(py::cast<long long>(item.second), py::reinterpret_borrow<py::object>(item.first));
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<py::object> out;
    for (size_t i = 0; i < order.size() && i < kMaxSectors; ++i) out.push_back(order[i].second);
    return out;
}

// A sector's return series: the mean, per date, of its symbols' daily
// returns (each symbol's own, missing ones dropped).
py::object sector_series(const py::object& market, const py::object& sector, const py::object& period) {
    py::object rows = market[market[py::str("Sector")].attr("__eq__")(sector)];
    if (py::len(rows) <= 2) return py::none();
    py::object top = rows.attr("sort_values")("Volume", "ascending"_a = false, "na_position"_a = "last",
                                              "kind"_a = "stable");
    py::list symbols = top.attr("index").attr("tolist")();
    py::list returns;
    for (size_t i = 0; i < symbols.size() && i < kSymbolsPerSector; ++i) {
        py::object df = history(symbols[i], period);
        if (tw::road::is_empty(df)) continue;
        returns.append(df[py::str("CLOSE")].attr("pct_change")("fill_method"_a = py::none()).attr("dropna")());
    }
    if (returns.empty()) return py::none();
    if (returns.size() == 1) return returns[0];
    return pd().attr("concat")(returns, "axis"_a = 1).attr("mean")("axis"_a = 1);
}

py::object sector_correlation_heatmap(const tw::Args& a) {
    const py::object period = a[0], figsize = a[1];
    return chart("Error creating sector correlation heatmap: ", [&](py::object& fig) -> py::object {
        say("info", "Creating sector correlation heatmap (period: " + a.str(0) + ")");
        py::object market = quote_table();
        if (tw::road::is_empty(market)) {
            say("error", "No market watch data available");
            return py::none();
        }
        py::dict sector_data;
        for (const py::object& sector : largest_sectors(market)) {
            py::object series = sector_series(market, sector, period);
            if (!series.is_none()) sector_data[sector] = series;
        }
        if (sector_data.size() < 2) {
            say("error", "Need at least 2 sectors with data for correlation analysis");
            return py::none();
        }
        py::object matrix = pd().attr("DataFrame")(sector_data).attr("corr")();
        if (without_coefficients(matrix)) return py::none();
        py::object ax = plain_heatmap(fig, figsize, matrix, "Sector Correlation Matrix (" + a.str(0) + ")", "Sectors");
        py::object setp = plt().attr("setp");
        setp(ax.attr("get_xticklabels")(), "rotation"_a = 45, "ha"_a = "right");
        setp(ax.attr("get_yticklabels")(), "rotation"_a = 0);
        fig.attr("tight_layout")();
        say("info", "Successfully created sector correlation heatmap for " + std::to_string(sector_data.size()) +
                        " sectors");
        return fig;
    });
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kModuleDoc =
    "Charting for DOV data: OHLC candlestick charts, line charts for price trends, volume charts,\n"
    "multiple time spans (1d, 5d, 1mo, 3mo, 6mo, 1y, 2y, 5y), a technical-indicator overlay, and\n"
    "correlation heatmaps and analysis.";

const char* kPriceDoc =
    "A symbol's price chart: candles, a close line or OHLC bars (chart_type \"candlestick\", \"line\" or\n"
    "\"ohlc\") over the period, with a volume panel below (show_volume), titled by title or\n"
    "\"<symbol> Price Chart (<period>)\". With save_path, the figure is also saved there at 300 dpi\n"
    "(missing directories created). Returns the figure, or None when there is no data, the chart\n"
    "type is unknown or anything fails (logged).";

const char* kMultiDoc =
    "Several symbols on one panel: lines rebased to 100 at their first close (normalize), raw close\n"
    "lines, or filled areas of the raw closes (chart_type \"area\"). Symbols without data are skipped\n"
    "after a warning. Returns the figure, or None when no symbol has data, the chart type is\n"
    "unknown or anything fails (logged).";

const char* kSectorPerformanceDoc =
    "Mean percent change (bars coloured red for losses, yellow for none, green for gains, with\n"
    "their values) and total volume per sector, from the market watch quote table; period only\n"
    "titles the chart. Returns the figure, or None when the quote table is unavailable or anything\n"
    "fails (logged).";

const char* kIndexComparisonDoc =
    "Indices (default KSE100, KSE30, KMI30) on one panel as lines rebased to 100 at their first\n"
    "close. Indices without data are skipped after a warning. Returns the figure, or None when no\n"
    "index has data or anything fails (logged).";

const char* kCandlestickDoc =
    "Draw one candle per row at row positions 0..n-1 (a table without CLOSE draws nothing). A missing\n"
    "OPEN is taken as the close, a missing HIGH or LOW as the larger or smaller of open and close;\n"
    "the table itself is not changed. Rows with a missing or non-numeric price are not drawn.";

const char* kLineDoc = "Draw the closes as a blue line over the rows' dates, filled down to zero.";

const char* kOhlcDoc =
    "Draw one OHLC bar per row at row positions 0..n-1; missing OPEN, HIGH and LOW are derived as\n"
    "for candles, without changing the table.";

const char* kVolumeDoc =
    "Draw one volume bar per row at row positions 0..n-1, green where the close is at or above the\n"
    "open, red otherwise.";

const char* kFormatChartDoc =
    "Label the price panel (and the volume panel unless ax2 is None), grid them, give them the\n"
    "period's date axis and lay out the figure.";

const char* kFormatAxisDoc =
    "Give a panel's x-axis the period's date ticks and labels, rotated 45 degrees. On a panel drawn\n"
    "at row positions the ticks go to the rows the period's rule picks, labelled with their dates.";

const char* kChartDataDoc =
    "A symbol's end-of-day history with SMA_20, SMA_50, EMA_12, EMA_26 and RSI (14) added, or None\n"
    "when there is no data or anything fails (logged).";

const char* kIndicatorsDoc =
    "Add SMA_20, SMA_50, EMA_12, EMA_26 and RSI (14 rows, simple means of rises and falls) computed\n"
    "from CLOSE to the table itself; returns the table.";

const char* kTechnicalDoc =
    "Close with its 20- and 50-row moving averages, volume, and RSI with the 70 and 30 lines, in\n"
    "three panels. Returns the figure, or None when there is no data or anything fails (logged).";

const char* kCorrelationDoc =
    "Heatmap of the correlations of the symbols' daily returns; the figure, its cell texts and line\n"
    "widths adapt to the number of symbols with data. Returns the figure, or None when fewer than\n"
    "two symbols have data, no correlation can be computed or anything fails (logged).";

const char* kSectorCorrelationDoc =
    "Heatmap of the correlations between the equal-weight daily returns of the largest sectors\n"
    "(up to 10, each from its three most traded symbols). Returns the figure, or None when fewer\n"
    "than two sectors have data, no correlation can be computed or anything fails (logged).";

const char* kIndexCorrelationDoc =
    "Heatmap of the correlations of the indices' daily returns (default KSE100, KSE30, KMI30,\n"
    "ALLSHR). Returns the figure, or None when fewer than two indices have data, no correlation\n"
    "can be computed or anything fails (logged).";

const char* kRollingDoc =
    "The correlation of two symbols' daily returns (on their common dates) over a sliding window of\n"
    "`window` rows, with reference lines at 0 and +/-0.5. Returns the figure, or None when either\n"
    "symbol has no data, no window is complete or anything fails (logged).";

}  // namespace

PYBIND11_MODULE(charts, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = kModuleDoc;

    M.import_module("pd", "pandas");
    M.import_module("plt", "matplotlib.pyplot");
    M.import_module("mdates", "matplotlib.dates");
    M.import_from("matplotlib.patches", {"Rectangle"});
    M.import_from("matplotlib.ticker", {"MaxNLocator"});
    M.import_module("np", "numpy");
    M.import_from("datetime", {"datetime", "timedelta"});
    M.import_from("typing", {"Optional", "Dict", "Any", "Union", "List", "Tuple"});
    M.import_from("loguru", {"logger"});
    M.import_module("warnings", "warnings");
    M.import_module("sns", "seaborn");
    M.get("warnings").attr("filterwarnings")("ignore", "category"_a = py::module_::import("builtins").attr("UserWarning"));
    M.import_from("tarnwick.endpoints.timeseries", {"get_history", "get_intraday"});
    M.import_from("tarnwick.core.utils", {"validate_symbol"});
    M.import_from("tarnwick.ticker", {"DOVTicker"});

    auto text = [](const char* name) { return tw::req(name, Kind::Str); };
    auto period = [] { return tw::opt("period", Kind::Str, py::str("1y")); };
    auto figsize = [](int w, int h) { return tw::opt("figsize", Kind::Tuple, py::make_tuple(w, h)); };
    auto any = [](const char* name) { return tw::req(name, Kind::Any); };
    auto none = [](const tw::Args&) { return py::object(py::none()); };

    tw::def(m, "create_price_chart",
            {text("symbol"), period(), tw::opt("chart_type", Kind::Str, py::str("candlestick")),
             tw::opt("show_volume", Kind::Bool, py::bool_(true)), figsize(12, 8), tw::opt_none("title", Kind::Str),
             tw::opt_none("save_path", Kind::Str)},
            kPriceDoc, price_chart);
    tw::def(m, "create_multi_symbol_chart",
            {tw::req("symbols", Kind::List), period(), tw::opt("chart_type", Kind::Str, py::str("line")),
             figsize(12, 8), tw::opt_none("title", Kind::Str), tw::opt("normalize", Kind::Bool, py::bool_(true))},
            kMultiDoc, multi_symbol_chart);
    tw::def(m, "create_sector_performance_chart", {period(), figsize(14, 10)}, kSectorPerformanceDoc,
            sector_performance_chart);
    tw::def(m, "create_index_comparison_chart", {tw::opt_none("indices", Kind::List), period(), figsize(12, 8)},
            kIndexComparisonDoc, index_comparison_chart);

    tw::def(m, "_create_candlestick_chart", {any("ax"), any("df")}, kCandlestickDoc, [=](const tw::Args& a) {
        candlestick(a[0], a[1]);
        return none(a);
    });
    tw::def(m, "_create_line_chart", {any("ax"), any("df")}, kLineDoc, [=](const tw::Args& a) {
        line(a[0], a[1]);
        return none(a);
    });
    tw::def(m, "_create_ohlc_chart", {any("ax"), any("df")}, kOhlcDoc, [=](const tw::Args& a) {
        ohlc(a[0], a[1]);
        return none(a);
    });
    tw::def(m, "_create_volume_chart", {any("ax"), any("df")}, kVolumeDoc, [=](const tw::Args& a) {
        volume(a[0], a[1]);
        return none(a);
    });
    tw::def(m, "_format_chart", {any("fig"), any("ax1"), any("ax2"), text("period")}, kFormatChartDoc,
            [=](const tw::Args& a) {
                format_chart(a[1], a[2], a[3]);
                return none(a);
            });
    tw::def(m, "_format_x_axis", {any("ax"), text("period")}, kFormatAxisDoc, [=](const tw::Args& a) {
        format_x_axis(a[0], a[1]);
        return none(a);
    });

    tw::def(m, "get_chart_data", {text("symbol"), period()}, kChartDataDoc, chart_data);
    tw::def(m, "_add_technical_indicators", {any("df")}, kIndicatorsDoc,
            [](const tw::Args& a) { return add_indicators(a[0]); });
    tw::def(m, "create_technical_analysis_chart", {text("symbol"), period(), figsize(14, 10)}, kTechnicalDoc,
            technical_chart);
    tw::def(m, "create_correlation_heatmap", {tw::req("symbols", Kind::List), period(), figsize(12, 10)},
            kCorrelationDoc, correlation_heatmap);
    tw::def(m, "create_sector_correlation_heatmap", {period(), figsize(14, 12)}, kSectorCorrelationDoc,
            sector_correlation_heatmap);
    tw::def(m, "create_index_correlation_heatmap", {tw::opt_none("indices", Kind::List), period(), figsize(10, 8)},
            kIndexCorrelationDoc, index_correlation_heatmap);
    tw::def(m, "create_rolling_correlation_chart",
            {text("symbol1"), text("symbol2"), period(), tw::opt("window", Kind::IntNamed, py::int_(30)),
             figsize(12, 8)},
            kRollingDoc, rolling_correlation_chart);
}
