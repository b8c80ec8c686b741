import pytest
from loguru import logger

from tests.replay.server import ReplayPortal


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
