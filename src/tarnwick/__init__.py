"""tarnwick: clean pandas tables from the Pakistan Stock Exchange data portal."""

__version__ = "0.1.0"
