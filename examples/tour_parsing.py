"""Tour section: portal pages parsed into tables.

Fetches the market watch, the sector summary and one index's constituents
from the portal at ``base_url`` with ``fetch_html`` and shows each parsed
table's shape and first rows.
"""

from __future__ import annotations

import pandas as pd

import tarnwick.endpoints.constants as constants
from tarnwick.core.fetchers import fetch_html
from tarnwick.core.parsers import (
    parse_index_constituents_html,
    parse_quotewall_html,
    parse_sector_summary_html,
)

INDEX = "KSE30"


def _show(title: str, df: pd.DataFrame, columns=None) -> None:
    print(f"\n{title}: {df.shape[0]} rows x {df.shape[1]} columns, index {df.index.name!r}")
    view = df if columns is None else df[[c for c in columns if c in df.columns]]
    with pd.option_context("display.width", 120, "display.max_columns", 12, "display.max_colwidth", 32):
        print(view.head(8).to_string())


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nParsing: market watch, sector summary and index constituents\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url  # the sector names come from the same portal

    quotes = parse_quotewall_html(fetch_html(constants.QUOTEWALL_URL, timeout=30.0, ttl=30))
    _show("Market watch (QuoteTableFrame)", quotes,
          ["Sector", "Listed In", "LDCP", "Current", "Change", "Change %", "Volume", "Tags"])
    tagged = quotes[quotes["Tags"] != ""]
    print(f"symbols with tag markers: {len(tagged)} (e.g. {', '.join(f'{s} [{t}]' for s, t in tagged['Tags'].head(3).items())})")

    sectors = parse_sector_summary_html(fetch_html(constants.SECTOR_SUMMARY_URL, timeout=30.0, ttl=300))
    _show("Sector summary (SectorSummaryFrame)", sectors)

    members = parse_index_constituents_html(fetch_html(constants.get_index_url(INDEX), timeout=30.0, ttl=300))
    _show(f"{INDEX} constituents (IndexConstituentsFrame)", members,
          ["Name", "Current", "Change %", "IDX WTG %", "IDX Point", "Volume"])
    print(f"weights add up to {members['IDX WTG %'].sum():.2f} %")
