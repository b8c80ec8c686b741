"""Near misses: one cell of a portal page holding a long text that almost
matches a pattern its reader applies, against the same page with a text of
the same length that reads plainly, measured in the same run through the
public getters over the replay portal (and the module readers that have no
getter of their own).

    python benchmarks/near_misses.py [--only NAME,...] [--n 8000,16000,32000] [--rounds 3]

Cases (--only picks some by the name before the colon; all by default):

  performers-percent  get_performers(): the first change cell "(" and N
                      digits, no "%)" (plain: the same digits closed by "%)").
  performers-tags     get_performers(): the first change cell N "<" (written
                      "&lt;", no ">" after them; plain: "<b>" repeated).
  change-split        performers._parse_performers_html on the performers
                      page: the first change cell "(" and N digits.
  tile-percent        get_homepage_gaugeboard(): the first percentage tile
                      "(" and N digits (plain: closed by "%)").
  stats-range         get_snapshot("OGDC"): the circuit-breaker value N digits
                      then "-x" (plain: N letters then "-x").
  listing-sector      get_greenroll(): the first sector cell two words with N
                      blanks between them (plain: N letters between them).

Each page is served by the replay portal with the one cell rewritten; the
time is the best of --rounds calls (one call when a call takes over 2 s). The
ratio is near-miss time / plain time at the same N: a reader whose cost
follows its text keeps it near 1 at every N, one that rescans the text from
every position doubles it with each doubling of N.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import pandas as pd  # noqa: E402
from bs4 import BeautifulSoup  # noqa: E402
from loguru import logger  # noqa: E402

from tests.replay.data import SECTORS  # noqa: E402
from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.core.utils as utils  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.endpoints import constants, gaugeboard, greenroll, performers, snapshot  # noqa: E402

SLOW_CALL = 2.0  # seconds: a call slower than this is not repeated


def first(pattern: str, text: str):
    """Replaces the first match of `pattern` (its group 1 kept, group 2
    replaced) by `text`: a rewrite for the portal's pages."""
    rx = re.compile(pattern)

    def rewrite(html: str) -> str:
        out, hits = rx.subn(lambda m: m.group(1) + text, html, count=1)
        rewrite.hits += hits
        return out

    rewrite.hits = 0
    return rewrite


CHANGE_CELL = r'(change__text--\w+">)([^<]*)'
TILE_PERCENT = r'(topIndices__item__changep">)([^<]*)'
BREAKER = r'(Circuit Breaker</div><div class="stats_value">)([^<]*)'
SECTOR = r"(</a></td><td>[^<]*</td><td>)([^<]*)"


def change_split(portal_url: str):
    page = fetchers.fetch_html(portal_url + "/performers")
    return performers._parse_performers_html(BeautifulSoup(page, "html.parser"), "active")


# name: (getter, rewrite pattern, near-miss text, plain text) for a length N
CASES = {
    "performers-percent": (lambda url: performers.get_performers(), CHANGE_CELL,
                           lambda n: "(" + "1" * n, lambda n: "(" + "1" * n + "%)"),
    "performers-tags": (lambda url: performers.get_performers(), CHANGE_CELL,
                        lambda n: "&lt;" * n, lambda n: "&lt;b&gt;" * (n // 3)),
    "change-split": (change_split, CHANGE_CELL, lambda n: "(" + "1" * n, lambda n: "(" + "1" * n + "%)"),
    "tile-percent": (lambda url: gaugeboard.get_homepage_gaugeboard(), TILE_PERCENT,
                     lambda n: "(" + "1" * n, lambda n: "(" + "1" * n + "%)"),
    "stats-range": (lambda url: snapshot.get_snapshot("OGDC"), BREAKER,
                    lambda n: "1" * n + "-x", lambda n: "x" * n + "-x"),
    "listing-sector": (lambda url: greenroll.get_greenroll(), SECTOR,
                       lambda n: "OIL" + " " * n + "GAS", lambda n: "OIL" + "x" * n + "GAS"),
}


def timed(call, rounds: int) -> float:
    times: list[float] = []
    while len(times) < rounds and (not times or times[-1] <= SLOW_CALL):
        cache.cache_clear()
        t0 = time.perf_counter()
        answer = call()
        times.append(time.perf_counter() - t0)
        if answer is None:
            raise RuntimeError("the getter answered None")
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--n", default="8000,16000,32000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    names = [n for n in args.only.split(",") if n]
    unknown = [n for n in names if n not in CASES]
    if unknown:
        parser.error(f"unknown case(s): {', '.join(unknown)}")
    sizes = [int(s) for s in args.n.split(",")]

    logger.remove()
    utils.get_sector_code_to_name_map = lambda: dict(SECTORS)
    portal = ReplayPortal()
    url = portal.start()
    constants.PORTAL_BASE_URL = constants.QUOTE_SITE_BASE_URL = url
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    print(f"pandas {pd.__version__}, Python {sys.version.split()[0]}")
    print(f"{'case':20s} {'N':>7s} {'plain s':>9s} {'near miss s':>12s} {'ratio':>8s}")
    try:
        for name in names:
            getter, pattern, near, plain = CASES[name]
            portal.rewrite(None)
            timed(lambda: getter(url), 1)  # the first call pays for loading what the getter uses
            for n in sizes:
                row = []
                for text in (plain(n), near(n)):
                    rewrite = first(pattern, text)
                    portal.rewrite(rewrite)
                    row.append(timed(lambda: getter(url), args.rounds))
                    if not rewrite.hits:
                        raise RuntimeError(f"{name}: no page held the cell to rewrite")
                print(f"{name:20s} {n:7d} {row[0]:9.3f} {row[1]:12.3f} {row[1] / row[0]:8.2f}", flush=True)
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
