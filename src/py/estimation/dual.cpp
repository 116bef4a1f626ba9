// The DualKriging class: global dual kriging with a polynomial drift. The
// system of all samples is solved once, by fit (or on loading), and predict
// evaluates the targets in parallel; only the samples are saved.
#include "py/bind/nb.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/bind/memory_budget.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/estimator.h"
#include "py/estimation/search.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/dual.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace est = estimation;

namespace {

// The solved system with the samples and model it borrows, at a fixed
// address; or the error of a singular system, raised by predict.
struct Solved {
  // The system is built from these copies, not from the vector passed to solve, so the caller may
  // move or drop its own samples afterwards.
  std::vector<est::Sample> samples;
  variogram::Variogram variogram;
  // Declared after the samples and the variogram it borrows, so it is destroyed before them. Once
  // solve has returned, exactly one of system and error is set.
  std::optional<est::DualKriging> system;
  std::optional<est::EstimError> error;
};

// An object has no samples and no solved system until fit, or until it is loaded from a fitted
// state. Both are then set together, which is why predict tests only samples before it reads
// solved.
struct PyDual {
  variogram::Variogram variogram;
  std::uint64_t degree = 0;
  std::optional<std::string> unit;
  // The variogram's length unit, which the samples' must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
  std::optional<std::vector<est::Sample>> samples;
  // Shared rather than owned, so that a running predict can hold its own reference to the system
  // it started with.
  std::shared_ptr<const Solved> solved;  // with samples
  BusyFlag busy;
};

// Solves the system of the samples without the interpreter lock.
std::shared_ptr<const Solved> solve(const std::vector<est::Sample>& samples,
                                    const variogram::Variogram& v, std::uint64_t degree) {
  // One dense system of all samples and at most ten drift terms.
  const double m = static_cast<double>(samples.size()) + 10.0;
  // The bytes are counted in double, which cannot wrap as an integer product could. For 10000
  // samples m is 10010 and the estimate is 8 * 10010 * 10010, about 0.8 GB. The check comes before
  // the samples are copied.
  check_memory(8.0 * m * m, "DualKriging of " + std::to_string(samples.size()) + " samples",
               "estimate with a search neighbourhood (OrdinaryKriging) instead");
  auto s = std::make_shared<Solved>();
  s->samples = samples;
  s->variogram = v;
  // make gets the members of s, whose addresses stay put while the shared pointer lives. Passing
  // the parameters samples and v instead would leave the system pointing at the caller's objects
  // after the return.
  est::EstimResult<est::DualKriging> r =
      run_interruptible([&] { return est::DualKriging::make(s->samples, s->variogram, degree); });
  // A failed solve is stored, not raised, so fit and loading both succeed on a singular system and
  // keep its samples.
  if (r)
    s->system.emplace(std::move(*r));
  else
    s->error = std::move(r).error();
  return s;
}

std::string fields_of(const PyDual& d) {
  // The solved system is not part of the record. Whatever is added here must also be read in
  // from_state, under the same name.
  return record_fields(d.frame, d.unit, d.length_unit, Member{"variogram", d.variogram},
                       Member{"degree", d.degree});
}

State state_of(const PyDual& d) {
  std::optional<Columns> cols;
  // An unfitted object passes no columns at all, which differs from a fitted one with its columns
  // and lets from_state tell the two apart.
  if (d.samples) cols = sample_columns(*d.samples);
  return fitted_state("DualKriging", fields_of(d), std::move(cols));
}

PyDual from_state(std::string_view meta, std::optional<Columns> cols) {
  Opened o = open_state("DualKriging", meta, std::move(cols));
  PyDual d;
  json::RecordReader reader = json::record(o.members, "DualKriging")
                                  .required("variogram", d.variogram)
                                  .required("degree", d.degree)
                                  .optional("unit", d.unit)
                                  .defaulted("length_unit", d.length_unit)
                                  .object_only();
  // read_frame adds the frame's fields to the same reader, and read then runs them all together,
  // so d is only filled from this line on.
  unwrap(read_frame(reader, d.frame).read());
  // Saved state is checked as the constructor checks its arguments.
  unwrap(est::DualKriging::check_degree(d.degree));
  check_saved_length(d.length_unit);
  check_saved_frame(d.frame, d.length_unit);
  // Columns come back only for a fitted state. The system is solved again from them, so loading
  // costs as much time and memory as fit and can be refused by the same memory check.
  if (std::optional<Columns> restored = std::move(o).restored()) {
    d.samples = samples_from(Found(std::move(*restored)));
    d.solved = solve(*d.samples, d.variogram, d.degree);
  }
  return d;
}

const Signature& init_sig() {
  static const Signature s = Signature("DualKriging.__init__")
                                 .positional("variogram")
                                 .keyword_only("degree", "0");
  return s;
}
const Signature& fit_sig() {
  static const Signature s = Signature("DualKriging.fit")
                                 .positional("coords")
                                 .positional("values")
                                 .returns("DualKriging");
  return s;
}
const Signature& predict_sig() {
  static const Signature s =
      Signature("DualKriging.predict").positional("targets").returns(units::kTaggedFloats);
  return s;
}
const PersistenceSigs& saved_sigs() {
  static const PersistenceSigs s("DualKriging");
  return s;
}

constexpr const char* kDualDoc =
    "DualKriging(variogram, *, degree=0)\n"
    "\n"
    "Global dual kriging: every target is estimated from all samples, with a\n"
    "polynomial drift of the given degree: 0 a constant mean, 1 linear or 2\n"
    "quadratic. No search.";

}  // namespace

void bind_dual_kriging(nb::module_& m) {
  auto cls = add_class<PyDual>(m, "DualKriging", kDualDoc);
  cls.def(
      "__init__",
      [](PyDual* self, nb::args args, nb::kwargs kwargs) {
        Bound b = init_sig().bind(args, kwargs);
        PyVariogram v = variogram_arg(b[0], "variogram");
        const std::uint64_t degree = b.given(1) ? to_unsigned(b[1], "degree") : 0;
        // Every check that can refuse an argument runs before the placement new below, so a
        // refused call never leaves a half-built object in the storage of self.
        unwrap(est::DualKriging::check_degree(degree));
        PyDual* d = new (self) PyDual();
        d->variogram = std::move(v.model);
        d->degree = degree;
        d->length_unit = std::move(v.units.length_unit);
      },
      nb::sig(sig_text(init_sig())));
  cls.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        PyDual& self = nb::cast<PyDual&>(self_obj);
        Bound b = fit_sig().bind(args, kwargs);
        BusyGuard guard(self.busy);
        nb::handle coords = b[0];
        // The units are compared before any coordinate is read, and nothing in self is assigned
        // until the solve below is done.
        check_coords_length(self.length_unit, coords);
        std::optional<std::string> unit = units::of(b[1], coords);
        const std::vector<core::Point3> points = coords_arg(coords);
        const std::vector<double> values = finite(column(coords, b[1], "values"), "values");
        same_length(points.size(), values.size(), "values");
        // Two samples at one location would give the dense system two equal rows and make it
        // singular. kept holds the indices of the rows that go into the solve, and kept_samples
        // picks the values by the same indices.
        const std::vector<std::size_t> kept = distinct_in(points, std::nullopt, std::nullopt);
        std::vector<est::Sample> samples =
            kept_samples(points, kept, values, std::nullopt, std::nullopt);
        // Solved from the local vector first, since an interrupt or the memory check can still end
        // the call here with the previous fit intact.
        std::shared_ptr<const Solved> solved = solve(samples, self.variogram, self.degree);
        // The unit changes with the samples only: a refused fit keeps both.
        self.samples = std::move(samples);
        self.solved = std::move(solved);
        self.unit = std::move(unit);
        self.frame = frame_of(coords);
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(fit_sig())),
      "Stores the samples (coords: array, PointSet or BlockModel; values: one per\n"
      "sample or a column of coords); returns the object itself. Samples in\n"
      "another length unit than the variogram's lengths are refused.");
  cls.def(
      "predict",
      [](PyDual& self, nb::args args, nb::kwargs kwargs) {
        Bound b = predict_sig().bind(args, kwargs);
        SharedGuard guard(self.busy);
        if (!self.samples) invalid("DualKriging is not fitted; call fit first");
        check_targets(b[0], self.frame, {self.length_unit, std::nullopt});
        // The local reference keeps the system, and the samples it borrows, alive for the whole
        // parallel run.
        const std::shared_ptr<const Solved> solved = self.solved;
        if (solved->error) raise_error(*solved->error);
        const est::DualKriging& system = *solved->system;
        // 32 bytes are three 8-byte coordinates plus one 8-byte estimate, so a million blocks
        // count as 32 MB. It has to come before target_rows, which builds the points.
        check_block_targets(b[0], 32.0, "DualKriging.predict");  // a point and an estimate each
        const search::Targets rows = search::target_rows(b[0]);
        const std::vector<core::Point3>& points = rows.points;
        std::vector<double> out(points.size());
        run_interruptible([&] {
          parallel::for_range(points.size(), 256, [&](std::size_t lo, std::size_t hi) {
            // A chunk that begins after an interrupt request returns at once, so the remaining
            // chunks drain quickly. Each chunk writes only its own range of out, so the threads
            // need no lock.
            if (util::interrupt_requested()) return;
            for (std::size_t i = lo; i < hi; ++i) out[i] = system.estimate(points[i]);
          });
        });
        return units::tag(array1(rows.spread(std::move(out))),
                          self.unit ? units::OptText(*self.unit) : std::nullopt);
      },
      nb::sig(sig_text(predict_sig())),
      kept_doc({"The estimates at the targets (array, PointSet or BlockModel).\n\n",
                search::kCentroidTargetsDoc}));
  cls.def_prop_ro(
      "variogram", [](const PyDual& self) { return wrap_variogram(self.variogram, {}); },
      nb::sig("def variogram(self, /) -> Variogram"),
      "The variogram the estimator was built with.");
  cls.def_prop_ro("degree", [](const PyDual& self) { return self.degree; },
      "Degree of the polynomial drift (0: a constant mean).");
  def_persistence<false>(cls, saved_sigs(),
                         "Writes the samples as columns and the parameters as JSON metadata.",
                         state_of, from_state,
                         "Reads a file written by `to_parquet`.\n"
                         "\n"
                         "Raises InvalidInput on another class's file or a newer format.");
}

}  // namespace gralven::py
