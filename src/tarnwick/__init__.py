"""tarnwick: clean pandas tables from the Pakistan Stock Exchange data portal."""

__version__ = "0.1.0"

from tarnwick.core.stream import DOVStream
from tarnwick.endpoints.announcements import get_announcements
from tarnwick.endpoints.bidladder import get_orderbook, get_symbol_orderbook, get_symbols
from tarnwick.endpoints.company import get_quote, get_quote_batch
from tarnwick.endpoints.dividends import get_dividend_history, get_dividend_info
from tarnwick.endpoints.firmledger import get_firmledger
from tarnwick.endpoints.gaugeboard import get_gaugeboard, get_homepage_gaugeboard, get_index_overview
from tarnwick.endpoints.gaugeprobe import get_all_gaugeboard_detailed, get_gaugeprobe, get_index_comparison
from tarnwick.endpoints.greenroll import (
    get_greenroll,
    get_large_cap_stocks,
    get_sector_summary_from_listings,
    get_symbols_by_index,
    get_symbols_by_sector,
)
from tarnwick.endpoints.historical import get_historical_data, get_multiple_symbols
from tarnwick.endpoints.index_constituents import get_index_constituents
from tarnwick.endpoints.index_constituents import get_index_constituents as index_constituents
from tarnwick.endpoints.indices import get_all_indices, get_index
from tarnwick.endpoints.performers import get_most_active, get_performers, get_top_gainers, get_top_losers
from tarnwick.endpoints.quotewall import get_quotewall, get_symbol_quote
from tarnwick.endpoints.redroll import (
    get_all_listings_combined,
    get_compliance_summary,
    get_non_compliant_by_reason,
    get_redroll,
)
from tarnwick.endpoints.sectors import get_sector_constituents, get_sector_summary
from tarnwick.endpoints.snapshot import get_snapshot
from tarnwick.endpoints.timeseries import get_history, get_intraday
from tarnwick.ticker import DOVTicker, Ticker

# Charts (loading them installs a process-wide rule that ignores UserWarning).
from tarnwick.endpoints.charts import (  # noqa: E402
    create_correlation_heatmap,
    create_index_comparison_chart,
    create_index_correlation_heatmap,
    create_multi_symbol_chart,
    create_price_chart,
    create_rolling_correlation_chart,
    create_sector_correlation_heatmap,
    create_sector_performance_chart,
    create_technical_analysis_chart,
    get_chart_data,
)
