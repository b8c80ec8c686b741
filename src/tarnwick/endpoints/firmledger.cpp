// A company's fundamentals from its page on the portal ("/company/<SYMBOL>"):
// one row per fact, indexed by SYMBOL, CATEGORY and METRIC, with the fact as
// the page's text in VALUE. Nothing is converted to numbers.
//
// Facts, in this order: the business description, the key people, the
// address and the website (from the profile block only), the equity
// profile, the annual and quarterly financials, and the ratios. A row or item
// that cannot be read is logged and passed over; the rest are kept.
#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_common/bind.hpp"
#include "tarnwick_common/frames.hpp"
#include "tarnwick_common/handlers.hpp"
#include "tarnwick_common/pyutil.hpp"
#include "tarnwick_common/readers.hpp"
#include "tarnwick_common/road.hpp"

namespace py = pybind11;
using tw::Kind;
using tw::readers::contains;
using tw::readers::say;
using tw::readers::stripped;

namespace {

tw::Module M;

const char* const kDescription = "#profile .profile__item--decription p";
const char* const kPeople = "#profile .profile__item--people table.tbl tbody tr";
const char* const kAddress = "#profile .profile__items .profile__item p";
const char* const kProfileItems = "#profile .profile__item";
const char* const kEquity = "#equity .stats_item";

// Links that may name the company's website, tried in this order; all lie in
// the profile block, so a link elsewhere on the page is never taken.
const char* const kWebsiteLinks[] = {"#profile .profile__items .profile__item a", "#profile a[href^='http']"};
// A web address inside a profile item's text.
const char* const kWebAddress = R"((https?://[^\s]+|www\.[^\s]+))";

// Table rows read as "label | value | value ...", with their category and
// the text logged for a row that fails.
const struct {
    const char* rows;
    const char* category;
    const char* failure;
} kTables[] = {
    {"#financials .tabs__panel[data-name='Annual'] table.tbl tbody tr", "Financials Annual",
     "Error parsing annual financials row: "},
    {"#financials .tabs__panel[data-name='Quarterly'] table.tbl tbody tr", "Financials Quarterly",
     "Error parsing quarterly financials row: "},
    {".company__ratios table.tbl tbody tr", "Ratios", "Error parsing ratios row: "},
};

class Facts {
public:
    void add(const char* category, const py::object& metric, const py::object& value) {
        py::dict row;
        row["CATEGORY"] = category;
        row["METRIC"] = metric;
        row["VALUE"] = value;
        rows_.append(row);
    }
    void add(const char* category, const char* metric, const py::object& value) {
        add(category, py::str(metric), value);
    }
    const py::list& rows() const { return rows_; }

private:
    py::list rows_;
};

// Runs one row's or item's reading; a failure is logged at warning and the
// walk goes on.
template <class Body>
void each_guarded(const py::object& elements, const char* failure, Body&& body) {
    for (py::handle el : elements) {
        tw::on_error(
            [&]() -> py::object {
                body(py::reinterpret_borrow<py::object>(el));
                return py::none();
            },
            [&](const py::error_already_set& e) -> py::object {
                say(M, "warning", failure + tw::error_text(e));
                return py::none();
            });
    }
}

// The first qualifying link target of the profile block, else the first web
// address written in a profile item's text; None when there is neither.
// Each profile item's text holds the items inside it, so their nesting is
// held to the limit before any is read.
py::object website(const py::object& soup) {
    for (const char* selector : kWebsiteLinks) {
        for (py::handle link : soup.attr("select")(selector)) {
            py::object target = link.attr("get")("href", "");
            if (!PyUnicode_Check(target.ptr()) || PyUnicode_GET_LENGTH(target.ptr()) == 0) continue;
            if (contains(target, "http") || contains(target, "www")) return target;
        }
    }
    py::list items = soup.attr("select")(kProfileItems);
    tw::readers::check_nested(soup, tw::readers::listed(items), "Elements of class 'profile__item'");
    py::object re = M.get("re");
    for (py::handle item : items) {
        py::object text = stripped(item);
        if (!contains(text, "www.") && !contains(text, "http")) continue;
        py::object match = re.attr("search")(kWebAddress, text);
        if (!match.is_none()) return match.attr("group")(1);
    }
    return py::none();
}

py::object fundamentals_html(const py::object& soup, const py::object& symbol) {
    return tw::readers::guarded(M, "Error parsing company fundamentals HTML: ", [&]() -> py::object {
        // Each equity item is a row holding the label and value of an item
        // inside it, so their nesting is held to the limit before any reading.
        py::list equity_items = soup.attr("select")(kEquity);
        tw::readers::check_nested(soup, tw::readers::listed(equity_items), "Elements of class 'stats_item'");
        // An element's text is read once, however many rows or items read it.
        tw::readers::Once texts;
        auto text_of = [&](const py::object& el) { return texts(el, [&] { return stripped(el); }); };

        Facts facts;
        py::object description = soup.attr("select_one")(kDescription);
        if (!description.is_none()) facts.add("Profile", "Business Description", stripped(description));

        each_guarded(soup.attr("select")(kPeople), "Error parsing key people row: ", [&](const py::object& row) {
            py::object name = row.attr("select_one")("td strong");
            py::object title = row.attr("select_one")("td:nth-child(2)");
            if (!name.is_none() && !title.is_none()) facts.add("Governance", text_of(name), text_of(title));
        });

        py::object address = soup.attr("select_one")(kAddress);
        if (!address.is_none()) facts.add("Profile", "Address", stripped(address));

        py::object site = website(soup);
        if (!site.is_none()) facts.add("Profile", "Website", site);

        each_guarded(equity_items, "Error parsing equity profile item: ", [&](const py::object& item) {
            py::object label = item.attr("select_one")(".stats_label");
            py::object value = item.attr("select_one")(".stats_value");
            if (!label.is_none() && !value.is_none()) facts.add("Equity Profile", text_of(label), text_of(value));
        });

        py::str separator(" | ");
        for (const auto& table : kTables) {
            each_guarded(soup.attr("select")(table.rows), table.failure, [&](const py::object& row) {
                py::list cells = row.attr("select")("td");
                if (cells.size() < 2) return;
                py::list values;
                for (size_t i = 1; i < cells.size(); ++i) values.append(text_of(cells[i]));
                facts.add(table.category, text_of(cells[0]), separator.attr("join")(values));
            });
        }

        if (facts.rows().empty()) {
            say(M, "warning", "No valid fundamentals data extracted");
            return py::none();
        }
        py::object df = tw::readers::frame(M, facts.rows());
        tw::set_column(df, "SYMBOL", symbol.attr("upper")());
        py::list levels;
        for (const char* level : {"SYMBOL", "CATEGORY", "METRIC"}) levels.append(level);
        df = df.attr("set_index")(levels);
        say(M, "info", "Successfully parsed company fundamentals HTML for " + tw::to_text(symbol) + ": " +
                           std::to_string(tw::road::rows(df)) + " data points");
        return df;
    });
}

// ---- getter --------------------------------------------------------------------

py::object fundamentals(tw::Call& c, py::object page) {
    return M.get("_parse_fundamentals_html")(page, c.get("symbol"));
}

const char* kGetterDoc =
    "Return a company's fundamentals: one row per fact, indexed by SYMBOL, CATEGORY (\"Profile\",\n"
    "\"Governance\", \"Equity Profile\", \"Financials Annual\", \"Financials Quarterly\", \"Ratios\") and\n"
    "METRIC, with the page's text in VALUE; its records when format is \"json\"; None when the\n"
    "symbol is refused, the page cannot be had or holds no facts, or anything fails.";

const char* kParserDoc =
    "Parse a company page into the fundamentals table (SYMBOL, CATEGORY, METRIC -> VALUE), the\n"
    "SYMBOL level being symbol.upper(); None when the page holds no facts or parsing fails.";

}  // namespace

PYBIND11_MODULE(firmledger, m) {
    tw::Options options;
    M.attach(m);
    m.doc() = "A company's fundamentals from its portal page.";

    M.import_module("pd", "pandas");
    M.import_module("re", "re");
    M.import_from("loguru", {"logger"});
    M.import_from("tarnwick.core.fetch", {"get_html"});
    M.import_from("tarnwick.core.utils", {"validate_symbol", "beautify_dataframe"});
    M.import_from("tarnwick.format.serialkit", {"to_json"});
    M.import_module("_constants", "tarnwick.endpoints.constants");

    tw::def_road(m, M, "get_firmledger",
                 {tw::req("symbol", Kind::Str), tw::road::format()}, kGetterDoc,
                 tw::Road()
                     .values({"validated"})
                     .check(tw::road::validated_symbol("symbol", "validated"))
                     .start("Fetching company fundamentals data for {symbol}")
                     .fetch("get_html", tw::road::page_of("get_company_url", "validated"))
                     .no_page("Failed to fetch company fundamentals data for {symbol}")
                     .parse(fundamentals)
                     .empty("No fundamentals data parsed for {symbol}")
                     .shape(tw::road::level_value("SYMBOL", "validated"))  // the symbol of the address
                     .beautify()
                     .done("Successfully fetched company fundamentals data for {symbol}: {rows} data points")
                     .error("Error fetching company fundamentals data for {symbol}: {error}"));
    tw::def(m, "_parse_fundamentals_html", {tw::req("soup", Kind::Any), tw::req("symbol", Kind::Str)}, kParserDoc,
            [](const tw::Args& a) { return fundamentals_html(a[0], a[1]); });
}
