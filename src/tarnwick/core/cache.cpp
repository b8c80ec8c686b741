// The response cache: values kept for a lifetime given per entry.
//
// Every operation runs with the GIL held and never calls back into Python
// while the table is being changed (a replaced or expired value is released
// only after the table is consistent), so concurrent callers are safe.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <string>
#include <unordered_map>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    py::object value;
    Clock::time_point expires;
};

// Never destroyed: values must not be released after the interpreter ends.
auto& store = *new std::unordered_map<std::string, Entry>();
size_t sets_since_purge = 0;
tw::Module M;

Clock::time_point expiry_after(double seconds) {
    if (std::isinf(seconds)) return Clock::time_point::max();
    auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto now = Clock::now();
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

py::object get(const std::string& key) {
    auto it = store.find(key);
    if (it == store.end()) return py::none();
    if (Clock::now() >= it->second.expires) {
        py::object old = std::move(it->second.value);
        store.erase(it);
        return py::none();  // `old` is released after the table is consistent
    }
    return it->second.value;
}

void purge_expired(std::vector<py::object>& released) {
    auto now = Clock::now();
    for (auto it = store.begin(); it != store.end();) {
        if (now >= it->second.expires) {
            released.push_back(std::move(it->second.value));
            it = store.erase(it);
        } else {
            ++it;
        }
    }
}

void set(const std::string& key, py::object value, double ttl) {
    if (!(ttl > 0)) throw py::value_error("ttl must be a positive number of seconds");
    std::vector<py::object> released;
    if (++sets_since_purge >= 256) {
        sets_since_purge = 0;
        purge_expired(released);
    }
    Entry& e = store[key];
    released.push_back(std::move(e.value));
    e.value = std::move(value);
    e.expires = expiry_after(ttl);
}

double listings_ttl() { return py::cast<double>(py::float_(M.get("LISTINGS_TTL"))); }

void def_listing(py::module_& m, const char* what) {
    std::string getter = std::string("get_cached_") + what;
    std::string setter = std::string("set_cached_") + what;
    std::string key = std::string("listings::") + what;
    std::string gdoc = "Return the stored " + std::string(what) + " table, or None when there is none or it has expired.";
    std::string sdoc = "Store the " + std::string(what) + " table for LISTINGS_TTL seconds.";
    // pybind11 copies names and docstrings, so temporaries are fine here.
    tw::def(m, getter.c_str(), {}, gdoc.c_str(), [key](const tw::Args&) { return get(key); });
    tw::def(m, setter.c_str(), {tw::req("table", Kind::Any)}, sdoc.c_str(), [key](const tw::Args& a) {
        set(key, a[0], listings_ttl());
        return py::object(py::none());
    });
}

}  // namespace

PYBIND11_MODULE(cache, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "Process-wide response cache with a lifetime per entry.";
    m.attr("LISTINGS_TTL") = 3600.0;

    tw::def(m, "cache_get", {tw::req("key", Kind::Str)},
            "Return the value stored under key, or None when it is absent or expired.",
            [](const tw::Args& a) { return get(a.str(0)); });
    tw::def(m, "cache_set", {tw::req("key", Kind::Str), tw::req("value", Kind::Any), tw::req("ttl", Kind::Real)},
            "Store value under key for ttl seconds (a positive number).", [](const tw::Args& a) {
                set(a.str(0), a[1], a.real(2));
                return py::object(py::none());
            });
    tw::def(m, "cache_clear", {}, "Remove every stored value.", [](const tw::Args&) {
        std::unordered_map<std::string, Entry> old;
        old.swap(store);
        return py::object(py::none());
    });
    def_listing(m, "greenroll");
    def_listing(m, "redroll");
    def_listing(m, "combined_listings");
}
