// The members of one index, as the index getter reads them: a table whose row
// labels are the member symbols, or None. The index code reaches the portal
// only through the index-address builder, as one encoded path segment.
#include <pybind11/pybind11.h>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;
using tw::Kind;

namespace {

tw::Module M;

const char* kDoc =
    "Return the member table of index `code` (row labels: the member symbols), or None when the\n"
    "code is not a live index or its page cannot be read.";

}  // namespace

PYBIND11_MODULE(index_constituents, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "The members of one index.";

    M.import_from("tarnwick.endpoints.indices", {"get_index"});

    tw::def(m, "get_index_constituents", {tw::req("code", Kind::Str)}, kDoc, [](const tw::Args& a) {
        return py::object(M.get("get_index")(a[0], py::arg("format") = "dataframe"));
    });
}
