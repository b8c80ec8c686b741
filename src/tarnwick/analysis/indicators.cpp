// Technical indicators of price tables: moving averages, Bollinger bands, RSI
// and MACD on the table's price column; stochastic, Williams %R, ATR, ADX,
// CCI, OBV and VWAP on named high, low, close and volume columns. The loops
// live in the shared kernels; this file reads the columns and builds Series on
// the table's own index.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/kernels.hpp"
#include "tarnwick_common/pandas_edge.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
namespace k = tw::kernels;
namespace edge = tw::edge;
using tw::Kind;

namespace {

tw::Module M;

// The library's own functions (kept alive for the process): a name that
// still holds one of them is computed here directly; a replaced one is
// called as it is.
struct Own {
    // These function objects are captured once all functions are defined. Comparing them by
    // pointer with the current module attribute shows whether a name was reassigned.
    py::object get_price_column, moving_average, exponential_moving_average, atr;
};
Own* own = new Own();

// A dict of tables goes to edge::fan_out together with the function currently bound under `name`,
// so a replacement is the one applied to each table.
py::object fan(const char* name, py::handle df, std::vector<py::object> rest) {
    return edge::fan_out(M.get(name), df, rest);
}

// The price column through the bound `_get_price_column`.
py::object price_label(py::handle df, py::handle column) {
    py::object f = M.get("_get_price_column");
    // The pointer comparison skips the Python call when the imported function is still in place. A
    // replaced one gets (df, column) and its result is used as the label.
    if (f.ptr() == own->get_price_column.ptr()) return edge::price_column(df, column);
    return f(df, column);
}

// A buffer of n values and the Series it becomes.
struct Out {
    // Created by edge::new_buffer. Kernels write through data(), and series() wraps the buffer
    // with the table's index and a name through pandas.
    py::array_t<double> buf;
    explicit Out(size_t n) : buf(edge::new_buffer(n)) {}
    double* data() { return buf.mutable_data(); }
    py::object series(py::handle index, py::handle name) { return edge::make_series(M.get("pd"), buf, index, name); }
};

// Values of a Series a replaced function returned, checked against the
// table's length.
edge::Floats values_of(py::handle series, size_t rows, const char* what) {
    edge::Floats f = edge::series_floats(series);
    // A replacement returning the wrong length raises ValueError. For example: "atr returned 9
    // values for a table of 10 rows".
    if (f.size() != rows)
        throw py::value_error(std::string(what) + " returned " + std::to_string(f.size()) + " values for a table of " +
                              std::to_string(rows) + " rows");
    return f;
}

py::object index_of(py::handle df) { return df.attr("index"); }

}  // namespace

// Imports pandas, numpy and _get_price_column, defines the indicators, and records the library's
// own functions only after all definitions.
PYBIND11_MODULE(indicators, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Technical indicators of price tables.";
    M.import_module("pd", "pandas");
    M.import_module("np", "numpy");
    // The imported _get_price_column becomes the reference that price_label compares against.
    M.import_from("tarnwick.analysis.stats", {"_get_price_column"});

    tw::def(m, "moving_average",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(20)), tw::opt_none("column", Kind::Str)},
            "Simple moving average of the price column over `window` rows (NaN until the window is\n"
            "full and wherever it holds a missing price).",
            [](const tw::Args& a) -> py::object {
                // Arguments arrive by position: a[0] is df, a[1] the window, a[2] the column.
                if (edge::is_dict(a[0])) return fan("moving_average", a[0], {a[1], a[2]});
                py::object label = price_label(a[0], a[2]);
                edge::Floats x = edge::column_floats(a[0], label);
                // The window goes through edge::check_window only after the price column is found
                // and read, so a bad column is reported before a bad window.
                edge::check_window(M.get("pd"), a.integer(1));
                Out out(x.size());
                k::rolling_mean(x.data(), x.size(), a.integer(1), out.data());
                return out.series(index_of(a[0]), label);
            });

    tw::def(m, "exponential_moving_average",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(20)), tw::opt_none("column", Kind::Str)},
            "Exponentially weighted mean of the price column with span `window` (adjusted weights;\n"
            "a gap ages earlier prices; no warm-up).",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("exponential_moving_average", a[0], {a[1], a[2]});
                py::object label = price_label(a[0], a[2]);
                edge::Floats x = edge::column_floats(a[0], label);
                // The span goes through edge::check_span, not check_window, before the kernel
                // runs.
                edge::check_span(M.get("pd"), a.integer(1));
                Out out(x.size());
                k::ewm_mean_span(x.data(), x.size(), static_cast<double>(a.integer(1)), out.data());
                return out.series(index_of(a[0]), label);
            });

    tw::def(m, "bollinger_bands",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(20)), tw::opt_none("column", Kind::Str),
             tw::opt("num_std", Kind::Real, py::float_(2.0))},
            "Bollinger bands (middle, upper, lower): the moving average and num_std sample standard\n"
            "deviations of the price column over `window` rows above and below it.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, window, column and num_std.
                if (edge::is_dict(a[0])) return fan("bollinger_bands", a[0], {a[1], a[2], a[3]});
                py::object label = price_label(a[0], a[2]);
                const long long w = a.integer(1);
                const double num_std = a.real(3);
                py::object pd = M.get("pd");
                py::object index = index_of(a[0]);
                edge::Floats x = edge::column_floats(a[0], label);
                const size_t n = x.size();
                py::object ma_fn = M.get("moving_average");
                // When moving_average was replaced, the middle band is whatever it returns. The
                // outer bands add and subtract num_std rolling standard deviations computed here,
                // with pandas aligning the Series on their indexes. The replacement is called
                // before the window check.
                if (ma_fn.ptr() != own->moving_average.ptr()) {
                    py::object ma = ma_fn(a[0], a[1], a[2]);
                    edge::check_window(pd, w);
                    Out sd(n);
                    k::rolling_std(x.data(), n, w, sd.data());
                    py::object std_series = sd.series(index, label);
                    py::object width = std_series * py::float_(num_std);
                    return py::make_tuple(ma, ma + width, ma - width);
                }
                // With moving_average still the library's own, the kernel fills all three bands
                // from the price column.
                edge::check_window(pd, w);
                Out ma(n), upper(n), lower(n);
                k::bollinger(x.data(), n, w, num_std, ma.data(), upper.data(), lower.data());
                return py::make_tuple(ma.series(index, label), upper.series(index, label), lower.series(index, label));
            });

    tw::def(m, "rsi",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(14)), tw::opt_none("period", Kind::IntNamed),
             tw::opt_none("column", Kind::Str)},
            "Relative strength index over n rows (n = period when given, else window), from the\n"
            "simple means of the gains and losses of the row-to-row changes.",
            [](const tw::Args& a) -> py::object {
                // A given period takes precedence over window. The dict path forwards it as the
                // window with period None, so each table uses the same length.
                py::object length = a.is_none(2) ? a[1] : a[2];
                if (edge::is_dict(a[0])) return fan("rsi", a[0], {length, py::none(), a[3]});
                // PyLong_AsLongLong returns -1 with an error set when the length is not an int or
                // is too large. The pending error is raised as is.
                const long long n_rows = PyLong_AsLongLong(length.ptr());
                if (n_rows == -1 && PyErr_Occurred()) throw py::error_already_set();
                py::object label = price_label(a[0], a[3]);
                edge::Floats x = edge::column_floats(a[0], label);
                edge::check_window(M.get("pd"), n_rows);
                Out out(x.size());
                k::rsi(x.data(), x.size(), n_rows, out.data());
                return out.series(index_of(a[0]), label);
            });

    // Arguments are df, fast, slow, signal and column.
    tw::def(m, "macd",
            {tw::req("df", Kind::Any), tw::opt("fast", Kind::IntNamed, py::int_(12)),
             tw::opt("slow", Kind::IntNamed, py::int_(26)), tw::opt("signal", Kind::IntNamed, py::int_(9)),
             tw::opt_none("column", Kind::Str)},
            "MACD (line, signal line, histogram): the difference of the exponential moving averages\n"
            "with spans fast and slow, its own exponential moving average with span signal, and\n"
            "their difference.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("macd", a[0], {a[1], a[2], a[3], a[4]});
                py::object label = price_label(a[0], a[4]);
                py::object pd = M.get("pd");
                py::object ema_fn = M.get("exponential_moving_average");
                // When the exponential moving average was replaced, the line is the difference of
                // its two results. The signal comes from pandas' ewm(span=signal).mean(), and only
                // the signal span is checked here, since the replacement receives fast and slow.
                if (ema_fn.ptr() != own->exponential_moving_average.ptr()) {
                    py::object line = ema_fn(a[0], a[1], a[4]) - ema_fn(a[0], a[2], a[4]);
                    edge::check_span(pd, a.integer(3));
                    py::object signal = line.attr("ewm")(py::arg("span") = a[3]).attr("mean")();
                    return py::make_tuple(line, signal, line - signal);
                }
                edge::Floats x = edge::column_floats(a[0], label);
                const size_t n = x.size();
                // Checks the fast, slow and signal spans, which are arguments 1 through 3.
                for (size_t i = 1; i <= 3; ++i) edge::check_span(pd, a.integer(i));
                Out line(n), signal(n), hist(n);
                k::macd(x.data(), n, static_cast<double>(a.integer(1)), static_cast<double>(a.integer(2)),
                        static_cast<double>(a.integer(3)), line.data(), signal.data(), hist.data());
                py::object index = index_of(a[0]);
                return py::make_tuple(line.series(index, label), signal.series(index, label), hist.series(index, label));
            });

    tw::def(m, "stochastic",
            {tw::req("df", Kind::Any), tw::opt("k_window", Kind::IntNamed, py::int_(14)),
             tw::opt("d_window", Kind::IntNamed, py::int_(3)), tw::opt("high_col", Kind::Str, py::str("High")),
             tw::opt("low_col", Kind::Str, py::str("Low")), tw::opt("close_col", Kind::Str, py::str("Close"))},
            "Stochastic oscillator (%K, %D): the close's place in the high-low range of the last\n"
            "k_window rows, in percent, and its d_window moving average.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, k_window, d_window, and the high, low and close columns.
                if (edge::is_dict(a[0])) return fan("stochastic", a[0], {a[1], a[2], a[3], a[4], a[5]});
                // All three columns must exist before any of them is read.
                edge::require_columns(a[0], {a[3], a[4], a[5]});
                edge::Floats high = edge::column_floats(a[0], a[3]);
                edge::Floats low = edge::column_floats(a[0], a[4]);
                edge::Floats close = edge::column_floats(a[0], a[5]);
                const size_t n = close.size();
                py::object pd = M.get("pd");
                edge::check_window(pd, a.integer(1));
                // Both windows are checked, since the kernel uses k_window for %K and d_window for
                // %D.
                edge::check_window(pd, a.integer(2));
                Out kp(n), dp(n);
                k::stochastic(high.data(), low.data(), close.data(), n, a.integer(1), a.integer(2), kp.data(),
                              dp.data());
                py::object index = index_of(a[0]);
                // The indicator Series carry no name.
                return py::make_tuple(kp.series(index, py::none()), dp.series(index, py::none()));
            });

    tw::def(m, "williams_r",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(14)),
             tw::opt("high_col", Kind::Str, py::str("High")), tw::opt("low_col", Kind::Str, py::str("Low")),
             tw::opt("close_col", Kind::Str, py::str("Close"))},
            "Williams %R: -100 times the close's distance below the highest high of the last\n"
            "`window` rows, over that window's high-low range.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, window, and the high, low and close columns.
                if (edge::is_dict(a[0])) return fan("williams_r", a[0], {a[1], a[2], a[3], a[4]});
                edge::require_columns(a[0], {a[2], a[3], a[4]});
                edge::Floats high = edge::column_floats(a[0], a[2]);
                edge::Floats low = edge::column_floats(a[0], a[3]);
                edge::Floats close = edge::column_floats(a[0], a[4]);
                const size_t n = close.size();
                edge::check_window(M.get("pd"), a.integer(1));
                Out out(n);
                k::williams_r(high.data(), low.data(), close.data(), n, a.integer(1), out.data());
                return out.series(index_of(a[0]), py::none());
            });

    tw::def(m, "atr",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(14)),
             tw::opt("high_col", Kind::Str, py::str("High")), tw::opt("low_col", Kind::Str, py::str("Low")),
             tw::opt("close_col", Kind::Str, py::str("Close"))},
            "Average true range: the simple moving average over `window` rows of the true range\n"
            "max(high - low, |high - previous close|, |low - previous close|).",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, window, and the high, low and close columns.
                if (edge::is_dict(a[0])) return fan("atr", a[0], {a[1], a[2], a[3], a[4]});
                edge::require_columns(a[0], {a[2], a[3], a[4]});
                edge::Floats high = edge::column_floats(a[0], a[2]);
                edge::Floats low = edge::column_floats(a[0], a[3]);
                edge::Floats close = edge::column_floats(a[0], a[4]);
                const size_t n = close.size();
                edge::check_window(M.get("pd"), a.integer(1));
                Out out(n);
                k::atr(high.data(), low.data(), close.data(), n, a.integer(1), out.data());
                return out.series(index_of(a[0]), py::none());
            });

    tw::def(m, "adx",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(14)),
             tw::opt("high_col", Kind::Str, py::str("High")), tw::opt("low_col", Kind::Str, py::str("Low")),
             tw::opt("close_col", Kind::Str, py::str("Close"))},
            "Average directional index: the `window` moving average of DX, from the directional\n"
            "movement and the true range averaged over `window` rows.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, window, and the high, low and close columns.
                if (edge::is_dict(a[0])) return fan("adx", a[0], {a[1], a[2], a[3], a[4]});
                edge::require_columns(a[0], {a[2], a[3], a[4]});
                edge::Floats high = edge::column_floats(a[0], a[2]);
                edge::Floats low = edge::column_floats(a[0], a[3]);
                const size_t n = high.size();
                // the true range: worked out in the kernel, or what a replaced atr gives
                std::optional<edge::Floats> close, tr;
                py::object atr_fn = M.get("atr");
                // With atr still the library's own, the kernel gets the close column and works out
                // the true range itself. Otherwise the replaced atr is called with a window of 1
                // and its values go to the kernel as the true range, after a length check. Exactly
                // one of close and tr is set.
                if (atr_fn.ptr() == own->atr.ptr())
                    close = edge::column_floats(a[0], a[4]);
                else
                    tr = values_of(atr_fn(a[0], 1, a[2], a[3], a[4]), n, "atr");
                edge::check_window(M.get("pd"), a.integer(1));
                Out out(n);
                // Whichever of close and tr was not filled goes to the kernel as a null pointer.
                k::adx(high.data(), low.data(), close ? close->data() : nullptr, tr ? tr->data() : nullptr, n,
                       a.integer(1), out.data());
                return out.series(index_of(a[0]), py::none());
            });

    tw::def(m, "cci",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(20)),
             tw::opt("high_col", Kind::Str, py::str("High")), tw::opt("low_col", Kind::Str, py::str("Low")),
             tw::opt("close_col", Kind::Str, py::str("Close"))},
            "Commodity channel index: the typical price's distance from its `window` moving average\n"
            "over 0.015 times the window's mean absolute deviation.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df, window, and the high, low and close columns.
                if (edge::is_dict(a[0])) return fan("cci", a[0], {a[1], a[2], a[3], a[4]});
                edge::require_columns(a[0], {a[2], a[3], a[4]});
                edge::Floats high = edge::column_floats(a[0], a[2]);
                edge::Floats low = edge::column_floats(a[0], a[3]);
                edge::Floats close = edge::column_floats(a[0], a[4]);
                const size_t n = close.size();
                edge::check_window(M.get("pd"), a.integer(1));
                Out out(n);
                k::cci(high.data(), low.data(), close.data(), n, a.integer(1), out.data());
                return out.series(index_of(a[0]), py::none());
            });

    tw::def(m, "obv",
            {tw::req("df", Kind::Any), tw::opt("close_col", Kind::Str, py::str("Close")),
             tw::opt("volume_col", Kind::Str, py::str("Volume"))},
            "On-balance volume: the running total of the volume, added on a rising close and\n"
            "subtracted on a falling one; 0 on the first row.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df and the close and volume columns. No window applies, so nothing
                // is checked beyond the columns.
                if (edge::is_dict(a[0])) return fan("obv", a[0], {a[1], a[2]});
                edge::require_columns(a[0], {a[1], a[2]});
                edge::Floats close = edge::column_floats(a[0], a[1]);
                edge::Floats volume = edge::column_floats(a[0], a[2]);
                Out out(close.size());
                k::obv(close.data(), volume.data(), close.size(), out.data());
                return out.series(index_of(a[0]), py::none());
            });

    tw::def(m, "vwap",
            {tw::req("df", Kind::Any), tw::opt("high_col", Kind::Str, py::str("High")),
             tw::opt("low_col", Kind::Str, py::str("Low")), tw::opt("close_col", Kind::Str, py::str("Close")),
             tw::opt("volume_col", Kind::Str, py::str("Volume"))},
            "Volume-weighted average price: running total of typical price times volume over the\n"
            "running total of volume, from the first row; a row missing its price or its volume\n"
            "counts in neither total.",
            [](const tw::Args& a) -> py::object {
                // Arguments are df and the high, low, close and volume columns, all of which must
                // exist.
                if (edge::is_dict(a[0])) return fan("vwap", a[0], {a[1], a[2], a[3], a[4]});
                edge::require_columns(a[0], {a[1], a[2], a[3], a[4]});
                edge::Floats high = edge::column_floats(a[0], a[1]);
                edge::Floats low = edge::column_floats(a[0], a[2]);
                edge::Floats close = edge::column_floats(a[0], a[3]);
                edge::Floats volume = edge::column_floats(a[0], a[4]);
                const size_t n = close.size();
                Out out(n);
                k::vwap(high.data(), low.data(), close.data(), volume.data(), n, out.data());
                return out.series(index_of(a[0]), py::none());
            });

    // Recorded last, once every def has run, so these are the objects this module defined. Later
    // lookups that differ from them are replacements.
    own->get_price_column = M.get("_get_price_column");
    own->moving_average = m.attr("moving_average");
    own->exponential_moving_average = m.attr("exponential_moving_average");
    own->atr = m.attr("atr");
}
