// Page markup as every reader of the library sees it.
//
// A page is read twice: BeautifulSoup ("html.parser") builds the tree the
// library walks, and pandas' table reader (lxml) lays out its tables. Before
// either sees a page, one walk over the markup puts right what the two would
// otherwise read apart or at a cost out of all proportion to the page:
//
// - End tags. HTML lets a page leave out `</td>`, `</th>` and `</tr>`; lxml
//   and browsers close those elements where the standard implies it, while
//   "html.parser" nests each cell in the one before (a cell's text then holds
//   every later cell's, and reading each cell's text costs the square of the
//   page). Tables close as the HTML standard closes them:
//     a <td> or <th> start tag closes an open cell of its table;
//     a <tr> start tag closes the open cell and the open row;
//     </tr> closes an open cell;
//     a <thead>, <tbody> or <tfoot> start or end tag, and </table>, close the
//     open cell and row of their own table, and a section's start tag its
//     open section too;
//     a <table> inside a cell starts a table of its own, and its end returns
//     to the outer one.
//   An end tag closes everything opened after its element in both readers
//   already; before a start tag the walk writes out the one end tag that
//   "html.parser" needs: `</tbody>` (or the like) for an open section at a
//   section's start, `</tr>` for an open row (its cell closes with it), else
//   `</td>` or `</th>` for an open cell.
//   HTML lets a page leave out more end tags, and "html.parser" nests each
//   such element in the one before: a menu of 300 <li> without </li> would
//   read 300 deep. Before a start tag the walk also closes, as the standard
//   implies:
//     a list item at a new <li>, a dt or dd at a new <dt> or <dd>, unless a
//     special element other than address, div and p (an inner list, a cell,
//     a table...) stands between them;
//     a paragraph at the start of a block (div, ul, ol, dl, table, section,
//     h1-h6, form, pre, hr, li, dd, dt, p and the rest of the standard's
//     list), unless a table, cell, caption, button, object or the like
//     stands between them;
//     an option on top at a new <option> or <optgroup>, an optgroup on top
//     at a new <optgroup>;
//     open rb, rt, rtc and rp on top at new ruby text (an rtc stays open at
//     an <rt> or <rp>) inside a ruby;
//     a table's caption at its rows, sections, columns or a new caption, and
//     its column group at any start tag but <col>;
//     the page's head, on top, at a start tag of what a head may not hold.
//   These it closes one end tag per element, the latest first, since lxml
//   will not let some end tags (a </li>) close elements inside them (a
//   <div>). It closes only what the page leaves open: an element the page
//   closes with its own end tag further on stays as written (a first walk
//   notes those), however it nests. So both readers see the same closed
//   elements, the tree a browser builds, and a page that writes every end
//   tag is handed on as it is.
// - Spans. pandas' table reader repeats a cell `colspan` times across and
//   carries it `rowspan` rows down, adding rows of its own when the carry
//   outlasts the table; rowspan="99999999999999999999" makes it build rows
//   until memory runs out. Browsers hold spans to fixed limits and never let
//   a cell reach past the rows of its own table section, and so do we. The
//   library's own cell layouts read spans through `read_span` and the same
//   limits.
// - Grids. The table reader pads every row to the widest one, so a single
//   row of 200,000 cells makes every row of its table 200,000 cells wide: a
//   cost of rows x width, the square of the page. A table whose laid-out
//   grid (rows x widest row, after spans) is larger than kGridFloor places
//   and more than kGridSparseness times the places its cells fill (each cell
//   colspan x rowspan, as held) is refused before the reader sees it. A
//   table whose cells fill its grid is never refused, whatever its spans.
// - Repeats. The reader writes a spanned cell's text into every place the
//   cell fills, and pandas 3 copies it into each: a long text spanning many
//   rows and columns makes text x rows x columns of a page of text + rows.
//   A page whose spanned cells repeat more bytes of their content than
//   kRepeatFloor (64 MiB, some 200 MB once copied), or kRepeatFactor
//   times the page's bytes if that is more, is refused the same way.
// - Table depth. A table inside a cell holds every later element of the page
//   until it closes, and both readers read a table's rows and texts at any depth:
//   pandas' reader takes each table's rows from every table inside it and
//   each cell's text with every table inside that, and a tree reader that
//   reads each table (or row, or cell) by itself reads the tables inside it
//   again. n tables nested in one another cost the square or the cube of n,
//   whatever the bytes. Portal pages nest tables two or three deep; a page
//   whose tables nest deeper than kMaxNesting is refused before either
//   reader sees it, which holds every reader's work to a fixed multiple of
//   the page.
// - Element depth. Each string the tree builder adds after an element in an
//   element walks up through every open element around it, so a page of n
//   nested elements and n strings costs n^2 to build; and pandas' reader
//   (lxml) stops building a page 255 elements deep, dropping the tables below
//   while the tree keeps them. A page whose elements nest deeper than
//   kMaxDepth (by "html.parser"'s nesting, which lxml's never exceeds by more
//   than the <html> and <body> it adds) is refused before either reader sees
//   it, like the tables.
//
// The elements are followed the way "html.parser" nests them once the
// implied end tags are written out: a start tag opens an element (void
// elements excepted), an end tag closes the latest open element of its name
// and every element opened after it. So the depth rules count the nesting a
// browser sees.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;

namespace tw::markup {

// The widest a cell may be, in columns (the limit browsers use).
constexpr long kMaxColspan = 1000;
// The tallest a cell may be, in rows (the limit browsers use); within it, a
// cell reaches no further than the last row of its table section.
constexpr long kMaxRowspan = 65534;
// Span values are read no larger than this, so that no text of digits turns
// into a huge number; anything at least this large is clamped anyway.
constexpr long kSaturated = 1000000000;
// Tables may nest this deep (a table inside a cell of a table is 2 deep), and
// so may any elements a reader reads one by one, each with what it holds.
constexpr long kMaxNesting = 8;
// Elements of any kind may nest this deep (the page's <html> is 1 deep).
constexpr long kMaxDepth = 250;
// A laid-out table may hold this many places whatever its cells fill...
constexpr long long kGridFloor = 1000000;
// ...and beyond that, no more than this many times the places they fill.
constexpr long long kGridSparseness = 16;
// The bytes the spanned cells of a page's tables repeat may reach this...
constexpr long long kRepeatFloor = 64LL << 20;
// ...or this many times the page's bytes, if that is more.
constexpr long long kRepeatFactor = 16;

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

// The markup (a str) with the implied end tags of its tables, lists,
// paragraphs, options, ruby text and head written out and the spans of its
// cells held; every other character stays as it was. A
// cell's rows are counted from its row to the end of its section (a thead,
// tbody or tfoot, or a table's rows outside them); a cell without a row of
// its own section spans one row at most. Attribute values with character
// references are read with them decoded. Returns the markup object itself
// when nothing changes, and anything that is not a str as it is. A page
// whose tables nest deeper than kMaxNesting raises ValueError "Tables
// nested D deep refused: at most 8 may nest in one another", D the
// deepest nesting on the page; then one whose elements nest deeper than
// kMaxDepth raises "Elements nested D deep refused: at most 250 may nest in
// one another".
py::object closed(py::handle markup);

// closed(markup), for pandas' table reader: raises as closed() does, then
// ValueError "Table of R rows and C columns refused: its cells fill F of its
// G places" for the first table (in page order) whose grid is refused, then
// "Spanned cells repeating B bytes refused: at most L may repeat on a page of
// P bytes", before any reading. The rows, columns and repeats of a table
// count those of the tables inside it.
py::object for_reader(py::handle markup);

// The same refusal for a table laid out by the library itself: `rows` rows
// padded to the widest, `widest` cells, `filled` cells in all.
void check_grid(long long rows, long long widest, long long filled);

// Elements a reader reads one by one (tables, items of a class), nested
// `deepest` deep in one another: past `limit`, ValueError "<what> nested
// <deepest> deep refused: at most <limit> may nest in one another". Each
// one's read holds the ones inside it, so the nesting multiplies the reading.
void check_nesting(long deepest, const std::string& what, long limit = kMaxNesting);

// A page as "html.parser" reads it: bytes decoded with their declared or
// detected encoding, anything else as it is.
py::object decoded(py::handle page);

// The module's BeautifulSoup over closed(decoded(page)) with "html.parser".
py::object soup(const Module& module, py::handle page);

}  // namespace tw::markup
