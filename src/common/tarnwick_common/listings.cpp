#include "tarnwick_common/listings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/markup.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/pandas_edge.hpp"

namespace tw::listings {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Index codes recognised in a "Listed In" cell, in the order they are listed.
const char* const kIndexCodes[] = {"ALLSHR", "KSE100", "KSE100PR", "KMIALLSHR", "MII30", "KSE30", "KMI30"};

// Size classes by share count (no price enters).
const struct {
    long long at_least;
    const char* name;
} kSizeClasses[] = {{1000000000LL, "Large Cap"}, {100000000LL, "Mid Cap"}, {10000000LL, "Small Cap"}};

const char* const kMembershipsDoc =
    "Return the index codes found in a \"Listed In\" text, in the order ALLSHR, KSE100,\n"
    "KSE100PR, KMIALLSHR, MII30, KSE30, KMI30 (substring tests); [] for an empty or missing value.";

const char* const kSizeDoc =
    "Return the size class of a share count: \"Large Cap\" (at least 1,000,000,000),\n"
    "\"Mid Cap\" (100,000,000), \"Small Cap\" (10,000,000), else \"Micro Cap\"; \"Unknown\"\n"
    "for a missing value.";

py::dict mapping_dict(const Pairs& pairs) {
    py::dict out;
    for (const auto& [text, name] : pairs) out[text] = name;
    return out;
}

bool has_column(py::handle df, const char* label) {
    int r = PySequence_Contains(df.attr("columns").ptr(), py::str(label).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---- the page -----------------------------------------------------------------

bool names_charset(const py::object& response) {
    py::object type = response.attr("headers").attr("get")("Content-Type", "");
    return utf8(py::str(type).attr("lower")()).find("charset=") != std::string::npos;
}

// A heading's or cell's text: its text pieces, each stripped, joined.
py::object piece_text(py::handle element) { return element.attr("get_text")(py::arg("strip") = true); }

// The first "tbl" table of the page as a table of texts (page headings as
// labels), or None when the page has no such table, no thead, no tbody or
// no rows. A row wider than the headings, or a widest row narrower than them,
// makes the table constructor fail; a grid far wider than its cells fill is
// refused before the short rows are padded (tw::markup::check_grid).
py::object read_listing_table(const Module& M, const py::object& body) {
    py::object soup = markup::soup(M, body);
    py::object table = soup.attr("find")("table", py::arg("class_") = "tbl");
    if (table.is_none()) return py::none();
    py::object thead = table.attr("find")("thead");
    if (thead.is_none()) return py::none();
    py::list headings;
    for (py::handle th : thead.attr("find_all")("th")) headings.append(piece_text(th));
    py::object tbody = table.attr("find")("tbody");
    if (tbody.is_none()) return py::none();
    py::list cell_names;
    cell_names.append("td");
    cell_names.append("th");
    py::list rows;
    long long widest = 0, cells = 0;
    for (py::handle tr : tbody.attr("find_all")("tr")) {
        py::list row;
        for (py::handle cell : tr.attr("find_all")(cell_names))
            row.append(piece_text(cell).attr("replace")(",", ""));
        widest = std::max(widest, static_cast<long long>(row.size()));
        cells += static_cast<long long>(row.size());
        rows.append(row);
    }
    if (rows.empty()) return py::none();
    // short rows are padded to the widest: not when one row would widen them all
    markup::check_grid(static_cast<long long>(rows.size()), widest, cells);
    return M.get("pd").attr("DataFrame")(tw::rows_completed(rows), py::arg("columns") = headings);
}

py::object fetch_listing_table(const Module& M, const char* path) {
    py::object url = M.get("_constants").attr("portal_url")(path);
    py::object response = readers::direct_get(M, url);
    if (py::cast<long>(response.attr("status_code")) >= 400) return py::none();
    // Without a character set in the answer's headers, the HTML library reads
    // the bytes itself (a charset declared in the page, else detection).
    py::object body = names_charset(response) ? response.attr("text") : response.attr("content");
    return read_listing_table(M, body);
}

// ---- the cleaner ----------------------------------------------------------------

// A decimal numeral: optional sign, digits with an optional fraction (at
// least one digit in all), optional exponent. Nothing else.
bool is_numeral(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (digit(i)) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == n;
}

// A cell value as a number: a text only when it is a decimal numeral, any
// other value through float(); everything else is missing (NaN).
double number_of(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return kNaN;
    if (PyUnicode_Check(o)) {
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(o, &len);
        if (!p) {
            PyErr_Clear();
            return kNaN;
        }
        std::string text(p, static_cast<size_t>(len));
        if (!is_numeral(text)) return kNaN;
        double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);  // overflow gives +-inf
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return kNaN;
        }
        return d;
    }
    PyObject* f = PyNumber_Float(o);
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return kNaN;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

py::object numbers(const Module& M, const py::object& df, const char* label) {
    py::list values = df[py::str(label)].attr("tolist")();
    py::array_t<double> out = edge::new_buffer(values.size());
    double* data = out.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) data[i] = number_of(values[i]);
    return edge::make_series(M.get("pd"), out, df.attr("index"), py::none());
}

// fn(value) for every value of a column, through the module's function of
// that name (looked up once per column).
py::list each(const Module& M, const py::object& df, const char* label, const char* fn_name) {
    py::object fn = M.get(fn_name);
    py::list out;
    for (py::handle v : df[py::str(label)].attr("tolist")()) out.append(fn(v));
    return out;
}

py::list stripped(const py::object& df, const char* label) {
    py::list out;
    for (py::handle v : df[py::str(label)].attr("tolist")())
        out.append(PyUnicode_Check(v.ptr()) ? v.attr("strip")() : py::reinterpret_borrow<py::object>(v));
    return out;
}

// FREE_FLOAT / SHARES * 100 to 2 places (halves to even): a zero share count
// gives +-inf, or NaN when the free float is 0 too; NaN inputs give NaN.
py::object free_float_percentage(const Module& M, const py::object& df) {
    edge::Floats shares = edge::column_floats(df, py::str("SHARES"));
    edge::Floats free_float = edge::column_floats(df, py::str("FREE_FLOAT"));
    const size_t n = shares.size();
    py::array_t<double> out = edge::new_buffer(n);
    double* data = out.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        double pct = free_float.data()[i] / shares.data()[i] * 100.0;
        data[i] = std::nearbyint(pct * 100.0) / 100.0;
    }
    return edge::make_series(M.get("pd"), out, df.attr("index"), py::none());
}

py::object object_column(const Module& M, const py::object& df, const py::list& values) {
    return M.get("pd").attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("dtype") = "object");
}

// ---- the summary ----------------------------------------------------------------

// A running sum with compensation for lost low-order bits (the table
// library's own group sums are compensated as well).
struct Sum {
    double total = 0.0;
    double carry = 0.0;
    long long count = 0;
    void add(double x) {
        if (std::isnan(x)) return;
        ++count;
        double y = x - carry;
        double t = total + y;
        carry = std::isfinite(t) ? (t - total) - y : 0.0;
        total = t;
    }
    double sum() const { return count ? total : 0.0; }
    double mean() const { return count ? total / static_cast<double>(count) : kNaN; }
};

struct Group {
    py::object key;
    long long companies = 0;
    Sum shares, free_float, pct;
    py::dict sizes;  // size class -> count, first occurrence first
};

double round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

// The size classes of a group, most frequent first (ties keep their first
// occurrence order).
py::dict distribution(const py::dict& sizes) {
    std::vector<std::pair<py::object, long long>> items;
    for (auto item : sizes)
        items.emplace_back(py::reinterpret_borrow<py::object>(item.first), py::cast<long long>(item.second));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    py::dict out;
    for (const auto& [name, count] : items) out[name] = py::int_(count);
    return out;
}

}  // namespace

// ---- public ---------------------------------------------------------------------

bool is_missing(const Module& M, py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyLong_Check(o) || PyList_Check(o) || PyDict_Check(o) || PyTuple_Check(o)) return false;
    py::object r = M.get("pd").attr("isna")(v);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) {  // an array answer: a container, not a missing value
        PyErr_Clear();
        return false;
    }
    return t == 1;
}

bool has_rows(py::handle table) { return !table.is_none() && py::len(table) > 0; }

py::object rows_at(py::handle df, const std::vector<Py_ssize_t>& positions) {
    if (positions.empty()) return py::none();
    py::list at;
    for (Py_ssize_t p : positions) at.append(py::int_(p));
    return df.attr("take")(at);
}

py::object answer(const Module& M, py::object table, const std::string& format) {
    if (format == "json") return M.get("to_json")(table);
    return table;
}

static py::object normalize_sector(const Module& M, py::handle sector, py::handle mappings) {
    if (is_missing(M, sector)) return py::str("Unknown");
    py::str text = PyUnicode_Check(sector.ptr()) ? py::reinterpret_borrow<py::str>(sector) : py::str(sector);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::str("Unknown");
    PyObject* hit = PyDict_GetItemWithError(mappings.ptr(), text.ptr());  // borrowed
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object sub = M.get("re").attr("sub");
    py::object name = text.attr("title")();
    // A match never starts after a blank (one starts earlier), so each run of
    // blanks is tried from its start only: a long run without "&" or "/"
    // costs its length, not its square.
    name = sub(R"((?<!\s)\s+&\s+)", " and ", name);
    name = sub(R"((?<!\s)\s+/\s+)", " / ", name);
    return sub(R"(\s+)", " ", name);
}

static py::list index_memberships(const Module& M, py::handle listed_in) {
    py::list codes;
    if (is_missing(M, listed_in)) return codes;
    py::str text = PyUnicode_Check(listed_in.ptr()) ? py::reinterpret_borrow<py::str>(listed_in) : py::str(listed_in);
    for (const char* code : kIndexCodes) {
        int found = PyUnicode_Contains(text.ptr(), py::str(code).ptr());
        if (found < 0) throw py::error_already_set();
        if (found) codes.append(py::str(code));
    }
    return codes;
}

static py::str market_cap_category(const Module& M, py::handle shares) {
    if (is_missing(M, shares)) return py::str("Unknown");
    if (PyFloat_Check(shares.ptr()) && std::isinf(PyFloat_AS_DOUBLE(shares.ptr())))
        return py::str(PyFloat_AS_DOUBLE(shares.ptr()) > 0 ? "Large Cap" : "Micro Cap");
    // Compared by the integer part, as the host's int() gives it.
    PyObject* whole = PyNumber_Long(shares.ptr());
    if (!whole) throw py::error_already_set();
    py::object n = py::reinterpret_steal<py::object>(whole);
    for (const auto& c : kSizeClasses) {
        int ge = PyObject_RichCompareBool(n.ptr(), py::int_(c.at_least).ptr(), Py_GE);
        if (ge < 0) throw py::error_already_set();
        if (ge) return py::str(c.name);
    }
    return py::str("Micro Cap");
}

void import_common(const Module& M) {
    M.import_module("pd", "pandas");
    M.import_module("requests", "requests");
    M.import_from("bs4", {"BeautifulSoup"});
    M.import_module("re", "re");
    M.import_from("tarnwick.core.utils", {"beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");
    M.import_module("_fetchers", "tarnwick.core.fetchers");  // the body limit and its error kind
}

void def_value_rules(py::module_& m, const Module& M, const Pairs& sector_mappings, const char* sector_doc) {
    const Module* mod = &M;
    py::dict* names = new py::dict(mapping_dict(sector_mappings));  // for the life of the process
    def(m, "_normalize_sector_name", {req("sector", Kind::Any)}, sector_doc,
        [mod, names](const Args& a) { return normalize_sector(*mod, a[0], *names); });
    def(m, "_parse_index_memberships", {req("listed_in", Kind::Any)}, kMembershipsDoc,
        [mod](const Args& a) { return py::object(index_memberships(*mod, a[0])); });
    def(m, "_categorize_market_cap", {req("shares", Kind::Any)}, kSizeDoc,
        [mod](const Args& a) { return py::object(market_cap_category(*mod, a[0])); });
}

py::object clean(const Module& M, py::handle df, const Cleaning& how) {
    return or_none([&]() -> py::object {
        py::object out = df.attr("rename")(py::arg("columns") = mapping_dict(how.column_mapping));
        set_column(out, "SECTOR", each(M, out, "SECTOR", "_normalize_sector_name"));
        for (const char* label : {"SHARES", "FREE_FLOAT"})
            if (has_column(out, label)) set_column(out, label, numbers(M, out, label));
        set_column(out, "NAME", stripped(out, "NAME"));
        set_column(out, "INDEX_MEMBERSHIPS",
                   object_column(M, out, each(M, out, "LISTED_IN", "_parse_index_memberships")));
        set_column(out, "FREE_FLOAT_PERCENTAGE", free_float_percentage(M, out));
        set_column(out, "MARKET_CAP_CATEGORY", each(M, out, "SHARES", "_categorize_market_cap"));
        if (how.non_compliant) set_column(out, "COMPLIANCE_STATUS", py::str("Non-Compliant"));
        return out;
    });
}

py::object get_listing(const Module& M, const Page& page, const std::string& format) {
    return or_none([&]() -> py::object {
        py::object cached = M.get(page.cached)();
        if (!cached.is_none()) return answer(M, cached, format);
        py::object df = fetch_listing_table(M, page.path);
        if (df.is_none()) return df;
        py::object cleaned = M.get(page.cleaner)(df);
        if (cleaned.is_none()) return cleaned;
        py::object table = cleaned.attr("set_index")("SYMBOL");
        table = M.get("beautify_dataframe")(table);
        M.get(page.store)(table);
        return answer(M, table, format);
    });
}

py::object summary(const Module& M, py::handle df, const char* key, bool by_count) {
    py::list keys = df[py::str(key)].attr("tolist")();
    py::list names = df[py::str("NAME")].attr("tolist")();
    edge::Floats shares = edge::column_floats(df, py::str("SHARES"));
    edge::Floats free_float = edge::column_floats(df, py::str("FREE_FLOAT"));
    edge::Floats pct = edge::column_floats(df, py::str("FREE_FLOAT_PERCENTAGE"));
    py::list sizes = df[py::str("MARKET_CAP_CATEGORY")].attr("tolist")();

    std::vector<Group> groups;
    py::dict group_of;  // key -> position in `groups`
    for (size_t i = 0; i < keys.size(); ++i) {
        py::object k = keys[i];
        if (is_missing(M, k)) continue;
        size_t g;
        PyObject* at = PyDict_GetItemWithError(group_of.ptr(), k.ptr());
        if (at) {
            g = py::cast<size_t>(at);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            g = groups.size();
            group_of[k] = py::int_(g);
            groups.emplace_back();
            groups.back().key = k;
        }
        Group& grp = groups[g];
        if (!is_missing(M, names[i])) ++grp.companies;
        grp.shares.add(shares.data()[i]);
        grp.free_float.add(free_float.data()[i]);
        grp.pct.add(pct.data()[i]);
        py::object size = sizes[i];
        if (is_missing(M, size)) continue;
        PyObject* seen = PyDict_GetItemWithError(grp.sizes.ptr(), size.ptr());
        if (!seen && PyErr_Occurred()) throw py::error_already_set();
        grp.sizes[size] = py::int_(seen ? py::cast<long long>(seen) + 1 : 1);
    }

    // Ascending key order, as the host orders the keys; then, when asked, by
    // company count, largest first (ties keep the key order).
    py::list ordered_keys = py::module_::import("builtins").attr("sorted")(py::list(group_of.attr("keys")()));
    std::vector<size_t> order;
    for (py::handle k : ordered_keys) order.push_back(py::cast<size_t>(group_of[k]));
    if (by_count)
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return groups[a].companies > groups[b].companies; });

    const size_t n = order.size();
    py::array_t<int64_t> companies(static_cast<py::ssize_t>(n));
    py::array_t<double> cols[5] = {edge::new_buffer(n), edge::new_buffer(n), edge::new_buffer(n),
                                   edge::new_buffer(n), edge::new_buffer(n)};
    py::list index_keys, dists;
    for (size_t r = 0; r < n; ++r) {
        const Group& g = groups[order[r]];
        index_keys.append(g.key);
        companies.mutable_data()[r] = g.companies;
        const double values[5] = {g.shares.sum(), g.shares.mean(), g.free_float.sum(), g.free_float.mean(),
                                  g.pct.mean()};
        for (int c = 0; c < 5; ++c) cols[c].mutable_data()[r] = round2(values[c]);
        dists.append(distribution(g.sizes));
    }

    py::object pd = M.get("pd");
    py::object index = pd.attr("Index")(index_keys, py::arg("name") = key);
    py::dict data;
    data["COMPANIES_COUNT"] = companies;
    const char* const labels[5] = {"TOTAL_SHARES", "AVG_SHARES", "TOTAL_FREE_FLOAT", "AVG_FREE_FLOAT",
                                   "AVG_FREE_FLOAT_PCT"};
    for (int c = 0; c < 5; ++c) data[labels[c]] = cols[c];
    data["MARKET_CAP_DISTRIBUTION"] = pd.attr("Series")(dists, py::arg("index") = index, py::arg("dtype") = "object");
    return pd.attr("DataFrame")(data, py::arg("index") = index);
}

}  // namespace tw::listings
