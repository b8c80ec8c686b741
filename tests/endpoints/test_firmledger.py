"""Company fundamentals getter over the replay portal, and the page reader on
small pages (website choice, row shapes, guarded rows)."""

from __future__ import annotations

import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import firmledger
from tests.endpoints.conftest import FAILURES
from tests.replay.data import COMPANIES
from tests.replay.make_pages import PAGES


def expected_facts(symbol: str) -> list:
    """(CATEGORY, METRIC, VALUE) of a replay company page, in the reader's order."""
    c = COMPANIES[symbol]
    facts = [("Profile", "Business Description", c["description"])]
    facts += [("Governance", name, title) for name, title in c["people"]]
    facts.append(("Profile", "Address", c["address"]))
    if c["website_form"] == "link":
        facts.append(("Profile", "Website", c["website"]))
    elif c["website_form"] == "text":
        facts.append(("Profile", "Website", c["website"].split("//")[1]))
    facts += [("Equity Profile", label, value) for label, value in c["equity"]]
    for category, key in (("Financials Annual", "annual"), ("Financials Quarterly", "quarterly"), ("Ratios", "ratios")):
        facts += [(category, label, " | ".join(values)) for label, values in c[key]]
    return facts


def as_facts(df) -> list:
    return [(cat, metric, value) for (_, cat, metric), value in df["VALUE"].items()]


# ---------------------------------------------------------------------------
# Getter end to end


@pytest.mark.parametrize("given, symbol", [
    ("OGDC", "OGDC"),     # website as a link in the profile
    ("hubc", "HUBC"),     # website written in the profile item's text
    (" engro", "ENGRO"),  # no website in the profile: the page's other links are not taken
])
def test_fundamentals(portal, log_lines, given, symbol):
    df = firmledger.get_firmledger(given)
    assert list(df.index.names) == ["SYMBOL", "CATEGORY", "METRIC"] and list(df.columns) == ["VALUE"]
    assert set(df.index.get_level_values("SYMBOL")) == {symbol}
    assert as_facts(df) == expected_facts(symbol)
    n = len(df)
    assert [r.path for r in portal.log] == [f"/company/{symbol}"]
    assert log_lines == [
        ("INFO", f"Fetching company fundamentals data for {given}"),
        ("INFO", f"Successfully parsed company fundamentals HTML for {given}: {n} data points"),
        ("INFO", f"Successfully fetched company fundamentals data for {given}: {n} data points"),
    ]


def test_fundamentals_formats(portal):
    records = firmledger.get_firmledger("MCB", "json")
    assert [(r["CATEGORY"], r["METRIC"], r["VALUE"]) for r in records] == expected_facts("MCB")
    assert firmledger.get_firmledger("MCB", "JSON").equals(firmledger.get_firmledger("MCB"))


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page("/company/OGDC", kind, firmledger, fetch_name="get_html")
    assert firmledger.get_firmledger("OGDC") is None
    if kind == "no table":
        assert log_lines[1:] == [("WARNING", "No valid fundamentals data extracted"),
                                 ("WARNING", "No fundamentals data parsed for OGDC")]
    else:
        assert log_lines[1:] == [("ERROR", "Failed to fetch company fundamentals data for OGDC")]


def test_symbol_checks(portal, log_lines, monkeypatch):
    assert firmledger.get_firmledger("OG DC") is None
    assert log_lines[-1][0] == "ERROR" and log_lines[-1][1].startswith(
        "Error fetching company fundamentals data for OG DC: ")
    monkeypatch.setattr(firmledger, "validate_symbol", lambda symbol: "")
    assert firmledger.get_firmledger("OGDC") is None
    assert log_lines[-1] == ("ERROR", "Invalid symbol: OGDC")
    assert portal.log == []
    with pytest.raises(TypeError):
        firmledger.get_firmledger(None)


def test_unreadable_page_gives_none(portal, log_lines, monkeypatch):
    monkeypatch.setattr(firmledger, "get_html", lambda url: "<not a document>")
    assert firmledger.get_firmledger("OGDC") is None
    assert log_lines[1][0] == "ERROR" and log_lines[1][1].startswith("Error parsing company fundamentals HTML: ")
    assert log_lines[2] == ("WARNING", "No fundamentals data parsed for OGDC")


# ---------------------------------------------------------------------------
# The page reader on small pages


def parse(html: str, symbol: str = "abc"):
    return firmledger._parse_fundamentals_html(BeautifulSoup(f"<html><body>{html}</body></html>", "html.parser"),
                                               symbol)


def profile(items: str = "", extra: str = "") -> str:
    return f'<div id="profile">{extra}<div class="profile__items">{items}</div></div>'


def profile_item(text: str) -> str:
    return f'<div class="profile__item">{text}</div>'


@pytest.mark.parametrize("html, website", [
    # The first qualifying link of the profile items; a link without a target
    # or holding neither "http" nor "www" is passed over.
    (profile(profile_item('<a>x</a><a href="/about">a</a><a href="www.a.pk">w</a><a href="http://b.pk">b</a>')),
     "www.a.pk"),
    # Items before links elsewhere in the profile.
    (profile(profile_item('<a href="https://items.pk">i</a>'), extra='<a href="https://earlier.pk">e</a>'),
     "https://items.pk"),
    (profile(profile_item("<p>Lahore</p>"), extra='<p><a href="https://profile.pk">p</a></p>'), "https://profile.pk"),
    # Links outside the profile block are never the website; the profile's
    # text is.
    ('<a href="https://www.elsewhere.pk">x</a>' + '<div class="profile__item"><a href="http://stray.pk">s</a></div>'
     + profile(profile_item("Websitewww.glued.pk/home, Karachi")), "www.glued.pk/home,"),
    (profile(profile_item("Runs httpd servers") + profile_item("Site: http://second.pk now")), "http://second.pk"),
    ('<a href="https://www.elsewhere.pk">x</a>' + profile(profile_item("No site")), None),
])
def test_website(html, website):
    df = parse(html)
    found = [v for (_, cat, metric), v in df["VALUE"].items() if metric == "Website"] if df is not None else []
    assert found == ([website] if website else [])


def test_row_shapes():
    html = (
        '<div id="profile"><div class="profile__item profile__item--decription"><p></p></div>'
        '<div class="profile__item profile__item--people"><table class="tbl"><tbody>'
        "<tr><td><strong>A Khan</strong></td><td>Chairman</td></tr>"
        "<tr><td>No Strong</td><td>CEO</td></tr>"
        "<tr><td><strong>Alone</strong></td></tr>"
        "</tbody></table></div></div>"
        '<div id="financials"><div class="tabs__panel" data-name="Annual"><table class="tbl"><tbody>'
        "<tr><td>One cell</td></tr>"
        "<tr><td>Sales</td><td>1,000</td></tr>"
        "<tr><td>EPS</td><td>1.5</td><td></td><td>2.5</td></tr>"
        "<tr><th>Head</th><td>Label</td><td>Value</td></tr>"
        "<tr><td>Sales</td><td>2,000</td></tr>"
        "</tbody></table></div></div>"
    )
    df = parse(html, "abc")
    assert set(df.index.get_level_values("SYMBOL")) == {"ABC"}
    assert as_facts(df) == [
        ("Profile", "Business Description", ""),
        ("Governance", "A Khan", "Chairman"),
        ("Financials Annual", "Sales", "1,000"),
        ("Financials Annual", "EPS", "1.5 |  | 2.5"),
        ("Financials Annual", "Label", "Value"),
        ("Financials Annual", "Sales", "2,000"),
    ]


class BrokenRow:
    def select_one(self, selector):
        raise RuntimeError("broken row")

    select = select_one


class OneBrokenRow:
    """A document whose rows for one selector start with a row that fails."""

    def __init__(self, soup, selector):
        self.soup, self.selector = soup, selector

    def select(self, selector):
        found = self.soup.select(selector)
        return [BrokenRow()] + found if selector == self.selector else found

    def select_one(self, selector):
        return self.soup.select_one(selector)


@pytest.mark.parametrize("selector, text", [
    ("#profile .profile__item--people table.tbl tbody tr", "Error parsing key people row: broken row"),
    ("#equity .stats_item", "Error parsing equity profile item: broken row"),
    ("#financials .tabs__panel[data-name='Annual'] table.tbl tbody tr", "Error parsing annual financials row: broken row"),
    ("#financials .tabs__panel[data-name='Quarterly'] table.tbl tbody tr",
     "Error parsing quarterly financials row: broken row"),
    (".company__ratios table.tbl tbody tr", "Error parsing ratios row: broken row"),
])
def test_a_broken_row_is_passed_over(log_lines, selector, text):
    soup = BeautifulSoup((PAGES / "company" / "PPL.html").read_text(encoding="utf-8"), "html.parser")
    df = firmledger._parse_fundamentals_html(OneBrokenRow(soup, selector), "PPL")
    assert as_facts(df) == expected_facts("PPL")
    assert ("WARNING", text) in log_lines


def nested(cls: str, depth: int, inner: str) -> str:
    return f'<div class="{cls}">' * depth + inner + "</div>" * depth


@pytest.mark.parametrize("block, anchor, build, facts, what", [
    # Each profile item's text holds the items inside it (read when no link
    # names the website).
    (profile, '<div class="profile__items">', lambda depth: nested("profile__item", depth, "<p>Karachi</p>"),
     [("Profile", "Address", "Karachi")], "Elements of class 'profile__item'"),
    # Each equity item is a row holding the label and value of an item inside it.
    (lambda items: f'<div id="equity">{items}</div>', 'id="equity">',
     lambda depth: nested("stats_item", depth, '<p class="stats_label">Shares</p><p class="stats_value">5</p>'),
     [("Equity Profile", "Shares", "5")] * 8, "Elements of class 'stats_item'"),
])
def test_items_read_one_by_one_nest_at_most_eight_deep(portal, log_lines, block, anchor, build, facts, what):
    assert as_facts(parse(block(build(8)))) == facts
    assert [level for level, _ in log_lines] == ["INFO"]
    refusal = (f"Error parsing company fundamentals HTML: {what} nested 9 deep refused: "
               "at most 8 may nest in one another")
    assert parse(block(build(9))) is None
    assert log_lines[1:] == [("ERROR", refusal)]
    log_lines.clear()
    portal.rewrite(lambda page: page.replace(anchor, anchor + build(9), 1))
    assert firmledger.get_firmledger("ENGRO") is None  # its profile names no website by a link
    assert log_lines == [("INFO", "Fetching company fundamentals data for ENGRO"), ("ERROR", refusal),
                         ("WARNING", "No fundamentals data parsed for ENGRO")]


def test_profile_items_are_not_read_when_a_link_names_the_website(log_lines):
    df = parse(profile(nested("profile__item", 9, "<p>Karachi</p>"), extra='<a href="https://x.pk">x</a>'))
    assert as_facts(df) == [("Profile", "Address", "Karachi"), ("Profile", "Website", "https://x.pk")]
