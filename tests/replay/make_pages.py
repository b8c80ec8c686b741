"""Writes the replay portal's pages from the made-up market in ``data.py``.

Run ``python -m tests.replay.make_pages`` after changing the market or the
markup; the written pages are committed, so the tests never need this step.
"""

from __future__ import annotations

import random
from pathlib import Path

from tests.replay.data import INDICES, SECTORS, STOCKS

PAGES = Path(__file__).resolve().parent / "pages"


def _write(rel: str, text: str) -> None:
    path = PAGES / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def _doc(title: str, body: str) -> str:
    return (
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title
        + "</title></head>\n<body>\n" + body + "\n</body>\n</html>\n"
    )


def indices_page() -> str:
    rng = random.Random(7)
    rows = []
    for code in INDICES:
        current = round(rng.uniform(5_000, 170_000), 2)
        change = round(current * rng.uniform(-0.02, 0.02), 2)
        high = round(current + abs(change) * 0.6, 2)
        low = round(current - abs(change) * 0.7, 2)
        pct = round(change / (current - change) * 100, 2)
        rows.append(
            f'<tr><td><a href="/indices/{code}"><b>{code}</b></a></td>'
            f'<td data-order="{high}">{high:,.2f}</td><td data-order="{low}">{low:,.2f}</td>'
            f'<td data-order="{current}">{current:,.2f}</td><td data-order="{change}">{change:,.2f}</td>'
            f'<td data-order="{pct}">{pct:.2f}%</td></tr>'
        )
    table = (
        '<table class="tbl"><thead><tr><th>Index</th><th>High</th><th>Low</th><th>Current</th>'
        "<th>Change</th><th>% Change</th></tr></thead>\n<tbody>\n" + "\n".join(rows) + "\n</tbody></table>"
    )
    return _doc("Indices", table)


def sector_summary_page() -> str:
    rng = random.Random(11)
    rows = []
    for code, name in SECTORS.items():
        adv, dec, unch = rng.randint(0, 20), rng.randint(0, 20), rng.randint(0, 8)
        turnover = rng.randint(10_000, 90_000_000)
        cap = round(rng.uniform(1, 2_500), 2)
        rows.append(
            f"<tr><td>{code}</td><td>{name}</td><td>{adv}</td><td>{dec}</td><td>{unch}</td>"
            f"<td>{turnover:,}</td><td>{cap:,.2f}</td></tr>"
        )
    table = (
        '<table class="tbl"><thead><tr><th>Sector Code</th><th>Sector Name</th><th>Advance</th>'
        "<th>Decline</th><th>Unchange</th><th>Turnover</th><th>Market Cap (B)</th></tr></thead>\n<tbody>\n"
        + "\n".join(rows) + "\n</tbody></table>"
    )
    return _doc("Sector Summary", table)


def main() -> None:
    _write("indices.html", indices_page())
    _write("sector-summary/sectorwise.html", sector_summary_page())


if __name__ == "__main__":
    main()
