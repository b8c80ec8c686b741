"""The argument binder every public function goes through, tested once through real functions."""

from collections import OrderedDict

import numpy as np
import pytest

from tarnwick.core import cache, fetchers, utils


class Text(str):
    pass


SUBCLASS = ". Note that subclasses of built-in types are rejected."


@pytest.mark.parametrize(
    "call,message",
    [
        # exact types; None only where it is the default
        (lambda: fetchers.fetch_html(b"u"), "Argument 'url' has incorrect type (expected str, got bytes)"),
        (lambda: fetchers.fetch_html(Text("u")), "Argument 'url' has incorrect type (expected str, got Text)" + SUBCLASS),
        (lambda: fetchers.fetch_post("u", OrderedDict()),
         "Argument 'data' has incorrect type (expected dict, got OrderedDict)" + SUBCLASS),
        (lambda: fetchers.fetch_post("u", [("a", 1)]), "Argument 'data' has incorrect type (expected dict, got list)"),
        # real numbers: the interpreter's own conversion message
        (lambda: fetchers.fetch_html("u", "5"), "must be real number, not str"),
        (lambda: cache.cache_set("k", 1, None), "must be real number, not NoneType"),
        (lambda: fetchers.fetch_html("u", ttl=[1]), "Argument 'ttl' has incorrect type (expected float, got list)"),
        # integers
        (lambda: utils.round_numeric_values(1.0, "2"), "'str' object cannot be interpreted as an integer"),
        # arity, keywords
        (lambda: fetchers.fetch_html(), "fetch_html() takes at least 1 positional argument (0 given)"),
        (lambda: cache.cache_get(), "cache_get() takes exactly 1 positional argument (0 given)"),
        (lambda: cache.cache_get("a", "b"), "cache_get() takes exactly 1 positional argument (2 given)"),
        (lambda: fetchers.fetch_post("u", {}, 1, None, "text", 6), "fetch_post() takes at most 5 positional arguments (6 given)"),
        (lambda: fetchers.fetch_post(data={}), "fetch_post() takes at least 2 positional arguments (0 given)"),
        (lambda: fetchers.fetch_post("u", {}, data={}), "fetch_post() got multiple values for argument 'data'"),
        (lambda: cache.cache_clear(key="x"), "cache_clear() got an unexpected keyword argument 'key'"),
        (lambda: cache.cache_clear(**{"k\ud800": 1}), "cache_clear() got an unexpected keyword argument 'k\ud800'"),
        # conversion errors come before exact-type tests, each group in parameter order
        (lambda: fetchers.fetch_post(None, None, "x"), "must be real number, not str"),
        (lambda: fetchers.fetch_post(None, None), "Argument 'url' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "decimals,expected",
    [(2, 1.23), (2.9, 1.23), (True, 1.2), (np.int64(0), 1.0), (-0.5, 1.0)],
)
def test_integers_are_converted_by_truncation(decimals, expected):
    assert utils.round_numeric_values(1.23456, decimals) == expected


@pytest.mark.parametrize("ttl", [30, True, np.float32(2.5), np.int32(4)])
def test_real_numbers_are_converted(ttl):
    cache.cache_set("binder", "v", ttl)
    assert cache.cache_get("binder") == "v"
    cache.cache_clear()


def test_text_strict_utf8_cannot_hold_is_taken_as_the_interpreter_takes_it():
    cache.cache_set("k\ud800", "v", 30)
    assert cache.cache_get("k\ud800") == "v" and cache.cache_get("k\ud801") is None
    cache.cache_clear()


def test_docstrings_are_exact_texts():
    assert fetchers.fetch_html.__doc__.startswith("Fetch a page with GET and return its text.")
    assert "fetch_html(" not in fetchers.fetch_html.__doc__
