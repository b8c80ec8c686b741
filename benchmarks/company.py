"""Company and listings benchmarks, each against a reference measured in the
same run on the replay portal's pages.

Combined listings: tarnwick.endpoints.redroll.get_all_listings_combined
answered from a warm cache against a plain pandas concat of the same two
listing tables; and the build of the combined table from the two stored
listing tables against the same steps written in pandas (copy, mark, align,
concat, sort, normalise).

Company quote: tarnwick.endpoints.company.get_quote reading a company page
already fetched (its page fetcher replaced by a parse of the stored text)
against the bare BeautifulSoup parse of the same page. The getter parses the
page too, so its ratio is 1 plus what reading the quote adds.

    PYTHONPATH=build/<dir>/pkg python benchmarks/company.py

Prints the best time of each over interleaved rounds and the ratio
ours/reference (at most 1.0 is the target of the listings figures).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bs4 import BeautifulSoup  # noqa: E402

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.utils import beautify_dataframe  # noqa: E402
from tarnwick.endpoints import company  # noqa: E402
from tarnwick.endpoints.greenroll import get_greenroll  # noqa: E402
from tarnwick.endpoints.redroll import get_all_listings_combined, get_redroll  # noqa: E402


def _best(fn, rounds: int, inner: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def _report(title: str, ours: float, ref: float, reference: str = "pandas") -> float:
    ratio = ours / ref
    print(title)
    print(f"  {'tarnwick (C++)':<26} {ours * 1e6:10.1f} us")
    print(f"  {'reference (' + reference + ')':<26} {ref * 1e6:10.1f} us")
    print(f"  ratio ours/reference {ratio:.3f}")
    return ratio


def reference_combined(green: pd.DataFrame, red: pd.DataFrame) -> pd.DataFrame:
    """The combined view's steps in plain pandas."""
    g, r = green.copy(), red.copy()
    g["COMPLIANCE_STATUS"] = "Compliant"
    g["NON_COMPLIANCE"] = None
    for label in r.columns:
        if label not in g.columns:
            g[label] = None
    for label in g.columns:
        if label not in r.columns:
            r[label] = None
    combined = pd.concat([g, r[list(g.columns)]]).sort_index(kind="mergesort")
    return beautify_dataframe(combined)


def combined_listings(rounds: int = 7) -> tuple:
    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = portal.start()
    try:
        cache.cache_clear()
        green, red = get_greenroll(), get_redroll()  # the two listing tables, now stored
        combined = get_all_listings_combined()
    finally:
        portal.stop()
    pd.testing.assert_frame_equal(combined, reference_combined(green, red))

    # From a warm cache: the stored combined table.
    warm = _report(f"get_all_listings_combined from a warm cache ({len(combined)} rows) vs pd.concat of the two tables",
                   _best(get_all_listings_combined, rounds, 200), _best(lambda: pd.concat([green, red]), rounds, 200))

    # The build itself, from the two stored listing tables.
    def build():
        cache.set_cached_combined_listings(None)  # a stored None reads as "nothing stored"
        return get_all_listings_combined()

    built = _report("combined table built from the two stored listing tables vs the same steps in pandas",
                    _best(build, rounds, 20), _best(lambda: reference_combined(green, red), rounds, 20))
    return warm, built


def company_quote(symbol: str = "OGDC", rounds: int = 7) -> float:
    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = portal.start()
    try:
        text = fetchers.fetch_html(constants.get_company_url(symbol), timeout=30.0)
    finally:
        portal.stop()

    def parsed(url):
        return BeautifulSoup(text, "html.parser")

    real = company.get_html
    company.get_html = parsed
    try:
        quote = company.get_quote(symbol)
        assert quote is not None and list(quote.index) == [symbol]
        ours = _best(lambda: company.get_quote(symbol), rounds, 20)
    finally:
        company.get_html = real
    ref = _best(lambda: BeautifulSoup(text, "html.parser"), rounds, 20)
    return _report(f"get_quote from a fetched company page ({len(text):,} characters, {len(quote.columns)} fields) "
                   "vs the bare BeautifulSoup parse", ours, ref, reference="BeautifulSoup")


def main() -> None:
    combined_listings()
    company_quote()


if __name__ == "__main__":
    main()
