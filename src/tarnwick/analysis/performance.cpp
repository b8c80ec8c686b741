// Risk and return figures of price tables: compounded and annualised returns,
// volatility, Sharpe and Sortino ratios, win rate, profit/loss ratio,
// drawdowns, benchmark-relative figures and a one-call summary. Every figure
// starts from the statistics module's returns; the arithmetic runs in the
// shared kernels.
#include <pybind11/pybind11.h>

#include <cmath>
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

// Module state for the bindings below: it holds the extension module and the names imported into
// it, so every lookup through M.get sees the binding as it stands at call time.
tw::Module M;

// The statistics module is imported again by name wherever it is used, so a function rebound there
// later is the one that gets called.
constexpr const char* kStats = "tarnwick.analysis.stats";

// The library's own functions (kept alive for the process): where a name
// still holds one of them the figure is computed here directly, without
// building the intermediate Series; a replaced one is called as it is.
struct Own {
    // Filled by the module initialiser: the two statistics entries before any function is defined,
    // the eleven figure entries only after all of them exist.
    py::object stats_returns, stats_get_price_column;
    py::object cumulative_returns, annualized_return, annualized_volatility, sharpe_ratio, sortino_ratio,
        drawdown, max_drawdown, calmar_ratio, win_rate, profit_loss_ratio, recovery_factor;
};
Own* own = new Own();

// Compares object identity, not equality: a wrapper or a rebinding that behaves the same still
// counts as replaced and sends the call down the slower path.
bool bound_to(const char* name, const py::object& fn) { return M.get(name).ptr() == fn.ptr(); }

// A dict of tables goes to the function bound under `name` now, so a user's replacement is what
// runs for each entry, not the native code in this file.
py::object fan(const char* name, py::handle df, std::vector<py::object> rest) {
    return edge::fan_out(M.get(name), df, rest);
}

// Goes through Python's float(), so ints and numpy scalars convert too; anything float() refuses
// raises its Python error.
double as_double(py::handle v) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))); }

// Raises the same ZeroDivisionError that dividing by a zero periods_per_year would raise in
// Python; error_already_set carries the error that was just set back to the caller.
[[noreturn]] void float_division_by_zero() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
}

// ------------------------------------------------------------ returns

// The returns of one table through the bound `returns`. The library's own
// function is followed step by step: the price column is chosen by the
// statistics module's `_get_price_column` as bound there now.
const edge::ReturnsSource& source() {
    // Built once on first use. The lambdas look the names up on every call, so rebinding `returns`
    // here or `_get_price_column` in the statistics module is seen at once; the captured originals
    // decide which of the two is the library's own.
    static const edge::ReturnsSource* src = new edge::ReturnsSource{
        [] { return M.get("returns"); }, own->stats_returns,
        [] { return py::module_::import(kStats).attr("_get_price_column"); }, own->stats_get_price_column};
    return *src;
}

edge::ReturnSeries get_returns(py::handle df, py::handle column) { return source().of(df, column); }

// Fills x and y with the returns of both tables on their common labels only, so the two vectors
// always have equal length.
void aligned_returns(py::handle df1, py::handle df2, py::handle column, std::vector<double>& x,
                     std::vector<double>& y) {
    source().aligned(M.get("pd"), df1, df2, column, x, y);
}

double growth_of(const edge::ReturnSeries& r) {
    double growth = 1.0;
    for (double v : r.values)
        if (!std::isnan(v)) growth *= 1.0 + v;
    return growth;
}

// ------------------------------------------------------------ figures
// Each takes the table and the converted arguments, as the public function
// of the same name does after its fan-out.

// A Series result kept as values with its index and name.
struct SeriesValues {
    std::vector<double> values;
    py::object index, name;
};

// The values are copied out, so the vector stays valid after the Series is gone.
SeriesValues from_series(py::handle s) {
    edge::Floats f = edge::series_floats(s);
    return SeriesValues{std::vector<double>(f.data(), f.data() + f.size()), s.attr("index"), s.attr("name")};
}

// Copies into a fresh buffer; the new Series gets the stored index and name.
py::object to_series(const SeriesValues& s) {
    py::array_t<double> buf = edge::new_buffer(s.values.size());
    std::copy(s.values.begin(), s.values.end(), buf.mutable_data());
    return edge::make_series(M.get("pd"), buf, s.index, s.name);
}

SeriesValues cumulative_returns_of(py::handle df, py::handle column) {
    edge::ReturnSeries r = get_returns(df, column);
    SeriesValues s{std::vector<double>(r.size()), r.get_index(), r.name};
    k::cumulative_returns(r.data(), r.size(), s.values.data());
    return s;
}

// cumulative_returns as bound: its values.
std::vector<double> cumulative_values(py::handle df, py::handle column) {
    // Fast path: with the library's own cumulative_returns still bound, the kernel runs on the raw
    // returns and no pandas Series is built.
    if (bound_to("cumulative_returns", own->cumulative_returns)) {
        edge::ReturnSeries r = get_returns(df, column);
        std::vector<double> out(r.size());
        k::cumulative_returns(r.data(), r.size(), out.data());
        return out;
    }
    // A replaced function is called with the original arguments, and only its values are kept.
    return from_series(M.get("cumulative_returns")(df, column)).values;
}

double annualized_return_of(py::handle df, py::handle column, long long ppy) {
    edge::ReturnSeries r = get_returns(df, column);
    const size_t n = r.size();
    // n counts every return, missing ones included, while growth_of skips the missing ones.
    if (n < 2 || k::count_present(r.data(), n) == 0) return k::kNaN;
    // Example: returns 0.1 and -0.05 with ppy 252 give growth 1.045 and exponent 252 / 2 = 126, so
    // the result is 1.045^126 - 1.
    return std::pow(growth_of(r), static_cast<double>(ppy) / static_cast<double>(n)) - 1.0;
}

double annualized_volatility_of(py::handle df, py::handle column, long long ppy) {
    edge::ReturnSeries r = get_returns(df, column);
    if (r.size() < 2) return k::kNaN;
    // Scaled by the square root of the periods per year; at ppy 252 a daily deviation of 0.01
    // becomes about 0.159.
    return k::sample_std_present(r.data(), r.size()) * std::pow(static_cast<double>(ppy), 0.5);
}

std::vector<double> excess_of(const edge::ReturnSeries& r, double rf, long long ppy) {
    // Checked before dividing, so a zero periods_per_year raises instead of yielding an infinite
    // rate.
    if (ppy == 0) float_division_by_zero();
    // The annual rate is spread evenly over the periods: 0.08 at 252 is about 0.000317 taken off
    // every return.
    const double per_period = rf / static_cast<double>(ppy);
    std::vector<double> ex(r.values);
    for (double& v : ex) v -= per_period;
    return ex;
}

double sharpe_ratio_of(py::handle df, double rf, py::handle column, long long ppy) {
    edge::ReturnSeries r = get_returns(df, column);
    if (r.size() < 2) return k::kNaN;
    std::vector<double> ex = excess_of(r, rf, ppy);
    const double sd = k::sample_std_present(ex.data(), ex.size());
    // Constant excess returns have no deviation; NaN is returned instead of an infinite ratio.
    if (sd == 0) return k::kNaN;
    return k::mean_present(ex.data(), ex.size()) / sd * std::pow(static_cast<double>(ppy), 0.5);
}

double sortino_ratio_of(py::handle df, double rf, py::handle column, long long ppy) {
    edge::ReturnSeries r = get_returns(df, column);
    if (r.size() < 2) return k::kNaN;
    std::vector<double> ex = excess_of(r, rf, ppy);
    std::vector<double> downside;
    // NaN compares false, so missing returns never reach the downside list.
    for (double v : ex)
        if (v < 0) downside.push_back(v);
    // Without any negative excess return the downside deviation is undefined, so the ratio is NaN.
    if (downside.empty()) return k::kNaN;
    // the deviation of the downside returns about their own mean
    const double dd = k::sample_std_present(downside.data(), downside.size());
    if (dd == 0) return k::kNaN;
    // The numerator is the mean of all excess returns, not only the downside ones.
    return k::mean_present(ex.data(), ex.size()) / dd * std::pow(static_cast<double>(ppy), 0.5);
}

double win_rate_of(py::handle df, py::handle column) {
    edge::ReturnSeries r = get_returns(df, column);
    // Only a table with no present returns gives NaN; an empty table also lands here.
    if (k::count_present(r.data(), r.size()) == 0) return k::kNaN;
    size_t wins = 0;
    for (double v : r.values)
        if (v > 0) ++wins;
    // The denominator is the full length, missing returns included: [0.02, NaN, -0.01, 0.03] gives
    // 2 / 4 = 0.5.
    return static_cast<double>(wins) / static_cast<double>(r.size());
}

double profit_loss_ratio_of(py::handle df, py::handle column) {
    edge::ReturnSeries r = get_returns(df, column);
    if (r.size() == 0) return k::kNaN;
    std::vector<double> gains, losses;
    for (double v : r.values) {
        // Zeros and NaNs join neither list, so they affect neither mean.
        if (v > 0) gains.push_back(v);
        if (v < 0) losses.push_back(v);
    }
    // Both sides are needed: all-gain or all-loss tables give NaN rather than a division by zero
    // or a zero ratio.
    if (gains.empty() || losses.empty()) return k::kNaN;
    const double avg_gain = k::mean_present(gains.data(), gains.size());
    const double avg_loss = std::fabs(k::mean_present(losses.data(), losses.size()));
    if (avg_loss == 0) return k::kNaN;
    return avg_gain / avg_loss;
}

SeriesValues drawdown_of(py::handle df, py::handle column) {
    edge::ReturnSeries r = get_returns(df, column);
    // The index is fetched only after the kernel has run; the vector is sized by the returns, one
    // drawdown per return.
    SeriesValues s{std::vector<double>(r.size()), py::object(), r.name};
    k::drawdown(r.data(), r.size(), s.values.data());
    s.index = r.get_index();
    return s;
}

// drawdown as bound; `with_index` only when the labels are needed.
SeriesValues drawdown_values(py::handle df, py::handle column, bool with_index) {
    // With the library's own drawdown still bound, the kernel runs here; the labels are fetched
    // only when the caller needs them.
    if (bound_to("drawdown", own->drawdown)) {
        if (with_index) return drawdown_of(df, column);
        edge::ReturnSeries r = get_returns(df, column);
        // None stands in for the index, since the callers on this path read only the values.
        SeriesValues s{std::vector<double>(r.size()), py::none(), r.name};
        k::drawdown(r.data(), r.size(), s.values.data());
        return s;
    }
    // A replaced drawdown is honoured for every figure derived from it.
    return from_series(M.get("drawdown")(df, column));
}

double max_drawdown_of(py::handle df, py::handle column) {
    SeriesValues dd = drawdown_values(df, column, false);
    // Uses drawdown as bound, so max_drawdown follows a replaced drawdown even when its own name
    // is untouched.
    return k::min_present(dd.values.data(), dd.values.size());
}

double max_drawdown_bound(py::handle df, py::handle column) {
    // Recovery factor reads max_drawdown through this, so a replaced max_drawdown is what it
    // divides by.
    if (bound_to("max_drawdown", own->max_drawdown)) return max_drawdown_of(df, column);
    return as_double(M.get("max_drawdown")(df, column));
}

double calmar_ratio_of(py::handle df, py::handle column) {
    edge::ReturnSeries r = get_returns(df, column);
    const size_t n = r.size();
    if (n < 2) return k::kNaN;
    // Annualisation is fixed at 252 periods here and does not take periods_per_year: growth 1.1
    // over 126 returns gives 1.1^2 - 1 = 0.21.
    const double annual = std::pow(growth_of(r), 252.0 / static_cast<double>(n)) - 1.0;
    SeriesValues dd = drawdown_values(df, column, false);
    // Example: a deepest drawdown of -0.1 makes max_dd 0.1, so 0.21 / 0.1 = 2.1.
    const double max_dd = std::fabs(k::min_present(dd.values.data(), dd.values.size()));
    if (max_dd == 0) return k::kNaN;
    return annual / max_dd;
}

double recovery_factor_of(py::handle df, py::handle column) {
    std::vector<double> cum = cumulative_values(df, column);
    // no returns at all: no total return either
    const double total = cum.empty() ? k::kNaN : cum.back();
    // Example: a last cumulative value of 0.3 over a maximum drawdown of -0.15 gives 0.3 / 0.15 =
    // 2.0; a NaN maximum passes the zero check and yields NaN.
    const double max_dd = std::fabs(max_drawdown_bound(df, column));
    if (max_dd == 0) return k::kNaN;
    return total / max_dd;
}

// One figure of the summary: the bound function's value, computed here when
// the name holds the library's own function.
template <class Native, class... Args>
py::object figure(const char* name, const py::object& mine, Native native, Args&&... args) {
    // The native lambda runs only on this path; otherwise the bound function gets the caller's
    // original Python objects, such as the unconverted risk-free rate.
    if (bound_to(name, mine)) return edge::np_float(native());
    return M.get(name)(std::forward<Args>(args)...);
}

py::object summary_of(py::handle df, py::handle rf_obj, py::handle column) {
    // Converted once and shared by the two ratio lambdas; replaced functions still receive rf_obj
    // as passed.
    const double rf = as_double(rf_obj);
    py::dict out;
    std::vector<double> cum = cumulative_values(df, column);
    // The total return has no function of its own and is always the last cumulative value, or NaN
    // for an empty table.
    out["total_return"] = edge::np_float(cum.empty() ? k::kNaN : cum.back());
    // Summary figures use 252 periods a year; the summary takes no periods_per_year argument.
    out["annualized_return"] = figure(
        "annualized_return", own->annualized_return, [&] { return annualized_return_of(df, column, 252); }, df, column);
    out["annualized_volatility"] =
        figure("annualized_volatility", own->annualized_volatility,
               [&] { return annualized_volatility_of(df, column, 252); }, df, column);
    out["sharpe_ratio"] = figure(
        "sharpe_ratio", own->sharpe_ratio, [&] { return sharpe_ratio_of(df, rf, column, 252); }, df, rf_obj, column);
    out["sortino_ratio"] = figure(
        "sortino_ratio", own->sortino_ratio, [&] { return sortino_ratio_of(df, rf, column, 252); }, df, rf_obj, column);
    out["calmar_ratio"] =
        figure("calmar_ratio", own->calmar_ratio, [&] { return calmar_ratio_of(df, column); }, df, column);
    out["max_drawdown"] =
        figure("max_drawdown", own->max_drawdown, [&] { return max_drawdown_of(df, column); }, df, column);
    out["win_rate"] = figure("win_rate", own->win_rate, [&] { return win_rate_of(df, column); }, df, column);
    out["profit_loss_ratio"] = figure(
        "profit_loss_ratio", own->profit_loss_ratio, [&] { return profit_loss_ratio_of(df, column); }, df, column);
    out["recovery_factor"] =
        figure("recovery_factor", own->recovery_factor, [&] { return recovery_factor_of(df, column); }, df, column);
    return out;
}

py::object stats_beta(py::handle df_stock, py::handle df_market, py::handle column) {
    return py::module_::import(kStats).attr("beta")(df_stock, df_market, column);
}

}  // namespace

// The order matters: the statistics functions are captured before any figure is defined, and the
// module's own figure functions only after all of them are registered.
PYBIND11_MODULE(performance, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Risk and return figures of price tables.";
    M.import_module("pd", "pandas");
    M.import_module("np", "numpy");
    // `returns` and `_get_price_column` become names of this module, so a user can rebind them
    // here to change every figure.
    M.import_from(kStats, {"returns", "_get_price_column"});
    // These captured originals let source() tell the library's own functions from replacements.
    own->stats_returns = M.get("returns");
    own->stats_get_price_column = M.get("_get_price_column");

    const auto df = [] { return tw::req("df", Kind::Any); };
    const auto column = [] { return tw::opt_none("column", Kind::Str); };
    // Defaults shared by every figure: 252 periods a year and a risk-free rate of 0.08.
    const auto ppy = [] { return tw::opt("periods_per_year", Kind::IntNamed, py::int_(252)); };
    const auto rf = [] { return tw::opt("risk_free_rate", Kind::Real, py::float_(0.08)); };

    tw::def(m, "cumulative_returns", {df(), column()},
            "Compounded return from the start up to each row: the running product of (1 + r),\n"
            "minus 1, on the index of the returns.",
            [](const tw::Args& a) -> py::object {
                // A dict of tables is fanned out by the bound function under the same name; only a
                // single table reaches the native computation.
                if (edge::is_dict(a[0])) return fan("cumulative_returns", a[0], {a[1]});
                return to_series(cumulative_returns_of(a[0], a[1]));
            });

    tw::def(m, "annualized_return", {df(), column(), ppy()},
            "The compounded growth raised to periods_per_year / n, minus 1 (n returns); NaN for\n"
            "fewer than 2 returns or none present.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("annualized_return", a[0], {a[1], a[2]});
                return edge::np_float(annualized_return_of(a[0], a[1], a.integer(2)));
            });

    tw::def(m, "annualized_volatility", {df(), column(), ppy()},
            "Sample standard deviation of the returns times the square root of periods_per_year;\n"
            "NaN for fewer than 2 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("annualized_volatility", a[0], {a[1], a[2]});
                return edge::np_float(annualized_volatility_of(a[0], a[1], a.integer(2)));
            });

    tw::def(m, "sharpe_ratio", {df(), rf(), column(), ppy()},
            "Annualised Sharpe ratio: mean over sample deviation of the returns in excess of\n"
            "risk_free_rate / periods_per_year, times the square root of periods_per_year.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("sharpe_ratio", a[0], {a[1], a[2], a[3]});
                return edge::np_float(sharpe_ratio_of(a[0], a.real(1), a[2], a.integer(3)));
            });

    tw::def(m, "sortino_ratio", {df(), rf(), column(), ppy()},
            "Annualised Sortino ratio: mean excess return over the sample deviation of the negative\n"
            "excess returns (about their own mean), times the square root of periods_per_year.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("sortino_ratio", a[0], {a[1], a[2], a[3]});
                return edge::np_float(sortino_ratio_of(a[0], a.real(1), a[2], a.integer(3)));
            });

    tw::def(m, "win_rate", {df(), column()},
            "Share of the returns strictly above 0; NaN when no return is present.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("win_rate", a[0], {a[1]});
                return edge::np_float(win_rate_of(a[0], a[1]));
            });

    tw::def(m, "profit_loss_ratio", {df(), column()},
            "Mean gain over the absolute mean loss of the returns; NaN without both.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("profit_loss_ratio", a[0], {a[1]});
                return edge::np_float(profit_loss_ratio_of(a[0], a[1]));
            });

    tw::def(m, "drawdown", {df(), column()},
            "Drawdown of each row: the wealth path's fall below its running peak, as a fraction;\n"
            "the peak starts at the initial wealth 1.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("drawdown", a[0], {a[1]});
                return to_series(drawdown_of(a[0], a[1]));
            });

    tw::def(m, "max_drawdown", {df(), column()},
            "The smallest drawdown (0 or below); NaN when none is defined.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("max_drawdown", a[0], {a[1]});
                return edge::np_float(max_drawdown_of(a[0], a[1]));
            });

    tw::def(m, "drawdown_duration", {df(), column()},
            "For each row, the number of consecutive rows up to it that are below the peak.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("drawdown_duration", a[0], {a[1]});
                // Uses drawdown as bound, with the labels, since the result is a Series on the
                // same index.
                SeriesValues dd = drawdown_values(a[0], a[1], true);
                // The duration Series takes the drawdown's index but no name.
                SeriesValues out{std::vector<double>(dd.values.size()), dd.index, py::none()};
                k::drawdown_duration(dd.values.data(), dd.values.size(), out.values.data());
                return to_series(out);
            });

    tw::def(m, "calmar_ratio", {df(), column()},
            "Annual return (252 periods a year) over the absolute maximum drawdown; NaN for fewer\n"
            "than 2 returns or no drawdown.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("calmar_ratio", a[0], {a[1]});
                return edge::np_float(calmar_ratio_of(a[0], a[1]));
            });

    tw::def(m, "recovery_factor", {df(), column()},
            "Total compounded return over the absolute maximum drawdown; NaN without returns or\n"
            "drawdown.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("recovery_factor", a[0], {a[1]});
                return edge::np_float(recovery_factor_of(a[0], a[1]));
            });

    tw::def(m, "information_ratio",
            {tw::req("df_stock", Kind::Any), tw::req("df_benchmark", Kind::Any), column()},
            "Mean active return over its sample deviation (tracking error), on the common labels;\n"
            "per period, not annualised.",
            [](const tw::Args& a) -> py::object {
                std::vector<double> s, b;
                // Both tables are cut to their common labels before any arithmetic; no dict
                // fan-out is offered here.
                aligned_returns(a[0], a[1], a[2], s, b);
                // Fewer than two common rows leave no sample deviation, so the result is NaN.
                if (s.size() < 2) return edge::np_float(k::kNaN);
                std::vector<double> active(s.size());
                // Example: stock [0.02, 0.01] against benchmark [0.01, 0.0] gives active [0.01,
                // 0.01]; te is then 0 and the result NaN.
                for (size_t i = 0; i < s.size(); ++i) active[i] = s[i] - b[i];
                const double te = k::sample_std_present(active.data(), active.size());
                if (te == 0) return edge::np_float(k::kNaN);
                return edge::np_float(k::mean_present(active.data(), active.size()) / te);
            });

    tw::def(m, "treynor_ratio",
            {tw::req("df_stock", Kind::Any), tw::req("df_market", Kind::Any), rf(), column(), ppy()},
            "Mean excess return per unit of beta against the market, per period.",
            [](const tw::Args& a) -> py::object {
                std::vector<double> s, mk;
                // Column is argument 3 because the risk-free rate sits at 2 in this signature.
                aligned_returns(a[0], a[1], a[3], s, mk);
                if (s.size() < 2) return edge::np_float(k::kNaN);
                const long long periods = a.integer(4);
                if (periods == 0) float_division_by_zero();
                // Example: a mean return of 0.001 less 0.08 / 252 (about 0.000317) gives an excess
                // of about 0.000683; a beta of 1.2 makes the ratio about 0.000569.
                const double excess = k::mean_present(s.data(), s.size()) - a.real(2) / static_cast<double>(periods);
                const double b = as_double(stats_beta(a[0], a[1], a[3]));
                // Beta comes from the statistics module as bound there; a zero or NaN beta gives
                // NaN rather than a division error.
                if (b == 0 || std::isnan(b)) return edge::np_float(k::kNaN);
                return edge::np_float(excess / b);
            });

    tw::def(m, "jensen_alpha",
            {tw::req("df_stock", Kind::Any), tw::req("df_market", Kind::Any), rf(), column(), ppy()},
            "Jensen's alpha: the stock's mean return beyond what its beta against the market\n"
            "expects (capital asset pricing model), per period.",
            [](const tw::Args& a) -> py::object {
                std::vector<double> s, mk;
                aligned_returns(a[0], a[1], a[3], s, mk);
                if (s.size() < 2) return edge::np_float(k::kNaN);
                const long long periods = a.integer(4);
                if (periods == 0) float_division_by_zero();
                // The risk-free rate per period, on the same scale as the mean returns it is
                // compared with.
                const double rf_daily = a.real(2) / static_cast<double>(periods);
                const double b = as_double(stats_beta(a[0], a[1], a[3]));
                // Only a NaN beta stops here; zero is valid, and then the expected return is just
                // the risk-free rate.
                if (std::isnan(b)) return edge::np_float(k::kNaN);
                // Example: rf_daily 0.0003, beta 1.2 and a market mean of 0.0008 give 0.0003 + 1.2
                // * 0.0005 = 0.0009 expected.
                const double expected = rf_daily + b * (k::mean_present(mk.data(), mk.size()) - rf_daily);
                return edge::np_float(k::mean_present(s.data(), s.size()) - expected);
            });

    tw::def(m, "performance_summary", {df(), rf(), column()},
            "Ten headline figures in a dict: total_return, annualized_return,\n"
            "annualized_volatility, sharpe_ratio, sortino_ratio, calmar_ratio, max_drawdown,\n"
            "win_rate, profit_loss_ratio, recovery_factor (NaN where undefined).",
            [](const tw::Args& a) -> py::object {
                // A dict of tables is fanned out to the bound performance_summary, one dict of
                // figures per entry.
                if (edge::is_dict(a[0])) return fan("performance_summary", a[0], {a[1], a[2]});
                return summary_of(a[0], a[1], a[2]);
            });

    // Captured last, after every definition, so bound_to can tell whether a name still holds the
    // function defined above; rebinding one afterwards sends its figure through the replacement.
    own->cumulative_returns = m.attr("cumulative_returns");
    own->annualized_return = m.attr("annualized_return");
    own->annualized_volatility = m.attr("annualized_volatility");
    own->sharpe_ratio = m.attr("sharpe_ratio");
    own->sortino_ratio = m.attr("sortino_ratio");
    own->drawdown = m.attr("drawdown");
    own->max_drawdown = m.attr("max_drawdown");
    own->calmar_ratio = m.attr("calmar_ratio");
    own->win_rate = m.attr("win_rate");
    own->profit_loss_ratio = m.attr("profit_loss_ratio");
    own->recovery_factor = m.attr("recovery_factor");
}
