"""Company quote getter over the replay portal, its batch form, and the quote
readers (bid/ask, extra metric blocks, the record) on small pages."""

from __future__ import annotations

import pandas as pd
import pytest
from bs4 import BeautifulSoup, Tag

from tarnwick.endpoints import company
from tests.endpoints.conftest import FAILURES
from tests.replay.data import BY_SYMBOL
from tests.replay.make_pages import company_bid_ask, company_market_data, company_stats


def page(html: str) -> BeautifulSoup:
    return BeautifulSoup(f"<html><body>{html}</body></html>", "html.parser")


def item(label: str, value: str) -> str:
    return f'<div class="stats_item"><div class="stats_label">{label}</div><div class="stats_value">{value}</div></div>'


def panel(name: str, *parts: str) -> str:
    return f'<div class="tabs__panel" data-name="{name}">{"".join(parts)}</div>'


def nested(cls: str, depth: int, inner: str) -> str:
    return f'<div class="{cls}">' * depth + inner + "</div>" * depth


def rows(*pairs) -> str:
    return "<table>" + "".join("<tr>" + "".join(f"<td>{c}</td>" for c in pair) + "</tr>" for pair in pairs) + "</table>"


# ---------------------------------------------------------------------------
# Getter end to end


@pytest.mark.parametrize("given, symbol", [("OGDC", "OGDC"), ("ppl", "PPL"), (" hubc ", "HUBC")])
def test_quote(portal, log_lines, given, symbol):
    df = company.get_quote(given)
    s = BY_SYMBOL[symbol]
    assert df.index.name == "SYMBOL" and list(df.index) == [symbol]
    stats = [label.upper() for label, _ in company_stats(symbol)]
    extra = [label.upper() for label, _ in company_market_data(symbol)]
    bid_ask = ["ASK_PRICE", "ASK_VOLUME", "BID_PRICE", "BID_VOLUME"]  # in the order the stats panel names them
    assert list(df.columns) == stats + bid_ask + [c for c in extra if c not in stats] + [
        "BOARD LOT", "TICK SIZE", "FACE VALUE"]
    row = df.loc[symbol]
    assert (row["OPEN"], row["HIGH"], row["LOW"], row["LDCP"]) == (s["open"], s["high"], s["low"], s["ldcp"])
    assert row["VOLUME"] == s["volume"] and df["VOLUME"].dtype == "Int64"
    assert row["DAY RANGE"] == (s["low"], s["high"])
    # The regular market's best bid and ask, not the futures market's.
    reg = {label: float(v.replace(",", "")) for label, v in company_bid_ask(symbol, "REG")}
    fut = {label: float(v.replace(",", "")) for label, v in company_bid_ask(symbol, "FUT")}
    assert (row["BID_PRICE"], row["ASK_PRICE"]) == (reg["Bid Price"], reg["Ask Price"]) != (
        fut["Bid Price"], fut["Ask Price"])
    assert (row["BID_VOLUME"], row["ASK_VOLUME"]) == (reg["Bid Volume"], reg["Ask Volume"])
    # "Free Float" reads N/A in the stats and a percentage in the market data:
    # the later source wins, in the first place.
    assert row["FREE FLOAT"] == float(dict(company_market_data(symbol))["Free Float"].rstrip("%"))
    assert row["LISTING STATUS"] == "Active" and pd.isna(row["AVG. VOLUME (1M)"])
    assert [r.path for r in portal.log] == [f"/company/{symbol}"]
    assert log_lines == [("INFO", f"Fetching quote data for {symbol}"),
                         ("INFO", f"Successfully fetched quote data for {symbol}")]


def test_quote_formats(portal):
    table = company.get_quote("MCB")
    records = company.get_quote("MCB", "json")
    assert len(records) == 1
    assert records[0]["DAY RANGE"] == list(table.loc["MCB", "DAY RANGE"])
    assert records[0]["BID_PRICE"] == table.loc["MCB", "BID_PRICE"]
    for other in ("JSON", "csv", ""):
        assert isinstance(company.get_quote("MCB", other), pd.DataFrame)


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page("/company/OGDC", kind, company, fetch_name="get_html")
    df = company.get_quote("OGDC")
    if kind == "no table":
        # A page without quote content: the four bid/ask keys, all missing.
        assert list(df.columns) == ["BID_PRICE", "ASK_PRICE", "BID_VOLUME", "ASK_VOLUME"]
        assert list(df.index) == ["OGDC"] and df.isna().all(axis=None)
        assert [level for level, _ in log_lines] == ["INFO", "INFO"]
        return
    assert df is None
    assert log_lines == [("INFO", "Fetching quote data for OGDC"), ("ERROR", "Failed to fetch HTML for OGDC")]


@pytest.mark.parametrize("symbol", ["OG DC", "", "../etc", "OGDC/../x", "OG\ud800"])
def test_refused_symbol_is_never_fetched(portal, log_lines, symbol):
    assert company.get_quote(symbol) is None
    assert log_lines == [("ERROR", "Invalid symbol: " + symbol)]
    assert portal.log == []


def test_errors_after_validation_name_the_callers_text(portal, log_lines, monkeypatch):
    def refuse(table, symbol):
        raise ValueError("bad table")

    monkeypatch.setattr(company, "beautify_dataframe", refuse)
    assert company.get_quote("ogdc") is None
    assert log_lines[-1] == ("ERROR", "Invalid symbol ogdc: bad table")

    def broken(symbol):
        raise RuntimeError("checker down")

    monkeypatch.setattr(company, "validate_symbol", broken)
    assert company.get_quote("ogdc") is None
    assert log_lines[-1] == ("ERROR", "Error fetching quote for ogdc: checker down")


@pytest.mark.parametrize("call, message", [
    (lambda: company.get_quote(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: company.get_quote("OGDC", format=None), "Argument 'format' has incorrect type"),
    (lambda: company.get_quote_batch("OGDC"), "Argument 'symbols' has incorrect type (expected list, got str)"),
    (lambda: company.get_quote_batch(("OGDC",)), "Argument 'symbols' has incorrect type"),
    (lambda: company._extract_comprehensive_quote_data(page(""), None), "Argument 'symbol' has incorrect type"),
])
def test_argument_types_come_first(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []


def test_batch(portal, log_lines):
    result = company.get_quote_batch(["OGDC", 7, ["x"], "OGDC", "ppl"])
    assert list(result) == ["OGDC", 7, "ppl"]  # a list item cannot be a key: no entry, the batch goes on
    assert list(result["OGDC"].index) == ["OGDC"] and list(result["ppl"].index) == ["PPL"]
    assert result[7] is None
    assert ("ERROR", "Error fetching quote for 7: Argument 'symbol' has incorrect type (expected str, got int)") \
        in log_lines
    assert len(portal.requests_to("/company/OGDC")) == 2
    json_batch = company.get_quote_batch(["UBL"], format="json")
    assert isinstance(json_batch["UBL"], list) and len(json_batch["UBL"]) == 1
    portal.clear_log()
    assert company.get_quote_batch([]) == {} and portal.log == []


# ---------------------------------------------------------------------------
# Bid and ask


@pytest.mark.parametrize("html, expected", [
    # A stat entry, thousands separators removed.
    (item("Bid Price", "1,234.50"), {"BID_PRICE": 1234.5}),
    # The first rule wins: a bid price, never an ask price.
    (item("Bid/Ask Price", "5"), {"BID_PRICE": 5.0}),
    # A lone "-" is no value; a text that is not a number writes None.
    (item("Bid Volume", "-"), {"BID_PRICE": None, "ASK_PRICE": None, "BID_VOLUME": None, "ASK_VOLUME": None}),
    (item("Bid Volume", "N/A"), {"BID_VOLUME": None}),
    # Table rows come after the stat entries and win.
    (item("Ask Price", "10") + rows(("Ask Price", "10.5")), {"ASK_PRICE": 10.5}),
    # Only what was found.
    (rows(("Ask Volume", "2,000")), {"ASK_VOLUME": 2000.0}),
    # Rows with one cell, or an empty or "-" label, are no pairs.
    (rows(("Bid Price",), ("", "3"), ("-", "4"), ("Ask Price", "6")), {"ASK_PRICE": 6.0}),
    # A later unreadable value does not undo a number; a later number replaces None.
    (item("Bid Price", "9.5") + rows(("Bid Price", "N/A")), {"BID_PRICE": 9.5}),
    (item("Bid Price", "N/A") + rows(("Bid Price", "9.5")), {"BID_PRICE": 9.5}),
    # Another market's panel is passed over, in both passes; the regular
    # market's panel and a table outside every panel are read.
    (panel("REG", item("Bid Price", "10"), rows(("Ask Price", "11")))
     + panel("FUT", item("Bid Price", "20"), rows(("Ask Price", "21"), ("Bid Volume", "500")))
     + rows(("Ask Volume", "700")),
     {"BID_PRICE": 10.0, "ASK_PRICE": 11.0, "ASK_VOLUME": 700.0}),
    (f'<div class="tabs__panel" data-name="ODL"><div>{rows(("Bid Price", "1"))}</div></div>',
     {"BID_PRICE": None, "ASK_PRICE": None, "BID_VOLUME": None, "ASK_VOLUME": None}),
])
def test_bid_ask(html, expected):
    found = company._extract_bid_ask_data(page(html))
    assert list(found.items()) == list(expected.items())


# ---------------------------------------------------------------------------
# Extra metric blocks and the record


def metric(label, value, cls="metric"):
    return f'<div class="{cls}"><span class="metric-label">{label}</span><span class="metric-value">{value}</span></div>'


@pytest.mark.parametrize("value, expected", [
    ("12.5%", 12.5), ("1,234.5", 1234.5), ("1,234%", None), ("12.5 M", None), ("Active", "Active"),
    ("N/A", "N/A"), ("\u0663", 3.0), ("\u00b2", None),
])
def test_extra_metric_values(value, expected):
    found = company._extract_additional_quote_data(page(f'<div class="market-data">{metric("M", value)}</div>'))
    assert found == {"M": expected}


def test_extra_metrics_order_and_sections():
    html = ('<div class="quote-section">' + metric("A", "1") + metric("B", "2") + "</div>"
            '<div class="trading-info"><div class="data-item"><span class="label">C</span>'
            '<span class="value">x</span></div>' + metric("A", "3", cls="stat") + "</div>"
            '<div class="other">' + metric("D", "4") + "</div>")
    assert list(company._extract_additional_quote_data(page(html)).items()) == [("A", 3.0), ("B", 2.0), ("C", "x")]
    assert company._extract_additional_quote_data(page('<div class="other">' + metric("D", "4") + "</div>")) is None


def test_record_keeps_the_symbol_first_and_given():
    html = (panel("REG", item("SYMBOL", "HACKED"), item("Open", "5"))
            + '<div class="market-data">' + metric("SYMBOL", "X") + metric("Open", "6") + "</div>")
    record = company._extract_comprehensive_quote_data(page(html), "OGDC")
    assert list(record.items()) == [("SYMBOL", "OGDC"), ("Open", 6.0), ("BID_PRICE", None), ("ASK_PRICE", None),
                                    ("BID_VOLUME", None), ("ASK_VOLUME", None)]


def test_record_without_any_source_is_none(logged):
    assert company._extract_comprehensive_quote_data(object(), "OGDC") is None
    assert [m.split(":")[0] for m in logged] == ["Error extracting stats items", "Error extracting bid/ask data",
                                                "Error extracting additional quote data"]


# ---------------------------------------------------------------------------
# Entries, rows and texts nested in one another


class Counted(Tag):
    """A parsed element that counts how often its children are read."""

    reads = 0

    @property
    def contents(self):
        Counted.reads += 1
        return self._contents

    @contents.setter
    def contents(self, value):
        self._contents = value


def counted_page(html: str) -> BeautifulSoup:
    return BeautifulSoup(f"<html><body>{html}</body></html>", "html.parser", element_classes={Tag: Counted})


@pytest.fixture
def texts_read(monkeypatch):
    """The elements whose text is read (get_text) while the test runs."""
    read = []
    real = Tag.get_text
    monkeypatch.setattr(Tag, "get_text", lambda self, *a, **kw: read.append(self) or real(self, *a, **kw))
    return read


NESTED_ENTRIES = 150


@pytest.mark.parametrize("reader, html, expected", [
    (company._extract_bid_ask_data, nested("stats_item", NESTED_ENTRIES, item("Bid Price", "7")), {"BID_PRICE": 7.0}),
    (company._extract_additional_quote_data,
     '<div class="market-data">' + nested("metric", NESTED_ENTRIES, metric("Free Float", "31%")) + "</div>",
     {"Free Float": 31.0}),
])
def test_nested_entries_are_read_in_one_walk(texts_read, reader, html, expected):
    # Entries inside entries: each finds its first label and value without
    # walking what it holds again, and each text is read once.
    soup = counted_page(html)
    elements = len(soup.find_all(True))
    Counted.reads = 0
    assert reader(soup) == expected
    assert Counted.reads <= 3 * elements
    assert len(texts_read) == 2


@pytest.mark.parametrize("replaced", [False, True])
def test_rows_are_read_once_and_filed_for_every_table_around_them(monkeypatch, texts_read, replaced):
    # The innermost table's row lies in all eight tables: read once, filed eight
    # times, in table order. The first row's value holds the inner tables (no
    # number); the last row's value is no number and does not undo one. A
    # replaced clean_text is still called for every filing.
    cleaned = []
    if replaced:
        monkeypatch.setattr(company, "clean_text", lambda text: cleaned.append(text) or text.strip() or None)
    inner = "<table><tr><td>Ask Price</td><td>2</td></tr></table>"
    for _ in range(6):
        inner = f"<table><tr><td>x</td><td>{inner}</td></tr></table>"
    html = (f"<table><tr><td>Bid Price</td><td>1{inner}</td></tr>"
            "<tr><td>Ask Price</td><td>N/A</td></tr></table>")
    soup = page(html)
    assert company._extract_bid_ask_data(soup) == {"BID_PRICE": None, "ASK_PRICE": 2.0}
    assert len(texts_read) == len(set(map(id, texts_read)))
    filings = sum(len(table.find_all("tr")) for table in soup.find_all("table"))
    assert len(cleaned) == (2 * filings if replaced else 0)


def chain(item_cls, label_cls, value_cls, depth, label_holds):
    """`depth` entries, each label (or value) holding the next entry."""
    inner = ""
    for k in range(1, depth + 1):
        label, value = (f"L{k}{inner}", str(k)) if label_holds else (f"L{k}", f"{k}{inner}")
        inner = (f'<div class="{item_cls}"><span class="{label_cls}">{label}</span>'
                 f'<span class="{value_cls}">{value}</span></div>')
    return inner


@pytest.mark.parametrize("reader, build, what", [
    (company._extract_bid_ask_data, lambda depth: chain("stats_item", "stats_label", "stats_value", depth, True),
     "Error extracting bid/ask data: Elements of class 'stats_label'"),
    (company._extract_bid_ask_data, lambda depth: chain("stats_item", "stats_label", "stats_value", depth, False),
     "Error extracting bid/ask data: Elements of class 'stats_value'"),
    (company._extract_additional_quote_data,
     lambda depth: f'<div class="market-data">{chain("metric", "metric-label", "metric-value", depth, True)}</div>',
     "Error extracting additional quote data: Elements of class 'label', 'metric-label' or 'stat-label'"),
    (company._extract_additional_quote_data,
     lambda depth: f'<div class="market-data">{chain("stat", "stat-label", "value", depth, False)}</div>',
     "Error extracting additional quote data: Elements of class 'value', 'metric-value' or 'stat-value'"),
    (company._extract_additional_quote_data,
     lambda depth: nested("trading-info", depth - 4, nested("quote-section", 4, metric("A", "1"))),
     "Error extracting additional quote data: Elements of class 'quote-section', 'market-data' or 'trading-info'"),
])
def test_texts_read_and_sections_nest_at_most_eight_deep(logged, reader, build, what):
    # Each text read holds the texts inside it, and each section reads every
    # entry inside it: eight may nest, nine are refused before any reading.
    assert reader(page(build(8))) is not None
    assert logged == []
    assert reader(page(build(9))) is None
    assert logged == [what + " nested 9 deep refused: at most 8 may nest in one another"]
