// Pieces shared by the endpoint modules' own readers: tables built from a
// feed payload, one table element read again by pandas' table reader, labels
// made upper case, and text columns read as numbers. Every name is looked up
// in the calling module's dict (`pd`, `logger`).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;

namespace tw::readers {

// pd.DataFrame(rows), no options.
py::object frame(const Module& module, py::handle rows);

// The labels of `required` that the table lacks, in that order. When any is
// missing and `warning` is given, logs at warning `warning` followed by the
// printed list (['A', 'B']); then appends each as a column holding None.
void add_missing(const Module& module, py::object& df, std::initializer_list<const char*> required,
                 const char* warning);

// The table of a feed payload's "data" member: pd.DataFrame(rows), where
// rows is that member passed through `pick` when given. A null object when
// the payload has no "data" member, after the warning `no_data` when given.
py::object feed_table(const Module& module, const py::dict& payload, const char* no_data,
                      const std::function<py::object(py::object)>& pick = {});

// pd.read_html over the markup of one table element (its str(), through the
// markup walk: end tags written out, spans held, a sparse grid refused),
// with the reader's default settings and, when given, converters.
py::list read_element(const Module& module, py::handle element, const py::dict* converters = nullptr);

// One table element read again by pd.read_html, its labels stripped and
// upper-cased, then renamed through `renames` (whole labels). A null object
// after a warning when the reader yields no table ("No data extracted from
// <what> table") or the table is empty ("Empty DataFrame extracted from
// <what> table"); a label that is not text raises.
using Renames = std::vector<std::pair<const char*, const char*>>;
py::object read_table(const Module& module, py::handle element, const std::string& what, const Renames& renames,
                      const py::dict* converters = nullptr);

// Every column label stripped of surrounding white space and upper-cased; a
// label that is not text raises (the reader's failure).
void upper_labels(py::object& df);

// df[label] as text (astype(str)) with every one of `chars` removed, made
// numeric with pd.to_numeric(..., errors="coerce").
py::object numeric(const Module& module, const py::object& df, const char* label,
                   const std::vector<const char*>& chars);

// True when the table has a column labelled `label`.
bool has_column(const py::object& df, const char* label);

// `part` occurs in the text (text is a str).
bool contains(py::handle text, const char* part);

// The text holds a digit of any script (a character of Unicode numeric type
// Decimal or Digit, as str.isdigit() reads it).
bool has_digit(py::handle text);

// An element's text pieces stripped, empty ones dropped, joined with no
// separator: element.get_text(strip=True).
py::object stripped(py::handle element);

// The element has the class `name` among its class tokens (CSS ".name").
bool has_class(py::handle element, const char* name);

// The element's tag name is `name`.
bool is_tag(py::handle element, const char* name);

// Walks the nodes below `root` (a parsed document or an element) in document
// order, one pass without recursion. enter(element) is called on the way
// down and returns a token that leave(element, token) receives on the way
// up, so a caller can keep count of the elements it is inside; text(node) is
// called for each text node (a str, of whichever kind).
template <class Enter, class Leave, class Text>
void each_node(py::handle root, Enter&& enter, Leave&& leave, Text&& text) {
    using Token = decltype(enter(root));
    struct Frame {
        py::object children;
        Py_ssize_t next;
        py::object element;
        Token token;
    };
    auto children = [](py::handle element) {
        py::object kids = element.attr("contents");
        if (!PyList_Check(kids.ptr())) throw py::type_error("an element's contents must be a list");
        return kids;
    };
    std::vector<Frame> stack;
    stack.push_back({children(root), 0, py::object(), Token{}});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= PyList_GET_SIZE(top.children.ptr())) {
            if (top.element) leave(py::handle(top.element), top.token);
            stack.pop_back();
            continue;
        }
        py::handle child = PyList_GET_ITEM(top.children.ptr(), top.next++);
        if (PyUnicode_Check(child.ptr())) {
            text(child);
            continue;
        }
        py::object element = py::reinterpret_borrow<py::object>(child);
        Token token = enter(py::handle(element));
        py::object kids = children(element);
        stack.push_back({std::move(kids), 0, std::move(element), std::move(token)});
    }
}

// each_node with text nodes passed over.
template <class Enter, class Leave>
void each_element(py::handle root, Enter&& enter, Leave&& leave) {
    each_node(root, std::forward<Enter>(enter), std::forward<Leave>(leave), [](py::handle) {});
}

// logger.<level>(text) through the module's logger.
void say(const Module& module, const char* level, const std::string& text);

// A reader's catch-all: the body's result, or None after logging at error
// `prefix` followed by the error's text.
template <class Body>
py::object guarded(const Module& module, const char* prefix, Body&& body) {
    return on_error(std::forward<Body>(body), [&](const py::error_already_set& e) -> py::object {
        say(module, "error", prefix + error_text(e));
        return py::none();
    });
}

// Reads the body of a response sent with stream=True in pieces of decoded
// bytes (content encodings such as gzip undone), counting them. When the
// count passes `limit`, closes the response and answers false at once; else
// keeps the body on the response as the HTTP library does when it reads a
// body whole, so `content`, `text` and `json()` give exactly what they give
// for a response read without streaming, and answers true. Transfer errors
// are the library's own (ChunkedEncodingError, ConnectionError, ...).
bool read_body(py::handle response, long long limit);

// The `hooks` argument of a request whose body is read with read_body: the
// HTTP library reads the body of every redirect answer whole before it
// follows it, so the hook reads that body within `limit` first and raises
// `error(message)` past it.
py::dict redirect_body_hooks(long long limit, py::handle error, const std::string& message);

// A body limit in bytes from a `_MAX_RESPONSE_BYTES` value (int(value)).
long long response_limit(py::handle value);

// The message of a body past the limit.
std::string too_large(const std::string& url, long long limit);

// A page request of the endpoint's own, outside the shared session (no
// spacing, no response cache): the module's `requests.get(url, headers=...,
// timeout=15, stream=True)` with six fixed browser headers, its body read
// within the fetching module's limit (the module's `_fetchers`): a larger
// body raises that module's PSXHTTPError. Answers the response.
py::object direct_get(const Module& module, py::handle url);

// ---- elements read one by one, found in one walk ------------------------------
//
// A reader that searches each of its items for a part (select_one, find) walks
// the item's whole subtree until the part, and a search that starts from an
// element (select, select_one) first climbs to the document root: items nested
// in one another, or many items deep in the page, cost the square of the page.
// The walks below find the same elements in one pass. They judge class tokens
// of elements built with multi-valued class attributes (a list of tokens, as
// BeautifulSoup builds them) and tag names as the parser wrote them; anything
// else they meet (a class attribute kept as one text, an object that is no
// parsed element) makes them answer false, and the caller searches as before.

// What a walk looks for: an element of tag name `tag` (any tag when null)
// carrying at least one of the class tokens `classes`.
struct ElementKind {
    const char* tag;
    std::vector<const char*> classes;
};

// The items below `root` (never root itself), in document order; for each,
// the first element below it (never itself) of each of `kinds`, or a null
// object; and how deep the items nest in one another (1 when none holds
// another, 0 without items).
struct FirstParts {
    std::vector<py::object> items;
    std::vector<std::vector<py::object>> parts;  // [item][kind]
    long deepest = 0;
};

// Fills `out` in one walk below `root`; false (and `out` left empty) for
// what the walk does not judge.
bool first_parts(py::handle root, const ElementKind& item, const std::vector<ElementKind>& kinds, FirstParts& out);

// The `tr` elements below `root` that CSS "table.<table_class> tbody tr"
// selects from it (the ancestors of `root` count), in document order, found
// in one walk (`walked` true); for what the walk does not judge, root's own
// select finds them (`walked` false).
py::list body_rows(py::handle root, const char* table_class, bool& walked);

// The object is a parsed element of the HTML library (a bs4 Tag, the
// document included): its own searches never climb the tree, and the walks
// here know how to read its children.
bool is_parsed_tag(py::handle element);

// ---- elements inside elements, in one walk ------------------------------------
//
// A reader that takes, for each of many elements, its first descendant of a
// kind (select_one or find per element) or all its descendants of a kind
// walks each element's subtree again: elements nested n deep cost n^2,
// whatever the bytes. Numbered in document order by one walk, an element
// lies inside another when its number falls after the other's and before the
// number that follows the other's last descendant; the elements of a kind
// inside one are then a run of their list in document order, found by a
// binary search.

// The elements below `root` (root itself excluded), numbered in document
// order in one walk; a reference to each is held. A reader that walks the
// root itself numbers the elements in its own walk instead: enter() and
// leave() each element on the way down and up.
class Positions {
public:
    Positions() = default;
    explicit Positions(py::handle root);
    void enter(py::handle element);
    void leave(py::handle element);
    // An element's own number, and the number after its last descendant.
    struct Span {
        long begin;
        long end;
    };
    // ValueError for an element the walk did not meet.
    Span of(py::handle element) const;
    // The numbers of `elements`, which must come in document order, as a
    // selection or a walk gives them; ValueError otherwise.
    std::vector<long> begins(const std::vector<py::object>& elements) const;
    // The deepest nesting among `elements` (any order; a repeat counts once,
    // and an object the walk did not meet not at all): 0 for none, 1 when
    // none lies inside another.
    long deepest(const std::vector<py::object>& elements) const;

private:
    std::unordered_map<PyObject*, Span> at_;
    std::vector<py::object> held_;
    long next_ = 0;
};

// The elements of an iterable (a selection), held in a vector.
std::vector<py::object> listed(py::handle elements);

// Each of `owners`' first descendant among `candidates` (elements in
// document order), as a walk of the owner finds it; None when it has none.
std::vector<py::object> first_inside(const Positions& at, const std::vector<py::object>& owners,
                                     const std::vector<py::object>& candidates);

// check_nesting for the labels and the values of the pairs that are read
// (both found; `labels[i]` and `values[i]` belong together, None when not
// found), named `label_what` and `value_what`.
void check_pairs(const Positions& at, const std::vector<py::object>& labels, const std::vector<py::object>& values,
                 const std::string& label_what, const std::string& value_what);

// check_nesting for `elements` below `root` (a parsed page), named `what`:
// refused when they nest deeper than the limit. Fewer elements than that
// cannot, and are let through without a walk; so is a document object that
// is not a parsed tree (its maker's own).
void check_nested(py::handle root, const std::vector<py::object>& elements, const std::string& what);

// An element's class tokens, read once for several tests: the list a parsed
// page keeps (for a document built without multi-valued attributes, its text
// split at white space); a null object when it has none.
py::object class_tokens(py::handle element);

// `tokens` (from class_tokens) holds the class `name`: has_class without
// reading the element again.
bool holds(const py::object& tokens, const char* name);

// The run [first, last) of `begins` (numbers in increasing order) that lies
// inside `owner`; first == last when none does.
std::pair<size_t, size_t> inside(const std::vector<long>& begins, Positions::Span owner);

// Values computed once per key object (an element, a text), each key held for
// as long as its value is kept.
class Once {
public:
    template <class Compute>
    py::object operator()(py::handle key, Compute&& compute) {
        auto it = kept_.find(key.ptr());
        if (it != kept_.end()) return it->second.second;
        py::object value = compute();
        kept_.emplace(key.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(key), value));
        return value;
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> kept_;
};

}  // namespace tw::readers
