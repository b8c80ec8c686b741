"""Hostile pages: the cost of a page with an absurd span or with many
unclosed table tags, as a ratio against the same page without the fault,
measured in the same run through the public parsers and getters.

    python benchmarks/hostile_pages.py

Spans are held to the page before the table reader expands them, and nested
tables are walked once, so every ratio stays near 1 (the span pages lay out
the rows the span really covers, so theirs grow with the page, not past it).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from loguru import logger  # noqa: E402

from tests.replay.server import ReplayPortal, _page  # noqa: E402

import tarnwick.core.utils as utils  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.parsers import parse_performers_html, parse_quotewall_html  # noqa: E402
from tarnwick.endpoints import constants, dividends, sectors  # noqa: E402
from tests.replay.data import SECTORS  # noqa: E402

PAGES = ROOT / "tests" / "replay" / "pages"
ONE_ROW = "<table><tr><th>Symbol</th><th>LDCP</th></tr><tr><td{}>OGDC</td><td>1</td></tr></table>"


def first_body_cell(html: str, attrs: str) -> str:
    at = html.index("<td", html.index("<tbody"))
    return html[:at] + f"<td {attrs}" + html[at + 3:]


def unclosed(html: str, n: int) -> str:
    at = html.index("<table")
    return html[:at] + "<table>" * n + html[at:]


def best(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(rounds: int = 3) -> None:
    logger.remove()
    utils.get_sector_code_to_name_map = lambda: dict(SECTORS)
    market = (PAGES / "market-watch.html").read_text(encoding="utf-8")
    performers = (PAGES / "performers.html").read_text(encoding="utf-8")

    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = constants.QUOTE_SITE_BASE_URL = portal.start()
    fetchers._MIN_REQUEST_INTERVAL = 0.0

    def getter_on(path: str, body: str, getter):
        """A call of the getter with the replay portal answering `body` at `path`."""
        def call():
            cache.cache_clear()
            portal.fault(path, body=body.encode())
            getter()
        return call

    cases = [
        ("market page, one td rowspan=65534 colspan=1000",
         lambda: parse_quotewall_html(first_body_cell(market, 'rowspan="65534" colspan="1000"')),
         lambda: parse_quotewall_html(market.encode().decode())),  # a new text: a real parse
        ("one-row table, rowspan=100000",
         lambda: parse_quotewall_html(ONE_ROW.format(' rowspan="100000"')),
         lambda: parse_quotewall_html(ONE_ROW.format(""))),
    ]
    for n in (1000, 4000):
        page = unclosed(performers, n)
        cases.append((f"performers page, {n} unclosed <table>",
                      lambda page=page: parse_performers_html(page), lambda: parse_performers_html(performers)))
    getters = [
        ("dividend history", "/quote/dov/OGDC/dividend/", lambda: dividends.get_dividend_history("OGDC")),
        # no such sector: every table is searched
        ("sector constituents", "/sector-summary/sectorwise", lambda: sectors.get_sector_constituents("0899")),
    ]
    for name, path, getter in getters:
        plain = _page(path)[0].decode("utf-8")
        for n in (1000, 4000):
            cases.append((f"{name}, {n} unclosed <table>",
                          getter_on(path, unclosed(plain, n), getter), getter_on(path, plain, getter)))

    print(f"{'page':52s} {'hostile':>10s} {'plain':>10s} {'ratio':>8s}")
    try:
        for name, hostile, plain in cases:
            h, p = best(hostile, rounds), best(plain, rounds)
            print(f"{name:52s} {h * 1000:8.1f}ms {p * 1000:8.1f}ms {h / p:8.2f}")
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
