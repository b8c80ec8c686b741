// Numeric kernels of the analysis modules: plain loops over contiguous
// float64 buffers. Nothing here knows about Python or pandas.
//
// Missing values are NaN. Window rules, shared by every rolling kernel:
// the value at position i covers positions i - w + 1 .. i and is defined only
// when all w positions exist and none of them is NaN (so the first w - 1
// positions are NaN, and a window of length 0 is NaN everywhere). Within a
// defined window the result is what the direct formula gives in IEEE
// arithmetic (an infinite value makes a mean infinite, a deviation NaN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tw::kernels {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- returns

// Simple period returns of a price column: gaps filled forward, then
// backward; out[0] is NaN and out[t] = p[t] / p[t-1] - 1.
void filled_returns(const double* prices, size_t n, double* out);

// Which rows of the table the returns keep once missing returns are dropped.
enum class Kept {
    FromSecond,  // rows 1 .. n-1, every return present
    Positions,   // the rows listed in `positions`
    AllRows,     // nothing was left: every row, all values NaN
};

struct Returns {
    std::vector<double> values;
    Kept kept = Kept::FromSecond;
    std::vector<int64_t> positions;  // table rows, when kept == Positions
};

// The returns with missing values dropped, unless that leaves nothing from a
// non-empty table (then one NaN per row).
Returns simple_returns(const double* prices, size_t n);

// ---------------------------------------------------------------- windows
//
// Each kernel below makes one pass over its inputs and writes its results
// straight into the caller's outputs, with no scratch beyond a few windows'
// worth. Running sums are taken afresh once per window length (and are
// centred on a value of the window where a spread is formed), so results
// keep their digits on long series and at high price levels.

void rolling_mean(const double* x, size_t n, int64_t w, double* out);
// Sample standard deviation (divisor w - 1).
void rolling_std(const double* x, size_t n, int64_t w, double* out);
// Bollinger bands: the window mean and num_std sample deviations above and
// below it.
void bollinger(const double* x, size_t n, int64_t w, double num_std, double* ma, double* upper, double* lower);

// Exponentially weighted mean, smoothing factor alpha = 2 / (span + 1), the
// adjusted form (weights (1 - alpha)^k normalised by their sum), missing
// values not ignored (a gap ages the earlier values; the output repeats the
// previous value), no minimum count: rows before the first value are NaN.
void ewm_mean_span(const double* x, size_t n, double span, double* out);

// ---------------------------------------------------------------- indicators

// MACD: the line (EMA over span fast minus EMA over span slow), its EMA over
// span signal, and their difference.
void macd(const double* x, size_t n, double fast, double slow, double signal, double* line, double* sig,
          double* hist);
// RSI from simple window means of the gains and losses of the row changes.
void rsi(const double* price, size_t n, int64_t w, double* out);
// Stochastic %K over kw rows and %D, its mean over dw rows.
void stochastic(const double* high, const double* low, const double* close, size_t n, int64_t kw, int64_t dw,
                double* k_out, double* d_out);
void williams_r(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out);
// ATR: the window mean of the true range max(high - low, |high - prev close|,
// |low - prev close|), a NaN operand giving NaN, NaN in the first row.
void atr(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out);
// ADX: DI from window means of the directional movement (+DM and -DM: 0 when
// not the larger strict positive move, and 0 in the first row) over the
// window mean of the true range, DX, then its window mean. The true range is
// `tr` when given (not null), else worked out from high, low and close.
void adx(const double* high, const double* low, const double* close, const double* tr, size_t n, int64_t w,
         double* out);
// CCI of the typical price (high + low + close) / 3.
void cci(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out);
void obv(const double* close, const double* volume, size_t n, double* out);
// Running volume-weighted typical price; a row missing its price or its
// volume adds to neither total and is NaN itself.
void vwap(const double* high, const double* low, const double* close, const double* volume, size_t n,
          double* out);

// ---------------------------------------------------------------- moments

struct Moments {
    size_t count = 0;  // present (non-NaN) values
    double m2 = 0, m3 = 0, m4 = 0;
};
// Bias-corrected sample skewness and excess kurtosis of the present values,
// with the table library's treatment of rounding noise (sums below 1e-14
// count as 0): 0 for equal values, NaN below 3 (4) values.
double skewness(const double* x, size_t n);
double kurtosis(const double* x, size_t n);

double mean_present(const double* x, size_t n);            // NaN when none
double sample_std_present(const double* x, size_t n);      // NaN below 2
size_t count_present(const double* x, size_t n);
bool any_nan(const double* x, size_t n);

// Percentile by linear interpolation between order statistics (the numeric
// library's default method) at fraction q (0..1, already validated) of the
// values; NaN when any value is NaN.
double percentile_linear(const double* x, size_t n, double q);

// Pearson correlation over the pairs where both are present, the way the
// numeric library's correlation coefficient computes it (clipped to -1..1);
// NaN for fewer than 2 pairs or a constant side.
double pearson(const double* x, const double* y, size_t n);
// Lag-k correlation of a series with itself shifted down k rows (negative k
// shifts up).
double autocorrelation(const double* x, size_t n, int64_t lag);
// Pairwise correlation matrix of k columns (column-major, n rows each) over
// rows where both columns are present (Welford updates); out is k x k.
void correlation_matrix(const double* cols, size_t n, size_t k, double* out);
// Sample covariance over sample variance of the pairs where both are present.
double beta(const double* stock, const double* market, size_t n);

// ---------------------------------------------------------------- wealth

// Running product of (1 + r) minus 1; a missing return stays missing and the
// product carries over it.
void cumulative_returns(const double* r, size_t n, double* out);
// Drawdown below the running peak of the wealth path; the peak starts at the
// initial wealth 1. A missing return gives a missing drawdown.
void drawdown(const double* r, size_t n, double* out);
// Length of the current run of rows below the peak (0 when not below).
void drawdown_duration(const double* dd, size_t n, double* out);
double min_present(const double* x, size_t n);  // NaN when none

}  // namespace tw::kernels
