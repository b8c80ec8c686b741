import pytest

from tarnwick.core import fetchers
from tarnwick.core.fetch import get_html


def test_get_html(portal):
    soup = get_html(portal.url + "/feeds/page.html")
    assert soup.find("p").get_text(strip=True) == "sample page"
    assert get_html(portal.url + "/no/such/page") is None


@pytest.mark.parametrize("fault", [{"bomb": 1 << 20}, {"padding": 4096}, {"padding": 4096, "gzip": True}],
                         ids=["gzip bomb", "long body", "long gzip body"])
def test_a_body_past_the_limit_gives_none(portal, monkeypatch, fault):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 4096)
    portal.fault("/feeds/page.html", **fault)
    assert get_html(portal.url + "/feeds/page.html") is None
    assert len(portal.log) == 1
