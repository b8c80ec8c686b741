// Full daily prices (OPEN, HIGH, LOW, CLOSE, VOLUME) of a symbol, from the
// portal's historical form, which answers one calendar month per post.
//
// get_historical_data posts every month the requested dates touch on a
// thread pool (concurrent.futures, max_workers threads; each post still waits
// its turn in the shared request spacing), combines the months, keeps the
// rows from the start date through the end date and returns them indexed by
// "TIME". get_multiple_symbols does the same for several symbols, one after
// another, under a ("Symbol", "TIME") index. The tables keep these labels:
// they are never normalised and have no JSON form.
//
// A month whose post or page fails is logged and counts as a month without
// rows; only when no month yields a row does the download raise.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"
#include "tarnwick_common/text.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::say;

namespace {

tw::Module M;

// Columns of the historical table in page order; a data row has at least
// this many cells.
const char* const kHeaders[] = {"TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"};
constexpr size_t kCells = sizeof(kHeaders) / sizeof(kHeaders[0]);

constexpr double kPostTimeout = 30.0;
constexpr long kDefaultSpanDays = 30;

py::object pd() { return M.get("pd"); }
py::object empty_table() { return pd().attr("DataFrame")(); }
std::string text(py::handle o) { return tw::to_text(o); }

py::object compare(const py::object& a, const py::object& b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// One month

py::object month_starts(const py::object& start, const py::object& end) {
    py::object date = M.get("date");
    py::object current = date(start.attr("year"), start.attr("month"), 1);
    py::object last = date(end.attr("year"), end.attr("month"), 1);
    long year = py::cast<long>(current.attr("year")), month = py::cast<long>(current.attr("month"));
    long last_year = py::cast<long>(last.attr("year")), last_month = py::cast<long>(last.attr("month"));
    py::list out;
    while (year < last_year || (year == last_year && month <= last_month)) {
        out.append(date(year, month, 1));
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return out;
}

py::object html_table(const py::object& soup) {
    py::list rows = soup.attr("select")("tr");
    if (rows.empty()) return empty_table();
    py::list records;
    for (py::handle row : rows) {
        // A parsed element's own search looks below it only; a CSS search
        // from an element climbs to the root first, a cost of the page's
        // depth for every row.
        py::list cells = row.attr(tw::readers::is_parsed_tag(row) ? "find_all" : "select")("td");
        if (cells.size() < kCells) continue;
        py::dict record;
        for (size_t i = 0; i < kCells; ++i) record[kHeaders[i]] = cells[i].attr("get_text")(py::arg("strip") = true);
        records.append(record);
    }
    if (records.empty()) return empty_table();
    py::list columns;
    for (const char* h : kHeaders) columns.append(py::str(h));
    py::object df = pd().attr("DataFrame")(records, py::arg("columns") = columns);
    tw::set_column(df, "TIME", pd().attr("to_datetime")(df[py::str("TIME")], py::arg("errors") = "coerce"));
    df = df.attr("set_index")("TIME").attr("sort_index")();
    for (size_t i = 1; i < kCells; ++i)
        tw::set_column(df, kHeaders[i], tw::readers::numeric(M, df, kHeaders[i], {","}));
    return df;
}

py::object download_month(const py::object& symbol, const py::object& date) {
    py::dict form;
    form["month"] = date.attr("month");
    form["year"] = date.attr("year");
    form["symbol"] = symbol;
    std::string when = text(symbol) + " for " + text(form["month"]) + "/" + text(form["year"]) + ": ";
    return tw::on_error(
        [&]() -> py::object {
            py::object page = M.get("fetch_post")(M.get("_constants").attr("HISTORICAL_URL"), py::arg("data") = form,
                                                  py::arg("kind") = "text", py::arg("timeout") = kPostTimeout,
                                                  py::arg("ttl") = py::none());
            py::object soup = tw::markup::soup(M, page);
            return M.get("_parse_html_table")(soup);
        },
        [&](const py::error_already_set& e) -> py::object {
            bool http = e.matches(M.get("PSXHTTPError"));
            std::string kind = http ? "HTTP error fetching " : "Error fetching ";
            say(M, "warning", kind + when + tw::error_text(e));
            return empty_table();
        });
}

// ---------------------------------------------------------------------------
// The download

// A date argument: None gives `fallback()`, a text is read as "%Y-%m-%d",
// and a value with a calendar day (a date, a date-time, a Timestamp) is used
// as it is. Anything else (a number, a truth value, bytes, a list) is refused
// here, naming the argument, rather than failing later on a missing `year`.
template <class Fallback>
py::object resolve_date(const char* name, const py::object& value, Fallback&& fallback) {
    if (value.is_none()) return fallback();
    if (PyUnicode_Check(value.ptr()))
        return M.get("datetime").attr("strptime")(value, "%Y-%m-%d").attr("date")();
    for (const char* part : {"year", "month", "day"})
        if (!py::hasattr(value, part))
            tw::raise(PyExc_TypeError, std::string("Argument '") + name +
                                           "' must be a date or a 'YYYY-MM-DD' text, not " + tw::type_name(value));
    return value;
}

// The calendar day of a date, a date-time or a timestamp.
py::object calendar_day(const py::object& value) {
    return M.get("date")(value.attr("year"), value.attr("month"), value.attr("day"));
}

// The rows dated from `first` through `last` (calendar days, both included);
// rows without a readable date go.
py::object within_days(const py::object& df, const py::object& first, const py::object& last) {
    if (tw::road::is_empty(df)) return df;
    py::object times = pd().attr("to_datetime")(df.attr("index"), py::arg("errors") = "coerce");
    if (!py::getattr(times, "tz", py::none()).is_none()) times = times.attr("tz_localize")(py::none());
    py::object days = times.attr("normalize")();
    py::object Timestamp = pd().attr("Timestamp");
    py::object mask = compare(days, Timestamp(first), Py_GE) & compare(days, Timestamp(last), Py_LE);
    return df[mask];
}

// Shuts the pool down when the gathering ends, also on an error: every
// submitted month runs to its end first.
class Pool {
public:
    explicit Pool(const py::object& workers)
        : pool_(M.get("ThreadPoolExecutor")(py::arg("max_workers") = workers)) {}
    ~Pool() {
        if (closed_) return;
        try {
            close();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing the download pool");
        } catch (...) {
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    py::object submit(const py::object& fn, const py::object& a, const py::object& b) {
        return pool_.attr("submit")(fn, a, b);
    }
    void close() {
        closed_ = true;
        pool_.attr("shutdown")(py::arg("wait") = true);
    }

private:
    py::object pool_;
    bool closed_ = false;
};

py::object historical_data(const tw::Args& a) {
    py::object symbol = a[0];
    py::object end = resolve_date("end_date", a[2], [] { return py::object(M.get("date").attr("today")()); });
    py::object start = resolve_date(
        "start_date", a[1], [&] { return py::object(end - M.get("timedelta")(py::arg("days") = kDefaultSpanDays)); });
    py::object first_day = calendar_day(start), last_day = calendar_day(end);
    std::string sym = text(symbol);

    // A start after the end (even within one month) is an empty range.
    bool backwards = compare(first_day, last_day, Py_GT).cast<bool>();
    py::list months = backwards ? py::list() : py::list(M.get("_generate_date_range")(start, end));
    if (months.empty()) {
        say(M, "warning", "No date range generated for " + sym);
        return empty_table();
    }
    say(M, "info", "Fetching historical data for " + sym + " (" + std::to_string(months.size()) + " months)");

    py::list results;
    {
        Pool pool(a[3]);
        py::object download = M.get("_download_data");
        py::dict tasks;
        for (py::handle month : months)
            tasks[pool.submit(download, symbol, py::reinterpret_borrow<py::object>(month))] = month;
        py::object finished = M.get("as_completed")(tasks);
        if (a.truth(4))
            finished = M.get("tqdm")(finished, py::arg("total") = months.size(),
                                     py::arg("desc") = tw::text(sym + " months"));
        for (py::handle task : finished) {
            py::object table = task.attr("result")();
            if (!tw::road::is_empty(table)) results.append(table);
        }
        pool.close();
    }

    py::object combined = within_days(M.get("_preprocess_data")(results), first_day, last_day);
    if (tw::road::is_empty(combined)) {
        tw::raise(M.get("DOVNotFoundError"), "No historical data found for " + sym);
    }
    say(M, "info", "Successfully fetched " + std::to_string(tw::road::rows(combined)) + " rows for " + sym);
    return combined;
}

py::object preprocess(const py::object& data) {
    py::list kept;
    for (py::handle table : data)
        if (!tw::road::is_empty(table)) kept.append(table);
    if (kept.empty()) return empty_table();
    py::object df = pd().attr("concat")(kept);
    py::object repeated = df.attr("index").attr("duplicated")(py::arg("keep") = "last");
    df = df[repeated.attr("__invert__")()];
    return df.attr("sort_index")();
}

py::object multiple_symbols(const tw::Args& a) {
    py::object symbols = a[0];
    py::list tables, failed;
    py::object walk = symbols;
    if (a.truth(4)) walk = M.get("tqdm")(symbols, py::arg("desc") = "Fetching symbols");
    for (py::handle item : walk) {
        py::object symbol = py::reinterpret_borrow<py::object>(item);
        tw::on_error(
            [&]() -> py::object {
                py::object df =
                    M.get("get_historical_data")(symbol, a[1], a[2], a[3], py::arg("show_progress") = false);
                if (tw::road::is_empty(df)) return py::none();
                tw::set_column(df, "Symbol", symbol);
                df = df.attr("set_index")("Symbol", py::arg("append") = true).attr("swaplevel")(0, 1);
                tables.append(df);
                return py::none();
            },
            [&](const py::error_already_set& e) -> py::object {
                failed.append(symbol);
                say(M, "warning", "Error fetching data for " + text(symbol) + ": " + tw::error_text(e));
                return py::none();
            });
    }
    if (!failed.empty() && a.truth(4)) {
        std::string line = "\n\u26a0\ufe0f  " + std::to_string(failed.size()) + " symbol(s) failed: ";
        py::module_::import("builtins").attr("print")(tw::text(line + tw::repr(failed)));
    }
    if (tables.empty()) return empty_table();
    return pd().attr("concat")(tables).attr("sort_index")();
}

// ---------------------------------------------------------------------------
// Docstrings

const char* kHistoricalDoc =
    "Return a symbol's daily prices from start_date through end_date (\"%Y-%m-%d\" texts or dates;\n"
    "by default the last 30 days): OPEN, HIGH, LOW, CLOSE, VOLUME indexed by \"TIME\", one row per\n"
    "trading day, ascending. Each calendar month is one form post; the posts run on max_workers\n"
    "threads, with a progress bar per month when show_progress is true. A month that fails is left\n"
    "out (with a warning). Returns an empty table when start_date lies after end_date; raises\n"
    "DOVNotFoundError when no row comes back, ValueError for a date text of another form and\n"
    "TypeError for a date that is neither text nor a date.";

const char* kMultipleDoc =
    "Return the daily prices of several symbols, fetched one symbol after another, indexed by\n"
    "(\"Symbol\", \"TIME\") and sorted. A symbol that fails is left out with a warning (and, when\n"
    "show_progress is true, named in a line printed after the loop); an empty table when no symbol\n"
    "yields rows.";

const char* kRangeDoc =
    "Return the first day of every month from start's month through end's month (dates,\n"
    "ascending); empty when start's month lies after end's month.";

const char* kDownloadDoc =
    "Post the historical form for symbol and date's month and return that month's table; an\n"
    "empty table (after a warning) when the post or the page fails, or when the page has no rows.";

const char* kTableDoc =
    "Read the historical page's rows (six cells or more: date, open, high, low, close, volume)\n"
    "into OPEN, HIGH, LOW, CLOSE, VOLUME indexed by \"TIME\" (ascending, unreadable dates last);\n"
    "an empty table when there is no such row.";

const char* kPreprocessDoc =
    "Stack monthly tables (empty ones left out), keep the last row of each date and sort by date.";

const char* kTqdmDoc = "Stand-in for the progress bar: returns x unchanged.";

}  // namespace

PYBIND11_MODULE(historical, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Daily price history of one or several symbols, month by month from the historical form.";

    M.import_module("pd", "pandas");
    M.import_from("datetime", {"date", "datetime", "timedelta"});
    M.import_from("concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_from("tarnwick.core.fetchers", {"fetch_post"});
    M.import_from("tarnwick.core.errors", {"PSXHTTPError", "DOVNotFoundError"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    tw::guarded_logger(m);
    try {
        M.import_from("tqdm", {"tqdm"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.def("tqdm", [](py::object x, py::kwargs) { return x; }, py::arg("x"), kTqdmDoc);
    }
    py::list headers;
    for (const char* h : kHeaders) headers.append(py::str(h));
    m.attr("HEADERS") = headers;

    auto params = [](tw::Param first) {
        return std::vector<tw::Param>{std::move(first), tw::opt_none("start_date", Kind::Any),
                                      tw::opt_none("end_date", Kind::Any),
                                      tw::opt("max_workers", Kind::IntNamed, py::int_(5)),
                                      tw::opt("show_progress", Kind::Bool, py::bool_(true))};
    };

    tw::def(m, "get_historical_data", params(tw::req("symbol", Kind::Str)), kHistoricalDoc, historical_data);
    tw::def(m, "get_multiple_symbols", params(tw::req("symbols", Kind::List)), kMultipleDoc, multiple_symbols);
    tw::def(m, "_generate_date_range", {tw::req("start", Kind::Any), tw::req("end", Kind::Any)}, kRangeDoc,
            [](const tw::Args& a) { return month_starts(a[0], a[1]); });
    tw::def(m, "_download_data", {tw::req("symbol", Kind::Str), tw::req("date", Kind::Any)}, kDownloadDoc,
            [](const tw::Args& a) { return download_month(a[0], a[1]); });
    tw::def(m, "_parse_html_table", {tw::req("soup", Kind::Any)}, kTableDoc,
            [](const tw::Args& a) { return html_table(a[0]); });
    tw::def(m, "_preprocess_data", {tw::req("data", Kind::Any)}, kPreprocessDoc,
            [](const tw::Args& a) { return preprocess(a[0]); });
}
