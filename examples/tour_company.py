"""Tour section: one company from its portal page and the quote website.

Reads OGDC's quote (the regular market's stats, best bid and ask, market
data), its fundamentals (profile, key people, financials, ratios), its latest
announcements with their links, and its dividend summary and latest
dividends. Each getter reads its page afresh.
"""

from __future__ import annotations

import pandas as pd

import tarnwick.endpoints.constants as constants
from tarnwick.endpoints.announcements import get_announcements
from tarnwick.endpoints.company import get_quote, get_quote_batch
from tarnwick.endpoints.dividends import get_dividend_history, get_dividend_info
from tarnwick.endpoints.firmledger import get_firmledger

SYMBOL = "OGDC"
QUOTE_FIELDS = ["LDCP", "OPEN", "HIGH", "LOW", "VOLUME", "DAY RANGE", "52-WEEK RANGE", "BID_PRICE", "BID_VOLUME",
                "ASK_PRICE", "ASK_VOLUME", "P/E RATIO (TTM)", "MARKET CAP (PKR M)", "FREE FLOAT"]


def _show(df: pd.DataFrame) -> None:
    with pd.option_context("display.width", 130, "display.max_colwidth", 70, "display.max_columns", 20):
        print(df.to_string())


def _field(label: str, value) -> str:
    """Ranges as "low - high", volumes and counts whole, prices with 2 decimals."""
    if isinstance(value, tuple):
        return f"{value[0]:,.2f} - {value[1]:,.2f}"
    if pd.isna(value):
        return "-"
    if "VOLUME" in label:
        return f"{value:,.0f}"
    return f"{value:,.2f}" if isinstance(value, (int, float)) else str(value)


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + f"\nCompany: {SYMBOL} from its portal page and the quote website\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url
    constants.QUOTE_SITE_BASE_URL = base_url

    quote = get_quote(SYMBOL)
    if quote is None:
        print("the company page could not be read")
        return
    row = quote.loc[SYMBOL]
    print(f"\nQuote ({len(quote.columns)} fields; a few of them)")
    for field in QUOTE_FIELDS:
        if field in row.index:
            print(f"  {field:<20} {_field(field, row[field])}")

    batch = get_quote_batch(["PPL", "HUBC", "MARI"])
    print("\nBid and ask of three more companies")
    _show(pd.concat([q for q in batch.values() if q is not None])[["BID_PRICE", "ASK_PRICE", "LDCP"]])

    facts = get_firmledger(SYMBOL)
    if facts is not None:
        facts = facts.loc[SYMBOL]
        print(f"\nFundamentals ({len(facts)} facts)")
        for category in ("Profile", "Governance", "Financials Annual", "Ratios"):
            print(f"  {category}")
            for metric, value in facts.loc[category, "VALUE"].items():
                print(f"    {metric:<26} {value}")

    news = get_announcements(SYMBOL)
    if news is not None and not news.empty:
        print(f"\nLatest announcements ({len(news)} in all)")
        # DATE is the page's text; read as dates only to put the newest first.
        latest = news.reset_index()
        day = pd.to_datetime(latest["DATE"], format="%b %d, %Y")
        latest = latest.loc[day.sort_values(ascending=False, kind="stable").index].head(6)
        _show(latest[["DATE", "SECTION", "TITLE", "PDF_LINK"]].fillna("-").set_index("DATE"))

    summary = get_dividend_info(SYMBOL)
    if summary is not None:
        print("\nDividend summary")
        for label, value in summary.iloc[0].items():
            print(f"  {label:<20} {value}")
    history = get_dividend_history(SYMBOL)
    if history is not None:
        print("\nLatest dividends")
        _show(history.head(4).fillna("-"))
