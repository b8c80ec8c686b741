"""Page parsers: the replay portal's pages end to end, header variants, the
cell-level rules (numeric refill, sector codes, change cells, tag fallbacks)
and the empty and malformed inputs."""

from __future__ import annotations

import html
import json
import math
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tarnwick.core import parsers as P
from tests.replay import make_pages
from tests.replay.data import BY_SYMBOL, INDICES, SECTORS, STOCKS
from tests.util import is_text_column, missing_as_none

PAGES = Path(__file__).resolve().parents[1] / "replay" / "pages"

HTML_PARSERS = ["parse_quotewall_html", "parse_performers_html", "parse_sector_summary_html",
                "parse_index_constituents_html", "parse_bidladder_html"]
JSON_PARSERS = ["parse_performers_json", "parse_timeseries_intraday_json", "parse_timeseries_eod_json"]

QUOTE_NUMBERS = [("LDCP", "ldcp"), ("Open", "open"), ("High", "high"), ("Low", "low"), ("Current", "current"),
                 ("Change", "change"), ("Change %", "change_pct"), ("Volume", "volume")]


def page(rel: str) -> str:
    return (PAGES / rel).read_text(encoding="utf-8")


def table(head, rows, attrs="") -> str:
    """A small page: one table, header cells then data rows (each a list of
    raw cell markups, `td` or `th`, or plain texts)."""
    th = "".join(f"<th>{h}</th>" for h in head)
    body = "".join("<tr>" + "".join(c if c.startswith(("<td", "<th")) else f"<td>{c}</td>" for c in r) + "</tr>"
                   for r in rows)
    return f"<html><body><table{attrs}><thead><tr>{th}</tr></thead><tbody>{body}</tbody></table></body></html>"


@pytest.fixture
def sector_map(monkeypatch):
    """The sector map without the network: the made-up market's sectors."""
    import tarnwick.core.utils as utils

    mapping = dict(SECTORS)
    monkeypatch.setattr(utils, "get_sector_code_to_name_map", lambda: mapping)
    return mapping


def fetch(portal, path: str) -> str:
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    return fetch_html(constants.portal_url(path))


def labels(index) -> list:
    return [None if (isinstance(x, float) and math.isnan(x)) else x for x in index]


# ---------------------------------------------------------------------------
# Argument rules


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("name", HTML_PARSERS)
@pytest.mark.parametrize("value, message", [
    (None, "Argument 'html' has incorrect type (expected str, got NoneType)"),
    (b"<table></table>", "Argument 'html' has incorrect type (expected str, got bytes)"),
    (StrSub("<table></table>"), "Argument 'html' has incorrect type (expected str, got StrSub). "
                                "Note that subclasses of built-in types are rejected."),
])
def test_html_parsers_take_exactly_text(name, value, message):
    with pytest.raises(TypeError) as e:
        getattr(P, name)(value)
    assert str(e.value) == message


@pytest.mark.parametrize("name", JSON_PARSERS)
@pytest.mark.parametrize("value, message", [
    (None, "Argument 'payload' has incorrect type (expected dict, got NoneType)"),
    ([], "Argument 'payload' has incorrect type (expected dict, got list)"),
    (DictSub(data=[]), "Argument 'payload' has incorrect type (expected dict, got DictSub). "
                       "Note that subclasses of built-in types are rejected."),
])
def test_json_parsers_take_exactly_a_dict(name, value, message):
    with pytest.raises(TypeError) as e:
        getattr(P, name)(value)
    assert str(e.value) == message


@pytest.mark.parametrize("name, arg", [(n, "html") for n in HTML_PARSERS] + [(n, "payload") for n in JSON_PARSERS])
def test_parsers_have_one_argument_by_position_or_name(name, arg):
    fn = getattr(P, name)
    value = "<table><tr><td> </td></tr></table>" if arg == "html" else {}
    fn(**{arg: value})  # by keyword
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        fn(value, value)
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        fn(text=value)
    with pytest.raises(TypeError, match=f"multiple values for argument '{arg}'"):
        fn(value, **{arg: value})
    with pytest.raises(TypeError):
        fn()


@pytest.mark.parametrize("name, rel, part, text_columns", [
    ("parse_quotewall_html", "market-watch.html", None, ["Sector", "Tags"]),
    ("parse_performers_html", "performers.html", "top_active", ["Tag"]),
    ("parse_sector_summary_html", "sector-summary/sectorwise.html", None, ["Sector Name"]),
    ("parse_index_constituents_html", "indices/KSE30.html", None, ["Name"]),
    ("parse_bidladder_html", "trading-board/REG/main.html", None, ["Name", "Tag"]),
])
def test_text_columns_and_row_labels_use_the_text_type_of_pandas(sector_map, name, rel, part, text_columns):
    df = getattr(P, name)(page(rel))
    if part:
        df = df[part]
    assert len(df) > 0
    for label in text_columns:
        assert is_text_column(df[label]), label
    assert is_text_column(df.index.to_series())


def test_num_coerces_unreadable_values():
    out = P._num(pd.Series(["1.5", "x", None, "7"]))
    assert out.tolist()[0] == 1.5 and out.tolist()[3] == 7
    assert out.isna().tolist() == [False, True, True, False]


# ---------------------------------------------------------------------------
# Quote table


def test_quotewall_replay_page_end_to_end(portal):
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    df = P.parse_quotewall_html(fetch_html(constants.QUOTEWALL_URL))
    assert df.index.name == "Symbol"
    assert list(df.columns) == ["Sector", "Listed In", "LDCP", "Open", "High", "Low", "Current", "Change",
                                "Change %", "Volume", "Tags"]
    assert list(df.index) == [s["symbol"] for s in STOCKS]
    for col, _ in QUOTE_NUMBERS:
        assert df[col].dtype == np.float64
    for sym, row in df.iterrows():
        s = BY_SYMBOL[sym]
        # Every number as the data says, whether the cell carried it in
        # "data-order", only as text with thousands separators, or with a
        # "data-order" of "-".
        assert [row[c] for c, _ in QUOTE_NUMBERS] == [s[k] for _, k in QUOTE_NUMBERS], sym
        assert row["Tags"] == ",".join(s["tags"])
        assert row["Sector"] == SECTORS[s["sector"]]
        assert row["Listed In"] == s["listed_in"]
    # the sector map was read from the replay portal's sector page
    assert portal.requests_to("/sector-summary/sectorwise")


def test_quotewall_capital_headers_without_percentage(sector_map):
    df = P.parse_quotewall_html(page("variants/market-watch-caps.html"))
    assert list(df.columns) == ["Sector", "Listed In", "LDCP", "Open", "High", "Low", "Current", "Change",
                                "Volume", "Tags"]
    assert list(df.index) == [s["symbol"] for s in make_pages.VARIANT_STOCKS]
    assert df["Volume"].tolist() == [s["volume"] for s in make_pages.VARIANT_STOCKS]


def test_quotewall_alternative_headers_pair_each_number_with_its_own_column(sector_map):
    # "% Change" stands before "Change": each label keeps its own cells.
    df = P.parse_quotewall_html(page("variants/market-watch-alt.html"))
    stocks = make_pages.VARIANT_STOCKS
    assert list(df.columns) == ["Sector", "Listed In", "LDCP", "Open", "High", "Low", "Current", "Change",
                                "Change %", "Volume", "Tags"]
    for col, key in QUOTE_NUMBERS:
        assert df[col].tolist() == [s[key] for s in stocks], col


def test_quotewall_hidden_template_row_falls_back_to_reader_symbols(sector_map):
    # The markup has one more data row than the table reader: the symbol cells
    # are not used (no "Tags") and the trailing tag text is stripped instead.
    df = P.parse_quotewall_html(page("variants/market-watch-hidden-row.html"))
    stocks = make_pages.VARIANT_STOCKS
    assert "Tags" not in df.columns
    expected = [" ".join([s["symbol"], *s["tags"][:-1]]) for s in stocks]
    assert list(df.index) == expected
    assert "TEMPLATE" not in df.index
    assert df["Change %"].tolist() == [s["change_pct"] for s in stocks]


QUOTE_HEAD = ["Symbol", "LDCP", "Change", "Change %"]


@pytest.mark.parametrize("head, cells, expected", [
    # exact header match wins over containment ("change" is inside "change %")
    (["Symbol", "LDCP", "Change %", "Change"],
     ['<td data-order="1">9</td>', '<td data-order="2">9%</td>', '<td data-order="3">9</td>'],
     {"LDCP": 1.0, "Change %": 2.0, "Change": 3.0}),
    # "% Change" names "Change %": its own cells feed it, "data-order" first
    (["Symbol", "LDCP", "Change", "% Change"],
     ['<td data-order="1">9</td>', '<td data-order="3">9</td>', '<td data-order="77">2.5%</td>'],
     {"LDCP": 1.0, "Change": 3.0, "Change %": 77.0}),
    # a header that only contains a label's word does not feed it when another names it
    (["Symbol", "Avg Volume (30d)", "Vol"], ['<td data-order="500">500</td>', '<td data-order="7">7</td>'],
     {"Volume": 7.0}),
    (["Symbol", "Volume (30d avg)", "Volume"], ['<td data-order="500">500</td>', '<td data-order="7">7</td>'],
     {"Volume": 7.0}),
    # an empty header never matches a label
    (["Symbol", "", "LDCP"], ['<td data-order="5">x</td>', '<td data-order="1">9</td>'], {"LDCP": 1.0}),
    # data-order with separators and a percent sign; "-" falls back to the text
    (["Symbol", "LDCP", "Change %"], ['<td data-order="1,234.5">0</td>', '<td data-order="-">-2.5%</td>'],
     {"LDCP": 1234.5, "Change %": -2.5}),
    # neither attribute nor text a number: missing
    (["Symbol", "LDCP", "Change"], ['<td>N/A</td>', '<td data-order="1.2.3">-</td>'],
     {"LDCP": None, "Change": None}),
    # text only, thousands separators and a sign
    (["Symbol", "Volume", "Change"], ['<td>1,234,567</td>', '<td>-0.75</td>'],
     {"Volume": 1234567.0, "Change": -0.75}),
])
def test_quotewall_numeric_refill(sector_map, head, cells, expected):
    df = P.parse_quotewall_html(table(head, [['<td><strong>ABC</strong></td>', *cells]]))
    got = {k: (None if pd.isna(df.loc["ABC", k]) else float(df.loc["ABC", k])) for k in expected}
    assert got == expected


def test_quotewall_no_refill_when_rows_do_not_pair(sector_map):
    # A hidden row: markup and reader disagree in count, so no cell is read
    # and the values stay as the reader gave them.
    rows = ['<tr style="display:none"><td>X</td><td data-order="0">0</td></tr>',
            '<tr><td><b>AAA</b></td><td data-order="111">1</td></tr>',
            '<tr><td><b>BBB</b></td><td data-order="222">2</td></tr>']
    html = ("<table><thead><tr><th>Symbol</th><th>LDCP</th></tr></thead><tbody>" + "".join(rows)
            + "</tbody></table>")
    df = P.parse_quotewall_html(html)
    assert df["LDCP"].tolist() == [1, 2]
    assert "Tags" not in df.columns


@pytest.mark.parametrize("rows, expected", [
    # a cell spanning two columns: the next number keeps its own column
    ([['<td><b>ABC</b></td>', '<td colspan="2" data-order="5">5</td>', '<td data-order="7">7</td>',
       '<td data-order="8">8</td>']],
     {"ABC": [5.0, 5.0, 7.0, 8.0]}),
    # a cell spanning two rows: the second row's cells start one column later
    ([['<td><b>ABC</b></td>', '<td rowspan="2" data-order="9">9</td>', '<td data-order="1">1</td>',
       '<td data-order="2">2</td>', '<td data-order="3">3</td>'],
      ['<td><b>DEF</b></td>', '<td data-order="4">4</td>', '<td data-order="5">5</td>', '<td data-order="6">6</td>']],
     {"ABC": [9.0, 1.0, 2.0, 3.0], "DEF": [9.0, 4.0, 5.0, 6.0]}),
])
def test_quotewall_refill_counts_spans(sector_map, rows, expected):
    df = P.parse_quotewall_html(table(["Symbol", "LDCP", "Open", "High", "Low"], rows))
    got = {sym: [None if pd.isna(v) else v for v in df.loc[sym, ["LDCP", "Open", "High", "Low"]]] for sym in expected}
    assert got == expected


@pytest.mark.parametrize("head, rows, expected", [
    # a `th` in a data row is a cell to the reader too: a rank in one comes
    # before the symbol, ...
    (["#", "Symbol", "LDCP", "Volume"],
     '<tr><th>1</th><td><b>ABC</b> <span>XD</span></td><td data-order="5">x</td><td data-order="7">y</td></tr>',
     {"ABC": ["XD", 5.0, 7.0]}),
    # ... and a number in one is read from its own column
    (["Symbol", "LDCP", "Volume"], '<tr><td><b>ABC</b></td><th data-order="5">x</th><td data-order="7">y</td></tr>',
     {"ABC": ["", 5.0, 7.0]}),
    # a row nested in a row is a row of its own: its cells do not fill the outer row's empty columns
    (["Symbol", "LDCP", "Volume"],
     '<tr><td><b>ABC</b> <span>NC</span></td>'
     '<tr><td><b>DEF</b></td><td data-order="2">x</td><td data-order="3">y</td></tr></tr>',
     {"ABC": ["NC", None, None], "DEF": ["", 2.0, 3.0]}),
], ids=["rank in th", "number in th", "nested row"])
def test_quotewall_cells_are_the_cells_the_reader_reads(head, rows, expected):
    html = ("<table><thead><tr>" + "".join(f"<th>{h}</th>" for h in head) + "</tr></thead><tbody>" + rows
            + "</tbody></table>")
    df = P.parse_quotewall_html(html)
    assert list(df.index) == list(expected)
    got = {sym: missing_as_none(df.loc[sym, ["Tags", "LDCP", "Volume"]]) for sym in expected}
    assert got == expected


@pytest.mark.parametrize("attr, value", [
    ("colspan", "1000"),
    ("colspan", "1001"),
    ("colspan", "4000000000"),  # four thousand million columns, were it laid out
    ("rowspan", "65534"),
    ("rowspan", "65535"),
    ("rowspan", "99999999999999999999"),  # beyond any native integer
])
def test_quotewall_absurd_span_is_held_in_the_layout(attr, value):
    # The attribute is given twice: the reader takes the first value (no
    # span), the markup parser the last, so only the layout meets the span;
    # held to the limits, it still lays the rows out.
    rows = [['<td><b>ABC</b> <span>XD</span></td>', f'<td data-order="5" {attr}="1" {attr}="{value}">1</td>',
             '<td data-order="7">2</td>'],
            ['<td><b>DEF</b></td>', '<td data-order="6">3</td>', '<td data-order="8">4</td>']]
    df = P.parse_quotewall_html(table(["Symbol", "LDCP", "Volume"], rows))
    assert list(df.index) == ["ABC", "DEF"]
    assert df["Tags"].tolist() == ["XD", ""] and df.loc["ABC", "LDCP"] == 5.0


@pytest.mark.parametrize("cell, mapping, expected", [
    ("0801", None, "AUTOMOBILE ASSEMBLER"),      # leading zero kept
    (" 0805 ", None, "CHEMICAL"),                # stripped first
    ("", None, ""),                              # blank
    ("0899", None, "0899"),                      # not in the map
    ("08.01", None, "08.01"),                    # not all digits: never looked up
    ("12", {"12": None}, ""),                    # the map's None
])
def test_quotewall_sector_codes_are_page_text(sector_map, cell, mapping, expected):
    if mapping:
        sector_map.update(mapping)
    # a blank cell in the same column must not turn the codes into floats
    rows = [['<td><b>ABC</b></td>', cell], ['<td><b>DEF</b></td>', ""], ['<td><b>GHI</b></td>', "0802"]]
    df = P.parse_quotewall_html(table(["Symbol", "Sector"], rows))
    assert df["Sector"].tolist() == [expected, "", "AUTOMOBILE PARTS & ACCESSORIES"]


def test_quotewall_sector_map_value_must_be_text(sector_map):
    sector_map["0801"] = 7
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        P.parse_quotewall_html(table(["Symbol", "Sector"], [['<td><b>ABC</b></td>', "0801"]]))


@pytest.mark.parametrize("cell, expected", [
    ("KSE100, KMI30,", ["KSE100", "KMI30"]),
    ("ALLSHR", ["ALLSHR"]),
    ("", []),
])
def test_quotewall_listed_in_lists(cell, expected):
    df = P.parse_quotewall_html(table(["Symbol", "Listed In", "Volume"], [['<td><b>ABC</b></td>', cell, "1"]]))
    assert df.loc["ABC", "Listed In"] == expected


def test_quotewall_rows_without_symbol_are_dropped():
    rows = [['<td><b>ABC</b> <span>XD</span> <span>NC</span></td>', "1"], ['<td></td>', "2"],
            ['<td><b>def</b></td>', "3"]]
    df = P.parse_quotewall_html(table(["SYMBOL", "VOLUME"], rows))
    assert list(df.index) == ["ABC", "DEF"]
    assert df["Tags"].tolist() == ["XD,NC", ""]


def test_quotewall_fallback_drops_missing_symbols_and_strips_one_tag():
    # A row of header cells only inside the body: the counts differ, the
    # reader's texts go through the tag fallback.
    html = ("<table><tr><th>Symbol</th><th>Volume</th></tr><tr><td>abcxd</td><td>1</td></tr>"
            "<tr><td></td><td>2</td></tr><tr><td>KEL XD NC</td><td>3</td></tr>"
            "<tr><td>PSO XD </td><td>4</td></tr><tr><th>x</th><th>y</th></tr></table>")
    df = P.parse_quotewall_html(html)
    assert "Tags" not in df.columns
    assert list(df.index)[:3] == ["ABC", "KEL XD", "PSO"]
    assert 2 not in df["Volume"].tolist()


def test_quotewall_without_symbol_column_keeps_row_numbers():
    df = P.parse_quotewall_html(table(["Name", "LDCP", "Volume"], [["A", "1,000.5", "1,000"], ["B", "x", "2"]]))
    assert list(df.columns) == ["LDCP", "Volume"]
    assert isinstance(df.index, pd.RangeIndex) and df.index.name is None
    assert df["LDCP"].tolist()[0] == 1000.5 and math.isnan(df["LDCP"].tolist()[1])


@pytest.mark.parametrize("name", ["parse_quotewall_html", "parse_sector_summary_html",
                                  "parse_index_constituents_html", "parse_bidladder_html"])
def test_empty_and_tableless_pages(name):
    fn = getattr(P, name)
    with pytest.raises(ValueError, match="No tables found"):
        fn("<html><body><p>Maintenance</p></body></html>")
    out = fn("<table> </table>")
    assert out.empty and out.shape == (0, 0)
    odd = fn(table([" Foo ", "Bar"], [["1", "x"]]))  # no standard label: as read, labels stripped
    assert list(odd.columns) == ["Foo", "Bar"] and odd.iloc[0].tolist() == [1, "x"]


# ---------------------------------------------------------------------------
# Performers


def _performer_expectations():
    return dict(zip(("top_active", "top_advancers", "top_decliners"), make_pages.performers_lists()))


def test_performers_replay_page_end_to_end(portal):
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    out = P.parse_performers_html(fetch_html(constants.PERFORMERS_URL))
    expected = _performer_expectations()
    assert list(out) == list(expected)
    for key, stocks in expected.items():
        df = out[key]
        assert df.index.name == "Symbol"
        assert list(df.columns) == ["Price", "Change", "Volume", "Tag", "Change %"]
        assert list(df.index) == [s["symbol"] for s in stocks]
        assert df["Price"].tolist() == [s["current"] for s in stocks]
        assert df["Change"].tolist() == [s["change"] for s in stocks]
        assert df["Change %"].tolist() == [s["change_pct"] for s in stocks]
        assert df["Volume"].tolist() == [s["volume"] for s in stocks]
        assert df["Tag"].tolist() == [",".join(s["tags"]) or "-" for s in stocks]


def test_performers_layout_table_does_not_shift_the_pairing():
    # A text-less table comes first: the reader skips it, the markup has it.
    out = P.parse_performers_html(page("variants/performers-spacer.html"))
    for key, stocks in _performer_expectations().items():
        df = out[key]
        assert list(df.index) == [s["symbol"] for s in stocks]
        assert df["Tag"].tolist() == [",".join(s["tags"]) or "-" for s in stocks]
        # "-5,525.00 (-7.49%)": separators removed before the number is read
        assert df["Change"].tolist() == [round(s["change"] * 100, 2) for s in stocks]
        assert df["Change %"].tolist() == [s["change_pct"] for s in stocks]


@pytest.mark.parametrize("cell, change, pct", [
    ("-0.46 (-7.57%)", -0.46, -7.57),
    ("+1.25 (2.10%)", 1.25, 2.10),
    ("-0.46 (7.57%)", -0.46, 7.57),
    ("3.5", 3.5, None),
    ("-", None, None),
    ("(2.5%)", 2.5, 2.5),
    ("-1,234.50 (-2.1%)", -1234.5, -2.1),
    ("&lt;span&gt;-0.46&lt;/span&gt; (-7.57%)", -0.46, -7.57),
])
def test_performers_change_cells(cell, change, pct):
    html = table(["Symbol", "Price", "Change", "Volume"], [['<td><b>ABC</b></td>', "1,000.5", cell, "-"]])
    df = P.parse_performers_html(html)["top_active"]
    got = [None if pd.isna(v) else v for v in (df.loc["ABC", "Change"], df.loc["ABC", "Change %"])]
    assert got == [change, pct]
    assert df.loc["ABC", "Price"] == 1000.5 and pd.isna(df.loc["ABC", "Volume"])


# Change cells that almost match: each is read as the reference below reads
# it, the tags removed by re.sub("<[^>]+>", ...) and the numbers found by
# re.search with the reader's original patterns (Python's `re`), whose cost
# is the square of a long run of digits after "(" or of "<" without ">".
NEAR_MISS_CHANGES = [
    "-0.46 (" + "1" * 3000, "-0.46 (" + "1" * 3000 + "%", "-0.46 (" + "1" * 3000 + ".%)", "0.5 (1." + "2" * 3000 + "%",
    "0.5 (." + "5" * 3000, "0.5 (+7." + "7" * 3000 + "%)", "0.5 (" + "(" * 3000 + "1%)", "(-.5%)", "(+.5%)", "(5.%)",
    "(.%)", "(1.2.3%)", "(1%)(2%)", "(-1,234.5%)", "+-1 (+-1%)", "(\u22120.93%)", "\u22120.93", "(\u0661\u0662%)",
    "\u0661.5 (2\u0662%)", ".5", "5.", "-", "", "<b>-0.46</b> (-7.57%)", "(1<b>%)", "<<b>>1 (2%)", "a<>b (3%)",
    "<>", "<", ">", "<a<b>c> 4", "1 < 2 (3%)", "<b>(1%)", "1 (2%) <" + "x" * 3000, "<" * 3000 + "1 (2%)",
    "<" * 3000 + ">", "<>" * 1500 + "6 (7%)", "<" + ">" * 3, "(1%<b>)", "1 <b> (2%)",
]


def near_miss_reference(texts):
    """Change and Change % of the texts as the reader's original patterns
    read them (an empty cell has neither)."""
    change, pct = [], []
    for text in texts:
        s = re.sub("<[^>]+>", "", text).strip().replace(",", "") if text else ""
        m = re.search(r"([+-]?[0-9]*\.?[0-9]+)", s)
        p = re.search(r"\(([+-]?[0-9]*\.?[0-9]+)%\)", s)
        change.append(m.group(1) if m else None)
        pct.append(p.group(1) if p else None)
    return [pd.to_numeric(pd.Series(v, dtype=object), errors="coerce").tolist() for v in (change, pct)]


def test_performers_change_cells_that_almost_match():
    # One row per text, in one table. The original patterns give the same
    # numbers, only at the square of the text's length.
    rows = [[f"<td><b>S{i}</b></td>", "1", f"<td>{html.escape(t)}</td>", "2"] for i, t in enumerate(NEAR_MISS_CHANGES)]
    df = P.parse_performers_html(table(["Symbol", "Price", "Change", "Volume"], rows))["top_active"]
    assert list(df.index) == [f"S{i}" for i in range(len(NEAR_MISS_CHANGES))]
    keys = [(i, t[:20], len(t)) for i, t in enumerate(NEAR_MISS_CHANGES)]
    got = dict(zip(keys, zip(missing_as_none(df["Change"]), missing_as_none(df["Change %"]))))
    change, pct = near_miss_reference(NEAR_MISS_CHANGES)
    assert got == dict(zip(keys, zip(missing_as_none(change), missing_as_none(pct))))


def test_performers_table_counts_and_shapes():
    one = table(["SYMBOL", "PRICE"], [['<td><b>A</b></td>', "1"]])
    body = one[len("<html><body>"):-len("</body></html>")]
    assert list(P.parse_performers_html(body * 2)) == ["top_active", "top_advancers"]
    assert list(P.parse_performers_html(body * 4)) == ["top_active", "top_advancers", "top_decliners"]
    with pytest.raises(ValueError):
        P.parse_performers_html("<p>none</p>")
    assert P.parse_performers_html("<table> </table>") == {}
    # no symbol column: row numbers, no "Tag"; a price column headed CURRENT is dropped
    df = P.parse_performers_html(table(["CURRENT", "Volume"], [["1", "2,000"]]))["top_active"]
    assert list(df.columns) == ["Volume"] and list(df.index) == [0] and df["Volume"].tolist() == [2000]


def test_performers_fallback_keeps_missing_symbols_missing():
    # A header-cell row among the data rows: the cells do not pair, the
    # fallback takes the reader's texts; an empty symbol cell stays missing.
    html = ("<table><tr><th>Symbol</th><th>Price</th></tr><tr><td>abcxd</td><td>1</td></tr>"
            "<tr><th>x</th><th>y</th></tr><tr><td></td><td>2</td></tr></table>")
    df = P.parse_performers_html(html)["top_active"]
    idx = labels(df.index)
    assert idx[0] == "ABC" and None in idx and "NAN" not in idx
    assert set(df["Tag"]) == {"-"}


@pytest.mark.parametrize("payload, expected", [
    ({"gainers": [{"symbol": "abc ", "price": "1.5", "change": "+0.1", "change_pct": "2%", "volume": "10"}]},
     {"top_advancers": {"index": ["ABC "], "columns": ["Price", "Change", "Change %", "Volume"],
                        "row": [1.5, "+0.1", "2%", 10]}}),
    ({"active": {"x": 1}, "most_active": [{" Sym ": "x", " Vol ": "1,000", "CHANGE_PCT": 1.0, "change %": 9}]},
     {"top_active": {"index": ["X"], "columns": ["Change %", "Volume"], "row": [1.0, None]}}),
    ({"top_decliners": [], "losers": [{"a": 1}]}, {"top_decliners": None}),
    ({"top_active": ["x", 3]}, {"top_active": None}),
    ({"nothing": [1]}, {}),
    ({"losers": [{"Change %": "-1", "price": "x"}]},
     {"top_decliners": {"index": [0], "columns": ["Price", "Change %"], "row": [None, "-1"]}}),
])
def test_performers_feed(payload, expected):
    out = P.parse_performers_json(payload)
    assert list(out) == list(expected)
    for key, want in expected.items():
        df = out[key]
        if want is None:
            assert df.shape == (0, 0)
            continue
        assert list(df.index) == want["index"]
        assert list(df.columns) == want["columns"]
        assert [None if (isinstance(v, float) and math.isnan(v)) else v for v in df.iloc[0]] == want["row"]


@pytest.mark.parametrize("records, message", [
    ([{"symbol": "A", "Price": 1}, {"symbol": "B", "price": 2}], "Column label 'Price' is repeated (from 'Price', 'price')"),
    ([{"symbol": "A", "sym": "B"}], "Column label 'Symbol' is repeated (from 'symbol', 'sym')"),
    ([{"symbol": "A", "change": 1, " CHG ": 2}], "Column label 'Change' is repeated (from 'change', ' CHG ')"),
])
def test_performers_feed_fields_of_one_meaning_are_refused_by_name(records, message):
    with pytest.raises(ValueError) as err:
        P.parse_performers_json({"gainers": records})
    assert str(err.value) == message


def test_performers_feed_missing_symbol_is_not_nan_text():
    df = P.parse_performers_json({"top_active": [{"symbol": "abc", "price": 1}, {"price": 2}]})["top_active"]
    assert labels(df.index) == ["ABC", None]


# ---------------------------------------------------------------------------
# Sector summary


def test_sector_summary_replay_page_end_to_end(portal):
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    df = P.parse_sector_summary_html(fetch_html(constants.SECTOR_SUMMARY_URL))
    assert df.index.name == "Sector Code"
    assert list(df.index) == list(SECTORS)  # "0801", leading zeros kept
    assert df["Sector Name"].tolist() == list(SECTORS.values())
    assert list(df.columns) == ["Sector Name", "Advance", "Decline", "Unchange", "Turnover", "Market Cap (B)"]
    for col in ["Advance", "Decline", "Unchange", "Turnover"]:
        assert df[col].dtype == np.int64
    assert df["Market Cap (B)"].dtype == np.float64
    assert (df["Turnover"] >= 10_000).all()


def test_sector_summary_variant_headers_and_blank_code():
    df = P.parse_sector_summary_html(page("variants/sector-summary-alt.html"))
    codes = list(SECTORS)[:12]
    assert list(df.index) == codes[:4] + codes[5:]  # the blank code's row is dropped
    assert list(df.columns) == ["Sector Name", "Advance", "Decline", "Unchange", "Turnover", "Market Cap (B)"]
    assert df.loc["0803", "Unchange"] == 0  # "-"
    assert df.loc["0802", "Turnover"] == 2469135.0
    assert df.loc["0801", "Market Cap (B)"] == 1000.25


@pytest.mark.parametrize("head, rows, index, columns", [
    # capitals ADVANCES are not accepted; "Market Cap (B)" beats "Market Cap"
    (["Sector Code", "Sector Name", "ADVANCES", "Market Cap", "Market Cap (B)"], [["0801", "A", "3", "1", "2"]],
     ["0801"], ["Sector Name", "Market Cap (B)"]),
    # no code column: row numbers named "Sector Code", nothing dropped
    (["Name", "Advance"], [["A", "x"], ["", "2"]], [0, 1], ["Sector Name", "Advance"]),
    # only a code column: no columns left, returned unfiltered
    (["Code", "Other"], [["0801", "x"], ["", "y"]], ["0801", None], []),
])
def test_sector_summary_shapes(head, rows, index, columns):
    df = P.parse_sector_summary_html(table(head, rows))
    assert labels(df.index) == index and list(df.columns) == columns
    if "Name" in head:
        assert df.index.name == "Sector Code" and df["Advance"].tolist() == [0, 2]


def test_sector_summary_header_only_table_keeps_labels():
    df = P.parse_sector_summary_html("<table><thead><tr><th>Sector Code</th><th>Sector Name</th>"
                                     "<th>Turnover</th></tr></thead><tbody></tbody></table>")
    assert df.empty and df.index.name == "Sector Code" and list(df.columns) == ["Sector Name", "Turnover"]


# ---------------------------------------------------------------------------
# Index constituents


@pytest.mark.parametrize("code", INDICES)
def test_index_constituents_replay_pages(portal, code):
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    df = P.parse_index_constituents_html(fetch_html(constants.get_index_url(code)))
    members = make_pages.index_members(code)
    assert df.index.name == "Symbol"
    assert list(df.index) == [s["symbol"] for s in members]
    assert list(df.columns) == ["Name", "LDCP", "Current", "Change", "Change %", "IDX WTG %", "IDX Point",
                                "Volume", "Freefloat (M)", "Market Cap (M)"]
    assert df["Name"].tolist() == [s["name"] for s in members]
    assert df["Change %"].tolist() == [s["change_pct"] for s in members]
    assert df["Volume"].tolist() == [s["volume"] for s in members]
    assert df["IDX WTG %"].sum() == pytest.approx(100, abs=0.01)
    assert all(df[c].dtype.kind in "if" for c in df.columns[1:])


def test_index_constituents_variant_headers():
    df = P.parse_index_constituents_html(page("variants/index-alt.html"))
    members = make_pages.index_members("KSE30")
    assert list(df.columns) == ["Name", "LDCP", "Current", "Change", "Change %", "IDX WTG %", "IDX Point",
                                "Volume", "Freefloat (M)", "Market Cap (M)"]
    assert df["Current"].tolist() == [s["current"] for s in members]
    assert df["Market Cap (M)"].tolist() == [round(s["shares"] * s["current"], 2) for s in members]


def test_index_constituents_cells_and_blank_rows():
    rows = [['<td><a href="/company/ABC">ABC</a> <span>DC</span></td>', "", "1,234", "2.5%", "-"],
            ['<td></td>', "B co", "x", "1,2%", "3"]]
    df = P.parse_index_constituents_html(table(["SYMBOL", "NAME", "LDCP", "IDX WTG (%)", "Change %"], rows))
    assert list(df.index) == ["ABC", ""]  # as the symbol parser gives them; no row dropped
    assert df["Name"].tolist() == ["", "B co"]
    assert df["LDCP"].tolist() == [1234.0, 0.0]
    assert df["IDX WTG %"].tolist() == [2.5, 12.0]
    assert df["Change %"].tolist() == [0.0, 3.0]


def test_index_constituents_fallback_keeps_missing_symbols_missing():
    html = ("<table></table><table><tr><th>Symbol</th><th>Volume</th></tr><tr><td>ABCDC</td><td>1</td></tr>"
            "<tr><td></td><td>2</td></tr><tr><td>xyz xd</td><td>3</td></tr></table>")
    df = P.parse_index_constituents_html(html)
    assert labels(df.index) == ["ABC", None, "XYZ"]
    assert df["Volume"].tolist() == [1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------
# Order book


def test_bidladder_replay_page_end_to_end(portal):
    from tarnwick.core.fetchers import fetch_html
    from tarnwick.endpoints import constants

    df = P.parse_bidladder_html(fetch_html(constants.BIDLADDER_URL))
    book = make_pages.board_book()
    assert df.index.name == "Symbol"
    assert list(df.columns) == ["Name", "Bid Volume", "Bid Price", "Offer Volume", "Offer Price", "LDCP",
                                "Change", "Volume", "Tag"]
    assert list(df.index) == [s["symbol"] for s in STOCKS]
    assert df["Bid Price"].tolist() == [book[s["symbol"]]["bid"] for s in STOCKS]  # "-" is 0.0
    assert df["Offer Volume"].tolist() == [book[s["symbol"]]["offer_vol"] for s in STOCKS]
    assert df["Tag"].tolist() == [",".join(s["tags"]) or "-" for s in STOCKS]
    assert df["Name"].tolist() == [s["name"] for s in STOCKS]


def test_bidladder_variant_headers():
    df = P.parse_bidladder_html(page("variants/trading-board-alt.html"))
    assert list(df.columns) == ["Name", "Bid Volume", "Bid Price", "Offer Volume", "Offer Price", "LDCP",
                                "Change", "Volume", "Tag"]
    assert df["LDCP"].tolist() == [s["ldcp"] for s in STOCKS[:40]]


def test_bidladder_rows_symbols_and_fallback():
    head = ["Symbol", "Name", "Bid Vol", "Bid", "Offer", "Ask Price", "Vol"]
    rows = [['<td><b>AB</b> <i>XD</i> <i>NC</i></td>', "", "1,000", "-", "5%", "9", "3"],
            ['<td></td>', "Blank", "1", "1", "1", "1", "1"]]
    df = P.parse_bidladder_html(table(head, rows))
    assert list(df.index) == ["AB"]
    assert list(df.columns) == ["Name", "Bid Volume", "Bid Price", "Offer Price", "Volume", "Tag"]
    assert df.iloc[0].tolist() == ["", 1000, 0.0, 0.0, 3, "XD,NC"]
    # fallback: a header-cell row breaks the pairing; missing symbols leave
    html = ("<table><tr><th>Symbol</th><th>Vol</th></tr><tr><td>abcnc</td><td>1</td></tr>"
            "<tr><td></td><td>2</td></tr><tr><th>-</th><th>-</th></tr></table>")
    df = P.parse_bidladder_html(html)
    assert list(df.index) == ["ABC", "-"] and df["Tag"].tolist() == ["-", "-"]


# ---------------------------------------------------------------------------
# Every page parser


RANKED = table(["#", "Symbol", "Price", "Volume"], [
    ["1", '<td><b>ABC</b> <span>XD</span></td>', "10", "100"],
    ["2", '<td><b>DEF</b></td>', "20", "200"],
])

# The rank in header cells, which the reader counts as the rows' cells too.
RANKED_IN_TH = table(["#", "Symbol", "Price", "Volume"], [
    ["<th>1</th>", '<td><b>ABC</b> <span>XD</span></td>', "10", "100"],
    ["<th>2</th>", '<td><b>DEF</b></td>', "20", "200"],
])


@pytest.mark.parametrize("html", [RANKED, RANKED_IN_TH], ids=["rank in td", "rank in th"])
@pytest.mark.parametrize("parse, tags", [
    (P.parse_quotewall_html, ("Tags", ["XD", ""])),
    (P.parse_bidladder_html, ("Tag", ["XD", "-"])),
    (P.parse_index_constituents_html, None),
    (lambda html: P.parse_performers_html(html)["top_active"], ("Tag", ["XD", "-"])),
], ids=["quote table", "order book", "index constituents", "performers"])
def test_symbols_come_from_the_cell_under_the_symbol_header(sector_map, parse, tags, html):
    # a leading rank column: the first cell of each row is not the symbol
    df = parse(html)
    assert list(df.index) == ["ABC", "DEF"]
    if tags:
        assert df[tags[0]].tolist() == tags[1]


# A cell spanning rows stands in each of them: the library's own symbol
# parser reads a symbol cell once, and a number cell is read once, however
# many rows they span (each read is the whole cell's text); a symbol parser
# put in its place is still asked for every row.
SPANNED = table(["Symbol", "Price", "Volume", "LDCP"], [
    ['<td rowspan="3"><b>ABC</b> <span>XD</span></td>', "10", "100", '<td rowspan="3">7</td>'],
    ["20", "200"], ["30", "300"],
])


@pytest.mark.parametrize("parse, tags", [
    (P.parse_quotewall_html, "Tags"), (P.parse_bidladder_html, "Tag"), (P.parse_index_constituents_html, None),
    (lambda html: P.parse_performers_html(html)["top_active"], "Tag"),
], ids=["quote table", "order book", "index constituents", "performers"])
@pytest.mark.parametrize("replaced", [False, True], ids=["own parser", "replaced parser"])
def test_a_spanning_cell_is_read_once(sector_map, monkeypatch, parse, tags, replaced):
    from collections import Counter

    from bs4.element import Tag

    asked = []
    if replaced:
        own = P.parse_symbol_from_td
        monkeypatch.setattr(P, "parse_symbol_from_td", lambda td: asked.append(td) or own(td))
    reads = Counter()
    real = Tag.get_text
    monkeypatch.setattr(Tag, "get_text", lambda self, *a, **kw: (
        reads.update([id(self)]) if self.has_attr("rowspan") else None) or real(self, *a, **kw))
    df = parse(SPANNED)
    assert list(df.index) == ["ABC"] * 3
    if tags:
        assert df[tags].tolist() == ["XD"] * 3
    if "LDCP" in df.columns:
        assert df["LDCP"].tolist() == [7.0] * 3
    assert len(asked) == (3 if replaced else 0)
    assert max(reads.values()) == (3 if replaced else 1)


SURROGATE = table(["Symbol", "Price", "Volume"], [['<td><b>og\ud800</b> <span>XD</span></td>', "10", "100"]])


@pytest.mark.parametrize("parse", [
    P.parse_quotewall_html, P.parse_bidladder_html, P.parse_index_constituents_html,
    lambda html: P.parse_performers_html(html)["top_active"],
    lambda html: P.parse_performers_json({"top_active": [{"symbol": "og\ud800", "x\ud800": 1}]})["top_active"],
], ids=["quote table", "order book", "index constituents", "performers", "performers feed"])
def test_text_strict_utf8_cannot_hold_is_kept_as_the_interpreter_keeps_it(sector_map, parse):
    assert list(parse(SURROGATE).index) == ["OG\ud800"]


# ---------------------------------------------------------------------------
# Time-series feeds


def feed(kind: str, symbol: str) -> dict:
    return json.loads(page(f"timeseries/{kind}/{symbol}.json"))


@pytest.mark.parametrize("symbol", list(make_pages.FEEDS))
def test_eod_replay_feeds_both_row_forms(portal, symbol):
    from tarnwick.core.fetchers import fetch_json
    from tarnwick.endpoints import constants

    df = P.parse_timeseries_eod_json(fetch_json(constants.get_timeseries_eod_url(symbol)))
    rows = make_pages.eod_rows(symbol)
    form = make_pages.FEEDS[symbol][1]
    # zone-less date-times, at the resolution this pandas gives them (ns under 2, us under 3)
    assert df.index.name == "Timestamp" and pd.api.types.is_datetime64_dtype(df.index)
    assert list(df.columns) == ["Close", "Volume", "Open"]
    assert len(df) == make_pages.EOD_DAYS[symbol]
    assert df.index[-1] == pd.Timestamp(make_pages.SESSION - pd.Timedelta(days=1))
    assert df["Close"].iloc[-1] == BY_SYMBOL[symbol]["ldcp"]
    assert df["Volume"].tolist() == [r[2] for r in rows]
    opens = [r[1] for r in rows] if form in ("arrays3", "records-no-open") else [r[3] for r in rows]
    assert df["Open"].tolist() == opens


@pytest.mark.parametrize("symbol", list(make_pages.FEEDS))
def test_intraday_replay_feeds_both_row_forms(symbol):
    df = P.parse_timeseries_intraday_json(feed("int", symbol))
    rows = make_pages.intraday_rows(symbol)
    assert list(df.columns) == ["Price", "Volume"]
    assert df.index[0] == pd.Timestamp("2026-12-16 04:32:00")  # 09:32 at the exchange, as UTC wall time
    assert df["Price"].tolist() == [r[1] for r in rows]
    assert df["Price"].iloc[-1] == BY_SYMBOL[symbol]["current"]


T = 1704110400  # 2024-01-01 12:00:00 UTC


@pytest.mark.parametrize("payload, index, columns, values", [
    ({}, None, [], []),
    ({"data": None}, None, [], []),
    ({"data": []}, None, [], []),
    ({"data": [[T, 250.5, 1200]]}, ["2024-01-01 12:00:00"], ["Price", "Volume"], [[250.5, 1200]]),
    ({"data": [{"timestamp": T, "price": 250.5, "volume": 1200, "extra": 1}]},
     ["2024-01-01 12:00:00"], ["Price", "Volume"], [[250.5, 1200]]),
    ({"data": [{"price": "1.5", "volume": 2}, {"price": "x", "volume": 3}]}, [0, 1], ["Price", "Volume"],
     [[1.5, 2], [None, 3]]),
    ({"data": [[T, 1.0], [T, 2.0]]}, [0, 1], [], [[], []]),
    ({"data": [[str(T), 1, 1], ["soon", 2, 2], [T - 60, 3, 3]]},
     ["2024-01-01 12:00:00", None, "2024-01-01 11:59:00"], ["Price", "Volume"], [[1, 1], [2, 2], [3, 3]]),
])
def test_intraday_feed_cases(payload, index, columns, values):
    df = P.parse_timeseries_intraday_json(payload)
    assert list(df.columns) == columns
    if index is None:
        assert df.shape == (0, 0)
        return
    got = [None if pd.isna(x) else (str(x) if isinstance(x, pd.Timestamp) else x) for x in df.index]
    assert got == index
    assert [[None if pd.isna(v) else v for v in row] for row in df.values.tolist()] == values


@pytest.mark.parametrize("payload, columns, first", [
    ({"data": [[T, 250.5, 1200]]}, ["Close", "Volume", "Open"], [250.5, 1200, 250.5]),
    ({"data": [[T, 250.5, 1200, 249.0]]}, ["Close", "Volume", "Open"], [250.5, 1200, 249.0]),
    ({"data": [{"timestamp": T, "close": 5, "volume": 1}]}, ["Close", "Volume", "Open"], [5, 1, 5]),
    ({"data": [{"timestamp": T, "open": 4, "close": 5}]}, ["Close", "Open"], [5, 4]),
    ({"data": [[T, 250.5]]}, [], None),
])
def test_eod_feed_cases(payload, columns, first):
    df = P.parse_timeseries_eod_json(payload)
    assert list(df.columns) == columns
    if first is None:
        assert df.shape == (0, 0)
    else:
        assert df.iloc[0].tolist() == first and df.index[0] == pd.Timestamp("2024-01-01 12:00:00")


# Times that are all texts make a text column: object under pandas 2, the
# str dtype under pandas 3; both are epochs all the same.
@pytest.mark.parametrize("name, payload", [
    ("parse_timeseries_intraday_json", {"data": [{"timestamp": str(T), "price": 1, "volume": 2}]}),
    ("parse_timeseries_intraday_json", {"data": [[str(T), 1, 2], [str(T + 60), 3, 4]]}),
    ("parse_timeseries_eod_json", {"data": [[str(T), 1, 2, 3]]}),
    ("parse_timeseries_eod_json", {"data": [{"timestamp": str(T), "close": 1, "volume": 2}]}),
])
def test_times_given_only_as_texts_are_epochs(name, payload):
    df = getattr(P, name)(payload)
    assert df.index[0] == pd.Timestamp("2024-01-01 12:00:00")
    assert not df.index.isna().any()


@pytest.mark.parametrize("name, data, values", [
    ("parse_timeseries_intraday_json", [[T, 1, 2], [T + 60, 3]], [[1, 2], [3, None]]),
    ("parse_timeseries_eod_json", [[T, 1, 2, 3], [T + 60, 4, 5]], [[1, 2, 3], [4, 5, None]]),
    ("parse_timeseries_eod_json", [[T, 1, 2], [T + 60]], [[1, 2, 1], [None, None, None]]),
])
def test_short_later_rows_get_missing_values_at_their_end(name, data, values):
    payload = {"data": data}
    before = json.dumps(payload)
    df = getattr(P, name)(payload)
    assert [missing_as_none(row) for row in df.values.tolist()] == values
    assert df.index[1] == pd.Timestamp("2024-01-01 12:01:00")
    assert json.dumps(payload) == before  # the feed's rows are not padded in place


@pytest.mark.parametrize("name, payload, error", [
    ("parse_timeseries_intraday_json", {"data": [[T, 1, 2, 3]]}, ValueError),
    ("parse_timeseries_intraday_json", {"data": [[T, 1, 2], [T, 1, 2, 3]]}, ValueError),  # a later row too wide
    ("parse_timeseries_eod_json", {"data": [[T, 1, 2, 3, 4]]}, ValueError),
    ("parse_timeseries_eod_json", {"data": {"a": 1}}, KeyError),
    ("parse_timeseries_intraday_json", {"data": "abc"}, ValueError),
])
def test_feed_failures_reach_the_caller(name, payload, error):
    with pytest.raises(error):
        getattr(P, name)(payload)


def test_feed_rows_keep_feed_order_and_repeats():
    data = [[T + 60, 2, 1], [T, 1, 1], [T, 1, 1]]
    payload = {"data": data}
    df = P.parse_timeseries_intraday_json(payload)
    assert [str(x) for x in df.index] == ["2024-01-01 12:01:00", "2024-01-01 12:00:00", "2024-01-01 12:00:00"]
    assert payload == {"data": [[T + 60, 2, 1], [T, 1, 1], [T, 1, 1]]}  # input untouched


# ---------------------------------------------------------------------------
# Every table shape through to_json and beautify_dataframe


def _shapes(sector_map):
    return {
        "quote": P.parse_quotewall_html(page("market-watch.html")),
        "performers": P.parse_performers_html(page("performers.html"))["top_active"],
        "sectors": P.parse_sector_summary_html(page("sector-summary/sectorwise.html")),
        "index": P.parse_index_constituents_html(page("indices/KSE30.html")),
        "book": P.parse_bidladder_html(page("trading-board/REG/main.html")),
        "intraday": P.parse_timeseries_intraday_json(feed("int", "OGDC")),
        "eod": P.parse_timeseries_eod_json(feed("eod", "OGDC")),
        "feed": P.parse_performers_json({"top_active": [
            {"symbol": "ogdc", "price": "77.38", "change": "4.94", "change_pct": "6.82", "volume": 5405984},
            {"symbol": "ppl", "price": "142.44", "change": "-9.32", "change_pct": "-6.14", "volume": 23363936},
        ]})["top_active"],
    }


@pytest.mark.parametrize("shape, key, first", [
    ("quote", "Symbol", "OGDC"),
    ("performers", "Symbol", make_pages.performers_lists()[0][0]["symbol"]),
    ("sectors", "Sector Code", "0801"),
    ("index", "Symbol", make_pages.index_members("KSE30")[0]["symbol"]),
    ("book", "Symbol", "OGDC"),
    ("intraday", "Timestamp", "2026-12-16 04:32:00"),
    ("eod", "Timestamp", str(pd.Timestamp(make_pages.eod_rows("OGDC")[0][0], unit="s"))),
    ("feed", "Symbol", "OGDC"),
])
def test_to_json_of_every_table_shape(sector_map, shape, key, first):
    serialkit = pytest.importorskip("tarnwick.format.serialkit")
    df = _shapes(sector_map)[shape]
    records = serialkit.to_json(df)
    assert len(records) == len(df)
    assert list(records[0]) == [key, *df.columns]  # the named index leads each record
    assert records[0][key] == first
    json.dumps(records)  # plain JSON values throughout
    if shape == "quote":
        assert records[0]["Listed In"] == BY_SYMBOL["OGDC"]["listed_in"]


@pytest.mark.parametrize("shape", ["quote", "performers", "sectors", "index", "book", "intraday", "eod", "feed"])
def test_beautify_dataframe_of_every_table_shape(sector_map, shape):
    tables = pytest.importorskip("tarnwick.format.tables")
    df = _shapes(sector_map)[shape]
    out = tables.beautify_dataframe(df)
    assert list(out.columns) == [str(c).upper() for c in df.columns]
    assert list(out.index) == list(df.index)
    if "VOLUME" in out.columns:
        assert str(out["VOLUME"].dtype) == "Int64"
        assert out["VOLUME"].tolist() == [int(v) for v in df["Volume"]]


# ---------------------------------------------------------------------------
# Hostile pages: spans held before the reader expands them, nested tables


def _with_first_body_cell(html: str, attrs: str) -> str:
    at = html.index("<td", html.index("<tbody"))
    return html[:at] + f"<td {attrs}" + html[at + 3:]


@pytest.mark.parametrize("head, rows, expected", [
    # a rowspan past the last row invents no rows, however large
    (["Symbol", "LDCP"], [['<td rowspan="100000">OGDC</td>', "1"]], {"OGDC": [1.0]}),
    (["Symbol", "LDCP"], [['<td rowspan="99999999999999999999">OGDC</td>', "1"]], {"OGDC": [1.0]}),
    (["Symbol", "LDCP"], [['<td rowspan="&#57;&#57;&#57;&#57;&#57;&#57;">OGDC</td>', "1"]], {"OGDC": [1.0]}),
    # within its section a rowspan still carries the cell down
    (["Symbol", "LDCP", "Volume"], [["OGDC", '<td rowspan="5">1</td>', "7"], ["PPL", "8"]],
     {"OGDC": [1.0, 7.0], "PPL": [1.0, 8.0]}),
    # a colspan is held to 1000 columns
    (["Symbol", "LDCP"], [['<td colspan="4000000000">OGDC</td>'], ["PPL", "2"]], {"OGDC": [None], "PPL": [2.0]}),
], ids=["rowspan 100000", "rowspan of 20 digits", "rowspan in character references", "carried", "colspan"])
def test_quotewall_spans_held_to_the_page(head, rows, expected):
    df = P.parse_quotewall_html(table(head, rows))
    assert {sym: missing_as_none(df.loc[sym, head[1:]]) for sym in df.index} == expected


def test_rowspan_stays_in_its_section():
    # The body's last row spans into the footer: held to the body, the footer
    # row keeps its own cells and no row is invented.
    html = ("<table><thead><tr><th>Symbol</th><th>LDCP</th></tr></thead>"
            '<tbody><tr><td>OGDC</td><td>1</td></tr><tr><td>PPL</td><td rowspan="3">2</td></tr></tbody>'
            "<tfoot><tr><td>HBL</td><td>3</td></tr></tfoot></table>")
    df = P.parse_quotewall_html(html)
    assert list(df.index) == ["OGDC", "PPL", "HBL"]
    assert df["LDCP"].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("attrs", ['rowspan="65534" colspan="1000"', 'rowspan="65534"'])
def test_market_page_with_a_huge_span(attrs):
    html = page("market-watch.html")
    plain = P.parse_quotewall_html(html)
    df = P.parse_quotewall_html(_with_first_body_cell(html, attrs))
    # the spanned symbol cell fills its column down the body, and no row of its own making is added
    assert len(df) == len(plain) and set(df.index) == {plain.index[0]}


def _counting_reader(monkeypatch, answer=None):
    """The parsers' table reader counted; with `answer`, that answer in place
    of a reading."""
    calls = []
    real = pd.read_html

    def counted(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs) if answer is None else answer

    import types
    monkeypatch.setattr(P, "pd", types.SimpleNamespace(**{**vars(pd), "read_html": counted}))
    return calls


def test_performers_unclosed_tables_are_read_once(monkeypatch):
    # Unclosed table tags before the real tables: each real table is read by
    # itself once, not the rest of the page once per unclosed tag.
    html = page("performers.html")
    plain = P.parse_performers_html(html)
    at = html.index("<table")
    calls = _counting_reader(monkeypatch)
    # seven around each real table: eight deep, as deep as tables may nest
    got = P.parse_performers_html(html[:at] + "<table>" * 7 + html[at:])
    assert len(calls) == 3
    assert list(got) == list(plain)
    for key in plain:
        pd.testing.assert_frame_equal(got[key], plain[key])


# ---------------------------------------------------------------------------
# Optional end tags: both readers see the tables closed where HTML implies it


def _markup_seen(monkeypatch):
    """The markup the tree builder and the table reader are handed, in order."""
    seen = {"tree": [], "reader": []}
    real_soup, real_stream = P.BeautifulSoup, P.StringIO

    def soup(markup, *args, **kwargs):
        seen["tree"].append(markup)
        return real_soup(markup, *args, **kwargs)

    def stream(markup):
        seen["reader"].append(markup)
        return real_stream(markup)

    monkeypatch.setattr(P, "BeautifulSoup", soup)
    monkeypatch.setattr(P, "StringIO", stream)
    return seen


@pytest.mark.parametrize("markup, closed, explicit", [
    # a cell start closes the open cell; a row start the open row, and its cell with it
    ("<tr><th>Symbol<th>Name<tr><td>OGDC<td>Oil</table>",
     "<tr><th>Symbol</th><th>Name</tr><tr><td>OGDC</td><td>Oil</table>",
     "<tr><th>Symbol</th><th>Name</th></tr><tr><td>OGDC</td><td>Oil</td></tr></table>"),
    # a th closes a td, and the other way round; other elements open in the cell close with it
    ("<tr><th>Symbol<th>Name<tr><td><b>OGDC<th>Oil<tr><th>PPL<td><span>Gas</table>",
     "<tr><th>Symbol</th><th>Name</tr><tr><td><b>OGDC</td><th>Oil</tr><tr><th>PPL</th><td><span>Gas</table>",
     "<tr><th>Symbol</th><th>Name</th></tr><tr><td><b>OGDC</b></td><th>Oil</th></tr>"
     "<tr><th>PPL</th><td><span>Gas</span></td></tr></table>"),
    # </tr> closes the open cell
    ("<tr><th>Symbol<th>Name</tr><tr><td>OGDC<td>Oil</tr></table>",
     "<tr><th>Symbol</th><th>Name</tr><tr><td>OGDC</td><td>Oil</tr></table>",
     "<tr><th>Symbol</th><th>Name</th></tr><tr><td>OGDC</td><td>Oil</td></tr></table>"),
    # section tags close the open cell and row of their table, a section start the
    # open section with them
    ("<thead><tr><th>Symbol<th>Name</thead><tbody><tr><td>OGDC<td>Oil<tfoot><tr><td>PPL<td>Gas</tfoot></table>",
     "<thead><tr><th>Symbol</th><th>Name</thead><tbody><tr><td>OGDC</td><td>Oil</tbody>"
     "<tfoot><tr><td>PPL</td><td>Gas</tfoot></table>",
     "<thead><tr><th>Symbol</th><th>Name</th></tr></thead><tbody><tr><td>OGDC</td><td>Oil</td></tr></tbody>"
     "<tfoot><tr><td>PPL</td><td>Gas</td></tr></tfoot></table>"),
    ("<thead><tr><th>Symbol<th>Name<tbody><tr><td>OGDC<td>Oil</tbody></table>",
     "<thead><tr><th>Symbol</th><th>Name</thead><tbody><tr><td>OGDC</td><td>Oil</tbody></table>",
     "<thead><tr><th>Symbol</th><th>Name</th></tr></thead><tbody><tr><td>OGDC</td><td>Oil</td></tr></tbody>"
     "</table>"),
    # a table in a cell is a table of its own; its end returns to the outer one
    ("<tr><th>Symbol<th>Name<tr><td>OGDC<table><tr><td>in<td>side</table> XD<td>Oil</table>",
     "<tr><th>Symbol</th><th>Name</tr><tr><td>OGDC<table><tr><td>in</td><td>side</table> XD</td><td>Oil</table>",
     "<tr><th>Symbol</th><th>Name</th></tr><tr><td>OGDC<table><tr><td>in</td><td>side</td></tr></table> XD</td>"
     "<td>Oil</td></tr></table>"),
    # tag names in any case; what only looks like a tag (a comment, a script's text) is left alone
    ("<TR><TH>Symbol<TH>Name<TR><TD>OGDC<!-- <td> --><script>'<tr><td>'</script><TD>Oil</TABLE>",
     "<TR><TH>Symbol</th><TH>Name</tr><TR><TD>OGDC<!-- <td> --><script>'<tr><td>'</script></td><TD>Oil</TABLE>",
     "<tr><th>Symbol</th><th>Name</th></tr><tr><td>OGDC<!-- <td> --><script>'<tr><td>'</script></td>"
     "<td>Oil</td></tr></table>"),
], ids=["cells and rows", "mixed cells", "row end", "sections", "section start", "nested table", "case and text"])
def test_implied_end_tags_are_written_out(monkeypatch, markup, closed, explicit):
    seen = _markup_seen(monkeypatch)
    df = P.parse_bidladder_html("<table>" + markup)
    # the tree and the reader are handed the same closed markup, and read it
    # as they read the page that writes every end tag itself
    assert seen == {"tree": ["<table>" + closed], "reader": ["<table>" + closed]}
    assert not df.empty
    pd.testing.assert_frame_equal(df, P.parse_bidladder_html("<table>" + explicit))


def test_a_page_with_every_end_tag_is_handed_on_as_it_is(monkeypatch):
    html = page("market-watch.html")
    seen = _markup_seen(monkeypatch)
    P.parse_quotewall_html(html)
    assert len(seen["tree"]) == len(seen["reader"]) == 1
    assert seen["tree"][0] is html and seen["reader"][0] is html


@pytest.mark.parametrize("parser, rel", [
    ("parse_quotewall_html", "market-watch.html"),
    ("parse_bidladder_html", "trading-board/REG/main.html"),
    ("parse_performers_html", "performers.html"),
    ("parse_index_constituents_html", "indices/KSE30.html"),
    ("parse_sector_summary_html", "sector-summary/sectorwise.html"),
])
def test_pages_without_optional_end_tags_read_alike(sector_map, parser, rel):
    html = page(rel)
    plain, bare = getattr(P, parser)(html), getattr(P, parser)(re.sub(r"</t[dhr]>", "", html))
    for key in plain if isinstance(plain, dict) else [None]:
        got, want = (bare[key], plain[key]) if key else (bare, plain)
        assert not want.empty
        pd.testing.assert_frame_equal(got, want)


# Lists, paragraphs, options, ruby text, captions and column groups left open
# close where HTML implies it, as a browser closes them: both readers are handed
# the closed markup and build the same tree from it, the tree of the markup
# written with every end tag.


def _tree(node) -> list:
    """Elements and texts (blank ones aside), from a tree of either reader."""
    from bs4 import Comment, NavigableString

    if hasattr(node, "children"):  # BeautifulSoup
        return [(c.name, _tree(c)) if c.name else c.strip() for c in node.children
                if c.name or (isinstance(c, NavigableString) and not isinstance(c, Comment) and c.strip())]
    out = [node.text.strip()] if node.text and node.text.strip() else []  # lxml
    for child in node:
        if isinstance(child.tag, str):
            out.append((child.tag, _tree(child)))
        if child.tail and child.tail.strip():
            out.append(child.tail.strip())
    return out


def _trees(markup: str) -> tuple[list, list]:
    """The tree "html.parser" builds from the markup, and the one lxml builds
    (the whole document for a page, else the body it puts the markup in)."""
    from bs4 import BeautifulSoup
    import lxml.html

    document = lxml.html.document_fromstring(markup)
    built = [("html", _tree(document))] if markup.startswith("<html>") else _tree(document.body)
    return _tree(BeautifulSoup(markup, "html.parser")), built


@pytest.mark.parametrize("markup, closed, explicit", [
    # a list item closes at the next item of its list, through what it holds
    ("<ul><li><a href=/m>Market</a><span>new<li><div>Indices<li>Sectors</ul>",
     "<ul><li><a href=/m>Market</a><span>new</span></li><li><div>Indices</div></li><li>Sectors</ul>",
     "<ul><li><a href=/m>Market</a><span>new</span></li><li><div>Indices</div></li><li>Sectors</li></ul>"),
    # but not at an item of a list inside it: lists that really nest stay nested
    ("<ol><li>Indices<ul><li>KSE100<li>KSE30</ul><li>Sectors</ol>",
     "<ol><li>Indices<ul><li>KSE100</li><li>KSE30</ul></li><li>Sectors</ol>",
     "<ol><li>Indices<ul><li>KSE100</li><li>KSE30</li></ul></li><li>Sectors</li></ol>"),
    # definitions close at the next term or definition of their list, not of an inner one
    ("<dl><dt>Sector<dd>Energy<dl><dt>OGDC<dd>Oil</dl><dt>Board<dd>Main</dl>",
     "<dl><dt>Sector</dt><dd>Energy<dl><dt>OGDC</dt><dd>Oil</dl></dd><dt>Board</dt><dd>Main</dl>",
     "<dl><dt>Sector</dt><dd>Energy<dl><dt>OGDC</dt><dd>Oil</dd></dl></dd><dt>Board</dt><dd>Main</dd></dl>"),
    # a paragraph closes at the next, and at the start of a block, a list, a table
    ("<p>One <span>x<p>Two<div>Block</div><p>Three<h2>Title</h2><p>Four<ul><li>a</ul><p>Five<section>s"
     "</section><p>Six<hr><p>Seven<table><tr><td>x</table>",
     "<p>One <span>x</span></p><p>Two</p><div>Block</div><p>Three</p><h2>Title</h2><p>Four</p><ul><li>a</ul>"
     "<p>Five</p><section>s</section><p>Six</p><hr><p>Seven</p><table><tr><td>x</table>",
     "<p>One <span>x</span></p><p>Two</p><div>Block</div><p>Three</p><h2>Title</h2><p>Four</p><ul><li>a</li></ul>"
     "<p>Five</p><section>s</section><p>Six</p><hr><p>Seven</p><table><tr><td>x</td></tr></table>"),
    # ...but not through a button or a cell; nor where the paragraph's parent ends
    ("<p>Press <button><div>Go</div></button> now<table><tr><td><p>In<div>cell</div></table><div><p>a</div>b",
     "<p>Press <button><div>Go</div></button> now</p><table><tr><td><p>In</p><div>cell</div></table><div><p>a</div>b",
     "<p>Press <button><div>Go</div></button> now</p><table><tr><td><p>In</p><div>cell</div></td></tr></table>"
     "<div><p>a</p></div>b"),
    # an option closes at the next option or group, a group at the next group
    ("<select><option>OGDC<option>PPL<optgroup label=Banks><option>HBL<option>UBL<optgroup label=Cement>"
     "<option>LUCK</select>",
     "<select><option>OGDC</option><option>PPL</option><optgroup label=Banks><option>HBL</option><option>UBL"
     "</option></optgroup><optgroup label=Cement><option>LUCK</select>",
     "<select><option>OGDC</option><option>PPL</option><optgroup label=Banks><option>HBL</option><option>UBL"
     "</option></optgroup><optgroup label=Cement><option>LUCK</option></optgroup></select>"),
    # ruby text closes at the next ruby text; an rt or rp stays in an open rtc
    ("<ruby><rb>Oil<rb>Gas<rp>(<rt>OGDC<rp>)<rtc>Energy<rt>E</ruby>",
     "<ruby><rb>Oil</rb><rb>Gas</rb><rp>(</rp><rt>OGDC</rt><rp>)</rp><rtc>Energy<rt>E</ruby>",
     "<ruby><rb>Oil</rb><rb>Gas</rb><rp>(</rp><rt>OGDC</rt><rp>)</rp><rtc>Energy<rt>E</rt></rtc></ruby>"),
    # a caption and column groups close where the table's rows begin
    ("<table><caption><b>Sectors<colgroup><col><col><colgroup><col><thead><tr><th>Code<tbody><tr><td>0801</table>",
     "<table><caption><b>Sectors</b></caption><colgroup><col><col></colgroup><colgroup><col></colgroup><thead>"
     "<tr><th>Code</thead><tbody><tr><td>0801</table>",
     "<table><caption><b>Sectors</b></caption><colgroup><col><col></colgroup><colgroup><col></colgroup><thead>"
     "<tr><th>Code</th></tr></thead><tbody><tr><td>0801</td></tr></tbody></table>"),
    # the page's head closes at what it may not hold
    ("<html><head><title>Quotes</title><meta charset=utf-8><body><p>x</html>",
     "<html><head><title>Quotes</title><meta charset=utf-8></head><body><p>x</html>",
     "<html><head><title>Quotes</title><meta charset=utf-8></head><body><p>x</p></body></html>"),
    # with the cells' own implied ends: a cell holds its items; an item in a cell
    # leaves the list around the table open; tag names in any case
    ("<UL><LI>Board<table><tr><TD><ul><li>a<li>b<td><P>c<p>d<tr><td><select><option>e<option>f</select>"
     "<td><li>g</table><LI>Next</UL>",
     "<UL><LI>Board<table><tr><TD><ul><li>a</li><li>b</td><td><P>c</p><p>d</tr><tr><td><select><option>e"
     "</option><option>f</select></td><td><li>g</table></li><LI>Next</UL>",
     "<ul><li>Board<table><tr><td><ul><li>a</li><li>b</li></ul></td><td><p>c</p><p>d</p></td></tr><tr><td><select>"
     "<option>e</option><option>f</option></select></td><td><li>g</li></td></tr></table></li><li>Next</li></ul>"),
], ids=["list items", "nested lists", "definitions", "paragraphs", "paragraphs left open", "options", "ruby",
        "caption and column groups", "head", "in cells"])
def test_items_left_open_close_as_html_implies(monkeypatch, markup, closed, explicit):
    _counting_reader(monkeypatch, answer=[])
    seen = _markup_seen(monkeypatch)
    P.parse_sector_summary_html(markup)  # the table reader's road
    P.parse_performers_html(markup)  # the tree's
    assert seen["reader"][0] == closed and seen["tree"] == [closed]
    tree, lxml_tree = _trees(closed)
    assert tree == lxml_tree == _trees(explicit)[0]


@pytest.mark.parametrize("markup, closed", [
    # every end tag written, whatever nests in what: handed on as it is
    ("<p>Intro<div>block</div></p><ul><li>a<li>b</li></li></ul><select><option>c<option>d</option></option></select>"
     "<table><tbody><tr><td>1</td></tr><tbody><tr><td>2</td></tr></tbody></tbody></table>", None),
    # only what the page leaves open is closed: the item the page closes itself
    # keeps what it holds
    ("<ul><li>a<li>b<li>c<li>d</li></li></ul>", "<ul><li>a</li><li>b</li><li>c<li>d</li></li></ul>"),
    ("<p>a<p>b<div>c</div></p><p>d", "<p>a</p><p>b<div>c</div></p><p>d"),
], ids=["every end tag", "list items", "paragraphs"])
def test_items_the_page_closes_itself_stay_as_written(monkeypatch, markup, closed):
    _counting_reader(monkeypatch, answer=[])
    seen = _markup_seen(monkeypatch)
    P.parse_performers_html(markup)
    if closed is None:
        assert seen["tree"][0] is markup
    else:
        assert seen["tree"] == [closed]


# ---------------------------------------------------------------------------
# A laid-out table is bounded by its cells: one wide row cannot widen them all


def _grid_page(rows: int, cells: int, last: str) -> str:
    """A table of `rows` rows of `cells` cells each, then the row `last`."""
    body = ("<tr>" + "<td>1</td>" * cells + "</tr>") * rows
    return f"<table><thead><tr><th>Sector Code</th></tr></thead><tbody>{body}{last}</tbody></table>"


@pytest.mark.parametrize("markup, refused", [
    # at most a million places, whatever the cells fill: 1000 rows (the heading's
    # among them) x 1000 columns
    (_grid_page(998, 1, '<tr><td colspan="1000">x</td></tr>'), None),
    # one row more: 1001 x 1000 places, 2000 of them filled
    (_grid_page(999, 1, '<tr><td colspan="1000">x</td></tr>'),
     "Table of 1001 rows and 1000 columns refused: its cells fill 2000 of its 1001000 places"),
    # past a million, a sixteenth of the places filled is enough
    (_grid_page(999, 63, '<tr><td colspan="1000">x</td></tr>'), None),
    (_grid_page(999, 61, '<tr><td colspan="1000">x</td></tr>'),
     "Table of 1001 rows and 1000 columns refused: its cells fill 61940 of its 1001000 places"),
    # the wide row made of cells, or of cells whose end tags are left out
    (_grid_page(999, 1, "<tr>" + "<td>2</td>" * 2000 + "</tr>"),
     "Table of 1001 rows and 2000 columns refused: its cells fill 3000 of its 2002000 places"),
    (_grid_page(999, 1, "<tr>" + "<td>2" * 2000),
     "Table of 1001 rows and 2000 columns refused: its cells fill 3000 of its 2002000 places"),
    # a span that fills its grid is never refused: one cell 1000 wide carried down 1999 rows
    (_grid_page(0, 0, '<tr><td rowspan="65534" colspan="1000">x</td><td>1</td></tr>'
                + "<tr><td>1</td></tr>" * 1999), None),
    # a wide row in a table inside a cell widens the table around it too
    ("<table><tbody>" + "<tr><td>1</td></tr>" * 999 + "<tr><td><table><tr>" + "<td>2</td>" * 2000
     + "</tr></table></td></tr></tbody></table>",
     "Table of 1001 rows and 2000 columns refused: its cells fill 3000 of its 2002000 places"),
], ids=["floor", "past the floor", "filled enough", "too sparse", "wide row", "wide row unclosed", "spans",
        "nested"])
def test_sparse_grids_are_refused_before_the_reader_lays_them_out(monkeypatch, markup, refused):
    calls = _counting_reader(monkeypatch, answer=[])  # a grid let through is not laid out here
    if refused is None:
        assert P.parse_sector_summary_html(markup).empty and calls == [1]
        return
    with pytest.raises(ValueError) as err:
        P.parse_sector_summary_html(markup)
    assert str(err.value) == refused and calls == []


def _spanning(text: int, rows: int, colspan: int = 1) -> str:
    """A table whose first cell, `text` bytes long, spans its `rows` rows and
    `colspan` columns."""
    span = f'<td rowspan="{rows}" colspan="{colspan}">' + "x" * text + "</td>"
    body = f"<tr>{span}<td>1</td></tr>" + "<tr><td>1</td></tr>" * (rows - 1)
    return f"<table><thead><tr><th>Sector Code</th></tr></thead><tbody>{body}</tbody></table>"


MIB64 = 64 << 20


@pytest.mark.parametrize("markup, repeated", [
    # the reader writes a spanned cell's text into each place it fills: 65536
    # bytes into 1024 more rows is 64 MiB, as much as may repeat
    (_spanning(65536, 1025), None),
    (_spanning(65537, 1025), 65537 * 1024),
    # across columns as well; and a cell in a table in a cell counts as much
    (_spanning(1, 1000, 1000) + _spanning(65, 1000, 1000), None),
    (_spanning(1, 1000, 1000) + _spanning(67, 1000, 1000), 68 * 999_999),
    ("<table><tr><td>" + _spanning(65537, 1025) + "</td></tr></table>", 65537 * 1024),
    # what every table of the page repeats, together
    (_spanning(32768, 1025) * 2, None),
    (_spanning(32769, 1025) * 2, 2 * 32769 * 1024),
], ids=["64 MiB", "past 64 MiB", "columns", "columns, past 64 MiB", "nested", "two tables", "two tables, past"])
def test_spanned_cells_that_repeat_too_much_text_are_refused(monkeypatch, markup, repeated):
    calls = _counting_reader(monkeypatch, answer=[])  # a page let through is not laid out here
    if repeated is None:
        P.parse_sector_summary_html(markup)
        assert calls == [1]
        return
    with pytest.raises(ValueError) as err:
        P.parse_sector_summary_html(markup)
    assert str(err.value) == (f"Spanned cells repeating {repeated} bytes refused: at most {MIB64} may repeat on a "
                              f"page of {len(markup.encode())} bytes")
    assert calls == []


def test_spanned_cells_may_repeat_sixteen_times_a_larger_page(monkeypatch):
    calls = _counting_reader(monkeypatch, answer=[])
    padding = "<p>" + "y" * (5 << 20) + "</p>"  # a page of 5 MiB: 80 MiB may repeat
    P.parse_sector_summary_html(padding + _spanning(65537, 1025))
    assert calls == [1]


def test_market_page_with_one_wide_row_is_refused_at_once(monkeypatch):
    html = page("market-watch.html")
    at = html.index(">", html.index("<tbody")) + 1
    seen = _markup_seen(monkeypatch)
    with pytest.raises(ValueError) as err:
        P.parse_quotewall_html(html[:at] + "<tr>" + "<td>1</td>" * 200000 + "</tr>" + html[at:])
    assert str(err.value).startswith("Table of 532 rows and 200000 columns refused: its cells fill ")
    assert seen == {"tree": [], "reader": []}  # refused before any tree is built or any table read


# ---------------------------------------------------------------------------
# Tables nested in tables: every reader reads a table's rows and texts with the
# tables inside it, so a page may nest its tables eight deep at most


SECTOR_TABLE = "<table><tr><th>Sector Code</th><th>Sector Name</th></tr><tr><td>0801</td><td>Automobile</td></tr></table>"


def _in_cells(depth: int) -> str:
    """The sector table inside depth - 1 tables, each in a cell of the one before."""
    return "<table><tr><td>" * (depth - 1) + SECTOR_TABLE


def _groups(depth: int, times: int) -> str:
    """Tables nested `depth` deep and closed again, `times` over."""
    return ("<table><tr><td>" * depth + "x" + "</td></tr></table>" * depth) * times


def _tables(deepest: int) -> str:
    return f"Tables nested {deepest} deep refused: at most 8 may nest in one another"


def _elements(deepest: int) -> str:
    return f"Elements nested {deepest} deep refused: at most 250 may nest in one another"


@pytest.mark.parametrize("markup, refused", [
    (_in_cells(8), None),
    (_in_cells(9), _tables(9)),
    # a row and cell of their own before each table, and table tags left open
    ("<table>" + "<tr><td><table>" * 7 + "<tr><td>x", None),
    ("<table>" + "<tr><td><table>" * 8 + "<tr><td>x", _tables(9)),
    ("<table>" * 8 + SECTOR_TABLE[7:], None),
    ("<table>" * 9 + SECTOR_TABLE[7:], _tables(9)),
    # nesting that closes again counts as deep as it goes, however often it comes
    (_groups(8, 40) + SECTOR_TABLE, None),
    (_groups(8, 40) + _groups(9, 1) + SECTOR_TABLE, _tables(9)),
    # the deepest nesting of the page is named, wherever it comes
    (_in_cells(9).replace("0801", _groups(12, 1)), _tables(21)),
    # tag names in any case; tables in a comment or in a script's text are none
    ("<TABLE><TR><TD>" * 8 + SECTOR_TABLE, _tables(9)),
    ("<!--" + "<table>" * 20 + "-->" + "<script>'" + "<table>" * 20 + "'</script>" + _in_cells(8), None),
    # elements of any kind: the sector table (a table, a row, a cell) under 247
    # elements is 250 deep
    ("<div>" * 247 + SECTOR_TABLE, None),
    ("<div>" * 248 + SECTOR_TABLE, _elements(251)),
    # elements that close as they open add nothing; nor do comments and scripts
    ("<div>" * 247 + "<br><img src=x><span/>" * 100 + SECTOR_TABLE, None),
    ("<!--" + "<div>" * 300 + "-->" + "<script>'" + "<b>" * 300 + "'</script>" + "<div>" * 247 + SECTOR_TABLE, None),
    (("<b>" * 250 + "</b>" * 250) * 40 + SECTOR_TABLE, None),
    (("<b>" * 250 + "</b>" * 250) * 40 + "<i>" * 251 + "</i>" * 251 + SECTOR_TABLE, _elements(251)),
    # items left open close at the next item, as a browser reads them: they nest
    # no deeper than with their end tags
    ("<ul>" + "<li>x" * 300 + "</ul><dl>" + "<dt>x<dd>y" * 300 + "</dl>" + "<p>x" * 300 + "<select>"
     + "<option>x" * 300 + "</select>" + "<ul>" + "<li><p>x" * 300 + "</ul>" + "<table>" + "<tbody><tr><td>x" * 300
     + "</table>" + SECTOR_TABLE, None),
    # lists nested in list items nest as deep as they go, end tags or none
    ("<li><ul>" * 123 + "<li>" + SECTOR_TABLE, None),
    ("<ul>" + "<li><ul>" * 123 + "<li>" + SECTOR_TABLE, _elements(251)),
    ("<ul>" + "<li>x<ul>" * 123 + "<li>x" + SECTOR_TABLE, _elements(251)),
], ids=["in cells", "in cells, one deeper", "rows before tables", "rows before tables, one deeper", "unclosed",
        "unclosed, one deeper", "closed again", "closed again, one deeper", "deepest named", "upper case",
        "comments and scripts", "250 elements", "251 elements", "void and self-closing elements",
        "elements in comments and scripts", "elements closed again", "elements closed again, one deeper",
        "items left open", "lists in list items", "lists in list items, one deeper",
        "lists in open list items, one deeper"])
def test_nesting_past_the_limits_is_refused_before_any_reading(monkeypatch, markup, refused):
    # Each read of a table holds the tables inside it; each string the tree
    # builder adds after an element walks up through every open element, and
    # the table reader drops what lies 255 levels down.
    calls = _counting_reader(monkeypatch, answer=[])  # a page let through is not laid out here
    seen = _markup_seen(monkeypatch)
    if refused is None:
        P.parse_sector_summary_html(markup)
        P.parse_performers_html(markup)
        assert calls and len(seen["tree"]) == 1
        return
    # refused alike on the way to the table reader and on the way to the tree
    for parser in (P.parse_sector_summary_html, P.parse_performers_html):
        with pytest.raises(ValueError) as err:
            parser(markup)
        assert str(err.value) == refused
    assert calls == [] and seen == {"tree": [], "reader": []}


# ---------------------------------------------------------------------------
# Tables the next pandas would refuse (warnings made errors in pyproject.toml)


@pytest.mark.parametrize("parser, head, label", [
    ("parse_index_constituents_html", ["Symbol", "Name", "LDCP"], "Name"),
    ("parse_bidladder_html", ["Symbol", "Name", "LDCP"], "Name"),
    ("parse_sector_summary_html", ["Sector Code", "Sector Name", "Advance"], "Sector Name"),
])
def test_blank_text_column_filled_with_empty_texts(parser, head, label):
    # Every cell of the column blank: the reader reads numbers (all NaN).
    df = getattr(P, parser)(table(head, [["0801", "", "1"], ["0802", "", "2"]]))
    assert df[label].tolist() == ["", ""]


@pytest.mark.parametrize("parser", ["parse_timeseries_intraday_json", "parse_timeseries_eod_json"])
def test_feed_null_row_is_a_row_of_missing_values(parser):
    df = getattr(P, parser)({"data": [[1700000000, 10.5, 100], None]})
    assert len(df) == 2 and df.iloc[1].isna().all() and pd.isna(df.index[1])
