import pandas as pd
import pytest
from loguru import logger

from tests.replay.server import ReplayPortal


def pytest_configure(config):
    # A notice from pandas 3 that a behaviour the code relies on will change
    # (raised by a pandas call the library or a test makes) fails the test, so
    # the suite keeps working with the next pandas as well. pandas 2 has no
    # such class; its run is the reference the pandas 3 run is compared with.
    if hasattr(pd.errors, "PandasChangeWarning"):
        config.addinivalue_line("filterwarnings", "error::pandas.errors.PandasChangeWarning:tests")


@pytest.fixture(scope="session")
def replay_server():
    portal = ReplayPortal()
    portal.start()
    yield portal
    portal.stop()


@pytest.fixture
def portal(replay_server):
    """The replay portal with the library pointed at it: both base addresses
    set, request spacing off, a fresh session, an empty cache, no faults."""
    from tarnwick.core import cache, fetchers
    from tarnwick.endpoints import constants

    saved = (constants.PORTAL_BASE_URL, constants.QUOTE_SITE_BASE_URL, fetchers._MIN_REQUEST_INTERVAL)
    constants.PORTAL_BASE_URL = replay_server.url
    constants.QUOTE_SITE_BASE_URL = replay_server.url
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    fetchers._reset_session()
    cache.cache_clear()
    replay_server.clear_faults()
    replay_server.clear_log()
    yield replay_server
    replay_server.clear_faults()
    fetchers._reset_session()
    cache.cache_clear()
    constants.PORTAL_BASE_URL, constants.QUOTE_SITE_BASE_URL, fetchers._MIN_REQUEST_INTERVAL = saved


@pytest.fixture
def logged():
    """Messages the module logs at error level while the test runs."""
    messages = []
    sink = logger.add(lambda m: messages.append(m.record["message"]), level="ERROR")
    yield messages
    logger.remove(sink)


@pytest.fixture
def log_lines():
    """(level name, message) of every line logged while the test runs."""
    lines = []
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield lines
    logger.remove(sink)
