#include "tarnwick_common/markup.hpp"

#include <algorithm>
#include <cstdint>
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

// The elements "html.parser" closes as soon as they open.
bool is_void(const std::string& n) {
    switch (n.size()) {
        case 2: return n == "br" || n == "hr";
        case 3: return n == "col" || n == "img" || n == "wbr";
        case 4: return n == "area" || n == "base" || n == "link" || n == "meta";
        case 5: return n == "embed" || n == "input" || n == "param" || n == "track" || n == "frame" || n == "image";
        case 6: return n == "keygen" || n == "source" || n == "nextid" || n == "spacer";
        case 7: return n == "bgsound" || n == "command" || n == "isindex";
        case 8: return n == "basefont" || n == "menuitem";
        default: return false;
    }
}

// The elements the walk tells apart.
enum class Tag : uint8_t { Other, Table, Thead, Tbody, Tfoot, Tr, Td, Th };

Tag tag_of(const std::string& name) {
    if (name.size() == 2 && name[0] == 't') {
        if (name[1] == 'r') return Tag::Tr;
        if (name[1] == 'd') return Tag::Td;
        if (name[1] == 'h') return Tag::Th;
    }
    if (name == "table") return Tag::Table;
    if (name == "thead") return Tag::Thead;
    if (name == "tbody") return Tag::Tbody;
    if (name == "tfoot") return Tag::Tfoot;
    return Tag::Other;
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

// An end tag the page leaves implied, written out before the tag at `at`.
struct Implied {
    size_t at;
    Tag tag;  // Td, Th or Tr
};

// Open elements per name: the name's entry counts them (entries stay put as
// the table grows, so an open element keeps a pointer to its own).
using OpenCounts = std::unordered_map<std::string, long>;
using Named = OpenCounts::value_type;

// An open element and what it sits in: the nearest section, and the nearest
// row (with its section and position) when no section opened after it.
struct Open {
    Named* name;
    Tag tag;
    long section;
    long row_section;
    long row_index;
    long span_cell = -1;  // the cell with spans this element is, if it is one
};

// A table being read (or the page itself, outside every table): where its
// element, its open row and its open cell sit on the element stack, and how
// many of its sections are open.
struct Context {
    long table_at;  // -1 for the page
    long table;     // the table's number, -1 for the page
    long row_at = -1;
    long cell_at = -1;
    long table_row = -1;  // the open row among the table's own rows
    long sections[3] = {0, 0, 0};
};

// A table's own rows: the cells each holds (one each, spans aside), and the
// table it sits in.
struct TableShape {
    long parent;
    std::vector<long long> cells;
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) { contexts_.push_back({-1, -1}); }

    void run() {
        size_t i = 0;
        while (i < s_.size()) {
            size_t lt = s_.find('<', i);
            if (lt == std::string_view::npos) break;
            at_ = lt;
            i = tag(lt);
        }
        at_ = s_.size();  // what is still open closes with the page
        while (!stack_.empty()) pop();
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

private:
    std::string_view s_;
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
        std::string name = name_at(i);
        const Tag t = tag_of(name);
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
        start_tag(lt, i, name, t, row_values, col_values, self_closing);
        if (name == "script" || name == "style") return raw_text_end(i, name);
        return i;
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
    // open cell, or with `row` of its open row: one end tag, since a row's
    // end closes the cell open in it (in both readers).
    void close_open(size_t at, bool row) {
        Context& c = contexts_.back();
        if (row && c.row_at >= 0) {
            implied.push_back({at, Tag::Tr});
            close(*stack_[static_cast<size_t>(c.row_at)].name);
        } else if (c.cell_at >= 0) {
            const Open& cell = stack_[static_cast<size_t>(c.cell_at)];
            implied.push_back({at, cell.tag});
            close(*cell.name);
        }
    }

    void start_tag(size_t lt, size_t content, const std::string& name, Tag t,
                   const std::vector<std::pair<size_t, size_t>>& row_values,
                   const std::vector<std::pair<size_t, size_t>>& col_values, bool self_closing) {
        if (is_cell(t))
            close_open(lt, false);
        else if (t == Tag::Tr || section_slot(t) >= 0)
            close_open(lt, true);
        open(name, content, t, row_values, col_values, self_closing);
    }

    // ---- the element stack ----

    void open(const std::string& name, size_t content, Tag t, const std::vector<std::pair<size_t, size_t>>& row_values,
              const std::vector<std::pair<size_t, size_t>>& col_values, bool self_closing) {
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
        if (self_closing || is_void(name)) return;
        const long at = static_cast<long>(stack_.size());
        top.name = &*open_.try_emplace(name, 0).first;
        ++top.name->second;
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
        } else if (int slot = section_slot(t); slot >= 0) {
            ++c.sections[slot];
        }
    }

    void pop() {
        const long at = static_cast<long>(stack_.size()) - 1;
        Open& top = stack_.back();
        --top.name->second;
        if (top.span_cell >= 0) span_content[static_cast<size_t>(top.span_cell)].second = at_;
        Context& c = contexts_.back();
        if (c.table_at == at) {
            contexts_.pop_back();
        } else if (c.cell_at == at) {
            c.cell_at = -1;
        } else if (c.row_at == at) {
            c.row_at = c.table_row = -1;
        } else if (int slot = section_slot(top.tag); slot >= 0) {
            --c.sections[slot];
        }
        stack_.pop_back();
    }

    void close(const std::string& name) {
        auto it = open_.find(name);
        if (it != open_.end()) close(*it);
    }

    // Pops up to the latest open element of this name, itself included.
    void close(Named& name) {
        if (name.second == 0) return;
        while (!stack_.empty()) {
            const bool found = stack_.back().name == &name;
            pop();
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

const char* end_tag_text(Tag t) { return t == Tag::Td ? "</td>" : t == Tag::Th ? "</th>" : "</tr>"; }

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
    Scanner scan(page);
    scan.run();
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
    for (const Implied& im : scan.implied) edits.push_back({im.at, im.at, end_tag_text(im.tag)});
    for (size_t k = 0; k < scan.spans.size(); ++k) {
        const SpanAt& at = scan.spans[k];
        if (held[k].number && held[k].value != held[k].written)
            edits.push_back({at.begin, at.end, std::to_string(held[k].value)});
    }
    if (edits.empty()) return same;
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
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
