"""tarnwick: clean pandas tables from the Pakistan Stock Exchange data portal."""

__version__ = "0.1.0"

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
