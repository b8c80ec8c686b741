from tarnwick.core.fetch import get_html


def test_get_html(portal):
    soup = get_html(portal.url + "/feeds/page.html")
    assert soup.find("p").get_text(strip=True) == "sample page"
    assert get_html(portal.url + "/no/such/page") is None
