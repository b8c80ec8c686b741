/*
 * Carries out one getter call along a road. Road's builder methods only record steps and texts;
 * def_road checks every braced name in the log texts once, when the module binds, then shares the
 * road among calls. Each call builds a Call that holds the arguments by name and the values its
 * steps store. Road::run wraps Road::body in the catch-all. Body runs check, start log, prepare,
 * fetch, optional soup, no-page test, parse, empty test, shape, beautify, done log and the format
 * answer in that order, and every step reads and writes through the same Call.
 */
#include "tarnwick_common/road.hpp"

#include <stdexcept>

#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/readers.hpp"

namespace tw {

namespace {

// The names in braces of a log text, in order.
std::vector<std::string> placeholders(const std::string& tmpl) {
    // Example: "Fetching {symbol} for {period}" gives {"symbol", "period"}. An opening brace with
    // no closing one throws logic_error, which validate turns into a failure when the module
    // binds.
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = tmpl.find('{', at)) != std::string::npos) {
        size_t end = tmpl.find('}', at);
        if (end == std::string::npos) throw std::logic_error("unclosed brace in log text: " + tmpl);
        out.push_back(tmpl.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// An error class named by a builtin name or a dotted path from a name of the
// module's dict.
py::object error_kind(const Module& module, const std::string& kind) {
    // "ValueError" has no dot, so it is read from builtins. "requests.RequestException" starts
    // from the module's "requests" and reads one attribute per further segment.
    size_t dot = kind.find('.');
    if (dot == std::string::npos) return py::module_::import("builtins").attr(kind.c_str());
    py::object obj = module.get(kind.substr(0, dot).c_str());
    while (dot != std::string::npos) {
        size_t next = kind.find('.', dot + 1);
        // The last segment has no following dot, so it takes the rest of the text.
        obj = obj.attr(kind.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1).c_str());
        dot = next;
    }
    return obj;
}

}  // namespace

// ---- Call -------------------------------------------------------------------

py::object Call::get(const std::string& name) const {
    // Parameters are searched before stored values, so a name that is both always answers the
    // parameter's value.
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return args_[i];
    for (const auto& [key, value] : values_)
        if (key == name) return value;
    throw py::key_error(name);
}

bool Call::has(const std::string& name) const {
    if (contains(names_, name)) return true;
    for (const auto& kv : values_)
        if (kv.first == name) return true;
    return false;
}

// Replaces an existing entry in place, so setting a name again keeps one entry.
void Call::set(const std::string& name, py::object value) {
    for (auto& [key, held] : values_) {
        if (key == name) {
            held = std::move(value);
            return;
        }
    }
    values_.emplace_back(name, std::move(value));
}

// Example: "Fetching {sector_code}" with sector_code bound to "X1" gives "Fetching X1". Each name
// goes through get, so a name that is neither a parameter nor a stored value raises KeyError.
std::string Call::text(const std::string& tmpl) const {
    std::string out;
    size_t at = 0;
    while (true) {
        size_t open = tmpl.find('{', at);
        if (open == std::string::npos) break;
        size_t close = tmpl.find('}', open);
        out.append(tmpl, at, open - at);
        out += to_text(get(tmpl.substr(open + 1, close - open - 1)));
        at = close + 1;
    }
    out.append(tmpl, at, std::string::npos);
    return out;
}

// ---- pieces -----------------------------------------------------------------

namespace road {

Address page(const char* constant) {
    // _constants and the attribute are read at each call, so replacing either in the module takes
    // effect on the next call.
    return [constant](Call& c) { return py::object(c.module().get("_constants").attr(constant)); };
}

Address built(const char* builder, const char* value) {
    // Both the builder and the value are looked up when the call happens, so the value may be one
    // a check or prepare step stored earlier.
    return [builder, value](Call& c) { return py::object(c.module().get(builder)(c.get(value))); };
}

Address page_of(const char* builder, const char* value) {
    return [builder, value](Call& c) {
        return py::object(c.module().get("_constants").attr(builder)(c.get(value)));
    };
}

Check validated_symbol(const char* param, const char* into, bool refuse_value_errors) {
    return [param, into, refuse_value_errors](Call& c) {
        const Module& M = c.module();
        auto refuse = [&] {
            readers::say(M, "error", "Invalid symbol: " + to_text(c.get(param)));
            return false;
        };
        py::object symbol;
        try {
            symbol = M.get("validate_symbol")(c.get(param));
        } catch (py::error_already_set& e) {
            // Only a ValueError, and only with refuse_value_errors, becomes a logged refusal.
            // Every other error propagates to the road's handlers.
            if (!refuse_value_errors || !e.matches(PyExc_ValueError)) throw;
            return refuse();
        }
        int t = PyObject_IsTrue(symbol.ptr());
        // A result of -1 means bool() of the symbol raised, so the pending Python error is
        // rethrown.
        if (t < 0) throw py::error_already_set();
        if (!t) return refuse();
        c.set(into, symbol);
        return true;
    };
}

Step level_value(const char* level, const char* value) {
    return [level, value](Call& c, py::object table) {
        // rename calls this function on each label of the level. It ignores the label and answers
        // the captured value, so every label of that level becomes that one value.
        py::object same = py::cpp_function([v = c.get(value)](py::handle) { return v; });
        return py::object(table.attr("rename")(py::arg("index") = same, py::arg("level") = level));
    };
}

bool is_empty(py::handle table) {
    // None counts as empty, so a parser that answers None gets the empty-table warning rather than
    // the silent null-object failure.
    if (table.is_none()) return true;
    py::object empty = table.attr("empty");
    int t = PyObject_IsTrue(empty.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool is_json(const py::object& format) {
    // A format that is not a str, such as None, is never json, so the table is answered as it is.
    return PyUnicode_Check(format.ptr()) && PyUnicode_CompareWithASCIIString(format.ptr(), "json") == 0;
}

py::object answer(const Module& module, py::object table, const py::object& format) {
    return is_json(format) ? module.get("to_json")(table) : table;
}

size_t rows(py::handle table) { return py::len(table.attr("index")); }

Param format() { return opt("format", Kind::Str, py::str("dataframe")); }

}  // namespace road

// ---- Road -------------------------------------------------------------------

Road& Road::check(road::Check step) {
    check_ = std::move(step);
    return *this;
}
Road& Road::start(const char* text) {
    start_ = text;
    return *this;
}
Road& Road::prepare(road::Check step) {
    prepare_ = std::move(step);
    return *this;
}
Road& Road::fetch(const char* fetcher, road::Address address) {
    fetcher_ = fetcher;
    address_ = std::move(address);
    return *this;
}
Road& Road::fetch(const char* fetcher, road::Address address, double timeout) {
    fetch(fetcher, std::move(address));
    timeout_ = timeout;
    return *this;
}
Road& Road::fetch(const char* fetcher, road::Address address, double timeout, long long ttl) {
    fetch(fetcher, std::move(address), timeout);
    ttl_ = ttl;
    return *this;
}
// Leaves fetcher_ null. body then calls send instead of a fetcher from the module's dict.
Road& Road::fetch(road::Address address, road::Step send) {
    address_ = std::move(address);
    send_ = std::move(send);
    return *this;
}
Road& Road::soup() {
    soup_ = true;
    return *this;
}
Road& Road::no_page(const char* text) {
    no_page_ = text;
    return *this;
}
Road& Road::parse(const char* parser) {
    parser_ = parser;
    return *this;
}
Road& Road::parse(road::Step step) {
    parse_ = std::move(step);
    return *this;
}
Road& Road::empty(const char* text) {
    empty_ = text;
    return *this;
}
Road& Road::empty(const char* text, road::Reply reply) {
    empty_ = text;
    empty_reply_ = std::move(reply);
    return *this;
}
Road& Road::shape(road::Step step) {
    shape_ = std::move(step);
    return *this;
}
Road& Road::beautify() {
    beautify_ = true;
    return *this;
}
Road& Road::beautify(const char* symbol_value) {
    beautify_ = true;
    beautify_symbol_ = symbol_value;
    return *this;
}
Road& Road::done(const char* text) {
    done_ = text;
    return *this;
}
Road& Road::records_without_index() {
    records_without_index_ = true;
    return *this;
}
Road& Road::catches(const char* kind, const char* text) {
    catches_.push_back({kind, text});
    return *this;
}
Road& Road::error(const char* text) {
    error_ = text;
    return *this;
}
Road& Road::failure(road::Value value) {
    failure_ = std::move(value);
    return *this;
}
Road& Road::values(std::vector<std::string> names) {
    values_ = std::move(names);
    return *this;
}

void Road::validate(const std::vector<std::string>& params) const {
    // Every text is checked, including each catches() text. An empty text has no placeholders and
    // passes.
    std::vector<std::string> texts = {start_, no_page_, empty_, done_, error_};
    for (const auto& c : catches_) texts.push_back(c.text);
    for (const auto& t : texts) {
        for (const auto& name : placeholders(t)) {
            // {rows} and {error} are always allowed because body and run store them. Example: with
            // params sector_code and format, "{sector_code}" passes and "{sym}" throws.
            if (contains(params, name) || contains(values_, name) || name == "rows" || name == "error") continue;
            throw std::logic_error("log text names an unknown value {" + name + "}: " + t);
        }
    }
    if (!beautify_symbol_.empty() && !contains(params, beautify_symbol_) && !contains(values_, beautify_symbol_))
        throw std::logic_error("beautify names an unknown value: " + beautify_symbol_);
    // A road needs an address, plus either a fetcher name or a send step.
    if (!address_ || (!fetcher_ && !send_)) throw std::logic_error("a road needs an address and a fetch");
    if (parser_.empty() && !parse_) throw std::logic_error("a road needs a parser");
}

py::object Road::body(Call& c) const {
    const Module& M = c.module();
    // failure_ is called afresh on every failure, so each answer is a new value.
    auto fail = [&]() -> py::object { return failure_ ? failure_() : py::object(py::none()); };
    auto say = [&](const char* level, const std::string& text) {
        // Empty texts are skipped, so a road without texts never calls the logger.
        if (!text.empty()) readers::say(M, level, c.text(text));
    };

    // check runs before the start log, so a refused check leaves no road log line. Any line it
    // logs is its own.
    if (check_ && !check_(c)) return fail();
    say("info", start_);
    if (prepare_ && !prepare_(c)) return fail();

    py::object address = address_(c);
    py::object page;
    if (send_) {
        page = send_(c, address);
    } else {
        py::dict kw;
        // The keywords are passed only when set, so otherwise the fetcher's own defaults apply.
        if (timeout_) kw["timeout"] = py::float_(*timeout_);
        if (ttl_) kw["ttl"] = py::int_(*ttl_);
        page = M.get(fetcher_)(address, **kw);
    }
    if (soup_) page = markup::soup(M, page);
    // The truth test of the page is made only when a no_page text is given.
    if (!no_page_.empty()) {
        int t = PyObject_IsTrue(page.ptr());
        if (t < 0) throw py::error_already_set();
        if (!t) {
            say("error", no_page_);
            return fail();
        }
    }

    // A parse step, when given, is used instead of the parser name.
    py::object table = parse_ ? parse_(c, page) : M.get(parser_.c_str())(page);
    // A null object fails without a log line. A None answer goes on to the empty test below.
    if (!table) return fail();
    if (road::is_empty(table)) {
        say("warning", empty_);
        return empty_reply_ ? empty_reply_(c) : fail();
    }
    if (shape_) {
        table = shape_(c, table);
        if (!table) return fail();
    }
    if (beautify_) {
        py::object beautify = M.get("beautify_dataframe");
        table = beautify_symbol_.empty() ? beautify(table) : beautify(table, c.get(beautify_symbol_));
    }
    if (!done_.empty()) {
        // rows is stored just before the done log so {rows} resolves. For example, a 42-row table
        // turns "{rows} companies" into "42 companies".
        c.set("rows", py::int_(road::rows(table)));
        say("info", done_);
    }
    // A getter without a format parameter always answers the table itself.
    if (!c.has("format")) return table;
    py::object format = c.get("format");
    // reset_index(drop=True) replaces the row labels with 0..n-1 and discards the old ones, so the
    // json records carry no index.
    if (records_without_index_ && road::is_json(format)) table = table.attr("reset_index")(py::arg("drop") = true);
    return road::answer(M, table, format);
}

py::object Road::run(const Module& module, const std::vector<std::string>& names, const Args& args) const {
    // One Call serves both the body and the handler, so values a step stored before the error can
    // still appear in the error texts.
    Call call(module, names, args);
    auto fail = [&]() -> py::object { return failure_ ? failure_() : py::object(py::none()); };
    return on_error([&] { return body(call); },
                    [&](const py::error_already_set& e) -> py::object {
                        // The error text is stored before any handler runs, so {error} resolves in
                        // both the catches() texts and the error() text.
                        call.set("error", text(error_text(e)));
                        for (const auto& k : catches_) {
                            // Handlers are tried in the order catches() added them, and the first
                            // match wins. Each kind is resolved only when an error is being
                            // handled.
                            if (!e.matches(error_kind(module, k.kind))) continue;
                            readers::say(module, "error", call.text(k.text));
                            return fail();
                        }
                        if (!error_.empty()) readers::say(module, "error", call.text(error_));
                        return fail();
                    });
}

void def_road(py::module_& m, const Module& module, const char* name, std::vector<Param> params, const char* doc,
              Road road) {
    // Call keeps references to the names and arguments, so the names live in a shared vector owned
    // by the bound function.
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& p : params) names->push_back(p.name);
    // Runs once at bind time, so an unknown name in a log text fails when the module loads rather
    // than during a call.
    road.validate(*names);
    auto shared = std::make_shared<const Road>(std::move(road));
    // The module is held by pointer, so the Module must outlive the bound function.
    const Module* mod = &module;
    def(m, name, std::move(params), doc,
        [shared, names, mod](const Args& a) { return shared->run(*mod, *names, a); });
}

}  // namespace tw
