#include "tarnwick_common/markup.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick_common/text.hpp"

namespace tw::markup {

bool read_span(py::handle text, long& value) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t b = 0, e = n;
    while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    bool negative = false;
    if (b < e) {
        Py_UCS4 c = PyUnicode_READ(kind, data, b);
        if (c == '+' || c == '-') {
            negative = c == '-';
            ++b;
        }
    }
    long v = 0;
    bool digit_before = false;  // an underscore needs a digit on each side
    bool any = false;
    for (Py_ssize_t i = b; i < e; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '_') {
            if (!digit_before) return false;
            digit_before = false;
            continue;
        }
        int d = Py_UNICODE_TODECIMAL(c);
        if (d < 0) return false;
        v = std::min(kSaturated, v * 10 + d);
        digit_before = any = true;
    }
    if (!any || !digit_before) return false;
    value = negative ? -v : v;
    return true;
}

long clamp_rowspan(long value, long rows_left) {
    return std::min(value, std::min(kMaxRowspan, std::max(1L, rows_left)));
}

long clamp_colspan(long value) { return std::min(value, kMaxColspan); }

void check_nesting(long deepest, const std::string& what, long limit) {
    if (deepest <= limit) return;
    tw::raise(PyExc_ValueError, what + " nested " + std::to_string(deepest) + " deep refused: at most " +
                                    std::to_string(limit) + " may nest in one another");
}

static void check_repeated(long long repeated, long long page_bytes) {
    const long long limit = std::max(kRepeatFloor, kRepeatFactor * page_bytes);
    if (repeated <= limit) return;  // laid out as it is
    tw::raise(PyExc_ValueError, "Spanned cells repeating " + std::to_string(repeated) + " bytes refused: at most " +
                                    std::to_string(limit) + " may repeat on a page of " +
                                    std::to_string(page_bytes) + " bytes");
}

void check_grid(long long rows, long long widest, long long filled) {
    const long long places = rows * widest;
    if (places <= kGridFloor || places <= kGridSparseness * filled) return;  // laid out as it is
    tw::raise(PyExc_ValueError, "Table of " + std::to_string(rows) + " rows and " + std::to_string(widest) +
                                    " columns refused: its cells fill " + std::to_string(filled) + " of its " +
                                    std::to_string(places) + " places");
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at position i of s, case ignored.
bool at_word(std::string_view s, size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}

// The elements the walk tells apart.
enum class Tag : uint8_t {
    Other, Table, Thead, Tbody, Tfoot, Tr, Td, Th, Caption, Colgroup, Col,
    Li, Dd, Dt, P, Option, Optgroup, Ruby, Rb, Rt, Rtc, Rp, Head
};

// What the walk knows of an element by its name.
struct Traits {
    Tag tag = Tag::Other;
    bool is_void = false;      // "html.parser" closes it as soon as it opens
    bool bounds_items = false; // an li, dd or dt open around it stays open at a new one
    bool bounds_p = false;     // a p open around it stays open at the start of a block
    bool bounds_ruby = false;  // ruby text open around it stays open at new ruby text
    bool closes_p = false;     // its start tag closes an open p
    bool implied = false;      // one of the elements whose end the next item implies
    bool endable = false;      // the walk may write out its end (implied, a table part, the head)
    bool in_head = false;      // it may stand in the page's head
};

template <size_t N>
bool one_of(const std::string& name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The elements "html.parser" closes as soon as they open.
constexpr std::string_view kVoid[] = {
    "area", "base", "basefont", "bgsound", "br", "col", "command", "embed", "frame", "hr", "image", "img",
    "input", "isindex", "keygen", "link", "menuitem", "meta", "nextid", "param", "source", "spacer", "track", "wbr"};
// HTML's special elements but address, div and p: a new list item or
// definition closes the one open around it only through other elements.
constexpr std::string_view kItemBounds[] = {
    "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br", "button",
    "caption", "center", "col", "colgroup", "dd", "details", "dir", "dl", "dt", "embed", "fieldset",
    "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head",
    "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
    "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "param", "plaintext",
    "pre", "script", "search", "section", "select", "source", "style", "summary", "table", "tbody", "td",
    "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"};
// The elements that end a scope: what is open around them is out of reach.
constexpr std::string_view kScopeBounds[] = {
    "applet", "caption", "html", "marquee", "object", "table", "td", "template", "th"};
// The start tags that close an open paragraph.
constexpr std::string_view kClosesP[] = {
    "address", "article", "aside", "blockquote", "center", "dd", "details", "dialog", "dir", "div", "dl", "dt",
    "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup",
    "hr", "li", "listing", "main", "menu", "nav", "ol", "p", "plaintext", "pre", "search", "section", "summary",
    "table", "ul", "xmp"};
// The elements a page's head holds: any other start tag ends the head.
constexpr std::string_view kHeadContent[] = {
    "base", "basefont", "bgsound", "head", "link", "meta", "noframes", "noscript", "script", "style", "template",
    "title"};
constexpr std::pair<std::string_view, Tag> kTags[] = {
    {"table", Tag::Table}, {"thead", Tag::Thead}, {"tbody", Tag::Tbody}, {"tfoot", Tag::Tfoot},
    {"tr", Tag::Tr}, {"td", Tag::Td}, {"th", Tag::Th}, {"caption", Tag::Caption}, {"colgroup", Tag::Colgroup},
    {"col", Tag::Col}, {"li", Tag::Li}, {"dd", Tag::Dd}, {"dt", Tag::Dt}, {"p", Tag::P},
    {"option", Tag::Option}, {"optgroup", Tag::Optgroup}, {"ruby", Tag::Ruby}, {"rb", Tag::Rb},
    {"rt", Tag::Rt}, {"rtc", Tag::Rtc}, {"rp", Tag::Rp}, {"head", Tag::Head}};

Traits traits_of(const std::string& name) {
    Traits traits;
    for (const auto& [n, t] : kTags)
        if (n == name) traits.tag = t;
    const Tag t = traits.tag;
    traits.is_void = one_of(name, kVoid);
    traits.bounds_items = one_of(name, kItemBounds);
    traits.bounds_ruby = one_of(name, kScopeBounds);
    traits.bounds_p = traits.bounds_ruby || name == "button";
    traits.closes_p = one_of(name, kClosesP);
    traits.in_head = one_of(name, kHeadContent);
    traits.implied = t == Tag::Li || t == Tag::Dd || t == Tag::Dt || t == Tag::P || t == Tag::Option ||
                     t == Tag::Optgroup || t == Tag::Rb || t == Tag::Rt || t == Tag::Rtc || t == Tag::Rp;
    traits.endable = traits.implied || t == Tag::Thead || t == Tag::Tbody || t == Tag::Tfoot ||
                     t == Tag::Caption || t == Tag::Colgroup || t == Tag::Head;
    return traits;
}

bool is_section(Tag t) { return t == Tag::Table || t == Tag::Thead || t == Tag::Tbody || t == Tag::Tfoot; }
bool is_cell(Tag t) { return t == Tag::Td || t == Tag::Th; }
// thead, tbody, tfoot as 0, 1, 2; -1 for anything else.
int section_slot(Tag t) {
    return t == Tag::Thead ? 0 : t == Tag::Tbody ? 1 : t == Tag::Tfoot ? 2 : -1;
}

// One span attribute value in the markup: its bytes, and what bounds it.
struct SpanAt {
    size_t begin, end;  // the value's bytes (inside its quotes)
    bool row;           // rowspan (else colspan)
    long section;       // the cell's section, or -1 for a cell without a row
    long index;         // the cell's row within its section
    long cell;          // the cell carrying it (cells with spans are numbered)
    long table;         // the cell's table, or -1
    long table_row;     // the cell's row among its table's own rows, or -1
};

// Each name met in a start tag: what the walk knows of it, and how many
// elements of that name are open (entries stay put as the table grows, so an
// open element keeps a pointer to its own).
struct NameEntry {
    Traits traits;
    long open = 0;
};
using OpenCounts = std::unordered_map<std::string, NameEntry>;
using Named = OpenCounts::value_type;

// An end tag the page leaves implied, written out before the tag at `at`.
struct Implied {
    size_t at;
    const std::string* name;
};

// An open element and what it sits in: the nearest section, and the nearest
// row (with its section and position) when no section opened after it; and
// the open elements a new item closes from here, by their place on the stack
// (-1 for none): the list item, the definition (dd or dt), the paragraph, the
// ruby that holds the ruby text.
struct Open {
    Named* name;
    Tag tag;
    long section;
    long row_section;
    long row_index;
    long span_cell = -1;  // the cell with spans this element is, if it is one
    long number = -1;     // the elements are numbered as they open
    long li_at = -1;
    long dd_at = -1;
    long p_at = -1;
    long ruby_at = -1;
};

// A table being read (or the page itself, outside every table): where its
// element, its open section, row and cell, caption and column group sit on
// the element stack (-1 for none).
struct Context {
    long table_at;  // -1 for the page
    long table;     // the table's number, -1 for the page
    long row_at = -1;
    long cell_at = -1;
    long table_row = -1;  // the open row among the table's own rows
    long section_at = -1;
    long caption_at = -1;
    long colgroup_at = -1;
};

// A table's own rows: the cells each holds (one each, spans aside), and the
// table it sits in.
struct TableShape {
    long parent;
    std::vector<long long> cells;
};

// One walk over the page. The first walk writes out the implied ends of the
// tables' cells and rows only, and notes which elements the page closes with
// their own end tags. When an element whose end may be implied (a list item,
// a paragraph, an option, a table section...) is left open, a second walk is
// given those notes and writes out the ends the standard implies for such
// elements, but never for one the page closes itself further on: a page that
// writes its end tags, whatever it nests in what, is read as it is.
class Scanner {
public:
    explicit Scanner(std::string_view s, const std::vector<bool>* own_end = nullptr)
        : s_(s), implying_(own_end) {
        contexts_.push_back({-1, -1});
    }

    void run() {
        size_t i = 0;
        while (i < s_.size()) {
            size_t lt = s_.find('<', i);
            if (lt == std::string_view::npos) break;
            at_ = lt;
            i = tag(lt);
        }
        at_ = s_.size();  // what is still open closes with the page
        while (!stack_.empty()) pop(false);
    }

    std::vector<SpanAt> spans;
    long deepest = 0;          // the deepest table nesting met
    long deepest_element = 0;  // the deepest element nesting met
    // The content of each cell with spans (numbered as in SpanAt::cell): the
    // bytes from its start tag's end to where it closes.
    std::vector<std::pair<size_t, size_t>> span_content;
    std::vector<long> rows;  // rows per section
    std::vector<Implied> implied;
    std::vector<TableShape> tables;
    // Per element, whether the page's own end tag closed it (first walk).
    std::vector<bool> own_end;
    // Whether an element whose end may be implied was closed otherwise.
    bool left_open = false;

private:
    std::string_view s_;
    const std::vector<bool>* implying_;  // the first walk's own_end, in a second walk
    std::vector<Open> stack_;
    std::vector<Context> contexts_;
    OpenCounts open_;
    long span_cells_ = 0;
    size_t at_ = 0;  // where the construct being read starts: what it closes ends there

    size_t skip_to(size_t from, std::string_view end) const {
        size_t at = s_.find(end, from);
        return at == std::string_view::npos ? s_.size() : at + end.size();
    }

    // One markup construct starting at `lt` ('<'); returns where scanning goes on.
    size_t tag(size_t lt) {
        size_t i = lt + 1;
        if (i >= s_.size()) return s_.size();
        if (s_.compare(i, 3, "!--") == 0) return skip_to(i + 3, "-->");
        if (s_[i] == '!' || s_[i] == '?') return skip_to(i, ">");
        if (s_[i] == '/') {
            if (i + 1 < s_.size() && is_alpha(s_[i + 1])) {
                // An end tag closes the latest open element of its name and
                // everything opened after it, in both readers alike: the cell
                // and row open in a row, section or table that ends end with
                // it, and nothing is written.
                size_t e = i + 1;
                close(name_at(e));
                return skip_to(e, ">");
            }
            return i + 1;
        }
        if (!is_alpha(s_[i])) return i;
        Named& named = entry(name_at(i));
        const Tag t = named.second.traits.tag;
        std::vector<std::pair<size_t, size_t>> row_values, col_values;
        bool self_closing = false;
        // Attributes up to the tag's end.
        while (i < s_.size()) {
            while (i < s_.size() && (is_space(s_[i]) || s_[i] == '/')) {
                self_closing = s_[i] == '/';
                ++i;
            }
            if (i >= s_.size()) break;
            if (s_[i] == '>') {
                ++i;
                break;
            }
            self_closing = false;
            size_t nb = i;
            while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '=' && s_[i] != '>') ++i;
            if (i == nb) ++i;  // a lone '=': no name
            std::string_view attr = s_.substr(nb, i - nb);
            size_t j = i;
            while (j < s_.size() && is_space(s_[j])) ++j;
            if (j >= s_.size() || s_[j] != '=') continue;
            ++j;
            while (j < s_.size() && is_space(s_[j])) ++j;
            size_t vb, ve;
            if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
                char q = s_[j];
                vb = j + 1;
                size_t close_q = s_.find(q, vb);
                ve = close_q == std::string_view::npos ? s_.size() : close_q;
                i = close_q == std::string_view::npos ? s_.size() : close_q + 1;
            } else {
                vb = j;
                while (j < s_.size() && !is_space(s_[j]) && s_[j] != '>') ++j;
                ve = j;
                i = j;
            }
            if (!is_cell(t) || attr.size() != 7) continue;
            if (at_word(attr, 0, "rowspan")) row_values.emplace_back(vb, ve);
            if (at_word(attr, 0, "colspan")) col_values.emplace_back(vb, ve);
        }
        start_tag(lt, i, named, row_values, col_values, self_closing);
        const std::string& name = named.first;
        if (name == "script" || name == "style") return raw_text_end(i, name);
        return i;
    }

    // The entry of a name met in a start tag.
    Named& entry(std::string name) {
        auto [it, added] = open_.try_emplace(std::move(name));
        if (added) it->second.traits = traits_of(it->first);
        return *it;
    }

    std::string name_at(size_t& i) const {
        const size_t b = i;
        while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
        std::string name(s_.substr(b, i - b));
        for (char& c : name) c = lower(c);
        return name;
    }

    size_t raw_text_end(size_t i, const std::string& name) {
        std::string end = "</" + name;
        for (size_t at = s_.find("</", i); at != std::string_view::npos; at = s_.find("</", at + 2)) {
            if (!at_word(s_, at, end)) continue;
            size_t e = at + 2;
            at_ = at;
            close(name_at(e));
            return skip_to(e, ">");
        }
        return s_.size();
    }

    // ---- implied end tags ----

    // Writes out, before the tag at `at`, the end of the innermost table's
    // open cell, with `row` of its open row, and with `section` of its open
    // section: one end tag, since a section's end closes the row open in it,
    // and a row's end the cell (in both readers).
    void close_open(size_t at, bool row, bool section) {
        const Context& c = contexts_.back();
        const long k = section && closable(c.section_at) ? c.section_at
                       : row && c.row_at >= 0            ? c.row_at
                                                         : c.cell_at;
        if (k < 0) return;
        Named& name = *stack_[static_cast<size_t>(k)].name;
        implied.push_back({at, &name.first});
        close(name, false);
    }

    // Whether the walk may close the open element at `k` on the stack (-1
    // for none) where the standard implies its end: in a second walk, when
    // the page does not close it itself.
    bool closable(long k) const {
        return k >= 0 && implying_ && !(*implying_)[static_cast<size_t>(stack_[static_cast<size_t>(k)].number)];
    }

    // Writes out, before the tag at `at`, an end tag for the open element at
    // `k` on the stack and for each one opened after it, the latest first:
    // each closes the element on top in both readers alike (lxml will not
    // close, say, a <div> at a </li>).
    void close_to(size_t at, long k) {
        if (!closable(k)) return;
        while (static_cast<long>(stack_.size()) > k) {
            implied.push_back({at, &stack_.back().name->first});
            pop(false);
        }
    }

    long top_at() const { return static_cast<long>(stack_.size()) - 1; }

    // The element on top, if it is a `t`, closes before the tag at `at`.
    void close_top(size_t at, Tag t) {
        if (!stack_.empty() && stack_.back().tag == t) close_to(at, top_at());
    }

    // The elements a start tag closes, as the HTML standard implies their
    // ends: the page's head at what it may not hold; a caption or column
    // group of the innermost table at what may not stand in it; a list item
    // at the next item of its list, a definition (dt or dd) at the next of
    // its list, not reaching into an inner list (or any special element but
    // address, div and p); a paragraph at the
    // start of a block, not reaching through a table, cell, button and the
    // like; an option at the next option or group, a group at the next
    // group; ruby text at the next ruby text of its ruby.
    void close_implied(size_t at, const Traits& traits) {
        if (!implying_) return;
        const Tag t = traits.tag;
        if (!traits.in_head) close_top(at, Tag::Head);
        if (const long k = contexts_.back().colgroup_at; k >= 0 && t != Tag::Col) close_to(at, k);
        if (const long k = contexts_.back().caption_at;
            k >= 0 && (t == Tag::Caption || t == Tag::Colgroup || t == Tag::Col || t == Tag::Tr || is_cell(t) ||
                       section_slot(t) >= 0))
            close_to(at, k);
        if (stack_.empty()) return;
        switch (t) {
            case Tag::Li:
                close_to(at, stack_.back().li_at);
                break;
            case Tag::Dd:
            case Tag::Dt:
                close_to(at, stack_.back().dd_at);
                break;
            case Tag::Option:
                close_top(at, Tag::Option);
                return;
            case Tag::Optgroup:
                close_top(at, Tag::Option);
                close_top(at, Tag::Optgroup);
                return;
            case Tag::Rb:
            case Tag::Rt:
            case Tag::Rtc:
            case Tag::Rp: {
                // the ruby's open text, but an rtc at an rt or rp
                const bool keep_rtc = t == Tag::Rt || t == Tag::Rp;
                if (stack_.back().ruby_at < 0) return;
                while (!stack_.empty() && stack_.back().name->second.traits.implied &&
                       !(keep_rtc && stack_.back().tag == Tag::Rtc) && closable(top_at()))
                    close_to(at, top_at());
                return;
            }
            default:
                break;
        }
        if (traits.closes_p && !stack_.empty()) close_to(at, stack_.back().p_at);
    }

    void start_tag(size_t lt, size_t content, Named& named, const std::vector<std::pair<size_t, size_t>>& row_values,
                   const std::vector<std::pair<size_t, size_t>>& col_values, bool self_closing) {
        const Tag t = named.second.traits.tag;
        close_implied(lt, named.second.traits);
        if (is_cell(t) || t == Tag::Tr || section_slot(t) >= 0)
            close_open(lt, !is_cell(t), section_slot(t) >= 0);
        open(named, content, row_values, col_values, self_closing);
    }

    // ---- the element stack ----

    void open(Named& named, size_t content, const std::vector<std::pair<size_t, size_t>>& row_values,
              const std::vector<std::pair<size_t, size_t>>& col_values, bool self_closing) {
        const Traits& traits = named.second.traits;
        const Tag t = traits.tag;
        Open top = stack_.empty() ? Open{nullptr, Tag::Other, -1, -1, -1} : stack_.back();
        top.tag = t;
        top.span_cell = -1;
        Context& c = contexts_.back();
        if (is_section(t)) {
            top.section = static_cast<long>(rows.size());
            rows.push_back(0);
            top.row_section = top.row_index = -1;
        } else if (t == Tag::Tr) {
            top.row_section = top.section;
            top.row_index = top.section >= 0 ? rows[static_cast<size_t>(top.section)]++ : -1;
        }
        long table_row = -1;
        if (t == Tag::Tr && c.table >= 0) {
            auto& cells = tables[static_cast<size_t>(c.table)].cells;
            table_row = static_cast<long>(cells.size());
            cells.push_back(0);
        }
        if (is_cell(t)) {
            if (c.table >= 0 && c.table_row >= 0) ++tables[static_cast<size_t>(c.table)].cells[static_cast<size_t>(c.table_row)];
            if (!row_values.empty() || !col_values.empty()) {
                const long cell = span_cells_++;
                const long in_row = c.table >= 0 ? c.table_row : -1;
                for (const auto& [b, e] : row_values)
                    spans.push_back({b, e, true, top.row_section, top.row_index, cell, c.table, in_row});
                for (const auto& [b, e] : col_values) spans.push_back({b, e, false, -1, -1, cell, c.table, in_row});
                top.span_cell = cell;
                span_content.emplace_back(content, content);  // empty until it closes
            }
        }
        if (self_closing || traits.is_void) return;
        const long at = static_cast<long>(stack_.size());
        top.name = &named;
        top.number = static_cast<long>(own_end.size());
        own_end.push_back(false);
        ++named.second.open;
        // what a new item closes from inside this element
        if (t == Tag::Li) top.li_at = at; else if (traits.bounds_items) top.li_at = -1;
        if (t == Tag::Dd || t == Tag::Dt) top.dd_at = at; else if (traits.bounds_items) top.dd_at = -1;
        if (t == Tag::P) top.p_at = at; else if (traits.bounds_p) top.p_at = -1;
        if (t == Tag::Ruby) top.ruby_at = at; else if (traits.bounds_ruby) top.ruby_at = -1;
        stack_.push_back(top);
        deepest_element = std::max(deepest_element, static_cast<long>(stack_.size()));
        if (t == Tag::Table) {
            const long number = static_cast<long>(tables.size());
            tables.push_back({c.table, {}});
            contexts_.push_back({at, number});  // `c` may move
            deepest = std::max(deepest, static_cast<long>(contexts_.size()) - 1);
            return;
        }
        if (t == Tag::Tr) {
            c.row_at = at;
            c.table_row = table_row;
        } else if (is_cell(t)) {
            c.cell_at = at;
        } else if (section_slot(t) >= 0) {
            c.section_at = at;
        } else if (t == Tag::Caption && c.table >= 0) {
            c.caption_at = at;
        } else if (t == Tag::Colgroup && c.table >= 0) {
            c.colgroup_at = at;
        }
    }

    // Pops the element on top; `own` when the page's own end tag closes it.
    void pop(bool own) {
        const long at = static_cast<long>(stack_.size()) - 1;
        Open& top = stack_.back();
        --top.name->second.open;
        own_end[static_cast<size_t>(top.number)] = own;
        if (!own && top.name->second.traits.endable) left_open = true;
        if (top.span_cell >= 0) span_content[static_cast<size_t>(top.span_cell)].second = at_;
        Context& c = contexts_.back();
        if (c.table_at == at) {
            contexts_.pop_back();
        } else if (c.cell_at == at) {
            c.cell_at = -1;
        } else if (c.row_at == at) {
            c.row_at = c.table_row = -1;
        } else if (c.section_at == at) {
            c.section_at = -1;
        } else if (c.caption_at == at) {
            c.caption_at = -1;
        } else if (c.colgroup_at == at) {
            c.colgroup_at = -1;
        }
        stack_.pop_back();
    }

    // The page's own end tag for `name`.
    void close(const std::string& name) {
        auto it = open_.find(name);
        if (it != open_.end()) close(*it, true);
    }

    // Pops up to the latest open element of this name, itself included (by
    // the page's `own` end tag, or by one the walk writes out).
    void close(Named& name, bool own) {
        if (name.second.open == 0) return;
        while (!stack_.empty()) {
            const bool found = stack_.back().name == &name;
            pop(own && found);
            if (found) return;
        }
    }
};

// The value the reader would read from the attribute's bytes, or false.
bool value_at(std::string_view raw, long& value) {
    py::object text = tw::text(raw);
    if (raw.find('&') != std::string_view::npos)
        text = py::module_::import("html").attr("unescape")(text);
    return read_span(text, value);
}

// A span attribute's value as the page writes it and as held, with whether
// the reader reads a number there at all.
struct Held {
    bool number;
    long written;
    long value;
};

Held held_value(std::string_view page, const SpanAt& at, const Scanner& scan) {
    long value = 0;
    if (!value_at(page.substr(at.begin, at.end - at.begin), value)) return {false, 0, 0};
    if (!at.row) return {true, value, clamp_colspan(value)};
    long left = at.section < 0 ? 1 : scan.rows[static_cast<size_t>(at.section)] - at.index;
    return {true, value, clamp_rowspan(value, left)};
}

// The grid of every table, tables inside it included (rows, widest row and
// the places its cells fill), each through check_grid in page order.
void measure(Scanner& scan, const std::vector<Held>& held, size_t page_bytes) {
    const size_t n = scan.tables.size();
    if (n == 0) return;
    // Spans: a colspan widens its own row; a rowspan carries the cell's
    // width into the rows below it, within its section. The reader writes a
    // spanned cell's text into every place it fills: the bytes of its
    // content once for each place past its own.
    std::vector<std::vector<long long>> carry(n);
    std::vector<long long> repeated(n, 0);
    for (size_t k = 0; k < scan.spans.size();) {
        const SpanAt& first = scan.spans[k];
        long colspan = 1, rowspan = 1;
        bool col_seen = false, row_seen = false;
        size_t e = k;
        for (; e < scan.spans.size() && scan.spans[e].cell == first.cell; ++e) {
            const SpanAt& at = scan.spans[e];
            if (!held[e].number) continue;
            if (at.row && !row_seen) rowspan = held[e].value, row_seen = true;
            if (!at.row && !col_seen) colspan = held[e].value, col_seen = true;
        }
        k = e;
        if (first.table < 0 || first.table_row < 0) continue;
        auto& cells = scan.tables[static_cast<size_t>(first.table)].cells;
        const long width = std::max(colspan, 0L);
        const size_t row = static_cast<size_t>(first.table_row);
        cells[row] += width - 1;
        const size_t last = rowspan <= 1 ? row + 1 : std::min(cells.size(), row + static_cast<size_t>(rowspan));
        const auto& content = scan.span_content[static_cast<size_t>(first.cell)];
        const long long places = static_cast<long long>(width) * static_cast<long long>(last - row);
        if (places > 1 && content.second > content.first)
            repeated[static_cast<size_t>(first.table)] += static_cast<long long>(content.second - content.first) * (places - 1);
        if (rowspan <= 1 || width == 0) continue;
        auto& c = carry[static_cast<size_t>(first.table)];
        if (c.empty()) c.assign(cells.size() + 1, 0);
        c[row + 1] += width;
        c[last] -= width;
    }
    struct Grid {
        long long rows = 0, widest = 0, filled = 0, repeated = 0;
    };
    std::vector<Grid> grid(n);
    for (size_t t = 0; t < n; ++t) {
        const auto& cells = scan.tables[t].cells;
        const auto& c = carry[t];
        long long carried = 0;
        Grid& g = grid[t];
        for (size_t r = 0; r < cells.size(); ++r) {
            if (!c.empty()) carried += c[r];
            const long long width = cells[r] + carried;
            g.widest = std::max(g.widest, width);
            g.filled += width;
        }
        g.rows = static_cast<long long>(cells.size());
        g.repeated = repeated[t];
    }
    // Tables open after the tables around them: from the last, each adds its
    // grid to its parent's.
    for (size_t t = n; t-- > 0;) {
        const long parent = scan.tables[t].parent;
        if (parent < 0) continue;
        Grid& p = grid[static_cast<size_t>(parent)];
        p.rows += grid[t].rows;
        p.widest = std::max(p.widest, grid[t].widest);
        p.filled += grid[t].filled;
        p.repeated += grid[t].repeated;
    }
    long long page_repeated = 0;  // the outermost tables hold all the others
    for (size_t t = 0; t < n; ++t) {
        check_grid(grid[t].rows, grid[t].widest, grid[t].filled);
        if (scan.tables[t].parent < 0) page_repeated += grid[t].repeated;
    }
    check_repeated(page_repeated, static_cast<long long>(page_bytes));
}

// The page closed, spans held (the markup itself when nothing changes); tables
// nested too deep raise first, then elements nested too deep, and with
// `measured` a sparse grid raises next.
py::object walk(py::handle markup, bool measured) {
    py::object same = py::reinterpret_borrow<py::object>(markup);
    if (!PyUnicode_Check(markup.ptr())) return same;
    std::string copy;
    std::string_view page;
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(markup.ptr(), &n)) {
        page = std::string_view(s, static_cast<size_t>(n));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        copy = tw::utf8(markup);  // lone surrogates, carried as they are
        page = copy;
    }
    Scanner first(page);
    first.run();
    std::optional<Scanner> second;
    if (first.left_open) {  // walked again, writing out what the page leaves implied
        second.emplace(page, &first.own_end);
        second->run();
    }
    Scanner& scan = second ? *second : first;
    check_nesting(scan.deepest, "Tables");
    check_nesting(scan.deepest_element, "Elements", kMaxDepth);
    std::vector<Held> held;
    held.reserve(scan.spans.size());
    for (const SpanAt& at : scan.spans) held.push_back(held_value(page, at, scan));
    if (measured) measure(scan, held, page.size());

    // Edits in page order: the implied end tags (each before a '<') and the
    // held span values (inside a tag), which never meet.
    struct Edit {
        size_t begin, end;
        std::string text;
    };
    std::vector<Edit> edits;
    for (const Implied& im : scan.implied) edits.push_back({im.at, im.at, "</" + *im.name + ">"});
    for (size_t k = 0; k < scan.spans.size(); ++k) {
        const SpanAt& at = scan.spans[k];
        if (held[k].number && held[k].value != held[k].written)
            edits.push_back({at.begin, at.end, std::to_string(held[k].value)});
    }
    if (edits.empty()) return same;
    // (several end tags before one tag keep their order)
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string result;
    result.reserve(page.size() + edits.size() * 5);
    size_t copied = 0;
    for (const Edit& e : edits) {
        result.append(page.substr(copied, e.begin - copied));
        result += e.text;
        copied = e.end;
    }
    result.append(page.substr(copied));
    return tw::text(result);
}

}  // namespace

py::object closed(py::handle markup) { return walk(markup, false); }

py::object for_reader(py::handle markup) { return walk(markup, true); }

py::object decoded(py::handle page) {
    py::object text = py::reinterpret_borrow<py::object>(page);
    if (PyBytes_Check(page.ptr())) {
        // what the parser does with bytes: its declared or detected encoding
        py::object dammit = py::module_::import("bs4").attr("UnicodeDammit")(page, py::arg("is_html") = true);
        py::object unicode = dammit.attr("unicode_markup");
        if (PyUnicode_Check(unicode.ptr())) text = unicode;
    }
    return text;
}

py::object soup(const Module& module, py::handle page) {
    return module.get("BeautifulSoup")(closed(decoded(page)), "html.parser");
}

}  // namespace tw::markup
