"""Tour section: price history.

A symbol's intraday ticks and its end-of-day series cut to one month (two
JSON feeds), then six months of daily prices of two symbols from the
portal's historical form: one post per symbol and month, on a thread pool,
each post spaced by the shared fetching layer, with a progress bar.
"""

from __future__ import annotations

import datetime as dt
import time

import pandas as pd

import tarnwick.endpoints.constants as constants
from tarnwick.endpoints.historical import get_multiple_symbols
from tarnwick.endpoints.timeseries import get_history, get_intraday

SYMBOL = "OGDC"
PAIR = ["OGDC", "HUBC"]


def _print(df: pd.DataFrame, rows: int = 4) -> None:
    """The first and last rows under one header."""
    if len(df) <= 2 * rows:
        print(df.to_string())
        return
    lines = pd.concat([df.head(rows), df.tail(rows)]).to_string().splitlines()
    header = len(lines) - 2 * rows
    print("\n".join(lines[: header + rows] + ["..."] + lines[header + rows:]))


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nPrice history: intraday, end of day and the monthly historical form\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url

    ticks = get_intraday(SYMBOL)
    if ticks is None:
        print("the intraday feed could not be read")
    else:
        print(f"\n{SYMBOL} intraday: {len(ticks)} ticks from {ticks.index[0]} to {ticks.index[-1]} (UTC), "
              f"price {ticks['PRICE'].min():.2f} - {ticks['PRICE'].max():.2f}, "
              f"{ticks['VOLUME'].sum():,} shares")
        _print(ticks, 3)

    daily = get_history(SYMBOL, "1mo")
    if daily is None:
        print("the end-of-day feed could not be read")
    else:
        change = (daily["CLOSE"].iloc[-1] / daily["CLOSE"].iloc[0] - 1) * 100
        print(f"\n{SYMBOL} end of day, cut to 1mo: {len(daily)} sessions, close {change:+.2f}% over the window")
        _print(daily)

    end = dt.date.today()
    first = end.replace(day=1)
    for _ in range(5):
        first = (first - dt.timedelta(days=1)).replace(day=1)
    print(f"\nDaily prices of {' and '.join(PAIR)} from {first} to {end} (one post per symbol and month):")
    t0 = time.monotonic()
    history = get_multiple_symbols(PAIR, first.isoformat(), end.isoformat(), show_progress=True)
    took = time.monotonic() - t0
    if history.empty:
        print("no historical prices came back")
        return
    for symbol, rows in history.groupby(level="Symbol"):
        closes = rows["CLOSE"]
        print(f"  {symbol:<6} {len(rows):4d} trading days, close {closes.iloc[0]:,.2f} -> {closes.iloc[-1]:,.2f}, "
              f"high {rows['HIGH'].max():,.2f}, low {rows['LOW'].min():,.2f}")
    print(f"  ({took:.1f} s: the form posts wait for the request spacing)")
    _print(history, 3)
