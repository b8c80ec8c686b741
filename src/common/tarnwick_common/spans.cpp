/*
 * Rewrites table markup so that the rowspan and colspan values of td and th cells stay within
 * fixed limits, replacing only the bytes of values that change. clamp_markup turns the str into
 * UTF-8 and returns at once when no "span" appears. Otherwise a Scanner walks every tag, keeping a
 * stack of open elements to learn each cell's section and row, and records the byte range of each
 * span value and the row count of each section. Each value is then read as read_span reads it
 * (after html.unescape when it holds '&'), clamped, and spliced back in byte order. run() must
 * finish before any value is clamped, because rows past a cell are counted after that cell.
 */
#include "tarnwick_common/spans.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick_common/text.hpp"

namespace tw::spans {

// Mirrors int() on a str: it trims Unicode white space at both ends, takes at most one sign, then
// accepts decimal digits of any script with single underscores between digits. For example "
// 1_000 " gives 1000, while "1__0", "_1", "1_", "+" and "" give false. `value` is written only on
// success.
bool read_span(py::handle text, long& value) {
    PyObject* s = text.ptr();
    // A non-str is not a number; `value` is left untouched.
    if (!PyUnicode_Check(s)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t b = 0, e = n;
    while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    bool negative = false;
    // The sign is looked for only after trimming, so "- 5" fails later on the space, which is no
    // decimal digit.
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
        // An underscore clears digit_before, so a second underscore in a row, or one right after
        // the sign, returns false.
        if (c == '_') {
            if (!digit_before) return false;
            digit_before = false;
            continue;
        }
        // This returns -1 for anything that is not a decimal digit, and the digit's value for
        // digits of other scripts.
        int d = Py_UNICODE_TODECIMAL(c);
        if (d < 0) return false;
        // The running value is clamped at every step, so v stays at most kSaturated. For example
        // "99999999999999999999" reads as kSaturated instead of overflowing.
        v = std::min(kSaturated, v * 10 + d);
        digit_before = any = true;
    }
    // This rejects text with no digits at all and text that ends in an underscore.
    if (!any || !digit_before) return false;
    value = negative ? -v : v;
    return true;
}

// A rows_left below 1 counts as 1, so the cap lies between 1 and kMaxRowspan. Because std::min is
// used, small values, zero and negatives pass through. For example, value 5 with rows_left 3 gives
// 3, and value 5 with rows_left 0 gives 1.
long clamp_rowspan(long value, long rows_left) {
    return std::min(value, std::min(kMaxRowspan, std::max(1L, rows_left)));
}

// For example, 5000 gives 1000, and 0 or -3 stay as they are.
long clamp_colspan(long value) { return std::min(value, kMaxColspan); }

namespace {

// Only ASCII white space counts here, so UTF-8 bytes above 0x7F are never taken as separators.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// This is ASCII-only lowering, so bytes of multibyte UTF-8 characters pass unchanged and never
// match a letter of `word`.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at position i of s, case ignored.
bool at_word(std::string_view s, size_t i, std::string_view word) {
    // The bounds check keeps a word near the end of `s` from reading past it.
    if (i + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}

// A quick filter that finds "span" in any case. The first-letter test avoids calling at_word at
// most positions.
bool mentions_span(std::string_view s) {
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if ((s[i] == 's' || s[i] == 'S') && at_word(s, i, "span")) return true;
    return false;
}

// These elements are never pushed onto the open stack, so they need no end tag and never enclose
// later cells.
bool is_void(const std::string& name) {
    static const char* const kVoid[] = {"area",  "base",    "br",     "col",   "embed",   "hr",     "img",
                                        "input", "keygen",  "link",   "meta",  "param",   "source", "track",
                                        "wbr",   "basefont", "bgsound", "command", "frame", "image",  "isindex",
                                        "menuitem", "nextid", "spacer"};
    for (const char* v : kVoid)
        if (name == v) return true;
    return false;
}

// A table counts as a section of its own, so rows placed directly in a table, outside thead, tbody
// or tfoot, are counted separately.
bool is_section(const std::string& name) {
    return name == "table" || name == "thead" || name == "tbody" || name == "tfoot";
}

// One span attribute value in the markup: its bytes, and what bounds it.
struct SpanAt {
    size_t begin, end;  // the value's bytes (inside its quotes)
    bool row;           // rowspan (else colspan)
    long section;       // the cell's section, or -1 for a cell without a row
    long index;         // the cell's row within its section
};

// An open element and what it sits in: the nearest section, and the nearest
// row (with its section and position) when no section opened after it.
struct Open {
    std::string name;
    // Index into Scanner::rows of the nearest enclosing section, or -1.
    long section;
    // The section of the nearest row, and that row's index within it. Both are -1 when there is no
    // row, or when a section opened after the row.
    long row_section;
    long row_index;
};

// A single forward pass over the bytes. Each '<' goes to tag(), which returns where scanning
// resumes, and text between tags is skipped. The pass fills `spans` (all rowspans of a cell come
// before its colspans, so the list is not in byte order) and `rows`.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void run() {
        size_t i = 0;
        while (i < s_.size()) {
            size_t lt = s_.find('<', i);
            if (lt == std::string_view::npos) break;
            i = tag(lt);
        }
    }

    // The order is by cell, not by byte position, so clamp_markup sorts these before splicing.
    std::vector<SpanAt> spans;
    // The index is the section number given in open(). Each tr opened inside a section adds one.
    std::vector<long> rows;  // rows per section

private:
    std::string_view s_;
    std::vector<Open> stack_;
    // These counts let close() ignore an end tag whose element is not open, instead of emptying
    // the stack.
    std::unordered_map<std::string, long> open_;  // open elements per name

    // An unterminated construct consumes the rest of the markup.
    size_t skip_to(size_t from, std::string_view end) const {
        size_t at = s_.find(end, from);
        return at == std::string_view::npos ? s_.size() : at + end.size();
    }

    // One markup construct starting at `lt` ('<'); returns where scanning goes on.
    size_t tag(size_t lt) {
        size_t i = lt + 1;
        if (i >= s_.size()) return s_.size();
        // A comment runs to "-->", or to the end when none follows.
        if (s_.compare(i, 3, "!--") == 0) return skip_to(i + 3, "-->");
        // Doctypes and processing instructions end at the first '>'.
        if (s_[i] == '!' || s_[i] == '?') return skip_to(i, ">");
        if (s_[i] == '/') {
            // An end tag closes its element by lowered name, then skips to the next '>'.
            if (i + 1 < s_.size() && is_alpha(s_[i + 1])) {
                size_t e = i + 1;
                std::string name = name_at(e);
                close(name);
                return skip_to(e, ">");
            }
            // A "</" not followed by a letter is passed over as text.
            return i + 1;
        }
        // A '<' not followed by a letter is text; scanning resumes just after it.
        if (!is_alpha(s_[i])) return i;
        std::string name = name_at(i);
        const bool cell = name == "td" || name == "th";
        std::vector<std::pair<size_t, size_t>> row_values, col_values;
        bool self_closing = false;
        // Attributes up to the tag's end.
        while (i < s_.size()) {
            // A '/' marks the tag as self-closing only if nothing but white space or '/' follows
            // it before '>'. An attribute after it resets the flag at the next step, so "<br/>" is
            // self-closing and "<td/ colspan=2>" is not.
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
            // Only '=' can stop the name loop at its first byte. Stepping over it keeps the loop
            // moving, and the one-byte "=" is no span name.
            if (i == nb) ++i;  // a lone '=': no name
            std::string_view attr = s_.substr(nb, i - nb);
            size_t j = i;
            while (j < s_.size() && is_space(s_[j])) ++j;
            // An attribute with no '=' has no value. Scanning goes on just after its name.
            if (j >= s_.size() || s_[j] != '=') continue;
            ++j;
            while (j < s_.size() && is_space(s_[j])) ++j;
            size_t vb, ve;
            // A quoted value runs to the matching quote. An unterminated quote takes the rest of
            // the markup as the value.
            if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
                char q = s_[j];
                vb = j + 1;
                size_t close_q = s_.find(q, vb);
                ve = close_q == std::string_view::npos ? s_.size() : close_q;
                i = close_q == std::string_view::npos ? s_.size() : close_q + 1;
            } else {
                // An unquoted value ends at white space or '>'.
                vb = j;
                while (j < s_.size() && !is_space(s_[j]) && s_[j] != '>') ++j;
                ve = j;
                i = j;
            }
            // Only td and th cells are looked at, and only names of exactly seven bytes compared
            // without case. Each repeat of the attribute is recorded too.
            if (!cell || attr.size() != 7) continue;
            if (at_word(attr, 0, "rowspan")) row_values.emplace_back(vb, ve);
            if (at_word(attr, 0, "colspan")) col_values.emplace_back(vb, ve);
        }
        // The element is opened even when the tag runs to the end of the markup without a '>'.
        open(name, cell, row_values, col_values, self_closing);
        // The contents of script and style are raw text. Tags inside them are not scanned until
        // the matching end tag.
        if (name == "script" || name == "style") return raw_text_end(i, name);
        return i;
    }

    // `i` is advanced past the name. The name is lowered and ends at white space, '/' or '>'.
    std::string name_at(size_t& i) const {
        std::string name;
        while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') name.push_back(lower(s_[i++]));
        return name;
    }

    // This finds the next "</" followed by the element's name, ignoring case, and closes by the
    // name read there. With no such end tag, the rest of the markup is raw text.
    size_t raw_text_end(size_t i, const std::string& name) {
        std::string end = "</" + name;
        for (size_t at = s_.find("</", i); at != std::string_view::npos; at = s_.find("</", at + 2)) {
            if (!at_word(s_, at, end)) continue;
            size_t e = at + 2;
            close(name_at(e));
            return skip_to(e, ">");
        }
        return s_.size();
    }

    void open(const std::string& name, bool cell, const std::vector<std::pair<size_t, size_t>>& row_values,
              const std::vector<std::pair<size_t, size_t>>& col_values, bool self_closing) {
        // The new element inherits its section and row from the innermost open element. An empty
        // stack gives -1 for both.
        Open top = stack_.empty() ? Open{"", -1, -1, -1} : stack_.back();
        top.name = name;
        if (is_section(name)) {
            // A section takes the next section number with zero rows, and clears the row, since a
            // row outside it no longer applies.
            top.section = static_cast<long>(rows.size());
            rows.push_back(0);
            top.row_section = top.row_index = -1;
        } else if (name == "tr") {
            top.row_section = top.section;
            // A tr outside any section gets row index -1, so its cells later span one row at most.
            top.row_index = top.section >= 0 ? rows[static_cast<size_t>(top.section)]++ : -1;
        }
        if (cell) {
            // The spans of a cell are recorded before it is pushed, so a self-closing td still has
            // them clamped.
            for (const auto& [b, e] : row_values) spans.push_back({b, e, true, top.row_section, top.row_index});
            for (const auto& [b, e] : col_values) spans.push_back({b, e, false, -1, -1});
        }
        // Self-closing and void elements are not pushed, so they never become the context of later
        // elements.
        if (self_closing || is_void(name)) return;
        stack_.push_back(std::move(top));
        ++open_[stack_.back().name];
    }

    void close(const std::string& name) {
        auto it = open_.find(name);
        // An end tag with no open element of its name changes nothing.
        if (it == open_.end() || it->second == 0) return;
        // Pops every element opened after the latest one of this name, and that one too. For
        // example, with table, tr, td open, "</tr>" pops td and tr.
        while (!stack_.empty()) {
            std::string top = std::move(stack_.back().name);
            stack_.pop_back();
            --open_[top];
            if (top == name) return;
        }
    }
};

// The value the reader would read from the attribute's bytes, or false.
bool value_at(std::string_view raw, long& value) {
    // The bytes become a str again. Character references are decoded only when an '&' is present,
    // so "&#53;" reads as 5.
    py::object text = tw::text(raw);
    if (raw.find('&') != std::string_view::npos)
        text = py::module_::import("html").attr("unescape")(text);
    return read_span(text, value);
}

}  // namespace

// The str's UTF-8 bytes are scanned, and offending span values are replaced by their clamped
// numbers.
py::object clamp_markup(py::handle markup) {
    py::object same = py::reinterpret_borrow<py::object>(markup);
    // Anything other than a str is returned as the same object.
    if (!PyUnicode_Check(markup.ptr())) return same;
    const std::string bytes = tw::utf8(markup);
    if (!mentions_span(bytes)) return same;
    Scanner scan(bytes);
    scan.run();
    // Value ranges never overlap, so sorting by start lets the splice below copy the markup left
    // to right in one pass.
    std::sort(scan.spans.begin(), scan.spans.end(), [](const SpanAt& a, const SpanAt& b) { return a.begin < b.begin; });
    std::string out;
    size_t copied = 0;
    bool changed = false;
    for (const SpanAt& at : scan.spans) {
        std::string_view raw = std::string_view(bytes).substr(at.begin, at.end - at.begin);
        long value = 0;
        // A value that does not read as a number is left as written.
        if (!value_at(raw, value)) continue;
        long held;
        if (at.row) {
            // Rows left count the cell's own row. For example, in a section of 4 rows, a cell in
            // row index 1 gets 3, so rowspan="10" becomes 3. A cell without a row gets 1.
            long left = at.section < 0 ? 1 : scan.rows[static_cast<size_t>(at.section)] - at.index;
            held = clamp_rowspan(value, left);
        } else {
            held = clamp_colspan(value);
        }
        // A value already within its limits keeps its original spelling, such as "+2" or "0_3".
        if (held == value) continue;
        // Copies the bytes since the last replaced value, then the new number. The range lies
        // inside any quotes, so the quotes stay.
        out.append(bytes, copied, at.begin - copied);
        out += std::to_string(held);
        copied = at.end;
        changed = true;
    }
    // When nothing changed, the caller gets back the very object it passed in.
    if (!changed) return same;
    out.append(bytes, copied, std::string::npos);
    return tw::text(out);
}

}  // namespace tw::spans
