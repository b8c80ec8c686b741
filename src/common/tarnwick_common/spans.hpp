// Span attributes of table cells, held to what a page can mean before any
// table reader expands them.
//
// pandas' table reader repeats a cell `colspan` times across and carries it
// `rowspan` rows down, adding rows of its own when the carry outlasts the
// table; a page with rowspan="99999999999999999999" makes it build rows until
// memory runs out. Browsers hold spans to fixed limits and never let a cell
// reach past the rows of its own table section, and so do we: every markup a
// reader sees first goes through `clamp_markup`, and the library's own cell
// layouts read spans through `read_span` and the same limits.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tw::spans {

// The widest a cell may be, in columns (the limit browsers use).
constexpr long kMaxColspan = 1000;
// The tallest a cell may be, in rows (the limit browsers use); within it, a
// cell reaches no further than the last row of its table section.
constexpr long kMaxRowspan = 65534;
// Span values are read no larger than this, so that no text of digits turns
// into a huge number; anything at least this large is clamped anyway.
constexpr long kSaturated = 1000000000;

// A span attribute's text read as the table reader reads it (Python's int():
// white space around, a sign, decimal digits of any script, single
// underscores between digits). False when the text is no such number; the
// value saturates at +-kSaturated.
bool read_span(py::handle text, long& value);

// A rowspan held to `rows_left` (the rows from the cell's own row to the end
// of its section, itself included) and to kMaxRowspan; a colspan held to
// kMaxColspan. Values within the limits (zero and negative ones too) stay.
long clamp_rowspan(long value, long rows_left);
long clamp_colspan(long value);

// The markup (a str) with every rowspan and colspan attribute of its td and
// th cells clamped as above; every other character stays as it was. Table
// sections are found the way "html.parser" nests elements: a start tag opens
// an element (void elements excepted), an end tag closes the latest open
// element of its name and every element opened after it. A section is a
// thead, tbody or tfoot, or a table's rows outside them; a cell's rows are
// counted from the latest open row, and a cell without a row of its own
// section spans one row at most. Attribute values with character references
// are read with them decoded. Returns the markup object itself when nothing
// changes (always so on a page without spans).
py::object clamp_markup(py::handle markup);

}  // namespace tw::spans
