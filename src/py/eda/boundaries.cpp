// contact, soft_boundary and transition_matrix: statistics across the
// boundary between domains and along the holes. Each reads its arguments and
// builds its table under the interpreter lock; the engine runs without it.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/eda/boundaries.h"
#include "gralven/util/arrow.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using namespace eda_frame;

// Domain labels as NumPy's texts, coded by first appearance, from `domains`
// or from the column `domain_column` of `coords`.
Holes domain_labels(nb::handle coords, nb::handle domains, nb::handle domain_column, std::size_t n) {
  // Equal answers mean both were given or neither was, so one test refuses both cases.
  if (absent(domains) == absent(domain_column)) invalid("give one of domains or domain_column");
  nb::object labels;
  if (!absent(domain_column))
    labels = named(coords, to_str(domain_column, "domain_column"), "domain_column");
  else
    labels = nb::borrow(domains);
  // The result starts empty so that two failures share one message: an exception from holes() and
  // a return value without labels.
  std::optional<Holes> h;
  try {
    h = holes(labels, n);
  } catch (const nb::python_error& e) {
    // Ordinary Python errors are replaced by the message about domains. Those outside Exception,
    // such as KeyboardInterrupt, go on unchanged, so a user's interrupt is not reported as bad
    // input.
    if (!e.matches(PyExc_Exception)) throw;
    invalid("domains must be a 1-D sequence of labels");
  }
  if (!h) invalid("domains must be a 1-D sequence of labels");
  return *std::move(h);
}

// The code of the first row whose label text is str(label).
std::uint32_t label_code(const Holes& h, nb::handle label) {
  // Matching is by text, so the integer 3 and the string "3" name the same domain.
  const std::string text = nb::cast<std::string>(nb::str(label));
  // texts and codes are parallel, one entry per row, so the scan can stop at the first match. With
  // no rows the loop finds nothing and the label is refused.
  for (std::size_t i = 0; i < h.texts.size(); ++i)
    if (h.texts[i] == text) return h.codes[i];
  invalid("no sample in domain " + text);
}

// --- contact -------------------------------------------------------------------------

nb::object contact(const Bound& b) {
  // The numbers used with b follow the order of parameters in bind_contact: coords is 0, values 1,
  // holes 4, inside 5 and bin 8. Optional parameters are read through get with None as the
  // fallback.
  nb::handle coords = b[0];
  const std::vector<double> values = floats(column(coords, b[1], "values"), "values");
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  std::vector<std::uint32_t> hole_codes;
  // When holes() yields nothing, hole_codes stays empty, and the engine receives it that way
  // instead of a made-up code per row.
  if (std::optional<Holes> h = holes(column(coords, b[4], "holes"), n)) hole_codes = std::move(h->codes);
  const Holes domains = domain_labels(coords, b.get(2, nb::none()), b.get(3, nb::none()), n);
  // Both labels are looked up in the same coding as the rows, so the two codes can be compared
  // with domains.codes. A label that no row carries fails here, before the engine is started.
  const std::uint32_t inside = label_code(domains, b[5]);
  const std::uint32_t outside = label_code(domains, b[6]);
  const double max_distance = to_float(b[7], "max_distance");
  const double bin = to_float(b[8], "bin");
  // The lambda touches only C++ values gathered above and no Python object, which is what lets it
  // run without the interpreter lock. It captures by reference, so these locals must outlive the
  // call.
  eda::Profile p = unwrap(run_interruptible_locked([&] {
    return eda::contact(points, values, domains.codes, max_distance, bin, hole_codes, inside,
                        outside);
  }));
  // Taken before the columns are built, because p.center is moved from on the way.
  const std::size_t rows = p.center.size();
  Columns columns;
  columns.emplace_back("distance", util::make_float64(std::move(p.center), false));
  columns.emplace_back("mean", util::make_float64(std::move(p.mean), false));
  columns.emplace_back("n", util::make_uint64(std::move(p.n)));
  return wrap_table(batch(columns, rows));
}

// --- soft_boundary ---------------------------------------------------------------------

nb::object soft_boundary(const Bound& b) {
  // Used when quantiles is left out. The default shown in the signature in bind_soft_boundary is
  // separate text and has to be changed together with this list.
  static const std::vector<double> kQuantiles = {0.1, 0.25, 0.5, 0.75, 0.9};
  nb::handle coords = b[0];
  const std::vector<double> values = floats(column(coords, b[1], "values"), "values");
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  const Holes domains = domain_labels(coords, b.get(2, nb::none()), b.get(3, nb::none()), n);
  const std::uint32_t target = label_code(domains, b[4]);
  const double buffer = to_float(b[5], "buffer");
  // Declared outside the lambda because view(weights) is evaluated inside it, while the engine
  // call is being made.
  const OptVector weights = weights_or_volumes(coords, b.get(6, nb::none()), n);
  const std::vector<double> probs = probabilities(b[7], kQuantiles);
  eda::SoftBoundary r = unwrap(run_interruptible_locked([&] {
    return eda::soft_boundary(points, values, domains.codes, buffer, view(weights), target, probs);
  }));
  // Copied element by element into plain bytes, the form that is handed to bool_array; row order
  // is kept.
  std::vector<std::uint8_t> added(r.added.begin(), r.added.end());
  // codes and summaries grow in step, one entry per result row, so entry i of each describes the
  // same row of the table.
  std::vector<std::optional<std::uint32_t>> codes;
  std::vector<const eda::Summary*> summaries;
  for (const auto& [kind, s] : r.rows) {
    // The numeric value of kind indexes the names {"hard", "soft"} given to table below, so hard
    // has to be 0 and soft 1. Reordering either side would swap the row labels.
    codes.emplace_back(static_cast<std::uint32_t>(kind));
    // These pointers lead into r.rows, so r must stay alive and unchanged until summary_columns
    // has read them.
    summaries.push_back(&s);
  }
  nb::object table_obj =
      wrap_table(table("kind", {"hard", "soft"}, codes, summary_columns(summaries, probs)));
  return nb::make_tuple(bool_array(std::move(added)), table_obj);
}

// --- transition_matrix -------------------------------------------------------------------

nb::object transition_matrix(const Bound& b) {
  // Positions follow bind_transition_matrix: depth 0, categories 1, holes 2, lag 3, tolerance 4,
  // scheme 5, data 6. data is fetched first because the column names are resolved against it.
  nb::handle data = b.get(6, nb::none());
  nb::handle scheme_arg = b.get(5, nb::none());
  // A null pointer means that no scheme was given, and the classes are then derived from the
  // labels themselves.
  const core::Categories* scheme =
      absent(scheme_arg) ? nullptr : &instance<core::Categories>(scheme_arg, "Categories", "scheme");
  nb::object categories = column(data, b[1], "categories");
  std::vector<std::string> names;
  std::vector<std::optional<std::uint32_t>> codes;
  if (scheme) {
    const Py_ssize_t len = PyObject_Length(categories.ptr());
    // A negative length means that Python has already set an error, which python_error picks up
    // and carries on.
    if (len < 0) throw nb::python_error();
    names = scheme->names();
    codes = scheme_codes(categories, *scheme, static_cast<std::size_t>(len));
  } else {
    // Without a scheme the labels are read once and used twice, first to find the classes and then
    // to encode the rows, so names and codes come from the same Categories object.
    const std::vector<std::optional<std::string>> labels = texts(categories, "values");
    const core::Categories derived =
        unwrap(core::Categories::from_labels(labels, std::nullopt, core::LabelMap{}, 0.0, "other"));
    names = derived.names();
    codes = unwrap(derived.encode(labels));
  }
  // The categories set the number of rows, and depth and holes are held to it. The loop below
  // indexes all three by the same i.
  const std::size_t n = codes.size();
  const std::vector<double> depth = floats(column(data, b[0], "depth"), "depth");
  if (depth.size() != n)
    invalid("depth: expected " + std::to_string(n) + " values, got " + std::to_string(depth.size()));
  std::vector<std::uint32_t> hole_codes;
  if (std::optional<Holes> h = holes(column(data, b[2], "holes"), n)) hole_codes = std::move(h->codes);
  const double lag = to_float(b[3], "lag");
  // The fallback repeats the "0.0" shown in the signature, and the two must agree.
  const double tolerance = b.given(4) ? to_float(b[4], "tolerance") : 0.0;

  // Rows without a class are dropped from all arrays together, so they stay aligned. Codes {0,
  // null, 1} at depths {1, 2, 3} become classes {0, 1} at depths {1, 3}.
  std::vector<double> kept_depth;
  std::vector<std::uint32_t> kept_class, kept_hole;
  for (std::size_t i = 0; i < n; ++i) {
    if (!codes[i]) continue;
    kept_depth.push_back(depth[i]);
    kept_class.push_back(*codes[i]);
    // With no hole codes, kept_hole stays empty, which tells the engine the same thing as an empty
    // hole_codes would.
    if (!hole_codes.empty()) kept_hole.push_back(hole_codes[i]);
  }
  // Counts every name, including classes that no kept row uses, so it can be larger than the
  // number of distinct codes in kept_class.
  const std::size_t k = names.size();
  const std::vector<eda::Transition> found = unwrap(run_interruptible_locked([&] {
    return eda::transition_matrix(kept_depth, kept_class, kept_hole, lag, tolerance, k);
  }));
  // Row totals need a pass of their own, since a frequency can be computed only once all counts of
  // its from class are summed. Counts 3 and 1 from one class give a total of 4 and frequencies
  // 0.75 and 0.25.
  std::vector<std::uint64_t> totals(k, 0);
  for (const eda::Transition& t : found) totals[t.from] += t.count;
  std::vector<std::string> from, to;
  std::vector<std::uint64_t> count;
  std::vector<double> frequency;
  for (const eda::Transition& t : found) {
    from.push_back(names[t.from]);
    to.push_back(names[t.to]);
    count.push_back(t.count);
    // Both sides are converted first, as integer division would cut the fractions to 0. A class
    // with no transitions has total 0, and 0 / 0 in doubles is NaN, which goes to nullable with
    // the rest.
    frequency.push_back(static_cast<double>(t.count) / static_cast<double>(totals[t.from]));
  }
  Columns columns;
  columns.emplace_back("from", util::make_utf8(from));
  columns.emplace_back("to", util::make_utf8(to));
  columns.emplace_back("count", util::make_uint64(std::move(count)));
  columns.emplace_back("frequency", nullable(frequency));
  return wrap_table(batch(columns, found.size()));
}

}  // namespace

// Adds contact to the module. The parameters are numbered in the order of these calls, and contact
// reads them by number, so inserting or moving one means renumbering there.
void bind_contact(nb::module_& m) {
  static const Signature sig = Signature("contact")
                                   .positional("coords")
                                   .positional("values")
                                   .keyword_only("domains", "None")
                                   .keyword_only("domain_column", "None")
                                   .keyword_only("holes")
                                   .keyword_only("inside")
                                   .keyword_only("outside")
                                   .keyword_only("max_distance")
                                   .keyword_only("bin")
                                   .returns("Table");
  // Static, like sig, so that the pointer given to nb::sig stays valid and the lambda can use sig
  // without capturing it.
  static const std::string text = sig.text();
  add_function(
      m, "contact", [](nb::args a, nb::kwargs k) { return contact(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Mean value per bin of distance to the contact between two domains.\n\n"
      "Each sample of `inside` or `outside` is binned by its distance to the\n"
      "nearest sample of the other of the two domains in the same hole, negative\n"
      "on the `inside` side; bins of width `bin` reach out to `max_distance`.\n\n"
      "coords: PointSet, BlockModel or (n, 2) / (n, 3) coordinates.\n"
      "values: values, or the name of their column in `coords`.\n"
      "domains: domain label of each sample; or domain_column: its column in `coords`.\n"
      "holes: hole id of each sample, or its column in `coords`.\n"
      "inside, outside: the domain labels on either side of the contact.");
}

// Adds soft_boundary to the module. Here target is parameter 4, buffer 5, weights 6 and quantiles
// 7, the numbers that soft_boundary uses.
void bind_soft_boundary(nb::module_& m) {
  static const Signature sig = Signature("soft_boundary")
                                   .positional("coords")
                                   .positional("values")
                                   .keyword_only("domains", "None")
                                   .keyword_only("domain_column", "None")
                                   .keyword_only("target")
                                   .keyword_only("buffer")
                                   .keyword_only("weights", "None")
                                   .keyword_only("quantiles", "[0.1, 0.25, 0.5, 0.75, 0.9]")
                                   .returns("tuple[numpy.ndarray, Table]");
  static const std::string text = sig.text();
  add_function(
      m, "soft_boundary", [](nb::args a, nb::kwargs k) { return soft_boundary(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Statistics of a domain alone (hard) and with the samples of other domains\n"
      "within `buffer` of it (soft).\n\n"
      "Returns (added, table): for every sample of another domain, in row order,\n"
      "whether it was folded in; and the rows \"hard\" and \"soft\" with n, mean,\n"
      "variance, std, cv, min, max and the quantile columns.");
}

}  // namespace gralven::py

namespace gralven::py {

// Adds transition_matrix to the module. data comes last, as parameter 6, although the function
// reads it first.
void bind_transition_matrix(nb::module_& m) {
  static const Signature sig = Signature("transition_matrix")
                                   .positional("depth")
                                   .positional("categories")
                                   .positional("holes")
                                   .keyword_only("lag")
                                   .keyword_only("tolerance", "0.0")
                                   .keyword_only("scheme", "None")
                                   .keyword_only("data", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "transition_matrix",
      [](nb::args a, nb::kwargs k) { return transition_matrix(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Counts and frequencies of the class found `lag` (within `tolerance`) deeper\n"
      "down the same hole, for every pair of classes.\n\n"
      "depth, categories, holes: per sample, or column names of `data`; a null\n"
      "category leaves the sample out.\n"
      "scheme: a Categories object giving the names and order of the classes.\n"
      "Returns a Table of from, to, count and frequency (count / row total).");
}

}  // namespace gralven::py
