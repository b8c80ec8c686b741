"""Quote-table parsing: tarnwick.core.parsers.parse_quotewall_html against a
plain-Python implementation of the same steps with the same libraries
(BeautifulSoup "html.parser", pandas' lxml table reader, pd.to_numeric),
measured in the same run on the replay market watch page.

    PYTHONPATH=build/<dir>/pkg python benchmarks/parsing.py

Prints the best time of each over several interleaved rounds and the ratio
ours/reference (at most 1.0 is the target).
"""

from __future__ import annotations

import re
import sys
import time
from io import StringIO
from pathlib import Path

import pandas as pd
from bs4 import BeautifulSoup

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.replay.data import SECTORS  # noqa: E402

import tarnwick.core.utils as utils  # noqa: E402
from tarnwick.core.parsers import parse_quotewall_html  # noqa: E402
from tarnwick.core.symbol_parser import parse_symbol_from_td  # noqa: E402

PAGE = ROOT / "tests" / "replay" / "pages" / "market-watch.html"

COLUMNS = {
    "Symbol": ["Symbol", "SYMBOL", "symbol"],
    "Sector": ["Sector", "SECTOR", "sector"],
    "Listed In": ["Listed In", "Listed In Indices", "Listed In Indices ", "LISTED IN"],
    "LDCP": ["LDCP", "ldcp", "Last Day Closing Price"],
    "Open": ["Open", "OPEN", "open"],
    "High": ["High", "HIGH", "high"],
    "Low": ["Low", "LOW", "low"],
    "Current": ["Current", "CURRENT", "current", "Last", "Price"],
    "Change": ["Change", "CHANGE", "change"],
    "Change %": ["Change %", "Change%", "CHANGE %", "Percent Change", "% Change"],
    "Volume": ["Volume", "VOLUME", "volume", "Vol"],
}
NUMERIC = ["LDCP", "Open", "High", "Low", "Current", "Change", "Change %", "Volume"]
PLACEHOLDERS = {"-", "N/A", "", "nan", "NaN"}
TAGS = re.compile(r"(XD|XR|NC)$", re.IGNORECASE)


def _is_number(text: str) -> bool:
    rest = text.replace(".", "").replace("-", "")
    return bool(text) and bool(rest) and rest.isdigit()


def _cell_number(cell):
    order = cell.get("data-order", "")
    if order:
        try:
            text = str(order).replace(",", "").replace("%", "").strip()
            if _is_number(text):
                return float(text)
        except (ValueError, TypeError, IndexError, KeyError):
            pass
    text = cell.get_text().strip()
    if text and text not in PLACEHOLDERS:
        try:
            text = text.replace(",", "").replace("%", "").strip()
            if _is_number(text):
                return float(text)
        except (ValueError, TypeError, IndexError, KeyError):
            pass
    return None


def _positions(headers):
    lowered = [label.lower() for label in NUMERIC]
    out = {}
    for label, low in zip(NUMERIC, lowered):
        at = next((i for i, h in enumerate(headers) if h == low), None)
        if at is None:
            at = next((i for i, h in enumerate(headers)
                       if h and h not in lowered and (low in h or h in low)), None)
        if at is not None:
            out[label] = at
    return out


def reference_parse_quotewall_html(html: str) -> pd.DataFrame:
    soup = BeautifulSoup(html, "html.parser")
    tables = pd.read_html(StringIO(html), flavor="lxml", converters={h: str for h in COLUMNS["Sector"]})
    if not tables:
        return pd.DataFrame()
    df = tables[0].copy()
    df.columns = [str(c).strip() for c in df.columns]
    for std, texts in COLUMNS.items():
        if std in df.columns:
            continue
        for text in texts:
            if text in df.columns:
                df = df.rename(columns={text: std})
                break
    present = [c for c in COLUMNS if c in df.columns]
    if present:
        df = df[present].copy()

    table = soup.find("table") if "Symbol" in df.columns else None
    if table is not None:
        symbols, tags = [], []
        for tr in table.find_all("tr")[1:]:
            td = tr.find("td")
            if td is None:
                continue
            res = parse_symbol_from_td(td)
            symbols.append(res["symbol"])
            tags.append(",".join(res["tags"]) if res["tags"] else "")
        if symbols and len(symbols) == len(df):
            df["Symbol"] = symbols
            df["Tags"] = tags
        else:
            df["Symbol"] = df["Symbol"].map(
                lambda s: s if pd.isna(s) else TAGS.sub("", str(s)).strip().upper())

    if "Sector" in df.columns:
        from tarnwick.core.utils import get_sector_code_to_name_map

        sector_map = get_sector_code_to_name_map()

        def map_sector_code(code):
            if pd.isna(code) or code == "":
                return ""
            text = str(code).strip()
            if text and text.isdigit() and text in sector_map:
                return sector_map[text]
            return text

        df["Sector"] = df["Sector"].map(map_sector_code)

    if table is not None and not df.empty:
        rows = table.find_all("tr")
        if rows and len(rows) - 1 == len(df):
            headers = [c.get_text(strip=True).lower() for c in rows[0].find_all(["th", "td"])]
            positions = {k: v for k, v in _positions(headers).items() if k in df.columns}
            for label in positions:
                df[label] = df[label].astype(object)
            columns = {label: df.columns.get_loc(label) for label in positions}
            for r, tr in enumerate(rows[1:]):
                cells = tr.find_all("td")
                for label, at in positions.items():
                    if at >= len(cells):
                        continue
                    value = _cell_number(cells[at])
                    if value is not None:
                        df.iat[r, columns[label]] = value

    for col in ["LDCP", "Open", "High", "Low", "Current", "Change"]:
        if col in df.columns:
            df[col] = pd.to_numeric(df[col].astype(str).str.replace(",", "", regex=False), errors="coerce")
    if "Change %" in df.columns:
        df["Change %"] = pd.to_numeric(df["Change %"].astype(str).str.replace("%", "", regex=False), errors="coerce")
    if "Volume" in df.columns:
        df["Volume"] = pd.to_numeric(df["Volume"].astype(str).str.replace(",", "", regex=False), errors="coerce")
    if "Listed In" in df.columns:
        df["Listed In"] = df["Listed In"].fillna("").astype(str).map(
            lambda t: [p.strip() for p in t.split(",") if p.strip()] if t else [])
    if "Sector" in df.columns:
        df["Sector"] = df["Sector"].fillna("")
    if "Symbol" in df.columns:
        df["Symbol"] = df["Symbol"].map(lambda s: s if pd.isna(s) else str(s).upper().strip())
        df = df.set_index("Symbol")
    if not df.empty:
        keep = [not (pd.isna(k) or k == "") for k in df.index]
        df = df[keep]
    return df


def _once(fn, html: str) -> float:
    text = html.encode().decode()  # a text object of its own: a real parse, never the kept last table
    t0 = time.perf_counter()
    fn(text)
    return time.perf_counter() - t0


def main(rounds: int = 7) -> float:
    utils.get_sector_code_to_name_map = lambda: dict(SECTORS)
    html = PAGE.read_text(encoding="utf-8")
    ours_df = parse_quotewall_html(html)
    ref_df = reference_parse_quotewall_html(html)
    pd.testing.assert_frame_equal(ours_df, ref_df, check_dtype=False)

    ours, ref = [], []
    for _ in range(rounds):  # interleaved, so drifts of the machine hit both alike
        ours.append(_once(parse_quotewall_html, html))
        ref.append(_once(reference_parse_quotewall_html, html))
    o, r = min(ours), min(ref)
    ratio = o / r
    print(f"parse_quotewall_html on {len(ours_df)} rows ({len(html) // 1024} KiB page)")
    print(f"  tarnwick (C++)      {o * 1000:8.1f} ms")
    print(f"  reference (Python)  {r * 1000:8.1f} ms")
    print(f"  ratio ours/reference {ratio:.3f}")
    return ratio


if __name__ == "__main__":
    main()
