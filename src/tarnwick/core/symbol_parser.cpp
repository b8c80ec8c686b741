// Reads the ticker and its tag markers from a table's symbol cell.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

// Markers the portal writes after a symbol: ex-dividend, ex-rights,
// non-compliant, defaulter.
bool is_tag(const std::string& t) { return t == "XD" || t == "XR" || t == "NC" || t == "DC"; }

// Whether the cell holds any element (else only text).
bool holds_elements(py::handle td) {
    py::object contents = td.attr("contents");
    if (!PyList_Check(contents.ptr())) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contents.ptr()); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(contents.ptr(), i))) return true;
    return false;
}

py::dict parse_cell(py::handle td) {
    py::list tokens = td.attr("get_text")(" ", py::arg("strip") = true).attr("split")();
    // The ticker is the text of the cell's link or bold element when it has
    // one, else its first word.
    std::string symbol;
    size_t first = 0;
    const bool elements = holds_elements(td);  // a cell of text alone has no link or bold element
    for (const char* name : {"strong", "b", "a"}) {
        if (!elements) break;
        py::object el = td.attr("find")(name);
        if (el.is_none()) continue;
        py::list words = el.attr("get_text")(" ", py::arg("strip") = true).attr("split")();
        if (words.empty()) continue;
        symbol = tw::to_text(words[0]);
        break;
    }
    if (symbol.empty() && !tokens.empty()) symbol = tw::to_text(tokens[0]);
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tw::to_text(tokens[i]) == symbol) {
            first = i + 1;
            break;
        }
    }
    py::list tags;
    for (size_t i = first; i < tokens.size(); ++i) {
        std::string t = tw::to_text(py::str(tokens[i]).attr("upper")());
        if (is_tag(t)) tags.append(tw::text(t));
    }
    py::dict out;
    out["symbol"] = tw::text(symbol).attr("strip")().attr("upper")();
    out["tags"] = tags;
    return out;
}

}  // namespace

PYBIND11_MODULE(symbol_parser, m) {
    tw::Options options;
    m.doc() = "Reads the ticker and its tag markers from a table's symbol cell.";
    tw::def(m, "parse_symbol_from_td", {tw::req("td", Kind::Any)},
            "Return {\"symbol\": ticker text without tag markers, \"tags\": list of tag texts}\n"
            "for the first cell of a table row (a parsed HTML element).",
            [](const tw::Args& a) { return py::object(parse_cell(a[0])); });
}
