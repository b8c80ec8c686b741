"""Hostile pages: the cost of a page built to make its reader slow or
greedy, against the same page without the fault, measured in the same run
through the public parsers and getters.

    python benchmarks/hostile_pages.py [--only spans,nesting,rows,wide] [--n 16000]
                                       [--cells 200000] [--limit 120] [--memory 3] [--rounds 3]

Families (--only picks some; all by default):

  spans    one cell with an absurd rowspan/colspan: the market page parsed with
           rowspan=65534 colspan=1000 on its first body cell, and a one-row
           table with rowspan=100000.
  nesting  many unclosed <table> tags before the first table: the performers
           page parsed, and the dividend history and sector constituents
           getters reading their pages, 1000 and 4000 tags.
  rows     N unclosed rows, "<tr><td>x" * N, at the start of the first table
           body (after the first <tbody> tag, else after the first <table>
           tag) of the market, order-book, performers and company pages, each
           read over HTTP through its getter (get_quotewall, get_orderbook,
           get_performers, get_quote("OGDC")). N is 16000 unless --n says
           otherwise (a comma-separated list runs several).
  wide     one row of --cells cells (200,000 by default: about 2 MB of
           "<td>1</td>") at the start of the first table body of the market
           page (get_quotewall) and of the order-book page (get_orderbook).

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
"""

from __future__ import annotations

import argparse
import json
import queue
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from loguru import logger  # noqa: E402

from tests.replay.server import ReplayPortal, _page  # noqa: E402

import tarnwick.core.utils as utils  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.parsers import parse_performers_html, parse_quotewall_html  # noqa: E402
from tarnwick.endpoints import bidladder, company, constants, dividends, quotewall, sectors  # noqa: E402
from tarnwick.endpoints import performers as performers_endpoint  # noqa: E402
from tests.replay.data import SECTORS  # noqa: E402

PAGES = ROOT / "tests" / "replay" / "pages"
ONE_ROW = "<table><tr><th>Symbol</th><th>LDCP</th></tr><tr><td{}>OGDC</td><td>1</td></tr></table>"
FAMILIES = ("spans", "nesting", "rows", "wide")
GIB = 1 << 30
TARGET_PER_BYTE = 5.0   # rows: hostile time per byte / plain time per byte
TARGET_PEAK_MB = 1000   # wide: peak resident memory of the reading process
REPEAT_BUDGET = 3.0     # seconds: a child repeats its case only while its runs fit in this (and half its limit)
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


def first_body_cell(html: str, attrs: str) -> str:
    at = html.index("<td", html.index("<tbody"))
    return html[:at] + f"<td {attrs}" + html[at + 3:]


def unclosed(html: str, n: int) -> str:
    at = html.index("<table")
    return html[:at] + "<table>" * n + html[at:]


def in_first_body(html: str, markup: str) -> str:
    """`markup` at the start of the page's first table body: right after the
    first <tbody ...> tag, or after the first <table ...> tag on a page
    without one."""
    at = html.find("<tbody")
    if at < 0:
        at = html.index("<table")
    at = html.index(">", at) + 1
    return html[:at] + markup + html[at:]


def child_page(family: str, reader: str, size: int) -> bytes:
    """The page a child reads: the plain page when size is 0, else `size`
    unclosed rows (rows) or a row of `size` cells (wide) in its first body."""
    plain = _page(READERS[reader][0])[0]
    if size == 0:
        return plain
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


def answer_of(value) -> str:
    if value is None:
        return "None"
    shape = getattr(value, "shape", None)
    return "x".join(map(str, shape)) if shape is not None else type(value).__name__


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

    try:
        if family == "rows":
            read(_page(path)[0])
        print("ready", flush=True)
        times: list[float] = []
        budget = min(REPEAT_BUDGET, limit / 2) if family == "rows" else 0.0
        while not times or (len(times) < rounds and sum(times) + max(times) <= budget):
            t0 = time.perf_counter()
            answer = read(body)
            times.append(time.perf_counter() - t0)
    except MemoryError:
        out_of_memory = True
    finally:
        portal.stop()
    # The getters answer None for any failure, running out of memory too: a
    # virtual size that reached the limit tells it apart from a refusal.
    out_of_memory = out_of_memory or vm_peak() > 0.9 * memory
    print(json.dumps({
        "seconds": min(times) if times and not out_of_memory else None,
        "bytes": len(body),
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6,
        "answer": "ran out of memory" if out_of_memory else answer_of(answer),
    }), flush=True)


def run_child(key: str, args) -> dict:
    """One case in a child process of its own, under the time and memory
    limits. A case that fails has seconds None and says why in its answer."""
    command = [sys.executable, str(Path(__file__).resolve()), "--one", key,
               "--rounds", str(args.rounds), "--memory", str(args.memory), "--limit", str(args.limit)]
    family, reader, size = key.split(":")
    failed = {"seconds": None, "bytes": len(child_page(family, reader, int(size))), "peak_mb": None}
    if failed["bytes"] > fetchers._MAX_RESPONSE_BYTES:
        return failed | {"answer": f"page over the {fetchers._MAX_RESPONSE_BYTES / 2**20:g} MiB body limit"}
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
                line = lines.get(timeout=args.limit)
        except queue.Empty:
            child.kill()
            child.wait()
            return failed | {"answer": f"over the limit ({args.limit:g} s)"}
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
            cases.append((f"performers page, {n} unclosed <table>",
                          lambda page=page: parse_performers_html(page), lambda: parse_performers_html(performers)))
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
    return cases


def ms(seconds) -> str:
    return f"{seconds * 1000:8.1f}ms" if seconds is not None else f"{'-':>10s}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(FAMILIES), help="families to run, of " + ",".join(FAMILIES))
    parser.add_argument("--n", default="16000", help="unclosed rows per page (comma-separated for several)")
    parser.add_argument("--cells", type=int, default=200_000, help="cells of the wide row")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds a child-process case may take")
    parser.add_argument("--memory", type=float, default=3.0,
                        help="address space of a child process, GiB (its imports and their threads take about 2)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.rounds, int(args.memory * GIB), args.limit)
        return 0
    families = {f.strip() for f in args.only.split(",") if f.strip()}
    if families - set(FAMILIES):
        parser.error("unknown family: " + ", ".join(sorted(families - set(FAMILIES))))
    try:
        ns = [int(n) for n in args.n.split(",")]
    except ValueError:
        parser.error("--n takes whole numbers, comma-separated")

    portal = replay_portal()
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
        if hostile_key.startswith("wide") and (h["seconds"] is None or h["peak_mb"] >= TARGET_PEAK_MB):
            missed.append(name)

    if families & {"rows", "wide"}:
        print(f"\ntargets: unclosed rows at most {TARGET_PER_BYTE:g}x the plain page's time per byte; "
              f"the wide row read in under {TARGET_PEAK_MB} MB peak")
        print("all targets met" if not missed else "missed: " + "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
