"""Failure roads shared by the endpoint tests: each breaks one page of the
replay portal in one way."""

import pytest

# A page that loads but holds none of the tables the getters read.
NO_TABLE = b"<!DOCTYPE html><html><body><h1>Maintenance</h1><p>Back soon.</p></body></html>"

# Server delay and the shortened time-out of the time-out road.
DELAY, SHORT = 0.6, 0.2

# A body limit set for the "too large" road (above every page of the replay
# portal, so the other pages read as usual), and the inflated size of the gzip
# body that passes it.
LIMIT = 512 * 1024
BOMB = 64 * LIMIT

FAILURES = ["404", "500", "time-out", "no table", "too large"]


@pytest.fixture
def break_page(portal, monkeypatch):
    """break_page(path, kind, module): the page at `path` answers 404 or 500,
    answers later than a shortened time-out of the module's fetch function
    (its name in the module replaced by a wrapper), is a page without any
    table, or is a gzip body that inflates far past a lowered body limit."""

    def apply(path, kind, module, fetch_name="fetch_html"):
        if kind in ("404", "500"):
            portal.fault(path, status=int(kind))
        elif kind == "time-out" and fetch_name == "get_html":
            # The page fetcher takes only the address; its time-out is its
            # module's TIMEOUT.
            from tarnwick.core import fetch

            portal.fault(path, delay=DELAY)
            monkeypatch.setattr(fetch, "TIMEOUT", SHORT)
        elif kind == "time-out":
            portal.fault(path, delay=DELAY)
            real = getattr(module, fetch_name)

            def hurried(url, timeout=None, ttl=None):
                return real(url, timeout=SHORT, ttl=ttl)

            monkeypatch.setattr(module, fetch_name, hurried)
        elif kind == "no table":
            portal.fault(path, body=NO_TABLE)
        elif kind == "too large":
            from tarnwick.core import fetchers

            monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", LIMIT)
            portal.fault(path, bomb=BOMB)
        else:
            raise ValueError(kind)

    return apply
