"""The order book and symbol directory getters over the replay portal, their
failure roads, and the directory's row rules on small pages."""

from __future__ import annotations

import pandas as pd
import pytest

from tarnwick.endpoints import bidladder
from tests.endpoints.conftest import FAILURES
from tests.replay.data import BY_SYMBOL, STOCKS
from tests.replay.make_pages import board_book
from tests.util import by_text_type

PATH = "/trading-board/REG/main"
LABELS = ["NAME", "BID VOLUME", "BID PRICE", "OFFER VOLUME", "OFFER PRICE", "LDCP", "CHANGE", "VOLUME", "TAG"]


def test_order_book(portal, log_lines):
    df = bidladder.get_orderbook()
    assert df.index.name == "Symbol" and list(df.columns) == LABELS
    assert list(df.index) == [s["symbol"] for s in STOCKS]
    book = board_book()
    for sym in ("OGDC", "KEL", "HBL"):
        b = book[sym]
        assert (df.loc[sym, "BID PRICE"], df.loc[sym, "OFFER VOLUME"]) == (b["bid"], b["offer_vol"])
        assert df.loc[sym, "TAG"] == (",".join(BY_SYMBOL[sym]["tags"]) or "-")
    assert log_lines == [("INFO", "Fetching trading board data"),
                         ("INFO", f"Successfully fetched trading board data: {len(STOCKS)} entries")]
    assert bidladder.get_orderbook("").equals(df) and bidladder.get_symbol_orderbook("").equals(df)


@pytest.mark.parametrize("call", [
    lambda: bidladder.get_orderbook("kel"),
    lambda: bidladder.get_symbol_orderbook("KEL"),
    lambda: bidladder.get_orderbook(symbol="Kel", format="dataframe"),
])
def test_one_symbol(portal, call):
    df = call()
    assert list(df.index) == ["KEL"] and df.loc["KEL", "NAME"] == BY_SYMBOL["KEL"]["name"]


def test_one_symbol_json_and_cache(portal):
    records = bidladder.get_orderbook("KEL", format="json")
    assert len(records) == 1 and records[0]["LDCP"] == BY_SYMBOL["KEL"]["ldcp"]
    assert isinstance(bidladder.get_orderbook("KEL", "JSON"), pd.DataFrame)
    assert len(portal.requests_to(PATH)) == 1


@pytest.mark.parametrize("symbol", ["kelx", " KEL", "KEL XD"])
def test_symbol_not_on_the_board(portal, log_lines, symbol):
    assert bidladder.get_orderbook(symbol) is None
    assert log_lines[-1] == ("WARNING", "No order book data found for symbol " + symbol)


def test_symbol_strict_utf8_cannot_hold(portal, log_lines):
    assert bidladder.get_orderbook("KEL\ud800") is None
    assert log_lines[-1] == by_text_type(
        ("WARNING", "No order book data found for symbol KEL\ud800"),
        # pandas 3's str index refuses to be compared with the text
        ("ERROR", "Invalid symbol KEL\ud800: 'utf-8' codec can't encode character '\\ud800' in position 3: "
                  "surrogates not allowed"))


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page(PATH, kind, bidladder)
    for call in (lambda: bidladder.get_orderbook(), lambda: bidladder.get_symbol_orderbook("KEL", "json")):
        assert call() is None
        errors = [m for level, m in log_lines if level == "ERROR"]
        assert len(errors) == 1 and errors[0].startswith("Error fetching trading board data: ")
        log_lines.clear()
    df = bidladder.get_symbols()
    assert df.empty and list(df.columns) == ["Symbol", "Name", "Tag"]
    if kind == "no table":
        assert log_lines == [("WARNING", "No table found in trading board HTML")]
    else:
        assert log_lines[0][0] == "ERROR" and log_lines[0][1].startswith("Error fetching symbols from trading board: ")


def test_board_without_rows(portal, log_lines):
    portal.fault(PATH, body=b"<table><thead><tr><th>Symbol</th><th>Name</th></tr></thead><tbody></tbody></table>")
    assert bidladder.get_orderbook(format="json") is None
    assert log_lines[-1] == ("WARNING", "No trading board data parsed")


def test_directory(portal, log_lines):
    df = bidladder.get_symbols()
    assert list(df.columns) == ["Symbol", "Name", "Tag"]
    assert df["Symbol"].tolist() == [s["symbol"] for s in STOCKS]
    assert df["Name"].tolist() == [s["name"] for s in STOCKS]
    assert df["Tag"].tolist() == [",".join(s["tags"]) for s in STOCKS]
    assert log_lines == [("INFO", f"Successfully extracted {len(STOCKS)} symbols from trading board")]
    bidladder.get_orderbook()  # answered from the page the directory cached for 300 s
    assert len(portal.requests_to(PATH)) == 1


def test_directory_rows(portal):
    rows = [
        '<td><a data-title="  Alpha Ltd  "><b>AAA</b></a> XD</td><td>ignored</td>',
        "<td>BBB</td><td>Bravo Ltd</td>",  # no link: the name is the second cell
        "<td> </td><td>No symbol</td>",  # dropped, the row labels keep their gap
        "<td>CCC</td>",  # a single cell and no link: no name
        "",  # no data cell: not collected
        "<td>DDD NC</td><td><span>Delta</span> <span>Ltd</span></td>",
    ]
    body = "".join(f"<tr>{r}</tr>" for r in rows)
    portal.fault(PATH, body=f"<table><tr><th>Symbol</th><th>Name</th></tr>{body}</table>".encode())
    df = bidladder.get_symbols()
    assert df.to_dict("index") == {
        0: {"Symbol": "AAA", "Name": "Alpha Ltd", "Tag": "XD"},
        1: {"Symbol": "BBB", "Name": "Bravo Ltd", "Tag": ""},
        3: {"Symbol": "CCC", "Name": "", "Tag": ""},
        4: {"Symbol": "DDD", "Name": "DeltaLtd", "Tag": "NC"},
    }


def test_directory_of_a_header_only_table(portal, log_lines):
    portal.fault(PATH, body=b"<table><tr><th>Symbol</th></tr></table>")
    df = bidladder.get_symbols()
    assert df.empty and list(df.columns) == ["Symbol", "Name", "Tag"]
    assert log_lines == [("ERROR", "Error fetching symbols from trading board: 'Symbol'")]


@pytest.mark.parametrize("call, message", [
    (lambda: bidladder.get_orderbook(123), "Argument 'symbol' has incorrect type (expected str, got int)"),
    (lambda: bidladder.get_symbol_orderbook(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: bidladder.get_orderbook(format=None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: bidladder.get_symbols(1), "get_symbols() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert log_lines == [] and portal.log == []
