// The shared road to the portal: one HTTP session, request spacing, an
// optional response cache, and transport failures raised as the package's
// own error kinds. Fetches raw data only (page text or decoded JSON). Bodies
// are read in pieces and counted once decoded: one larger than
// _MAX_RESPONSE_BYTES ends the request as a transport failure would.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

// Browser-like headers sent with every request of the session, in order.
// The Referer (the portal root) is added from the current base address.
const char* const kHeaders[][2] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "gzip, deflate"},
    {"DNT", "1"},
    {"Connection", "close"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Referer", nullptr},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "same-origin"},
};

py::object build_session() {
    py::object requests = M.get("requests");
    py::object session = requests.attr("Session")();
    py::object adapter = M.get("HTTPAdapter")(py::arg("max_retries") = 0, py::arg("pool_connections") = 10,
                                              py::arg("pool_maxsize") = 10);
    session.attr("mount")("http://", adapter);
    session.attr("mount")("https://", adapter);
    py::dict headers;
    for (const auto& h : kHeaders) {
        if (h[1]) {
            headers[h[0]] = h[1];
        } else {
            py::object base = M.get("_constants").attr("PORTAL_BASE_URL");
            std::string root = tw::to_text(base);
            while (!root.empty() && root.back() == '/') root.pop_back();
            headers[h[0]] = tw::text(root + "/");
        }
    }
    session.attr("headers").attr("update")(headers);
    return session;
}

py::object get_session() {
    py::object current = M.get("_SESSION");
    if (!current.is_none()) return current;
    tw::Held guard(M.get("_SESSION_LOCK"));
    current = M.get("_SESSION");  // another thread may have built it meanwhile
    if (!current.is_none()) return current;
    py::object session = build_session();
    M.set("_SESSION", session);
    return session;
}

void reset_session() {
    py::object current = M.get("_SESSION");
    if (!current.is_none()) {
        try {
            current.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    M.set("_SESSION", py::none());
}

// The locks of the spacing step and of the session's creation. A child
// process gets new ones: a lock that another thread of the parent held at the
// fork would otherwise stay held in the child for ever.
void make_locks() {
    py::object threading = py::module_::import("threading");
    M.set("_SPACING_LOCK", threading.attr("Lock")());
    M.set("_SESSION_LOCK", threading.attr("Lock")());
}

// Spacing step: request starts at least _MIN_REQUEST_INTERVAL seconds apart
// (plus up to 0.1 s of jitter when a request has to wait). Callers are
// serialised, so concurrent threads are spaced as well; the clock is
// monotonic. A last request time ahead of the clock (a reading of another
// clock, such as the wall clock) counts as a request that has just started,
// so no wait is ever longer than the interval and its jitter.
void throttle() {
    tw::Held guard(M.get("_SPACING_LOCK"));
    py::object time = M.get("time");
    py::object last = M.get("_LAST_REQUEST_TIME");
    if (!last.is_none()) {
        double elapsed = py::cast<double>(time.attr("monotonic")()) - py::cast<double>(py::float_(last));
        double interval = py::cast<double>(py::float_(M.get("_MIN_REQUEST_INTERVAL")));
        if (elapsed < 0) elapsed = 0;
        if (elapsed < interval) {
            double wait = interval - elapsed + py::cast<double>(M.get("random").attr("uniform")(0, 0.1));
            time.attr("sleep")(wait);  // releases the GIL while sleeping
        }
    }
    M.set("_LAST_REQUEST_TIME", time.attr("monotonic")());
}

bool caching(const py::object& ttl) {
    if (ttl.is_none()) return false;
    double t = py::cast<double>(ttl);
    return t != 0.0 && t > 0.0;  // None, 0, negatives and NaN switch caching off
}

enum class Style { Html, Api };

constexpr long long kMaxResponseBytes = 8LL * 1024 * 1024;

// Sends one request and reads its body, no more than _MAX_RESPONSE_BYTES of
// it once decoded; transport failures become the package's error kinds.
py::object send(Style style, const std::string& url, double timeout, const py::object* form) {
    py::object exc = M.get("requests").attr("exceptions");
    py::object response;
    long long limit = tw::readers::response_limit(M.get("_MAX_RESPONSE_BYTES"));
    const std::string past_limit = tw::readers::too_large(url, limit);
    const std::string message = style == Style::Html ? past_limit : "DOV API request failed: " + past_limit;
    try {
        py::object session = M.get("_get_session")();
        py::object error = M.get("PSXHTTPError");
        py::dict hooks = tw::readers::redirect_body_hooks(limit, error, message);
        if (form)
            response = session.attr("post")(tw::text(url), py::arg("data") = *form, py::arg("timeout") = timeout,
                                            py::arg("stream") = true, py::arg("hooks") = hooks);
        else
            response = session.attr("get")(tw::text(url), py::arg("timeout") = timeout, py::arg("stream") = true,
                                           py::arg("hooks") = hooks);
        if (!tw::readers::read_body(response, limit)) tw::raise(error, message);
    } catch (py::error_already_set& e) {
        std::string text = e.matches(PyExc_Exception) ? tw::to_text(e.value()) : std::string();
        if (e.matches(exc.attr("Timeout"))) {
            std::string msg = style == Style::Html ? text
                                                   : "DOV API request timed out after " +
                                                         tw::repr(py::float_(timeout)) + " seconds: " + url;
            tw::raise_from(e, M.get("DOVTimeoutError"), msg);
        }
        if (style == Style::Api && e.matches(exc.attr("ConnectionError"))) {
            tw::raise_from(e, M.get("PSXHTTPError"), "DOV API connection error: " + text);
        }
        if (e.matches(exc.attr("RequestException"))) {
            tw::raise_from(e, M.get("PSXHTTPError"), style == Style::Html ? text : "DOV API request failed: " + text);
        }
        throw;
    }
    long status = py::cast<long>(response.attr("status_code"));
    if (status >= 400) {
        tw::raise(M.get("PSXHTTPError"), "HTTP " + std::to_string(status) + " for " + url);
    }
    return response;
}

py::object decode_json(const py::object& response, const std::string& url) {
    try {
        return response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        tw::raise_from(e, PyExc_ValueError, "Invalid JSON response from " + url + ": " + tw::to_text(e.value()));
    }
}

// The common road of the three fetch functions.
template <class Decode>
py::object fetch(const std::string& key, const py::object& ttl, bool want_text, Decode&& decode) {
    if (caching(ttl)) {
        py::object hit = M.get("cache_get")(tw::text(key));
        if (!hit.is_none()) return want_text ? tw::expect_str(hit) : hit;
    }
    M.get("_throttle_request")();
    py::object value = decode();
    if (caching(ttl)) M.get("cache_set")(tw::text(key), value, ttl);
    return value;
}

const char* kFetchHtmlDoc =
    "Fetch a page with GET and return its text.\n\n"
    "timeout bounds the connection and each wait for data (seconds); with a positive ttl the\n"
    "text is kept in the response cache for that many seconds. Raises DOVTimeoutError on a\n"
    "time-out and PSXHTTPError on any other transport failure, a body larger than\n"
    "_MAX_RESPONSE_BYTES once decoded, or an HTTP status of 400 or more.";

const char* kFetchJsonDoc =
    "Fetch a feed with GET and return its decoded JSON value.\n\n"
    "Raises DOVTimeoutError on a time-out, PSXHTTPError on a transport failure, a body larger\n"
    "than _MAX_RESPONSE_BYTES once decoded or an HTTP status of 400 or more, and ValueError\n"
    "when the body is not JSON. A positive ttl caches the value.";

const char* kFetchPostDoc =
    "Post a form and return the answer: decoded JSON when kind is \"json\", else text.\n\n"
    "The cache key includes the sorted form pairs, so equal forms share one entry.";

}  // namespace

PYBIND11_MODULE(fetchers, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "HTTP fetching: one shared session, request spacing and an optional response cache.";

    M.import_module("requests", "requests");
    M.import_from("requests.adapters", {"HTTPAdapter"});
    M.import_from("urllib3.util.retry", {"Retry"});
    M.import_module("time", "time");
    M.import_module("random", "random");
    M.import_from("tarnwick.core.cache", {"cache_get", "cache_set"});
    M.import_from("tarnwick.core.errors", {"PSXHTTPError", "DOVTimeoutError"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    make_locks();
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { make_locks(); }, py::name("_renew_locks")));

    m.attr("_SESSION") = py::none();
    m.attr("_LAST_REQUEST_TIME") = py::none();
    m.attr("_MIN_REQUEST_INTERVAL") = 0.5;
    // The largest body read from any response, counted after content decoding:
    // 8 MiB, some 25 times the largest real page (the market page, about
    // 0.3 MB), low enough that neither a body which expands to gigabytes nor
    // a page of tens of thousands of rows (whose parse costs far more memory
    // than its text) can exhaust memory.
    m.attr("_MAX_RESPONSE_BYTES") = kMaxResponseBytes;

    tw::def(m, "_throttle_request", {}, "Wait until the next request may start.", [](const tw::Args&) {
        throttle();
        return py::object(py::none());
    });
    tw::def(m, "_reset_session", {}, "Close and forget the shared session.", [](const tw::Args&) {
        reset_session();
        return py::object(py::none());
    });
    tw::def(m, "_get_session", {}, "Return the shared session, creating it on first use.",
            [](const tw::Args&) { return get_session(); });

    tw::def(m, "fetch_html",
            {tw::req("url", Kind::Str), tw::opt("timeout", Kind::Real, py::float_(5.0)),
             tw::opt_none("ttl", Kind::Real)},
            kFetchHtmlDoc, [](const tw::Args& a) {
                std::string url = a.str(0);
                double timeout = a.real(1);
                return fetch("GET::text::" + url, a[2], true, [&] {
                    return py::object(send(Style::Html, url, timeout, nullptr).attr("text"));
                });
            });
    tw::def(m, "fetch_json",
            {tw::req("url", Kind::Str), tw::opt("timeout", Kind::Real, py::float_(5.0)),
             tw::opt_none("ttl", Kind::Real)},
            kFetchJsonDoc, [](const tw::Args& a) {
                std::string url = a.str(0);
                double timeout = a.real(1);
                return fetch("GET::json::" + url, a[2], false,
                             [&] { return decode_json(send(Style::Api, url, timeout, nullptr), url); });
            });
    tw::def(m, "fetch_post",
            {tw::req("url", Kind::Str), tw::req("data", Kind::Dict), tw::opt("timeout", Kind::Real, py::float_(5.0)),
             tw::opt_none("ttl", Kind::Real), tw::opt("kind", Kind::Str, py::str("text"))},
            kFetchPostDoc, [](const tw::Args& a) {
                std::string url = a.str(0);
                py::object form = a[1];
                double timeout = a.real(2);
                std::string kind = a.str(4);
                py::object pairs = py::module_::import("builtins").attr("sorted")(form.attr("items")());
                std::string key = "POST::" + kind + "::" + url + "::" + tw::repr(pairs);
                return fetch(key, a[3], false, [&] {
                    py::object response = send(Style::Api, url, timeout, &form);
                    if (kind == "json") return decode_json(response, url);
                    return py::object(response.attr("text"));
                });
            });
}
