"""A replay of the exchange's data portal (and the quote website) on 127.0.0.1.

Pages are plain files under ``pages/``: a GET for ``/a/b`` is answered by
``pages/a/b.html`` or ``pages/a/b.json`` (``/`` by ``pages/index.html``; a
trailing slash is ignored). The historical form (POST ``/historical``) is
answered with one month of daily prices of the made-up market (``data.py``).

Per path, a fault can be injected: any status code, a delay before the
headers, a body that is not JSON, a connection closed mid-body, a body sent
gzip-encoded, a gzip body that expands hugely, or the page followed by a long
run of blanks. Every request is logged (method, path, headers, form, arrival
time).

Every HTML body (a page or the historical form's answer, content type
text/html) can be passed through a rewrite, ``rewrite(fn)`` with ``fn`` a
``str -> str`` function (``None`` turns it off), e.g. to serve the pages
without their optional end tags. It applies to the page as found; a fault's
own body is sent as given. ``clear_faults()`` turns the rewrite off too.

Run it by hand with ``python -m tests.replay.server [port]``.
"""

from __future__ import annotations

import functools
import gzip
import socket
import sys
import threading
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from tests.replay.data import HISTORICAL_FAILING_MONTH, HISTORICAL_NO_TABLE_MONTH, historical_days

PAGES = Path(__file__).resolve().parent / "pages"


@dataclass
class Fault:
    status: int | None = None      # answer with this status (body: a short text)
    delay: float = 0.0             # seconds to wait before the headers
    body: bytes | None = None      # replace the body (e.g. b"not json")
    truncate: bool = False         # announce the full length, send half, close
    gzip: bool = False             # send the body gzip-encoded (Content-Encoding: gzip)
    bomb: int | None = None        # a gzip body that expands to this many bytes (page head, then blanks)
    padding: int = 0               # blanks after the body (streamed unless gzip-encoded)
    location: str | None = None    # a Location header (with a redirect status: where it leads)
    times: int | None = None       # how many requests it applies to (None: all)


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict
    form: dict
    time: float                    # time.monotonic() at arrival


@dataclass
class _State:
    faults: dict = field(default_factory=dict)
    rewrite: object = None         # str -> str, applied to every text/html body
    log: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)


_HISTORICAL_HEAD = "".join(f"<th>{h}</th>" for h in ("TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"))


def _historical_page(body: str) -> str:
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head><meta charset="utf-8"><title>Historical Data</title></head>\n'
        '<body>\n<h1>Historical Data</h1>\n' + body + "\n</body>\n</html>\n"
    )


def historical_month(symbol: str, month: int, year: int) -> tuple[int, str]:
    """The historical form's answer for one symbol and month, as (status, page).

    The page's table lists the month's trading days newest first: the date as
    "Mar 01, 2024", then open, high, low, close and volume with thousands
    separators. The symbol is looked up with blanks and case ignored; a
    symbol the market does not list gets the table without rows. For every
    symbol, ``data.HISTORICAL_FAILING_MONTH`` is answered with status 500 and
    ``data.HISTORICAL_NO_TABLE_MONTH`` with a page that holds no table.
    """
    if (year, month) == HISTORICAL_FAILING_MONTH:
        return 500, _historical_page("<p>Internal Server Error</p>")
    if (year, month) == HISTORICAL_NO_TABLE_MONTH:
        return 200, _historical_page("<p>No data is available for the selected month.</p>")
    rows = [
        f"<tr><td>{d.strftime('%b %d, %Y')}</td><td>{o:,.2f}</td><td>{h:,.2f}</td><td>{lo:,.2f}</td>"
        f"<td>{c:,.2f}</td><td>{v:,}</td></tr>"
        for d, o, h, lo, c, v in reversed(historical_days(symbol.strip().upper(), year, month))
    ]
    table = (
        f'<table class="tbl" id="historicalTable"><thead><tr>{_HISTORICAL_HEAD}</tr></thead>\n<tbody>\n'
        + "\n".join(rows) + "\n</tbody></table>"
    )
    return 200, _historical_page(table)


_BOMB_HEAD = b"<!DOCTYPE html>\n<html><body><table class=\"tbl\"><tbody>\n"
_BLANKS = memoryview(b" " * (1 << 20))


@functools.lru_cache(maxsize=4)
def gzip_bomb(size: int) -> bytes:
    """A gzip stream that expands to `size` bytes: a page head, then blanks.
    Compressed a mebibyte at a time, so the expanded body is never held."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    parts = [packer.compress(_BOMB_HEAD[:size])]
    left = size - min(size, len(_BOMB_HEAD))
    while left:
        piece = _BLANKS[: min(left, len(_BLANKS))]
        parts.append(packer.compress(piece))
        left -= len(piece)
    parts.append(packer.flush())
    return b"".join(parts)


class _Handler(BaseHTTPRequestHandler):
    server_version = "ReplayPortal/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output quiet
        pass

    @property
    def state(self) -> _State:
        return self.server.state  # type: ignore[attr-defined]

    def _record(self, form: dict) -> tuple[str, str]:
        parts = urllib.parse.urlsplit(self.path)
        with self.state.lock:
            self.state.log.append(
                Request(self.command, parts.path, parts.query, dict(self.headers.items()), form, time.monotonic())
            )
        return parts.path, parts.query

    def _fault(self, path: str) -> Fault | None:
        with self.state.lock:
            fault = self.state.faults.get(path)
            if fault is None:
                return None
            if fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del self.state.faults[path]
            return fault

    def _send(self, status: int, body: bytes, ctype: str, fault: Fault | None = None) -> None:
        encoding = None
        padding = fault.padding if fault else 0
        if fault and fault.bomb is not None:
            body, encoding = gzip_bomb(fault.bomb), "gzip"
        elif fault and fault.gzip:  # the blanks are part of what is compressed
            body, encoding, padding = gzip.compress(body + b" " * padding), "gzip", 0
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if fault and fault.location:
            self.send_header("Location", fault.location)
        self.send_header("Content-Length", str(len(body) + padding))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if fault and fault.truncate:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)
        while padding:  # a client that stops reading closes: the write fails, the server moves on
            piece = _BLANKS[: min(padding, len(_BLANKS))]
            self.wfile.write(piece)
            padding -= len(piece)

    def _answer(self, path: str, make) -> None:
        fault = self._fault(path)
        if fault and fault.delay:
            time.sleep(fault.delay)
        if fault and fault.status is not None:
            self._send(fault.status, f"status {fault.status}".encode(), "text/plain; charset=utf-8", fault)
            return
        found = make()
        if found is None:
            self._send(404, b"not found", "text/plain; charset=utf-8")
            return
        body, ctype, *status = found
        with self.state.lock:
            rewrite = self.state.rewrite
        if rewrite is not None and ctype.startswith("text/html"):
            body = rewrite(body.decode("utf-8")).encode("utf-8")
        if fault and fault.body is not None:
            body = fault.body
        self._send(status[0] if status else 200, body, ctype, fault)

    def do_GET(self) -> None:
        path, _ = self._record({})
        self._answer(path, lambda: _page(path))

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        form = {k: v[-1] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
        path, _ = self._record(form)

        def make():
            if path.rstrip("/") == "/historical":
                try:
                    month, year = int(form.get("month", "")), int(form.get("year", ""))
                    status, html = historical_month(form.get("symbol", ""), month, year)
                except ValueError:
                    status, html = 200, "<table></table>"
                return html.encode(), "text/html; charset=utf-8", status
            return _page(path)

        self._answer(path, make)


def _page(path: str):
    rel = urllib.parse.unquote(path).strip("/") or "index"
    if ".." in rel.split("/"):
        return None
    types = {".html": "text/html; charset=utf-8", ".json": "application/json"}
    exact = PAGES / rel
    if exact.is_file():
        return exact.read_bytes(), types.get(exact.suffix, "application/octet-stream")
    for suffix, ctype in types.items():
        candidate = PAGES / (rel + suffix)
        if candidate.is_file():
            return candidate.read_bytes(), ctype
    return None


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # clients that time out close early
        pass


class ReplayPortal:
    """The replay server. ``start()`` returns its base address."""

    def __init__(self, port: int = 0) -> None:
        self._state = _State()
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.state = self._state  # type: ignore[attr-defined]
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> str:
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self.url

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    # faults
    def fault(self, path: str, **kwargs) -> None:
        with self._state.lock:
            self._state.faults[path] = Fault(**kwargs)

    def clear_faults(self) -> None:
        """Drop every fault, and the rewrite."""
        with self._state.lock:
            self._state.faults.clear()
            self._state.rewrite = None

    def rewrite(self, fn) -> None:
        """Pass every text/html body through fn (str -> str); None: serve them as they are."""
        with self._state.lock:
            self._state.rewrite = fn

    # request log
    @property
    def log(self) -> list[Request]:
        with self._state.lock:
            return list(self._state.log)

    def requests_to(self, path: str) -> list[Request]:
        return [r for r in self.log if r.path == path]

    def clear_log(self) -> None:
        with self._state.lock:
            self._state.log.clear()


def main(argv: list[str]) -> None:
    portal = ReplayPortal(int(argv[1]) if len(argv) > 1 else 0)
    print(portal.start(), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        portal.stop()


if __name__ == "__main__":
    main(sys.argv)
