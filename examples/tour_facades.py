"""Tour section: the facades.

One DOVTicker walks through its members (quote row, quick figures, order
book, price history, company summary, sector peers, dividends,
announcements, snapshot, and an index's members); the market module prints
the index and sector breakdowns; a DOVStream polls the quote table twice.
"""

from __future__ import annotations

import threading

import pandas as pd

import tarnwick
import tarnwick.endpoints.constants as constants
from tarnwick import market

SYMBOL = "OGDC"


def _show(df: pd.DataFrame) -> None:
    with pd.option_context("display.width", 130, "display.max_colwidth", 60, "display.max_columns", 12):
        print(df.to_string())


def _ticker() -> None:
    t = tarnwick.DOVTicker(SYMBOL.lower())
    print(f"\nDOVTicker({SYMBOL.lower()!r}) keeps the symbol {t.symbol!r} and nothing else")

    quick = t.fast_info
    print("\nQuick figures (fast_info)")
    for key, value in quick.items():
        print(f"  {key:<10} {value:,.2f}" if isinstance(value, float) else f"  {key:<10} {value}")

    print("\nOrder book row (orderbook)")
    _show(t.orderbook()[["Bid Volume", "Bid Price", "Offer Price", "Offer Volume"]])

    daily = t.history(period="3mo")
    print(f"\nEnd-of-day series, 3 months (history): {len(daily)} sessions, last three")
    _show(daily.tail(3))
    ticks = t.intraday()
    print(f"Intraday ticks (intraday): {len(ticks)}, last at {ticks.index[-1]}")
    ohlcv = t.get_historical("2025-01-01", "2025-03-31", show_progress=False)
    print(f"Daily OHLCV for the first quarter of 2025 (get_historical): {len(ohlcv)} days, "
          f"high {ohlcv['HIGH'].max():,.2f}, low {ohlcv['LOW'].min():,.2f}")

    info = t.info
    print("\nCompany summary (info): sections " + ", ".join(k for k in info if isinstance(info[k], dict)))
    print(f"  {'Sector':<24} {info.get('Sector')}")
    print(f"  {'Website':<24} {info.get('Profile', {}).get('Website')}")
    for metric, value in list(info.get("Ratios", {}).items())[:2]:
        print(f"  {metric:<24} {value}")

    print("\nSector peers (sector)")
    _show(t.sector())
    dividends = t.dividends()
    if dividends is not None:
        print("\nDividends (dividends)")
        _show(dividends)
    notices = t.announcements()
    print(f"\nAnnouncements (announcements): {len(notices)}, first two")
    _show(notices[["SECTION", "TITLE"]].head(2))
    snap = t.snapshot
    print("\nSnapshot tabs (snapshot): " + ", ".join(f"{tab} ({len(stats)} stats)" for tab, stats in snap.items()))

    members = tarnwick.Ticker("KSE30").constituents()
    print(f"\nIndex members of KSE30 (constituents): {len(members)}, largest weights")
    _show(members.sort_values("IDX WTG %", ascending=False)[["Name", "Current", "IDX WTG %"]].head(5))


def _breakdowns() -> None:
    indices = market.get_indices_breakdown()
    print(f"\nIndex breakdown: {indices['total_indices']} indices, {indices['total_symbols_analyzed']} memberships "
          f"of {indices['unique_symbols']} distinct symbols")
    for code, count, stats in indices["indices"]:
        current = stats.get("current")
        level = f"{current:>12,.2f}" if current is not None else " " * 12
        print(f"  {code:<10} {count:>4} members   level {level}   change {stats.get('percentage_change', 0):+.2f}%")

    sectors = market.get_sector_breakdown()
    print(f"\nSector breakdown: {sectors['total_sectors']} sectors, {sectors['total_companies']} companies; "
          "the eight largest")
    print(f"  {'sector':<40} {'companies':>9} {'adv/dec':>8} {'avg price':>10} {'avg change %':>13}")
    for entry in sectors["sectors"][:8]:
        avg = entry["averages"]
        print(f"  {entry['name']:<40} {entry['company_count']:>9} "
              f"{int(entry['advances']):>4}/{int(entry['declines']):<3} {avg.get('current', float('nan')):>10,.2f} "
              f"{avg.get('change_%', float('nan')):>13.2f}")


def _stream() -> None:
    print("\nA stream of three symbols (one not listed), polling every second, stopped after two polls")
    updates = []
    two = threading.Event()

    def on_update(update):
        updates.append(update)
        if len(updates) >= 2:
            two.set()

    stream = tarnwick.DOVStream(["ogdc", "hbl", "zzzz"], interval=1)
    stream.subscribe(on_update)
    two.wait(30)
    stream.stop()
    for n, update in enumerate(updates[:2], 1):
        print(f"  poll {n} at {update['timestamp']} (delayed {update['delay_minutes']} min): "
              f"available {sorted(update['available_symbols'])}, missing {update['missing_symbols']}")
    if updates:
        _show(updates[-1]["data"][["Current", "Change", "Change %", "Volume"]])


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nFacades: one DOVTicker, market breakdowns and a stream\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url
    constants.QUOTE_SITE_BASE_URL = base_url
    _ticker()
    _breakdowns()
    _stream()
