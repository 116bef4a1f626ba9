// Top-cutting in the module: the `capping` table of candidate caps, the
// `capping_report` of statistics before and after capping per domain, and
// the `Capping` transform, which fits one cap per domain and clips to it.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "gralven/core/envelope.h"
#include "gralven/core/units.h"
#include "gralven/eda/capping.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

namespace json = util::json;
using namespace eda_frame;

// Stands for "no cap" in the arrays given to the engine: no finite value lies above it, so
// clipping changes nothing.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Reported by metal_removed_ for a domain that has no removed fraction.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Missing weights stay nullopt and do not become an empty list, so the engine can tell "no
// weights" from weights of length zero.
eda::OptValues view(const OptVector& v) { return v ? eda::OptValues(*v) : std::nullopt; }

// --- capping ------------------------------------------------------------------------------

nb::object capping(const Bound& b) {
  // Positions follow capping_sig in bind_capping: values 0, weights 1, caps 2, data 3.
  nb::handle data = b.get(3, nb::none());
  const std::vector<double> values = floats(column(data, b[0], "values"), "values");
  const OptVector weights = weights_or_volumes(data, b.get(1, nb::none()), values.size());
  OptVector caps;
  // Left empty when caps is absent, which hands the choice of candidates to the engine. An empty
  // sequence from the caller still counts as given.
  if (!absent(b[2])) caps = floats(b[2], "caps");
  const std::vector<eda::Cap> rows = unwrap(eda::capping(
      values, view(weights), caps ? std::optional<eda::Values>(*caps) : std::nullopt));
  // The engine returns one record per candidate cap, while the table wants one array per field, so
  // the records are spread over five arrays of equal length.
  std::vector<double> cap, fraction, removed, mean, cv;
  for (const eda::Cap& c : rows) {
    cap.push_back(c.cap);
    fraction.push_back(c.fraction);
    removed.push_back(c.metal_removed);
    mean.push_back(c.mean);
    cv.push_back(c.cv);
  }
  eda_frame::Columns columns;
  columns.emplace_back("cap", nullable(cap));
  columns.emplace_back("fraction", nullable(fraction));
  columns.emplace_back("metal_removed", nullable(removed));
  columns.emplace_back("mean", nullable(mean));
  columns.emplace_back("cv", nullable(cv));
  return wrap_table(batch(columns, rows.size()));
}

// --- capping_report --------------------------------------------------------------------

nb::object capping_report(const Bound& b) {
  // Positions follow bind_capping_report: values 0, caps 1, domains 2, domain_column 3, weights 4,
  // data 5.
  nb::handle caps_arg = b[1];
  nb::handle domains = b.get(2, nb::none()), domain_column = b.get(3, nb::none());
  nb::handle data = b.get(5, nb::none());
  const std::vector<double> values = floats(column(data, b[0], "values"), "values");
  const std::size_t n = values.size();
  // Exactly one source of domains is required here, unlike in Capping, which can also work without
  // domains.
  if (absent(domains) == absent(domain_column)) invalid("give one of domains or domain_column");
  nb::object labels = !absent(domains)
                          ? nb::borrow(domains)
                          : named(data, to_str(domain_column, "domain_column"), "domain_column");
  // Gives each row a code that indexes coding.names. The search for caps below relies on these
  // names being sorted.
  const Coding coding = categories(labels, n);
  // The type is tested first because nb::borrow takes the object as a dict without looking.
  if (!PyDict_Check(caps_arg.ptr())) not_instance(caps_arg, "dict", "caps");
  // Each domain starts uncapped, so a domain missing from the dict keeps infinity. With names
  // {"fresh", "oxide"} and caps {"oxide": 12} the result is {inf, 12}.
  std::vector<double> caps(coding.names.size(), kInf);
  for (auto [key, value] : nb::borrow<nb::dict>(caps_arg)) {
    // Keys are compared as text, so 1 and "1" fall on the same domain, and the later of the two in
    // the dict wins.
    const std::string text = nb::str(key).c_str();
    auto it = std::lower_bound(coding.names.begin(), coding.names.end(), text);
    // lower_bound gives the first name not below the key, which may be another name or the end.
    // With names {"fresh", "oxide"}, "mixed" lands on "oxide", so equality has to be tested before
    // the position is used.
    if (it == coding.names.end() || *it != text) invalid("no value in domain " + text);
    caps[static_cast<std::size_t>(it - coding.names.begin())] = to_float(value, "caps");
  }
  const OptVector weights = weights_or_volumes(data, b.get(4, nb::none()), n);
  const auto rows = unwrap(eda::capping_report(values, coding.codes, view(weights), caps));

  // One entry per row of the report. A code may be empty, for a row that belongs to no single
  // domain, and it reaches the table still empty.
  std::vector<std::optional<std::uint32_t>> codes;
  // Arrays ending in _c hold the statistics after capping, and mean, sd, cv and max those before
  // it.
  std::vector<double> cap, mean, sd, cv, max, mean_c, sd_c, cv_c, max_c, removed;
  std::vector<std::uint64_t> count, capped;
  for (const auto& [code, r] : rows) {
    codes.push_back(code);
    cap.push_back(r.cap);
    count.push_back(r.before.n);
    capped.push_back(r.n_capped);
    mean.push_back(r.before.mean);
    sd.push_back(r.before.std);
    cv.push_back(r.before.cv);
    max.push_back(r.before.max);
    mean_c.push_back(r.after.mean);
    sd_c.push_back(r.after.std);
    cv_c.push_back(r.after.cv);
    max_c.push_back(r.after.max);
    removed.push_back(r.metal_removed);
  }
  eda_frame::Columns columns;
  columns.emplace_back("cap", nullable(cap));
  columns.emplace_back("n", util::make_uint64(std::move(count)));
  columns.emplace_back("n_capped", util::make_uint64(std::move(capped)));
  columns.emplace_back("mean", nullable(mean));
  columns.emplace_back("std", nullable(sd));
  columns.emplace_back("cv", nullable(cv));
  columns.emplace_back("max", nullable(max));
  columns.emplace_back("mean_capped", nullable(mean_c));
  columns.emplace_back("std_capped", nullable(sd_c));
  columns.emplace_back("cv_capped", nullable(cv_c));
  columns.emplace_back("max_capped", nullable(max_c));
  columns.emplace_back("metal_removed", nullable(removed));
  return wrap_table(table("domain", coding.names, codes, columns));
}

// --- Capping ------------------------------------------------------------------------------

using DomainCaps = std::vector<std::pair<json::Value, double>>;
// One cap for every domain, or a cap per domain label.
using Given = std::variant<double, DomainCaps>;

// What fitting leaves behind. caps and removed are parallel, one entry per fitted domain and in
// the order of domains, or a single entry when fitting was done without domains.
struct FittedCaps {
  // Empty when fitted without domains, which differs from an empty list. Labels are kept as JSON
  // values, ready for to_json and for comparison in transform.
  std::optional<std::vector<json::Value>> domains;
  // An empty entry means the domain is not capped. finite_caps turns it back into infinity for the
  // engine.
  std::vector<std::optional<double>> caps;
  // Fraction of the mean lost to the cap. It is empty for a domain that had no row in the report.
  std::vector<std::optional<double>> removed;
};

// The Python object's state: the rule, set when it is made, and the result of fitting, set by fit.
// make_capping fills exactly one of the first four members, and fit replaces only fitted, so one
// object can be fitted again with the same rule.
struct PyCapping {
  // Holds the caps as the caller gave them, in cap_unit. Conversion to the unit of the values
  // happens at fitting, so refitting on values in another unit starts from these numbers again.
  std::optional<Given> cap;
  std::optional<double> quantile;
  std::optional<double> metal_removed;
  std::optional<double> cv;
  // Set only when a cap came with a unit. Without it the caps are taken as they are, in whatever
  // unit the values have.
  std::optional<std::string> cap_unit;
  std::optional<FittedCaps> fitted;
  // Mutable so that transform, which is const, can take its guard too. Fitting holds a BusyGuard
  // on it and transform a SharedGuard.
  mutable BusyFlag busy;

  // The single way to the fitted state for transform and the attributes, so they all fail with the
  // same message before the first fit.
  const FittedCaps& need_fitted() const {
    if (!fitted) invalid("Capping is not fitted; call fit first");
    return *fitted;
  }
};

// One cap given by the caller; the first unit met fixes `unit`, and a cap in
// another unit (compared as written) is refused.
double cap_value(nb::handle obj, std::optional<std::string>& unit) {
  // Splits a number from the unit written with it, if any. A plain number has no unit and passes,
  // whatever unit was met before.
  units::Given g = units::given(obj, "cap");
  if (g.unit) {
    // A single factor later converts all caps, so two units cannot be mixed. The test is on text,
    // and "g/t" next to "ppm" is refused even though they are of equal size.
    if (unit && *unit != *g.unit) invalid("give every cap in one unit");
    unit = std::move(g.unit);
  }
  return g.value;
}

// Checks the constructor's arguments and builds the state without touching data. Whether a
// quantile or fraction lies in range is not tested here; the values are handed on when fitting.
PyCapping make_capping(const Bound& b) {
  PyCapping c;
  if (!absent(b[1])) c.quantile = to_float(b[1], "quantile");
  if (!absent(b[2])) c.metal_removed = to_float(b[2], "metal_removed");
  if (!absent(b[3])) c.cv = to_float(b[3], "cv");
  // The loop relies on the rules being parameters 0 to 3 of the constructor's signature. Counting
  // refuses none and several with one test.
  int given = 0;
  for (std::size_t i = 0; i < 4; ++i) given += absent(b[i]) ? 0 : 1;
  if (given != 1) invalid("give one of cap, quantile, metal_removed or cv");
  if (!absent(b[0])) {
    // Shared by all calls of cap_value for this object, so the first unit found holds for the
    // whole dict.
    std::optional<std::string> unit;
    if (PyDict_Check(b[0].ptr())) {
      DomainCaps pairs;
      for (auto [key, value] : nb::borrow<nb::dict>(b[0])) {
        // A key that cannot be a label yields nothing and is refused, with its text in the
        // message.
        std::optional<Label> l = label(key);
        if (!l) invalid("invalid domain " + std::string(nb::str(key).c_str()));
        // The label is stored as a JSON value, so it can be written out by to_json as it is.
        pairs.emplace_back(search::label_json(*l), cap_value(value, unit));
      }
      // Infinity is kept for "not capped", which the caller expresses by leaving the domain out,
      // and NaN cannot serve as a bound.
      for (const auto& [l, x] : pairs)
        if (!std::isfinite(x)) invalid("caps must be finite");
      c.cap = std::move(pairs);
    } else {
      const double x = cap_value(b[0], unit);
      if (!std::isfinite(x)) invalid("caps must be finite");
      c.cap = x;
    }
    // Still empty when the caps were all plain numbers.
    c.cap_unit = std::move(unit);
  }
  return c;
}

// Holds the new state next to the rows it was fitted on, so that fit_transform can clip those rows
// without reading its arguments a second time.
struct FitResult {
  FittedCaps fitted;
  std::vector<double> values;
  // Indexes caps. All zeros when fitting was done without domains.
  std::vector<std::uint32_t> codes;
  std::vector<double> caps;  // +inf where not capped
};

// Everything `fit` computes, without touching the object.
FitResult fit_caps(const PyCapping& self, const Bound& b) {
  // Positions follow fit_params with weights: values 0, domains 1, domain_column 2, weights 3,
  // data 4. fit and fit_transform both call this function, so their signatures must keep the same
  // order.
  nb::handle values_arg = b[0];
  nb::handle domains = b.get(1, nb::none()), domain_column = b.get(2, nb::none());
  nb::handle weights_arg = b.get(3, nb::none()), data = b.get(4, nb::none());
  // Takes a cap from the unit it was given in to the unit of the values. For a cap of 5 g/t and
  // values in kg/t it is 0.001, and the fitted cap becomes 0.005.
  double factor = 1;
  if (self.cap_unit) {
    const std::optional<std::string> unit = units::of(values_arg, data);
    // With a unit on the caps but none on the values there is nothing to convert to, so fitting
    // stops instead of assuming that the units agree.
    if (!unit)
      invalid("the caps are in " + *self.cap_unit +
              ", but the values have no unit to convert them to");
    auto f = core::units::conversion(*self.cap_unit, *unit);
    if (!f) invalid("cap: " + f.error().message());
    factor = *f;
  }
  FitResult out;
  out.values = floats(column(data, values_arg, "values"), "values");
  const std::size_t n = out.values.size();
  // Stays empty when no domains are given, and is later stored as it is, so that the attributes
  // return a single number instead of a dict.
  std::optional<std::vector<json::Value>> labels;
  if (!absent(domains) || !absent(domain_column)) {
    DomainCodes dc = domain_codes(data, domains, domain_column, n);
    labels.emplace();
    for (const Label& l : dc.labels) labels->push_back(search::label_json(l));
    out.codes = std::move(dc.codes);
  } else {
    // Without domains all rows belong to one domain with code 0, so the code below needs no
    // separate path.
    out.codes.assign(n, 0);
  }
  const OptVector weights = weights_or_volumes(data, weights_arg, n);
  // The number of caps to produce. It can be 0 when domains were given but there are no rows.
  const std::size_t k = labels ? labels->size() : 1;

  // A single cap is repeated for each domain, which gives the same layout as the other two
  // branches.
  if (self.cap && std::holds_alternative<double>(*self.cap)) {
    out.caps.assign(k, std::get<double>(*self.cap) * factor);
  } else if (self.cap) {
    const DomainCaps& pairs = std::get<DomainCaps>(*self.cap);
    if (!labels) invalid("caps per domain need domains or domain_column");
    // Domains that the dict leaves out remain at infinity. Fitted labels {1, 2} with caps {2: 8}
    // and factor 1 give {inf, 8}.
    out.caps.assign(k, kInf);
    for (const auto& [l, x] : pairs) {
      // Labels are compared through their keys. The search is linear over the fitted labels, and a
      // cap for a domain without rows is an error and is not ignored.
      const std::string key = search::label_key(l);
      std::size_t d = 0;
      while (d < k && search::label_key((*labels)[d]) != key) ++d;
      if (d == k) invalid("no value in domain " + key);
      out.caps[d] = x * factor;
    }
  } else {
    // At most one rule is set by the constructor. State read from JSON may have none, and then the
    // last branch refuses to fit.
    eda::CapRule rule;
    if (self.quantile) rule = eda::CapRule::quantile(*self.quantile);
    else if (self.metal_removed) rule = eda::CapRule::metal_removed(*self.metal_removed);
    else if (self.cv) rule = eda::CapRule::cv(*self.cv);
    else invalid("give one of cap, quantile, metal_removed or cv");
    out.caps = unwrap(eda::fit_caps(out.values, out.codes, view(weights), rule));
    // Without rows there are no codes; every domain still has its cap.
    out.caps.resize(k, kInf);
  }

  // Run again with the final caps, whichever branch chose them, so the removed fractions are
  // derived in one way for all rules.
  const auto report = unwrap(eda::capping_report(out.values, out.codes, view(weights), out.caps));
  out.fitted.removed.assign(k, std::nullopt);
  // Rows without a code belong to no single domain and are skipped. The fraction is computed from
  // the means because the report's own metal_removed is an amount: a mean of 4 before and 3 after
  // gives 0.25.
  for (const auto& [code, row] : report)
    if (code) out.fitted.removed[*code] = 1.0 - row.after.mean / row.before.mean;
  // Infinity becomes an empty entry, since JSON has no way to write it.
  for (double c : out.caps)
    out.fitted.caps.push_back(std::isfinite(c) ? std::optional<double>(c) : std::nullopt);
  // Moved last, as k and the search for labels above still needed the list.
  out.fitted.domains = std::move(labels);
  return out;
}

// Puts the unit of the input back on the result, or passes on that there was none.
nb::object tagged(std::vector<double> values, const std::optional<std::string>& unit) {
  return units::tag(array1(std::move(values)),
                    unit ? units::OptText(*unit) : std::nullopt);
}

// Reverses the step in fit_caps that emptied infinite entries, so despite the name the result can
// hold infinity.
std::vector<double> finite_caps(const FittedCaps& f) {
  std::vector<double> caps;
  for (const auto& c : f.caps) caps.push_back(c ? *c : kInf);
  return caps;
}

nb::object transform(const PyCapping& self, const Bound& b) {
  // This signature has no weights, so data is parameter 3 here and not 4 as in fitting.
  nb::handle values_arg = b[0];
  nb::handle domains = b.get(1, nb::none()), domain_column = b.get(2, nb::none());
  nb::handle data = b.get(3, nb::none());
  // Read from the original argument, because floats returns bare numbers and the unit would be
  // lost.
  const std::optional<std::string> unit = units::of(values_arg, data);
  std::vector<double> values = floats(column(data, values_arg, "values"), "values");
  const std::size_t n = values.size();
  const FittedCaps& f = self.need_fitted();
  // A copy of its own, which may get an extra entry below without changing the fitted state.
  std::vector<double> caps = finite_caps(f);
  // Giving neither is accepted here, and labels then stays None. Whether that suits the fitted
  // state is left to target_codes.
  if (!absent(domains) && !absent(domain_column)) invalid("give one of domains or domain_column");
  nb::object labels = nb::none();
  if (!absent(domain_column))
    labels = named(data, to_str(domain_column, "domain_column"), "domain_column");
  else if (!absent(domains))
    labels = nb::borrow(domains);
  const auto target = target_codes(f.domains, labels, n, "transform");
  // Zero for each row suits an object fitted without domains, where entry 0 is the only cap.
  std::vector<std::uint32_t> codes(n, 0);
  if (target) {
    // Labels not fitted share one extra, uncapped domain.
    const auto extra = static_cast<std::uint32_t>(caps.size());
    caps.push_back(kInf);
    for (std::size_t i = 0; i < n; ++i) codes[i] = (*target)[i] ? *(*target)[i] : extra;
  }
  return tagged(eda::cap_values(values, codes, caps), unit);
}

nb::object dict_or_first(const FittedCaps& f, const std::vector<std::optional<double>>& items,
                         double missing) {
  // Without domains the single entry is returned as a plain float. An empty entry becomes missing,
  // which each attribute chooses for itself.
  if (!f.domains) return nb::float_(!items.empty() && items[0] ? *items[0] : missing);
  // Stored labels are turned back into Python labels to serve as keys, in the order of fitting.
  nb::dict out;
  for (std::size_t i = 0; i < f.domains->size(); ++i)
    out[search::py_label((*f.domains)[i])] =
        nb::float_(i < items.size() && items[i] ? *items[i] : missing);
  return out;
}

// --- JSON ------------------------------------------------------------------------------------

void write_optional(json::Writer& w, const std::optional<double>& x) {
  // An empty value is written as null, so the key or the array position is kept.
  if (x) w.number(*x);
  else w.null();
}

// Writes the rule and the fitted state. The shapes here have to stay in step with read_given,
// read_json and capping_from_json, which read them back.
std::string to_json(const PyCapping& c) {
  json::Writer w;
  w.begin_object().key("cap");
  if (!c.cap) {
    w.null();
  } else if (const double* x = std::get_if<double>(&*c.cap)) {
    w.number(*x);
  } else {
    // Caps per domain are written as an array of pairs, not as an object, because object keys in
    // JSON are always strings and an integer label would lose its type. The dict {1: 5} becomes
    // [[1, 5]].
    w.begin_array();
    for (const auto& [l, x] : std::get<DomainCaps>(*c.cap)) {
      w.begin_array().value(l).number(x).end_array();
    }
    w.end_array();
  }
  w.key("quantile");
  write_optional(w, c.quantile);
  w.key("metal_removed");
  write_optional(w, c.metal_removed);
  w.key("cv");
  write_optional(w, c.cv);
  // Left out when there is no unit, while the rules above are written as null. The reader treats
  // all of them as optional.
  if (c.cap_unit) w.field("cap_unit", *c.cap_unit);
  w.key("fitted");
  if (c.fitted) {
    w.begin_object().key("domains");
    // null means fitted without domains, and an empty array means domains were given but none
    // occurred.
    if (c.fitted->domains) {
      w.begin_array();
      for (const json::Value& l : *c.fitted->domains) w.value(l);
      w.end_array();
    } else {
      w.null();
    }
    // caps and removed are written in the order of domains, since position alone ties an entry to
    // its label.
    w.key("caps").begin_array();
    for (const auto& x : c.fitted->caps) write_optional(w, x);
    w.end_array().key("removed").begin_array();
    for (const auto& x : c.fitted->removed) write_optional(w, x);
    w.end_array().end_object();
  } else {
    w.null();
  }
  w.end_object();
  // Wraps the text under the class name that capping_from_json passes when it opens it.
  return unwrap(core::persist::envelope("Capping", "", w.text()));
}

// Tells the three forms of cap apart by JSON type: null is no cap, a number is one cap for all, an
// array is pairs of label and cap.
json::Expected<void> read_given(const json::Value& v, std::optional<Given>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_number()) {
    out = v.as_double();
    return {};
  }
  DomainCaps pairs;
  // Pairs are read into a local first, so a failure halfway leaves out as it was.
  if (v.is_array() && json::read(v, pairs)) {
    out = std::move(pairs);
    return {};
  }
  return std::unexpected(json::custom("data did not match any variant of untagged enum Given", v));
}

// Only the form of each member is checked here. That the lists match in length is checked by
// capping_from_json.
json::Expected<void> read_json(const json::Value& v, FittedCaps& f) {
  return json::record(v, "FittedCaps")
      .optional("domains", f.domains)
      .required("caps", f.caps)
      .required("removed", f.removed)
      .read();
}

// Rebuilds an object from saved text. The caps are in cap_unit as before, and a fitted object can
// transform at once, without a new fit.
PyCapping capping_from_json(std::string_view text) {
  const json::Value members = unwrap(core::persist::open("Capping", text));
  PyCapping c;
  using Absent = json::RecordReader::Absent;
  // cap goes through a function of its own because its form decides which type it holds. The other
  // members have one type each.
  unwrap(json::record(members, "Capping")
             .field("cap", Absent::Optional,
                    [&](const json::Value& v) { return read_given(v, c.cap); })
             .optional("quantile", c.quantile)
             .optional("metal_removed", c.metal_removed)
             .optional("cv", c.cv)
             .optional("cap_unit", c.cap_unit)
             .optional("fitted", c.fitted)
             .read());
  // Saved state is outside input: transform indexes the caps by domain.
  if (c.fitted) {
    // The same count as in fit_caps: one entry without domains, otherwise one per label. Three
    // labels therefore need three caps and three removed fractions.
    const std::size_t k = c.fitted->domains ? c.fitted->domains->size() : 1;
    if (c.fitted->caps.size() != k || c.fitted->removed.size() != k)
      invalid("fitted needs one cap and one removed fraction per domain");
  }
  return c;
}

constexpr const char* kCappingDoc =
    "Top-cut transform: clips values to a cap per domain.\n"
    "\n"
    "Give exactly one of `cap`, `quantile`, `metal_removed` or `cv`.\n"
    "\n"
    "cap: one cap (a number or a text such as '5 g/t'), or a dict of caps per\n"
    "    domain; domains left out are not capped.\n"
    "quantile: the weighted quantile of each domain's values.\n"
    "metal_removed: the smallest cap that removes at most this fraction of the\n"
    "    metal, 1 - mean_capped / mean, in [0, 1) (a fraction, where\n"
    "    `capping_report` reports the amount removed).\n"
    "cv: the largest cap whose capped coefficient of variation is at most this.\n"
    "\n"
    "The rules choose each domain's cap from that domain's own weighted values\n"
    "when fitted.\n"
    "\n"
    "Attributes:\n"
    "    caps_: the cap, or the cap per domain when fitted with domains (inf when\n"
    "        not capped).\n"
    "    metal_removed_: the fraction of the metal removed, 1 - mean_capped / mean\n"
    "        of `capping_report`.";

// Shared by the help of fit and fit_transform, which take the same arguments.
constexpr const char* kFitArgs =
    "values: array, or the name of a column of `data`; NaN is skipped.\n"
    "domains: domain of each value (int or str).\n"
    "domain_column: column of `data` holding the domains; give it or `domains`.\n"
    "weights: declustering weights; default the volumes of a BlockModel `data`,\n"
    "    else 1.\n"
    "data: PointSet, BlockModel, Table or dict where column names are looked up.";

}  // namespace

// Adds capping_report to the module. caps is positional and required here, unlike in capping, and
// capping_report reads the parameters by their order in this signature.
void bind_capping_report(nb::module_& m) {
  static const Signature sig = Signature("capping_report")
                                   .positional("values")
                                   .positional("caps")
                                   .keyword_only("domains", "None")
                                   .keyword_only("domain_column", "None")
                                   .keyword_only("weights", "None")
                                   .keyword_only("data", "None")
                                   .returns("Table");
  add_function(
      m, "capping_report", [](nb::args a, nb::kwargs k) { return capping_report(sig.bind(a, k)); },
      nb::sig(sig_text(sig)),
      "Weighted statistics per domain before and after capping, and the metal removed.\n"
      "\n"
      "metal_removed here is an amount, not a fraction: the sum of (value - cap) x\n"
      "weight over the values above their cap, in the unit of the values times that\n"
      "of the weights (ppm.m for lengths as weights). `capping` and `Capping` use\n"
      "the same name for the fraction 1 - mean_capped / mean.\n"
      "\n"
      "values: array_like or str: values, or their column in `data`; NaN is skipped.\n"
      "caps: dict: cap per domain; domains left out are not capped.\n"
      "domains: array_like: domain of each value, int or str.\n"
      "domain_column: str: column of `data` holding the domains; give it or `domains`.\n"
      "weights: array_like or str: declustering weights; default the volumes of a\n"
      "    BlockModel `data`, else 1.\n"
      "data: PointSet, BlockModel, Table or dict: where column names are looked up.");
}

// Registers both the function capping and the class Capping, with all its methods. The signatures
// are static because the lambdas below use them long after this function has returned.
void bind_capping(nb::module_& m) {
  static const Signature capping_sig = Signature("capping")
                                           .positional("values")
                                           .keyword_only("weights", "None")
                                           .keyword_only("caps", "None")
                                           .keyword_only("data", "None")
                                           .returns("Table");
  add_function(
      m, "capping", [](nb::args a, nb::kwargs k) { return capping(capping_sig.bind(a, k)); },
      nb::sig(sig_text(capping_sig)),
      "Metal removed and statistics after capping at each of `caps`.\n"
      "\n"
      "metal_removed here is a fraction of the metal, 1 - mean_capped / mean;\n"
      "`capping_report` gives the amount under the same name.\n"
      "\n"
      "values: array_like or str: values, or their column in `data`; NaN is skipped.\n"
      "weights: array_like or str: declustering weights; default the volumes of a\n"
      "    BlockModel `data`, else 1.\n"
      "caps: array_like: caps; default the weighted quantiles 0.9, 0.95, 0.975, 0.99,\n"
      "    0.995 and 0.999.\n"
      "data: PointSet, BlockModel, Table or dict: where column names are looked up.");

  // The order matters: make_capping counts parameters 0 to 3 as the rules, so a new parameter that
  // is not a rule has to come after them.
  static const Signature init = Signature("Capping.__init__")
                                    .keyword_only("cap", "None")
                                    .keyword_only("quantile", "None")
                                    .keyword_only("metal_removed", "None")
                                    .keyword_only("cv", "None");
  // Builds the signatures of the three methods that take values. Leaving out weights moves data
  // from position 4 to 3, which transform allows for.
  auto fit_params = [](std::string name, bool weights) {
    Signature s(std::move(name));
    s.positional("values").keyword_only("domains", "None").keyword_only("domain_column", "None");
    if (weights) s.keyword_only("weights", "None");
    s.keyword_only("data", "None");
    return s;
  };
  static const Signature fit = fit_params("Capping.fit", true).returns("Capping");
  static const Signature fit_transform =
      fit_params("Capping.fit_transform", true).returns("numpy.ndarray");
  static const Signature transform_sig =
      fit_params("Capping.transform", false).returns("numpy.ndarray");
  static const Signature to_json_sig = Signature("Capping.to_json").returns("str");
  // Static in Python, so the signature is marked as having no self and text is parameter 0.
  static const Signature from_json =
      Signature("Capping.from_json").without_self().positional("text").returns("Capping");

  auto cls = add_class<PyCapping>(m, "Capping", kCappingDoc);
  cls.def(
      "__init__",
      [](PyCapping* self, nb::args a, nb::kwargs k) {
        // Arguments are checked and the state is built before anything is placed at self, so a bad
        // argument leaves no half-made object there.
        PyCapping c = make_capping(init.bind(a, k));
        new (self) PyCapping(std::move(c));
      },
      nb::sig(sig_text(init)));
  // Static, since the text is put together here and only its pointer is passed on.
  static const std::string fit_doc =
      std::string("Fits one cap per domain; returns the object itself.\n\n") + kFitArgs;
  cls.def(
      "fit",
      [](PyCapping& self, nb::args a, nb::kwargs k) {
        Bound b = fit.bind(a, k);
        // Held until the lambda returns, so it covers both the computation and the assignment of
        // the new state.
        BusyGuard guard(self.busy);
        FitResult r = fit_caps(self, b);
        // Assigned only after fit_caps has succeeded. If it throws, the object keeps its earlier
        // fit.
        self.fitted = std::move(r.fitted);
        // Finds the Python object that already wraps self, so that calls can be chained on the
        // same object and not on a copy.
        return nb::find(&self);
      },
      nb::sig(sig_text(fit)), fit_doc.c_str());
  static const std::string fit_transform_doc =
      std::string("`fit`, then the fitted values clipped to the cap of their domain.\n\n") +
      kFitArgs;
  cls.def(
      "fit_transform",
      [](PyCapping& self, nb::args a, nb::kwargs k) {
        Bound b = fit_transform.bind(a, k);
        BusyGuard guard(self.busy);
        // Index 4 is data in this signature. The unit is read from the argument itself, as
        // r.values holds bare numbers.
        const std::optional<std::string> unit = units::of(b[0], b.get(4, nb::none()));
        FitResult r = fit_caps(self, b);
        self.fitted = std::move(r.fitted);
        // Only r.fitted was moved from; values, codes and caps are separate members and still
        // whole. Each code comes from this very fit, so the extra domain that transform adds for
        // unknown labels is not needed.
        return tagged(eda::cap_values(r.values, r.codes, r.caps), unit);
      },
      nb::sig(sig_text(fit_transform)), fit_transform_doc.c_str());
  cls.def(
      "transform",
      [](const PyCapping& self, nb::args a, nb::kwargs k) {
        Bound b = transform_sig.bind(a, k);
        // Transforming reads the fitted state without changing it, so the shared guard is enough.
        SharedGuard guard(self.busy);
        return transform(self, b);
      },
      nb::sig(sig_text(transform_sig)),
      "`values` clipped to the cap of their domain; values of a domain not fitted,\n"
      "and NaN, are unchanged.\n"
      "\n"
      "values: array, or the name of a column of `data`.\n"
      "domains: domain of each value (int or str).\n"
      "domain_column: column of `data` holding the domains; give it or `domains`.\n"
      "data: PointSet, BlockModel, Table or dict where column names are looked up.");
  cls.def_prop_ro(
      "caps_",
      [](const PyCapping& self) {
        const FittedCaps& f = self.need_fitted();
        // Infinity is reported where the stored entry is empty, in line with what the engine was
        // given.
        return dict_or_first(f, f.caps, kInf);
      },
      "The cap, or the cap per domain when fitted with domains (inf when not capped).",
      nb::sig("def caps_(self, /) -> float | dict"));
  cls.def_prop_ro(
      "metal_removed_",
      [](const PyCapping& self) {
        const FittedCaps& f = self.need_fitted();
        // NaN marks a fraction that is not known, where 0 would claim that nothing was removed.
        return dict_or_first(f, f.removed, kNaN);
      },
      "The fraction of the metal removed, 1 - mean_capped / mean of `capping_report`.",
      nb::sig("def metal_removed_(self, /) -> float | dict"));
  cls.def(
      "to_json",
      [](const PyCapping& self, nb::args a, nb::kwargs k) {
        // The result is dropped; the call is there to check the arguments, of which the signature
        // declares none.
        to_json_sig.bind(a, k);
        return to_json(self);
      },
      nb::sig(sig_text(to_json_sig)), "JSON of the parameters and, once fitted, the fitted state.");
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = from_json.bind(a, k);
        // The text must be a Python string. The new object is returned by value and does not
        // depend on that string.
        return capping_from_json(to_str(b[0], "text"));
      },
      nb::sig(sig_text(from_json, true)),
      "Reads `to_json` output; raises InvalidInput on another class's JSON or a newer format.");
}

}  // namespace gralven::py
