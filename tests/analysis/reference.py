"""Direct pandas/numpy computations of every analysis formula, step by step.

The tests compare the native implementations with these on random series with
gaps; the analysis benchmark times both in the same run. Each function takes
the same arguments as the library's function of the same name (single tables
only) and follows the library's documented rules, including where they
differ from a naive reading: volatility leaves short windows missing, VWAP
leaves a row without a price out of both totals, beta divides a sample
covariance by a sample variance, the drawdown peak starts at the initial
wealth 1, figures without any usable return are NaN, and a table without rows
gives NaN totals.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

SEARCH = ["LDCP", "CURRENT", "CLOSE", "Close", "CLOSE", "Close", "close"]


# ---------------------------------------------------------------- stats

def price_column(df, column=None):
    if column is not None:
        if column not in df.columns:
            raise ValueError(f"Column '{column}' not found in DataFrame. Available columns: {list(df.columns)}")
        return column
    for label in SEARCH:
        if label in df.columns:
            return label
    raise ValueError(f"No close price column found. Available columns: {list(df.columns)}. Expected one of: {SEARCH}")


def returns(df, column=None):
    prices = df[price_column(df, column)].ffill().bfill()
    rets = prices / prices.shift(1) - 1
    kept = rets.dropna()
    return rets if kept.empty and len(rets) else kept


def volatility(df, window=30, column=None):
    return returns(df, column).rolling(window).std()


def skewness(df, column=None):
    r = returns(df, column)
    return np.nan if len(r) < 3 else r.skew()


def kurtosis(df, column=None):
    r = returns(df, column)
    return np.nan if len(r) < 4 else r.kurt()


def var(df, confidence_level=0.05, column=None):
    r = returns(df, column)
    return np.nan if len(r) < 10 else np.percentile(r, confidence_level * 100)


def cvar(df, confidence_level=0.05, column=None):
    r = returns(df, column)
    if len(r) < 10:
        return np.nan
    return r[r <= var(df, confidence_level, column)].mean()


def autocorrelation(df, lag=1, column=None):
    r = returns(df, column)
    return np.nan if len(r) < lag + 1 else r.autocorr(lag)


def _aligned(df1, df2, column):
    return pd.concat([returns(df1, column), returns(df2, column)], axis=1, join="inner")


def correlation(df1, df2, column=None):
    a = _aligned(df1, df2, column)
    return np.nan if len(a) < 2 else a.iloc[:, 0].corr(a.iloc[:, 1])


def correlation_matrix(df_dict, column=None):
    return pd.DataFrame({k: returns(v, column) for k, v in df_dict.items()}).corr()


def beta(df_stock, df_market, column=None):
    a = _aligned(df_stock, df_market, column)
    if len(a) < 2:
        return np.nan
    s, m = a.iloc[:, 0], a.iloc[:, 1]
    cov = np.cov(s, m)[0][1]
    variance = np.var(m, ddof=1)
    return np.nan if variance == 0 else cov / variance


# ---------------------------------------------------------------- indicators

def moving_average(df, window=20, column=None):
    return df[price_column(df, column)].rolling(window).mean()


def exponential_moving_average(df, window=20, column=None):
    return df[price_column(df, column)].ewm(span=window, adjust=True, ignore_na=False).mean()


def bollinger_bands(df, window=20, column=None, num_std=2.0):
    x = df[price_column(df, column)]
    ma = x.rolling(window).mean()
    sd = x.rolling(window).std()
    return ma, ma + num_std * sd, ma - num_std * sd


def rsi(df, window=14, period=None, column=None):
    n = window if period is None else period
    delta = df[price_column(df, column)].diff()
    gain = delta.clip(lower=0)
    loss = -delta.clip(upper=0)
    rs = gain.rolling(n).mean() / loss.rolling(n).mean()
    return 100 - 100 / (1 + rs)


def macd(df, fast=12, slow=26, signal=9, column=None):
    line = exponential_moving_average(df, fast, column) - exponential_moving_average(df, slow, column)
    sig = line.ewm(span=signal, adjust=True, ignore_na=False).mean()
    return line, sig, line - sig


def stochastic(df, k_window=14, d_window=3, high_col="High", low_col="Low", close_col="Close"):
    lowest = df[low_col].rolling(k_window).min()
    highest = df[high_col].rolling(k_window).max()
    k = 100 * ((df[close_col] - lowest) / (highest - lowest))
    return k, k.rolling(d_window).mean()


def williams_r(df, window=14, high_col="High", low_col="Low", close_col="Close"):
    highest = df[high_col].rolling(window).max()
    lowest = df[low_col].rolling(window).min()
    return -100 * ((highest - df[close_col]) / (highest - lowest))


def atr(df, window=14, high_col="High", low_col="Low", close_col="Close"):
    high, low, close = df[high_col], df[low_col], df[close_col]
    high_low = high - low
    high_close = (high - close.shift()).abs()
    low_close = (low - close.shift()).abs()
    tr = np.maximum(high_low, np.maximum(high_close, low_close))
    return tr.rolling(window).mean()


def adx(df, window=14, high_col="High", low_col="Low", close_col="Close"):
    tr = atr(df, 1, high_col, low_col, close_col)
    high_diff = df[high_col].diff()
    low_diff = -df[low_col].diff()
    plus_dm = pd.Series(np.where((high_diff > low_diff) & (high_diff > 0), high_diff, 0.0), index=df.index)
    minus_dm = pd.Series(np.where((low_diff > high_diff) & (low_diff > 0), low_diff, 0.0), index=df.index)
    tr_mean = tr.rolling(window).mean()
    plus_di = 100 * plus_dm.rolling(window).mean() / tr_mean
    minus_di = 100 * minus_dm.rolling(window).mean() / tr_mean
    dx = 100 * (plus_di - minus_di).abs() / (plus_di + minus_di)
    return dx.rolling(window).mean()


def cci(df, window=20, high_col="High", low_col="Low", close_col="Close"):
    tp = (df[high_col] + df[low_col] + df[close_col]) / 3
    sma = tp.rolling(window).mean()
    mad = tp.rolling(window).apply(lambda x: np.abs(x - x.mean()).mean(), raw=True)
    return (tp - sma) / (0.015 * mad)


def obv(df, close_col="Close", volume_col="Volume"):
    change = df[close_col].diff()
    volume = df[volume_col]
    signed = np.where(change > 0, volume, np.where(change < 0, -volume, 0))
    return pd.Series(signed, index=df.index).cumsum()


def vwap(df, high_col="High", low_col="Low", close_col="Close", volume_col="Volume"):
    tp = (df[high_col] + df[low_col] + df[close_col]) / 3
    volume = df[volume_col]
    usable = tp.notna() & volume.notna()
    return (tp * volume).where(usable).cumsum() / volume.where(usable).cumsum()


# ---------------------------------------------------------------- performance

def cumulative_returns(df, column=None):
    return (1 + returns(df, column)).cumprod() - 1


def annualized_return(df, column=None, periods_per_year=252):
    r = returns(df, column)
    if len(r) < 2 or r.count() == 0:
        return np.nan
    return (1 + r).prod() ** (periods_per_year / len(r)) - 1


def annualized_volatility(df, column=None, periods_per_year=252):
    r = returns(df, column)
    return np.nan if len(r) < 2 else r.std() * periods_per_year**0.5


def sharpe_ratio(df, risk_free_rate=0.08, column=None, periods_per_year=252):
    r = returns(df, column)
    if len(r) < 2:
        return np.nan
    excess = r - risk_free_rate / periods_per_year
    sd = excess.std()
    return np.nan if sd == 0 else excess.mean() / sd * periods_per_year**0.5


def sortino_ratio(df, risk_free_rate=0.08, column=None, periods_per_year=252):
    r = returns(df, column)
    if len(r) < 2:
        return np.nan
    excess = r - risk_free_rate / periods_per_year
    downside = excess[excess < 0]
    if len(downside) == 0 or downside.std() == 0:
        return np.nan
    return excess.mean() / downside.std() * periods_per_year**0.5


def win_rate(df, column=None):
    r = returns(df, column)
    return np.nan if r.count() == 0 else (r > 0).sum() / len(r)


def profit_loss_ratio(df, column=None):
    r = returns(df, column)
    gains, losses = r[r > 0], r[r < 0]
    if len(gains) == 0 or len(losses) == 0:
        return np.nan
    avg_loss = abs(losses.mean())
    return np.nan if avg_loss == 0 else gains.mean() / avg_loss


def drawdown(df, column=None):
    cumulative = (1 + returns(df, column)).cumprod()
    peak = np.maximum(cumulative.cummax(), 1.0)
    return (cumulative - peak) / peak


def max_drawdown(df, column=None):
    return drawdown(df, column).min()


def drawdown_duration(df, column=None):
    dd = drawdown(df, column)
    out = pd.Series(np.nan, index=dd.index, dtype=float)
    run = 0
    for i, below in enumerate((dd < 0).to_numpy()):
        run = run + 1 if below else 0
        out.iloc[i] = run
    return out


def calmar_ratio(df, column=None):
    r = returns(df, column)
    if len(r) < 2:
        return np.nan
    annual = (1 + r).prod() ** (252 / len(r)) - 1
    mdd = abs(drawdown(df, column).min())
    return np.nan if mdd == 0 else annual / mdd


def recovery_factor(df, column=None):
    cum = cumulative_returns(df, column)
    total = cum.iloc[-1] if len(cum) else np.nan
    mdd = abs(max_drawdown(df, column))
    return np.nan if mdd == 0 else total / mdd


def information_ratio(df_stock, df_benchmark, column=None):
    a = _aligned(df_stock, df_benchmark, column)
    if len(a) < 2:
        return np.nan
    active = a.iloc[:, 0] - a.iloc[:, 1]
    te = active.std()
    return np.nan if te == 0 else active.mean() / te


def treynor_ratio(df_stock, df_market, risk_free_rate=0.08, column=None, periods_per_year=252):
    a = _aligned(df_stock, df_market, column)
    if len(a) < 2:
        return np.nan
    excess = a.iloc[:, 0].mean() - risk_free_rate / periods_per_year
    b = beta(df_stock, df_market, column)
    return np.nan if b == 0 or np.isnan(b) else excess / b


def jensen_alpha(df_stock, df_market, risk_free_rate=0.08, column=None, periods_per_year=252):
    a = _aligned(df_stock, df_market, column)
    if len(a) < 2:
        return np.nan
    rf = risk_free_rate / periods_per_year
    b = beta(df_stock, df_market, column)
    if np.isnan(b):
        return np.nan
    return a.iloc[:, 0].mean() - (rf + b * (a.iloc[:, 1].mean() - rf))


def performance_summary(df, risk_free_rate=0.08, column=None):
    cum = cumulative_returns(df, column)
    return {
        "total_return": cum.iloc[-1] if len(cum) else np.nan,
        "annualized_return": annualized_return(df, column),
        "annualized_volatility": annualized_volatility(df, column),
        "sharpe_ratio": sharpe_ratio(df, risk_free_rate, column),
        "sortino_ratio": sortino_ratio(df, risk_free_rate, column),
        "calmar_ratio": calmar_ratio(df, column),
        "max_drawdown": max_drawdown(df, column),
        "win_rate": win_rate(df, column),
        "profit_loss_ratio": profit_loss_ratio(df, column),
        "recovery_factor": recovery_factor(df, column),
    }


# ---------------------------------------------------------------- data

def price_table(n, seed=0, gaps=0.05, start="2015-01-01"):
    """A daily OHLCV table of a random walk; each column has its own gaps
    (single missing values and short runs, the first row included)."""
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.015, n)))
    spread = np.abs(rng.normal(0, 0.01, n)) * close
    high = close + spread * rng.uniform(0, 1, n)
    low = close - spread * rng.uniform(0, 1, n)
    volume = rng.integers(1_000, 1_000_000, n).astype(float)
    df = pd.DataFrame(
        {"Open": close, "High": high, "Low": low, "Close": close, "Volume": volume},
        index=pd.date_range(start, periods=n, freq="D", name="Date"),
    )
    if gaps and n:
        for col in ["High", "Low", "Close", "Volume"]:
            holes = rng.uniform(size=n) < gaps
            runs = np.flatnonzero(rng.uniform(size=n) < gaps / 5)
            for r in runs:
                holes[r : r + 3] = True
            df.loc[holes, col] = np.nan
        df.iloc[0, df.columns.get_loc("Close")] = np.nan
    return df


# ---------------------------------------------------------------- comparison

def assert_same(ours, theirs, rtol=1e-9):
    """Equal results: same type and shape, same labels and names, missing
    values in the same places, numbers within `rtol`. Values that cancel to
    nearly 0 (a typical price next to its own moving average) carry the
    rounding of their operands, so an absolute floor of 1e-12 times the
    largest magnitude in the series applies as well."""
    if isinstance(theirs, tuple):
        assert isinstance(ours, tuple) and len(ours) == len(theirs)
        for a, b in zip(ours, theirs):
            assert_same(a, b, rtol)
    elif isinstance(theirs, dict):
        assert isinstance(ours, dict) and list(ours) == list(theirs)
        for key in theirs:
            assert_same(ours[key], theirs[key], rtol)
    elif isinstance(theirs, pd.DataFrame):
        assert isinstance(ours, pd.DataFrame)
        assert ours.index.equals(theirs.index) and ours.columns.equals(theirs.columns)
        _close(ours.to_numpy(dtype=float), theirs.to_numpy(dtype=float), rtol)
    elif isinstance(theirs, pd.Series):
        assert isinstance(ours, pd.Series)
        assert ours.index.equals(theirs.index)
        assert ours.name == theirs.name
        assert ours.dtype == np.float64
        _close(ours.to_numpy(), theirs.to_numpy(dtype=float), rtol)
    else:
        assert isinstance(ours, float)
        _close(np.array([ours]), np.array([float(theirs)]), rtol)


def _close(a, b, rtol):
    finite = np.abs(b[np.isfinite(b)])
    floor = 1e-12 * finite.max() if finite.size else 0.0
    np.testing.assert_allclose(a, b, rtol=rtol, atol=floor, equal_nan=True)


def record_calls(monkeypatch, module, name):
    """Replace module.name with a wrapper that records the arguments after
    the table and calls the original; returns (original, list of recorded)."""
    seen = []
    original = getattr(module, name)

    def recorder(df, *args):
        seen.append(args)
        return original(df, *args)

    monkeypatch.setattr(module, name, recorder)
    return original, seen
