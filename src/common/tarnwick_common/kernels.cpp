#include "tarnwick_common/kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
//
// The window kernels write their results straight into their outputs and
// keep no more than a few windows' worth of scratch: they work through the
// table a tile of a few hundred rows at a time, each tile's derived terms
// (true ranges, gains, typical prices) following the last w terms of the
// tile before.
//
// Window sums are block sums. The rows are cut into blocks of w, so the
// window of w rows ending at any row is a tail of the previous block and a
// head of the current one; its sum is the tail's sum (summed backwards over
// the previous block) plus the head's (summed forwards over this one). No
// term is ever taken out of a sum, so rounding does not build up on long
// series, a window of zeros sums to exactly 0, and a NaN or an infinity
// reaches only the sums of the windows that hold it, as IEEE arithmetic has
// it: a NaN makes the sum NaN, an infinity makes it infinite, both signs of
// infinity make it NaN. These are the window rules of a mean. A window of
// one repeated value is given that value itself as its mean, and spreads are
// summed as deviations from a value just before the tile, so they keep their
// digits at any price level.

namespace {

inline bool unlikely_(bool b) { return __builtin_expect(b, 0); }
inline bool likely_(bool b) { return __builtin_expect(b, 1); }

inline uint64_t bits_(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

bool no_window(int64_t w, size_t n) { return w <= 0 || static_cast<uint64_t>(w) > n; }

// Two values at a time, for loops whose comparisons must cost no branch.
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairMask __attribute__((vector_size(16)));  // a comparison of pairs: -1 where true

inline Pair load2(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// a > b ? a : b, lane by lane: b where either is NaN (one instruction on x86-64)
inline Pair max2(Pair a, Pair b) {
#if defined(__SSE2__)
    return (Pair)_mm_max_pd((__m128d)a, (__m128d)b);
#else
    return a > b ? a : b;
#endif
}

inline Pair sqrt2(Pair v) {
#if defined(__SSE2__)
    return (Pair)_mm_sqrt_pd((__m128d)v);
#else
    return Pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

inline Pair abs2(Pair v) {
    const PairMask magnitude = {INT64_MAX, INT64_MAX};
    return (Pair)((PairMask)v & magnitude);
}

// A count of the lanes where comparisons of pairs held, kept as doubles: the
// compiler keeps those in vector registers (masks it would take apart).
class Tally {
public:
    template <class Mask>
    void add(Mask held) {
        const Pair one = {1.0, 1.0}, none = {0.0, 0.0};
        n_ += held ? one : none;
    }
    void add(bool held) { n_[0] += held; }
    bool any() const { return n_[0] + n_[1] != 0; }

private:
    Pair n_ = {0.0, 0.0};
};

// True when test(pair of rows j, j + 1) holds in either lane for some j, or
// test1(row) for the last row of an odd count.
template <class Test, class Test1>
bool any_of_rows(size_t m, Test test, Test1 test1) {
    Tally seen;
    size_t j = 0;
    for (; j + 2 <= m; j += 2) seen.add(test(j));
    return seen.any() || (j < m && test1(j));
}

// Rows per tile: a whole number of windows, about `rows` rows or one window,
// and no more windows than the table's n rows fill.
size_t tile_rows(size_t w, size_t n, size_t rows = 512) {
    return w * std::min(std::max<size_t>(1, rows / w), (n + w - 1) / w);
}

// The tiles of a table of n rows: f(a, m) for rows a .. a + m - 1.
template <class F>
void for_tiles(size_t n, size_t tile, F f) {
    for (size_t a = 0; a < n; a += tile) f(a, std::min(tile, n - a));
}

// Window sums of one series for the m rows of a tile (m a multiple of w but
// in the last tile). t[-w .. m) holds the terms: t[-w .. -1] those of the w
// rows before the tile, unread for the first tile (`first`), whose windows
// reaching before row 0 are not full anyway. out[i] = scale * the sum of
// t[i - w + 1 .. i]. The heads of one block and the tails of the block before
// it are summed in the same loop: two chains of additions that do not wait
// on each other. T is double, or Pair for two series side by side.
template <class T>
class TileSums {
public:
    TileSums(size_t w, size_t tile) : w_(w), head_(tile), tail_(tile + 1) {}
    void operator()(const T* t, size_t m, bool first, T* out, double scale = 1.0) {
        prepare(t, m, first);
        for (size_t i = 0; i < m; ++i) out[i] = sum(i) * scale;
    }
    // The heads and tails of the tile's blocks, after which sum(i) is the sum
    // of the window ending at the tile's row i.
    void prepare(const T* t, size_t m, bool first) {
        const size_t w = w_;
        T* head = head_.data();
        T* tail = tail_.data();  // tail[k]: the sum from row k - w to its block's end (0 at a block start)
        for (size_t b = 0; b < m; b += w) {
            const size_t len = std::min(w, m - b);
            const T* cur = t + b;
            const T* prev = cur - w;  // the block before (rows b - w .. b - 1)
            T* hd = head + b;
            T* tl = tail + b;
            T h{}, s{};
            if (b == 0 && first) {
                for (size_t o = 0; o < len; ++o) hd[o] = h += cur[o];
                std::fill(tl, tl + w, T{});
            } else if (len == w) {
                full_block(cur, prev, hd, tl);
            } else {
                for (size_t o = 0; o < len; ++o) hd[o] = h += cur[o];
                for (size_t j = w; j-- > 0;) tl[j] = s = prev[j] + s;
            }
            tl[0] = T{};
        }
        if (m % w == 0) tail[m] = T{};  // the start of the block after
    }
    T sum(size_t i) const { return tail_[i + 1] + head_[i]; }

private:
    // The heads of a full block and the tails of the block before, two rows a
    // step: each chain of additions waits on one addition per two rows.
    void full_block(const T* cur, const T* prev, T* hd, T* tl) const {
        const size_t w = w_;
        size_t o = 0, j = w;
        if constexpr (std::is_same_v<T, double>) {
            // the two rows side by side in a pair
            Pair h = {0.0, 0.0}, s = {0.0, 0.0};
            for (; o + 2 <= w; o += 2, j -= 2) {
                const Pair c = load2(cur + o), p = load2(prev + j - 2);
                const Pair hp = h + (c + Pair{0.0, c[0]});  // h + c0, h + c0 + c1
                const Pair sp = s + (p + Pair{p[1], 0.0});  // s + p0 + p1, s + p1
                store2(hd + o, hp);
                store2(tl + j - 2, sp);
                h = Pair{hp[1], hp[1]};
                s = Pair{sp[0], sp[0]};
            }
            if (o < w) hd[o] = h[0] + cur[o];  // w odd: tl[0] is not needed
        } else {
            T h{}, s{};
            for (; o + 2 <= w; o += 2, j -= 2) {
                hd[o] = h + cur[o];
                hd[o + 1] = h += cur[o] + cur[o + 1];
                tl[j - 1] = prev[j - 1] + s;
                tl[j - 2] = s += prev[j - 1] + prev[j - 2];
            }
            if (o < w) hd[o] = h + cur[o];
        }
    }

    size_t w_;
    std::vector<T> head_, tail_;
};

// The terms of a derived series for one tile after the w terms before it.
template <class T = double>
class Terms {
public:
    Terms(size_t w, size_t tile) : w_(w), buf_(w + tile, T{}) {}
    T* at() { return buf_.data() + w_; }  // at()[-w .. -1]: the rows before the tile
    // The tile's last w terms become the ones before the next tile.
    void advance(size_t m) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(m), buf_.begin() + static_cast<std::ptrdiff_t>(m + w_),
                  buf_.begin());
    }

private:
    size_t w_;
    std::vector<T> buf_;
};

// Runs of one repeated value. Values are compared by their bits (0 and -0
// taken as one), which costs no branch.
class Runs {
public:
    // Calls one(i) for each row a + i (i < m) whose window of w rows holds a
    // single value; t[0 .. m) holds the rows' values, t[-1] the row before
    // (when a > 0). A stretch of rows without two equal values in a row is
    // passed over (for w > 1): no window ending there holds a single value.
    // NaN, which this check takes as unequal and the bitwise one as equal to
    // itself, makes every window it is part of NaN anyway.
    template <class F>
    void scan(size_t a, const double* t, size_t m, int64_t w, F one) {
        if (a > 0 && w > 1 && !equal_neighbours(t, m)) {  // the whole tile at once
            since_ = static_cast<int64_t>(a + m - 1);
            prev_ = bits_(t[m - 1] + 0.0);
            return;
        }
        constexpr size_t kStretch = 16;
        for (size_t c = 0; c < m; c += kStretch) {
            const size_t e = std::min(m, c + kStretch);
            if ((a > 0 || c > 0) && w > 1 && !equal_neighbours(t + c, e - c)) {
                since_ = static_cast<int64_t>(a + e - 1);
                prev_ = bits_(t[e - 1] + 0.0);
                continue;
            }
            for (size_t i = c; i < e; ++i) {
                const int64_t r = static_cast<int64_t>(a + i);
                const uint64_t b = bits_(t[i] + 0.0);
                since_ ^= (since_ ^ r) & -static_cast<int64_t>(b != prev_);
                prev_ = b;
                if (r - since_ >= w - 1) one(i);
            }
        }
    }

private:
    // Whether u[j] == u[j - 1] for some j < m.
    static bool equal_neighbours(const double* u, size_t m) {
        return any_of_rows(
            m, [u](size_t j) { return load2(u + j) == load2(u + j - 1); }, [u](size_t j) { return u[j] == u[j - 1]; });
    }
    int64_t since_ = 0;
    uint64_t prev_ = 0x7ff4000000000000u;  // a NaN that arithmetic never makes
};

// NaN for the rows of the first tile whose window is not yet full.
void blank_start(size_t a, size_t m, size_t w, double* out) {
    if (a == 0) std::fill(out, out + std::min(m, w - 1), kNaN);
}

// Window means of one series, a tile at a time (t as for TileSums).
class TileMeans {
public:
    TileMeans(int64_t w, size_t tile) : w_(w), sums_(static_cast<size_t>(w), tile) {}
    void operator()(size_t a, const double* t, size_t m, double* out) {
        sums_(t, m, a == 0, out, 1.0 / static_cast<double>(w_));
        runs_.scan(a, t, m, w_, [out, t](size_t i) { out[i] = t[i]; });
        blank_start(a, m, static_cast<size_t>(w_), out);
    }

private:
    int64_t w_;
    TileSums<double> sums_;
    Runs runs_;
};

// Sliding minimum (Max false) or maximum of the last w values of a column.
// The rows are cut into blocks of w: a window is the tail of one block and
// the head of the next, so its extreme is the better of the tail's (worked
// out for the whole previous block when a block starts, in w values of
// scratch) and the head's (kept running). A NaN makes the extremes of its
// windows meaningless; the caller blanks those windows.
template <bool Max>
class SlidingExtreme {
public:
    SlidingExtreme(const double* x, int64_t w) : x_(x), w_(w), tail_(static_cast<size_t>(w), 0.0) {}
    // The extreme of rows i - w + 1 .. i (called for i = 0, 1, 2, ... in turn;
    // meaningful from i = w - 1 on).
    double next(int64_t i) {
        if (off_ == 0) {
            if (i >= w_) {
                const double* b = x_ + (i - w_);
                tail_[w_ - 1] = b[w_ - 1];
                for (int64_t j = w_ - 1; j > 0; --j) tail_[j - 1] = better(b[j - 1], tail_[j]);
            }
            head_ = x_[i];
        } else {
            head_ = better(x_[i], head_);
        }
        const double r = off_ == w_ - 1 ? head_ : better(tail_[off_ + 1], head_);
        if (++off_ == w_) off_ = 0;
        return r;
    }

private:
    static double better(double a, double b) { return Max ? (a > b ? a : b) : (a < b ? a : b); }
    const double* x_;
    int64_t w_, off_ = 0;
    std::vector<double> tail_;
    double head_ = 0;
};

double first_finite(const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) return x[i];
    return 0.0;
}

double last_finite(const double* x, size_t n, double otherwise) {
    for (size_t i = n; i-- > 0;)
        if (std::isfinite(x[i])) return x[i];
    return otherwise;
}

// Mean and sample deviation (divisor w - 1) of the windows of a column, a
// tile at a time: emit(a, m, mean, sd) takes the pairs of rows a .. a + m - 1.
// A window with a NaN has neither; one with an infinity has a mean of its
// sign (NaN for both signs) and no deviation; one of a repeated finite value
// has that value as mean and a deviation of 0.
template <class Emit>
void windows_mean_std(const double* x, size_t n, int64_t w, Emit emit) {
    // short tiles: the prices move little from the centre within one
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n, 128);
    const double inv = 1.0 / static_cast<double>(w), inv1 = 1.0 / static_cast<double>(w - 1);
    Terms<> dev(W, tile), sq(W, tile);  // d = x - k, and d^2
    TileSums<double> sums1(W, tile), sums2(W, tile);
    std::vector<double> mean(tile), sd(tile);
    double k = first_finite(x, n);
    Runs runs;
    for_tiles(n, tile, [&](size_t a, size_t m) {
        const double* cur = x + a;
        // the centre: a value just before the tile; the w rows before are
        // taken from it afresh
        if (a) k = last_finite(cur - W, W, k);
        const size_t from = a ? W : 0;
        double* d = dev.at() - from;
        double* d2 = sq.at() - from;
        for (size_t j = 0; j < m + from; ++j) {
            d[j] = cur[static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(from)] - k;
            d2[j] = d[j] * d[j];
        }
        sums1(dev.at(), m, a == 0, mean.data());
        sums2(sq.at(), m, a == 0, sd.data());
        // the sums of d and d^2 become the mean and the deviation (NaN when the
        // window holds a NaN or an infinity), two rows at a time
        const Pair zero = {0.0, 0.0};
        size_t i = 0;
        for (; i + 2 <= m; i += 2) {
            const Pair s1 = load2(mean.data() + i), s2 = load2(sd.data() + i);
            store2(mean.data() + i, k + s1 * inv);
            store2(sd.data() + i, sqrt2(max2(zero, s2 - s1 * s1 * inv) * inv1));
        }
        for (; i < m; ++i) {
            const double s1 = mean[i], s2 = sd[i];
            mean[i] = k + s1 * inv;
            sd[i] = std::sqrt(std::max(s2 - s1 * s1 * inv, 0.0) * inv1);
        }
        runs.scan(a, cur, m, w, [&](size_t i) {
            mean[i] = cur[i];
            sd[i] = std::isfinite(cur[i]) ? 0.0 : kNaN;
        });
        if (w == 1) std::fill(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(m), kNaN);
        blank_start(a, m, W, mean.data());
        blank_start(a, m, W, sd.data());
        emit(a, m, mean.data(), sd.data());
    });
}

}  // namespace

void rolling_mean(const double* x, size_t n, int64_t w, double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n);
    TileMeans means(w, tile);
    for_tiles(n, tile, [&](size_t a, size_t m) { means(a, x + a, m, out + a); });
}

void rolling_std(const double* x, size_t n, int64_t w, double* out) {
    if (w <= 1 || static_cast<uint64_t>(w) > n) return fill_nan(out, n);
    windows_mean_std(x, n, w, [out](size_t a, size_t m, const double*, const double* sd) {
        std::copy(sd, sd + m, out + a);
    });
}

void bollinger(const double* x, size_t n, int64_t w, double num_std, double* ma, double* upper, double* lower) {
    if (no_window(w, n)) {
        fill_nan(ma, n);
        fill_nan(upper, n);
        fill_nan(lower, n);
        return;
    }
    windows_mean_std(x, n, w, [=](size_t a, size_t m, const double* mean, const double* sd) {
        for (size_t i = 0; i < m; ++i) {
            const double width = num_std * sd[i];
            ma[a + i] = mean[i];
            upper[a + i] = mean[i] + width;
            lower[a + i] = mean[i] - width;
        }
    });
}

namespace {

// Exponentially weighted mean with smoothing factor alpha = 2 / (span + 1),
// adjusted form, missing values not ignored, one row at a time. With wt the
// weight of the earlier values (aged by 1 - alpha a row), a value x moves
// the mean y to (wt * y + x) / (wt + 1) = y + (x - y) / (wt + 1). The weight
// settles after a few hundred rows, and so does the divisor, which is then
// worked out no more. A value equal to the mean leaves it exactly as it is.
class Ewm {
public:
    explicit Ewm(double span) : f_(1.0 - 1.0 / (1.0 + (span - 1.0) / 2.0)) {}
    // Whether the weight has settled (the next value is taken with the same
    // weights as the last) and the mean is a number: a number x then moves the
    // mean to settled_step(y, x), with the fixed q and r below.
    bool settled() const { return finite_(y_) && aged_ + 1.0 == wt_ && wt_ * f_ == aged_; }
    double q() const { return aged_ * r_; }  // wt / (wt + 1) of the settled weight
    double r() const { return r_; }          // 1 / (wt + 1)
    double& mean() { return y_; }
    double next(double x) {
        if (isnan_(x)) {  // a gap ages the earlier values; the mean stays
            if (!isnan_(y_)) wt_ *= f_;
            return y_;
        }
        if (isnan_(y_)) return y_ = x;  // the first value (or the first after a mean of inf - inf)
        const double aged = wt_ * f_;
        if (aged != aged_) {
            aged_ = aged;
            r_ = 1.0 / (aged + 1.0);
        }
        wt_ = aged + 1.0;
        const double y = y_ + (x - y_) * r_;
        if (unlikely_(!finite_(y))) {  // an infinity, in x or in the mean
            if (x != y_) y_ = (aged * y_ + x) / (aged + 1.0);
            return y_;
        }
        return y_ = y;
    }

private:
    double f_, wt_ = 1, aged_ = -1, r_ = 1, y_ = kNaN;
};

}  // namespace

// The settled form of Ewm::next: (wt * y + x) / (wt + 1) as q * y + r * x, so
// that each row waits on one multiplication and one addition of the last.
inline double settled_step(double y, double x, double q, double r) { return x == y ? y : q * y + r * x; }

// Settled steps four rows at a time. Each of the four new means is
// q^k * y + c_k, where the c_k gather the rows' values and do not wait on y:
// a run of rows then waits on one multiplication and one addition per four
// rows instead of per row. Where one of the four values equals the mean it
// meets, the block is left to settled_step, which keeps such a mean exactly
// as it is.
class Ahead4 {
public:
    Ahead4(double q, double r) : q_(q), r_(r), q2_(q * q), q3_(q2_ * q), q4_(q2_ * q2_) {}
    // The means after v[0] .. v[3], from the mean y; false (out untouched)
    // where a value equals the mean it meets.
    bool step(double y, const double* v, double* out) const {
        const double c1 = r_ * v[0], c2 = q_ * c1 + r_ * v[1], c3 = q_ * c2 + r_ * v[2], c4 = q_ * c3 + r_ * v[3];
        const double y1 = q_ * y + c1, y2 = q2_ * y + c2, y3 = q3_ * y + c3, y4 = q4_ * y + c4;
        if (unlikely_((v[0] == y) | (v[1] == y1) | (v[2] == y2) | (v[3] == y3))) return false;
        out[0] = y1;
        out[1] = y2;
        out[2] = y3;
        out[3] = y4;
        return true;
    }

private:
    double q_, r_, q2_, q3_, q4_;
};

// Whether four values are all numbers (a sum that overflows says no as well:
// those rows then go one at a time, which is only slower).
inline bool all_finite4(const double* x) { return finite_(x[0] + x[1] + x[2] + x[3]); }

void ewm_mean_span(const double* x, size_t n, double span, double* out) {
    Ewm e(span);
    for (size_t i = 0; i < n;) {
        if (e.settled()) {
            const double q = e.q(), r = e.r();
            const Ahead4 ahead(q, r);
            double y = e.mean();
            // after a block that ahead declined, its four rows one at a time
            size_t rowwise_until = 0;
            while (i < n && finite_(x[i])) {
                double block[4];
                if (i >= rowwise_until && i + 4 <= n && all_finite4(x + i)) {
                    if (ahead.step(y, x + i, block)) {
                        std::copy(block, block + 4, out + i);
                        y = block[3];
                        i += 4;
                        continue;
                    }
                    rowwise_until = i + 4;
                }
                out[i] = y = settled_step(y, x[i], q, r);
                ++i;
            }
            e.mean() = y;
            if (i == n) break;
        }
        out[i] = e.next(x[i]);
        ++i;
    }
}

// ---------------------------------------------------------------- indicators

void macd(const double* x, size_t n, double fast, double slow, double signal, double* line, double* sig,
          double* hist) {
    Ewm ef(fast), es(slow), eg(signal);
    for (size_t i = 0; i < n;) {
        if (ef.settled() && es.settled() && eg.settled()) {
            // three chains side by side, each row waiting on one multiplication
            // and one addition of the last
            const double qf = ef.q(), rf = ef.r(), qs = es.q(), rs = es.r(), qg = eg.q(), rg = eg.r();
            double yf = ef.mean(), ys = es.mean(), s = eg.mean();
            for (; i < n && finite_(x[i]); ++i) {
                const double v = x[i];
                if (likely_(v != yf)) yf = qf * yf + rf * v;
                if (likely_(v != ys)) ys = qs * ys + rs * v;
                const double l = yf - ys;
                if (unlikely_(!finite_(l))) break;
                if (likely_(l != s)) s = qg * s + rg * l;
                line[i] = l;
                sig[i] = s;
                hist[i] = l - s;
            }
            ef.mean() = yf;
            es.mean() = ys;
            eg.mean() = s;
            if (i == n) break;
            if (!finite_(x[i])) {  // a gap or an infinity: one row the long way
                const double l = ef.next(x[i]) - es.next(x[i]);
                sig[i] = eg.next(l);
                line[i] = l;
                hist[i] = l - sig[i];
                ++i;
                continue;
            }
            // a line that is no number (the means apart by more than the
            // largest double): this row's signal the long way
            const double l = yf - ys;
            sig[i] = eg.next(l);
            line[i] = l;
            hist[i] = l - sig[i];
            ++i;
            continue;
        }
        const double l = ef.next(x[i]) - es.next(x[i]);
        const double s = eg.next(l);
        line[i] = l;
        sig[i] = s;
        hist[i] = l - s;
        ++i;
    }
}

void rsi(const double* price, size_t n, int64_t w, double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    // window sums of the gains and of the losses of the row changes, side by
    // side in the two lanes of a pair (the first row has no change: NaN); the
    // window length cancels from their ratio
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n);
    Terms<Pair> moves(W, tile);
    TileSums<Pair> sums(W, tile);
    const Pair zero = {0.0, 0.0}, hundred = {100.0, 100.0};
    for_tiles(n, tile, [&](size_t a, size_t m) {
        Pair* gl = moves.at();
        // the change d gives max(d, 0) and max(-d, 0), a missing change
        // staying missing in both
        size_t i = a ? 0 : 1;
        for (; i + 2 <= m; i += 2) {
            const Pair d = load2(price + a + i) - load2(price + a + i - 1), e = -d;
            const Pair up = max2(zero, d), down = max2(zero, e);
            gl[i] = Pair{up[0], down[0]};
            gl[i + 1] = Pair{up[1], down[1]};
        }
        for (; i < m; ++i) {
            const double d = price[a + i] - price[a + i - 1];
            gl[i] = Pair{0.0 > d ? 0.0 : d, 0.0 > -d ? 0.0 : -d};
        }
        if (a == 0) gl[0] = Pair{kNaN, kNaN};
        sums.prepare(gl, m, a == 0);
        // 100 - 100 / (1 + up / down), in one division where that gives a number
        double* o = out + a;
        Tally nan;
        size_t j = 0;
        for (; j + 2 <= m; j += 2) {
            const Pair s0 = sums.sum(j), s1 = sums.sum(j + 1);
            const Pair up = {s0[0], s1[0]}, down = {s0[1], s1[1]};
            const Pair r = hundred - hundred * down / (up + down);
            store2(o + j, r);
            nan.add(r != r);
        }
        for (; j < m; ++j) {
            const Pair t = sums.sum(j);
            o[j] = 100.0 - 100.0 * t[1] / (t[0] + t[1]);
            nan.add(isnan_(o[j]));
        }
        for (size_t k = 0; nan.any() && k < m; ++k) {
            if (isnan_(o[k])) {
                const Pair t = sums.sum(k);
                o[k] = 100.0 - 100.0 / (1.0 + t[0] / t[1]);
            }
        }
        blank_start(a, m, W, o);
        moves.advance(m);
    });
}

void stochastic(const double* high, const double* low, const double* close, size_t n, int64_t kw, int64_t dw,
                double* k_out, double* d_out) {
    if (no_window(kw, n)) {
        fill_nan(k_out, n);
        return rolling_mean(k_out, n, dw, d_out);
    }
    SlidingExtreme<false> lowest(low, kw);
    SlidingExtreme<true> highest(high, kw);
    int64_t gap = -1;  // newest row with a missing high or low
    auto k_rows = [&](size_t a, size_t m) {
        for (size_t r = a; r < a + m; ++r) {
            const int64_t i = static_cast<int64_t>(r);
            if (unlikely_(isnan_(high[r]) || isnan_(low[r]))) gap = i;
            const double ll = lowest.next(i), hh = highest.next(i);
            k_out[r] = i - gap < kw ? kNaN : 100.0 * ((close[r] - ll) / (hh - ll));
        }
    };
    if (no_window(dw, n)) {
        k_rows(0, n);
        return fill_nan(d_out, n);
    }
    // %D follows %K a tile at a time, while the tile's %K is at hand
    const size_t D = static_cast<size_t>(dw);
    TileMeans means(dw, tile_rows(D, n));
    for_tiles(n, tile_rows(D, n), [&](size_t a, size_t m) {
        k_rows(a, m);
        means(a, k_out + a, m, d_out + a);
    });
}

void williams_r(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    SlidingExtreme<false> lowest(low, w);
    SlidingExtreme<true> highest(high, w);
    int64_t gap = -1;
    for (size_t r = 0; r < n; ++r) {
        const int64_t i = static_cast<int64_t>(r);
        if (unlikely_(isnan_(high[r]) || isnan_(low[r]))) gap = i;
        const double ll = lowest.next(i), hh = highest.next(i);
        out[r] = i - gap < w ? kNaN : -100.0 * ((hh - close[r]) / (hh - ll));
    }
}

namespace {

// True ranges of rows a .. a + m - 1: max(high - low, |high - prev close|,
// |low - prev close|), NaN when any of the three is NaN, and NaN in row 0.
// Two rows at a time, so that the comparisons cost no branch.
void true_ranges(const double* high, const double* low, const double* close, size_t a, size_t m, double* out) {
    const Pair nan = {kNaN, kNaN};
    size_t i = a ? 0 : 1;
    for (; i + 2 <= m; i += 2) {
        const size_t r = a + i;
        const Pair h = load2(high + r), l = load2(low + r), c = load2(close + r - 1);
        const Pair hl = h - l, hc = abs2(h - c), lc = abs2(l - c);
        const Pair tr = max2(hl, max2(hc, lc));
        store2(out + i, (hl != hl) | (hc != hc) | (lc != lc) ? nan : tr);
    }
    for (; i < m; ++i) {
        const size_t r = a + i;
        const double hl = high[r] - low[r];
        const double hc = std::fabs(high[r] - close[r - 1]), lc = std::fabs(low[r] - close[r - 1]);
        const double most = hc > lc ? hc : lc;
        out[i] = hl != hl || hc != hc || lc != lc ? kNaN : (hl > most ? hl : most);
    }
    if (a == 0) out[0] = kNaN;
}

}  // namespace

namespace {

// (+DM, -DM) of rows a .. a + m - 1: the larger strict positive move, else 0
// (a NaN compares false, and row 0 has no move). Two rows at a time, so that
// the comparisons cost no branch.
void directional_movement(const double* high, const double* low, size_t a, size_t m, Pair* dm) {
    const Pair zero = {0.0, 0.0};
    size_t i = a ? 0 : 1;
    for (; i + 2 <= m; i += 2) {
        const size_t r = a + i;
        const Pair up = load2(high + r) - load2(high + r - 1);
        const Pair down = load2(low + r - 1) - load2(low + r);
        const Pair plus = (up > down) & (up > zero) ? up : zero;
        const Pair minus = (down > up) & (down > zero) ? down : zero;
        dm[i] = Pair{plus[0], minus[0]};
        dm[i + 1] = Pair{plus[1], minus[1]};
    }
    for (; i < m; ++i) {
        const size_t r = a + i;
        const double up = high[r] - high[r - 1], down = low[r - 1] - low[r];
        dm[i] = Pair{up > down && up > 0 ? up : 0.0, down > up && down > 0 ? down : 0.0};
    }
    if (a == 0) dm[0] = zero;
}

}  // namespace

void atr(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n);
    Terms<> tr(W, tile);
    TileMeans means(w, tile);
    for_tiles(n, tile, [&](size_t a, size_t m) {
        true_ranges(high, low, close, a, m, tr.at());
        means(a, tr.at(), m, out + a);
        tr.advance(m);
    });
}

void adx(const double* high, const double* low, const double* close, const double* tr_given, size_t n, int64_t w,
         double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    // window sums of +DM and -DM (side by side in a pair) and of the true
    // range give the DI (the window length cancels), and each row's DX goes
    // through a window mean
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n);
    Terms<Pair> moves(W, tile);
    Terms<> range(W, tile), dx(W, tile);
    TileSums<Pair> sum_moves(W, tile);
    TileSums<double> sum_range(W, tile);
    TileMeans dx_means(w, tile);
    std::vector<Pair> dm(tile);
    std::vector<double> st(tile);
    for_tiles(n, tile, [&](size_t a, size_t m) {
        directional_movement(high, low, a, m, moves.at());
        if (tr_given)
            std::copy(tr_given + a, tr_given + a + m, range.at());
        else
            true_ranges(high, low, close, a, m, range.at());
        sum_moves(moves.at(), m, a == 0, dm.data());
        sum_range(range.at(), m, a == 0, st.data());
        // DX = 100 |+DI - -DI| / (+DI + -DI) with DI = 100 DM / TR: the true
        // range cancels where it is a number other than 0
        double* x = dx.at();
        const Pair hundred = {100.0, 100.0}, zero = {0.0, 0.0}, big = {DBL_MAX, DBL_MAX};
        Tally irregular;  // rows whose true range is no number other than 0, or whose DX is NaN
        size_t j = 0;
        for (; j + 2 <= m; j += 2) {
            const Pair p = {dm[j][0], dm[j + 1][0]}, q = {dm[j][1], dm[j + 1][1]};
            const Pair r = hundred * abs2(p - q) / (p + q);
            store2(x + j, r);
            const Pair t = abs2(load2(st.data() + j));
            irregular.add(!((t > zero) & (t <= big) & (r == r)));
        }
        for (; j < m; ++j) {
            x[j] = 100.0 * std::fabs(dm[j][0] - dm[j][1]) / (dm[j][0] + dm[j][1]);
            irregular.add(!(finite_(st[j]) && st[j] != 0) || isnan_(x[j]));
        }
        for (size_t i = 0; irregular.any() && i < m; ++i) {
            if (!(finite_(st[i]) && st[i] != 0) || isnan_(x[i])) {
                const double pdi = 100.0 * dm[i][0] / st[i], mdi = 100.0 * dm[i][1] / st[i];
                x[i] = 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
            }
        }
        blank_start(a, m, W, x);
        dx_means(a, x, m, out + a);
        moves.advance(m);
        range.advance(m);
        dx.advance(m);
    });
}

namespace {

// The sum of |x[j] - m| over w values, two lanes at a time.
double abs_dev_sum(const double* x, size_t w, double m) {
    const Pair mm = {m, m};
    Pair a = {0.0, 0.0}, b = {0.0, 0.0};
    size_t j = 0;
    for (; j + 4 <= w; j += 4) {
        a += abs2(load2(x + j) - mm);
        b += abs2(load2(x + j + 2) - mm);
    }
    a += b;
    double s = a[0] + a[1];
    for (; j < w; ++j) s += std::fabs(x[j] - m);
    return s;
}

}  // namespace

void cci(const double* high, const double* low, const double* close, size_t n, int64_t w, double* out) {
    if (no_window(w, n)) return fill_nan(out, n);
    // each window's mean from block sums; its mean absolute deviation from
    // that mean worked out afresh from the window's typical prices
    const size_t W = static_cast<size_t>(w), tile = tile_rows(W, n);
    const double dw = static_cast<double>(w);
    Terms<> tp(W, tile);
    TileSums<double> sums(W, tile);
    Runs runs;
    std::vector<double> mean(tile);
    for_tiles(n, tile, [&](size_t a, size_t m) {
        double* t = tp.at();
        for (size_t i = 0; i < m; ++i) t[i] = (high[a + i] + low[a + i] + close[a + i]) / 3.0;
        sums(t, m, a == 0, mean.data(), 1.0 / dw);
        // a window of one repeated value has no index (0 / 0)
        runs.scan(a, t, m, w, [&](size_t i) { mean[i] = kNaN; });
        blank_start(a, m, W, mean.data());
        for (size_t i = 0; i < m; ++i) {
            // a window holding a NaN or an infinity has no finite deviation
            if (!finite_(mean[i])) {
                out[a + i] = kNaN;
                continue;
            }
            const double mad = abs_dev_sum(t + i + 1 - W, W, mean[i]) / dw;
            out[a + i] = (t[i] - mean[i]) / (0.015 * mad);
        }
        tp.advance(m);
    });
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

void vwap(const double* high, const double* low, const double* close, const double* volume, size_t n,
          double* out) {
    double pv = 0, vol = 0;
    for (size_t i = 0; i < n; ++i) {
        const double tp = (high[i] + low[i] + close[i]) / 3.0;
        if (isnan_(tp) || isnan_(volume[i])) {
            out[i] = kNaN;
            continue;
        }
        pv += tp * volume[i];
        vol += volume[i];
        out[i] = pv / vol;
    }
}

// ---------------------------------------------------------------- moments

namespace {

// Central sums of the present values (the table library's direct formulas),
// and whether the present values are all one value.
struct Central {
    double count = 0, m2 = 0, m3 = 0, m4 = 0;
    bool all_equal = true;
};

Central central_sums(const double* x, size_t n) {
    Central c;
    double sum = 0, first = kNaN;
    for (size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) continue;
        if (c.count == 0) first = x[i];
        else if (x[i] != first) c.all_equal = false;
        c.count += 1, sum += x[i];
    }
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

// Returns that are all equal have no shape: 0. Any spread, however small
// (a quiet instrument, minute returns), gives the formula's value.
double skewness(const double* x, size_t n) {
    Central c = central_sums(x, n);
    if (c.count < 3) return kNaN;
    if (c.all_equal || c.m2 == 0) return 0.0;
    const double count = c.count;
    return (count * std::sqrt(count - 1) / (count - 2)) * (c.m3 / std::pow(c.m2, 1.5));
}

double kurtosis(const double* x, size_t n) {
    Central c = central_sums(x, n);
    if (c.count < 4) return kNaN;
    if (c.all_equal || c.m2 == 0) return 0.0;
    const double count = c.count;
    const double adj = 3 * (count - 1) * (count - 1) / ((count - 2) * (count - 3));
    // the spread is normalised before it is squared, so that tiny returns
    // cannot underflow the ratio
    const double ratio = c.m4 / c.m2 / c.m2;
    return count * (count + 1) * (count - 1) * ratio / ((count - 2) * (count - 3)) - adj;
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
