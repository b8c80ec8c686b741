// The road of an endpoint getter, written once for every getter.
//
// A getter states only what differs from the others (a Road): where its page
// is and how it is fetched, which parser reads it, whether the table is
// normalised, its log texts and its failure value. `tw::def_road` binds it as
// a module function. After the binder has checked the arguments (before any
// request or log line), every call runs:
//
//   guard {                         on an error: log the text of the first catches()
//                                   kind it matches, else the error() text; answer
//                                   failure() (None unless given)
//     check(call)                   before any log line; false stops the road
//     log start
//     prepare(call)                 false stops the road
//     page  = <fetcher>(address, timeout=..., ttl=...), or send(call, address)
//     page  = BeautifulSoup(page, "html.parser")    with soup()
//     if not page: log no_page, answer failure()    with no_page(...)
//     table = parse(call, page)     a null object: answer failure(), no log
//                                   None or empty: log empty, answer the empty
//                                   reply (when given) or failure()
//     table = shape(call, table)    a null object stops the road
//     table = beautify_dataframe(table[, symbol])   with beautify([symbol])
//     log done
//     answer to_json(table) if the "format" argument is "json", else table
//   }
//
// Every name the road uses (the fetcher, the parser given by name,
// BeautifulSoup, beautify_dataframe, to_json, logger, _constants) is looked
// up in the module's dict when the call happens, so a caller or a test can
// replace it. A step that answers the road's failure itself (after logging
// its own reason) returns false, or a null py::object.
//
// Log texts name values in braces: the getter's parameters by name, values a
// step stored with Call::set (declared with values()), {rows} (the row count
// of the final table) and {error} (the caught error's text). Every name is
// checked when the module loads. A text left out is not logged, so a road
// without texts never touches the module's logger.
//
// Example, the sector constituents getter:
//
//   tw::def_road(m, M, "get_sector_constituents", {tw::req("sector_code", Kind::Str), tw::road::format()}, kDoc,
//       tw::Road()
//           .start("Fetching constituents for sector {sector_code}")
//           .fetch("fetch_html", tw::road::page("SECTOR_SUMMARY_URL"), 30.0, 300)
//           .soup()
//           .parse([](tw::Call& c, py::object soup) {
//               return c.module().get("_parse_sector_constituents_html")(soup, c.get("sector_code"));
//           })
//           .empty("No constituents data parsed for sector {sector_code}")
//           .beautify()
//           .done("Successfully fetched constituents for sector {sector_code}: {rows} companies")
//           .error("Error fetching constituents for sector {sector_code}: {error}"));
//
// A getter whose road is peculiar writes its own steps with the same pieces:
// tw::road::is_empty, tw::road::answer, tw::readers::say (a log line) and
// tw::on_error (the catch-all).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/pyutil.hpp"

namespace py = pybind11;

namespace tw {

// One call of a road: its module, its arguments by parameter name, and the
// values its steps store for later steps and for the log texts.
class Call {
public:
    Call(const Module& module, const std::vector<std::string>& names, const Args& args)
        : module_(module), names_(names), args_(args) {}

    const Module& module() const { return module_; }
    // A parameter's value, or a stored value; KeyError for any other name.
    py::object get(const std::string& name) const;
    bool has(const std::string& name) const;
    void set(const std::string& name, py::object value);
    // The text with every {name} replaced by the str() of that value.
    std::string text(const std::string& tmpl) const;

private:
    const Module& module_;
    const std::vector<std::string>& names_;
    const Args& args_;
    std::vector<std::pair<std::string, py::object>> values_;
};

namespace road {

using Check = std::function<bool(Call&)>;
using Address = std::function<py::object(Call&)>;
using Step = std::function<py::object(Call&, py::object)>;
using Value = std::function<py::object()>;
using Reply = std::function<py::object(Call&)>;

// The address held by a page constant of the constants module (bound in the
// module's dict as `_constants`), read when the call happens.
Address page(const char* constant);
// The address a builder (a name in the module's dict) gives for one value of
// the call (a parameter or a stored value).
Address built(const char* builder, const char* value);
// The address a builder of the constants module gives for one value of the
// call, looked up when the call happens.
Address page_of(const char* builder, const char* value);

// A check that stores the module's validate_symbol(<param>) as the value
// `into`. A false answer (and, with refuse_value_errors, a value error)
// logs at error "Invalid symbol: " with the parameter's text and stops the
// road; any other error goes to the road's handlers.
Check validated_symbol(const char* param, const char* into, bool refuse_value_errors = false);

// A shape step that puts the call's value `value` in every label of the
// table's row index level `level`.
Step level_value(const char* level, const char* value);

// True for None and for a table whose `empty` is true.
bool is_empty(py::handle table);
// True when format is exactly "json".
bool is_json(const py::object& format);
// to_json(table) when format is exactly "json", else the table itself.
py::object answer(const Module& module, py::object table, const py::object& format);
// Number of rows of a table.
size_t rows(py::handle table);
// The getters' last parameter: format, exactly text, default "dataframe".
Param format();

}  // namespace road

class Road {
public:
    Road& check(road::Check step);
    Road& start(const char* text);
    Road& prepare(road::Check step);
    // Fetch with a fetcher of the module's dict, the address positionally and
    // the time-out and lifetime (when given) as the keywords timeout and ttl.
    Road& fetch(const char* fetcher, road::Address address);
    Road& fetch(const char* fetcher, road::Address address, double timeout);
    Road& fetch(const char* fetcher, road::Address address, double timeout, long long ttl);
    // A request of the getter's own: `send(call, address)` answers the page.
    Road& fetch(road::Address address, road::Step send);
    Road& soup();
    Road& no_page(const char* text);
    // The parser: a name in the module's dict called with the page alone, or
    // a step of the getter's own.
    Road& parse(const char* parser);
    Road& parse(road::Step step);
    Road& empty(const char* text);
    // As empty(text), with the answer for a page without rows (failures
    // still answer failure()).
    Road& empty(const char* text, road::Reply reply);
    Road& shape(road::Step step);
    Road& beautify();
    // beautify_dataframe(table, <value>): with the symbol the call stored or
    // was given.
    Road& beautify(const char* symbol_value);
    Road& done(const char* text);
    // The "json" records carry no row index (a table of numbered rows).
    Road& records_without_index();
    // A handler tried before the catch-all, for one kind of error: a builtin
    // name ("ValueError") or a dotted path from a name of the module's dict
    // ("requests.RequestException").
    Road& catches(const char* kind, const char* text);
    // The catch-all (every Exception): its error text.
    Road& error(const char* text);
    Road& failure(road::Value value);
    // Names the steps store with Call::set and the log texts use.
    Road& values(std::vector<std::string> names);

    // Runs the road for one call.
    py::object run(const Module& module, const std::vector<std::string>& names, const Args& args) const;
    // Every {name} of every text is a parameter, a declared value, rows or
    // error; std::logic_error otherwise.
    void validate(const std::vector<std::string>& params) const;

private:
    struct Catch {
        std::string kind;
        std::string text;
    };
    py::object body(Call& call) const;

    road::Check check_, prepare_;
    std::string start_, no_page_, empty_, done_, error_;
    const char* fetcher_ = nullptr;
    road::Address address_;
    road::Step send_;
    std::optional<double> timeout_;
    std::optional<long long> ttl_;
    bool soup_ = false;
    bool beautify_ = false;
    bool records_without_index_ = false;
    std::string beautify_symbol_;
    std::string parser_;
    road::Step parse_, shape_;
    road::Reply empty_reply_;
    std::vector<Catch> catches_;
    road::Value failure_;
    std::vector<std::string> values_;
};

// Binds a getter that runs `road` after the binder's checks.
void def_road(py::module_& m, const Module& module, const char* name, std::vector<Param> params, const char* doc,
              Road road);

}  // namespace tw
