/*
 * Helpers the reader modules share for turning fetched pages and payloads into tables. Every
 * pandas, logger and fetcher lookup goes through `Module::get`, so replaced names are honoured.
 * Labels are stripped and upper-cased, missing columns are filled, and text columns are coerced to
 * numbers. `direct_get` fetches a page with a fixed header set, and `read_body` caps the decoded
 * bytes kept, on redirects too through a response hook. The second half walks a parsed tree once
 * with `each_element`, giving up when it meets an element it cannot judge. `Positions` numbers
 * elements in walk order, so containment and nesting depth become comparisons of integer spans.
 */
#include "tarnwick_common/readers.hpp"

#include <algorithm>

#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/text.hpp"

namespace tw::readers {

py::object frame(const Module& module, py::handle rows) { return module.get("pd").attr("DataFrame")(rows); }

void say(const Module& module, const char* level, const std::string& message) {
    module.get("logger").attr(level)(text(message));
}

bool contains(py::handle text, const char* part) {
    // With a str `text` this is a substring test; -1 signals a Python error.
    int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_digit(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("expected str, got " + type_name(text));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

bool has_class(py::handle element, const char* name) {
    py::object attrs = element.attr("attrs");
    if (!PyDict_Check(attrs.ptr())) return false;
    PyObject* classes = PyDict_GetItemString(attrs.ptr(), "class");  // borrowed
    if (!classes) return false;
    if (PyUnicode_Check(classes)) {  // a document built without multi-valued attributes
        // `split()` breaks on whitespace, so "a b" holds both "a" and "b".
        py::object tokens = py::reinterpret_borrow<py::object>(classes).attr("split")();
        return py::bool_(tokens.attr("__contains__")(name));
    }
    // Any other attribute value (neither str nor list) never matches.
    if (!PyList_Check(classes)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes); ++i) {
        PyObject* c = PyList_GET_ITEM(classes, i);
        if (PyUnicode_Check(c) && PyUnicode_CompareWithASCIIString(c, name) == 0) return true;
    }
    return false;
}

bool is_tag(py::handle element, const char* name) {
    py::object tag = element.attr("name");
    // A name that is not a str compares false instead of raising.
    return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), name) == 0;
}

py::object stripped(py::handle element) { return element.attr("get_text")(py::arg("strip") = true); }

bool has_column(const py::object& df, const char* label) {
    int t = PySequence_Contains(df.attr("columns").ptr(), py::str(label).ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

void add_missing(const Module& module, py::object& df, std::initializer_list<const char*> required,
                 const char* warning) {
    py::list missing;
    for (const char* label : required)
        if (!has_column(df, label)) missing.append(py::str(label));
    if (missing.empty()) return;
    // The text is followed directly by the repr of the missing labels. For example, required {"A",
    // "B"} on a table with only A appends "['B']".
    if (warning) say(module, "warning", warning + tw::repr(missing));
    // Filled only after the warning, so the message lists exactly the labels that were absent.
    for (py::handle label : missing) set_column(df, label, py::none());
}

py::list read_element(const Module& module, py::handle element, const py::dict* converters) {
    // The element is rendered back to markup with `str()` and passed through `markup::for_reader`;
    // `read_html` gets it as a file-like object.
    py::object markup = markup::for_reader(py::str(element));
    py::object stream = py::module_::import("io").attr("StringIO")(markup);
    py::dict kw;
    // Converters are passed only when given, so pandas keeps its defaults otherwise.
    if (converters) kw["converters"] = *converters;
    return module.get("pd").attr("read_html")(stream, **kw);
}

py::object feed_table(const Module& module, const py::dict& payload, const char* no_data,
                      const std::function<py::object(py::object)>& pick) {
    if (!payload.contains("data")) {
        if (no_data) say(module, "warning", no_data);
        // A null object (false in a test) tells the caller there is no table; the warning is
        // logged only when `no_data` is given.
        return py::object();
    }
    py::object rows = payload["data"];
    // `pick`, when set, narrows or reshapes the rows before the DataFrame is built.
    return frame(module, pick ? pick(rows) : rows);
}

py::object read_table(const Module& module, py::handle element, const std::string& what, const Renames& renames,
                      const py::dict* converters) {
    py::list read = read_element(module, element, converters);
    // Only the first table `read_html` finds is used. Both empty cases return a null object, which
    // callers must test.
    if (read.empty()) {
        say(module, "warning", "No data extracted from " + what + " table");
        return py::object();
    }
    py::object df = read[0];
    int empty = PyObject_IsTrue(df.attr("empty").ptr());
    if (empty < 0) throw py::error_already_set();
    if (empty) {
        say(module, "warning", "Empty DataFrame extracted from " + what + " table");
        return py::object();
    }
    // Upper-casing runs before renaming, so `renames` keys must be the stripped upper-case forms,
    // e.g. "OPEN" for a header " Open ".
    upper_labels(df);
    if (renames.empty()) return df;
    py::dict mapping;
    for (const auto& [from, to] : renames) mapping[from] = to;
    // `rename` returns a new frame; pandas ignores keys that are not present.
    return df.attr("rename")(py::arg("columns") = mapping);
}

void upper_labels(py::object& df) {
    py::list labels;
    // Each label needs a `strip` method; a non-str label raises AttributeError.
    for (py::handle c : df.attr("columns")) labels.append(c.attr("strip")().attr("upper")());
    df.attr("columns") = labels;
}

py::object numeric(const Module& module, const py::object& df, const char* label,
                   const std::vector<const char*>& chars) {
    py::object s = df[py::str(label)];
    if (!chars.empty()) {
        // Casting to str lets the `.str` accessor work on numeric columns too. For example,
        // "1,234" with chars {","} becomes "1234" and then 1234.
        s = s.attr("astype")(py::module_::import("builtins").attr("str"));
        // `regex=False` makes characters such as "." or "$" match literally.
        for (const char* c : chars) s = s.attr("str").attr("replace")(c, "", py::arg("regex") = false);
    }
    // `errors="coerce"` turns anything still unparseable into NaN instead of raising.
    return module.get("pd").attr("to_numeric")(s, py::arg("errors") = "coerce");
}

namespace {

// The headers of an endpoint's own page request, in this order.
const char* const kDirectHeaders[][2] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 "
     "Safari/537.36"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate"},
    {"Connection", "keep-alive"},
    {"Upgrade-Insecure-Requests", "1"},
};

// Decoded bytes asked for per piece. urllib3 inflates no more than that per
// read, so a body that expands hugely costs one piece beyond the limit.
constexpr int kBodyPiece = 64 * 1024;

}  // namespace

// Counts decoded bytes piece by piece and stops at the first piece that takes the total above
// `limit`; a total equal to the limit is accepted. For example, with limit 100000 two 65536-byte
// pieces reach 131072, so the response is closed and false returned.
bool read_body(py::handle response, long long limit) {
    py::list pieces;
    long long total = 0;
    for (py::handle piece : response.attr("iter_content")(py::arg("chunk_size") = kBodyPiece)) {
        if (!PyBytes_Check(piece.ptr())) throw py::type_error("a body piece must be bytes");
        total += PyBytes_GET_SIZE(piece.ptr());
        if (total > limit) {
            // The pieces already held are dropped before closing, so an oversized body is not
            // kept.
            pieces = py::list();
            response.attr("close")();
            return false;
        }
        pieces.append(piece);
    }
    // What the library's own `content` does: the pieces joined (b"" for no
    // body) and the stream marked as read.
    response.attr("_content") = py::bytes("").attr("join")(pieces);
    // Without this flag, a later read of the response's content would try to read the already
    // drained stream.
    response.attr("_content_consumed") = true;
    return true;
}

py::dict redirect_body_hooks(long long limit, py::handle error, const std::string& message) {
    py::object error_type = py::reinterpret_borrow<py::object>(error);
    // Requests dispatches the response hook for each response. Only redirects are read and capped
    // here; the final response is left for `direct_get`'s own `read_body`.
    py::cpp_function hook([limit, error_type, message](py::object response, py::args, py::kwargs) {
        int redirect = PyObject_IsTrue(response.attr("is_redirect").ptr());
        if (redirect < 0) throw py::error_already_set();
        if (redirect && !read_body(response, limit)) raise(error_type, message);
        // A response hook's return value replaces the response, so the same object is handed back.
        return response;
    });
    py::dict hooks;
    hooks["response"] = hook;
    return hooks;
}

long long response_limit(py::handle value) {
    // The value goes through Python's `int()`, so a float such as 1e6 becomes 1000000; a value
    // beyond `long long` raises on the cast.
    return py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(value)));
}

std::string too_large(const std::string& url, long long limit) {
    return "Response from " + url + " is larger than " + std::to_string(limit) + " bytes";
}

py::object direct_get(const Module& module, py::handle url) {
    py::dict headers;
    for (const auto& h : kDirectHeaders) headers[h[0]] = h[1];
    py::object fetchers = module.get("_fetchers");
    // The limit and error type are read from `_fetchers` on every call, so a changed
    // `_MAX_RESPONSE_BYTES` takes effect at once.
    long long limit = response_limit(fetchers.attr("_MAX_RESPONSE_BYTES"));
    py::object error = fetchers.attr("PSXHTTPError");
    std::string message = too_large(to_text(url), limit);
    // `stream=True` defers the body, so `read_body` can stop early; `timeout` is 15 seconds.
    py::object response =
        module.get("requests").attr("get")(url, py::arg("headers") = headers, py::arg("timeout") = 15,
                                           py::arg("stream") = true,
                                           py::arg("hooks") = redirect_body_hooks(limit, error, message));
    if (!read_body(response, limit)) raise(error, message);
    return response;
}

// ---- elements read one by one, found in one walk ------------------------------

namespace {

// Thrown inside a walk that meets what it does not judge.
struct Unjudged {};

// An element's tag name, and its class tokens when asked for: a list, or a
// null object without a class attribute.
class Seen {
public:
    // Reads the tag name at construction and the class tokens lazily, once. A class value that is
    // not a list (or attrs that are not a dict) throws `Unjudged`, which ends the whole walk. A
    // missing class attribute leaves a null object, and lookup errors propagate.
    explicit Seen(py::handle element) : element_(element), name_(element.attr("name")) {}
    const py::object& name() const { return name_; }
    const py::object& classes() {
        if (read_) return classes_;
        read_ = true;
        py::object attrs = element_.attr("attrs");
        if (!PyDict_Check(attrs.ptr())) throw Unjudged{};
        // `PyDict_GetItemWithError` tells a missing key apart from a failed lookup, which
        // `PyDict_GetItemString` would hide.
        PyObject* classes = PyDict_GetItemWithError(attrs.ptr(), py::str("class").ptr());  // borrowed
        if (!classes) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return classes_;
        }
        if (!PyList_Check(classes)) throw Unjudged{};
        classes_ = py::reinterpret_borrow<py::object>(classes);
        return classes_;
    }

private:
    py::handle element_;
    py::object name_;
    py::object classes_;
    // Needed because "not yet read" and "read but absent" both leave `classes_` null.
    bool read_ = false;
};

bool named_as(const py::object& name, const char* tag) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), tag) == 0;
}

bool is_kind(Seen& s, const ElementKind& kind) {
    // A null `kind.tag` accepts any tag. Classes are read only after the tag matches, so
    // `Unjudged` comes only from candidate elements.
    if (kind.tag && !named_as(s.name(), kind.tag)) return false;
    const py::object& classes = s.classes();
    // An element without a class attribute never matches; one token from `kind.classes` is enough.
    if (!classes) return false;
    for (const char* c : kind.classes)
        if (holds(classes, c)) return true;
    return false;
}

// Runs a walk; false when it meets what it does not judge or the root is no
// parsed element (an error of the Exception kind on the way).
template <class Walk>
bool judged(Walk&& walk) {
    try {
        walk();
        return true;
    } catch (const Unjudged&) {
        return false;
    } catch (py::error_already_set& e) {
        // Exception-kind Python errors count as an unjudged walk; others, such as
        // KeyboardInterrupt, still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace

// Items come out in document order, each with its first descendant of every kind, or a null object
// when it has none; an item is never its own part. Example: item A holds item B, which holds part
// P of kind 0. P is given to both A and B, and `lacking[0]` becomes 2. On leaving B it is clamped
// to 1, so a later P2 inside A is skipped. `deepest` counts the most items open at once.
bool first_parts(py::handle root, const ElementKind& item, const std::vector<ElementKind>& kinds, FirstParts& out) {
    out = FirstParts();
    // The items entered and not yet left, outermost first. The open items
    // still without a part of kind k are those from lacking[k] on: a part
    // found goes to all of them at once, and each item takes each kind once.
    std::vector<size_t> open;
    std::vector<size_t> lacking(kinds.size(), 0);
    bool ok = judged([&] {
        each_element(
            root,
            [&](py::handle el) -> bool {
                Seen s(el);
                for (size_t k = 0; k < kinds.size(); ++k) {
                    // Skip when every open item already has kind k.
                    if (lacking[k] >= open.size() || !is_kind(s, kinds[k])) continue;
                    for (size_t j = lacking[k]; j < open.size(); ++j)
                        out.parts[open[j]][k] = py::reinterpret_borrow<py::object>(el);
                    lacking[k] = open.size();
                }
                if (!is_kind(s, item)) return false;
                out.items.push_back(py::reinterpret_borrow<py::object>(el));
                out.parts.emplace_back(kinds.size());
                open.push_back(out.items.size() - 1);
                // `deepest` is the largest number of items open at one time.
                out.deepest = std::max(out.deepest, static_cast<long>(open.size()));
                return true;
            },
            [&](py::handle, bool was_item) {
                if (!was_item) return;
                open.pop_back();
                // Clamping keeps `lacking` within `open`, so items entered later are marked as
                // still lacking.
                for (size_t& l : lacking) l = std::min(l, open.size());
            });
    });
    // On failure the partial results are cleared, so a caller never sees them.
    if (!ok) out = FirstParts();
    return ok;
}

py::list body_rows(py::handle root, const char* table_class, bool& walked) {
    std::vector<py::object> out;
    // Open tables of the class, and open tbody elements inside one of them:
    // a row inside such a tbody is selected.
    long tables = 0, bodies = 0;
    enum Opened : int { kOther, kTable, kBody };
    auto enter = [&](py::handle el) -> Opened {
        Seen s(el);
        if (named_as(s.name(), "table") && holds(s.classes(), table_class)) {
            ++tables;
            return kTable;
        }
        if (tables > 0 && named_as(s.name(), "tbody")) {
            ++bodies;
            return kBody;
        }
        return kOther;
    };
    // The root and its ancestors are entered first, so a root already inside a matching table or
    // tbody selects its rows. Their counts are never undone, since they stay open for the whole
    // walk.
    walked = judged([&] {
        // The root and its ancestors, outermost first, as if entered.
        std::vector<py::object> chain;
        for (py::object el = py::reinterpret_borrow<py::object>(root); !el.is_none(); el = el.attr("parent"))
            chain.push_back(el);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (py::hasattr(*it, "attrs")) enter(*it);
        each_element(
            root,
            [&](py::handle el) -> Opened {
                // The row is tested before `enter(el)`, against tables and bodies opened by its
                // ancestors. As with the descendant selector of the fallback, rows in tables
                // nested inside a selected tbody are included.
                if (bodies > 0 && named_as(el.attr("name"), "tr"))
                    out.push_back(py::reinterpret_borrow<py::object>(el));
                return enter(el);
            },
            [&](py::handle, Opened opened) {
                if (opened == kTable) --tables;
                if (opened == kBody) --bodies;
            });
    });
    // When the walk gave up, the same rows come from a CSS select, and the partial walk results
    // are discarded.
    if (!walked) return root.attr("select")(std::string("table.") + table_class + " tbody tr");
    py::list rows;
    for (const py::object& row : out) rows.append(row);
    return rows;
}

bool is_parsed_tag(py::handle element) {
    // The type is imported once and its reference kept. `PyObject_IsInstance` also accepts
    // subclasses of Tag.
    static PyObject* tag = nullptr;  // bs4.element.Tag, for the life of the process
    if (!tag) {
        py::object type = py::module_::import("bs4.element").attr("Tag");
        tag = type.release().ptr();
    }
    int r = PyObject_IsInstance(element.ptr(), tag);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Each element gets begin = its walk number and end = the counter after its last descendant, so
// descendants fall strictly between. Example: root 0, child 1, grandchild 2, then sibling 3 give
// root [0,4), child [1,3), grandchild [2,3), sibling [3,4).
Positions::Positions(py::handle root) {
    each_element(
        root,
        [&](py::handle el) {
            enter(el);
            return 0;
        },
        [&](py::handle el, int) { leave(el); });
}

void Positions::enter(py::handle element) {
    // `held_` keeps every element alive, so the pointer keys of `at_` cannot be reused by other
    // objects while this object lives.
    held_.emplace_back(py::reinterpret_borrow<py::object>(element));
    at_[element.ptr()] = Span{next_, next_};
    ++next_;
}

void Positions::leave(py::handle element) { at_[element.ptr()].end = next_; }

Positions::Span Positions::of(py::handle element) const {
    auto it = at_.find(element.ptr());
    if (it == at_.end()) throw py::value_error("an element outside the walked tree");
    return it->second;
}

// Begins must rise strictly, because `inside` searches them by binary search; a repeat or a
// reversal raises ValueError.
std::vector<long> Positions::begins(const std::vector<py::object>& elements) const {
    std::vector<long> out;
    for (const py::object& el : elements) {
        long begin = of(el).begin;
        if (!out.empty() && begin <= out.back()) throw py::value_error("elements out of document order");
        out.push_back(begin);
    }
    return out;
}

// Elements outside the walk are ignored, and repeats (same begin) count once. After sorting by
// begin, a stack holds the ends of the listed elements enclosing the current one. Example: root
// [0,4), child [1,3), sibling [3,4) give depths 1, 2 and 2 (the sibling pops 3), so the result is
// 2.
long Positions::deepest(const std::vector<py::object>& elements) const {
    std::vector<Span> spans;
    spans.reserve(elements.size());
    for (const py::object& el : elements) {
        auto it = at_.find(el.ptr());
        if (it != at_.end()) spans.push_back(it->second);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<long> open;  // the ends of the elements around the current one
    long deepest = 0;
    long last = -1;
    for (const Span& s : spans) {
        if (s.begin == last) continue;
        last = s.begin;
        while (!open.empty() && open.back() <= s.begin) open.pop_back();
        open.push_back(s.end);
        deepest = std::max(deepest, static_cast<long>(open.size()));
    }
    return deepest;
}

// Copies any iterable into strong references that outlive it.
std::vector<py::object> listed(py::handle elements) {
    std::vector<py::object> out;
    for (py::handle el : elements) out.push_back(py::reinterpret_borrow<py::object>(el));
    return out;
}

// For each owner, the first candidate strictly inside it, or None. Candidates must be in document
// order, and an owner outside the walk raises ValueError.
std::vector<py::object> first_inside(const Positions& at, const std::vector<py::object>& owners,
                                     const std::vector<py::object>& candidates) {
    std::vector<long> begins = at.begins(candidates);
    std::vector<py::object> out;
    out.reserve(owners.size());
    for (const py::object& owner : owners) {
        auto [first, last] = inside(begins, at.of(owner));
        out.push_back(first < last ? candidates[first] : py::object(py::none()));
    }
    return out;
}

void check_pairs(const Positions& at, const std::vector<py::object>& labels, const std::vector<py::object>& values,
                 const std::string& label_what, const std::string& value_what) {
    std::vector<py::object> read_labels, read_values;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Only pairs where both the label and the value were found are measured.
        if (labels[i].is_none() || values[i].is_none()) continue;
        read_labels.push_back(labels[i]);
        read_values.push_back(values[i]);
    }
    markup::check_nesting(at.deepest(read_labels), label_what);
    markup::check_nesting(at.deepest(read_values), value_what);
}

void check_nested(py::handle root, const std::vector<py::object>& elements, const std::string& what) {
    // The depth `deepest` counts never exceeds the number of elements, so a list no longer than
    // `kMaxNesting` skips the walk; a root that is not a parsed Tag is not walked either.
    if (static_cast<long>(elements.size()) <= markup::kMaxNesting || !is_parsed_tag(root)) return;
    markup::check_nesting(Positions(root).deepest(elements), what);
}

py::object class_tokens(py::handle element) {
    py::object attrs = element.attr("attrs");
    if (!PyDict_Check(attrs.ptr())) return py::object();
    PyObject* classes = PyDict_GetItemString(attrs.ptr(), "class");  // borrowed
    if (!classes) return py::object();
    // Unlike `Seen::classes`, a str class value is split into tokens here instead of ending a
    // walk.
    if (PyUnicode_Check(classes)) return py::reinterpret_borrow<py::object>(classes).attr("split")();
    if (!PyList_Check(classes)) return py::object();
    return py::reinterpret_borrow<py::object>(classes);
}

// Expects a null object or a list, as `class_tokens` and `Seen` give; entries that are not str
// never match.
bool holds(const py::object& tokens, const char* name) {
    if (!tokens) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tokens.ptr()); ++i) {
        PyObject* c = PyList_GET_ITEM(tokens.ptr(), i);
        if (PyUnicode_Check(c) && PyUnicode_CompareWithASCIIString(c, name) == 0) return true;
    }
    return false;
}

// `upper_bound` skips a begin equal to the owner's own, and `lower_bound` stops before its end.
// Example: begins [2,5,9] and owner [2,9) give [1,2), the candidate at 5.
std::pair<size_t, size_t> inside(const std::vector<long>& begins, Positions::Span owner) {
    auto first = std::upper_bound(begins.begin(), begins.end(), owner.begin);
    auto last = std::lower_bound(first, begins.end(), owner.end);
    return {static_cast<size_t>(first - begins.begin()), static_cast<size_t>(last - begins.begin())};
}

}  // namespace tw::readers
