"""A tour of tarnwick against the local replay portal (``make demo``).

Starts the replay portal on 127.0.0.1, points the library at it with one
assignment, and runs each section of the tour.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import fetchers  # noqa: E402


def banner(title: str) -> None:
    print("\n" + "=" * 78 + "\n" + title + "\n" + "=" * 78)


def fetching(base: str) -> None:
    banner("Fetching: a page, a feed and a form post through the shared session")
    t0 = time.monotonic()
    page = fetchers.fetch_html(constants.QUOTEWALL_URL, timeout=30.0, ttl=30)
    t1 = time.monotonic()
    feed = fetchers.fetch_json(constants.get_timeseries_eod_url("OGDC"), timeout=10.0, ttl=3600)
    t2 = time.monotonic()
    month = fetchers.fetch_post(constants.HISTORICAL_URL, {"month": 3, "year": 2024, "symbol": "OGDC"}, timeout=30.0)
    t3 = time.monotonic()
    again = fetchers.fetch_html(constants.QUOTEWALL_URL, timeout=30.0, ttl=30)
    t4 = time.monotonic()
    print(f"market watch page : {len(page):>9,} characters   ({t1 - t0:.3f} s, first request: no wait)")
    rows = feed.get("data", []) if isinstance(feed, dict) else []
    print(f"end-of-day feed   : {len(rows):>9,} rows         ({t2 - t1:.3f} s, spaced after the page)")
    print(f"historical form   : {month.count('<tr>') - 1:>9,} trading days ({t3 - t2:.3f} s, spaced again)")
    print(f"cached page again : {len(again):>9,} characters   ({(t4 - t3) * 1e6:.0f} us, from the cache, no request)")
    print(f"request spacing   : at least {fetchers._MIN_REQUEST_INTERVAL} s between request starts")


def main() -> None:
    portal = ReplayPortal()
    base = portal.start()
    constants.PORTAL_BASE_URL = base
    constants.QUOTE_SITE_BASE_URL = base
    print(f"replay portal at {base}")
    try:
        fetching(base)
        # Sections in tour order; a section whose module is absent is skipped.
        for name in (
            "tour_parsing",
            "tour_endpoints",
            "tour_history",
            "tour_company",
            "tour_listings",
            "tour_facades",
            "tour_analysis",
            "tour_insights",
            "tour_charts",
        ):
            try:
                section = __import__(name)
            except ModuleNotFoundError as e:
                if e.name != name:
                    raise
                continue
            section.run(base)
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
