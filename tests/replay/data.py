"""The made-up market the replay pages describe: sectors, symbols, indices.

Deterministic (seeded), so every generated page agrees with every other.
"""

from __future__ import annotations

import calendar
import datetime as _dt
import math
import random

# Sector code (text, leading zero kept) -> sector name.
SECTORS = {
    "0801": "AUTOMOBILE ASSEMBLER",
    "0802": "AUTOMOBILE PARTS & ACCESSORIES",
    "0803": "CABLE & ELECTRICAL GOODS",
    "0804": "CEMENT",
    "0805": "CHEMICAL",
    "0806": "CLOSE - END MUTUAL FUND",
    "0807": "COMMERCIAL BANKS",
    "0808": "ENGINEERING",
    "0809": "FERTILIZER",
    "0810": "FOOD & PERSONAL CARE PRODUCTS",
    "0811": "GLASS & CERAMICS",
    "0812": "INSURANCE",
    "0813": "INV. BANKS / INV. COS. / SECURITIES COS.",
    "0814": "JUTE",
    "0815": "LEASING COMPANIES",
    "0816": "LEATHER & TANNERIES",
    "0817": "LIFE INSURANCE",
    "0818": "MISCELLANEOUS",
    "0819": "MODARABAS",
    "0820": "OIL & GAS EXPLORATION COMPANIES",
    "0821": "OIL & GAS MARKETING COMPANIES",
    "0822": "PAPER, BOARD & PACKAGING",
    "0823": "PHARMACEUTICALS",
    "0824": "POWER GENERATION & DISTRIBUTION",
    "0825": "REFINERY",
    "0826": "SUGAR & ALLIED INDUSTRIES",
    "0827": "SYNTHETIC & RAYON",
    "0828": "TECHNOLOGY & COMMUNICATION",
    "0829": "TEXTILE COMPOSITE",
    "0830": "TEXTILE SPINNING",
    "0831": "TEXTILE WEAVING",
    "0832": "TOBACCO",
    "0833": "TRANSPORT",
    "0834": "VANASPATI & ALLIED INDUSTRIES",
    "0835": "WOOLLEN",
    "0836": "REAL ESTATE INVESTMENT TRUST",
    "0837": "EXCHANGE TRADED FUNDS",
    "0838": "PROPERTY",
}

# Index codes as the portal lists them, in page order.
INDICES = ["KSE100", "KSE30", "KMI30", "ALLSHR", "KMIALLSHR", "BKTI", "OGTI", "JSMFI", "NITPGI", "UPP9", "PSXDIV20"]

# A few well-known tickers first, then made-up ones, several hundred in all.
_KNOWN = ["OGDC", "PPL", "HUBC", "ENGRO", "LUCK", "MCB", "UBL", "HBL", "PSO", "MARI", "FFC", "EFERT", "TRG",
          "SYS", "BAHL", "MEBL", "NBP", "DGKC", "MLCF", "FCCL", "KEL", "PAEL", "SNGP", "SSGC", "POL", "ATRL",
          "NRL", "INDU", "HCAR", "PSMC", "ISL", "ASTL", "NESTLE", "COLG", "UNITY", "PIOC", "CHCC", "KOHC",
          "786", "HUMNL", "AIRLINK", "TPLP", "WTL", "BOP", "FABL", "AKBL", "SEARL", "GLAXO", "ABOT", "AGP"]


# Well-known tickers sit in their own sectors; the others are spread over all.
HOME_SECTORS = {
    "OGDC": "0820", "PPL": "0820", "MARI": "0820", "POL": "0820",
    "PSO": "0821", "SNGP": "0821", "SSGC": "0821",
    "HUBC": "0824", "KEL": "0824",
    "ENGRO": "0809", "FFC": "0809", "EFERT": "0809",
    "LUCK": "0804", "DGKC": "0804", "MLCF": "0804", "FCCL": "0804", "PIOC": "0804", "CHCC": "0804",
    "KOHC": "0804",
    "MCB": "0807", "UBL": "0807", "HBL": "0807", "BAHL": "0807", "MEBL": "0807", "NBP": "0807",
    "BOP": "0807", "FABL": "0807", "AKBL": "0807",
    "TRG": "0828", "SYS": "0828", "AIRLINK": "0828", "WTL": "0828",
    "ATRL": "0825", "NRL": "0825",
    "INDU": "0801", "HCAR": "0801", "PSMC": "0801",
    "ISL": "0808", "ASTL": "0808",
    "NESTLE": "0810", "COLG": "0810", "UNITY": "0810",
    "PAEL": "0803",
    "SEARL": "0823", "GLAXO": "0823", "ABOT": "0823", "AGP": "0823",
}


def _made_up(rng: random.Random, taken: set) -> str:
    while True:
        n = rng.randint(3, 5)
        s = "".join(rng.choice("ABCDEFGHIJKLMNOPRSTUW") for _ in range(n))
        if s not in taken and not s.endswith(("XD", "XR", "NC", "DC")):
            taken.add(s)
            return s


def _build():
    rng = random.Random(20261216)
    taken = set(_KNOWN)
    symbols = list(_KNOWN) + [_made_up(rng, taken) for _ in range(480)]
    codes = list(SECTORS)
    stocks = []
    for i, sym in enumerate(symbols):
        ldcp = round(rng.uniform(3, 900), 2)
        change = round(ldcp * rng.uniform(-0.075, 0.075), 2)
        current = round(ldcp + change, 2)
        tags = []
        r = rng.random()
        if r < 0.06:
            tags = ["XD"]
        elif r < 0.08:
            tags = ["XR"]
        elif r < 0.11:
            tags = ["NC"]
        elif r < 0.12:
            tags = ["XD", "NC"]
        # Drawn to keep the generator's sequence; _memberships sets the real lists.
        listed = [code for code in INDICES if rng.random() < (0.9 if i < 30 and code in ("KSE100", "ALLSHR") else 0.15)]
        if "ALLSHR" not in listed:
            listed.append("ALLSHR")
        stocks.append({
            "symbol": sym,
            "name": f"{sym.title()} Limited",
            "sector": HOME_SECTORS.get(sym, codes[i % len(codes)]),
            "listed_in": listed,
            "tags": tags,
            "ldcp": ldcp,
            "open": round(ldcp * (1 + rng.uniform(-0.01, 0.01)), 2),
            "high": round(max(ldcp, current) * (1 + rng.uniform(0, 0.02)), 2),
            "low": round(min(ldcp, current) * (1 - rng.uniform(0, 0.02)), 2),
            "current": current,
            "change": round(current - ldcp, 2),
            "change_pct": round((current - ldcp) / ldcp * 100, 2),
            "volume": rng.randint(0, 25_000_000),
        })
    return stocks


STOCKS = _build()


def _extend(stocks):
    """Share counts and free float, from their own generator so that the
    values above stay as they are."""
    rng = random.Random(5150)
    for s in stocks:
        s["shares"] = round(rng.uniform(20, 6_000), 3)          # millions of shares
        s["free_float"] = rng.randint(8, 85)                    # percent of shares
    return stocks


_extend(STOCKS)


def _failed_clauses(rng: random.Random) -> str:
    """The listing-regulation clauses a company fails, as the non-compliant
    listing page writes them, e.g. "5.11.1.(a,c),5.11.2(b)"."""
    parts = []
    if rng.random() < 0.85:
        letters = sorted(rng.sample("abcdef", rng.randint(1, 3)))
        parts.append("5.11.1.(" + ",".join(letters) + ")")
    if not parts or rng.random() < 0.35:
        parts.append("5.11.2(" + rng.choice("ab") + ")")
    if rng.random() < 0.12:
        parts.append("5.11.3")
    return ",".join(parts)


def _extend_listings(stocks):
    """Listing facts, from their own generator so that the values above stay
    as they are: a stock tagged NC on the market watch is non-compliant and
    fails some clauses of the listing regulations; the clearing type; and
    whether the listing pages show the share count (a few show "-")."""
    rng = random.Random(8080)
    for s in stocks:
        s["compliant"] = "NC" not in s["tags"]
        s["non_compliance"] = "" if s["compliant"] else _failed_clauses(rng)
        s["clearing_type"] = "CDS" if rng.random() < 0.96 else "Non-CDS"
        s["listing_shares_shown"] = rng.random() >= 0.015
    return stocks


_extend_listings(STOCKS)
# Sectors whose companies the Islamic indices leave out.
NON_COMPLIANT_SECTORS = {"0806", "0807", "0812", "0813", "0815", "0817", "0819", "0832"}


def _memberships(stocks):
    """Index memberships: each index has as many members as its name says.
    The well-known tickers are all in KSE100, which the largest of the other
    companies fill up; the 30-member indices take the largest free floats."""
    cap = {s["symbol"]: s["shares"] * s["current"] for s in stocks}
    ff_cap = {s["symbol"]: cap[s["symbol"]] * s["free_float"] / 100 for s in stocks}

    def top(pool, n, key):
        return [s["symbol"] for s in sorted(pool, key=lambda s: -key[s["symbol"]])[:n]]

    compliant = [s for s in stocks if s["sector"] not in NON_COMPLIANT_SECTORS]
    known = set(_KNOWN)
    kse100 = set(_KNOWN) | set(top([s for s in stocks if s["symbol"] not in known], 100 - len(known), cap))
    in_kse100 = [s for s in stocks if s["symbol"] in kse100]
    members = {
        "KSE100": kse100,
        "KSE30": top(in_kse100, 30, ff_cap),
        "KMI30": top([s for s in in_kse100 if s["sector"] not in NON_COMPLIANT_SECTORS], 30, ff_cap),
        "ALLSHR": [s["symbol"] for s in stocks],
        "KMIALLSHR": [s["symbol"] for s in compliant],
        "BKTI": [s["symbol"] for s in stocks if s["sector"] == "0807"],
        "OGTI": [s["symbol"] for s in stocks if s["sector"] in ("0820", "0821")],
        "JSMFI": top(compliant, 20, {s["symbol"]: s["volume"] for s in stocks}),
        "NITPGI": top(in_kse100, 30, {s["symbol"]: s["volume"] for s in stocks}),
        "UPP9": top(stocks, 9, cap),
        "PSXDIV20": top(in_kse100, 20, {s["symbol"]: s["free_float"] for s in stocks}),
    }
    sets = {code: set(m) for code, m in members.items()}
    for s in stocks:
        s["listed_in"] = [code for code in INDICES if s["symbol"] in sets[code]]
    return stocks


_memberships(STOCKS)

# Symbol -> stock, for the page writers and tests.
BY_SYMBOL = {s["symbol"]: s for s in STOCKS}


# ---------------------------------------------------------------------------
# Company facts: the profile, financials, announcements and dividends of the
# companies with a full company page, from their own generator so that the
# values above stay as they are.

# Symbols with a full company page and a dividend page on the quote website.
COMPANY_SYMBOLS = ["OGDC", "PPL", "HUBC", "ENGRO", "LUCK", "MCB", "UBL", "HBL", "PSO", "MARI"]

# How a company's profile shows its website: a link, a bare address in the
# item's text, or not at all.
WEBSITE_FORMS = {"HUBC": "text", "ENGRO": None}

# Anchors of an announcement's document cell: separate image and document
# anchors, one of them, one anchor carrying both, or none.
LINK_FORMS = ["both", "image", "pdf", "one", "both", "none"]

_ACTIVITIES = {
    "0820": "exploration, development and production of crude oil, natural gas and liquefied petroleum gas",
    "0821": "storage, distribution and marketing of petroleum products and natural gas",
    "0824": "generation and supply of electricity to the national grid",
    "0809": "manufacture and marketing of urea, phosphate and blended fertilizers",
    "0804": "manufacture and sale of ordinary Portland and sulphate-resistant cement",
    "0807": "commercial, retail, corporate and Islamic banking services",
}
_FIRST = ["Ahmed", "Sara", "Usman", "Ayesha", "Bilal", "Fatima", "Hamza", "Zainab", "Imran", "Nadia", "Kamran",
          "Hira", "Faisal", "Mehwish", "Tariq", "Rabia"]
_LAST = ["Qureshi", "Siddiqui", "Malik", "Chaudhry", "Sheikh", "Rana", "Butt", "Javed", "Hashmi", "Baig", "Abbasi",
         "Mirza"]
_TITLES = ["Chairman", "Chief Executive Officer", "Chief Financial Officer", "Company Secretary"]
_CITIES = [("Islamabad", "Blue Area"), ("Karachi", "Clifton"), ("Lahore", "Gulberg III")]
YEARS = ["2025", "2024", "2023", "2022"]
QUARTERS = ["Q3 2026", "Q2 2026", "Q1 2026", "Q4 2025"]


def _thousands(x: float) -> str:
    """Amounts in thousands of rupees; a loss in parentheses."""
    return f"({abs(x):,.0f})" if x < 0 else f"{x:,.0f}"


def _date(d: _dt.date) -> str:
    return d.strftime("%b %d, %Y")


def _dates_back(rng: random.Random, n: int, low: int, high: int) -> list:
    """n dates, newest first, from the last session day back by low..high days each."""
    d, out = _dt.date(2026, 12, 15), []
    for _ in range(n):
        d -= _dt.timedelta(days=rng.randint(low, high))
        out.append(d)
    return out


def _financial_rows(rng: random.Random, scale: float, n: int) -> list:
    rows = []
    sales = [scale * rng.uniform(0.8, 1.2) for _ in range(n)]
    profit = [x * rng.uniform(-0.05, 0.35) for x in sales]
    rows.append(("Sales", [_thousands(x) for x in sales]))
    rows.append(("Total Income", [_thousands(x * rng.uniform(1.0, 1.1)) for x in sales]))
    rows.append(("Profit after Taxation", [_thousands(x) for x in profit]))
    rows.append(("EPS", [f"{x / scale * 40:.2f}" for x in profit]))
    return rows


def _announcements(rng: random.Random, sym: str) -> dict:
    """Section -> [(date, title, image file or None, document path or None, link form)], newest first."""
    sections = {"Financial Results": [], "Board Meetings": [], "Others": []}
    titles = {
        "Financial Results": ["Financial Results for the Quarter Ended September 30, 2026",
                              "Financial Results for the Half Year Ended June 30, 2026",
                              "Financial Results for the Quarter Ended March 31, 2026",
                              "Financial Results for the Year Ended December 31, 2025"],
        "Board Meetings": ["Board Meeting to Consider Quarterly Accounts", "Board Meeting to Consider Half Yearly Accounts",
                           "Board Meeting to Consider Annual Accounts"],
        "Others": ["Credit of Interim Cash Dividend", "Material Information", "Transmission of Quarterly Report",
                   "Change in Directorship"],
    }
    number = rng.randint(200_000, 260_000)
    for section, texts in titles.items():
        for i, (title, day) in enumerate(zip(texts, _dates_back(rng, len(texts), 20, 110))):
            number += rng.randint(3, 40)
            date = _date(day)
            form = LINK_FORMS[(i + len(section)) % len(LINK_FORMS)]
            image = f"{sym}_{number}.gif" if form in ("both", "image", "one") else None
            pdf = f"/download/document/{number}.pdf" if form in ("both", "pdf", "one") else None
            sections[section].append((date, title, image, pdf, form))
    # Two announcements of one day.
    first = sections["Others"][0]
    sections["Others"].insert(1, (first[0], "Book Closure", None, f"/download/document/{number + 1}.pdf", "pdf"))
    return sections


def _dividends(rng: random.Random, sym: str, price: float) -> dict:
    amounts = [round(price * rng.uniform(0.01, 0.04), 2) for _ in range(6)]
    history = []
    for cash, ex in zip(amounts, _dates_back(rng, len(amounts), 120, 200)):
        pay = ex + _dt.timedelta(days=rng.randint(20, 40))
        history.append([_date(ex), f"Rs {cash:.2f}", _date(ex + _dt.timedelta(days=2)), _date(pay)])
    if sym == "OGDC":
        # A coming dividend: its pay date is not out yet, so its row has no such cell.
        ex = _dt.date(2026, 12, 28)
        history.insert(0, [_date(ex), f"Rs {amounts[0]:.2f}", _date(ex + _dt.timedelta(days=2))])
    annual = sum(amounts[:2])
    summary = [
        ("Dividend Yield", f"{annual / price * 100:.2f}%"),
        ("Annual Dividend", f"Rs {annual:.2f}"),
        ("Ex-Dividend Date", history[0][0]),
        ("Payout Frequency", rng.choice(["Quarterly", "Semi-Annual"])),
        ("Payout Ratio", f"{rng.uniform(20, 80):.2f}%"),
        ("Dividend Growth", f"{rng.uniform(-20, 40):.2f}%"),
    ]
    if sym == "ENGRO":
        summary = [item for item in summary if item[0] in ("Dividend Yield", "Ex-Dividend Date")]
    return {"summary": summary, "history": history}


def _company_facts(stocks: dict) -> dict:
    rng = random.Random(4242)
    facts = {}
    for sym in COMPANY_SYMBOLS:
        s = stocks[sym]
        city, area = rng.choice(_CITIES)
        people = [(f"{rng.choice(_FIRST)} {rng.choice(_LAST)}", title) for title in _TITLES]
        scale = s["shares"] * s["current"] * rng.uniform(40, 120)
        activity = _ACTIVITIES.get(s["sector"], "its listed business")
        facts[sym] = {
            "description": f"{s['name']} is engaged in the {activity}.",
            "people": people,
            "address": f"{rng.randint(1, 120)} {area}, {city}",
            "website": f"https://www.{sym.lower()}.com.pk",
            "website_form": WEBSITE_FORMS.get(sym, "link"),
            "equity": [
                ("Market Cap (000's)", f"{s['shares'] * s['current'] * 1000:,.2f}"),
                ("Shares", f"{round(s['shares'] * 1_000_000):,}"),
                ("Free Float", f"{round(s['shares'] * s['free_float'] * 10_000):,}"),
                ("Free Float %", f"{s['free_float']:.2f}%"),
            ],
            "annual": _financial_rows(rng, scale, len(YEARS)),
            "quarterly": _financial_rows(rng, scale / 4, len(QUARTERS)),
            "ratios": [
                ("Gross Profit Margin (%)", [f"{rng.uniform(10, 70):.2f}" for _ in YEARS]),
                ("Net Profit Margin (%)", [f"{rng.uniform(-5, 40):.2f}" for _ in YEARS]),
                ("EPS Growth (%)", [f"{rng.uniform(-40, 80):.2f}" for _ in YEARS[:-1]] + [""]),
                ("PEG", [f"{rng.uniform(0, 3):.2f}" for _ in YEARS]),
            ],
            "announcements": _announcements(rng, sym),
            "dividends": _dividends(rng, sym, s["current"]),
        }
    return facts


COMPANIES = _company_facts(BY_SYMBOL)


# --- daily prices of the historical form -------------------------------------
#
# The portal's historical form answers one calendar month of a symbol's daily
# prices per post. Every month of every listed symbol is made up on demand,
# from its own seeded generator, so a month reads the same on every request.
# Weekdays only; no day after `today`. Two months answer differently for
# every symbol, so that tests can name them:

HISTORICAL_FAILING_MONTH = (2025, 6)    # (year, month): the post is answered with status 500
HISTORICAL_NO_TABLE_MONTH = (2025, 7)   # (year, month): a page without any table


def _month_level(stock: dict, year: int, month: int) -> float:
    """The price level a month starts from: a slow swing around the stock's
    LDCP, plus a little noise of the month's own."""
    shape = random.Random(f"hist-level-{stock['symbol']}")
    phase, amplitude = shape.uniform(0, 6.283), shape.uniform(0.08, 0.3)
    k = year * 12 + month - 1
    noise = random.Random(f"hist-{stock['symbol']}-{year}-{month}").gauss(0, 0.03)
    return stock["ldcp"] * math.exp(amplitude * math.sin(phase + k / 9) + noise)


def historical_days(symbol: str, year: int, month: int, today=None) -> list:
    """(date, open, high, low, close, volume) of each trading day of the month,
    oldest first; [] for a symbol the market does not list. Prices are rounded
    to 2 decimals, as the page shows them."""
    stock = BY_SYMBOL.get(symbol)
    if stock is None:
        return []
    today = today or _dt.date.today()
    rng = random.Random(f"hist-days-{symbol}-{year}-{month}")
    price = _month_level(stock, year, month)
    days = []
    for day in range(1, calendar.monthrange(year, month)[1] + 1):
        date = _dt.date(year, month, day)
        if date.weekday() >= 5:
            continue
        open_ = price * (1 + rng.uniform(-0.01, 0.01))
        close = open_ * (1 + rng.uniform(-0.03, 0.03))
        high = max(open_, close) * (1 + rng.uniform(0, 0.01))
        low = min(open_, close) * (1 - rng.uniform(0, 0.01))
        volume = rng.randint(10_000, 5_000_000)
        price = close
        if date <= today:
            days.append((date, round(open_, 2), round(high, 2), round(low, 2), round(close, 2), volume))
    return days
