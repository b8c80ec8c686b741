"""The compliant listing table, the listing page road both listing getters
share (request, reading, failure roads, cache), and the compliant queries."""

import copy
import math
import re
import socket
import sys
import time
import types

import pandas as pd
import pytest
import requests

from tarnwick.core import cache, fetchers
from tarnwick.endpoints import constants, greenroll, redroll
from tarnwick.format.serialkit import to_json
from tests.endpoints.conftest import BOMB, LIMIT
from tests.replay.data import BY_SYMBOL, SECTORS, STOCKS
from tests.replay.make_pages import LISTING_HEAD, NON_COMPLIANT_HEAD, listing_shares
from tests.util import missing_as_none

GREEN = "/listings-table/main/nc"
RED = "/listings-table/main/dc"

# (module, getter, page path, cache reader, page headings)
ROADS = [
    pytest.param(greenroll, "get_greenroll", GREEN, "get_cached_greenroll", LISTING_HEAD, id="compliant"),
    pytest.param(redroll, "get_redroll", RED, "get_cached_redroll", NON_COMPLIANT_HEAD, id="non-compliant"),
]

LISTING_HEADERS = {
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/129.0.0.0 Safari/537.36",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.5",
    "Accept-Encoding": "gzip, deflate",
    "Connection": "keep-alive",
    "Upgrade-Insecure-Requests": "1",
}

COLUMNS = ["NAME", "SECTOR", "CLEARING_TYPE", "SHARES", "FREE_FLOAT", "LISTED_IN", "INDEX_MEMBERSHIPS",
           "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY"]
CODES = ["ALLSHR", "KSE100", "KSE100PR", "KMIALLSHR", "MII30", "KSE30", "KMI30"]


def page(head, rows, table='<table class="tbl">', thead=True, tbody=True):
    """A small listing page: the given headings and rows of cell texts."""
    th = "<thead><tr>" + "".join(f"<th>{h}</th>" for h in head) + "</tr></thead>" if thead else ""
    trs = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in row) + "</tr>" for row in rows)
    body = f"<tbody>{trs}</tbody>" if tbody else trs
    return f"<html><body>{table}{th}{body}</table></body></html>".encode()


def row(symbol, shares="14,973,750", free_float="5,240,813", listed_in="ALLSHR", sector="CEMENT", name=None):
    return [symbol, name or f"{symbol} Limited", sector, "CDS", shares, free_float, listed_in]


def read(rows, head=LISTING_HEAD):
    """The table the page reader makes of these rows (cell texts without commas)."""
    return pd.DataFrame([[c.replace(",", "") for c in r] for r in rows], columns=head)


def cleaned(rows):
    """A compliant table as the getter would build it from these page rows."""
    df = read(rows)
    return greenroll._clean_greenroll_data(df).set_index("SYMBOL")


@pytest.fixture
def recorded_requests(monkeypatch):
    """The module's HTTP library replaced by a recorder that passes every call on
    with a time-out of 0.3 s (so a slow answer fails fast)."""
    calls = []

    def get(url, **kwargs):
        calls.append(kwargs)
        return requests.get(url, **{**kwargs, "timeout": 0.3})

    stand_in = types.SimpleNamespace(get=get, exceptions=requests.exceptions)
    for module in (greenroll, redroll):
        monkeypatch.setattr(module, "requests", stand_in)
    return calls


# ---------------------------------------------------------------------------
# The compliant table from the replay portal


def test_reads_the_compliant_page(portal):
    table = greenroll.get_greenroll()
    compliant = [s for s in STOCKS if s["compliant"]]
    assert list(table.columns) == COLUMNS
    assert table.index.name == "SYMBOL"
    assert list(table.index) == sorted(s["symbol"] for s in compliant)

    for symbol in ("OGDC", "PPL", "786"):
        s, got = BY_SYMBOL[symbol], table.loc[symbol]
        shares, free_float = listing_shares(s)
        assert got["NAME"] == s["name"]
        assert got["SECTOR"] == greenroll._normalize_sector_name(SECTORS[s["sector"]])
        assert got["FREE_FLOAT"] == free_float
        assert got["LISTED_IN"] == "".join(s["listed_in"])
        assert got["INDEX_MEMBERSHIPS"] == [c for c in CODES if c in s["listed_in"]]
        if s["listing_shares_shown"]:
            assert got["SHARES"] == shares
            assert got["FREE_FLOAT_PERCENTAGE"] == round(free_float / shares * 100, 2)
            assert got["MARKET_CAP_CATEGORY"] == greenroll._categorize_market_cap(shares)

    hidden = [s["symbol"] for s in compliant if not s["listing_shares_shown"]]
    assert hidden and table.loc[hidden, "SHARES"].isna().all()
    assert (table.loc[hidden, "MARKET_CAP_CATEGORY"] == "Unknown").all()
    assert cache.get_cached_greenroll() is table


@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_page_request_carries_exactly_its_own_headers(portal, recorded_requests, module, getter, path, cached, head):
    # Neither the shared session's spacing nor its response cache applies:
    # a spacing of a minute would hold a spaced request up.
    fetchers._MIN_REQUEST_INTERVAL = 60.0
    fetchers._LAST_REQUEST_TIME = time.monotonic()
    t0 = time.monotonic()
    assert getattr(module, getter)() is not None
    assert time.monotonic() - t0 < 5

    (req,) = portal.log
    assert req.method == "GET" and req.path == path
    sent = {k.lower(): v for k, v in req.headers.items()}
    assert sent.pop("host")
    assert sent == {k.lower(): v for k, v in LISTING_HEADERS.items()}
    assert [kw["timeout"] for kw in recorded_requests] == [15]

    assert getattr(module, getter)() is getattr(cache, cached)()  # stored: no second request
    assert len(portal.log) == 1


@pytest.mark.parametrize("fmt", ["dataframe", "json", "JSON", "anything"])
@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_a_stored_table_answers_without_a_request(portal, module, getter, path, cached, head, fmt):
    stored = cleaned([row("AAA"), row("BBB")])
    getattr(cache, cached.replace("get_", "set_"))(stored)
    got = getattr(module, getter)(fmt)
    if fmt == "json":
        assert got == to_json(stored)
    else:
        assert got is stored
    assert portal.log == []


def test_the_two_listing_entries_are_kept_apart(portal):
    cache.set_cached_greenroll(cleaned([row("ONLYGREEN")]))
    red = redroll.get_redroll()
    assert "ONLYGREEN" not in red.index
    assert [r.path for r in portal.log] == [RED]
    cache.cache_clear()
    cache.set_cached_redroll(red)
    green = greenroll.get_greenroll()
    assert set(green.index).isdisjoint(red.index)
    assert [r.path for r in portal.log] == [RED, GREEN]


FAILURES = [
    pytest.param({"status": 404}, id="404"),
    pytest.param({"status": 500}, id="500"),
    pytest.param({"truncate": True}, id="closed mid-body"),
    pytest.param({"body": b"<html><table class='grid'><thead><tr><th>Symbol</th></tr></thead></table></html>"},
                 id="no tbl table"),
    pytest.param("no thead", id="no thead"),
    pytest.param("no tbody", id="no tbody"),
    pytest.param("no rows", id="tbody without rows"),
    pytest.param("wide row", id="row wider than the headings"),
    pytest.param("narrow", id="widest row narrower than the headings"),
    pytest.param("no Symbol", id="no Symbol heading"),
    pytest.param("no Sector", id="no Sector heading: cleaning fails"),
    pytest.param("no Shares", id="no Shares heading: cleaning fails"),
]


def failing_page(case, head):
    rows = [row("AAA")]
    if head is NON_COMPLIANT_HEAD:
        rows = [r[:3] + ["5.11.1.(a)"] + r[3:] for r in rows]
    if case == "no thead":
        return page(head, rows, thead=False)
    if case == "no tbody":
        return page(head, rows, tbody=False)
    if case == "no rows":
        return page(head, [])
    if case == "wide row":
        return page(head, [rows[0] + ["extra"]])
    if case == "narrow":
        return page(head, [rows[0][:-1]])
    for missing in ("Symbol", "Sector", "Shares"):
        if case == f"no {missing}":
            at = head.index(missing)
            return page(head[:at] + head[at + 1:], [r[:at] + r[at + 1:] for r in rows])
    raise AssertionError(case)


@pytest.mark.parametrize("fault", FAILURES)
@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_failure_roads_give_none_and_store_nothing(portal, logged, module, getter, path, cached, head, fault):
    if isinstance(fault, str):
        fault = {"body": failing_page(fault, head)}
    portal.fault(path, **fault)
    assert getattr(module, getter)() is None
    assert getattr(module, getter)("json") is None
    assert getattr(cache, cached)() is None
    assert logged == []


@pytest.mark.parametrize("fault", [{"bomb": BOMB}, {"padding": LIMIT}, {"padding": LIMIT, "gzip": True},
                                   {"status": 302, "location": "/", "bomb": BOMB}],
                         ids=["gzip bomb", "long body", "long gzip body", "redirect with a gzip bomb"])
@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_a_body_past_the_limit_gives_none(portal, monkeypatch, logged, module, getter, path, cached, head, fault):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", LIMIT)
    portal.fault(path, **fault)
    assert getattr(module, getter)() is None
    assert getattr(cache, cached)() is None
    assert logged == [] and len(portal.log) == 1
    portal.fault(path, padding=LIMIT // 2, gzip=fault.get("gzip", False))  # within the limit: read as usual
    padded = getattr(module, getter)()
    cache.cache_clear()
    portal.clear_faults()
    assert padded.equals(getattr(module, getter)())


@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_a_slow_answer_times_out_to_none(portal, recorded_requests, module, getter, path, cached, head):
    portal.fault(path, delay=0.6)
    assert getattr(module, getter)() is None
    assert recorded_requests[0]["timeout"] == 15
    assert getattr(cache, cached)() is None


@pytest.mark.parametrize("module,getter,path,cached,head", ROADS)
def test_a_refused_connection_gives_none(portal, monkeypatch, module, getter, path, cached, head):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(constants, "PORTAL_BASE_URL", f"http://127.0.0.1:{port}")
    assert getattr(module, getter)() is None


def test_cells_lose_their_commas_and_short_rows_are_completed(portal):
    rows = [row("AB,C", name="A, B Limited"), ["SHORT", "Short Limited", "JUTE", "CDS", "20,000,000", "1,000,000"]]
    portal.fault(GREEN, body=page(LISTING_HEAD, rows, table='<table class="layout"></table><table class="x tbl">'))
    table = greenroll.get_greenroll()
    assert list(table.index) == ["ABC", "SHORT"]
    assert table.loc["ABC", "NAME"] == "A B Limited"
    assert table.loc["ABC", "SHARES"] == 14_973_750
    short = table.loc["SHORT"]
    assert pd.isna(short["LISTED_IN"]) and short["INDEX_MEMBERSHIPS"] == []
    assert short["FREE_FLOAT_PERCENTAGE"] == 5.0 and short["MARKET_CAP_CATEGORY"] == "Small Cap"


def test_a_content_type_strict_utf8_cannot_hold_is_read_like_any_other(portal, monkeypatch):
    # an HTTP library put in the module's place may hand any header text on
    def get(url, **kwargs):
        response = requests.get(url, **kwargs)
        response.headers["Content-Type"] = "text/html; note=\udcff; charset=utf-8"
        return response

    monkeypatch.setattr(greenroll, "requests", types.SimpleNamespace(get=get, exceptions=requests.exceptions))
    table = greenroll.get_greenroll()
    assert list(table.index) == sorted(s["symbol"] for s in STOCKS if s["compliant"])


@pytest.mark.parametrize("content_type", ["text/html; charset=utf-8", "text/html"])
def test_a_page_without_optional_end_tags_reads_alike(portal, monkeypatch, content_type):
    # Without a character set in the answer's headers the page is read from
    # its bytes: its cells and rows close all the same.
    rows = [row("AAA", name="Alpha Limited"), row("BBB", listed_in="KSE100,KSE30"), row("CCC")]
    html = page(LISTING_HEAD, rows).decode()
    bare = html.replace("</td>", "").replace("</th>", "").replace("</tr>", "").encode()

    def get(url, **kwargs):
        response = requests.get(url, **kwargs)
        response.headers["Content-Type"] = content_type
        return response

    monkeypatch.setattr(greenroll, "requests", types.SimpleNamespace(get=get, exceptions=requests.exceptions))
    portal.fault(GREEN, body=bare)
    pd.testing.assert_frame_equal(greenroll.get_greenroll(), cleaned(rows))


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: greenroll.get_greenroll(1), "Argument 'format' has incorrect type (expected str, got int)"),
        (lambda: redroll.get_redroll(format=b"json"), "Argument 'format' has incorrect type (expected str, got bytes)"),
        (lambda: greenroll.get_symbols_by_sector(None),
         "Argument 'sector' has incorrect type (expected str, got NoneType)"),
        (lambda: greenroll.get_symbols_by_index("KSE100", None),
         "Argument 'format' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_arguments_must_be_text(portal, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert portal.log == []


# ---------------------------------------------------------------------------
# Cleaning and the per-value rules


@pytest.mark.parametrize(
    "shares,free_float,pct,size",
    [
        ("14973750", "5240813", 35.0, "Small Cap"),
        ("-", "5240813", math.nan, "Unknown"),
        ("", "5", math.nan, "Unknown"),
        ("0", "5", math.inf, "Micro Cap"),
        ("0", "0", math.nan, "Micro Cap"),
        ("3", "1", 33.33, "Micro Cap"),
        ("1e9", "1.25E8", 12.5, "Large Cap"),
        ("12abc", "5", math.nan, "Unknown"),
    ],
)
def test_cleaner_numbers_share_and_size(shares, free_float, pct, size):
    df = read([row("AAA", shares, free_float), row("BBB")])
    before = df.copy()
    out = greenroll._clean_greenroll_data(df)
    pd.testing.assert_frame_equal(df, before)  # the input is not changed
    got = out.iloc[0]
    assert math.isnan(got["FREE_FLOAT_PERCENTAGE"]) if math.isnan(pct) else got["FREE_FLOAT_PERCENTAGE"] == pct
    assert got["MARKET_CAP_CATEGORY"] == size
    assert out.iloc[1]["FREE_FLOAT_PERCENTAGE"] == 35.0  # other rows cleaned as usual


@pytest.mark.parametrize("module", [greenroll, redroll])
@pytest.mark.parametrize("drop", ["Symbol", "Name", "Sector", "Shares", "Free Float", "Listed In"])
def test_cleaner_gives_none_when_a_step_fails(module, drop):
    head = LISTING_HEAD if module is greenroll else NON_COMPLIANT_HEAD
    values = {h: "1" for h in head}
    df = pd.DataFrame([[values[h] for h in head if h != drop]], columns=[h for h in head if h != drop])
    clean = getattr(module, "_clean_greenroll_data" if module is greenroll else "_clean_redroll_data")
    out = clean(df)
    if drop == "Symbol":  # the cleaner does not need the symbol; indexing fails later
        assert "SYMBOL" not in out.columns and "MARKET_CAP_CATEGORY" in out.columns
    else:
        assert out is None


@pytest.mark.parametrize(
    "text,compliant,non_compliant",
    [
        ("INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities", "Investment Banks and Securities"),
        ("OIL & GAS MARKETING", "Oil and Gas Marketing", "Oil and Gas Marketing"),
        ("TECHNOLOGY & COMMUNICATION", "Technology and Communication", "Technology and Communication"),
        ("CLOSE - END MUTUAL FUND", "Close - End Mutual Fund", "Close-End Mutual Fund"),
        ("PAPER BOARD & PACKAGING", "Paper Board and Packaging", "Paper Board and Packaging"),
        ("LEASING COMPANIES", "Leasing Companies", "Leasing Companies"),
        ("OIL&GAS", "Oil&Gas", "Oil&Gas"),
        ("3RD TIER", "3Rd Tier", "3Rd Tier"),
        ("A  /\tB \u00a0&\u2003C", "A / B and C", "A / B and C"),
        (" CEMENT ", " Cement ", " Cement "),
        ("", "Unknown", "Unknown"),
        (None, "Unknown", "Unknown"),
        (math.nan, "Unknown", "Unknown"),
    ],
)
def test_sector_display_names(text, compliant, non_compliant):
    assert greenroll._normalize_sector_name(text) == compliant
    assert redroll._normalize_sector_name(text) == non_compliant


# Sector texts that almost match, each named as the reference below names it
# with the original patterns (Python's `re`), whose cost is the square of a
# long run of blanks without "&" or "/" after it.
NEAR_MISS_SECTORS = [
    "OIL" + " " * 3000 + "GAS", " " * 3000 + "&", "OIL &" + " " * 3000, "OIL" + " \t" * 1500 + "& GAS",
    "OIL" + " " * 3000 + "/", "A \u00a0&\u2003 B", "A  & / B", "&&  &", "A / / B", "A &/ B", "A  &  &  B",
    "A\n&\nB", "A\u3000/\u3000B", "&", " & ", "/ /", "A&B / C",
]


def sector_reference(text):
    name = text.title()
    name = re.sub(r"\s+&\s+", " and ", name)
    name = re.sub(r"\s+/\s+", " / ", name)
    return re.sub(r"\s+", " ", name)


@pytest.mark.parametrize("module", [greenroll, redroll], ids=["compliant", "non-compliant"])
def test_sector_names_that_almost_match(module):
    # The original patterns give the same names, only at the square of the
    # text's length.
    keys = [(i, t[:20], len(t)) for i, t in enumerate(NEAR_MISS_SECTORS)]
    assert dict(zip(keys, map(module._normalize_sector_name, NEAR_MISS_SECTORS))) == dict(
        zip(keys, map(sector_reference, NEAR_MISS_SECTORS)))


@pytest.mark.parametrize(
    "listed_in,codes",
    [
        ("ALLSHRKMIALLSHR", ["ALLSHR", "KMIALLSHR"]),
        ("KMI30ALLSHR", ["ALLSHR", "KMI30"]),
        ("ALLSHRKSE100PR", ["ALLSHR", "KSE100", "KSE100PR"]),
        ("KSE30BKTIOGTI", ["KSE30"]),
        ("kse100", []),
        ("", []),
        (None, []),
        (math.nan, []),
    ],
)
def test_index_memberships(listed_in, codes):
    assert greenroll._parse_index_memberships(listed_in) == codes
    assert redroll._parse_index_memberships(listed_in) == codes


@pytest.mark.parametrize(
    "shares,size",
    [
        (1_000_000_000, "Large Cap"), (999_999_999, "Mid Cap"), (999_999_999.9, "Mid Cap"),
        (100_000_000, "Mid Cap"), (10_000_000, "Small Cap"), (9_999_999, "Micro Cap"), (0, "Micro Cap"),
        (-5, "Micro Cap"), (math.inf, "Large Cap"), (None, "Unknown"), (math.nan, "Unknown"), (pd.NA, "Unknown"),
    ],
)
def test_size_classes(shares, size):
    assert greenroll._categorize_market_cap(shares) == size
    assert redroll._categorize_market_cap(shares) == size


# ---------------------------------------------------------------------------
# Queries over the compliant table

QUERY_ROWS = [
    row("CEM1", "2,000,000,000", "500,000,000", "ALLSHRKSE100KMI30", "CEMENT"),
    row("CEM2", "50,000,000", "10,000,000", "ALLSHRKMI30", "CEMENT"),
    row("OGX", "1,500,000,000", "300,000,000", "ALLSHRKSE100", "OIL & GAS EXPLORATION"),
    row("OGM", "-", "1,000", "ALLSHR", "OIL & GAS MARKETING"),
    row("OGR", "5,000,000", "1,000,000", "ALLSHR", "OIL & GAS REFINERIES"),
    row("TXS", "150,000,000", "30,000,000", "ALLSHRKSE30", "TEXTILE SPINNING"),
    row("TXW", "8,000,000", "800,000", "ALLSHR", "TEXTILE WEAVING"),
    row("CEM3", "20,000,000", "2,000,000", "ALLSHR", "CEMENT"),
]


@pytest.fixture
def compliant(portal):
    """A small compliant table in the cache: every query reads it from there."""
    table = cleaned(QUERY_ROWS)
    cache.set_cached_greenroll(table)
    return table


@pytest.mark.parametrize(
    "sector,symbols",
    [
        ("cement", ["CEM1", "CEM2", "CEM3"]),
        ("CEMENT", ["CEM1", "CEM2", "CEM3"]),
        ("cement ", ["CEM1", "CEM2", "CEM3"]),
        ("oil & gas", ["OGX", "OGM", "OGR"]),
        ("Textile", ["TXS", "TXW"]),
        ("spin.ing", ["TXS"]),
        ("", [s[0] for s in QUERY_ROWS]),
        ("(", None),
        ("Sugar", None),
    ],
)
def test_symbols_by_sector(compliant, sector, symbols):
    before = copy.deepcopy(compliant)
    got = greenroll.get_symbols_by_sector(sector)
    if symbols is None:
        assert got is None
    else:
        assert list(got.index) == symbols
        assert list(got.columns) == list(compliant.columns)
    pd.testing.assert_frame_equal(compliant, before)


@pytest.fixture
def live_index(monkeypatch):
    """A stand-in for the index endpoint module: records each call and answers
    from `answers` (code -> value)."""
    calls, answers = [], {}
    module = types.ModuleType("tarnwick.endpoints.indices")

    def get_index(index_name="KSE100", format="dataframe"):
        calls.append((index_name, format))
        return answers.get(index_name)

    module.get_index = get_index
    monkeypatch.setitem(sys.modules, "tarnwick.endpoints.indices", module)
    return calls, answers


LIVE = pd.DataFrame({"NAME": ["Live One", "Live Two"], "CURRENT": [1.0, 2.0]},
                    index=pd.Index(["LIVE1", "LIVE2"], name="Symbol"))


@pytest.mark.parametrize(
    "index_name,symbols,asked",
    [
        (" kmi30 ", ["CEM1", "CEM2"], []),
        ("KSE100", ["CEM1", "OGX"], []),
        ("KSEALLSHR", ["LIVE1", "LIVE2"], [("KSEALLSHR", "dataframe")]),
        ("kse100pr", None, [("KSE100PR", "dataframe")]),  # recognised code, no compliant member, not live
        ("", None, [("", "dataframe")]),
        ("EMPTY", None, [("EMPTY", "dataframe")]),
        ("NOTATABLE", None, [("NOTATABLE", "dataframe")]),
    ],
)
def test_symbols_by_index_with_live_fallback(compliant, live_index, index_name, symbols, asked):
    calls, answers = live_index
    answers.update({"KSEALLSHR": LIVE, "EMPTY": LIVE.iloc[:0], "NOTATABLE": [1, 2]})
    got = greenroll.get_symbols_by_index(index_name)
    assert calls == asked
    assert (got is None) if symbols is None else list(got.index) == symbols


def test_index_fallback_failures_give_none(compliant, live_index, monkeypatch):
    calls, answers = live_index
    answers["KSEALLSHR"] = LIVE
    assert greenroll.get_symbols_by_index("KSEALLSHR", "json") == to_json(LIVE)

    def broken(*args):
        raise RuntimeError("index endpoint down")

    monkeypatch.setattr(sys.modules["tarnwick.endpoints.indices"], "get_index", broken)
    assert greenroll.get_symbols_by_index("KSEALLSHR") is None
    monkeypatch.setitem(sys.modules, "tarnwick.endpoints.indices", None)  # cannot be imported
    assert greenroll.get_symbols_by_index("KSEALLSHR") is None


def test_memberships_that_are_not_lists_never_match(portal, live_index):
    table = cleaned(QUERY_ROWS[:2])
    table["INDEX_MEMBERSHIPS"] = pd.Series(["KMI30", ("KMI30",)], index=table.index, dtype=object)
    cache.set_cached_greenroll(table)
    assert greenroll.get_symbols_by_index("KMI30") is None
    assert live_index[0] == [("KMI30", "dataframe")]


def test_large_caps(compliant, portal):
    got = greenroll.get_large_cap_stocks()
    assert list(got.index) == ["CEM1", "OGX"]
    assert greenroll.get_large_cap_stocks("json") == to_json(got)
    cache.set_cached_greenroll(cleaned([r for r in QUERY_ROWS if r[0] not in ("CEM1", "OGX")]))
    assert greenroll.get_large_cap_stocks() is None


def test_sector_summary(compliant):
    summary = greenroll.get_sector_summary_from_listings()
    assert summary.index.name == "SECTOR"
    assert list(summary.columns) == ["COMPANIES_COUNT", "TOTAL_SHARES", "AVG_SHARES", "TOTAL_FREE_FLOAT",
                                     "AVG_FREE_FLOAT", "AVG_FREE_FLOAT_PCT", "MARKET_CAP_DISTRIBUTION"]
    assert list(summary.index[:1]) == ["Cement"]  # 3 rows, the largest group first
    cement = summary.loc["Cement"]
    assert cement["COMPANIES_COUNT"] == 3
    assert cement["TOTAL_SHARES"] == 2_070_000_000
    assert cement["AVG_SHARES"] == 690_000_000
    assert cement["AVG_FREE_FLOAT_PCT"] == round((25.0 + 20.0 + 10.0) / 3, 2)
    assert cement["MARKET_CAP_DISTRIBUTION"] == {"Small Cap": 2, "Large Cap": 1}
    assert list(cement["MARKET_CAP_DISTRIBUTION"]) == ["Small Cap", "Large Cap"]  # most frequent first
    marketing = summary.loc["Oil and Gas Marketing"]  # its only share count is missing
    assert marketing["TOTAL_SHARES"] == 0 and math.isnan(marketing["AVG_SHARES"])
    assert marketing["MARKET_CAP_DISTRIBUTION"] == {"Unknown": 1}

    records = greenroll.get_sector_summary_from_listings("json")
    assert records == to_json(summary) and len(records) == len(summary)
    pd.testing.assert_frame_equal(greenroll.get_sector_summary_from_listings("JSON"), summary)


def test_summary_counts_named_rows_and_skips_rows_without_a_sector(portal):
    table = cleaned(QUERY_ROWS[:3])
    table.loc["CEM2", "NAME"] = None
    table.loc["OGX", "SECTOR"] = None
    cache.set_cached_greenroll(table)
    summary = greenroll.get_sector_summary_from_listings()
    assert list(summary.index) == ["Cement"]
    assert summary.loc["Cement", "COMPANIES_COUNT"] == 1
    assert summary.loc["Cement", "TOTAL_SHARES"] == 2_050_000_000


def compliant_stocks(keep=lambda s: True):
    """The compliant listings of the replay market that `keep` accepts, in page order."""
    return sorted((s for s in STOCKS if s["compliant"] and keep(s)), key=lambda s: s["symbol"])


def shares_of(stocks):
    """Symbol -> share count the page shows for each stock (None where it shows "-")."""
    return {s["symbol"]: listing_shares(s)[0] if s["listing_shares_shown"] else None for s in stocks}


def per_sector(value):
    """Sector display name -> `value` of the compliant stocks of that sector
    (the page's cells are read without their commas)."""
    groups = {}
    for s in compliant_stocks():
        groups.setdefault(greenroll._normalize_sector_name(SECTORS[s["sector"]].replace(",", "")), []).append(s)
    return {sector: value(stocks) for sector, stocks in groups.items()}


# (query, column read, expected column values by row label, whether rows stand in page order)
QUERIES_OVER_THE_PAGE = [
    pytest.param(lambda: greenroll.get_symbols_by_sector("cement "), "SHARES",
                 shares_of(compliant_stocks(lambda s: s["sector"] == "0804")), True, id="sector"),
    pytest.param(lambda: greenroll.get_symbols_by_sector("oil & gas"), "SHARES",
                 shares_of(compliant_stocks(lambda s: s["sector"] in ("0820", "0821"))), True, id="sector family"),
    pytest.param(lambda: greenroll.get_symbols_by_index(" kmi30 "), "SHARES",
                 shares_of(compliant_stocks(lambda s: "KMI30" in s["listed_in"])), True, id="index"),
    pytest.param(lambda: greenroll.get_large_cap_stocks(), "SHARES",
                 {k: v for k, v in shares_of(compliant_stocks()).items() if v is not None and v >= 1_000_000_000}, True,
                 id="large caps"),
    pytest.param(lambda: greenroll.get_sector_summary_from_listings(), "COMPANIES_COUNT", per_sector(len), False,
                 id="summary counts"),
    pytest.param(lambda: greenroll.get_sector_summary_from_listings(), "TOTAL_SHARES",
                 per_sector(lambda stocks: sum(v for v in shares_of(stocks).values() if v is not None)), False,
                 id="summary shares, hidden counts left out"),
]


@pytest.mark.parametrize("query,column,values,page_order", QUERIES_OVER_THE_PAGE)
def test_queries_over_the_listing_page(portal, query, column, values, page_order):
    got = query()
    assert dict(zip(got.index, missing_as_none(got[column]))) == values
    if page_order:
        assert list(got.index) == list(values) and list(got.columns) == COLUMNS
    else:
        assert got["COMPANIES_COUNT"].is_monotonic_decreasing  # the largest sectors first
    assert query() is not None
    assert [r.path for r in portal.log] == [GREEN]  # the page is fetched once, then served from the cache


def test_symbols_by_index_falls_back_to_the_live_index_page(portal):
    # UPP9 is live but no listing membership names it: its constituents page answers.
    got = greenroll.get_symbols_by_index(" upp9 ")
    members = [s for s in STOCKS if "UPP9" in s["listed_in"]]
    assert got.index.name == "Symbol" and list(got.index) == [s["symbol"] for s in members]
    assert list(got["NAME"]) == [s["name"] for s in members]
    assert [r.path for r in portal.log] == [GREEN, "/indices", "/indices/UPP9"]


QUERIES = [
    pytest.param(lambda: greenroll.get_symbols_by_sector("cement"), "SECTOR", id="sector"),
    pytest.param(lambda: greenroll.get_symbols_by_index("KMI30"), "INDEX_MEMBERSHIPS", id="index"),
    pytest.param(lambda: greenroll.get_large_cap_stocks(), "MARKET_CAP_CATEGORY", id="large caps"),
    pytest.param(lambda: greenroll.get_sector_summary_from_listings(), "SHARES", id="summary"),
]


@pytest.mark.parametrize("query,column", QUERIES)
def test_queries_give_none_without_a_usable_table(portal, monkeypatch, live_index, logged, query, column):
    for answer in (None, cleaned(QUERY_ROWS).iloc[:0]):
        monkeypatch.setattr(greenroll, "get_greenroll", lambda format="dataframe", answer=answer: answer)
        assert query() is None
    monkeypatch.undo()
    monkeypatch.setitem(sys.modules, "tarnwick.endpoints.indices", None)
    cache.set_cached_greenroll(cleaned(QUERY_ROWS).drop(columns=[column]))
    assert query() is None
    assert logged == []
