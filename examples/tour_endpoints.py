"""Tour section: the market-wide and index getters.

Reads the quote table, the top performers, one sector's companies, the
indices overview and one index's detailed metrics from the portal at
``base_url`` through the getters, as a user would.
"""

from __future__ import annotations

import pandas as pd

import tarnwick.endpoints.constants as constants
from tarnwick.endpoints.gaugeboard import get_gaugeboard, get_homepage_gaugeboard
from tarnwick.endpoints.gaugeprobe import get_gaugeprobe
from tarnwick.endpoints.performers import get_top_gainers, get_top_losers
from tarnwick.endpoints.quotewall import get_quotewall, get_symbol_quote
from tarnwick.endpoints.sectors import get_sector_constituents, get_sector_summary

SECTOR = "0820"
INDEX = "KSE100"


def _show(title: str, df, columns=None, rows: int = 6) -> None:
    if df is None:
        print(f"\n{title}: no data")
        return
    print(f"\n{title}: {df.shape[0]} rows x {df.shape[1]} columns, index {df.index.name!r}")
    view = (df if columns is None else df[[c for c in columns if c in df.columns]]).head(rows).copy()
    # A missing text prints as None under pandas 2 and as NaN under pandas 3: shown blank.
    for label in view.columns:
        if pd.api.types.infer_dtype(view[label], skipna=True) == "string":
            view[label] = view[label].fillna("")
    with pd.option_context("display.width", 120, "display.max_columns", 12, "display.max_colwidth", 36):
        print(view.to_string())


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nEndpoints: quotes, performers, sectors and indices through the getters\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url

    quotes = get_quotewall()
    _show("get_quotewall()", quotes, ["Sector", "LDCP", "Current", "Change", "Change %", "Volume", "Tags"])
    print("one symbol, as records:", get_symbol_quote("ogdc", format="json"))

    _show("get_top_gainers()", get_top_gainers(), rows=5)
    _show("get_top_losers()", get_top_losers(), rows=5)

    summary = get_sector_summary(SECTOR)
    name = summary.loc[SECTOR, "SECTOR NAME"] if summary is not None else SECTOR
    _show(f"get_sector_constituents({SECTOR!r}): {name}", get_sector_constituents(SECTOR),
          ["COMPANY_NAME", "LDCP", "CURRENT", "CHANGE", "%CHANGE", "VOLUME", "TAG"], rows=8)

    _show("get_gaugeboard()", get_gaugeboard(), rows=12)
    _show("get_homepage_gaugeboard()", get_homepage_gaugeboard(), ["VALUE", "CHANGE", "CHANGE_RAW", "CHANGE_PERCENT"])
    _show(f"get_gaugeprobe({INDEX!r})", get_gaugeprobe(INDEX), rows=30)
