"""Tour section: statistics, indicators and performance figures of one
end-of-day series.

Fetches the end-of-day feed of OGDC from the portal at ``base_url``, turns it
into a table indexed by time with a "Close" column, and prints the last values
of a few indicators and the performance summary.
"""

from __future__ import annotations

import math

from tarnwick.analysis import indicators, performance, stats
from tarnwick.core.fetchers import fetch_json
from tarnwick.core.parsers import parse_timeseries_eod_json

SYMBOL = "OGDC"


def _number(value: float, pattern: str = "{:>12,.4f}") -> str:
    return f"{'n/a':>12}" if value is None or math.isnan(value) else pattern.format(value)


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + f"\nAnalysis: indicators and performance of {SYMBOL}'s end-of-day series\n" + "=" * 78)
    feed = fetch_json(base_url + "/timeseries/eod/" + SYMBOL, timeout=10.0)
    df = parse_timeseries_eod_json(feed)
    first, last = df.index[0], df.index[-1]
    print(f"{len(df):,} daily rows from {first:%Y-%m-%d} to {last:%Y-%m-%d}; last close {df['Close'].iloc[-1]:,.2f}")

    rows = []
    rows.append(("RSI (14)", indicators.rsi(df).iloc[-1]))
    line, signal, hist = indicators.macd(df)
    rows += [("MACD line (12, 26)", line.iloc[-1]), ("MACD signal (9)", signal.iloc[-1]), ("MACD histogram", hist.iloc[-1])]
    middle, upper, lower = indicators.bollinger_bands(df)
    rows += [("Bollinger upper (20, 2)", upper.iloc[-1]), ("Bollinger middle", middle.iloc[-1]),
             ("Bollinger lower", lower.iloc[-1])]
    rows += [("Moving average (50)", indicators.moving_average(df, 50).iloc[-1])]
    rows += [("Volatility (30 days)", stats.volatility(df).iloc[-1]), ("Daily VaR (5 %)", stats.var(df)),
             ("Daily CVaR (5 %)", stats.cvar(df))]
    print("\nIndicators and statistics (last values):")
    for label, value in rows:
        print(f"  {label:<26}{_number(value)}")
    obv = indicators.obv(df, "Close", "Volume").iloc[-1]
    print(f"  {'On-balance volume':<26}{_number(obv, '{:>16,.0f}')}")

    print("\nPerformance summary (risk-free rate 8 % a year, 252 trading days):")
    for key, value in performance.performance_summary(df).items():
        print(f"  {key:<26}{_number(value)}")
    dd = performance.drawdown_duration(df)
    print(f"  {'longest drawdown (days)':<26}{_number(dd.max(), '{:>12,.0f}')}")
