import threading
import time

import pytest

from tarnwick.core import cache


@pytest.fixture(autouse=True)
def empty_cache():
    cache.cache_clear()
    yield
    cache.cache_clear()


@pytest.mark.parametrize("value", ["", [], {}, 0, False, "page"])
def test_only_none_is_a_miss(value):
    cache.cache_set("k", value, 30)
    assert cache.cache_get("k") is value
    assert cache.cache_get("other") is None


def test_entries_expire_after_their_own_lifetime():
    cache.cache_set("short", "a", 0.05)
    cache.cache_set("long", "b", 30.0)
    time.sleep(0.1)
    assert cache.cache_get("short") is None
    assert cache.cache_get("long") == "b"
    cache.cache_set("short", "c", 30)  # a new value replaces the expired one
    assert cache.cache_get("short") == "c"


@pytest.mark.parametrize("ttl", [0, -1, float("nan")])
def test_a_lifetime_must_be_positive(ttl):
    with pytest.raises(ValueError, match="positive"):
        cache.cache_set("k", "v", ttl)
    assert cache.cache_get("k") is None


@pytest.mark.parametrize("what", ["greenroll", "redroll", "combined_listings"])
def test_listing_tables_are_kept_apart(what):
    get = getattr(cache, f"get_cached_{what}")
    put = getattr(cache, f"set_cached_{what}")
    assert get() is None
    table = object()
    put(table)
    assert get() is table
    others = {"greenroll", "redroll", "combined_listings"} - {what}
    assert all(getattr(cache, f"get_cached_{o}")() is None for o in others)


def test_concurrent_use():
    errors = []

    def worker(n):
        try:
            for i in range(2000):
                key = f"k{i % 50}"
                cache.cache_set(key, (n, i), 0.001 if i % 3 else 30)
                value = cache.cache_get(key)
                assert value is None or isinstance(value, tuple)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
