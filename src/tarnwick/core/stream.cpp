// DOVStream: the portal's quote table (15 minutes behind the market) polled
// on a background thread, each poll's rows for the stream's symbols handed to
// a callback.
//
// One subscription is one daemon worker (a threading.Thread) and one stop
// signal of its own (a threading.Event). The worker polls at once, then
// sleeps the interval in slices of at most a second, waking early when its
// signal is set, and polls again while the stream runs and its own signal is
// clear. So after stop() and a new subscribe(), an earlier worker still busy
// with a slow fetch delivers at most the update it holds and never polls
// again, and only one worker polls.
//
// The running flag is guarded by the stream's lock (a threading.Lock, so a
// thread waiting for it never holds the GIL). subscribe() starts its worker
// before it lets the lock go, so stop() never meets a worker that has not
// started. A worker that ends by any road clears the flag, unless a newer
// subscription owns it by then. stop() from inside the callback does not wait
// for its own thread; its wait is bounded by what the platform accepts.
//
// Lines go to sys.stdout through print(); nothing is logged.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

void print(const py::object& line) { py::module_::import("builtins").attr("print")(line); }

py::object joined(const py::object& symbols) { return py::str(", ").attr("join")(symbols); }

// The current UTC time as ISO 8601 text without a zone.
py::object now() {
    py::object dt = M.get("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("replace")(py::arg("tzinfo") =
                                                                                              py::none())
        .attr("isoformat")();
}

// The keys every update begins with.
py::dict update_head(const py::object& self, py::object data) {
    py::dict u;
    u["timestamp"] = now();
    u["delayed"] = true;
    u["delay_minutes"] = 15;
    u["data"] = std::move(data);
    u["symbols"] = self.attr("symbols");
    return u;
}

py::dict error_update(const py::object& self, const py::object& message) {
    py::dict u = update_head(self, M.get("pd").attr("DataFrame")());
    u["error"] = message;
    return u;
}

// ---- construction --------------------------------------------------------------------

py::object init(const tw::Args& a) {
    py::object self = a[0], given = a[1];
    if (PyUnicode_Check(given.ptr())) {
        py::list one;
        one.append(given);
        given = one;
    }
    py::list symbols;
    for (py::handle item : given) {
        py::object text = PyUnicode_CheckExact(item.ptr()) ? py::reinterpret_borrow<py::object>(item) : py::str(item);
        symbols.append(text.attr("upper")());
    }
    py::setattr(self, "symbols", symbols);
    py::setattr(self, "interval", a[2]);
    py::setattr(self, "running", py::bool_(false));
    py::setattr(self, "_thread", py::none());
    py::setattr(self, "_lock", M.get("threading").attr("Lock")());
    py::setattr(self, "_stop_signal", py::none());
    return py::none();
}

// ---- one poll ----------------------------------------------------------------------------

py::object fetch_data(const py::object& self) {
    return tw::on_error(
        [&]() -> py::object {
            py::object getter = py::module_::import("tarnwick.endpoints.quotewall").attr("get_quotewall");
            py::object market = getter(py::arg("format") = "dataframe");
            if (market.is_none() || py::len(market.attr("index")) == 0)
                return error_update(self, py::str("Market watch data unavailable"));

            py::object pd = M.get("pd");
            py::object filtered = market[market.attr("index").attr("isin")(self.attr("symbols"))];
            py::set found(filtered.attr("index"));
            py::object missing = py::set(self.attr("symbols")).attr("difference")(found);
            py::list missing_list;
            if (py::len(missing) > 0) {
                missing_list = py::list(missing);
                // Rows of missing values with the quote table's own column types.
                py::object blank = market.attr("iloc")[py::slice(0, 0, 1)].attr("reindex")(missing_list);
                if (py::len(filtered.attr("index")) > 0) {
                    py::list parts;
                    parts.append(filtered);
                    parts.append(blank);
                    filtered = pd.attr("concat")(parts);
                } else {
                    filtered = blank;
                }
            }
            py::dict u = update_head(self, filtered);
            u["available_symbols"] = py::list(found);
            u["missing_symbols"] = missing_list;
            return std::move(u);
        },
        [&](const py::error_already_set& e) -> py::object { return error_update(self, py::str(e.value())); });
}

// ---- the worker ----------------------------------------------------------------------------

// The worker may go on: the stream runs and this subscription was not stopped.
bool polling(const py::object& self, const py::object& signal) {
    return truth(self.attr("running")) && !truth(signal.attr("is_set")());
}

void sleep_phase(const py::object& self, const py::object& signal) {
    py::object slept = py::int_(0);
    while (slept < self.attr("interval") && polling(self, signal)) {
        py::object left = py::object(self.attr("interval")) - slept;
        py::object slice = left < py::int_(1) ? left : py::object(py::int_(1));
        signal.attr("wait")(slice);  // releases the GIL; a stop wakes it
        slept = slept + py::int_(1);
    }
}

void loop_body(const py::object& self, const py::object& callback, const py::object& signal) {
    while (polling(self, signal)) {
        tw::on_error(
            [&]() -> py::object {
                py::object update = self.attr("_fetch_data")();
                callback(update);
                return py::none();
            },
            [&](const py::error_already_set& e) -> py::object {
                callback(error_update(self, py::str("Callback error: ") + py::str(e.value())));
                return py::none();
            });
        sleep_phase(self, signal);
    }
}

// The worker has ended: its subscription no longer runs, unless a newer one
// owns the flag by now.
void finish(const py::object& self, const py::object& signal) {
    tw::Held held(self.attr("_lock"));
    if (py::object(self.attr("_stop_signal")).is(signal)) py::setattr(self, "running", py::bool_(false));
}

void run_worker(const py::object& self, const py::object& callback, const py::object& signal) {
    try {
        loop_body(self, callback, signal);
    } catch (...) {
        try {
            finish(self, signal);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("ending a stream worker");
        }
        throw;
    }
    finish(self, signal);
}

// ---- lifecycle -------------------------------------------------------------------------------

py::object subscribe(const tw::Args& a) {
    py::object self = a[0], callback = a[1];
    if (!PyCallable_Check(callback.ptr())) tw::raise_arg_type("callback", "callable", callback);
    py::object signal = M.get("threading").attr("Event")();
    // The worker is made, stored and started under the lock, so a stop() on
    // another thread finds either no subscription or a started worker to wait
    // for. Starting returns once the thread runs, before it polls; the worker
    // takes the lock only when it ends.
    tw::Held held(self.attr("_lock"));
    if (truth(self.attr("running")))
        tw::raise(PyExc_RuntimeError, "Stream is already running. Call stop() before subscribing again.");
    py::setattr(self, "running", py::bool_(true));
    py::setattr(self, "_stop_signal", signal);
    py::object previous = self.attr("_thread");
    try {
        print(py::str("Subscribed to ") + joined(self.attr("symbols")) +
              py::str(" (15-min delayed feed, polling every ") + py::str(self.attr("interval")) + py::str("s)..."));
        py::object target = py::cpp_function(
            [self, callback, signal]() {
                run_worker(self, callback, signal);
                return py::none();
            },
            py::name("_loop"));
        py::object worker = M.get("threading").attr("Thread")(py::arg("target") = target, py::arg("daemon") = true);
        py::setattr(self, "_thread", worker);
        worker.attr("start")();
    } catch (...) {
        // No worker runs for this subscription: the stream is idle again.
        signal.attr("set")();
        py::setattr(self, "running", py::bool_(false));
        py::setattr(self, "_thread", previous);
        throw;
    }
    return py::none();
}

// How long stop() waits for the worker: interval + 5 seconds, within what a
// lock's time-out accepts (threading.TIMEOUT_MAX); a NaN interval, which skips
// the sleep, waits as an interval of 0 does.
py::object stop_wait(const py::object& self) {
    py::object wait = py::object(self.attr("interval")) + py::int_(5);
    py::object most = M.get("threading").attr("TIMEOUT_MAX");
    if (wait > most) return most;
    if (wait < py::int_(0)) return py::int_(0);
    if (!(wait >= py::int_(0))) return py::int_(5);  // NaN
    return wait;
}

py::object stop(const py::object& self) {
    py::object worker;
    {
        tw::Held held(self.attr("_lock"));
        if (!truth(self.attr("running"))) return py::none();
        py::setattr(self, "running", py::bool_(false));
        py::object signal = self.attr("_stop_signal");
        if (!signal.is_none()) signal.attr("set")();
        worker = self.attr("_thread");
    }
    py::object current = M.get("threading").attr("current_thread")();
    if (!worker.is_none() && !worker.is(current)) worker.attr("join")(py::arg("timeout") = stop_wait(self));
    print(py::str("Stream stopped for ") + joined(self.attr("symbols")));
    return py::none();
}

py::object is_running(const py::object& self) {
    tw::Held held(self.attr("_lock"));
    return self.attr("running");
}

const char* kClassDoc =
    "A simulated live feed of the portal's quote table (15 minutes delayed): a background thread\n"
    "polls the table every `interval` seconds and hands each poll's rows for `symbols` to the\n"
    "subscriber's callback.";
const char* kInitDoc = "symbols: one symbol (text) or an iterable of symbols; interval: seconds between polls.";
const char* kFetchDoc =
    "Poll the quote table once: the update dict for the stream's symbols (missing symbols get a\n"
    "row of missing values), or an update with \"error\" when the table is unavailable.";
const char* kSubscribeDoc =
    "Start polling on a daemon thread; callback(update) runs on that thread after every poll.\n"
    "RuntimeError when the stream is already running.";
const char* kStopDoc = "Stop polling and wait (at most interval + 5 s) for the worker to end.";
const char* kIsRunningDoc = "True while the stream runs.";

}  // namespace

PYBIND11_MODULE(stream, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "DOVStream: the delayed quote table polled on a background thread.";

    M.import_module("time", "time");
    M.import_module("threading", "threading");
    M.import_module("datetime", "datetime");
    M.import_module("pd", "pandas");

    py::object cls = tw::plain_class(m, "DOVStream", kClassDoc);
    auto self = [] { return tw::req("self", Kind::Any); };
    tw::add_method(cls, "__init__",
                   {self(), tw::req("symbols", Kind::Any), tw::opt("interval", Kind::IntNamed, py::int_(15))}, kInitDoc,
                   init);
    tw::add_method(cls, "_fetch_data", {self()}, kFetchDoc, [](const tw::Args& a) { return fetch_data(a[0]); });
    tw::add_method(cls, "subscribe", {self(), tw::req("callback", Kind::Any)}, kSubscribeDoc, subscribe);
    tw::add_method(cls, "stop", {self()}, kStopDoc, [](const tw::Args& a) { return stop(a[0]); });
    tw::add_method(cls, "is_running", {self()}, kIsRunningDoc, [](const tw::Args& a) { return is_running(a[0]); });
    m.attr("DOVStream") = cls;
}
