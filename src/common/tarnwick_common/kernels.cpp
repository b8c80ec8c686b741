#include "tarnwick_common/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace tw::kernels {

namespace {

inline bool isnan_(double v) { return v != v; }

void fill_nan(double* out, size_t n) { std::fill(out, out + n, kNaN); }

// Scratch space of n doubles, left uninitialised (every kernel writes each
// position before reading it). Buffers of everyday sizes are kept per thread
// for reuse: fresh memory costs a page fault per 4 KiB on first touch, which
// for a few years of daily rows is more than the loop that fills it.
class Scratch {
public:
    explicit Scratch(size_t n) : size_(n > 0 ? n : 1) {
        auto& cache = pool();
        for (size_t i = 0; i < cache.size(); ++i) {
            if (cache[i].second >= size_) {
                buf_ = std::move(cache[i].first);
                size_ = cache[i].second;
                cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
        buf_.reset(new double[size_]);
    }
    ~Scratch() {
        auto& cache = pool();
        if (size_ <= kKeepUpTo && cache.size() < kKeepCount) cache.emplace_back(std::move(buf_), size_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* data() { return buf_.get(); }
    double& operator[](size_t i) { return buf_[i]; }

private:
    static constexpr size_t kKeepUpTo = size_t(1) << 16;  // 512 KiB
    static constexpr size_t kKeepCount = 8;
    using Pool = std::vector<std::pair<std::unique_ptr<double[]>, size_t>>;
    static Pool& pool() {
        thread_local Pool p;
        return p;
    }
    std::unique_ptr<double[]> buf_;
    size_t size_;
};

// Bookkeeping shared by the rolling kernels: how many NaN and infinite values
// the current window holds, and the length of the run of equal values that
// ends at the newest position (a window inside such a run is constant, and
// its mean and deviation are then exact).
struct WindowCounts {
    size_t bad = 0, nan = 0, pinf = 0, ninf = 0;
    size_t run = 0;
    double last = kNaN;
    void add(double v) {
        if (!std::isfinite(v)) {
            ++bad;
            if (isnan_(v)) {
                ++nan;
                run = 0;
                last = v;
                return;
            }
            (v > 0 ? pinf : ninf) += 1;
        }
        run = (run > 0 && v == last) ? run + 1 : 1;
        last = v;
    }
    void remove(double v) {
        if (std::isfinite(v)) return;
        --bad;
        if (isnan_(v))
            --nan;
        else
            (v > 0 ? pinf : ninf) -= 1;
    }
};

// The sum of term(0) .. term(n - 1) in four independent partial sums, so the
// additions do not wait on each other.
template <class F>
double sum4(size_t n, F term) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        a0 += term(j);
        a1 += term(j + 1);
        a2 += term(j + 2);
        a3 += term(j + 3);
    }
    for (; j < n; ++j) a0 += term(j);
    return (a0 + a1) + (a2 + a3);
}

// Sum and count of the finite values.
double finite_sum(const double* x, size_t n, double* count) {
    *count = sum4(n, [x](size_t j) { return std::isfinite(x[j]) ? 1.0 : 0.0; });
    return sum4(n, [x](size_t j) { return std::isfinite(x[j]) ? x[j] : 0.0; });
}

double finite_squares(const double* x, size_t n, double k) {
    return sum4(n, [x, k](size_t j) {
        const double d = std::isfinite(x[j]) ? x[j] - k : 0.0;
        return d * d;
    });
}

// Sliding sums of (x - K) and (x - K)^2 over the finite values of a window.
// K is moved to the window's own mean (and the sums recomputed) once every
// window length, so the sums stay small and rounding cannot pile up.
struct ShiftedSums {
    double k = 0, s1 = 0, s2 = 0;
    // K moves to the mean of the window's finite values: s1 becomes 0 (up
    // to rounding) and s2 their sum of squared deviations.
    void reseed(const double* win, size_t w, bool with_squares) {
        double cnt = 0;
        const double sum = finite_sum(win, w, &cnt);
        k = cnt > 0 ? sum / cnt : 0;
        s1 = 0;
        s2 = with_squares ? finite_squares(win, w, k) : 0;
    }
};

inline bool finite_(double v) { return std::isfinite(v); }

}  // namespace

// ---------------------------------------------------------------- returns

void filled_returns(const double* prices, size_t n, double* out) {
    if (n == 0) return;
    Scratch p(n);
    std::copy(prices, prices + n, p.data());
    double carry = kNaN;
    size_t first = n;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(p[i])) {
            p[i] = carry;
        } else {
            carry = p[i];
            if (first == n) first = i;
        }
    }
    if (first < n)
        for (size_t i = 0; i < first; ++i) p[i] = p[first];
    out[0] = kNaN;
    for (size_t t = 1; t < n; ++t) out[t] = p[t] / p[t - 1] - 1.0;
}

Returns simple_returns(const double* prices, size_t n) {
    Returns r;
    if (n == 0) return r;
    std::vector<double> all(n);
    filled_returns(prices, n, all.data());
    size_t missing = 0;
    for (size_t t = 1; t < n; ++t)
        if (isnan_(all[t])) ++missing;
    if (missing == n - 1) {  // nothing left (also a single row)
        r.kept = Kept::AllRows;
        r.values = std::move(all);
        return r;
    }
    if (missing == 0) {
        r.kept = Kept::FromSecond;
        r.values.assign(all.begin() + 1, all.end());
        return r;
    }
    r.kept = Kept::Positions;
    r.values.reserve(n - 1 - missing);
    r.positions.reserve(n - 1 - missing);
    for (size_t t = 1; t < n; ++t) {
        if (isnan_(all[t])) continue;
        r.values.push_back(all[t]);
        r.positions.push_back(static_cast<int64_t>(t));
    }
    return r;
}

// ---------------------------------------------------------------- windows

namespace {

// The state of a sliding window of W rows: its counts of special values and
// its sums shifted by K (with squares when asked), re-seeded every W rows so
// that rounding never builds up.
template <bool Squares>
struct SlidingSums {
    WindowCounts c;
    ShiftedSums s;
    size_t W;
    size_t until_reseed;

    explicit SlidingSums(size_t w) : W(w), until_reseed(w) {}

    // Takes row i in and row i - W out.
    void push(const double* x, size_t i) {
        const double v = x[i];
        c.add(v);
        const double d_in = finite_(v) ? v - s.k : 0.0;
        double d_out = 0.0;
        if (i >= W) {
            const double old = x[i - W];
            c.remove(old);
            if (finite_(old)) d_out = old - s.k;
        }
        s.s1 += d_in - d_out;
        if (Squares) s.s2 += d_in * d_in - d_out * d_out;
        if (--until_reseed == 0) {
            s.reseed(x + (i + 1 - W), W, Squares);
            until_reseed = W;
        }
    }
};

}  // namespace

void rolling_mean(const double* x, size_t n, int64_t w, double* out) {
    if (w <= 0 || static_cast<uint64_t>(w) > n) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w);
    const double dw = static_cast<double>(W);
    SlidingSums<false> win(W);
    const WindowCounts& c = win.c;
    const ShiftedSums& s = win.s;
    for (size_t i = 0; i < n; ++i) {
        win.push(x, i);
        if (i + 1 < W) {
            out[i] = kNaN;
        } else if (c.nan) {
            out[i] = kNaN;
        } else if (c.run >= W) {
            out[i] = x[i];
        } else if (c.bad) {
            out[i] = (c.pinf && c.ninf) ? kNaN : (c.pinf ? HUGE_VAL : -HUGE_VAL);
        } else {
            out[i] = s.k + s.s1 / dw;
        }
    }
}

void rolling_std(const double* x, size_t n, int64_t w, double* out) {
    if (w <= 1 || static_cast<uint64_t>(w) > n) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w);
    const double dw = static_cast<double>(W);
    SlidingSums<true> win(W);
    const WindowCounts& c = win.c;
    const ShiftedSums& s = win.s;
    for (size_t i = 0; i < n; ++i) {
        win.push(x, i);
        if (i + 1 < W || c.bad) {
            out[i] = kNaN;
        } else if (c.run >= W) {
            out[i] = 0.0;
        } else {
            const double ssq = s.s2 - s.s1 * s.s1 / dw;
            out[i] = std::sqrt(std::max(ssq, 0.0) / (dw - 1));
        }
    }
}

namespace {

// Sliding extreme in three passes without data-dependent branches (van Herk /
// Gil-Werman): the table is cut into blocks of w rows; a window is covered by
// the tail of one block and the head of the next, so its extreme is the
// better of a suffix and a prefix extreme. NaN positions are stood in for by
// the worst value (they make their windows NaN anyway).
template <bool Max>
void rolling_extreme(const double* x, size_t n, int64_t w, double* out) {
    if (w <= 0 || static_cast<uint64_t>(w) > n) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w);
    const double worst = Max ? -HUGE_VAL : HUGE_VAL;
    auto better = [](double a, double b) { return Max ? std::max(a, b) : std::min(a, b); };
    auto value = [x, worst](size_t i) { return isnan_(x[i]) ? worst : x[i]; };
    Scratch suf(n);
    for (size_t b = 0; b < n; b += W) {
        const size_t e = std::min(n, b + W);
        suf[e - 1] = value(e - 1);
        for (size_t i = e - 1; i > b; --i) suf[i - 1] = better(value(i - 1), suf[i]);
    }
    size_t nans = 0;
    size_t offset = 0;     // position of the window's first row within its block
    size_t head = 0;       // rows of the newest row's block seen so far
    double pre = worst;    // extreme of those rows
    for (size_t i = 0; i < n; ++i) {
        pre = head == 0 ? value(i) : better(value(i), pre);
        if (++head == W) head = 0;
        if (isnan_(x[i])) ++nans;
        if (i >= W && isnan_(x[i - W])) --nans;
        if (i + 1 < W) {
            out[i] = kNaN;
            continue;
        }
        const size_t s = i + 1 - W;
        out[i] = nans ? kNaN : (offset == 0 ? pre : better(suf[s], pre));
        if (++offset == W) offset = 0;
    }
}

}  // namespace

void rolling_min(const double* x, size_t n, int64_t w, double* out) { rolling_extreme<false>(x, n, w, out); }

void rolling_max(const double* x, size_t n, int64_t w, double* out) { rolling_extreme<true>(x, n, w, out); }

void rolling_mean_abs_dev(const double* x, size_t n, int64_t w, double* out) {
    if (w <= 0 || static_cast<uint64_t>(w) > n) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w);
    WindowCounts c;
    for (size_t i = 0; i < n; ++i) {
        c.add(x[i]);
        if (i >= W) c.remove(x[i - W]);
        if (i + 1 < W || c.nan) {
            out[i] = kNaN;
            continue;
        }
        if (c.run >= W) {
            out[i] = 0.0;
            continue;
        }
        const double* win = x + (i + 1 - W);
        const double mean = sum4(W, [win](size_t j) { return win[j]; }) / static_cast<double>(W);
        out[i] = sum4(W, [win, mean](size_t j) { return std::fabs(win[j] - mean); }) / static_cast<double>(W);
    }
}

void ewm_mean_span(const double* x, size_t n, double span, double* out) {
    if (n == 0) return;
    const double com = (span - 1.0) / 2.0;
    const double alpha = 1.0 / (1.0 + com);
    const double old_wt_factor = 1.0 - alpha;
    const double new_wt = 1.0;
    double weighted = x[0];
    double old_wt = 1.0;
    out[0] = weighted;
    for (size_t i = 1; i < n; ++i) {
        const double cur = x[i];
        const bool obs = !isnan_(cur);
        if (!isnan_(weighted)) {
            old_wt *= old_wt_factor;
            if (obs) {
                // an unchanged value keeps the mean exact on constant stretches
                if (weighted != cur) {
                    weighted = old_wt * weighted + new_wt * cur;
                    weighted /= (old_wt + new_wt);
                }
                old_wt += new_wt;
            }
        } else if (obs) {
            weighted = cur;
        }
        out[i] = weighted;
    }
}

// ---------------------------------------------------------------- indicators

void rsi(const double* price, size_t n, int64_t w, double* out) {
    Scratch gain(n), loss(n);
    for (size_t i = 0; i < n; ++i) {
        const double d = i == 0 ? kNaN : price[i] - price[i - 1];
        const double nd = -d;
        // x > 0 ? x : 0 is a single max instruction (no branch on the sign)
        gain[i] = d > 0 ? d : 0.0;
        loss[i] = nd > 0 ? nd : 0.0;
        if (isnan_(d)) gain[i] = loss[i] = kNaN;
    }
    Scratch al(n);
    rolling_mean(gain.data(), n, w, out);  // the mean gain, until replaced below
    rolling_mean(loss.data(), n, w, al.data());
    for (size_t i = 0; i < n; ++i) {
        const double rs = out[i] / al[i];
        out[i] = 100.0 - 100.0 / (1.0 + rs);
    }
}

namespace {
inline double max_nan(double a, double b) { return (isnan_(a) || isnan_(b)) ? kNaN : (a > b ? a : b); }
}  // namespace

void true_range(const double* high, const double* low, const double* close, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) {
        const double hl = high[i] - low[i];
        if (i == 0) {
            out[i] = kNaN;
            continue;
        }
        const double hc = std::fabs(high[i] - close[i - 1]);
        const double lc = std::fabs(low[i] - close[i - 1]);
        out[i] = max_nan(hl, max_nan(hc, lc));
    }
}

void directional_movement(const double* high, const double* low, size_t n, double* plus_dm, double* minus_dm) {
    for (size_t i = 0; i < n; ++i) {
        if (i == 0) {
            plus_dm[i] = minus_dm[i] = 0.0;
            continue;
        }
        const double up = high[i] - high[i - 1];
        const double down = low[i - 1] - low[i];
        plus_dm[i] = (up > down && up > 0) ? up : 0.0;
        minus_dm[i] = (down > up && down > 0) ? down : 0.0;
    }
}

void adx(const double* high, const double* low, const double* tr, size_t n, int64_t w, double* out) {
    Scratch pdm(n), mdm(n), a(n), b(n), t(n), dx(n);
    directional_movement(high, low, n, pdm.data(), mdm.data());
    rolling_mean(pdm.data(), n, w, a.data());
    rolling_mean(mdm.data(), n, w, b.data());
    rolling_mean(tr, n, w, t.data());
    for (size_t i = 0; i < n; ++i) {
        const double pdi = 100.0 * a[i] / t[i];
        const double mdi = 100.0 * b[i] / t[i];
        dx[i] = 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
    }
    rolling_mean(dx.data(), n, w, out);
}

void typical_price(const double* high, const double* low, const double* close, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) out[i] = (high[i] + low[i] + close[i]) / 3.0;
}

void cci(const double* tp, size_t n, int64_t w, double* out) {
    Scratch sma(n), mad(n);
    rolling_mean(tp, n, w, sma.data());
    rolling_mean_abs_dev(tp, n, w, mad.data());
    for (size_t i = 0; i < n; ++i) out[i] = (tp[i] - sma[i]) / (0.015 * mad[i]);
}

void obv(const double* close, const double* volume, size_t n, double* out) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double change = i == 0 ? kNaN : close[i] - close[i - 1];
        // the sign taken without a branch (it is unpredictable); an unchanged
        // or unknown close (rare) adds nothing
        double v = std::copysign(1.0, change) * volume[i];
        if (!(std::fabs(change) > 0)) v = 0.0;
        if (isnan_(v)) {
            out[i] = kNaN;
        } else {
            total += v;
            out[i] = total;
        }
    }
}

void vwap(const double* tp, const double* volume, size_t n, double* out) {
    double pv = 0, vol = 0;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(tp[i]) || isnan_(volume[i])) {
            out[i] = kNaN;
            continue;
        }
        pv += tp[i] * volume[i];
        vol += volume[i];
        out[i] = pv / vol;
    }
}

// ---------------------------------------------------------------- moments

namespace {

inline double zero_out_noise(double v) { return std::fabs(v) < 1e-14 ? 0.0 : v; }

// Central sums of the present values (the table library's direct formulas).
struct Central {
    double count = 0, m2 = 0, m3 = 0, m4 = 0;
};

Central central_sums(const double* x, size_t n) {
    Central c;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        if (!isnan_(x[i])) c.count += 1, sum += x[i];
    const double mean = sum / c.count;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) continue;
        const double a = x[i] - mean;
        const double a2 = a * a;
        c.m2 += a2;
        c.m3 += a2 * a;
        c.m4 += a2 * a2;
    }
    return c;
}

}  // namespace

double skewness(const double* x, size_t n) {
    Central c = central_sums(x, n);
    if (c.count < 3) return kNaN;
    const double m2 = zero_out_noise(c.m2);
    const double m3 = zero_out_noise(c.m3);
    if (m2 == 0) return 0.0;
    const double count = c.count;
    return (count * std::sqrt(count - 1) / (count - 2)) * (m3 / std::pow(m2, 1.5));
}

double kurtosis(const double* x, size_t n) {
    Central c = central_sums(x, n);
    if (c.count < 4) return kNaN;
    const double count = c.count;
    const double adj = 3 * (count - 1) * (count - 1) / ((count - 2) * (count - 3));
    double numerator = count * (count + 1) * (count - 1) * c.m4;
    double denominator = (count - 2) * (count - 3) * (c.m2 * c.m2);
    numerator = zero_out_noise(numerator);
    denominator = zero_out_noise(denominator);
    if (denominator == 0) return 0.0;
    return numerator / denominator - adj;
}

size_t count_present(const double* x, size_t n) {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i)
        if (!isnan_(x[i])) ++c;
    return c;
}

bool any_nan(const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (isnan_(x[i])) return true;
    return false;
}

double mean_present(const double* x, size_t n) {
    double sum = 0, cnt = 0;
    for (size_t i = 0; i < n; ++i)
        if (!isnan_(x[i])) sum += x[i], cnt += 1;
    return cnt > 0 ? sum / cnt : kNaN;
}

double sample_std_present(const double* x, size_t n) {
    double sum = 0, cnt = 0, first = kNaN;
    bool all_equal = true;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) continue;
        if (cnt == 0)
            first = x[i];
        else if (x[i] != first)
            all_equal = false;
        sum += x[i];
        cnt += 1;
    }
    if (cnt < 2) return kNaN;
    // equal values have no spread, whatever the rounding of their mean
    if (all_equal && std::isfinite(first)) return 0.0;
    const double mean = sum / cnt;
    double ssq = 0;
    for (size_t i = 0; i < n; ++i)
        if (!isnan_(x[i])) ssq += (x[i] - mean) * (x[i] - mean);
    return std::sqrt(ssq / (cnt - 1));
}

double percentile_linear(const double* x, size_t n, double q) {
    if (n == 0 || any_nan(x, n)) return kNaN;
    std::vector<double> v(x, x + n);
    const double virtual_index = static_cast<double>(n - 1) * q;
    double prev_index = std::floor(virtual_index);
    size_t lo, hi;
    if (virtual_index >= static_cast<double>(n - 1)) {
        lo = hi = n - 1;
        prev_index = -1;  // as the reference does: the weight then exceeds 1
    } else {
        lo = static_cast<size_t>(prev_index);
        hi = lo + 1;
    }
    std::nth_element(v.begin(), v.begin() + lo, v.end());
    const double a = v[lo];
    const double b = hi == lo ? a : *std::min_element(v.begin() + lo + 1, v.end());
    const double t = virtual_index - prev_index;
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

namespace {

double corrcoef_pairs(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = a.size();
    if (n < 2) return kNaN;
    double sa = 0, sb = 0;
    for (size_t i = 0; i < n; ++i) sa += a[i], sb += b[i];
    const double ma = sa / static_cast<double>(n), mb = sb / static_cast<double>(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double f = static_cast<double>(n - 1);
    double r = ((sab / f) / std::sqrt(saa / f)) / std::sqrt(sbb / f);
    if (r > 1.0) r = 1.0;
    if (r < -1.0) r = -1.0;
    return r;
}

}  // namespace

double pearson(const double* x, const double* y, size_t n) {
    std::vector<double> a, b;
    a.reserve(n);
    b.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(x[i]) || isnan_(y[i])) continue;
        a.push_back(x[i]);
        b.push_back(y[i]);
    }
    return corrcoef_pairs(a, b);
}

double autocorrelation(const double* x, size_t n, int64_t lag) {
    std::vector<double> a, b;
    const uint64_t k = lag < 0 ? (lag == INT64_MIN ? uint64_t(INT64_MAX) + 1 : uint64_t(-lag)) : uint64_t(lag);
    if (k >= n) return kNaN;
    a.reserve(n);
    b.reserve(n);
    for (size_t t = 0; t < n; ++t) {
        // pair each value with the one `lag` rows earlier (later for a negative lag)
        size_t other;
        if (lag >= 0) {
            if (t < k) continue;
            other = t - k;
        } else {
            if (t + k >= n) continue;
            other = t + k;
        }
        if (isnan_(x[t]) || isnan_(x[other])) continue;
        a.push_back(x[t]);
        b.push_back(x[other]);
    }
    return corrcoef_pairs(a, b);
}

void correlation_matrix(const double* cols, size_t n, size_t k, double* out) {
    for (size_t xi = 0; xi < k; ++xi) {
        const double* cx = cols + xi * n;
        for (size_t yi = 0; yi <= xi; ++yi) {
            const double* cy = cols + yi * n;
            double nobs = 0, ssqdmx = 0, ssqdmy = 0, covxy = 0, meanx = 0, meany = 0;
            for (size_t i = 0; i < n; ++i) {
                const double vx = cx[i], vy = cy[i];
                if (!std::isfinite(vx) || !std::isfinite(vy)) continue;
                nobs += 1;
                const double dx = vx - meanx, dy = vy - meany;
                meanx += 1.0 / nobs * dx;
                meany += 1.0 / nobs * dy;
                ssqdmx += (vx - meanx) * dx;
                ssqdmy += (vy - meany) * dy;
                covxy += (vx - meanx) * dy;
            }
            double r = kNaN;
            if (nobs >= 1) {
                const double divisor = std::sqrt(ssqdmx * ssqdmy);
                if (divisor != 0) r = std::min(1.0, std::max(-1.0, covxy / divisor));
            }
            out[xi * k + yi] = out[yi * k + xi] = r;
        }
    }
}

double beta(const double* stock, const double* market, size_t n) {
    if (n < 2) return kNaN;
    if (any_nan(stock, n) || any_nan(market, n)) return kNaN;
    double ss = 0, sm = 0;
    for (size_t i = 0; i < n; ++i) ss += stock[i], sm += market[i];
    const double ms = ss / static_cast<double>(n), mm = sm / static_cast<double>(n);
    double cov = 0, var = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dm = market[i] - mm;
        cov += (stock[i] - ms) * dm;
        var += dm * dm;
    }
    const double f = static_cast<double>(n - 1);
    cov /= f;
    var /= f;
    if (var == 0) return kNaN;
    return cov / var;
}

// ---------------------------------------------------------------- wealth

void cumulative_returns(const double* r, size_t n, double* out) {
    double prod = 1.0;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(r[i])) {
            out[i] = kNaN;
            continue;
        }
        prod *= 1.0 + r[i];
        out[i] = prod - 1.0;
    }
}

void drawdown(const double* r, size_t n, double* out) {
    double wealth = 1.0, peak = 1.0;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(r[i])) {
            out[i] = kNaN;
            continue;
        }
        wealth *= 1.0 + r[i];
        if (wealth > peak) peak = wealth;
        out[i] = (wealth - peak) / peak;
    }
}

void drawdown_duration(const double* dd, size_t n, double* out) {
    double run = 0;
    for (size_t i = 0; i < n; ++i) {
        run = dd[i] < 0 ? run + 1 : 0;
        out[i] = run;
    }
}

double min_present(const double* x, size_t n) {
    double m = kNaN;
    for (size_t i = 0; i < n; ++i)
        if (!isnan_(x[i]) && (isnan_(m) || x[i] < m)) m = x[i];
    return m;
}

}  // namespace tw::kernels
