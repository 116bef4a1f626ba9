// The conditioning data of the continuous simulators: reading it at fit,
// its stored columns and the checks a loader shares with fit.
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
#include "py/simulation/rows.h"
#include "py/simulation/common.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/io/files.h"
#include "gralven/core/block_model.h"
#include "gralven/util/parallel.h"
#include "gralven/core/envelope.h"
#include "gralven/core/nonfinite.h"
#include "gralven/core/units.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/shared.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/arrow.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"
#include "gralven/variogram/composite.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;
using OptText = std::optional<std::string_view>;

// ---- conditioning data -----------------------------------------------------------------

// Fits and drops the transforms the simulation will fit again, so data that
// no simulation could use are refused now.
void check_data(const Data& d, std::size_t classes) {
  unwrap(sim::Transforms::fit(d.values, span_of(d.weights), span_of(d.domains), span_of(d.trend),
                              classes));
}

// The correlation of the primary and secondary normal scores: `given`, or
// that of the data's weighted scores.
double secondary_correlation(const Data& d, std::size_t classes, std::optional<double> given) {
  // Stays empty when a correlation is given, which spares the fit of the transform.
  std::vector<double> scores;
  if (!given)
    scores = unwrap(sim::Transforms::fit(d.values, span_of(d.weights), span_of(d.domains),
                                         span_of(d.trend), classes))
                 .scores;
  // Requires d.secondary to be set, since it is dereferenced without a test; callers have to check
  // this first.
  return unwrap(sim::Secondary::fit(*d.secondary, span_of(d.weights), scores, given)).correlation;
}

// Reads every input at its full length n, then finds the samples to keep, and only then reduces
// all arrays with the same indices. Reducing one of them earlier would break the match between
// rows. The labels are kept whole, so the domain codes still index them after samples were
// dropped.
Fitted read_data(nb::handle coords, nb::handle values_obj, nb::handle weights_obj,
                 nb::handle holes_obj, nb::handle trend_obj, nb::handle domains,
                 nb::handle domain_column, nb::handle secondary_obj, std::size_t classes,
                 std::span<const PySearch> passes) {
  // The values set the sample count that all other inputs are compared with.
  std::vector<double> values = finite(column(coords, values_obj, "values"), "values");
  const std::size_t n = values.size();

  std::optional<DomainCodes> codes;
  if (!absent(domains) && !absent(domain_column)) invalid("give one of domains or domain_column");
  if (!absent(domains) || !absent(domain_column))
    codes = domain_codes(coords, domains, domain_column, n);
  std::optional<std::vector<Label>> labels;
  if (codes) labels = codes->labels;
  // The resolved passes are not kept; the call is made here for its checks against the labels,
  // before the remaining columns are read. passes_array resolves the passes again when it needs
  // them.
  search::resolve_all(passes, labels);

  // Shared by the optional numeric inputs: an absent one stays empty, and one that is given must
  // have n entries. Like the values, it can be a column of coords.
  auto per_sample = [&](nb::handle obj, std::string_view name) -> std::optional<std::vector<double>> {
    if (absent(obj)) return std::nullopt;
    std::vector<double> v = finite(column(coords, obj, name), name);
    same_length(n, v.size(), name);
    return v;
  };
  std::optional<std::vector<double>> weights = per_sample(weights_obj, "weights");
  // Hole ids may be text, so they do not go through per_sample. The texts serve the message about
  // co-located samples, the codes are what is stored.
  nb::object hole_column = resolve(coords, holes_obj, "holes");
  std::optional<std::vector<double>> trend = per_sample(trend_obj, "trend");
  std::optional<std::vector<double>> secondary = per_sample(secondary_obj, "secondary");

  // Located: the coordinates, the hole ids, then co-located samples dropped.
  std::vector<core::Point3> points = coords_arg(coords);
  same_length(points.size(), n, "values");
  std::optional<Holes> hole_ids;
  if (!absent(hole_column)) hole_ids = py::holes(hole_column, n);
  // These optional spans only view hole_ids and codes, which therefore have to outlive the call to
  // distinct_in.
  std::optional<std::span<const std::string>> hole_texts;
  if (hole_ids) hole_texts = std::span<const std::string>(hole_ids->texts);
  std::optional<std::span<const std::uint32_t>> code_view;
  if (codes) code_view = std::span<const std::uint32_t>(codes->codes);
  // With domains, samples at one point but in different domains are not co-located, so both stay.
  const std::vector<std::size_t> kept = distinct_in(points, hole_texts, code_view);

  Fitted out;
  Data& d = out.data;
  // With kept {0, 2} of three samples, each array keeps its entries 0 and 2. Hole codes are
  // picked, not renumbered.
  d.points = pick(points, kept);
  d.values = pick(values, kept);
  if (weights) d.weights = pick(*weights, kept);
  if (hole_ids) d.holes = pick(hole_ids->codes, kept);
  if (trend) d.trend = pick(*trend, kept);
  if (codes) d.domains = pick(codes->codes, kept);
  if (secondary) d.secondary = pick(*secondary, kept);
  // Runs on the reduced data, because those are what a simulation will fit.
  check_data(d, classes);
  if (codes) {
    // Stored in code order, so code c in the data belongs to entry c of the labels.
    out.labels.emplace();
    for (const Label& l : codes->labels) out.labels->push_back(search::label_json(l));
  }
  return out;
}

// Tells for each target which search pass found its data, counted from 1, with NaN where none did.
// Works only on the targets that have usable coordinates and spreads the answer over all rows at
// the end.
nb::object passes_array(const Data& data,
                        const std::optional<std::vector<json::Value>>& labels,
                        std::span<const PySearch> searches, const variogram::Variogram& vario,
                        const Bound& b) {
  nb::handle targets = b[0];
  const search::Targets rows = search::target_rows(targets);
  const std::vector<core::Point3>& nodes = rows.points;
  nb::handle anisotropy_obj = b.get(1, nb::none());
  const estimation::LocalAnisotropy* anisotropy = anisotropy_arg(anisotropy_obj);
  nb::object domains = domain_arg(targets, b.get(2, nb::none()), b.get(3, nb::none()));
  // Domain codes are worked out for all target rows, then reduced to the rows that became nodes,
  // so that they line up with the points.
  auto node_codes = node_domains(labels, domains, rows.rows, "passes", rows.left_out());
  if (node_codes) node_codes = rows.pick(std::move(*node_codes));
  const std::vector<estimation::Search> passes = search::resolve_all(searches, labels);
  std::vector<variogram::Anisotropy> local_items;
  if (anisotropy) local_items = unwrap(anisotropy->at(nodes)).anisotropies();
  const sim::AnisotropyList field(local_items);
  std::optional<sim::DomainCodes> codes;
  // Reads data.domains without a test, so node codes may only exist for data that carry domains.
  if (node_codes) codes = sim::DomainCodes{*data.domains, *node_codes};
  auto found = unwrap(run_interruptible([&] {
    return sim::sgs_passes(data.points, data.values, span_of(data.holes), codes, nodes,
                           vario, passes, anisotropy ? &field : nullptr);
  }));
  std::vector<double> out(found.size());
  // The search counts passes from 0 and the user from 1: found 0 becomes 1.0 and found 1 becomes
  // 2.0. The NaN for an empty entry is why the result is an array of floats.
  for (std::size_t i = 0; i < found.size(); ++i)
    out[i] = found[i] ? static_cast<double>(*found[i] + 1)
                      : std::numeric_limits<double>::quiet_NaN();
  return array1(rows.spread(std::move(out)));
}

Columns data_columns(const Data& d) {
  const std::size_t n = d.points.size();
  Columns out;
  // Millions of samples take a while to copy under the interpreter lock:
  // Ctrl-C is answered every quarter million rows.
  SignalPoll poll(std::size_t{1} << 18);
  // Accepts functions that return a double or an optional double, so the same loop writes complete
  // columns and those with nulls.
  auto add = [&](std::string name, auto&& value_of) {
    std::vector<std::optional<double>> column(n);
    for (std::size_t i = 0; i < n; ++i) {
      poll();
      column[i] = value_of(i);
    }
    out.emplace_back(std::move(name), std::move(column));
  };
  for (std::size_t a = 0; a < 3; ++a)
    add(std::string(1, "xyz"[a]), [&](std::size_t i) { return d.points[i][a]; });
  add("value", [&](std::size_t i) { return d.values[i]; });
  // Without weights the column is still written, full of nulls, because data_from insists on
  // finding it and reads the nulls as no weights. The hole column below works alike.
  add("weight", [&](std::size_t i) -> std::optional<double> {
    if (!d.weights) return std::nullopt;
    return (*d.weights)[i];
  });
  add("hole", [&](std::size_t i) -> std::optional<double> {
    if (!d.holes) return std::nullopt;
    return static_cast<double>((*d.holes)[i]);
  });
  // Unlike weight and hole, the remaining columns are left out when absent: data_from takes their
  // presence as the sign that the data have them.
  if (d.trend) add("trend", [&](std::size_t i) { return (*d.trend)[i]; });
  if (d.domains)
    add("domain", [&](std::size_t i) { return static_cast<double>((*d.domains)[i]); });
  if (d.secondary) add("secondary", [&](std::size_t i) { return (*d.secondary)[i]; });
  return out;
}

// Returns a pointer into columns, or null when the name is missing; it is valid only as long as
// columns is neither changed nor destroyed.
const std::vector<std::optional<double>>* find_column(const Columns& columns,
                                                      std::string_view name) {
  const std::vector<std::optional<double>>* found = nullptr;
  for (const auto& [key, values] : columns)
    if (key == name) found = &values;  // the later of two columns of one name
  return found;
}

// For columns that may not have gaps: a missing column and a null in it are both errors.
std::vector<double> complete_column(const Columns& columns, std::string_view name) {
  const auto* c = find_column(columns, name);
  if (!c) invalid("missing column " + std::string(name));
  std::vector<double> out;
  out.reserve(c->size());
  for (const auto& v : *c) {
    if (!v) invalid("null in column " + std::string(name));
    out.push_back(*v);
  }
  return out;
}

std::uint32_t stored_index(double v) {
  // The range test is negated so that NaN fails it as well. It accepts whole numbers from 0 to
  // 4294967294, so 3.5 and -1 are refused. The test has to come before the cast, as converting a
  // double outside the range of the integer type is undefined.
  if (!(v >= 0.0 && v < 4294967295.0) || v != std::floor(v))
    invalid(util::message_number(v) + " is not an index");
  return static_cast<std::uint32_t>(v);
}

// One null is enough to treat the data as having no holes, so the result is either complete or
// empty. The length is checked first, even for a column of nulls.
std::optional<std::vector<std::uint32_t>> holes_from(const Columns& columns, std::size_t n) {
  const auto* c = find_column(columns, "hole");
  if (!c) return std::nullopt;
  same_length(n, c->size(), "hole");
  for (const auto& v : *c)
    if (!v) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (const auto& v : *c) out.push_back(stored_index(*v));
  return out;
}

Data data_from(const Columns& columns, std::size_t classes,
               const std::optional<std::vector<json::Value>>& labels) {
  Data d;
  std::vector<double> xs = complete_column(columns, "x");
  std::vector<double> ys = complete_column(columns, "y");
  std::vector<double> zs = complete_column(columns, "z");
  if (xs.size() != ys.size() || xs.size() != zs.size()) invalid("x, y and z differ in length");
  // The length of x is the sample count that the other columns must match.
  const std::size_t n = xs.size();
  d.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    d.points[i] = {xs[i], ys[i], zs[i]};
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]) || !std::isfinite(zs[i]))
      invalid("coordinates must be finite");
  }
  d.values = complete_column(columns, "value");
  const auto* weight = find_column(columns, "weight");
  if (!weight) invalid("missing column weight");
  same_length(n, d.values.size(), "value");
  for (double v : d.values)
    if (!std::isfinite(v)) invalid("values must be finite; drop missing values first");
  // Weights are taken whole or not at all: {1.0, null, 2.0} loads as data without weights.
  bool complete = true;
  for (const auto& w : *weight) complete = complete && w.has_value();
  if (complete) {
    d.weights = complete_column(columns, "weight");
    same_length(n, d.weights->size(), "weight");
  }
  if (find_column(columns, "trend")) {
    d.trend = complete_column(columns, "trend");
    same_length(n, d.trend->size(), "trend");
  }
  if (find_column(columns, "secondary")) {
    d.secondary = complete_column(columns, "secondary");
    same_length(n, d.secondary->size(), "secondary");
  }
  if (find_column(columns, "domain")) {
    std::vector<std::uint32_t> codes;
    for (double v : complete_column(columns, "domain")) codes.push_back(stored_index(v));
    same_length(n, codes.size(), "domain");
    // Codes index the labels, so two labels allow the codes 0 and 1 and refuse 2. Without labels a
    // domain column is accepted only when it has no rows.
    const std::size_t count = labels ? labels->size() : 0;
    if ((!labels && n > 0) || std::any_of(codes.begin(), codes.end(),
                                          [&](std::uint32_t c) { return c >= count; }))
      invalid("domain codes need their labels");
    d.domains = std::move(codes);
  } else if (labels && !labels->empty()) {
    // The opposite mismatch: labels are of no use without codes that point to them. An empty list
    // of labels is let through.
    invalid("domain labels need a domain column");
  }
  d.holes = holes_from(columns, n);
  // Comes last because it needs values, weights, domains and trend all in place.
  check_data(d, classes);
  return d;
}

// Leaves the object open on purpose: the caller adds its own members and the tail, and then has to
// close it.
util::json::Writer& open_fields(json::Writer& w, const variogram::Variogram& vario,
                                std::span<const PySearch> passes) {
  w.begin_object().key("variogram");
  variogram::write_json(w, vario);
  w.key("search").begin_array();
  for (const PySearch& p : passes) search::write_fields(w, p);
  return w.end_array();
}

// The members that follow a simulator's own: domain labels, correlation,
// units and the CRS of the samples.
void write_saved_tail(json::Writer& w, const std::optional<std::vector<json::Value>>& labels,
                      const std::optional<double>& correlation,
                      const std::optional<std::string>& unit,
                      const std::optional<std::string>& length_unit,
                      const SampleFrame& frame) {
  // Absent members are left out, except coords_crs, which is always written and is null when the
  // samples had no CRS.
  if (labels) w.field("domains", *labels);
  if (correlation) w.key("correlation").number(*correlation);
  if (unit) w.key("unit").string(*unit);
  if (length_unit) w.key("length_unit").string(*length_unit);
  w.key("coords_crs");
  if (frame.crs)
    w.string(*frame.crs);
  else
    w.null();
  if (frame.length_unit) w.key("coords_length_unit").string(*frame.length_unit);
}

void check_saved(std::vector<PySearch>& passes, const std::optional<double>& correlation,
                 const std::optional<std::vector<json::Value>>& labels, std::string_view owner) {
  if (passes.empty()) invalid("search needs at least one Search");
  for (PySearch& p : passes) {
    search::checked(p);
    // A calibrated search is refused here so that a loaded simulator cannot carry a setting that
    // only the listed estimators use.
    if (p.engine.calibration)
      invalid(std::string(owner) +
              " does not take target_slope or target_efficiency; they calibrate the ordinary, "
              "simple, indicator, universal, external-drift and block kriging estimators");
  }
  // Negated so that NaN is refused too; exactly -1 and 1 are allowed.
  if (correlation && !(std::abs(*correlation) <= 1.0))
    invalid("invalid parameters: correlation " + util::message_number(*correlation) +
            " outside [-1, 1]");
  if (labels) {
    std::unordered_set<std::string> seen;
    for (const json::Value& l : *labels) {
      // Called for its check alone; the converted label is not used.
      search::py_label(l);
      // insert reports false in second when the key is already there, which reveals a repeated
      // label.
      if (!seen.insert(search::label_key(l)).second) invalid("domains must be distinct labels");
    }
  }
}

// One Search object or a list of them.
json::Expected<void> one_or_more(const json::Value& v, std::vector<PySearch>& out) {
  // A single object becomes a list of one pass. If it cannot be read, control falls through to the
  // common error at the end, and the reader's own message is dropped.
  if (v.is_object()) {
    if (auto one = search::read_fields(v)) {
      out = {*std::move(one)};
      return {};
    }
  }
  if (v.is_array()) {
    // Read into a local list first, so out keeps its old content when any pass fails.
    std::vector<PySearch> passes;
    if (read_passes(v, passes)) {
      out = std::move(passes);
      return {};
    }
  }
  return std::unexpected(json::custom("data did not match any variant of untagged enum Form", v));
}
}  // namespace gralven::py
