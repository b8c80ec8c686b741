// A symbol's intraday ticks and its end-of-day series, read from the portal's
// two JSON time-series feeds. Both getters validate the symbol, fetch the
// feed (10 s time-out; cached 60 s for the intraday ticks, 3600 s for the
// daily series), parse it with the page parsers and normalise the table; the
// end-of-day series is first cut to a period. Every failure ends in None,
// silently.
//
// The module also keeps two readers of its own for the same feeds, which
// label, sort and cut by their own rules: the intraday ticks on Karachi
// wall-clock time within trading hours, and the daily rows with epochs in
// seconds or milliseconds.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::has_column;

namespace {

tw::Module M;

// Request settings of the two feeds.
constexpr double kTimeout = 10.0;
constexpr long long kIntradayTtl = 60;
constexpr long long kEodTtl = 3600;

// The module's own readers.
const char* const kKarachi = "Asia/Karachi";
const char* const kSessionOpen = "09:15";
const char* const kSessionClose = "16:00";
// A first time value above this is an epoch in milliseconds.
constexpr double kMillisecondEpochs = 1e12;

py::object pd() { return M.get("pd"); }

py::object compare(const py::object& a, const py::object& b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The rows whose label t satisfies lo <= t <= hi (a missing label matches
// nothing).
py::object between(const py::object& df, const py::object& lo, const py::object& hi) {
    py::object index = df.attr("index");
    py::object mask = compare(index, lo, Py_GE) & compare(index, hi, Py_LE);
    return df[mask];
}

// ---------------------------------------------------------------------------
// Getters

// The validated symbol is the one the feed address is built from.
bool validated(tw::Call& c) {
    c.set("sym", M.get("validate_symbol")(c.get("symbol")));
    return true;
}

// The period's window [start, end]; when it holds no row, the window of the
// same length ending at the latest row; when that is empty too, the last
// max(1, whole days of the span) rows in the table's order.
py::object cut_to_period(const py::object& df, const py::object& period) {
    py::list bounds(M.get("format_period")(period));
    if (bounds.size() != 2)
        throw py::value_error("expected 2 period bounds, got " + std::to_string(bounds.size()));
    py::object start = bounds[0], end = bounds[1];
    py::object kept = between(df, start, end);
    if (!tw::road::is_empty(kept)) return kept;
    py::object span = end - start;
    py::object last = df.attr("index").attr("max")();
    kept = between(df, last - span, last);
    if (!tw::road::is_empty(kept)) return kept;
    long long days = py::cast<long long>(span.attr("days"));
    long long n = std::min<long long>(std::max<long long>(1, days), static_cast<long long>(tw::road::rows(df)));
    return df.attr("tail")(n);
}

// A failure of the cut keeps the whole series.
py::object period_step(tw::Call& c, py::object df) {
    return tw::on_error([&] { return cut_to_period(df, c.get("period")); },
                        [&](const py::error_already_set&) { return df; });
}

// ---------------------------------------------------------------------------
// The module's own feed readers

// Epoch values (numbers, or texts holding them) in `unit` as date-times; a
// value that is no number fails the reading.
py::object epoch_times(const py::object& epochs, const char* unit, bool utc) {
    return pd().attr("to_datetime")(pd().attr("to_numeric")(epochs), py::arg("unit") = unit, py::arg("utc") = utc);
}

// Epoch seconds (UTC) as zone-less Karachi wall-clock times.
py::object karachi_times(const py::object& epochs) {
    py::object utc = epoch_times(epochs, "s", true);
    return utc.attr("dt").attr("tz_convert")(kKarachi).attr("dt").attr("tz_localize")(py::none());
}

bool is_list_of(const py::object& rows, size_t at_least) {
    return PyList_Check(rows.ptr()) && py::len(rows) >= at_least;
}

py::list labels(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(py::str(n));
    return out;
}

// The rows with every list row shorter than `width` padded with None (new
// lists; the feed is left as it is), or the rows themselves when none is.
py::object padded(const py::object& rows, size_t width) {
    bool any_short = false;
    for (py::handle row : rows) any_short = any_short || (PyList_Check(row.ptr()) && py::len(row) < width);
    if (!any_short) return rows;
    py::list out;
    for (py::handle row : rows) {
        if (!PyList_Check(row.ptr()) || py::len(row) >= width) {
            out.append(row);
            continue;
        }
        PyObject* fresh = PySequence_List(row.ptr());
        if (!fresh) throw py::error_already_set();
        auto copy = py::reinterpret_steal<py::list>(fresh);
        while (copy.size() < width) copy.append(py::none());
        out.append(copy);
    }
    return out;
}

void add_missing(py::object& df, std::initializer_list<const char*> required) {
    for (const char* label : required)
        if (!has_column(df, label)) tw::set_column(df, label, py::none());
}

py::object intraday_data(const py::dict& data, const py::object& symbol) {
    return tw::readers::guarded(M, "Error parsing intraday data: ", [&]() -> py::object {
        if (!data.contains("data")) return py::none();
        py::object rows = data["data"];
        py::object df;
        if (is_list_of(rows, 1)) {
            py::object first = rows[py::int_(0)];
            if (!is_list_of(first, 3)) return py::none();
            df = pd().attr("DataFrame")(padded(rows, 3), py::arg("columns") = labels({"TIMESTAMP", "PRICE", "VOLUME"}));
            tw::set_column(df, "DATETIME", karachi_times(df[py::str("TIMESTAMP")]));
            df = df.attr("set_index")("DATETIME").attr("drop")(py::arg("columns") = "TIMESTAMP");
        } else {
            df = tw::readers::frame(M, rows);
            add_missing(df, {"TIMESTAMP", "PRICE", "VOLUME"});
            tw::set_column(df, "DATETIME", karachi_times(df[py::str("TIMESTAMP")]));
            df = df.attr("set_index")("DATETIME");
        }
        tw::set_column(df, "SYMBOL", symbol);
        df = df.attr("sort_index")();
        // Trading hours, both ends included; a table the cut cannot read
        // goes on whole.
        return tw::on_error([&] { return py::object(df.attr("between_time")(kSessionOpen, kSessionClose)); },
                            [&](const py::error_already_set&) { return df; });
    });
}

// The epoch unit of the feed, from its first time value read as a number; a
// value that reads as no number counts as seconds.
const char* epoch_unit(const py::object& first_time) {
    py::object ms = tw::or_none([&]() -> py::object {
        double t = py::cast<double>(py::module_::import("builtins").attr("float")(first_time));
        return py::bool_(t > kMillisecondEpochs);
    });
    return !ms.is_none() && ms.cast<bool>() ? "ms" : "s";
}

// Daily rows [time, close, volume, open]: the fourth field is the open. A row
// without it (three fields) takes its close as the open. The feed has no
// high and no low: both stay missing.
py::object daily_rows(const py::list& rows) {
    size_t widest = 0;
    for (py::handle row : rows)
        if (PyList_Check(row.ptr())) widest = std::max(widest, static_cast<size_t>(py::len(row)));
    py::object DataFrame = pd().attr("DataFrame");
    py::object df;
    if (widest == 3) {
        df = DataFrame(padded(rows, 3), py::arg("columns") = labels({"TIMESTAMP", "CLOSE", "VOLUME"}));
        tw::set_column(df, "OPEN", df[py::str("CLOSE")].attr("copy")());
    } else {
        df = DataFrame(padded(rows, 4), py::arg("columns") = labels({"TIMESTAMP", "CLOSE", "VOLUME", "OPEN"}));
        py::list without_open;
        bool any = false;
        for (py::handle row : rows) {
            bool short_row = PyList_Check(row.ptr()) && py::len(row) < 4;
            any = any || short_row;
            without_open.append(py::bool_(short_row));
        }
        if (any) {
            py::object keep = py::module_::import("numpy").attr("logical_not")(without_open);
            tw::set_column(df, "OPEN", df[py::str("OPEN")].attr("where")(keep, df[py::str("CLOSE")]));
        }
    }
    const char* unit = epoch_unit(rows[0][py::int_(0)]);
    tw::set_column(df, "DATE", epoch_times(df[py::str("TIMESTAMP")], unit, false));
    df = df.attr("set_index")("DATE");
    return df.attr("reindex")(py::arg("columns") = labels({"OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"}));
}

py::object historical_data(const py::dict& data, const py::object& symbol) {
    return tw::or_none([&]() -> py::object {
        if (!data.contains("data")) return py::none();
        py::object rows = data["data"];
        py::object df;
        if (is_list_of(rows, 1)) {
            if (!is_list_of(rows[py::int_(0)], 3)) return py::none();
            df = daily_rows(rows);
        } else {
            df = tw::readers::frame(M, rows);
            add_missing(df, {"DATE", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"});
            tw::set_column(df, "DATE", pd().attr("to_datetime")(df[py::str("DATE")]));
            df = df.attr("set_index")("DATE");
        }
        tw::set_column(df, "SYMBOL", symbol);
        return df.attr("sort_index")();
    });
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kIntradayDoc =
    "Return a symbol's intraday ticks: PRICE and VOLUME (nullable integers) indexed by \"Timestamp\"\n"
    "(UTC date-times, in feed order); the records when format is \"json\". None when the symbol is\n"
    "invalid, the feed has no ticks or anything fails. The feed is cached for 60 seconds;\n"
    "show_progress has no effect.";

const char* kHistoryDoc =
    "Return a symbol's end-of-day series cut to period (\"1d\", \"5d\", \"1mo\", \"3mo\", \"6mo\", \"1y\",\n"
    "\"2y\", \"5y\"): CLOSE, VOLUME (nullable integers) and OPEN indexed by \"Timestamp\"; the records\n"
    "when format is \"json\". When the period holds no row, the window of the same length ending at\n"
    "the last row is kept. None when the symbol is invalid, the feed has no rows or anything fails.\n"
    "The feed is cached for an hour; show_progress has no effect.";

const char* kIntradayDataDoc =
    "Read an intraday feed ({\"data\": [[epoch seconds, price, volume], ...]}) into PRICE, VOLUME and\n"
    "SYMBOL indexed by \"DATETIME\" (Karachi wall-clock time, ascending), keeping the ticks from 09:15\n"
    "to 16:00. None when there is no \"data\" member, its rows are not lists of three fields, or the\n"
    "feed cannot be read (logged).";

const char* kHistoricalDataDoc =
    "Read an end-of-day feed ({\"data\": [[epoch, close, volume, open], ...]}, epochs in seconds or\n"
    "milliseconds) into OPEN, HIGH, LOW, CLOSE, VOLUME and SYMBOL indexed by \"DATE\" (ascending).\n"
    "The feed has no high and no low: both stay missing; rows of three fields take their close as\n"
    "the open. None when there is no \"data\" member or the feed cannot be read; period is not used.";

}  // namespace

PYBIND11_MODULE(timeseries, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Intraday and end-of-day time series of one symbol.";

    M.import_module("pd", "pandas");
    tw::guarded_logger(m);
    M.import_from("tarnwick.core.fetchers", {"fetch_json"});
    M.import_from("tarnwick.core.parsers", {"parse_timeseries_intraday_json", "parse_timeseries_eod_json"});
    M.import_from("tarnwick.endpoints.constants", {"get_timeseries_intraday_url", "get_timeseries_eod_url"});
    M.import_from("tarnwick.core.utils", {"beautify_dataframe", "format_period", "validate_symbol"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});

    auto symbol = [] { return tw::req("symbol", Kind::Str); };
    auto progress = [] { return tw::opt("show_progress", Kind::Bool, py::bool_(false)); };

    tw::def_road(m, M, "get_intraday", {symbol(), tw::road::format(), progress()}, kIntradayDoc,
                 tw::Road()
                     .values({"sym"})
                     .check(validated)
                     .fetch("fetch_json", tw::road::built("get_timeseries_intraday_url", "sym"), kTimeout,
                            kIntradayTtl)
                     .parse("parse_timeseries_intraday_json")
                     .beautify());
    tw::def_road(m, M, "get_history",
                 {symbol(), tw::opt("period", Kind::Str, py::str("1y")), tw::road::format(), progress()},
                 kHistoryDoc,
                 tw::Road()
                     .values({"sym"})
                     .check(validated)
                     .fetch("fetch_json", tw::road::built("get_timeseries_eod_url", "sym"), kTimeout, kEodTtl)
                     .parse("parse_timeseries_eod_json")
                     .shape(period_step)
                     .beautify());

    tw::def(m, "_parse_intraday_data", {tw::req("data", Kind::Dict), tw::req("symbol", Kind::Str)},
            kIntradayDataDoc, [](const tw::Args& a) { return intraday_data(a[0], a[1]); });
    tw::def(m, "_parse_historical_data",
            {tw::req("data", Kind::Dict), tw::req("symbol", Kind::Str), tw::req("period", Kind::Str)},
            kHistoricalDataDoc, [](const tw::Args& a) { return historical_data(a[0], a[1]); });
}
