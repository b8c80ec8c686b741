"""Hostile pages: the cost of a page built to make its reader slow or
greedy, against the same page without the fault, measured in the same run
through the public parsers and getters.

    python benchmarks/hostile_pages.py [--only spans,nesting,rows,wide,nested,cells,items] [--n 16000]
                                       [--cells 200000] [--limit SECONDS] [--memory 3] [--rounds 3]
                                       [--calls get_quote,get_performers,...] [--depth 7] [--items 3000]
                                       [--jobs 1]

Families (--only picks some; all by default):

  spans    one cell with an absurd rowspan/colspan: the market page parsed with
           rowspan=65534 colspan=1000 on its first body cell, and a one-row
           table with rowspan=100000.
  nesting  many unclosed <table> tags before the first table: the performers
           page parsed, and the dividend history and sector constituents
           getters reading their pages, 1000 and 4000 tags (refused: tables
           may nest 8 deep).
  rows     N unclosed rows, "<tr><td>x" * N, at the start of the first table
           body (after the first <tbody> tag, else after the first <table>
           tag) of the market, order-book, performers and company pages, each
           read over HTTP through its getter (get_quotewall, get_orderbook,
           get_performers, get_quote("OGDC")). N is 16000 unless --n says
           otherwise (a comma-separated list runs several).
  wide     one row of --cells cells (200,000 by default: about 2 MB of
           "<td>1</td>") at the start of the first table body of the market
           page (get_quotewall) and of the order-book page (get_orderbook).
  repeats  the first cell of the market page's body given a text of 100 KB
           and of 200 KB and rowspan=65534, so that the table reader writes
           it into each of the table's 530 rows (53 and 106 MB): the first is
           read, the second refused (at most 64 MiB may repeat); peak memory
           against the plain page's, as for wide (get_quotewall).
  nested   tables nested in table cells, at the start of the first table body
           of every page a call reads, 30 KB and 300 KB of markup each:
           "<table><tr><td>" * n and "<tr><td><table>" * n, never closed;
           groups of 32 tables, each in a cell of the one before, closed and
           repeated, ("<table><tr><td>" * 32 + "</td></tr></table>" * 32) * m;
           and the same with groups --depth deep (7 by default: inside the
           page's own table, the deepest a page may nest its tables, 8);
           and "<table><tr><td>" * --depth alone, never closed, so that the
           rest of the page (its own tables among it) sits in every one of
           those cells, as deep as the rule lets it. And elements nested
           about as deep as a page may nest them (250): "<div>" * 230 and
           then strings after elements, "x<b></b>" repeated, 30 and 300 KB
           (the tree builder walks up every open element for each string).
  cells    one long cell text where a reader reads a cell's text: "(" and
           digits with no "%)" after them (15 KB and 30 KB), and "&lt;"
           repeated, the text "<" (100, 200, 400 and 800 KB of markup). It
           goes in the change cell of the performers table a call reads
           (get_performers, and parse_performers_html on the page's text),
           in the percentage of the home page's first index tile
           (get_homepage_gaugeboard), and for every other call in the first
           cell of the first table body of each page it reads.
  items    elements whose end tags HTML lets a page leave out, --items of
           them (3000 by default) in one block at the start of the body of
           every page a call reads, left open and then written with their
           end tags: a menu (<ul> of <li><a>), a symbol select (<option>),
           paragraphs (<p>), a definition list (<dt> and <dd>), and list
           items each holding a paragraph (<li><p>). Left open, they read as
           a browser reads them, not nested in one another: the answer must
           be the one the same block gives with its end tags.
           The nested, cells and items cases run for every call in CALLS
           below (the getters and ticker members that read portal tables, 29
           in all) unless --calls names some: a name as listed, or without
           its arguments (get_performers: all three categories).

The first two families run in this process: best of --rounds, and the
ratio is hostile time / plain time. Spans are held to the page before the
table reader expands them, and nested tables are walked once, so those
ratios stay near 1 (the span pages lay out the rows the span really covers,
so theirs grow with the page, not past it).

The rows and wide cases run each page, hostile and plain, in a child
process of its own (this script with --one), under an address-space limit
of --memory GiB and a time limit of --limit seconds on reading the page (the
child's start-up and warm-up are not counted): a case past the time limit is
reported as "over the limit", one that runs into the memory limit as "ran
out of memory", and the run goes on. A rows child first reads the
plain page once (the first call of a getter pays for loading what it uses),
then times the case, best of up to --rounds runs while the runs stay short
(3 s in all, and half the limit).
A wide child reads its page once, cold, so that its peak resident memory
(ru_maxrss, which counts what lxml and pandas allocate in C as well as
Python's objects, and the ~200 MB the imports take) is the peak of reading
that page; the plain child does the same.

For these the figure that counts is the time per byte: (hostile time /
hostile page bytes) / (plain time / plain page bytes), same getter, same run.
A page that costs what its bytes cost stays near 1; the target is at most 5
for the unclosed rows, and a peak under 1 GB (1000 MB) for the wide row. The
answer column shows what the getter returned, hostile vs plain (None or the
table's shape): refusing the wide row (None) is a fine answer, as long as it
comes quickly and cheaply. Pages stay under the fetcher's body limit
(fetchers._MAX_RESPONSE_BYTES); a larger N or --cells is reported, not run.

The nested, cells and items cases run in child processes the same way, each call
first made once on the plain pages, then timed on its hostile ones: the
replay portal passes every page it serves through the case's rewrite, and
the bytes are those of every page served during the call (a call that reads
several pages, or one page several times, counts them all). The plain pages
of each call are measured once, in a child of their own, and every case of
the call is set against them. The time limit is 60 s a case unless --limit
says otherwise (120 s for rows and wide); on a reader that is slow on these
pages many cases run past it, so a whole run takes up to a minute a case.
--jobs runs that many children at a time: quicker, but they compete for the
processors, so the times of such a run are rough; keep 1 for figures.
One line per case: hostile and plain time, their ratio, the time per byte
as above, for a cell text the ratio to the same call with half the text
(x2: both timed in turn in one child, as times differ a little from one
process to the next), bytes, peak MB and the answer (None, a table's shape, another value's type,
or the error the call raised); for a block left open, whether its answer is
the one of the same block with its end tags (every value compared). Targets:
a time per byte at most 10, a cell text twice as long at most 2.5 times the
time (about twice, with the page around it), a peak under 1 GB, and a block
left open answered as with its end tags; the cases that miss are listed at
the end, with their figure or why they have none (over the limit, out of
memory).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import math
import queue
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from loguru import logger  # noqa: E402

from tests.replay.server import ReplayPortal, _page  # noqa: E402

import tarnwick  # noqa: E402
import tarnwick.core.utils as utils  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.parsers import parse_performers_html, parse_quotewall_html  # noqa: E402
from tarnwick.endpoints import bidladder, company, constants, dividends, quotewall, sectors  # noqa: E402
from tarnwick.endpoints import performers as performers_endpoint  # noqa: E402
from tarnwick.ticker import DOVTicker  # noqa: E402
from tests.replay.data import SECTORS  # noqa: E402

# The sector-name reader itself, kept before replay_portal() replaces it.
read_sector_names = utils.get_sector_code_to_name_map

PAGES = ROOT / "tests" / "replay" / "pages"
ONE_ROW = "<table><tr><th>Symbol</th><th>LDCP</th></tr><tr><td{}>OGDC</td><td>1</td></tr></table>"
FAMILIES = ("spans", "nesting", "rows", "wide", "repeats", "nested", "cells", "items")
CALL_FAMILIES = ("nested", "cells", "items")   # every call below, its pages rewritten
GIB = 1 << 30
KB = 1024
TARGET_PER_BYTE = 5.0   # rows: hostile time per byte / plain time per byte
TARGET_PEAK_MB = 1000   # wide, nested, cells, items: peak resident memory of the reading process
TARGET_CALL_PER_BYTE = 10.0  # nested, cells, items: hostile time per byte / plain time per byte
TARGET_DOUBLING = 2.5   # cells: time with a text twice as long / time with the text
# default --limit per family
LIMITS = {"rows": 120.0, "wide": 120.0, "repeats": 120.0, "nested": 60.0, "cells": 60.0, "items": 60.0}
HALF = "half"  # a child's case with the cell text half as long
REPEAT_BUDGET = 5.0     # seconds: a child repeats its case only while its runs fit in this (and half its limit)
SETUP_LIMIT = 120.0     # seconds a child may take to start and warm up, before its case

# The pages the child processes read: address on the portal, the getter's call.
READERS = {
    "market": ("/market-watch", lambda: quotewall.get_quotewall()),
    "order book": ("/trading-board/REG/main", lambda: bidladder.get_orderbook()),
    "performers": ("/performers", lambda: performers_endpoint.get_performers()),
    "company": ("/company/OGDC", lambda: company.get_quote("OGDC")),
}
ROWS_READERS = ("market", "order book", "performers", "company")
WIDE_READERS = ("market", "order book")

# The calls of the nested, cells and items families, by name: every getter and
# ticker member that reads portal tables. They read through the replay
# portal, which passes every page it serves through the case's rewrite.
CALLS = {
    "get_quotewall": lambda: tarnwick.get_quotewall(),
    "get_symbol_quote(OGDC)": lambda: tarnwick.get_symbol_quote("OGDC"),
    "get_orderbook": lambda: tarnwick.get_orderbook(),
    "get_symbols": lambda: tarnwick.get_symbols(),
    **{f"get_performers({c})": (lambda c=c: tarnwick.get_performers(c)) for c in ("active", "advancers", "decliners")},
    "get_sector_summary": lambda: tarnwick.get_sector_summary(),
    "get_sector_constituents(0807)": lambda: tarnwick.get_sector_constituents("0807"),
    "get_sector_code_to_name_map": lambda: read_sector_names(),
    "get_dov_gaugeboard_codes": lambda: utils.get_dov_gaugeboard_codes(),
    "get_index(KSE30)": lambda: tarnwick.get_index("KSE30"),
    "get_gaugeboard": lambda: tarnwick.get_gaugeboard(),
    "get_homepage_gaugeboard": lambda: tarnwick.get_homepage_gaugeboard(),
    "get_gaugeprobe(KSE100)": lambda: tarnwick.get_gaugeprobe("KSE100"),
    "get_all_gaugeboard_detailed": lambda: tarnwick.get_all_gaugeboard_detailed(),
    "get_quote(OGDC)": lambda: tarnwick.get_quote("OGDC"),
    "get_snapshot(OGDC)": lambda: tarnwick.get_snapshot("OGDC"),
    "get_firmledger(OGDC)": lambda: tarnwick.get_firmledger("OGDC"),
    "get_announcements(OGDC)": lambda: tarnwick.get_announcements("OGDC"),
    "get_dividend_info(OGDC)": lambda: tarnwick.get_dividend_info("OGDC"),
    "get_dividend_history(OGDC)": lambda: tarnwick.get_dividend_history("OGDC"),
    "get_greenroll": lambda: tarnwick.get_greenroll(),
    "get_redroll": lambda: tarnwick.get_redroll(),
    "get_historical_data(OGDC, 2024-03)":
        lambda: tarnwick.get_historical_data("OGDC", "2024-03-01", "2024-03-31", show_progress=False),
    "DOVTicker(OGDC).quotewall": lambda: DOVTicker("OGDC").quotewall(),
    "DOVTicker(OGDC).fast_info": lambda: DOVTicker("OGDC").fast_info,
    "DOVTicker(OGDC).orderbook": lambda: DOVTicker("OGDC").orderbook(),
    "DOVTicker(KSE30).constituents": lambda: DOVTicker("KSE30").constituents(),
}
# The cells family also parses the performers page from its text, no portal between.
PARSE_PERFORMERS = "parse_performers_html"
# Where a long cell text goes: the change cell of the performers table a call
# reads, the percentage of the home page's first index tile, else the first
# cell of each page's first table body.
PERFORMERS_TABLE = {"get_performers(active)": 0, "get_performers(advancers)": 1,
                    "get_performers(decliners)": 2, PARSE_PERFORMERS: 0}
HOME_TILE_CALLS = ("get_homepage_gaugeboard",)
NESTED_SIZES = (30 * KB, 300 * KB)
# nested: elements as deep as a page may nest them (250, with the page's own
# around and inside them), each string then added after an element
DEEP_DIVS = 230
DIV_PIECE = "x<b></b>"
REPEAT_TEXTS = (100 * KB, 200 * KB)  # repeats: within 64 MiB down the market page's rows, and past it
# Cell texts, each size twice the one before: the doubling ratio compares neighbours.
CELL_SIZES = {"paren": (15 * KB, 30 * KB), "lt": (100 * KB, 200 * KB, 400 * KB, 800 * KB)}
OPEN_CELLS, OPEN_TABLES = "<table><tr><td>", "<tr><td><table>"
CLOSE_CELLS = "</td></tr></table>"
# items: blocks of elements whose end tags may be left out, by form: the
# markup of item i, given the end tags to write ("" each when left open), and
# what wraps the items. A form's case with the end tags is "ended-" + form.
ITEM_BLOCKS = {
    "menu": (lambda i, e: f'<li><a href="/menu/{i}">Item {i}</a>{e[0]}', ("</li>",), '<ul class="menu">', "</ul>"),
    "select": (lambda i, e: f'<option value="S{i:04d}">S{i:04d}{e[0]}', ("</option>",), '<select name="symbol">',
               "</select>"),
    "paragraphs": (lambda i, e: f"<p>Paragraph {i}{e[0]}", ("</p>",), "", ""),
    "definitions": (lambda i, e: f"<dt>Term {i}{e[0]}<dd>Definition {i}{e[1]}", ("</dt>", "</dd>"), "<dl>", "</dl>"),
    "items-paragraphs": (lambda i, e: f"<li><p>Item {i}{e[0]}{e[1]}", ("</p>", "</li>"), "<ul>", "</ul>"),
}
ENDED = "ended-"


def first_body_cell(html: str, attrs: str) -> str:
    at = html.index("<td", html.index("<tbody"))
    return html[:at] + f"<td {attrs}" + html[at + 3:]


def unclosed(html: str, n: int) -> str:
    at = html.index("<table")
    return html[:at] + "<table>" * n + html[at:]


def item_block(form: str, n: int) -> str:
    """`n` items of the form's block, left open, or with their end tags
    ("ended-" + form)."""
    ended = form.startswith(ENDED)
    item, ends, head, tail = ITEM_BLOCKS[form.removeprefix(ENDED)]
    written = ends if ended else ("",) * len(ends)
    return head + "".join(item(i, written) for i in range(n)) + tail


def at_body_start(html: str, markup: str) -> str:
    """`markup` right after the page's <body ...> tag (the page as it is
    without one)."""
    at = html.find("<body")
    if at < 0:
        return html
    at = html.index(">", at) + 1
    return html[:at] + markup + html[at:]


def in_first_body(html: str, markup: str) -> str:
    """`markup` at the start of the page's first table body: right after the
    first <tbody ...> tag, or after the first <table ...> tag on a page
    without one."""
    at = html.find("<tbody")
    if at < 0:
        at = html.index("<table")
    at = html.index(">", at) + 1
    return html[:at] + markup + html[at:]


def nested_markup(form: str, size: int) -> str:
    """About `size` bytes of nested tables: "open-cells" and "open-tables"
    never close; "closedK" repeats a group of K tables, each in a cell of
    the one before, closed again; "wrapK" is K tables, each in a cell of the
    one before, never closed, whatever the size."""
    if form.startswith("wrap"):
        return OPEN_CELLS * int(form.removeprefix("wrap"))
    if form.startswith("divs"):
        return "<div>" * int(form.removeprefix("divs")) + DIV_PIECE * max(1, size // len(DIV_PIECE))
    if form == "open-cells":
        return OPEN_CELLS * (size // len(OPEN_CELLS))
    if form == "open-tables":
        return OPEN_TABLES * (size // len(OPEN_TABLES))
    k = int(form.removeprefix("closed"))
    group = OPEN_CELLS * k + CLOSE_CELLS * k
    return group * max(1, size // len(group))


def half_size(family: str, form: str, size: int) -> int | None:
    """The size of a cell text's case with half the text, or None."""
    sizes = CELL_SIZES.get(form, ()) if family == "cells" else ()
    at = sizes.index(size) if size in sizes else 0
    return sizes[at - 1] if at else None


def cell_text(form: str, size: int) -> str:
    """A cell text of `size` bytes of markup: "(" and digits with no "%)"
    after them (paren), or "&lt;" repeated, the text "<" once parsed (lt)."""
    if form == "paren":
        return "(" + ("0123456789" * (size // 10 + 1))[: size - 1]
    return "&lt;" * (size // 4)


def with_content(page: str, at: int, end_tag: str, text: str) -> str:
    """The page with the content of the element whose start tag begins at
    `at` replaced by `text` (up to its `end_tag`, or the next tag of its
    kind when it has none)."""
    start = page.index(">", at) + 1
    ends = [i for i in (page.find(end_tag, start), page.find(end_tag.replace("/", ""), start)) if i >= 0]
    return page[:start] + text + page[min(ends):]


def with_cell_text(page: str, call: str, text: str) -> str:
    """The page with `text` where the call reads a cell text (see PERFORMERS_TABLE)."""
    if call in PERFORMERS_TABLE:
        at = -1
        for _ in range(PERFORMERS_TABLE[call] + 1):
            at = page.index("<table", at + 1)
        return with_content(page, page.rindex("<td", 0, page.index("change__text", at)), "</td", text)
    if call in HOME_TILE_CALLS:
        return with_content(page, page.index('class="topIndices__item__changep"'), "</div", text)
    body = page.find("<tbody")
    return with_content(page, page.index("<td", body if body >= 0 else page.index("<table")), "</td", text)


def hostile(family: str, form: str, size: int, call: str):
    """The case's rewrite of every page the call reads (str -> str)."""
    if family == "nested":
        markup = nested_markup(form, size)
        return lambda page: in_first_body(page, markup)
    if family == "cells":
        text = cell_text(form, size)
        return lambda page: with_cell_text(page, call, text)
    if family == "items":
        block = item_block(form, size)
        return lambda page: at_body_start(page, block)
    return lambda page: page  # the plain pages


def case_label(family: str, form: str, size: int) -> str:
    if family == "items":
        name = form.removeprefix(ENDED)
        return f"{family}: {size} {name} at the body's start, " + ("with end tags" if form != name else "left open")
    if family == "nested" and form.startswith("divs"):
        k = int(form.removeprefix("divs"))
        return f'{family}: "<div>" * {k} + "{DIV_PIECE}" * {size // len(DIV_PIECE)}, {size // KB} KB'
    if family == "nested" and form.startswith("wrap"):
        return f'{family}: "{OPEN_CELLS}" * {form.removeprefix("wrap")}, around the rest of the page'
    if family == "nested" and form.startswith("open"):
        unit = OPEN_CELLS if form == "open-cells" else OPEN_TABLES
        what = f'"{unit}" * {size // len(unit)}'
    elif family == "nested":
        k = int(form.removeprefix("closed"))
        what = f'("{OPEN_CELLS}" * {k} + "{CLOSE_CELLS}" * {k}) * {max(1, size // (len(OPEN_CELLS + CLOSE_CELLS) * k))}'
    elif form == "paren":
        what = f'cell text "(" + {size - 1} digits'
    else:
        what = f'cell text "&lt;" * {size // 4}'
    return f"{family}: {what}, {size // KB} KB"


def child_page(family: str, reader: str, size: int) -> bytes:
    """The page a child reads: the plain page when size is 0, else `size`
    unclosed rows (rows) or a row of `size` cells (wide) in its first body."""
    plain = _page(READERS[reader][0])[0]
    if size == 0:
        return plain
    if family == "repeats":
        page = first_body_cell(plain.decode("utf-8"), 'rowspan="65534"')
        return with_content(page, page.index("<td", page.index("<tbody")), "</td", "x" * size).encode()
    markup = "<tr><td>x" * size if family == "rows" else "<tr>" + "<td>1</td>" * size + "</tr>"
    return in_first_body(plain.decode("utf-8"), markup).encode()


def best(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def replay_portal() -> ReplayPortal:
    """A started replay portal that the getters read, with nothing between
    requests and a quiet logger."""
    logger.remove()
    utils.get_sector_code_to_name_map = lambda: dict(SECTORS)
    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = constants.QUOTE_SITE_BASE_URL = portal.start()
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    return portal


def vm_peak() -> int:
    """The process's peak virtual size, in bytes."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmPeak:"):
            return int(line.split()[1]) * 1024
    return 0


def canonical(value):
    """The value as plain data, every part compared: a table's columns,
    dtypes, index and cells; a dict's keys in order; NaN as one value."""
    if isinstance(value, pd.DataFrame):
        return ("DataFrame", [repr(c) for c in value.columns], [str(d) for d in value.dtypes],
                [repr(i) for i in value.index],
                [[canonical(x) for x in row] for row in value.astype(object).itertuples(index=False)])
    if isinstance(value, pd.Series):
        return ("Series", repr(value.name), str(value.dtype), [repr(i) for i in value.index],
                [canonical(x) for x in value.astype(object)])
    if isinstance(value, dict):
        return ("dict", [(repr(k), canonical(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canonical(v) for v in value])
    if isinstance(value, Exception):
        return (type(value).__name__, str(value))
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return repr(value)


def digest_of(value) -> str:
    """A digest of the value as plain data, the replay portal's address (a
    port of each child's own, in the links a getter answers) left out."""
    text = repr(canonical(value)).replace(constants.PORTAL_BASE_URL, "<portal>")
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def answer_of(value) -> str:
    """None, a table's shape, the type of another value, or the error raised."""
    if value is None:
        return "None"
    if isinstance(value, Exception):
        said = f"{type(value).__name__}: {value}"
        return said if len(said) <= 48 else said[:45] + "..."
    shape = getattr(value, "shape", None)
    return "x".join(map(str, shape)) if shape is not None else type(value).__name__


def report(times: list, size, out_of_memory: bool, memory: int, answer, half_times: list = ()) -> None:
    """A child's one line of JSON: its best time (and its best with the text
    half as long, when it timed that too), the bytes read, its peak memory
    and its answer. The getters answer None for any failure, running out of
    memory too: a virtual size that reached the limit tells it apart from a
    refusal."""
    out_of_memory = out_of_memory or vm_peak() > 0.9 * memory
    print(json.dumps({
        "seconds": min(times) if times and not out_of_memory else None,
        "half_seconds": min(half_times) if half_times and not out_of_memory else None,
        "bytes": size if not out_of_memory else None,
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6,
        "answer": "ran out of memory" if out_of_memory else answer_of(answer),
        "digest": None if out_of_memory else digest_of(answer),
    }), flush=True)


def answer_or_error(call):
    try:
        return call()
    except MemoryError:
        raise
    except Exception as error:  # the answer of a call that raises is its error
        return error


def run_call_case(key: str, rounds: int, memory: int, limit: float) -> None:
    """The child's side of the nested, cells and items cases: make one call
    (family:form:size:call; family "plain" for the plain pages) with the
    pages it reads rewritten, and print one line of JSON with the time, the
    bytes of every page served during the call, peak memory and answer."""
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    family, form, size, call = key.split(":", 3)
    half = half_size(family, form, int(size))
    rewrite = hostile(family, form, int(size), call)
    # a cell text is timed next to the text half as long, in this process, so
    # that the doubling ratio holds no difference between processes
    rewrite_half = hostile(family, form, half, call) if half else None
    portal = replay_portal()
    served: list[int] = []  # bytes of the pages served since the call began
    out_of_memory = False

    def serving(change):
        """The rewrite the portal applies, counting what it serves; each
        distinct page is rewritten once, so the portal's share stays small."""
        made: dict[str, tuple[str, int]] = {}

        def serve(page: str) -> str:
            if page not in made:
                new = change(page)
                made[page] = (new, len(new.encode("utf-8")))
            served.append(made[page][1])
            return made[page][0]
        return serve

    if call == PARSE_PERFORMERS:
        plain_text = (PAGES / "performers.html").read_text(encoding="utf-8")
        texts = {False: plain_text, True: rewrite(plain_text)}
        if rewrite_half:
            texts[HALF] = rewrite_half(plain_text)

        def prepare(case):
            text = texts[case].encode("utf-8").decode("utf-8")  # a text of its own: a real parse
            served[:] = [len(text.encode("utf-8"))]
            return lambda: parse_performers_html(text)
    else:
        getter = CALLS[call]
        rewrites = {False: serving(lambda page: page), True: serving(rewrite)}
        if rewrite_half:
            rewrites[HALF] = serving(rewrite_half)

        def prepare(case):
            portal.rewrite(rewrites[case])
            cache.cache_clear()
            portal.clear_log()
            served.clear()
            return getter

    def served_bytes() -> int:
        """The pages served during the call: HTML as rewritten, the rest (JSON
        feeds) as found."""
        other = 0
        for request in portal.log:
            found = _page(request.path) if request.method == "GET" else None
            if found is not None and not found[1].startswith("text/html"):
                other += len(found[0])
        return sum(served) + other

    times: list[float] = []
    half_times: list[float] = []
    answer = size_served = None
    try:
        answer_or_error(prepare(False))  # the first call pays for loading what it uses
        print("ready", flush=True)
        budget = min(REPEAT_BUDGET, limit / 2)
        while not times or (len(times) < rounds and sum(times) + sum(half_times) + max(times) <= budget):
            if rewrite_half:
                make_call = prepare(HALF)
                t0 = time.perf_counter()
                answer_or_error(make_call)
                half_times.append(time.perf_counter() - t0)
            make_call = prepare(True)
            t0 = time.perf_counter()
            answer = answer_or_error(make_call)
            times.append(time.perf_counter() - t0)
            size_served = served_bytes()
    except MemoryError:
        out_of_memory = True
    finally:
        portal.stop()
    report(times, size_served, out_of_memory, memory, answer, half_times)


def run_one(key: str, rounds: int, memory: int, limit: float) -> None:
    """The child's side: read one page (family:reader:size) through its getter
    and print one line of JSON with the time, bytes, peak memory and answer."""
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    family, reader, size = key.split(":")
    path, getter = READERS[reader]
    body = child_page(family, reader, int(size))
    portal = replay_portal()
    out_of_memory = False

    def read(page: bytes):
        cache.cache_clear()
        portal.fault(path, body=page)
        return getter()

    times: list[float] = []
    answer = None
    try:
        if family == "rows":
            read(_page(path)[0])
        print("ready", flush=True)
        budget = min(REPEAT_BUDGET, limit / 2) if family == "rows" else 0.0
        while not times or (len(times) < rounds and sum(times) + max(times) <= budget):
            t0 = time.perf_counter()
            answer = read(body)
            times.append(time.perf_counter() - t0)
    except MemoryError:
        out_of_memory = True
    finally:
        portal.stop()
    report(times, len(body), out_of_memory, memory, answer)


def limit_of(key: str, args) -> float:
    family = key.split(":", 1)[0]
    return args.limit if args.limit is not None else LIMITS.get(family, LIMITS["nested"])


def run_child(key: str, args) -> dict:
    """One case in a child process of its own, under the time and memory
    limits. A case that fails has seconds None and says why in its answer."""
    limit = limit_of(key, args)
    command = [sys.executable, str(Path(__file__).resolve()), "--one", key,
               "--rounds", str(args.rounds), "--memory", str(args.memory), "--limit", str(limit)]
    family, reader, size = key.split(":")[:3]
    if family in ("rows", "wide"):
        failed = {"seconds": None, "bytes": len(child_page(family, reader, int(size))), "peak_mb": None}
        if failed["bytes"] > fetchers._MAX_RESPONSE_BYTES:
            return failed | {"answer": f"page over the {fetchers._MAX_RESPONSE_BYTES / 2**20:g} MiB body limit"}
    else:  # the child counts what the portal serves
        failed = {"seconds": None, "bytes": None, "peak_mb": None}
    with tempfile.TemporaryFile("w+") as stderr:
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True)
        lines: queue.Queue = queue.Queue()

        def pass_lines():
            for line in child.stdout:
                lines.put(line)
            lines.put(None)  # the child closed its output

        threading.Thread(target=pass_lines, daemon=True).start()
        try:
            # the clock of the time limit starts when the child is ready to read its page
            line = lines.get(timeout=SETUP_LIMIT)
            if line == "ready\n":
                line = lines.get(timeout=limit)
        except queue.Empty:
            child.kill()
            child.wait()
            return failed | {"answer": f"over the limit ({limit:g} s)"}
        code = child.wait()
        stderr.seek(0)
        said = stderr.read()
    if code == 0 and line:
        return json.loads(line)
    if any(word in said for word in ("MemoryError", "bad_alloc", "Cannot allocate", "out of memory")):
        return failed | {"answer": "ran out of memory"}
    last = said.strip().splitlines()[-1:] or [""]
    return failed | {"answer": f"failed (exit {code}): {last[0]}"[:60]}


def in_process_cases(families: set, portal: ReplayPortal) -> list:
    """The spans and nesting cases: (name, hostile call, plain call)."""
    market = (PAGES / "market-watch.html").read_text(encoding="utf-8")
    performers = (PAGES / "performers.html").read_text(encoding="utf-8")

    def getter_on(path: str, body: str, getter):
        """A call of the getter with the replay portal answering `body` at `path`."""
        def call():
            cache.cache_clear()
            portal.fault(path, body=body.encode())
            getter()
        return call

    cases = []
    if "spans" in families:
        cases += [
            ("market page, one td rowspan=65534 colspan=1000",
             lambda: parse_quotewall_html(first_body_cell(market, 'rowspan="65534" colspan="1000"')),
             lambda: parse_quotewall_html(market.encode().decode())),  # a new text: a real parse
            ("one-row table, rowspan=100000",
             lambda: parse_quotewall_html(ONE_ROW.format(' rowspan="100000"')),
             lambda: parse_quotewall_html(ONE_ROW.format(""))),
        ]
    if "nesting" in families:
        for n in (1000, 4000):
            page = unclosed(performers, n)
            cases.append((f"performers page, {n} unclosed <table> (refused)",
                          lambda page=page: answer_or_error(lambda: parse_performers_html(page)),
                          lambda: parse_performers_html(performers)))
        getters = [
            ("dividend history", "/quote/dov/OGDC/dividend/", lambda: dividends.get_dividend_history("OGDC")),
            # no such sector: every table is searched
            ("sector constituents", "/sector-summary/sectorwise", lambda: sectors.get_sector_constituents("0899")),
        ]
        for name, path, getter in getters:
            plain = _page(path)[0].decode("utf-8")
            for n in (1000, 4000):
                cases.append((f"{name}, {n} unclosed <table>",
                              getter_on(path, unclosed(plain, n), getter), getter_on(path, plain, getter)))
    return cases


def child_cases(families: set, ns: list[int], cells: int) -> list:
    """The rows and wide cases: (name, hostile key, plain key), each key a
    page read by a child process."""
    cases = []
    if "rows" in families:
        for n in ns:
            for reader in ROWS_READERS:
                cases.append((f"{reader} page, {n} unclosed <tr><td>", f"rows:{reader}:{n}", f"rows:{reader}:0"))
    if "wide" in families:
        for reader in WIDE_READERS:
            cases.append((f"{reader} page, one row of {cells} cells", f"wide:{reader}:{cells}", f"wide:{reader}:0"))
    if "repeats" in families:
        for size in REPEAT_TEXTS:
            cases.append((f"market page, first cell {size // KB} KB down its rows", f"repeats:market:{size}",
                          "wide:market:0"))
    return cases


def ms(seconds) -> str:
    return f"{seconds * 1000:8.1f}ms" if seconds is not None else f"{'-':>10s}"


def call_groups(families: set, depth: int, items: int) -> list:
    """The nested, cells and items cases, one group per hostile form and size, each
    run for every call: (family, form, size, size of the text half as long
    or None)."""
    groups = []
    if "nested" in families:
        for form in dict.fromkeys(("open-cells", "open-tables", "closed32", f"closed{depth}")):
            groups += [("nested", form, size, None) for size in NESTED_SIZES]
        groups.append(("nested", f"wrap{depth}", 0, None))
        groups += [("nested", f"divs{DEEP_DIVS}", size, None) for size in NESTED_SIZES]
    if "cells" in families:
        for form, sizes in CELL_SIZES.items():
            groups += [("cells", form, size, sizes[i - 1] if i else None) for i, size in enumerate(sizes)]
    if "items" in families:
        for form in ITEM_BLOCKS:
            groups += [("items", form, items, None), ("items", ENDED + form, items, None)]
    return groups


def picked_calls(picks: str | None) -> list[str]:
    """The calls named in --calls: a name as listed, or without its
    arguments (get_performers picks all three categories)."""
    names = [*CALLS, PARSE_PERFORMERS]
    if picks is None:
        return names
    wanted = {pick.strip() for pick in picks.split(",") if pick.strip()}
    chosen = [name for name in names if name in wanted or re.sub(r"\([^)]*\)", "", name) in wanted]
    unknown = {w for w in wanted if not any(w in (n, re.sub(r"\([^)]*\)", "", n)) for n in chosen)}
    if unknown:
        raise SystemExit("unknown call: " + ", ".join(sorted(unknown)) + "\ncalls: " + ", ".join(names))
    return chosen


def run_calls(groups: list, calls: list[str], args) -> None:
    """Run the nested, cells and items cases (children --jobs at a time, the plain
    pages of each call once) and print one line per case, then the targets
    and the cases that miss them."""
    def calls_of(family: str) -> list[str]:
        return [c for c in calls if c != PARSE_PERFORMERS or family == "cells"]

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
    plains = {call: pool.submit(run_child, f"plain::0:{call}", args)
              for call in dict.fromkeys(c for g in groups for c in calls_of(g[0]))}
    runs = {(family, form, size, call): pool.submit(run_child, f"{family}:{form}:{size}:{call}", args)
            for family, form, size, _ in groups for call in calls_of(family)}
    print(f"{'call':38s} {'hostile':>10s} {'plain':>10s} {'ratio':>8s} {'per byte':>8s} {'x2':>6s} "
          f"{'bytes hostile/plain':>21s} {'peak MB h/p':>11s}  answer h vs p", flush=True)
    missed: dict[str, list[str]] = {"time per byte": [], "doubling": [], "peak memory": [], "answer": []}
    for family, form, size, half in groups:
        label = case_label(family, form, size)
        print(label, flush=True)
        for call in calls_of(family):
            h, p = runs[family, form, size, call].result(), plains[call].result()
            both = h["seconds"] is not None and p["seconds"] is not None
            per_byte = (h["seconds"] / h["bytes"]) / (p["seconds"] / p["bytes"]) if both else None
            ratio = f"{h['seconds'] / p['seconds']:8.2f} {per_byte:8.2f}" if both else f"{'-':>8s} {'-':>8s}"
            doubling, shorter = None, runs[family, form, half, call].result() if half else None
            if h.get("half_seconds") and h["seconds"] is not None:
                doubling = h["seconds"] / h["half_seconds"]
            elif shorter and shorter["seconds"] is not None and h["seconds"] is not None:
                doubling = h["seconds"] / shorter["seconds"]
            x2 = f"{doubling:6.2f}" if doubling is not None else f"{'-' if half else '':>6s}"
            sizes = "/".join(f"{b:,}" if b is not None else "-" for b in (h["bytes"], p["bytes"]))
            peaks = "/".join(f"{m:.0f}" if m is not None else "-" for m in (h["peak_mb"], p["peak_mb"]))
            ended = None  # a block left open: its answer against the block's with end tags
            if family == "items" and not form.startswith(ENDED):
                ended = runs[family, ENDED + form, size, call].result()
                same = h.get("digest") is not None and h.get("digest") == ended.get("digest")
            said = f"{h['answer']} vs {p['answer']}" + ("" if ended is None else
                                                        ", as with end tags" if same else ", NOT as with end tags")
            print(f"  {call:36s} {ms(h['seconds'])} {ms(p['seconds'])} {ratio} {x2} {sizes:>21s} {peaks:>11s}  "
                  f"{said}", flush=True)
            name = f"{label} / {call}"
            if ended is not None and not same:
                missed["answer"].append(f"{name}: {h['answer']} against {ended['answer']} with end tags")
            if per_byte is None or per_byte > TARGET_CALL_PER_BYTE:
                missed["time per byte"].append(f"{name}: " + (f"{per_byte:.1f}x" if both else
                                               h["answer"] if h["seconds"] is None else "plain " + p["answer"]))
            known = half and (h["seconds"], shorter["seconds"]) != (None, None)  # not both past the limit
            if known and (doubling is None or doubling > TARGET_DOUBLING):
                missed["doubling"].append(f"{name}: " + (f"{doubling:.2f}x" if doubling is not None else
                                          h["answer"] if h["seconds"] is None else "half " + shorter["answer"]))
            if h["answer"] == "ran out of memory" or (h["peak_mb"] or 0) >= TARGET_PEAK_MB:
                missed["peak memory"].append(f"{name}: " + (f"{h['peak_mb']:.0f} MB" if h["peak_mb"] else h["answer"]))
    pool.shutdown()
    cases = len(runs)
    print(f"\ntargets: at most {TARGET_CALL_PER_BYTE:g}x the plain page's time per byte; a cell text twice as long "
          f"at most {TARGET_DOUBLING:g}x the time; a peak under {TARGET_PEAK_MB} MB; a block left open answered as "
          f"with its end tags")
    if not any(missed.values()):
        print(f"all targets met ({cases} cases)")
    for target, names in missed.items():
        if names:
            print(f"missed, {target} ({len(names)} of {cases} cases):")
            print("\n".join("  " + name for name in names))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(FAMILIES), help="families to run, of " + ",".join(FAMILIES))
    parser.add_argument("--n", default="16000", help="unclosed rows per page (comma-separated for several)")
    parser.add_argument("--cells", type=int, default=200_000, help="cells of the wide row")
    parser.add_argument("--limit", type=float, default=None,
                        help="seconds a child-process case may take (default: 120 for rows and wide, 60 for "
                             "nested, cells and items)")
    parser.add_argument("--memory", type=float, default=3.0,
                        help="address space of a child process, GiB (its imports and their threads take about 2)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", help="nested, cells and items: the calls to make, comma-separated (all by default)")
    parser.add_argument("--depth", type=int, default=7,
                        help="nested: tables per closed group of the case at the depth limit")
    parser.add_argument("--items", type=int, default=3000, help="items: elements per block")
    parser.add_argument("--jobs", type=int, default=1,
                        help="nested, cells and items: child processes at a time (more than 1 disturbs the timings)")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run = run_one if args.one.split(":", 1)[0] in ("rows", "wide", "repeats") else run_call_case
        run(args.one, args.rounds, int(args.memory * GIB), args.limit)
        return 0
    families = {f.strip() for f in args.only.split(",") if f.strip()}
    if families - set(FAMILIES):
        parser.error("unknown family: " + ", ".join(sorted(families - set(FAMILIES))))
    try:
        ns = [int(n) for n in args.n.split(",")]
    except ValueError:
        parser.error("--n takes whole numbers, comma-separated")
    if args.jobs < 1 or args.depth < 1 or args.items < 1:
        parser.error("--jobs, --depth and --items take a whole number from 1")
    calls = picked_calls(args.calls)

    portal = replay_portal()
    if families - set(CALL_FAMILIES):
        print(f"{'page':52s} {'hostile':>10s} {'plain':>10s} {'ratio':>8s} {'per byte':>8s} "
              f"{'bytes hostile/plain':>21s} {'peak MB h/p':>11s}  answer h vs p", flush=True)
    missed = []
    try:
        for name, hostile, plain in in_process_cases(families, portal):
            h, p = best(hostile, args.rounds), best(plain, args.rounds)
            print(f"{name:52s} {ms(h)} {ms(p)} {h / p:8.2f}", flush=True)
    finally:
        portal.stop()

    plains: dict[str, dict] = {}
    for name, hostile_key, plain_key in child_cases(families, ns, args.cells):
        if plain_key not in plains:
            plains[plain_key] = run_child(plain_key, args)
        p, h = plains[plain_key], run_child(hostile_key, args)
        both = h["seconds"] is not None and p["seconds"] is not None
        per_byte = (h["seconds"] / h["bytes"]) / (p["seconds"] / p["bytes"]) if both else None
        ratio = f"{h['seconds'] / p['seconds']:8.2f} {per_byte:8.2f}" if both else f"{'-':>8s} {'-':>8s}"
        sizes = f"{h['bytes']:,}/{p['bytes']:,}"
        peaks = "/".join(f"{m:.0f}" if m is not None else "-" for m in (h["peak_mb"], p["peak_mb"]))
        print(f"{name:52s} {ms(h['seconds'])} {ms(p['seconds'])} {ratio} {sizes:>21s} {peaks:>11s}  "
              f"{h['answer']} vs {p['answer']}", flush=True)
        if h["answer"].startswith("page over"):
            continue  # not run
        if hostile_key.startswith("rows") and (per_byte is None or per_byte > TARGET_PER_BYTE):
            missed.append(name)
        if hostile_key.startswith(("wide", "repeats")) and (h["seconds"] is None or h["peak_mb"] >= TARGET_PEAK_MB):
            missed.append(name)

    if families & {"rows", "wide"}:
        print(f"\ntargets: unclosed rows at most {TARGET_PER_BYTE:g}x the plain page's time per byte; "
              f"the wide row read in under {TARGET_PEAK_MB} MB peak")
        print("all targets met" if not missed else "missed: " + "; ".join(missed))
    if families & set(CALL_FAMILIES):
        if families - set(CALL_FAMILIES):
            print()
        run_calls(call_groups(families, args.depth, args.items), calls, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
