"""The package root re-exports the classes and every endpoint getter."""

from __future__ import annotations

import importlib

import pytest

import tarnwick

ENDPOINTS = ["quotewall", "performers", "sectors", "bidladder", "indices", "gaugeboard", "gaugeprobe", "timeseries",
             "historical", "company", "firmledger", "announcements", "dividends", "greenroll", "redroll", "snapshot",
             "index_constituents"]


@pytest.mark.parametrize("name", ENDPOINTS)
def test_every_getter_is_at_the_root(name):
    module = importlib.import_module(f"tarnwick.endpoints.{name}")
    getters = [n for n in dir(module) if n.startswith("get_") and getattr(module, n).__module__ == module.__name__]
    assert getters
    assert {n: getattr(tarnwick, n, None) for n in getters} == {n: getattr(module, n) for n in getters}


def test_classes_at_the_root():
    from tarnwick.core.stream import DOVStream
    from tarnwick.endpoints.index_constituents import get_index_constituents
    from tarnwick.ticker import DOVTicker

    assert tarnwick.DOVTicker is DOVTicker and tarnwick.Ticker is DOVTicker and tarnwick.DOVStream is DOVStream
    assert tarnwick.index_constituents is get_index_constituents


def test_the_installed_dependencies_meet_what_the_package_declares():
    # The environments install the package without its dependencies, so a
    # requirement that shuts out the pandas (or numpy, ...) they run would
    # otherwise go unnoticed.
    from importlib import metadata

    from packaging.requirements import Requirement

    installed = {}
    for text in metadata.requires("tarnwick"):
        requirement = Requirement(text)
        if requirement.marker is not None and not requirement.marker.evaluate({"extra": ""}):
            continue  # an extra's, or another platform's
        installed[requirement.name] = version = metadata.version(requirement.name)
        assert requirement.specifier.contains(version, prereleases=True), (str(requirement), version)
    assert {"pandas", "numpy"} <= installed.keys()
