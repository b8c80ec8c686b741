"""Detailed index metrics over the replay portal's home page (the getter's own
request), the stacked and compared forms, and the panel readers on small
panels: ranges, companions, additional pairs."""

from __future__ import annotations

import types

import pandas as pd
import pytest
import requests
from bs4 import BeautifulSoup

from tarnwick.endpoints import gaugeprobe
from tarnwick.core import fetchers
from tests.endpoints.conftest import BOMB, DELAY, FAILURES, LIMIT, NO_TABLE, SHORT
from tests.replay.make_pages import index_panel_metrics, index_panel_stats, index_quotes

HOME = "/"
HEADERS = {
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/129.0.0.0 Safari/537.36",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.5",
    "Accept-Encoding": "gzip, deflate",
    "Connection": "keep-alive",
    "Upgrade-Insecure-Requests": "1",
}


def expected_metrics(code):
    rows = ["Price", "Change", "Date"]
    for label, value, attrs in index_panel_stats(code):
        rows.append(label)
        if attrs or "\u2014" in value or label == "52-Week Range":
            rows += [label + " low", label + " high", label + " current"]
    return rows + [label for label, _ in index_panel_metrics(code)]


@pytest.mark.parametrize("code", ["KSE100", "KMIALLSHR"])
def test_one_index(portal, log_lines, code):
    df = gaugeprobe.get_gaugeprobe(code)
    assert df.index.name == "METRIC" and list(df.columns) == ["VALUE", "LOW", "HIGH", "CURRENT"]
    assert list(df.index) == expected_metrics(code)
    q = index_quotes()[code]
    assert df.loc["Price", "VALUE"] == f"{q['current']:,.2f}"
    # the day range: floats from its text, the current value the panel gave
    assert (df.loc["Day Range", "LOW"], df.loc["Day Range", "HIGH"], df.loc["Day Range", "CURRENT"]) == (
        q["low"], q["high"], q["current"])
    assert (df.loc["Day Range low", "VALUE"], df.loc["Day Range high", "VALUE"]) == (q["low"], q["high"])
    assert pd.isna(df.loc["52-Week Range", "CURRENT"])  # no number after the range: never its high
    assert df.loc[["Last / Change", "Base Date"], ["LOW", "HIGH", "CURRENT"]].isna().all().all()
    assert log_lines == [("INFO", "Fetching detailed index snapshot for " + code),
                         ("INFO", f"Successfully fetched detailed index snapshot for {code}: {len(df)} metrics")]


def test_own_request_json_and_no_cache(portal):
    records = gaugeprobe.get_gaugeprobe("KSE30", "json")
    assert records[0]["VALUE"] == f"{index_quotes()['KSE30']['current']:,.2f}"
    assert isinstance(gaugeprobe.get_gaugeprobe("KSE30", "JSON"), pd.DataFrame)
    sent = portal.requests_to(HOME)
    assert len(sent) == 2  # one request per call: no response cache
    for name, value in HEADERS.items():
        assert sent[0].headers[name] == value
    assert "Referer" not in sent[0].headers and "Cookie" not in sent[0].headers


@pytest.mark.parametrize("name", ["kse100", "KSEALLSHR", 'KSE100"], .x, [data-name="KSE30', "KSE100]", "",
                                  "KSE100\ud800"])
def test_index_without_a_panel(portal, log_lines, name):
    assert gaugeprobe.get_gaugeprobe(name) is None
    assert log_lines[-1] == ("ERROR", "No data found for index: " + name)


STACKED = ["KSE100", "KMI30", "KSE30", "KSEALLSHR", "KMIALLSHR"]
COMPARED = ["KSE100", "KMI30", "KSE30"]


def break_home(portal, monkeypatch, kind, times=None):
    """The home page answers 404 or 500, answers later than a shortened
    time-out of the module's own request, cannot be reached, holds no panel,
    or is a gzip body that inflates past a lowered body limit: for every
    request, or for the first `times` of them."""
    if kind in ("404", "500"):
        portal.fault(HOME, status=int(kind), times=times)
    elif kind == "time-out":
        portal.fault(HOME, delay=DELAY, times=times)
        hurried = types.SimpleNamespace(
            get=lambda url, headers, timeout, **more: requests.get(url, headers=headers, timeout=SHORT, **more),
            RequestException=requests.RequestException)
        monkeypatch.setattr(gaugeprobe, "requests", hurried)
    elif kind == "refused":
        from tarnwick.endpoints import constants

        assert times is None  # nothing listens: every request fails
        monkeypatch.setattr(constants, "PORTAL_BASE_URL", "http://127.0.0.1:9")
    elif kind == "no table":
        portal.fault(HOME, body=NO_TABLE, times=times)
    elif kind == "too large":
        monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", LIMIT)
        portal.fault(HOME, bomb=BOMB, times=times)
    else:
        raise ValueError(kind)


def failure_line(kind, code):
    """The error line (its start, after a request error) of one index whose
    request met `kind`."""
    return "No data found for index: " + code if kind == "no table" else f"Request failed for index {code}: "


# getter, the indices it asks for (one request each, in order), its own
# warning when none of them yields rows
@pytest.mark.parametrize("call, codes, warning", [
    (lambda: gaugeprobe.get_gaugeprobe(), ["KSE100"], None),
    (lambda: gaugeprobe.get_all_gaugeboard_detailed(), STACKED, "No detailed index data retrieved"),
    (lambda: gaugeprobe.get_index_comparison(format="json"), COMPARED, "No comparison data retrieved"),
], ids=["one", "stacked", "comparison"])
@pytest.mark.parametrize("kind", ["404", "500", "time-out", "refused", "no table", "too large"])
def test_failure_roads(portal, monkeypatch, log_lines, kind, call, codes, warning):
    break_home(portal, monkeypatch, kind)
    assert call() is None
    errors = [m for level, m in log_lines if level == "ERROR"]
    assert len(errors) == len(codes)
    for message, code in zip(errors, codes):
        line = failure_line(kind, code)
        assert message == line if kind == "no table" else message.startswith(line)
    assert [line for line in log_lines if line[0] == "WARNING"] == ([("WARNING", warning)] if warning else [])
    assert log_lines[-1][0] == ("WARNING" if warning else "ERROR")


@pytest.mark.parametrize("call, kept, done", [
    (lambda: gaugeprobe.get_all_gaugeboard_detailed(), ["KMI30", "KSE30", "KMIALLSHR"],
     "Successfully fetched detailed snapshot for 3 indices"),  # the home page has no KSEALLSHR panel
    (lambda: gaugeprobe.get_index_comparison(), ["KMI30", "KSE30"], "Successfully created comparison for 2 indices"),
], ids=["stacked", "comparison"])
@pytest.mark.parametrize("kind", FAILURES)
def test_one_failed_request_leaves_the_other_indices(portal, monkeypatch, log_lines, kind, call, kept, done):
    break_home(portal, monkeypatch, kind, times=1)  # only the first request: KSE100's
    df = call()
    assert list(df.index.get_level_values("INDEX").unique()) == kept
    assert [m for level, m in log_lines if level == "ERROR"][0].startswith(failure_line(kind, "KSE100"))
    assert log_lines[-1] == ("INFO", done)
    whole = call()  # every request answered
    assert df.equals(whole[whole.index.get_level_values("INDEX") != "KSE100"])


def test_other_errors(portal, monkeypatch, log_lines):
    monkeypatch.setattr(gaugeprobe, "_create_index_dataframe", lambda data, name: 1 / 0)
    assert gaugeprobe.get_gaugeprobe() is None
    assert log_lines[-1] == ("ERROR", "Error fetching detailed index snapshot for KSE100: division by zero")
    monkeypatch.setattr(gaugeprobe, "_create_index_dataframe", lambda data, name: None)
    assert gaugeprobe.get_gaugeprobe() is None
    assert log_lines[-1] == ("WARNING", "Failed to create DataFrame for index KSE100")
    monkeypatch.setattr(gaugeprobe, "_extract_index_data", lambda panel, name: {})
    assert gaugeprobe.get_gaugeprobe() is None
    assert log_lines[-1] == ("WARNING", "No data extracted for index KSE100")


def test_stacked(portal, log_lines):
    df = gaugeprobe.get_all_gaugeboard_detailed()
    assert df.index.names == ["INDEX", "METRIC"] and list(df.columns) == ["VALUE", "LOW", "HIGH", "CURRENT"]
    present = ["KSE100", "KMI30", "KSE30", "KMIALLSHR"]  # the home page has no KSEALLSHR panel
    assert list(df.index.get_level_values("INDEX").unique()) == present
    kse30 = df.loc["KSE30"]
    assert list(kse30.index) == expected_metrics("KSE30")
    assert ("ERROR", "No data found for index: KSEALLSHR") in log_lines
    assert log_lines[-1] == ("INFO", "Successfully fetched detailed snapshot for 4 indices")
    records = gaugeprobe.get_all_gaugeboard_detailed("json")
    assert len(records) == len(df) and {"VALUE", "LOW", "HIGH", "CURRENT"} <= set(records[0])


def test_stacked_when_every_request_fails(portal, log_lines):
    portal.fault(HOME, status=500)
    assert gaugeprobe.get_all_gaugeboard_detailed() is None
    failed = [m for level, m in log_lines if level == "ERROR"]
    assert [m.split(":")[0] for m in failed] == [f"Request failed for index {c}" for c in
                                                  ("KSE100", "KMI30", "KSE30", "KSEALLSHR", "KMIALLSHR")]
    assert log_lines[-1] == ("WARNING", "No detailed index data retrieved")


def test_comparison(portal, log_lines):
    df = gaugeprobe.get_index_comparison()
    assert df.index.name == "INDEX" and list(df.index) == ["KSE100", "KMI30", "KSE30"]
    assert list(df.columns) == expected_metrics("KSE100")
    assert df.loc["KMI30", "Price"] == f"{index_quotes()['KMI30']['current']:,.2f}"
    assert log_lines[0] == ("INFO", "Getting comparison data for indices: ['KSE100', 'KMI30', 'KSE30']")
    assert log_lines[-1] == ("INFO", "Successfully created comparison for 3 indices")


def test_comparison_of_a_chosen_list(portal, log_lines):
    df = gaugeprobe.get_index_comparison([100, "ALLSHR", "NOPE"], format="dataframe")
    assert list(df.index) == ["ALLSHR"]
    assert ("WARNING", "Failed to get comparison data for 100: Argument 'index_name' has incorrect type "
                       "(expected str, got int)") in log_lines
    records = gaugeprobe.get_index_comparison(["KSE100"], "json")
    assert len(records) == 1 and records[0]["Price"] == f"{index_quotes()['KSE100']['current']:,.2f}"


def test_comparison_of_no_index(portal, log_lines):
    assert gaugeprobe.get_index_comparison(indices=[]) is None
    assert log_lines[-1] == ("WARNING", "No comparison data retrieved") and portal.log == []


@pytest.mark.parametrize("call, message", [
    (lambda: gaugeprobe.get_gaugeprobe(None), "Argument 'index_name' has incorrect type (expected str, got NoneType)"),
    (lambda: gaugeprobe.get_gaugeprobe(100), "Argument 'index_name' has incorrect type (expected str, got int)"),
    (lambda: gaugeprobe.get_index_comparison(("KSE100",)), "Argument 'indices' has incorrect type"),
    (lambda: gaugeprobe.get_all_gaugeboard_detailed(None), "Argument 'format' has incorrect type"),
    (lambda: gaugeprobe._extract_range_from_text(None), "Argument 'text' has incorrect type"),
    (lambda: gaugeprobe._create_index_dataframe([], "X"), "Argument 'data' has incorrect type"),
])
def test_argument_errors(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []


# ---------------------------------------------------------------------------
# Panel readers


@pytest.mark.parametrize("text, expected", [
    ("57,861.16 \u2014 58,922.05", (57861.16, 58922.05, None)),
    ("57861.16\u201458922.05", (57861.16, 58922.05, None)),
    ("46,717.54 - 68,832.45", (46717.54, 68832.45, None)),
    ("100-200", (100.0, 200.0, None)),
    ("10 to 20", (10.0, 20.0, None)),
    ("200 - 100", (200.0, 100.0, None)),  # the larger first keeps its place
    ("100 - 200 (150.5)", (100.0, 200.0, 150.5)),  # current: the first number after the range
    ("7 100 - 200", (100.0, 200.0, None)),  # a number before the range is never the current value
    ("1 - 2 \u2014 3 and 4", (2.0, 3.0, 4.0)),  # the em dash is tried first
    ("161,281.76 -1,521.39", None),  # a sign, not a separator
    ("161,281.76- 1,521.39", None),
    ("2024-01-15", None),  # dates are not ranges
    ("15-01-2024", None),
    ("2024-01-15 to 2024-02-15", None),
    ("-", None),
    ("-0.93 (-1.2%)", None),
    ("12.5%", None),
])
def test_range_text(text, expected):
    got = gaugeprobe._extract_range_from_text(text)
    assert (got if got is None else (got["low"], got["high"], got["current"])) == expected


def panel(body, tokens=True):
    more = {} if tokens else {"multi_valued_attributes": None}
    return BeautifulSoup(f'<div class="tabs__panel marketIndices__details" data-name="X">{body}</div>',
                         "html.parser", **more).div


def item(label, value, bar=""):
    lab = f'<div class="stats_label">{label}</div>' if label is not None else ""
    val = f'<div class="stats_value">{bar}{value}</div>' if value is not None else ""
    return f'<div class="stats_item">{lab}{val}</div>'


def test_panel_reader_order_and_companions():
    body = ('<div class="marketIndices__price"><span>100.5</span> <span>-1.5</span> <span>(-1.4%)</span></div>'
            '<div class="marketIndices__date"> As of <b>Dec 16</b> </div>'
            + item("Day Range", "90 \u2014 110", '<div class="numRange" data-low="9" data-high="11" '
                                                'data-current="100.5"></div>')
            + item("Bar", "n/a", '<div class="numRange" data-low="1" data-high="2"></div>')
            + item("Day", "42")
            + item(None, "no label") + item("No value", None)
            + '<div class="marketIndices__metric"><span class="label">M</span><span class="value">7</span></div>')
    data = gaugeprobe._extract_index_data(panel(body), "X")
    assert list(data) == ["Index", "Price", "Change", "Date", "Day Range", "Day Range low", "Day Range high",
                          "Day Range current", "Bar", "Bar low", "Bar high", "Day", "M"]
    assert (data["Price"], data["Change"], data["Date"]) == ("100.5", "-1.5 (-1.4%)", "As ofDec 16")
    assert (data["Day Range low"], data["Day Range high"], data["Day Range current"]) == (90.0, 110.0, "100.5")
    assert (data["Bar low"], data["Bar high"]) == ("1", "2")
    df = gaugeprobe._create_index_dataframe(data, "X")
    assert list(df.index) == list(data)[1:]
    # "Day" takes no companion of "Day Range": only its own label plus " low" etc.
    assert df.loc["Day", ["LOW", "HIGH", "CURRENT"]].isna().all()
    assert (df.loc["Bar", "LOW"], df.loc["Bar", "HIGH"]) == ("1", "2") and pd.isna(df.loc["Bar", "CURRENT"])


@pytest.mark.parametrize("price, expected", [
    ("", {"Price": ""}), ("100", {"Price": "100"}), ("100 -1 (2%)", {"Price": "100", "Change": "-1 (2%)"}),
])
def test_panel_price_block(price, expected):
    data = gaugeprobe._extract_index_data(panel(f'<div class="marketIndices__price">{price}</div>'), "X")
    assert {k: v for k, v in data.items() if k != "Index"} == expected


def test_additional_pairs_replace_in_place():
    body = (item("Index", "label equal to Index") + item("A", "1")
            + '<div class="metric__item"><span class="metric__label">A</span><span class="metric__value">2</span></div>'
            + '<div class="index__stat"><span class="label"></span><span class="value">3</span></div>'
            + "<table><tr><td>B</td><td>4</td><td>x</td></tr><tr><td>C</td></tr><tr><th>D</th><th>5</th></tr>"
            + "<tr><td>A</td><td>6</td></tr></table>")
    data = gaugeprobe._extract_index_data(panel(body), "X")
    assert data == {"Index": "label equal to Index", "A": "6", "B": "4"}
    df = gaugeprobe._create_index_dataframe(data, "X")
    assert list(df.index) == ["A", "B"]


@pytest.mark.parametrize("data", [{}, {"Index": "X"}])
def test_frame_builder_without_metrics(log_lines, data):
    assert gaugeprobe._create_index_dataframe(data, "X") is None and log_lines == []


def test_panel_reader_failures(log_lines):
    assert gaugeprobe._extract_index_data(None, "X") == {}
    assert log_lines[-1][0] == "ERROR" and log_lines[-1][1].startswith("Error extracting data from panel: ")
    data = {"Index": "X"}
    assert gaugeprobe._extract_additional_data(None, data) is None and data == {"Index": "X"}
    assert log_lines[-1][0] == "WARNING" and log_lines[-1][1].startswith("Error extracting additional data: ")
    assert gaugeprobe._create_index_dataframe({"Index": "X", 5: 1}, "X") is None
    assert log_lines[-1][0] == "ERROR" and log_lines[-1][1].startswith("Error creating DataFrame: ")


@pytest.fixture
def selects(monkeypatch):
    """The names of the elements `select` is called on while the test runs."""
    from bs4.element import Tag

    names = []
    real = Tag.select

    def counted(self, *args, **kwargs):
        names.append(self.name)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(Tag, "select", counted)
    return names


@pytest.mark.parametrize("unclosed", [0, 200])
def test_additional_pairs_of_nested_tables_read_once(selects, unclosed):
    # Unclosed table tags around the real table: its rows are read once, not
    # once more for every table they sit in.
    body = "<table>" * unclosed + "<table><tr><td>B</td><td>4</td></tr><tr><td>A</td><td>6</td></tr></table>"
    data = gaugeprobe._extract_index_data(panel(body), "X")
    assert data == {"Index": "X", "B": "4", "A": "6"}
    assert "table" not in selects and "tr" not in selects


# Stats items and metric blocks nested in one another, each part placed
# before, after or inside the items within: each item takes the first label,
# value and range bar anywhere inside it, as a search of each item would
# find them, without any such search.
NESTED_ITEMS = (
    '<div class="stats_item"><div class="stats_item">'
    '<div class="stats_value">v2 <!-- note --><b>bold</b></div>'
    + item("L3", "v3")
    + '<div class="stats_label">L2</div></div>'
    '<div class="stats_label">L1 <span class="stats_item"><span class="stats_label">L4</span>'
    '<span class="stats_value">v4</span><span class="numRange" data-low="1" data-high="2"></span></span></div>'
    '<div class="numRange" data-low="5" data-current="6"></div></div>'
    '<div class="metric__item"><span class="value">7</span><div class="index__stat">'
    '<span class="metric__label">M</span><span class="metric__value">8</span></div><span class="label">N</span></div>'
)


def panel_as_searched(el):
    """The pairs a search of each item finds (no ranges in their texts)."""
    data = {}
    for it in el.select(".stats_item"):
        label, value, bar = (it.select_one(c) for c in (".stats_label", ".stats_value", ".numRange"))
        if label is None or value is None:
            continue
        key = label.get_text(strip=True)
        data[key] = value.get_text(" ", strip=True)
        for attr in ("data-low", "data-high", "data-current"):
            if bar is not None and bar.has_attr(attr):
                data[key + " " + attr[5:]] = bar[attr]
    for block in el.select(".marketIndices__metric, .index__stat, .metric__item"):
        label, value = block.select_one(".label, .metric__label"), block.select_one(".value, .metric__value")
        if label is not None and value is not None:
            data[label.get_text(strip=True)] = value.get_text(strip=True)
    return data


# A document whose class attributes are kept as one text each is read by the
# searches themselves, as before.
@pytest.mark.parametrize("tokens", [True, False], ids=["class tokens", "class texts"])
def test_nested_items_read_as_searched_without_a_search_per_item(monkeypatch, tokens):
    from bs4.element import Tag

    el = panel(NESTED_ITEMS, tokens)
    expected = panel_as_searched(el)
    assert expected == {"L3": "v3", "L3 low": "1", "L3 high": "2", "L4": "v4", "L4 low": "1", "L4 high": "2",
                        "M": "8"}
    searched_from = []
    for method in ("select", "select_one"):
        real = getattr(Tag, method)
        monkeypatch.setattr(Tag, method, lambda self, *a, _real=real, **kw: searched_from.append(self) or _real(
            self, *a, **kw))
    data = gaugeprobe._extract_index_data(el, "X")
    assert data == {"Index": "X", **expected} and list(data) == ["Index", *expected]
    assert all(s is el for s in searched_from) == tokens  # with tokens, the panel's own price and date only


ITEM_NEST = '<div class="stats_item"><div class="stats_label">L</div><div class="stats_value">1</div>'
BLOCK_NEST = '<div class="index__stat"><span class="label">M</span><span class="value">2</span>'
BLOCKS = "Elements of class 'marketIndices__metric', 'index__stat' or 'metric__item'"


# Items, and blocks, may nest as deep as tables: a panel whose items or blocks
# nest deeper is refused before any reading, as a page whose tables do.
@pytest.mark.parametrize("nest, what", [(ITEM_NEST, "Elements of class 'stats_item'"), (BLOCK_NEST, BLOCKS)],
                         ids=["items", "blocks"])
@pytest.mark.parametrize("depth", [8, 9])
def test_items_nested_deeper_than_tables_may(portal, log_lines, nest, what, depth):
    body = nest * depth + "</div>" * depth
    page = f'<html><body><div class="tabs__panel marketIndices__details" data-name="KSE100">{body}</div></body></html>'
    portal.fault(HOME, body=page.encode())
    df = gaugeprobe.get_gaugeprobe()
    if depth <= 8:
        assert list(df.index) == ["L" if nest == ITEM_NEST else "M"]
        return
    assert df is None
    refusal = f"{what} nested 9 deep refused: at most 8 may nest in one another"
    assert log_lines[1:] == [("ERROR", "Error extracting data from panel: " + refusal),
                             ("WARNING", "No data extracted for index KSE100")]
    if nest == BLOCK_NEST:  # the blocks' own reader refuses them as well
        data = {"Index": "X"}
        gaugeprobe._extract_additional_data(panel(body), data)
        assert data == {"Index": "X"}
        assert log_lines[-1] == ("WARNING", "Error extracting additional data: " + refusal)
