"""Tour section: the compliant and non-compliant listing tables.

Reads both listing pages from the portal at ``base_url`` (each getter sends
its own request; the tables are then kept in the cache), shows the head of
each table, and prints the compliance summary of all listed companies and the
companies that fail one clause of the listing regulations.
"""

from __future__ import annotations

import pandas as pd

import tarnwick.endpoints.constants as constants
from tarnwick.endpoints.greenroll import get_greenroll, get_sector_summary_from_listings
from tarnwick.endpoints.redroll import get_compliance_summary, get_non_compliant_by_reason, get_redroll

REASON = r"5\.11\.2"


def _number(label: str):
    """Share counts as whole numbers with separators, percentages with 2 decimals."""
    pattern = "{:,.2f}" if "PCT" in label or "PERCENTAGE" in label else "{:,.0f}"
    return lambda x: "-" if pd.isna(x) else pattern.format(x)


def _print(df: pd.DataFrame, columns=None, rows: int = 5) -> None:
    view = df if columns is None else df[[c for c in columns if c in df.columns]]
    numbers = {c: _number(c) for c in view.columns if pd.api.types.is_float_dtype(view[c])}
    with pd.option_context("display.width", 130, "display.max_colwidth", 64):
        print(view.head(rows).to_string(formatters=numbers))


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nListings: compliant and non-compliant companies\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url

    compliant = get_greenroll()
    non_compliant = get_redroll()
    if compliant is None or non_compliant is None:
        print("the listing pages could not be read")
        return
    print(f"\nCompliant listings: {len(compliant)} companies")
    _print(compliant, ["NAME", "SECTOR", "SHARES", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY",
                       "INDEX_MEMBERSHIPS"])
    print(f"\nNon-compliant listings: {len(non_compliant)} companies")
    _print(non_compliant, ["NAME", "SECTOR", "NON_COMPLIANCE", "SHARES", "MARKET_CAP_CATEGORY"])

    print("\nCompliance summary")
    summary = get_compliance_summary()
    _print(summary)

    sectors = get_sector_summary_from_listings()
    if sectors is not None:
        print("\nLargest sectors among the compliant listings")
        _print(sectors[["COMPANIES_COUNT", "AVG_FREE_FLOAT_PCT", "MARKET_CAP_DISTRIBUTION"]], rows=3)

    failing = get_non_compliant_by_reason(REASON)
    count = 0 if failing is None else len(failing)
    print(f"\nCompanies failing clause 5.11.2: {count}"
          + ("" if failing is None else " (" + ", ".join(failing.index[:8]) + ")"))
