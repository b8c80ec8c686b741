// The insight engine: fixed rule tables that turn the figures of the
// statistics, indicator and performance modules into plain-language findings
// about one stock, a portfolio, the patterns at the end of a price table, a
// BUY / SELL / HOLD signal with a confidence, and the mood of a market.
//
// Every figure comes from those three modules, looked up by name in this
// module's dict on each call (so a caller or a test can replace one). The
// rules themselves are plain C++ over doubles in the `rules` namespace below:
// every threshold test is strict, and a comparison with NaN is false. The
// engine writes nothing, logs nothing and keeps nothing between calls; each
// function answers short or unusable tables with an error form of its result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pandas_edge.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
namespace edge = tw::edge;
using tw::Kind;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used by best_and_worst to rank a missing Sharpe ratio last in both directions, and by
// interpret_portfolio to tell whether the chosen holding has any usable ratio.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fewest rows any analysis reads.
constexpr Py_ssize_t kMinRows = 5;

// ===========================================================================
// Rule tables. Nothing here knows about Python.

namespace rules {

// ------------------------------------------------------------ one stock

struct StockFigures {
    // One number per measure, each the last or the averaged value of its series, NaN where
    // missing. band_position is (price − lower) / (upper − lower): 0 at the lower band, 1 at the
    // upper, and outside 0..1 beyond them.
    double volatility, sharpe, total_return, max_drawdown, win_rate, rsi, macd, macd_signal, band_position,
        sortino;
};

// The findings, one rule group after the other. `histogram_last` is asked
// only once the MACD line has been found above (or below) its signal line.
template <class HistogramLast>
std::vector<const char*> stock_findings(const StockFigures& f, HistogramLast histogram_last) {
    std::vector<const char*> out;
    // Appends the text of the first pair whose test holds, or `otherwise` when none does. Order
    // inside a chain matters: a Sharpe of 1.5 meets `> 1` before `> 0.5`, so only "Strong" is
    // added.
    const auto pick = [&out](std::initializer_list<std::pair<bool, const char*>> chain, const char* otherwise) {
        for (const auto& [holds, text] : chain) {
            if (holds) {
                out.push_back(text);
                return;
            }
        }
        // A null `otherwise` lets a group add nothing, as the Bollinger and Sortino groups do.
        if (otherwise) out.push_back(otherwise);
    };
    pick({{f.volatility > 0.03, "High volatility — price fluctuates significantly."},
          {f.volatility < 0.015, "Low volatility — relatively stable price movement."}},
         "Moderate volatility — balanced price movement.");
    // Worked case: a Sharpe of 0.3 is not below 0, not above 1 and not above 0.5, so "Weak" is
    // added; a NaN Sharpe lands there too.
    pick({{f.sharpe < 0, "Negative Sharpe ratio — poor risk-adjusted returns."},
          {f.sharpe > 1, "Strong Sharpe ratio — outperforming on risk-adjusted basis."},
          {f.sharpe > 0.5, "Good Sharpe ratio — decent risk-adjusted performance."}},
         "Weak Sharpe ratio — underperforming on risk-adjusted basis.");
    // The tests run from the extremes inward. A return of −0.07 misses `< -0.1`, meets `< -0.05`
    // and reads as "Mild downtrend". A return of 0.07 meets none of the four tests and reads as
    // sideways.
    pick({{f.total_return > 0.2, "Strong uptrend — over 20% cumulative gain during period."},
          {f.total_return > 0.1, "Moderate uptrend — positive performance observed."},
          {f.total_return < -0.1, "Significant downtrend — substantial losses during period."},
          {f.total_return < -0.05, "Mild downtrend — slight negative performance."}},
         "Sideways movement — minimal price change.");
    pick({{f.max_drawdown < -0.2, "High drawdown risk — significant peak-to-trough losses."},
          {f.max_drawdown < -0.1, "Moderate drawdown risk — notable peak-to-trough losses."}},
         "Low drawdown risk — relatively stable performance.");
    pick({{f.win_rate > 0.6, "High win rate — majority of trading days are positive."},
          {f.win_rate < 0.4, "Low win rate — majority of trading days are negative."}},
         "Balanced win rate — mixed daily performance.");
    // An RSI of exactly 50, or a NaN one, passes no test and reads as bearish momentum. An RSI of
    // 55 reads as bullish momentum.
    pick({{f.rsi > 70, "Overbought conditions — RSI suggests potential reversal."},
          {f.rsi < 30, "Oversold conditions — RSI suggests potential bounce."},
          {f.rsi > 50, "Bullish momentum — RSI indicates upward pressure."}},
         "Bearish momentum — RSI indicates downward pressure.");
    // A MACD equal to its signal, or a NaN in either, takes neither branch. The histogram is then
    // never read and no MACD finding is added.
    if (f.macd > f.macd_signal) {
        if (histogram_last() > 0) out.push_back("Bullish MACD signal — momentum turning positive.");
    } else if (f.macd < f.macd_signal) {
        if (histogram_last() < 0) out.push_back("Bearish MACD signal — momentum turning negative.");
    }
    // A band position from 0.2 to 0.8, or NaN, adds no finding.
    pick({{f.band_position > 0.8, "Near upper Bollinger Band — potential resistance level."},
          {f.band_position < 0.2, "Near lower Bollinger Band — potential support level."}},
         nullptr);
    pick({{f.sortino > 1, "Excellent downside risk management — strong Sortino ratio."},
          {f.sortino > 0.5, "Good downside risk management — decent Sortino ratio."}},
         nullptr);
    return out;
}

// ------------------------------------------------------------ signals

enum class Vote { None, Bullish, Bearish };

// The floor denominator decide() uses, so a lone vote still has a share of at most 1/4 against the
// full panel.
constexpr int kMaxSignals = 4;  // indicators that can vote

Vote rsi_vote(double rsi) {
    // A NaN RSI passes both tests and casts no vote.
    if (rsi < 30) return Vote::Bullish;
    if (rsi > 70) return Vote::Bearish;
    return Vote::None;
}

// The histogram is read only after the line's test against its signal holds.
template <class HistogramLast>
Vote macd_vote(double line, double signal, HistogramLast histogram_last) {
    // Each branch calls histogram_last only when its own line test holds. When line > signal but
    // the histogram is ≤ 0, the second line test is false, so the histogram is not read a second
    // time and the result is None.
    if (line > signal && histogram_last() > 0) return Vote::Bullish;
    if (line < signal && histogram_last() < 0) return Vote::Bearish;
    return Vote::None;
}

// A price above its average is bullish, at or below it bearish; a missing
// price or average casts no vote (too little data is no reason to sell).
Vote moving_average_vote(double price, double average) {
    // Without this check a NaN average would make `price > average` false and cast a bearish vote.
    if (std::isnan(price) || std::isnan(average)) return Vote::None;
    return price > average ? Vote::Bullish : Vote::Bearish;
}

// The upper band is read only when the price is not below the lower one.
template <class UpperLast>
Vote band_vote(double price, double lower, UpperLast upper_last) {
    // A NaN price fails both comparisons and casts no vote.
    if (price < lower) return Vote::Bullish;
    if (price > upper_last()) return Vote::Bearish;
    return Vote::None;
}

// The message each indicator adds for a bullish or a bearish vote.
struct VoteTexts {
    const char* bullish;
    const char* bearish;
};
constexpr VoteTexts kRsiTexts{"RSI Oversold — BUY signal", "RSI Overbought — SELL signal"};
constexpr VoteTexts kMacdTexts{"MACD Bullish — BUY signal", "MACD Bearish — SELL signal"};
constexpr VoteTexts kAverageTexts{"Price above 20-day MA — BUY signal", "Price below 20-day MA — SELL signal"};
constexpr VoteTexts kBandTexts{"Price below Lower BB — BUY signal", "Price above Upper BB — SELL signal"};

struct Tally {
    int bullish = 0, bearish = 0;
    std::vector<const char*> messages;
    // A Vote::None neither counts nor adds a message, so the message list holds only the votes
    // cast.
    void cast(Vote v, const VoteTexts& texts) {
        if (v == Vote::Bullish) {
            ++bullish;
            messages.push_back(texts.bullish);
        } else if (v == Vote::Bearish) {
            ++bearish;
            messages.push_back(texts.bearish);
        }
    }
};

struct Decision {
    const char* signal;
    double confidence;
};

// The winner's confidence is the larger of two shares: its part of the votes cast, and its part of
// all kMaxSignals. With at most four votes cast, the first share is never the smaller. For
// example, 2 bullish and 1 bearish gives BUY with max(2/3, 2/4) ≈ 0.667, and 1 bullish alone gives
// BUY with 1.0.
Decision decide(int bullish, int bearish) {
    const int total = bullish + bearish;
    Decision d{"HOLD", 0.0};
    // No votes at all gives HOLD with confidence 0.
    if (total == 0) return d;
    const auto share = [total](int winner) {
        const double of_max = static_cast<double>(winner) / kMaxSignals;
        const double of_cast = static_cast<double>(winner) / total;
        return of_cast > of_max ? of_cast : of_max;
    };
    if (bullish > bearish) {
        d = {"BUY", share(bullish)};
    } else if (bearish > bullish) {
        d = {"SELL", share(bearish)};
    } else {
        // A tie is HOLD, with confidence equal to one side's share of the full panel: 1 against 1
        // gives 0.25, and 2 against 2 gives 0.5.
        d = {"HOLD", static_cast<double>(bullish) / kMaxSignals};
    }
    // The result is clamped into [0, 1].
    d.confidence = d.confidence < 1.0 ? d.confidence : 1.0;
    d.confidence = d.confidence > 0.0 ? d.confidence : 0.0;
    return d;
}

// ------------------------------------------------------------ patterns

// A crossing of `a` over `b` between the last two rows.
const char* crossover(double a_last, double b_last, double a_prev, double b_prev, const char* above,
                      const char* below) {
    // A crossing needs strict order now and non-strict order one row earlier, so lines that
    // touched on the previous row still count. For example, a_prev = b_prev = 10, a_last = 11 and
    // b_last = 10.5 gives `above`. A NaN in any of the four values gives nullptr.
    if (a_last > b_last && a_prev <= b_prev) return above;
    if (a_last < b_last && a_prev >= b_prev) return below;
    return nullptr;
}

const char* average_crossover(double ma20_last, double ma50_last, double ma20_prev, double ma50_prev) {
    return crossover(ma20_last, ma50_last, ma20_prev, ma50_prev,
                     "Golden Cross — 20-day MA crossed above 50-day MA (bullish signal)",
                     "Death Cross — 20-day MA crossed below 50-day MA (bearish signal)");
}

const char* macd_crossover(double line_last, double signal_last, double line_prev, double signal_prev) {
    return crossover(line_last, signal_last, line_prev, signal_prev,
                     "MACD Bullish Crossover — momentum turning positive",
                     "MACD Bearish Crossover — momentum turning negative");
}

// A squeeze hides a close outside the bands.
const char* band_pattern(double width, double price, double upper, double lower) {
    // The squeeze test runs first, so a narrow band reports a squeeze even when the price has
    // closed outside it.
    if (width < 0.1) return "Bollinger Squeeze — low volatility, potential breakout ahead";
    if (price > upper) return "Above Upper Bollinger Band — potential overbought condition";
    if (price < lower) return "Below Lower Bollinger Band — potential oversold condition";
    return nullptr;
}

const char* rsi_pattern(double rsi) {
    // The tests for 80 and 20 precede those for 70 and 30, so an RSI of 85 reads as extreme rather
    // than as overbought territory.
    if (rsi > 80) return "Extreme Overbought — RSI above 80, strong reversal risk";
    if (rsi < 20) return "Extreme Oversold — RSI below 20, strong bounce potential";
    if (rsi > 70) return "Overbought Territory — RSI above 70, caution advised";
    if (rsi < 30) return "Oversold Territory — RSI below 30, potential buying opportunity";
    return nullptr;
}

const char* volume_pattern(double volume, double average) {
    // The `!(average > 0)` test rejects a zero, a negative or a NaN average. With an average of 0,
    // any positive volume would exceed 0 × 1.5. A valid case: an average of 100 marks 160 as high
    // and 40 as low.
    if (std::isnan(volume) || std::isnan(average) || !(average > 0)) return nullptr;
    if (volume > average * 1.5) return "High Volume — unusual trading activity detected";
    if (volume < average * 0.5) return "Low Volume — reduced trading interest";
    return nullptr;
}

// The last five returns, all of one sign.
const char* streak_pattern(const double* last5) {
    // The five values come last first, as Tail keeps them. A zero or a NaN return breaks both
    // streaks.
    bool up = true, down = true;
    for (int i = 0; i < 5; ++i) {
        up = up && last5[i] > 0;
        down = down && last5[i] < 0;
    }
    if (up) return "5-Day Winning Streak — consecutive positive days";
    if (down) return "5-Day Losing Streak — consecutive negative days";
    return nullptr;
}

constexpr const char* kNoPattern = "No significant patterns detected in current data";

// ------------------------------------------------------------ portfolio

const char* correlation_finding(double average) {
    // Each bound is strict, so an average of exactly 0.3 or 0.7 reads as moderate.
    if (average < 0.3) return "Well-diversified portfolio — low correlation between holdings.";
    if (average > 0.7) return "Concentrated portfolio — high correlation between holdings.";
    return "Moderately diversified portfolio — balanced correlation structure.";
}

const char* volatility_finding(double average) {
    // A volatility from 0.015 to 0.03 adds no finding.
    if (average > 0.03) return "High portfolio volatility — consider risk management strategies.";
    if (average < 0.015) return "Low portfolio volatility — conservative risk profile.";
    return nullptr;
}

// Positions of the best and the worst Sharpe ratio; a missing ratio ranks
// last either way, and among equals the first holding wins.
std::pair<size_t, size_t> best_and_worst(const std::vector<double>& sharpe) {
    // The `i == 0` test seeds both picks with the first holding even when its key is infinite.
    // Worked case: for {NaN, 0.5, 0.5}, best is 1 because the strict `>` keeps the first equal,
    // and worst is also 1 because NaN ranks as +inf. So one holding can be both.
    size_t best = 0, worst = 0;
    double best_key = -kInf, worst_key = kInf;
    for (size_t i = 0; i < sharpe.size(); ++i) {
        const double up = std::isnan(sharpe[i]) ? -kInf : sharpe[i];
        const double down = std::isnan(sharpe[i]) ? kInf : sharpe[i];
        if (i == 0 || up > best_key) best = i, best_key = up;
        if (i == 0 || down < worst_key) worst = i, worst_key = down;
    }
    return {best, worst};
}

// ------------------------------------------------------------ market

struct Mood {
    const char* overall;
    const char* strength;
};

// A moderate majority of buyers reads bullish only when the sellers are not
// more numerous.
Mood market_mood(double bullish_ratio, double bearish_ratio) {
    // Worked cases: 0.5 bullish against 0.5 bearish is a moderate BULLISH, since the test is `>=`.
    // 0.45 against 0.55 is a moderate BEARISH. 0.3 against 0.3, with the rest neutral, is NEUTRAL.
    if (bullish_ratio > 0.6) return {"BULLISH", "Strong"};
    if (bullish_ratio > 0.4 && bullish_ratio >= bearish_ratio) return {"BULLISH", "Moderate"};
    if (bearish_ratio > 0.6) return {"BEARISH", "Strong"};
    if (bearish_ratio > 0.4) return {"BEARISH", "Moderate"};
    return {"NEUTRAL", "Mixed"};
}

}  // namespace rules

// ===========================================================================
// The pandas edge: calls into the analysis modules and reading their results.

tw::Module M;

// Looks the name up in the module dict on every call, so a function replaced on the module is the
// one used.
template <class... A>
py::object call(const char* name, A&&... args) {
    return M.get(name)(std::forward<A>(args)...);
}

// The end of a series: its length and its last few values (last first),
// read at once so that the series itself can go. Positions count from the
// end, as the table library's positional indexing does.
struct Tail {
    // Five values are enough for streak_pattern and for the at(-2) reads the crossovers make.
    static constexpr size_t kKept = 5;
    size_t size = 0;
    double back[kKept] = {kNaN, kNaN, kNaN, kNaN, kNaN};

    bool empty() const { return size == 0; }
    // at(-1) is the last value, at(-2) the one before it.
    double at(int pos) const {
        const size_t k = static_cast<size_t>(-pos);
        // Reading past the kept values raises like reading past the series, even when the series
        // is longer. at(-6) always raises.
        if (pos >= 0 || k > size || k > kKept) throw py::index_error("single positional indexer is out-of-bounds");
        return back[k - 1];
    }
    double last() const { return at(-1); }
};

// A series' values as float64: a float64 series is read in place, anything
// else (another dtype, a list a replaced function returned) through the
// shared conversion.
edge::Floats floats(py::handle series) {
    // A missing `_values` attribute is not an error here: the error is cleared and the shared
    // conversion reads the series instead. Only a 1-D C-contiguous float64 array is read in place.
    PyObject* raw = PyObject_GetAttrString(series.ptr(), "_values");
    if (!raw) PyErr_Clear();
    py::object held = py::reinterpret_steal<py::object>(raw);
    if (held && py::isinstance<py::array>(held)) {
        auto arr = py::reinterpret_borrow<py::array>(held);
        if (arr.ndim() == 1 && arr.dtype().is(py::dtype::of<double>()) && (arr.flags() & py::array::c_style))
            return edge::Floats{py::reinterpret_borrow<py::array_t<double>>(held)};
    }
    return edge::series_floats(series);
}

Tail tail(py::handle series) {
    edge::Floats f = floats(series);
    Tail t;
    t.size = f.size();
    // The values are copied last first. A 3-value series gives back = {x[2], x[1], x[0], NaN,
    // NaN}.
    for (size_t k = 0; k < Tail::kKept && k < t.size; ++k) t.back[k] = f.data()[t.size - 1 - k];
    return t;
}

// The three parts of a result such as `macd(df)`, unpacked the way an
// assignment to three names unpacks it.
std::vector<py::object> unpack3(py::handle triple) {
    PyObject* it = PyObject_GetIter(triple.ptr());
    if (!it) {
        // Only a TypeError becomes Python's "cannot unpack" message; any other failure from iter()
        // propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " + tw::type_name(triple) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> parts;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        parts.push_back(py::reinterpret_steal<py::object>(item));
        // Iteration stops at the fourth item instead of draining the iterable.
        if (parts.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (parts.size() < 3)
        throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
    return parts;
}

double number(py::handle v) {
    const double x = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns −1.0 both as a value and as its error mark; only a pending error
    // tells them apart.
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

bool truth(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    // PyObject_IsTrue gives −1 on error, and that error is raised here.
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// `df is None or df.empty`, and `len(df)`: the first look at a table. Any
// object without these raises its own error here.
bool no_table(py::handle df) { return df.is_none() || truth(df.attr("empty")); }

Py_ssize_t row_count(py::handle df) {
    // A negative length means the object has no length or len() raised; the pending error is
    // raised.
    const Py_ssize_t n = PyObject_Length(df.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// For a table too short to analyse (None, empty, or fewer than 5 rows) its
// row count, 0 for None; -1 for one that can be analysed.
Py_ssize_t short_rows(py::handle df) {
    if (df.is_none()) return 0;
    // The row count is read again to report it. A 3-row table returns 3; a 10-row table returns −1
    // and is analysed.
    if (truth(df.attr("empty")) || row_count(df) < kMinRows) return row_count(df);
    return -1;
}

bool has_column(py::handle df, const char* label) {
    py::object columns = df.attr("columns");
    // The test is a Python `in` against the table's columns, so it matches by equality with the
    // label text.
    const int r = PySequence_Contains(columns.ptr(), py::str(label).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The last value of one column, unfilled: a missing value is NaN; a column
// that is not made of numbers raises.
double last_value(py::handle df, py::handle label) {
    double x;
    // The shared fast path is tried first. Otherwise the column is taken as a series and its last
    // value is read through Tail, which raises on an empty column.
    if (edge::last_plain_value(df, label, x)) return x;
    return tail(df[label]).last();
}

// The price the rules compare: the last value of the column the bound
// `_get_price_column` names. A second call with the same answer reuses it.
struct LastPrice {
    py::handle df;
    py::object label;
    double value = kNaN;
    double get() {
        py::object chosen = call("_get_price_column", df);
        // The cache is keyed on the identity of the returned label object. An equal label held in
        // a different object is read again.
        if (!label || chosen.ptr() != label.ptr()) {
            value = last_value(df, chosen);
            label = chosen;
        }
        return value;
    }
};

// The mean of `volatility(df)`, each missing (warm-up) value read as 0, so a
// table too short to fill a window reads as calm; NaN for no values.
double mean_volatility(py::handle df) {
    // Missing values add nothing but still count in the divisor. For {NaN, 0.02, 0.04} the mean is
    // 0.06 / 3 = 0.02, not 0.03.
    edge::Floats v = floats(call("volatility", df));
    if (v.size() == 0) return kNaN;
    double sum = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const double x = v.data()[i];
        if (!std::isnan(x)) sum += x;
    }
    return sum / static_cast<double>(v.size());
}

// Fixed texts (result keys, findings, messages) as strings made once.
py::handle fixed(const char* text) {
    // Keyed by the address of the literal, not by its contents. The interned strings are kept for
    // the life of the process and handed out as borrowed handles.
    static auto* made = new std::unordered_map<const char*, PyObject*>();
    auto it = made->find(text);
    if (it != made->end()) return it->second;
    PyObject* s = PyUnicode_FromString(text);
    if (!s) throw py::error_already_set();
    PyUnicode_InternInPlace(&s);
    made->emplace(text, s);
    return s;
}

// d[key] = value, for the result mappings built key by key in their order.
void put(py::dict& d, const char* key, py::handle value) {
    // PyDict_SetItem does not take over the key or the value, so the owners here keep their
    // references.
    if (PyDict_SetItem(d.ptr(), fixed(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::list text_list(const std::vector<const char*>& texts) {
    py::list out;
    for (const char* t : texts) out.append(fixed(t));
    return out;
}

py::list one_text(const std::string& text) {
    py::list out;
    out.append(tw::text(text));
    return out;
}

// A figure as the result keeps it (the object computed) and as the rules
// compare it.
struct Figure {
    py::object value;
    double x = kNaN;
};

// For figures this engine works out itself: the result holds a numpy float made from the double.
Figure computed(double x) { return Figure{edge::np_float(x), x}; }
Figure returned(py::object v) {
    // For figures a module function returns: the returned object goes into the result as it is,
    // and number() raises if it is not a number, which fails the whole analysis.
    const double x = number(v);
    return Figure{std::move(v), x};
}

// Runs `body`; on any ordinary error, `fallback()` instead.
template <class Body, class Fallback>
void guarded(Body&& body, Fallback&& fallback) {
    // The fallback runs only through the handler tw::on_error calls; both paths return None, and
    // that None is dropped.
    tw::on_error(
        [&]() -> py::object {
            body();
            return py::none();
        },
        [&](py::error_already_set&) -> py::object {
            fallback();
            return py::none();
        });
}

// ------------------------------------------------------------ one stock

py::dict stock_error(py::handle symbol, const std::string& error, const std::string& finding) {
    py::dict out;
    put(out, "symbol", symbol);
    put(out, "error", tw::text(error));
    put(out, "insights", one_text(finding));
    return out;
}

py::object interpret_stock(py::handle df, py::handle symbol, py::handle rate) {
    // Both early error forms are returned before any module function is called.
    if (no_table(df)) return stock_error(symbol, "No data available", "Insufficient data for analysis");
    const Py_ssize_t n = row_count(df);
    if (n < kMinRows)
        return stock_error(symbol, "Insufficient data points", "Need at least 5 data points, got " + std::to_string(n));

    return tw::on_error(
        [&]() -> py::object {
            // Only volatility and total return are computed here; the other six keep the objects
            // their functions returned.
            Figure volatility = computed(mean_volatility(df));
            // An empty cumulative-returns series makes last() raise, and the whole call returns
            // the error form.
            Figure total_return = computed(tail(call("cumulative_returns", df)).last());
            // These six calls are not guarded: a raise or a non-number result from any of them
            // gives the error form at the end of this function.
            Figure sharpe = returned(call("sharpe_ratio", df, rate));
            Figure sortino = returned(call("sortino_ratio", df, rate));
            Figure max_drawdown = returned(call("max_drawdown", df));
            Figure win_rate = returned(call("win_rate", df));
            Figure annualized_return = returned(call("annualized_return", df));
            Figure annualized_volatility = returned(call("annualized_volatility", df));

            // Unlike the figures above, these four have defaults when their indicator fails: RSI
            // 50, MACD line and signal 0, band position 0.5.
            Figure rsi, macd, macd_signal, band;
            py::object histogram;  // null after the MACD fallback: one value, 0
            guarded(
                [&] {
                    Tail r = tail(call("rsi", df));
                    // An empty RSI series also reads as 50, which the rules report as bearish
                    // momentum, since 50 is not above 50.
                    rsi = computed(r.empty() ? 50.0 : r.last());
                },
                [&] { rsi = computed(50.0); });
            guarded(
                [&] {
                    std::vector<py::object> parts = unpack3(call("macd", df));
                    Tail line = tail(parts[0]), signal = tail(parts[1]);
                    macd = computed(line.empty() ? 0.0 : line.last());
                    macd_signal = computed(signal.empty() ? 0.0 : signal.last());
                    histogram = parts[2];
                },
                [&] {
                    macd = computed(0.0);
                    macd_signal = computed(0.0);
                    // A null histogram makes histogram_last return 0. Together with line and
                    // signal both at 0, this fallback adds no MACD finding.
                    histogram = py::object();
                });
            guarded(
                [&] {
                    std::vector<py::object> bands = unpack3(call("bollinger_bands", df));
                    Tail upper = tail(bands[1]), lower = tail(bands[2]);
                    if (upper.empty() || lower.empty()) {
                        // One empty band series means the band position cannot be worked out, so
                        // the neutral 0.5 is kept.
                        band = computed(0.5);
                        return;
                    }
                    const double price = last_value(df, call("_get_price_column", df));
                    // Worked case: a price of 105 between bands at 100 and 110 gives 0.5. Equal
                    // bands divide by zero and give ±inf, or NaN when the price sits on them.
                    band = computed((price - lower.last()) / (upper.last() - lower.last()));
                },
                [&] { band = computed(0.5); });

            const rules::StockFigures f{volatility.x, sharpe.x,  total_return.x, max_drawdown.x, win_rate.x,
                                        rsi.x,        macd.x,    macd_signal.x,  band.x,         sortino.x};
            // The histogram's tail is read only if stock_findings asks for it.
            const auto histogram_last = [&histogram] { return histogram ? tail(histogram).last() : 0.0; };
            std::vector<const char*> findings = rules::stock_findings(f, histogram_last);

            // Keys go in in this order, and a Python dict keeps that order.
            py::dict out;
            put(out, "symbol", symbol);
            put(out, "volatility", volatility.value);
            put(out, "total_return", total_return.value);
            put(out, "annualized_return", annualized_return.value);
            put(out, "annualized_volatility", annualized_volatility.value);
            put(out, "sharpe_ratio", sharpe.value);
            put(out, "sortino_ratio", sortino.value);
            put(out, "max_drawdown", max_drawdown.value);
            put(out, "win_rate", win_rate.value);
            put(out, "rsi", rsi.value);
            put(out, "macd", macd.value);
            put(out, "macd_signal", macd_signal.value);
            put(out, "bollinger_position", band.value);
            put(out, "insights", text_list(findings));
            return std::move(out);
        },
        [&](py::error_already_set& e) -> py::object {
            // The error form carries the raised error's text and one fixed finding.
            return stock_error(symbol, tw::error_text(e), "Error in analysis - insufficient data or calculation error");
        });
}

// ------------------------------------------------------------ signals

py::dict signal_error(py::handle symbol, const char* message, const std::string& error) {
    py::dict out;
    put(out, "symbol", symbol);
    put(out, "primary_signal", fixed("HOLD"));
    // The error form gives confidence as the integer 0; the normal path gives a float.
    put(out, "confidence", py::int_(0));
    put(out, "signals", one_text(message));
    put(out, "error", tw::text(error));
    return out;
}

py::object generate_trading_signals(py::handle df, py::handle symbol) {
    // short_rows returns −1 for a usable table, so any value ≥ 0 is the row count to report.
    if (const Py_ssize_t n = short_rows(df); n >= 0)
        return signal_error(symbol, "Insufficient data for signal generation",
                            "Need at least 5 data points for signal analysis, got " + std::to_string(n));
    return tw::on_error(
        [&]() -> py::object {
            rules::Tally tally;
            // The price is read only when a vote first needs it, and the band vote reuses it while
            // the price column stays the same object.
            LastPrice price{df};

            Tail rsi = tail(call("rsi", df));
            // An empty RSI series casts no vote here, unlike interpret_stock, which reads it as
            // 50.
            if (!rsi.empty()) tally.cast(rules::rsi_vote(rsi.last()), rules::kRsiTexts);

            {
                std::vector<py::object> macd = unpack3(call("macd", df));
                Tail line = tail(macd[0]), signal = tail(macd[1]);
                if (!line.empty() && !signal.empty()) {
                    // The histogram's tail is read only inside macd_vote, after the line test has
                    // held.
                    const auto histogram_last = [&macd] { return tail(macd[2]).last(); };
                    tally.cast(rules::macd_vote(line.last(), signal.last(), histogram_last), rules::kMacdTexts);
                }
            }

            Tail average = tail(call("moving_average", df, 20));
            // The price is read only when the 20-day average has values.
            if (!average.empty()) tally.cast(rules::moving_average_vote(price.get(), average.last()), rules::kAverageTexts);

            // The band call is not guarded, so a failure here gives the error form, with no
            // partial tally.
            std::vector<py::object> bands = unpack3(call("bollinger_bands", df));
            Tail upper = tail(bands[1]), lower = tail(bands[2]);
            if (!upper.empty() && !lower.empty()) {
                const auto upper_last = [&upper] { return upper.last(); };
                tally.cast(rules::band_vote(price.get(), lower.last(), upper_last), rules::kBandTexts);
            }

            const rules::Decision d = rules::decide(tally.bullish, tally.bearish);
            py::dict out;
            put(out, "symbol", symbol);
            put(out, "primary_signal", fixed(d.signal));
            // Example: 3 bullish votes and 1 bearish vote give BUY with confidence max(3/4, 3/4) =
            // 0.75.
            put(out, "confidence", py::float_(d.confidence));
            put(out, "bullish_signals", py::int_(tally.bullish));
            put(out, "bearish_signals", py::int_(tally.bearish));
            put(out, "signals", text_list(tally.messages));
            return std::move(out);
        },
        [&](py::error_already_set& e) -> py::object {
            return signal_error(symbol, "Error in signal generation", tw::error_text(e));
        });
}

// ------------------------------------------------------------ patterns

py::dict pattern_error(py::handle symbol, const char* message, const std::string& error) {
    py::dict out;
    put(out, "symbol", symbol);
    put(out, "patterns", one_text(message));
    put(out, "error", tw::text(error));
    return out;
}

// The mean of the last 20 values, the last included; NaN while fewer than 20
// exist or when one of them is missing.
double last_window_mean(const edge::Floats& x, size_t window) {
    const size_t n = x.size();
    if (n < window) return kNaN;
    double sum = 0;
    for (size_t i = n - window; i < n; ++i) sum += x.data()[i];
    return sum / static_cast<double>(window);
}

py::object detect_patterns(py::handle df, py::handle symbol) {
    if (const Py_ssize_t n = short_rows(df); n >= 0)
        return pattern_error(symbol, "Insufficient data for pattern detection",
                             "Need at least 5 data points for pattern analysis, got " + std::to_string(n));
    return tw::on_error(
        [&]() -> py::object {
            const Py_ssize_t n = row_count(df);
            // Used only for the "Last N days" label: 12 rows read "Last 12 days", and 300 rows
            // read "Last 20 days".
            const Py_ssize_t recent = n < 20 ? n : 20;
            std::vector<const char*> found;
            const auto add = [&found](const char* text) {
                if (text) found.push_back(text);
            };
            // Read once, before any pattern test. A missing or non-numeric price column raises,
            // and the call returns the error form.
            const double price = last_value(df, call("_get_price_column", df));

            Tail ma20 = tail(call("moving_average", df, 20));
            // The 20-day average is fetched for every table, but the crossover test needs the
            // 50-day one as well, so it runs only from 50 rows up.
            if (n >= 50) {
                Tail ma50 = tail(call("moving_average", df, 50));
                // at(-2) needs two kept values; a one-value series raises, and the whole call
                // returns the error form.
                if (!ma20.empty() && !ma50.empty())
                    add(rules::average_crossover(ma20.at(-1), ma50.at(-1), ma20.at(-2), ma50.at(-2)));
            }

            std::vector<py::object> bands = unpack3(call("bollinger_bands", df));
            Tail upper = tail(bands[1]), lower = tail(bands[2]);
            if (!upper.empty() && !lower.empty()) {
                // The width is taken relative to the middle band (the first part). Upper 110,
                // lower 90 and middle 100 give 0.2, which is no squeeze.
                const double width = (upper.last() - lower.last()) / tail(bands[0]).last();
                add(rules::band_pattern(width, price, upper.last(), lower.last()));
            }

            Tail rsi = tail(call("rsi", df));
            if (!rsi.empty()) add(rules::rsi_pattern(rsi.last()));

            std::vector<py::object> macd = unpack3(call("macd", df));
            Tail line = tail(macd[0]), signal = tail(macd[1]);
            // The MACD crossover also reads two values from each line, and fails the call on a
            // one-value series in the same way.
            if (!line.empty() && !signal.empty())
                add(rules::macd_crossover(line.at(-1), signal.at(-1), line.at(-2), signal.at(-2)));

            // "VOLUME" is preferred when both spellings exist. With neither, there is no volume
            // pattern.
            const char* volume_label = has_column(df, "VOLUME") ? "VOLUME" : has_column(df, "Volume") ? "Volume" : nullptr;
            if (volume_label) {
                edge::Floats volume = edge::column_floats(df, py::str(volume_label));
                if (volume.size() > 0)
                    add(rules::volume_pattern(volume.data()[volume.size() - 1], last_window_mean(volume, 20)));
            }

            Tail rets = tail(call("returns", df));
            // The streak needs five kept returns, and Tail keeps exactly five.
            if (rets.size >= 5) add(rules::streak_pattern(rets.back));

            // The placeholder text appears only when no test added a pattern.
            if (found.empty()) found.push_back(rules::kNoPattern);
            py::dict out;
            put(out, "symbol", symbol);
            put(out, "patterns", text_list(found));
            put(out, "analysis_period", py::str("Last " + std::to_string(recent) + " days"));
            return std::move(out);
        },
        [&](py::error_already_set& e) -> py::object {
            return pattern_error(symbol, "Error in pattern detection", tw::error_text(e));
        });
}

// ------------------------------------------------------------ portfolio

std::vector<std::pair<py::object, py::object>> items_of(py::handle dict) {
    std::vector<std::pair<py::object, py::object>> items;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // The borrowed key and value references become owned objects, so the pairs outlive the loop.
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return items;
}

py::dict only_error(const char* error) {
    py::dict out;
    put(out, "error", py::str(error));
    return out;
}

double mean_of(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v;
    // An empty vector gives 0/0, which is NaN. Each call here passes a non-empty vector.
    return sum / static_cast<double>(x.size());
}

py::object interpret_portfolio(py::handle portfolio, py::handle rate) {
    // An empty dict gets the lone error form before anything is called.
    if (PyDict_Size(portfolio.ptr()) == 0) return only_error("No portfolio data provided");
    const auto entries = items_of(portfolio);

    py::dict individual;
    // Every holding is interpreted through the module dict, empty ones included, so their error
    // forms appear among the individual insights.
    for (const auto& [symbol, df] : entries) individual[symbol] = call("interpret_stock", df, symbol, rate);

    struct Holding {
        py::object symbol, df;
        double volatility, sharpe;
    };
    std::vector<Holding> valid;
    for (const auto& [symbol, df] : entries) {
        // Only None and empty tables are skipped; short ones still count. Errors from the
        // volatility and Sharpe calls are not caught in this function.
        if (no_table(df)) continue;
        const double vol = mean_volatility(df);
        valid.push_back(Holding{symbol, df, vol, number(call("sharpe_ratio", df, rate))});
    }
    if (valid.empty()) {
        py::dict out;
        put(out, "individual_insights", individual);
        put(out, "portfolio_insights", one_text("No valid data for portfolio analysis"));
        put(out, "error", py::str("Insufficient data for portfolio analysis"));
        return std::move(out);
    }

    std::vector<const char*> findings;
    double avg_correlation = 0.0;
    // A single holding keeps avg_correlation at 0 and adds no correlation finding.
    if (valid.size() >= 2) {
        std::vector<double> magnitudes;
        for (size_t i = 0; i < valid.size(); ++i) {
            for (size_t j = i + 1; j < valid.size(); ++j) {
                // Each unordered pair is taken once: 3 holdings mean 3 calls. Magnitudes are used,
                // so a strong negative correlation counts as concentrated. For {0.8, −0.6, NaN}
                // the average is 0.7, which is not above 0.7, so it reads as moderate.
                const double c = number(call("correlation", valid[i].df, valid[j].df));
                if (!std::isnan(c)) magnitudes.push_back(std::fabs(c));
            }
        }
        // When every pair is NaN the average stays 0, which reads as well-diversified.
        if (!magnitudes.empty()) avg_correlation = mean_of(magnitudes);
        findings.push_back(rules::correlation_finding(avg_correlation));
    }

    std::vector<double> sharpe, vols;
    for (const Holding& h : valid) sharpe.push_back(h.sharpe), vols.push_back(h.volatility);
    const auto [best, worst] = rules::best_and_worst(sharpe);
    const Holding& top = valid[best];
    const Holding& bottom = valid[worst];
    std::vector<std::string> named;  // findings that carry a symbol
    // A NaN best ratio meets neither test and names no best performer.
    if (top.sharpe > 1)
        named.push_back("Best performer: " + tw::to_text(top.symbol) + " with strong risk-adjusted returns.");
    else if (top.sharpe > 0)
        named.push_back("Best performer: " + tw::to_text(top.symbol) + " with positive risk-adjusted returns.");
    // The worst holding is named only for a negative ratio. A single holding with a negative
    // Sharpe is both best and worst, but only the underperformer text is added.
    if (bottom.sharpe < 0)
        named.push_back("Underperformer: " + tw::to_text(bottom.symbol) + " showing negative risk-adjusted returns.");

    const double avg_volatility = mean_of(vols);
    const char* volatility_text = rules::volatility_finding(avg_volatility);

    // Texts come in a fixed order: correlation, the named performers, then volatility.
    py::list texts = text_list(findings);
    for (const std::string& t : named) texts.append(tw::text(t));
    if (volatility_text) texts.append(fixed(volatility_text));

    py::dict metrics;
    put(metrics, "avg_correlation", edge::np_float(avg_correlation));
    put(metrics, "avg_volatility", edge::np_float(avg_volatility));
    // NaN > −inf is false, so the key is None when even the best holding has no usable ratio. The
    // same holds for the worst below.
    put(metrics, "best_performer", top.sharpe > -kInf ? top.symbol : py::none());
    put(metrics, "worst_performer", bottom.sharpe < kInf ? bottom.symbol : py::none());

    py::dict out;
    put(out, "individual_insights", individual);
    put(out, "portfolio_insights", texts);
    put(out, "portfolio_metrics", metrics);
    return std::move(out);
}

// ------------------------------------------------------------ market

py::object market_sentiment_analysis(py::handle market) {
    if (PyDict_Size(market.ptr()) == 0) return only_error("No market data provided");
    // Signals are matched by Python equality with these strings.
    const py::str buy("BUY"), sell("SELL");
    int bullish = 0, bearish = 0, neutral = 0;
    py::dict individual;
    for (const auto& item : items_of(market)) {
        const py::object& symbol = item.first;
        const py::object& df = item.second;
        if (no_table(df)) continue;
        // Each holding runs on its own; one that raises is skipped entirely and counted nowhere.
        tw::on_error(
            [&]() -> py::object {
                py::object report = call("generate_trading_signals", df, symbol);
                py::object signal = report["primary_signal"];
                py::object confidence = report["confidence"];
                // Anything but BUY or SELL, HOLD included, counts as neutral. The count is
                // increased only after the entry has been stored.
                int& count = signal.equal(buy) ? bullish : signal.equal(sell) ? bearish : neutral;
                py::dict entry;
                put(entry, "signal", signal);
                put(entry, "confidence", confidence);
                individual[symbol] = entry;
                ++count;
                return py::none();
            },
            [](py::error_already_set&) -> py::object { return py::none(); });
    }
    const int total = bullish + bearish + neutral;
    // Reached when every holding was empty or raised.
    if (total == 0) return only_error("No valid data for sentiment analysis");

    const double bullish_ratio = static_cast<double>(bullish) / total;
    const double bearish_ratio = static_cast<double>(bearish) / total;
    const rules::Mood mood = rules::market_mood(bullish_ratio, bearish_ratio);
    // A lower-case copy is made for the summary sentence; the strength key keeps the capitalised
    // text.
    std::string strength = mood.strength;
    for (char& c : strength) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    py::dict out;
    put(out, "overall_sentiment", fixed(mood.overall));
    put(out, "sentiment_strength", fixed(mood.strength));
    put(out, "bullish_stocks", py::int_(bullish));
    put(out, "bearish_stocks", py::int_(bearish));
    put(out, "neutral_stocks", py::int_(neutral));
    put(out, "bullish_ratio", py::float_(bullish_ratio));
    put(out, "bearish_ratio", py::float_(bearish_ratio));
    put(out, "individual_sentiments", individual);
    // For example: "BULLISH market sentiment with strong conviction".
    put(out, "analysis_summary", py::str(std::string(mood.overall) + " market sentiment with " + strength + " conviction"));
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(insights, m) {
    tw::Options options;
    // The module is attached before the imports below, which place each listed name in this
    // module's namespace, where call() looks it up. Replacing, say, insights.rsi changes what
    // every function here uses.
    M.attach(m);
    m.doc() = "Rule-based insights from price tables: stock and portfolio interpretation, patterns,\n"
              "trading signals and market sentiment.";
    M.import_module("pd", "pandas");
    M.import_module("np", "numpy");
    M.import_from("tarnwick.analysis.stats",
                  {"returns", "volatility", "correlation", "beta", "skewness", "kurtosis", "_get_price_column"});
    M.import_from("tarnwick.analysis.indicators",
                  {"rsi", "macd", "bollinger_bands", "moving_average", "exponential_moving_average"});
    M.import_from("tarnwick.analysis.performance",
                  {"sharpe_ratio", "sortino_ratio", "calmar_ratio", "cumulative_returns", "max_drawdown", "win_rate",
                   "profit_loss_ratio", "annualized_return", "annualized_volatility", "performance_summary"});

    // The default risk-free rate is 0.08. The lambda builds a fresh option spec for each
    // definition that takes it.
    const auto rate = [] { return tw::opt("risk_free_rate", Kind::Real, py::float_(0.08)); };

    // interpret_portfolio reaches this binding through the module dict, so replacing
    // `interpret_stock` on the module changes the portfolio's individual insights too.
    tw::def(m, "interpret_stock", {tw::req("df", Kind::Any), tw::opt_none("symbol", Kind::Str), rate()},
            "Interpret one price table: risk, return and indicator figures with a plain-language\n"
            "finding for each. Short or unusable tables give a dict with 'error' instead.",
            [](const tw::Args& a) { return interpret_stock(a[0], a[1], a[2]); });

    tw::def(m, "interpret_portfolio", {tw::req("portfolio_data", Kind::Dict), rate()},
            "Interpret every holding of a dict {symbol: price table}, then the portfolio as a whole:\n"
            "diversification, best and worst risk-adjusted performer, average volatility.",
            [](const tw::Args& a) { return interpret_portfolio(a[0], a[1]); });

    tw::def(m, "detect_patterns", {tw::req("df", Kind::Any), tw::opt_none("symbol", Kind::Str)},
            "Technical patterns at the end of a price table: moving-average and MACD crossovers,\n"
            "Bollinger squeeze or breakout, RSI extremes, unusual volume, five-day streaks.",
            [](const tw::Args& a) { return detect_patterns(a[0], a[1]); });

    tw::def(m, "generate_trading_signals", {tw::req("df", Kind::Any), tw::opt_none("symbol", Kind::Str)},
            "A BUY, SELL or HOLD signal from the votes of RSI, MACD, the 20-day moving average and\n"
            "the Bollinger bands, with a confidence from 0 to 1.",
            [](const tw::Args& a) { return generate_trading_signals(a[0], a[1]); });

    // The market function calls generate_trading_signals through the module dict in the same way.
    tw::def(m, "market_sentiment_analysis", {tw::req("market_data", Kind::Dict)},
            "Market mood from a dict {symbol: price table}: the shares of stocks signalling BUY and\n"
            "SELL, the overall sentiment and its strength.",
            [](const tw::Args& a) { return market_sentiment_analysis(a[0]); });
}
