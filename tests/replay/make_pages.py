"""Writes the replay portal's pages from the made-up market in ``data.py``.

Run ``python -m tests.replay.make_pages`` after changing the market or the
markup; the written pages are committed, so the tests never need this step.
"""

from __future__ import annotations

import datetime as _dt
import html
import json
import math
import random
from pathlib import Path

from tests.replay.data import BY_SYMBOL, COMPANIES, COMPANY_SYMBOLS, INDICES, QUARTERS, SECTORS, STOCKS, YEARS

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


def index_quotes() -> dict:
    """Every index's quote as the indices page shows it: current, change,
    high, low and percent change."""
    rng = random.Random(7)
    quotes = {}
    for code in INDICES:
        current = round(rng.uniform(5_000, 170_000), 2)
        change = round(current * rng.uniform(-0.02, 0.02), 2)
        quotes[code] = {
            "current": current,
            "change": change,
            "high": round(current + abs(change) * 0.6, 2),
            "low": round(current - abs(change) * 0.7, 2),
            "pct": round(change / (current - change) * 100, 2),
        }
    return quotes


def indices_page() -> str:
    rows = []
    for code, q in index_quotes().items():
        high, low, current, change, pct = q["high"], q["low"], q["current"], q["change"], q["pct"]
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
    return _doc("Sector Summary", table + "\n" + _sector_constituent_tables())


# ---------------------------------------------------------------------------
# Pages the page parsers read: market watch, performers, sector tables, index
# constituents, trading board, time-series feeds and a company page.

# The session date of the made-up market (the feeds end here).
SESSION = _dt.date(2026, 12, 16)
PKT = _dt.timezone(_dt.timedelta(hours=5))

# Feeds written, and in which row form (intraday form, end-of-day form).
FEEDS = {
    "OGDC": ("arrays", "arrays4"),
    "PPL": ("records", "records"),
    "HUBC": ("arrays", "arrays3"),
    "ENGRO": ("records", "records-no-open"),
    "LUCK": ("arrays", "arrays4"),
}
EOD_DAYS = {"OGDC": 1250, "PPL": 500, "HUBC": 260, "ENGRO": 260, "LUCK": 750}

_NUMERIC_HEADERS = ("LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "CHANGE %", "VOLUME")


def _esc(text: str) -> str:
    return html.escape(text, quote=True)


def _price(x: float) -> str:
    return f"{x:,.2f}"


def _symbol_cell(stock: dict, link: bool = True) -> str:
    """A symbol cell as the portal writes it: the ticker in a link, each tag
    marker in an element of its own."""
    sym = stock["symbol"]
    tags = "".join(f' <span class="tag tag--{t.lower()}">{t}</span>' for t in stock["tags"])
    inner = f"<strong>{sym}</strong>"
    if link:
        inner = f'<a class="tbl__symbol" href="/company/{sym}" data-title="{_esc(stock["name"])}">{inner}</a>'
    return f'<td data-search="{sym}">{inner}{tags}</td>'


def _num_cell(value, text: str, order: bool = True, cls: str = "right") -> str:
    attr = f' data-order="{value}"' if order else ""
    return f'<td class="{cls}"{attr}>{text}</td>'


def _change_class(x: float) -> str:
    return "right change__text--pos" if x > 0 else "right change__text--neg" if x < 0 else "right"


def _listed_in(stock: dict, i: int) -> str:
    codes = stock["listed_in"]
    # The portal is not consistent about blanks after the commas.
    return (", " if i % 3 == 0 else ",").join(codes)


def _nav() -> str:
    links = [("Market Watch", "/market-watch"), ("Indices", "/indices"), ("Sectors", "/sector-summary/sectorwise"),
             ("Performers", "/performers"), ("Trading Board", "/trading-board/REG/main")]
    items = "".join(f'<li><a href="{href}">{name}</a></li>' for name, href in links)
    return f'<header class="topbar"><nav><ul class="menu">{items}</ul></nav></header>'


def _page(title: str, body: str) -> str:
    return _doc(title, _nav() + "\n<main>\n" + body + "\n</main>\n<footer><p>Data delayed by 15 minutes.</p></footer>")


def market_watch_rows(stocks, *, headers=_NUMERIC_HEADERS, plain_text_every=47, dash_order_every=61) -> list:
    rows = []
    for i, s in enumerate(stocks):
        text_only = plain_text_every and i % plain_text_every == 5
        dash_order = dash_order_every and i % dash_order_every == 7
        cells = [_symbol_cell(s), f"<td>{s['sector']}</td>", f"<td>{_listed_in(s, i)}</td>"]
        values = {
            "LDCP": (s["ldcp"], _price(s["ldcp"])),
            "OPEN": (s["open"], _price(s["open"])),
            "HIGH": (s["high"], _price(s["high"])),
            "LOW": (s["low"], _price(s["low"])),
            "CURRENT": (s["current"], _price(s["current"])),
            "CHANGE": (s["change"], f"{s['change']:.2f}"),
            "CHANGE %": (s["change_pct"], f"{s['change_pct']:.2f}%"),
            "VOLUME": (s["volume"], f"{s['volume']:,}"),
        }
        for h in headers:
            value, text = values[h]
            cls = _change_class(s["change"]) if h in ("CHANGE", "CHANGE %") else "right"
            if text_only:
                cells.append(_num_cell(value, text, order=False, cls=cls))
            elif dash_order:
                cells.append(f'<td class="{cls}" data-order="-">{text}</td>')
            else:
                cells.append(_num_cell(value, text, cls=cls))
        rows.append("<tr>" + "".join(cells) + "</tr>")
    return rows


def _table(head: list, rows: list, attrs: str = 'class="tbl"', foot: str = "", caption: str = "") -> str:
    th = "".join(f"<th>{h}</th>" for h in head)
    cap = f"<caption>{caption}</caption>" if caption else ""
    return (f"<table {attrs}>{cap}\n<thead><tr>{th}</tr></thead>\n<tbody>\n" + "\n".join(rows)
            + "\n</tbody>" + foot + "</table>")


def market_watch_page() -> str:
    head = ["SYMBOL", "SECTOR", "LISTED IN", *_NUMERIC_HEADERS]
    table = _table(head, market_watch_rows(STOCKS), 'class="tbl" id="marketWatchTable"')
    filters = ('<div class="filters"><label>Sector <select name="sector"><option value="">All</option>'
               + "".join(f'<option value="{c}">{_esc(n)}</option>' for c, n in SECTORS.items())
               + "</select></label></div>")
    return _page("Market Watch", '<h1>Market Watch</h1>\n' + filters + '\n<div class="table-wrap">' + table + "</div>")


def _performer_rows(stocks) -> list:
    rows = []
    for s in stocks:
        sign = "-" if s["change"] < 0 else ""
        change = f"{sign}{abs(s['change']):.2f} ({sign}{abs(s['change_pct']):.2f}%)"
        rows.append(
            "<tr>" + _symbol_cell(s) + f'<td class="right">{_price(s["current"])}</td>'
            f'<td class="{_change_class(s["change"])}">{change}</td>'
            f'<td class="right">{s["volume"]:,}</td></tr>'
        )
    return rows


def performers_lists():
    active = sorted(STOCKS, key=lambda s: -s["volume"])[:10]
    advancers = sorted(STOCKS, key=lambda s: -s["change_pct"])[:10]
    decliners = sorted(STOCKS, key=lambda s: s["change_pct"])[:10]
    return active, advancers, decliners


def performers_page() -> str:
    parts = []
    for title, stocks in zip(("Top Active Stocks", "Top Advancers", "Top Decliners"), performers_lists()):
        parts.append(f'<section class="performers"><h2>{title}</h2>'
                     + _table(["SYMBOL", "PRICE", "CHANGE", "VOLUME"], _performer_rows(stocks)) + "</section>")
    return _page("Top Performers", "<h1>Top Performers</h1>\n" + "\n".join(parts))


def _sector_constituent_tables() -> str:
    head = ["SYMBOL", "NAME", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "CHANGE (%)", "VOLUME"]
    parts = []
    for code, name in SECTORS.items():
        rows = []
        for s in (s for s in STOCKS if s["sector"] == code):
            rows.append(
                "<tr>" + _symbol_cell(s) + f"<td>{_esc(s['name'])}</td>"
                + "".join(f'<td class="right">{_price(s[k])}</td>' for k in ("ldcp", "open", "high", "low", "current"))
                + f'<td class="{_change_class(s["change"])}">{s["change"]:.2f}</td>'
                + f'<td class="{_change_class(s["change"])}">{s["change_pct"]:.2f}%</td>'
                + f'<td class="right">{s["volume"]:,}</td></tr>'
            )
        table = _table(head, rows, f'class="tbl sector-table" data-sector="{code}"',
                       caption=f"{code} - {_esc(name)}")
        parts.append(f'<section class="sector">{table}</section>')
    return "\n".join(parts)


def index_levels() -> dict:
    """The current level of every index, as the indices page shows it."""
    return {code: q["current"] for code, q in index_quotes().items()}


def index_members(code: str) -> list:
    return [s for s in STOCKS if code in s["listed_in"]]


def index_rows(code: str) -> list:
    members = index_members(code)
    level = index_levels()[code]
    ff_cap = {s["symbol"]: s["shares"] * s["free_float"] / 100 * s["current"] for s in members}
    total = sum(ff_cap.values()) or 1.0
    rows = []
    for s in members:
        weight = ff_cap[s["symbol"]] / total * 100
        point = level * weight / 100 * s["change_pct"] / 100
        freefloat = s["shares"] * s["free_float"] / 100
        cap = s["shares"] * s["current"]
        rows.append(
            "<tr>" + _symbol_cell(s) + f"<td>{_esc(s['name'])}</td>"
            + f'<td class="right">{_price(s["ldcp"])}</td><td class="right">{_price(s["current"])}</td>'
            + f'<td class="{_change_class(s["change"])}">{s["change"]:.2f}</td>'
            + f'<td class="{_change_class(s["change"])}">{s["change_pct"]:.2f}%</td>'
            + f'<td class="right">{weight:.4f}%</td><td class="right">{point:.2f}</td>'
            + f'<td class="right">{s["volume"]:,}</td><td class="right">{freefloat:,.2f}</td>'
            + f'<td class="right">{cap:,.2f}</td></tr>'
        )
    return rows


INDEX_HEAD = ["SYMBOL", "NAME", "LDCP", "CURRENT", "CHANGE", "CHANGE (%)", "IDX WTG (%)", "IDX POINT", "VOLUME",
              "FREEFLOAT (M)", "MARKET CAP (M)"]


def index_page(code: str) -> str:
    level = index_levels()[code]
    summary = (f'<div class="indexHeader"><h1>{code}</h1><div class="indexHeader__value">{level:,.2f}</div>'
               f'<div class="indexHeader__members">{len(index_members(code))} constituents</div></div>')
    table = _table(INDEX_HEAD, index_rows(code), 'class="tbl" id="constituentsTable"')
    return _page(f"{code} Constituents", summary + "\n" + table)


def board_values(s: dict, rng: random.Random) -> dict:
    tick = 0.01 if s["current"] < 100 else 0.05
    no_bid = rng.random() < 0.04
    no_offer = rng.random() < 0.04
    return {
        "bid_vol": 0 if no_bid else rng.randint(1, 500) * 100,
        "bid": 0.0 if no_bid else round(s["current"] - tick * rng.randint(1, 5), 2),
        "offer_vol": 0 if no_offer else rng.randint(1, 500) * 100,
        "offer": 0.0 if no_offer else round(s["current"] + tick * rng.randint(1, 5), 2),
    }


def board_book() -> dict:
    rng = random.Random(31)
    return {s["symbol"]: board_values(s, rng) for s in STOCKS}


def trading_board_page() -> str:
    book = board_book()
    rows = []
    for s in STOCKS:
        b = book[s["symbol"]]
        bid_vol = f"{b['bid_vol']:,}" if b["bid_vol"] else "-"
        bid = _price(b["bid"]) if b["bid"] else "-"
        offer_vol = f"{b['offer_vol']:,}" if b["offer_vol"] else "-"
        offer = _price(b["offer"]) if b["offer"] else "-"
        rows.append(
            "<tr>" + _symbol_cell(s) + f"<td>{_esc(s['name'])}</td>"
            + f'<td class="right">{bid_vol}</td><td class="right">{bid}</td>'
            + f'<td class="right">{offer_vol}</td><td class="right">{offer}</td>'
            + f'<td class="right">{_price(s["ldcp"])}</td>'
            + f'<td class="{_change_class(s["change"])}">{s["change"]:.2f}</td>'
            + f'<td class="right">{s["volume"]:,}</td></tr>'
        )
    head = ["Symbol", "Name", "Bid Vol", "Bid", "Offer Vol", "Offer", "LDCP", "Change", "Vol"]
    table = _table(head, rows, 'class="tbl" id="tradingBoard"')
    tabs = ('<ul class="tabs__list"><li class="tabs__list__item active">REG</li><li class="tabs__list__item">FUT</li>'
            '<li class="tabs__list__item">ODL</li></ul>')
    return _page("Trading Board", "<h1>Trading Board</h1>\n" + tabs + "\n" + table)


# --- time-series feeds ------------------------------------------------------

def _epoch(d: _dt.datetime) -> int:
    return int(d.timestamp())


def _business_days(end: _dt.date, n: int) -> list:
    days, d = [], end
    while len(days) < n:
        if d.weekday() < 5:
            days.append(d)
        d -= _dt.timedelta(days=1)
    return days[::-1]


def eod_rows(symbol: str, count: int | None = None) -> list:
    """Daily rows, oldest first: (epoch of 00:00 UTC, close, volume, open); the
    last close is the stock's LDCP. `count` rows (by default EOD_DAYS')."""
    s = BY_SYMBOL[symbol]
    rng = random.Random(f"eod-{symbol}")
    days = _business_days(SESSION - _dt.timedelta(days=1), EOD_DAYS[symbol] if count is None else count)
    closes = [s["ldcp"]]
    for _ in range(len(days) - 1):
        closes.append(closes[-1] / math.exp(rng.gauss(0.0002, 0.018)))
    closes = closes[::-1]
    rows = []
    prev = closes[0]
    for day, close in zip(days, closes):
        open_ = prev * (1 + rng.uniform(-0.006, 0.006))
        t = _epoch(_dt.datetime(day.year, day.month, day.day, tzinfo=_dt.timezone.utc))
        rows.append((t, round(close, 2), rng.randint(50_000, 12_000_000), round(open_, 2)))
        prev = close
    return rows


def intraday_rows(symbol: str) -> list:
    """One tick a minute through the session, ending at the current price."""
    s = BY_SYMBOL[symbol]
    rng = random.Random(f"int-{symbol}")
    start = _dt.datetime(SESSION.year, SESSION.month, SESSION.day, 9, 32, tzinfo=PKT)
    n = 359
    prices = [s["current"]]
    for _ in range(n - 1):
        prices.append(prices[-1] * (1 + rng.gauss(0, 0.0015)))
    prices = prices[::-1]
    return [(_epoch(start + _dt.timedelta(minutes=i)), round(p, 2), rng.randint(1, 400) * 100)
            for i, p in enumerate(prices)]


def intraday_feed(symbol: str) -> dict:
    form = FEEDS[symbol][0]
    rows = intraday_rows(symbol)
    if form == "records":
        data = [{"timestamp": t, "price": p, "volume": v} for t, p, v in rows]
    else:
        data = [[t, p, v] for t, p, v in rows]
    return {"status": 1, "message": "", "data": data}


def eod_feed(symbol: str) -> dict:
    form = FEEDS[symbol][1]
    rows = eod_rows(symbol)
    if form == "arrays4":
        data = [[t, c, v, o] for t, c, v, o in rows]
    elif form == "arrays3":
        data = [[t, c, v] for t, c, v, o in rows]
    elif form == "records":
        data = [{"timestamp": t, "close": c, "volume": v, "open": o} for t, c, v, o in rows]
    else:
        data = [{"timestamp": t, "close": c, "volume": v} for t, c, v, o in rows]
    return {"status": 1, "message": "", "data": data}


# --- company page -----------------------------------------------------------

def company_stats(symbol: str) -> list:
    """The regular-market stats panel: (label, value text) in page order."""
    s = BY_SYMBOL[symbol]
    rng = random.Random(f"company-{symbol}")
    lo52 = round(s["low"] * rng.uniform(0.55, 0.85), 2)
    hi52 = round(s["high"] * rng.uniform(1.1, 1.6), 2)
    cb_lo, cb_hi = round(s["ldcp"] * 0.9, 2), round(s["ldcp"] * 1.1, 2)
    return [
        ("Open", _price(s["open"])),
        ("High", _price(s["high"])),
        ("Low", _price(s["low"])),
        ("Volume", f"{s['volume']:,}"),
        ("Circuit Breaker", f"{_price(cb_lo)} - {_price(cb_hi)}"),
        ("Day Range", f"{_price(s['low'])} - {_price(s['high'])}"),
        ("52-Week Range", f"{_price(lo52)} - {_price(hi52)}"),
        ("Ask Price", _price(s["current"] + 0.05)),
        ("Ask Volume", f"{rng.randint(1, 400) * 100:,}"),
        ("Bid Price", _price(s["current"] - 0.05)),
        ("Bid Volume", f"{rng.randint(1, 400) * 100:,}"),
        ("LDCP", _price(s["ldcp"])),
        ("VAR", f"{rng.uniform(8, 30):.2f}%"),
        ("Haircut", f"{rng.uniform(10, 50):.2f}%"),
        ("P/E Ratio (TTM)", f"{rng.uniform(2, 25):.2f}"),
        ("1-Year Change", f"{rng.uniform(-40, 120):.2f}%"),
        ("YTD Change", f"{rng.uniform(-30, 90):.2f}%"),
        ("Free Float", "N/A"),
    ]


def _stats_items(items: list) -> str:
    return "".join(
        f'<div class="stats_item"><div class="stats_label">{_esc(label)}</div>'
        f'<div class="stats_value">{_esc(value)}</div></div>'
        for label, value in items
    )


def _stats_panel(name: str, items: list, active: bool, extra: str = "") -> str:
    cls = "tabs__panel active" if active else "tabs__panel"
    return f'<div class="{cls}" data-name="{name}"><div class="stats">{_stats_items(items)}</div>{extra}</div>'


def company_page(symbol: str) -> str:
    s = BY_SYMBOL[symbol]
    sign = "-" if s["change"] < 0 else ""
    head = (
        f'<div class="quote__details"><div class="quote__name">{_esc(s["name"])}</div>'
        f'<div class="quote__sector">{_esc(SECTORS[s["sector"]])}</div>'
        f'<div class="quote__price"><div class="quote__close">Rs.{_price(s["current"])}</div>'
        f'<div class="quote__change {_change_class(s["change"])}"><div class="change__value">{s["change"]:.2f}</div>'
        f'<div class="change__percent">({sign}{abs(s["change_pct"]):.2f}%)</div></div></div></div>'
    )
    reg = company_stats(symbol)
    rng = random.Random(f"company-fut-{symbol}")
    fut = [(label, value) for label, value in reg[:4]] + [("LDCP", _price(s["ldcp"] * rng.uniform(1.0, 1.02)))]
    tabs = ('<div class="tabs"><ul class="tabs__list"><li class="tabs__list__item active" data-name="REG">REG</li>'
            '<li class="tabs__list__item" data-name="FUT">FUT</li></ul>'
            + _stats_panel("REG", reg, True, _bid_ask_table(company_bid_ask(symbol, "REG")))
            + _stats_panel("FUT", fut, False, _bid_ask_table(company_bid_ask(symbol, "FUT"))) + "</div>")
    return _page(f"{symbol} - Company", '<section class="company">' + head + tabs + company_sections(symbol)
                 + "</section>")


# The rest of a company page: bid/ask rows, market data, profile, equity,
# financials, ratios and announcements.

def company_bid_ask(symbol: str, market: str) -> list:
    """The best bid and ask rows of a market's panel: (label, value text). The
    regular market's agree with its stats panel; the futures market's are its
    own."""
    if market == "REG":
        stats = dict(company_stats(symbol))
        return [(label, stats[label]) for label in ("Bid Price", "Bid Volume", "Ask Price", "Ask Volume")]
    s = BY_SYMBOL[symbol]
    rng = random.Random(f"company-fut-book-{symbol}")
    price = s["current"] * rng.uniform(1.005, 1.02)
    return [("Bid Price", _price(price - 0.10)), ("Bid Volume", f"{rng.randint(1, 90) * 500:,}"),
            ("Ask Price", _price(price + 0.10)), ("Ask Volume", f"{rng.randint(1, 90) * 500:,}")]


def _bid_ask_table(rows: list) -> str:
    body = "".join(f"<tr><th>{_esc(label)}</th><td>{_esc(value)}</td></tr>" for label, value in rows)
    return f'<table class="bidask"><tbody>{body}</tbody></table>'


def company_market_data(symbol: str) -> list:
    """The market data block: (label, value text)."""
    s = BY_SYMBOL[symbol]
    rng = random.Random(f"company-market-{symbol}")
    return [
        ("Market Cap (PKR M)", f"{s['shares'] * s['current']:,.2f}"),
        ("Shares (M)", f"{s['shares']:,.3f}"),
        ("Free Float", f"{s['free_float']:.2f}%"),
        ("Listing Status", "Active"),
        ("Avg. Volume (1M)", f"{rng.uniform(0.5, 9):.1f} M"),
    ]


def company_trading_info(symbol: str) -> list:
    """The trading information block: (label, value text)."""
    s = BY_SYMBOL[symbol]
    return [("Board Lot", "500"), ("Tick Size", "0.01" if s["current"] < 100 else "0.05"), ("Face Value", "10.00")]


def _metrics(cls: str, item: str, label: str, value: str, rows: list) -> str:
    body = "".join(f'<div class="{item}"><span class="{label}">{_esc(l)}</span><span class="{value}">{_esc(v)}</span>'
                   "</div>" for l, v in rows)
    return f'<div class="{cls}">{body}</div>'


def _profile(c: dict) -> str:
    people = "".join(f"<tr><td><strong>{_esc(name)}</strong></td><td>{_esc(title)}</td></tr>"
                     for name, title in c["people"])
    items = [("Address", f"<p>{_esc(c['address'])}</p>")]
    site = c["website"]
    if c["website_form"] == "link":
        items.append(("Website", f'<p><a href="{site}" target="_blank">{_esc(site.split("//")[1])}</a></p>'))
    elif c["website_form"] == "text":
        items.append(("Website", f"<p>{_esc(site.split('//')[1])}</p>"))
    items += [("Registrar", "<p>Central Depository Company, Karachi</p>"), ("Fiscal Year End", "<p>June</p>")]
    listed = "".join(f'<div class="profile__item"><div class="item__head">{head}</div>{body}</div>'
                     for head, body in items)
    return (
        '<div class="company__profile" id="profile">'
        '<div class="profile__item profile__item--decription"><div class="item__head">Business Description</div>'
        f"<p>{_esc(c['description'])}</p></div>"
        '<div class="profile__item profile__item--people"><div class="item__head">Key People</div>'
        f'<table class="tbl"><tbody>{people}</tbody></table></div>'
        f'<div class="profile__items">{listed}</div></div>'
    )


def _figures_table(periods: list, rows: list) -> str:
    body = ["<tr><td>" + _esc(label) + "</td>" + "".join(f"<td>{_esc(v)}</td>" for v in values) + "</tr>"
            for label, values in rows]
    return _table([""] + periods, body)


def _announcement_links(image, pdf, form: str) -> str:
    view = f'<a href="javascript:;" class="announcementView" data-images="{_esc(image or "")}">View</a>'
    document = f'<a href="{_esc(pdf or "")}" target="_blank">PDF</a>'
    return {
        "both": view + " " + document,
        "image": view,
        "pdf": document,
        "one": f'<a href="{_esc(pdf or "")}" target="_blank" class="announcementView" data-images="{_esc(image or "")}">'
               "View</a>",
        "none": "-",
    }[form]


def _announcements(c: dict) -> str:
    sections = c["announcements"]
    tabs = "".join(f'<li class="tabs__list__item" data-name="{_esc(name)}">{_esc(name)}</li>' for name in sections)
    panels = []
    for i, (name, rows) in enumerate(sections.items()):
        body = [f"<tr><td>{_esc(date)}</td><td>{_esc(title)}</td><td>{_announcement_links(image, pdf, form)}</td></tr>"
                for date, title, image, pdf, form in rows]
        cls = "tabs__panel active" if i == 0 else "tabs__panel"
        panels.append(f'<div class="{cls}" data-name="{_esc(name)}">' + _table(["Date", "Title", "Document"], body)
                      + "</div>")
    return (f'<div class="company__announcements" id="announcements"><div class="tabs"><ul class="tabs__list">{tabs}'
            "</ul>" + "".join(panels) + "</div></div>")


def company_sections(symbol: str) -> str:
    if symbol not in COMPANIES:
        return ""
    c = COMPANIES[symbol]
    financials = (
        '<div class="company__financials" id="financials"><div class="tabs"><ul class="tabs__list">'
        '<li class="tabs__list__item active" data-name="Annual">Annual</li>'
        '<li class="tabs__list__item" data-name="Quarterly">Quarterly</li></ul>'
        f'<div class="tabs__panel active" data-name="Annual">{_figures_table(YEARS, c["annual"])}</div>'
        f'<div class="tabs__panel" data-name="Quarterly">{_figures_table(QUARTERS, c["quarterly"])}</div></div></div>'
    )
    links = ('<div class="company__links"><a href="https://www.regulator.invalid/company-search">Company records</a> '
             '<a href="http://www.investor-guide.invalid/">Investor guide</a></div>')
    return (
        _metrics("market-data", "metric", "metric-label", "metric-value", company_market_data(symbol))
        + _metrics("trading-info", "data-item", "label", "value", company_trading_info(symbol))
        + _profile(c)
        + f'<div class="company__equity" id="equity"><div class="stats">{_stats_items(c["equity"])}</div></div>'
        + financials
        + f'<div class="company__ratios">{_figures_table(YEARS, c["ratios"])}</div>'
        + _announcements(c)
        + links
    )


# --- the quote website's dividend page ---------------------------------------

def dividend_page(symbol: str) -> str:
    s = BY_SYMBOL[symbol]
    d = COMPANIES[symbol]["dividends"]
    cards = "".join(f'<div class="card"><div class="card__label">{_esc(label)}</div>'
                    f'<div class="card__value">{_esc(value)}</div></div>' for label, value in d["summary"])
    stats = [("Previous Close", _price(s["ldcp"])), ("Day Range", f"{_price(s['low'])} - {_price(s['high'])}"),
             ("Volume", f"{s['volume']:,}")]
    key_stats = ('<table class="key-stats"><tbody>'
                 + "".join(f"<tr><td>{_esc(l)}</td><td>{_esc(v)}</td></tr>" for l, v in stats) + "</tbody></table>")
    rows = ["<tr>" + "".join(f"<td>{_esc(v)}</td>" for v in row) + "</tr>" for row in d["history"]]
    history = _table(["Ex-Dividend Date", "Cash Amount", "Record Date", "Pay Date"], rows, 'class="dividends"')
    body = (
        '<header class="site"><a href="/">Quotes</a></header>\n<main>'
        f"<h1>{_esc(s['name'])} ({symbol}) Dividend History</h1>"
        f'<section class="summary"><div class="grid">{cards}</div></section>'
        f'<section><h2>Key Statistics</h2>{key_stats}</section>'
        f"<section><h2>Dividend History</h2>{history}</section></main>"
    )
    return _doc(f"{symbol} Dividend History", body)


def write_company_pages() -> None:
    for symbol in COMPANY_SYMBOLS:
        _write(f"company/{symbol}.html", company_page(symbol))
        _write(f"quote/dov/{symbol}/dividend.html", dividend_page(symbol))


# --- header variants (tests only) ------------------------------------------

VARIANT_STOCKS = STOCKS[:40]


def variant_market_watch_caps() -> str:
    """Capitals throughout and no percentage column."""
    head = ["SYMBOL", "SECTOR", "LISTED IN", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "VOLUME"]
    rows = market_watch_rows(VARIANT_STOCKS, headers=head[3:], plain_text_every=0, dash_order_every=0)
    return _page("Market Watch", _table(head, rows))


def variant_market_watch_alt() -> str:
    """Other accepted header texts, the percentage before the change."""
    head = ["Symbol", "Sector", "Listed In Indices", "Last Day Closing Price", "Open", "High", "Low", "Price",
            "% Change", "Change", "Vol"]
    order = ["LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE %", "CHANGE", "VOLUME"]
    rows = market_watch_rows(VARIANT_STOCKS, headers=order, plain_text_every=0, dash_order_every=0)
    return _page("Market Watch", _table(head, rows))


def variant_market_watch_hidden_row() -> str:
    """A hidden template row: the table reader leaves it out, the markup has it."""
    head = ["SYMBOL", "SECTOR", "LISTED IN", *_NUMERIC_HEADERS]
    rows = market_watch_rows(VARIANT_STOCKS, plain_text_every=0, dash_order_every=0)
    template = ('<tr class="template" style="display: none"><td><strong>TEMPLATE</strong></td>'
                + "<td></td>" * (len(head) - 1) + "</tr>")
    return _page("Market Watch", _table(head, [template] + rows))


def variant_performers_spacer() -> str:
    """A layout table without any text before the three tables; lower-case
    headers with blanks; change cells with thousands separators."""
    spacer = '<table class="layout"><tr><td><img src="/static/logo.png" alt=""></td></tr></table>'
    parts = [spacer]
    for title, stocks in zip(("Top Active Stocks", "Top Advancers", "Top Decliners"), performers_lists()):
        rows = []
        for s in stocks:
            change = s["change"] * 100
            sign = "-" if change < 0 else ""
            rows.append(
                "<tr>" + _symbol_cell(s) + f"<td>{_price(s['current'] * 100)}</td>"
                f"<td>{sign}{abs(change):,.2f} ({sign}{abs(s['change_pct']):.2f}%)</td><td>{s['volume']:,}</td></tr>"
            )
        parts.append(f"<h2>{title}</h2>" + _table([" symbol ", "price", "change", "volume"], rows))
    return _page("Top Performers", "\n".join(parts))


def variant_sector_summary_alt() -> str:
    head = ["SECTOR CODE", "SECTOR NAME", "Advances", "Declines", "Unchanged", "TURNOVER", "Market Cap"]
    rows = []
    for i, (code, name) in enumerate(list(SECTORS.items())[:12]):
        shown = "" if i == 4 else code
        rows.append(f"<tr><td>{shown}</td><td>{_esc(name)}</td><td>{i}</td><td>{i + 1}</td><td>{'-' if i == 2 else i + 2}</td>"
                    f"<td>{(i + 1) * 1_234_567.5:,.2f}</td><td>{(i + 1) * 1_000.25:,.2f}</td></tr>")
    return _page("Sector Summary", _table(head, rows))


def variant_index_alt() -> str:
    head = ["Symbol", "Company Name", "Last Day Closing Price", "Current Price", "Change", "%Change", "IDX WTG",
            "IDX Point Contribution", "Volume", "Free Float", "Market Capitalization"]
    return _page("KSE30 Constituents", _table(head, index_rows("KSE30")))


def variant_trading_board_alt() -> str:
    head = ["SYMBOL", "Company Name", "BID VOLUME", "BID PRICE", "OFFER VOLUME", "Ask Price", "LDCP", "CHANGE",
            "VOLUME"]
    page = trading_board_page()
    start = page.index("<table")
    end = page.index("</table>") + len("</table>")
    rows = page[page.index("<tbody>", start) + len("<tbody>\n"):page.index("\n</tbody>", start)].split("\n")
    return _page("Trading Board", _table(head, rows[:40]))


def write_parser_pages() -> None:
    _write("market-watch.html", market_watch_page())
    _write("performers.html", performers_page())
    for code in INDICES:
        _write(f"indices/{code}.html", index_page(code))
    _write("trading-board/REG/main.html", trading_board_page())
    for symbol in FEEDS:
        _write(f"timeseries/int/{symbol}.json", json.dumps(intraday_feed(symbol), separators=(",", ":")))
        _write(f"timeseries/eod/{symbol}.json", json.dumps(eod_feed(symbol), separators=(",", ":")))
    _write("variants/market-watch-caps.html", variant_market_watch_caps())
    _write("variants/market-watch-alt.html", variant_market_watch_alt())
    _write("variants/market-watch-hidden-row.html", variant_market_watch_hidden_row())
    _write("variants/performers-spacer.html", variant_performers_spacer())
    _write("variants/sector-summary-alt.html", variant_sector_summary_alt())
    _write("variants/index-alt.html", variant_index_alt())
    _write("variants/trading-board-alt.html", variant_trading_board_alt())


# --- listing tables ---------------------------------------------------------

LISTING_HEAD = ["Symbol", "Name", "Sector", "ClearingType", "Shares", "Free Float", "Listed In"]
NON_COMPLIANT_HEAD = LISTING_HEAD[:3] + ["Non-Compliance of DOV Regulations"] + LISTING_HEAD[3:]


def listing_shares(stock: dict) -> tuple:
    """(shares, free-float shares) as whole numbers, from the share count in
    millions and the free-float percentage."""
    shares = round(stock["shares"] * 1_000_000)
    return shares, round(shares * stock["free_float"] / 100)


def listing_rows(stocks, non_compliant: bool) -> list:
    rows = []
    for s in sorted(stocks, key=lambda s: s["symbol"]):
        shares, free_float = listing_shares(s)
        codes = " ".join(f'<span class="badge">{code}</span>' for code in s["listed_in"])
        cells = [f'<td><a href="/company/{s["symbol"]}">{s["symbol"]}</a></td>', f"<td>{_esc(s['name'])}</td>",
                 f"<td>{_esc(SECTORS[s['sector']])}</td>"]
        if non_compliant:
            cells.append(f"<td>{_esc(s['non_compliance'])}</td>")
        cells += [f"<td>{s['clearing_type']}</td>",
                  f'<td class="right">{f"{shares:,}" if s["listing_shares_shown"] else "-"}</td>',
                  f'<td class="right">{free_float:,}</td>', f"<td>{codes}</td>"]
        rows.append("<tr>" + "".join(cells) + "</tr>")
    return rows


def listings_page(non_compliant: bool) -> str:
    """The compliant (nc) or non-compliant (dc) listing page: a legend table,
    then the listing table."""
    title = "Non-Compliant Companies" if non_compliant else "Compliant Companies"
    stocks = [s for s in STOCKS if s["compliant"] != non_compliant]
    legend = ('<table class="legend"><tr><td><span class="badge">KSE100</span></td>'
              "<td>Member of the index</td></tr></table>")
    head = NON_COMPLIANT_HEAD if non_compliant else LISTING_HEAD
    table = _table(head, listing_rows(stocks, non_compliant), 'class="tbl listings" id="listingsTable"')
    return _page(title, f"<h1>{title}</h1>\n" + legend + "\n" + table)


def write_listing_pages() -> None:
    _write("listings-table/main/nc.html", listings_page(non_compliant=False))
    _write("listings-table/main/dc.html", listings_page(non_compliant=True))


# --- home page: index tiles and detail panels -------------------------------

# Indices with a tile and a detail panel on the home page, in page order.
HOME_INDICES = ["KSE100", "KSE30", "KMI30", "ALLSHR", "KMIALLSHR"]

# How each tile writes the sign of its change: (down, up) markers of the
# change text, and whether the percentage carries the sign itself.
_TILE_SIGNS = [("\u2212", "+", True), ("\u25bc ", "\u25b2 ", False), ("\u2193 ", "\u2191 ", False),
               ("-", "+", True), ("\u2212", "+", True)]


def _signed(x: float, down: str, up: str) -> str:
    return (down if x < 0 else up) + f"{abs(x):,.2f}"


def home_tiles() -> list:
    """(code, value text, change text, percentage text, date text) of each tile."""
    quotes = index_quotes()
    date = f"{SESSION:%b %d, %Y} 3:30 PM"
    tiles = []
    for code, (down, up, signed_pct) in zip(HOME_INDICES, _TILE_SIGNS):
        q = quotes[code]
        pct = _signed(q["pct"], down.strip(), up.strip()) if signed_pct else f"{abs(q['pct']):.2f}"
        marker = "" if signed_pct else (down if q["pct"] < 0 else up)
        tiles.append((code, f"{q['current']:,.2f}", _signed(q["change"], down, up), f"{marker}({pct}%)", date))
    return tiles


def index_panel_stats(code: str) -> list:
    """The stats items of an index's detail panel: (label, value text, number-range
    attributes or None), in page order."""
    q = index_quotes()[code]
    rng = random.Random(f"panel-{code}")
    lo52, hi52 = round(q["current"] * rng.uniform(0.6, 0.9), 2), round(q["current"] * rng.uniform(1.02, 1.25), 2)
    day = {"data-low": f"{q['low']:.2f}", "data-high": f"{q['high']:.2f}", "data-current": f"{q['current']:.2f}"}
    sign = "-" if q["change"] < 0 else "+"
    return [
        ("High", _price(q["high"]), None),
        ("Low", _price(q["low"]), None),
        ("Day Range", f"{_price(q['low'])} \u2014 {_price(q['high'])}", day),
        ("52-Week Range", f"{_price(lo52)} - {_price(hi52)}", None),
        ("Last / Change", f"{_price(q['current'])} {sign}{_price(abs(q['change']))}", None),
        ("Previous Close", _price(q["current"] - q["change"]), None),
        ("Volume", f"{rng.randint(50_000_000, 900_000_000):,}", None),
        ("Base Date", f"{rng.randint(1991, 2015)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}", None),
        ("YTD Change", f"{rng.uniform(-15, 40):.2f}%", None),
    ]


def index_panel_metrics(code: str) -> list:
    """Further label/value pairs of a detail panel: metric blocks, then a table."""
    members = index_members(code)
    up = sum(1 for s in members if s["change"] > 0)
    down = sum(1 for s in members if s["change"] < 0)
    blocks = [("Advances", str(up)), ("Declines", str(down)), ("Unchanged", str(len(members) - up - down))]
    table = [("Constituents", str(len(members)))]
    return blocks + table


def _index_panel(code: str, active: bool) -> str:
    q = index_quotes()[code]
    stats = []
    for label, value, attrs in index_panel_stats(code):
        rng_el = ""
        if attrs:
            rng_el = '<div class="numRange"' + "".join(f' {k}="{v}"' for k, v in attrs.items()) + "></div>"
        stats.append(f'<div class="stats_item"><div class="stats_label">{_esc(label)}</div>'
                     f'<div class="stats_value">{rng_el}{_esc(value)}</div></div>')
    metrics = index_panel_metrics(code)
    blocks = "".join(f'<div class="marketIndices__metric"><span class="label">{_esc(l)}</span>'
                     f'<span class="value">{_esc(v)}</span></div>' for l, v in metrics[:3])
    table = "<table><tbody>" + "".join(f"<tr><td>{_esc(l)}</td><td>{_esc(v)}</td></tr>" for l, v in metrics[3:]) + \
        "</tbody></table>"
    price = (f"<span>{_price(q['current'])}</span> <span>{_signed(q['change'], chr(0x2212), '+')}</span> "
             f"<span>({_signed(q['pct'], chr(0x2212), '+')}%)</span>")
    cls = "tabs__panel marketIndices__details" + (" active" if active else "")
    return (f'<div class="{cls}" data-name="{code}"><div class="marketIndices__price">{price}</div>'
            f'<div class="marketIndices__date">As of {SESSION:%b %d, %Y}</div>'
            f'<div class="stats">{"".join(stats)}</div>{blocks}{table}</div>')


def home_page() -> str:
    tiles = "".join(
        f'<div class="topIndices__item"><div class="topIndices__item__name">{code}</div>'
        f'<div class="topIndices__item__val">{value}</div><div class="topIndices__item__change">{change}</div>'
        f'<div class="topIndices__item__changep">{pct}</div><div class="topIndices__item__date">{date}</div></div>'
        for code, value, change, pct, date in home_tiles()
    )
    tabs = "".join(f'<li class="tabs__list__item" data-name="{c}">{c}</li>' for c in HOME_INDICES)
    panels = "".join(_index_panel(c, i == 0) for i, c in enumerate(HOME_INDICES))
    body = (f'<section class="topIndices">{tiles}</section>\n'
            f'<section class="tabs marketIndices"><ul class="tabs__list">{tabs}</ul>{panels}</section>')
    return _page("Data Portal", body)


def write_endpoint_pages() -> None:
    _write("index.html", home_page())


# --- end-of-day feeds with epochs in milliseconds ---------------------------

# Symbol -> number of daily rows; rows of four fields, times in milliseconds.
MILLISECOND_FEEDS = {"MARI": 300}


def eod_feed_ms(symbol: str) -> dict:
    rows = eod_rows(symbol, MILLISECOND_FEEDS[symbol])
    return {"status": 1, "message": "", "data": [[t * 1000, c, v, o] for t, c, v, o in rows]}


def write_history_pages() -> None:
    for symbol in MILLISECOND_FEEDS:
        _write(f"timeseries/eod/{symbol}.json", json.dumps(eod_feed_ms(symbol), separators=(",", ":")))


def main() -> None:
    _write("indices.html", indices_page())
    _write("sector-summary/sectorwise.html", sector_summary_page())
    write_parser_pages()
    write_listing_pages()
    write_endpoint_pages()
    write_company_pages()
    write_history_pages()


if __name__ == "__main__":
    main()
