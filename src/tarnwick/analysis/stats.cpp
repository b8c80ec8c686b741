// Statistics of price tables: the price-column choice, simple returns, and
// statistics of one and of two return series. The numbers are computed by the
// shared kernels; this file reads the tables and builds the results.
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

// Every helper below reads names such as pd, np, returns, var and _get_price_column through M when
// it is called, so a name rebound on the module after import is the one that gets used.
tw::Module M;

// The functions as this module defines them (kept alive for the process), so
// a call can tell whether a name still holds the library's own function and
// skip the Python round trip; a replaced one is called as it is.
struct Own {
    // These stay empty until the last three lines of module initialisation, so comparisons against
    // them made before then never match.
    py::object get_price_column, returns, var;
};
// This is allocated on the heap and never deleted, so the stored functions are not released at
// process exit.
Own* own = new Own();

// The returns of one table through the bound `returns` and `_get_price_column`.
const edge::ReturnsSource& source() {
    // This is built on the first call and never freed. The lambdas look up the module's current
    // returns and _get_price_column at each use, and the stored originals let the source tell
    // whether those names were replaced.
    static const edge::ReturnsSource* src = new edge::ReturnsSource{
        [] { return M.get("returns"); }, own->returns, [] { return M.get("_get_price_column"); },
        own->get_price_column};
    return *src;
}

// A None column leaves the choice of price column to the chooser.
edge::ReturnSeries get_returns(py::handle df, py::handle column) { return source().of(df, column); }

// This fills x and y with the two tables' returns on their common labels. Both correlation and
// beta go through it.
void aligned_returns(py::handle df1, py::handle df2, py::handle column, std::vector<double>& x,
                     std::vector<double>& y) {
    source().aligned(M.get("pd"), df1, df2, column, x, y);
}

// Each table in the dict goes through the module's current function of this name, called with the
// remaining arguments.
py::object fan(const char* name, py::handle df, std::vector<py::object> rest) {
    return edge::fan_out(M.get(name), df, rest);
}

// confidence_level is a fraction, so 0.05 becomes 5.0 percent and then q = 0.05. The kernel gets
// the same scaled value that np.percentile would receive.
double var_of(const edge::ReturnSeries& r, double confidence_level) {
    const double q = (confidence_level * 100.0) / 100.0;
    // NaN fails both comparisons, so it also takes this branch.
    if (!(q >= 0.0 && q <= 1.0)) {
        // out of range (or NaN): the numeric library raises its own error
        py::array_t<double> values = edge::new_buffer(r.size());
        for (size_t i = 0; i < r.size(); ++i) values.mutable_at(i) = r.values[i];
        M.get("np").attr("percentile")(values, confidence_level * 100.0);
        // This is reached only if np.percentile returned without raising.
        throw py::value_error("Percentiles must be in the range [0, 100]");
    }
    // Here q is in [0, 1], and the kernel interpolates between neighbouring values of the returns.
    return k::percentile_linear(r.data(), r.size(), q);
}

}  // namespace

// The functions are defined first and recorded in own last. The fast paths compare against those
// records, so they can only match after initialisation has finished.
PYBIND11_MODULE(stats, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Statistics of price tables: price column, returns, and statistics of return series.";
    // pd and np are stored on the module so that later M.get lookups can find them.
    M.import_module("pd", "pandas");
    M.import_module("np", "numpy");

    tw::def(m, "_get_price_column", {tw::req("df", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Return the label of the table's price column: `column` when given (ValueError when the\n"
            "table lacks it), else the first of LDCP, CURRENT, CLOSE, Close, close.",
            [](const tw::Args& a) { return edge::price_column(a[0], a[1]); });

    tw::def(m, "returns", {tw::req("df", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Simple period returns of the price column (gaps filled forward, then backward), on the\n"
            "index of rows 2 to n, missing values dropped (all-missing returns are kept). A dict of\n"
            "tables gives a dict of series.",
            [](const tw::Args& a) -> py::object {
                // A dict is fanned out table by table, and each table keeps the column argument.
                if (edge::is_dict(a[0])) return fan("returns", a[0], {a[1]});
                // An empty handle tells returns_native to use the built-in price-column choice. A
                // replaced _get_price_column is passed through and called instead.
                py::object chooser = M.get("_get_price_column");
                edge::ReturnSeries r = edge::returns_native(
                    a[0], a[1], chooser.ptr() == own->get_price_column.ptr() ? py::handle() : chooser);
                return r.to_series(M.get("pd"));
            });

    tw::def(m, "volatility",
            {tw::req("df", Kind::Any), tw::opt("window", Kind::IntNamed, py::int_(30)), tw::opt_none("column", Kind::Str)},
            "Rolling sample standard deviation of the returns over `window` returns; NaN where the\n"
            "window is not full or holds a missing return. Not annualised.",
            [](const tw::Args& a) -> py::object {
                // Argument order is table, window, column, so the column is a[2].
                if (edge::is_dict(a[0])) return fan("volatility", a[0], {a[1], a[2]});
                edge::ReturnSeries r = get_returns(a[0], a[2]);
                const long long w = a.integer(1);
                py::object pd = M.get("pd");
                // The window is checked before any buffer is allocated or filled.
                edge::check_window(pd, w);
                py::array_t<double> out = edge::new_buffer(r.size());
                // The kernel writes one value per return, so the result lines up with the returns'
                // own index and name.
                k::rolling_std(r.data(), r.size(), w, out.mutable_data());
                return edge::make_series(pd, out, r.get_index(), r.name);
            });

    tw::def(m, "skewness", {tw::req("df", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Bias-corrected sample skewness of the returns; NaN for fewer than 3 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("skewness", a[0], {a[1]});
                edge::ReturnSeries r = get_returns(a[0], a[1]);
                // The count is checked before the kernel runs, so 0, 1 or 2 returns give NaN.
                if (r.size() < 3) return edge::np_float(k::kNaN);
                return edge::np_float(k::skewness(r.data(), r.size()));
            });

    tw::def(m, "kurtosis", {tw::req("df", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Bias-corrected excess kurtosis of the returns; NaN for fewer than 4 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("kurtosis", a[0], {a[1]});
                edge::ReturnSeries r = get_returns(a[0], a[1]);
                // Fewer than four returns give NaN without calling the kernel.
                if (r.size() < 4) return edge::np_float(k::kNaN);
                return edge::np_float(k::kurtosis(r.data(), r.size()));
            });

    tw::def(m, "var",
            {tw::req("df", Kind::Any), tw::opt("confidence_level", Kind::Real, py::float_(0.05)),
             tw::opt_none("column", Kind::Str)},
            "Historical value at risk: the returns' percentile at confidence_level (linear\n"
            "interpolation), negative for a loss; NaN for fewer than 10 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("var", a[0], {a[1], a[2]});
                edge::ReturnSeries r = get_returns(a[0], a[2]);
                // With fewer than 10 returns the level is never checked, so an out-of-range
                // confidence_level yields NaN instead of an error.
                if (r.size() < 10) return edge::np_float(k::kNaN);
                return edge::np_float(var_of(r, a.real(1)));
            });

    tw::def(m, "cvar",
            {tw::req("df", Kind::Any), tw::opt("confidence_level", Kind::Real, py::float_(0.05)),
             tw::opt_none("column", Kind::Str)},
            "Conditional value at risk: the mean of the returns at or below the value at risk;\n"
            "NaN for fewer than 10 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("cvar", a[0], {a[1], a[2]});
                edge::ReturnSeries r = get_returns(a[0], a[2]);
                if (r.size() < 10) return edge::np_float(k::kNaN);
                py::object var_fn = M.get("var");
                // If var is still the module's own, the value is computed directly from freshly
                // read returns. A replaced var is called with the same three arguments and its
                // answer is converted to a float.
                double var_value = var_fn.ptr() == own->var.ptr()
                                       ? var_of(get_returns(a[0], a[2]), a.real(1))
                                       : py::cast<double>(py::float_(var_fn(a[0], a[1], a[2])));
                // The tail holds every return at or below the value at risk, kept in series order.
                std::vector<double> tail;
                for (double v : r.values)
                    if (v <= var_value) tail.push_back(v);
                return edge::np_float(k::mean_present(tail.data(), tail.size()));
            });

    tw::def(m, "autocorrelation",
            {tw::req("df", Kind::Any), tw::opt("lag", Kind::IntNamed, py::int_(1)), tw::opt_none("column", Kind::Str)},
            "Pearson correlation of the returns with themselves shifted by `lag` rows, over the\n"
            "pairs where both are present; NaN for fewer than lag + 1 returns.",
            [](const tw::Args& a) -> py::object {
                if (edge::is_dict(a[0])) return fan("autocorrelation", a[0], {a[1], a[2]});
                edge::ReturnSeries r = get_returns(a[0], a[2]);
                const long long lag = a.integer(1);
                // If a series has 5 returns, lag 5 gives NaN while lag 4 reaches the kernel with a
                // single pair. A negative lag skips this test.
                if (lag >= 0 && static_cast<unsigned long long>(lag) >= r.size()) return edge::np_float(k::kNaN);
                return edge::np_float(k::autocorrelation(r.data(), r.size(), lag));
            });

    tw::def(m, "correlation",
            {tw::req("df1", Kind::Any), tw::req("df2", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Pearson correlation of two tables' returns over their common labels; NaN for fewer\n"
            "than 2 common returns or a constant side.",
            [](const tw::Args& a) -> py::object {
                std::vector<double> x, y;
                aligned_returns(a[0], a[1], a[2], x, y);
                // Fewer than two common returns give NaN before the kernel runs.
                if (x.size() < 2) return edge::np_float(k::kNaN);
                return edge::np_float(k::pearson(x.data(), y.data(), x.size()));
            });

    tw::def(m, "correlation_matrix", {tw::req("df_dict", Kind::Dict), tw::opt_none("column", Kind::Str)},
            "Correlation matrix of the returns of a dict of tables (at least two), joined on the\n"
            "union of their labels; rows and columns are the dict's keys.",
            [](const tw::Args& a) -> py::object {
                py::dict tables = py::reinterpret_borrow<py::dict>(a[0]);
                // An empty or one-entry dict raises instead of returning a 1×1 or empty frame.
                if (tables.size() < 2) throw py::value_error("Need at least 2 stocks to calculate correlation matrix");
                py::object pd = M.get("pd");
                py::list keys;
                std::vector<edge::ReturnSeries> rets;
                // Keys and returns are appended in the same dict order, so row and column i of the
                // matrix belong to key i.
                for (auto item : tables) {
                    keys.append(item.first);
                    rets.push_back(get_returns(item.second, a[1]));
                }
                const size_t kcols = rets.size();
                // Columns on one set of labels: directly when every series has the
                // first one's labels, else through the table library's outer join.
                bool same = true;
                // The series count as equal only when they have the same length and index.equals
                // holds against the first series.
                for (size_t i = 1; i < kcols && same; ++i) {
                    same = rets[i].size() == rets[0].size() &&
                           py::cast<bool>(rets[i].get_index().attr("equals")(rets[0].get_index()));
                }
                size_t nrows = rets[0].size();
                std::vector<double> cols;
                if (same) {
                    // The layout is column-major: column j fills cols[j*nrows, (j+1)*nrows). For 3
                    // tables of 100 returns that is 300 values, with the third table starting at
                    // 200.
                    cols.reserve(nrows * kcols);
                    for (auto& r : rets) cols.insert(cols.end(), r.values.begin(), r.values.end());
                } else {
                    // Date labels are joined in date order; pandas 3 asks for that
                    // order to be stated (others keep the order of appearance).
                    py::list parts;
                    py::object dates = pd.attr("DatetimeIndex");
                    bool all_dates = true;
                    for (auto& r : rets) {
                        parts.append(r.to_series(pd));
                        all_dates = all_dates && py::isinstance(r.get_index(), dates);
                    }
                    // The outer join leaves NaN where a table lacks a label. Sorting is requested
                    // only when every index is a DatetimeIndex.
                    py::object joined = pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("sort") = all_dates);
                    // f_style makes the copy column-major, matching the layout of the direct
                    // branch.
                    auto mat = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(
                        joined.attr("to_numpy")(py::arg("dtype") = "float64"));
                    // ensure gives a null array when the frame cannot be converted to float64.
                    if (!mat) throw py::type_error("Expected returns of numbers");
                    // In this branch the row count is the length of the label union, not of the
                    // first series.
                    nrows = static_cast<size_t>(mat.shape(0));
                    cols.assign(mat.data(), mat.data() + nrows * kcols);
                }
                // The output is a square kcols × kcols matrix, labelled on both axes by the dict
                // keys.
                py::array_t<double> out({static_cast<py::ssize_t>(kcols), static_cast<py::ssize_t>(kcols)});
                k::correlation_matrix(cols.data(), nrows, kcols, out.mutable_data());
                return pd.attr("DataFrame")(out, py::arg("index") = keys, py::arg("columns") = keys);
            });

    tw::def(m, "beta",
            {tw::req("df_stock", Kind::Any), tw::req("df_market", Kind::Any), tw::opt_none("column", Kind::Str)},
            "Beta of a stock's returns against a market's: their sample covariance over the market's\n"
            "sample variance, on the common labels; NaN for fewer than 2 common returns or a\n"
            "market without variance.",
            [](const tw::Args& a) -> py::object {
                std::vector<double> x, y;
                aligned_returns(a[0], a[1], a[2], x, y);
                // Unlike correlation, this function makes no count check. Short or constant input
                // is left to k::beta.
                return edge::np_float(k::beta(x.data(), y.data(), x.size()));
            });

    // These are set only after every function above has been defined, so the recorded objects are
    // the module's originals.
    own->get_price_column = m.attr("_get_price_column");
    own->returns = m.attr("returns");
    own->var = m.attr("var");
}
