// UniformConditioning: recoveries and localised grades of the selective
// blocks inside panels from the panels' kriged grades. The object holds one
// engine record and never changes; the long calls over whole block models
// run without the interpreter lock and stay responsive to Ctrl-C.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/core/units.h"
#include "gralven/transforms/uc.h"
#include "py/bind/interrupt.h"
#include "py/transforms/localize.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/transforms/binding.h"
#include "py/transforms/hermite.h"
#include "py/core/units.h"

namespace gralven::py {

namespace persist = core::persist;
namespace tf = gralven::transforms;

namespace {

// The same constant names the Python class and is passed to both `persist::save` and
// `persist::load`, so the name a record is written under and the name it is read back under cannot
// drift apart.
constexpr const char* kClass = "UniformConditioning";
// The most bands `localized_grades` computes for one panel.
constexpr std::uint64_t kMaxBands = std::uint64_t{1} << 26;

using Nullable = localize::Nullable;

// Owns the engine object by value for the life of the Python object. The bound methods hand
// `value` on by const reference, so no call alters what a later one sees.
struct PyUniformConditioning {
  tf::uc::UniformConditioning value;
};

// Only absence gives nullopt. A given 0.0 comes back as a present value, so callers must test the
// optional itself and not the number in it.
std::optional<double> optional_float(nb::handle value, std::string_view param) {
  if (absent(value)) return std::nullopt;
  return to_float(value, param);
}

// Whether a name is present decides whether `panel_columns` reads a variance column at all.
std::optional<std::string> optional_name(nb::handle value, std::string_view param) {
  if (absent(value)) return std::nullopt;
  return to_str(value, param);
}

// The reference is borrowed from the Python argument, so it must not be kept beyond the call that
// received it. `not_instance` has to leave by exception, because the pointer is dereferenced
// straight after it.
const core::BlockModel& model_arg(nb::handle value, std::string_view param) {
  const core::BlockModel* m = block_model_of(value);
  if (!m) not_instance(value, "BlockModel", param);
  return *m;
}

// The grades and, with a name, the estimate variances of the panels.
struct PanelColumns {
  // Row i belongs to panel i. A panel without a grade stays in place as an empty entry, which
  // keeps the rows in step with the panel volumes and densities.
  Nullable grades;
  // An empty outer optional means that no column was named, which differs from a named column that
  // has null entries.
  std::optional<Nullable> variances;

  // The span points into `variances`, so this object must outlive any call that uses the view.
  // Callers therefore keep their `PanelColumns` in a local for the whole engine call.
  std::optional<std::span<const std::optional<double>>> variance_view() const {
    if (!variances) return std::nullopt;
    return std::span<const std::optional<double>>(*variances);
  }
};

// Both columns come from the same batch, so grades and variances have the same rows in the same
// order.
PanelColumns panel_columns(const arrow::RecordBatch& panels, std::string_view grade,
                           const std::optional<std::string>& variance) {
  PanelColumns out;
  out.grades = localize::nullable(panels, grade);
  if (variance) out.variances = localize::nullable(panels, *variance);
  return out;
}

// ---- the methods ----------------------------------------------------------------------------

nb::object grade_tonnage(const tf::uc::UniformConditioning& u, const Bound& b) {
  // The Python handle is kept beside the engine reference: units and the per-row density are
  // looked up through the handle, while grades and volumes are read from the block model.
  nb::handle panels_obj = b[0];
  const core::BlockModel& panels = model_arg(panels_obj, "panels");
  const std::string grade = to_str(b[1], "grade");
  const std::optional<std::string> variance = optional_name(b.get(3, nb::none()), "estimate_variance");
  nb::handle density = b.get(4, nb::none());

  // The unit of the grade column is used twice: the cutoffs are read in it here, and the finished
  // table is labelled with it at the end. `grade_unit` must stay in scope as long as `grade_view`
  // is used.
  const std::optional<std::string> grade_unit = localize::column_unit(*panels.attributes(), grade);
  const units::OptText grade_view = grade_unit ? units::OptText(*grade_unit) : std::nullopt;
  const std::vector<double> cutoffs = units::values(b[2], grade_view, "cutoffs");
  // As panel_recovery: a NaN cutoff would give a row of nulls.
  for (double c : cutoffs)
    if (!std::isfinite(c)) invalid("cutoffs must be finite; drop missing values first");
  // A tonnage unit is formed only when a density was given and both its unit and the length unit
  // are known. In every other case `tonnage_unit` stays empty and the tonnage gets no derived
  // unit.
  const units::OptUnit length = units::length_of(panels_obj);
  std::optional<std::string> tonnage_unit;
  if (!absent(density)) {
    const units::OptUnit density_unit = units::of(density, panels_obj);
    // With length m and density t/m^3 the text is (m)^3*(t/m^3), which reduces to t. The
    // parentheses make the cube apply to the whole length text and keep a compound density
    // together.
    if (length && density_unit) tonnage_unit = "(" + *length + ")^3*(" + *density_unit + ")";
  }
  const PanelColumns cols = panel_columns(*panels.attributes(), grade, variance);
  const std::size_t n = cols.grades.size();
  // Without a density each factor is 1.0, so the weight of a panel is simply its volume.
  std::vector<double> densities(n, 1.0);
  if (!absent(density)) densities = per_row(panels_obj, density, n, "density");
  // A negative or NaN density would give negative or null tonnage and metal.
  for (double d : densities)
    if (!(std::isfinite(d) && d >= 0.0)) invalid("density must be finite and not negative");

  // The weight of a panel is volume times density: 1000 m^3 at 2.7 t/m^3 weighs 2700 t. The loop
  // is bounded by both lengths so that neither vector is indexed past its end.
  std::vector<double> weights = panels.volumes();
  for (std::size_t p = 0; p < weights.size() && p < n; ++p) weights[p] *= densities[p];
  // All Python arguments have been turned into C++ values by now, because the lambda runs without
  // the interpreter lock and must not touch Python objects. It captures locals by reference, which
  // is sound as the call finishes before they go out of scope.
  const std::vector<tf::Recovery> rows = unwrap(run_interruptible([&] {
    return u.total_recoveries(cols.grades, cols.variance_view(), cutoffs, weights);
  }));
  const nb::object plain = recoveries(rows, std::nullopt);
  // `panel_recovery` returns tables from the same builder, with tonnage as a ratio. Here tonnage
  // is a weighted sum and not a proportion, so that unit is cleared before the units of this table
  // are applied.
  BatchPtr batch = unwrap(core::units::with_unit_unchecked(table_batch(plain), "tonnage", std::nullopt));
  const units::OptText tonnage_view = tonnage_unit ? units::OptText(*tonnage_unit) : std::nullopt;
  batch = units::grade_tonnage(batch, tonnage_view, grade_view, {});
  return wrap_table(std::move(batch));
}

// The variance is passed on even when missing, since whether it is needed depends on how `u` was
// built: an object with its own panel coefficient works without it.
nb::object panel_recovery(const tf::uc::UniformConditioning& u, const Bound& b) {
  const double grade = to_float(b[0], "panel_grade");
  const std::optional<double> variance = optional_float(b.get(2, nb::none()), "estimate_variance");
  // The panel grade is a bare number with no column behind it, so there is no unit to convert to
  // and the cutoffs are read as plain finite numbers, unlike in `grade_tonnage`.
  const std::vector<double> cutoffs = finite(b[1], "cutoffs");
  // The conditional expansion costs the square of the degree: off the lock
  // and stopped by Ctrl-C.
  const std::vector<tf::Recovery> r =
      unwrap(run_interruptible([&] { return u.panel_recovery(grade, variance, cutoffs); }));
  return recoveries(r, std::nullopt);
}

nb::object localized_grades(const tf::uc::UniformConditioning& u, const Bound& b) {
  const double grade = to_float(b[0], "panel_grade");
  const std::uint64_t n = to_unsigned(b[1], "n_smu");
  const std::optional<double> variance = optional_float(b.get(2, nb::none()), "estimate_variance");
  // Checked before the engine call, so an oversized request fails before any band is computed. The
  // limit itself, 67108864, is accepted and one more is refused; that many doubles take 512 MiB.
  if (n > kMaxBands) invalid("n_smu must be at most " + std::to_string(kMaxBands));
  return array1(unwrap(run_interruptible(
      [&] { return u.band_means(tf::uc::PanelEstimate{grade, variance}, n); })));
}

nb::object localize_smus(const tf::uc::UniformConditioning& u, const Bound& b) {
  // Two tables with their own row counts are in play: `ranking` has one entry per SMU, while
  // grades and variances have one per panel. Both block models go to the engine as well, which
  // matches SMUs to panels by their grids.
  const core::BlockModel& smus = model_arg(b[0], "smus");
  const std::string ranking_name = to_str(b[1], "ranking");
  const core::BlockModel& panels = model_arg(b[2], "panels");
  const std::string grade = to_str(b[3], "grade");
  const std::optional<std::string> variance = optional_name(b.get(4, nb::none()), "estimate_variance");
  // The default is spelled here and again as display text in `localize_sig`; the two must be
  // changed together.
  const std::string name = b.given(5) ? to_str(b[5], "name") : std::string("localized");

  const std::optional<std::string> grade_unit = localize::column_unit(*panels.attributes(), grade);
  const PanelColumns cols = panel_columns(*panels.attributes(), grade, variance);
  const Nullable ranking = localize::nullable(*smus.attributes(), ranking_name);
  auto run = run_interruptible(
      [&] { return u.localize(panels, cols.grades, cols.variance_view(), smus, ranking); });
  // `raise_error` must not return, because the result is dereferenced on the next line.
  if (!run) raise_error(run.error());
  // The band means are panel grades in origin, so the new column takes the unit of the panels'
  // grade column and not that of the ranking.
  return localize::with_grades(smus, name, *run, grade_unit);
}

std::string to_json(const tf::uc::UniformConditioning& u) {
  return unwrap(persist::save(kClass, u));
}

// A refused record leaves through `unwrap` as an exception, so no half-read object reaches Python.
tf::uc::UniformConditioning from_json(std::string_view text) {
  // The engine reader checks the record as the constructor would.
  return unwrap(persist::load<tf::uc::UniformConditioning>(kClass, text));
}

// ---- texts ----------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "UniformConditioning(anamorphosis, r_smu, *, r_panel=None)\n"
    "\n"
    "Recoveries of the selective blocks (SMUs) inside panels from the panels'\n"
    "kriged grades, in the discrete Gaussian model.\n"
    "\n"
    "anamorphosis: a fitted HermiteAnamorphosis of the point data.\n"
    "r_smu: the change-of-support coefficient of the SMUs, in (0, 1].\n"
    "r_panel: the coefficient of the panel estimates, in (0, r_smu]; without it\n"
    "    each panel's coefficient comes from its estimate variance (the\n"
    "    `estimate_variance` column of the kriging diagnostics), which every\n"
    "    method then requires.";

constexpr const char* kGradeTonnageDoc =
    "The recoveries of the SMUs of all panels above each cutoff, summed over\n"
    "the panels weighted by volume times density.\n"
    "\n"
    "grade: the column of the panel grades; cutoffs in its unit (numbers, or\n"
    "texts such as '0.5 g/t'). estimate_variance: the column of the panel\n"
    "estimate variances. density: a number, quantity text, array or column;\n"
    "with a length unit and a density unit, tonnage is in t, kt or Mt.\n"
    "Panels without a grade add nothing.";

constexpr const char* kPanelRecoveryDoc =
    "The recoveries of the SMUs of one panel above each cutoff, as\n"
    "proportions of the panel (tonnage in ratio).";

constexpr const char* kLocalizedGradesDoc =
    "The means of `n_smu` equal-probability bands of the SMU grades of one\n"
    "panel, ascending: the grades its SMUs take in rank order.";

constexpr const char* kLocalizeDoc =
    "A copy of `smus` with the column `name`: the SMUs of every panel with a\n"
    "grade, ranked by the column `ranking` (ties in row order), take the band\n"
    "means of the panel in order. SMUs outside every panel, or in a panel\n"
    "without a grade, hold null. The SMU grid must nest in the panel grid:\n"
    "same rotation, sizes dividing the panel sizes, grids aligned.";

}  // namespace

// The signatures are static so that the captureless lambdas below can use them and they outlive
// this call. The order of their parameters fixes the indices the methods read from `Bound`, so
// reordering a signature means changing the matching method too.
void bind_uniform_conditioning(nb::module_& m) {
  static const Signature init = Signature("UniformConditioning.__init__")
                                    .positional("anamorphosis")
                                    .positional("r_smu")
                                    .keyword_only("r_panel", "None");
  // `estimate_variance` is index 3 and `density` index 4 in `grade_tonnage`, although both can be
  // given only by keyword.
  static const Signature grade_tonnage_sig = Signature("UniformConditioning.grade_tonnage")
                                                 .positional("panels")
                                                 .positional("grade")
                                                 .positional("cutoffs")
                                                 .keyword_only("estimate_variance", "None")
                                                 .keyword_only("density", "None")
                                                 .returns("Table");
  static const Signature panel_recovery_sig = Signature("UniformConditioning.panel_recovery")
                                                  .positional("panel_grade")
                                                  .positional("cutoffs")
                                                  .keyword_only("estimate_variance", "None")
                                                  .returns("Table");
  static const Signature localized_sig = Signature("UniformConditioning.localized_grades")
                                             .positional("panel_grade")
                                             .positional("n_smu")
                                             .keyword_only("estimate_variance", "None")
                                             .returns("numpy.ndarray");
  static const Signature localize_sig = Signature("UniformConditioning.localize")
                                            .positional("smus")
                                            .positional("ranking")
                                            .positional("panels")
                                            .positional("grade")
                                            .keyword_only("estimate_variance", "None")
                                            .keyword_only("name", "\"localized\"")
                                            .returns("BlockModel");

  auto cls = add_class<PyUniformConditioning>(m, kClass, kClassDoc);
  transform_binding::def_init(cls, init, [](const Bound& b) {
    // Called for its check alone, so a wrong first argument is reported before the coefficients
    // are read. The engine object is fetched only after both numbers have converted.
    anamorphosis_arg(b[0], "anamorphosis");
    const double r_smu = to_float(b[1], "r_smu");
    const std::optional<double> r_panel = optional_float(b.get(2, nb::none()), "r_panel");
    tf::HermiteAnamorphosis point = anamorphosis_inner(b[0], "anamorphosis");
    // The presence of `r_panel` picks the factory: 0.6 goes to `make` and serves all panels, while
    // leaving it out goes to `per_panel`, which needs a variance in each later call. Only one
    // branch runs, so `point` is moved from once.
    return PyUniformConditioning{
        r_panel ? unwrap(tf::uc::UniformConditioning::make(std::move(point), r_smu, *r_panel))
                : unwrap(tf::uc::UniformConditioning::per_panel(std::move(point), r_smu))};
  });
  // Arguments arrive raw and are bound by the `Signature`, which also produces the text Python
  // displays. The accepted parameters and the shown ones thus come from one definition, a pattern
  // the other methods repeat.
  cls.def(
      "grade_tonnage",
      [](const PyUniformConditioning& self, nb::args a, nb::kwargs k) {
        return grade_tonnage(self.value, grade_tonnage_sig.bind(a, k));
      },
      nb::sig(sig_text(grade_tonnage_sig)), kGradeTonnageDoc);
  cls.def(
      "panel_recovery",
      [](const PyUniformConditioning& self, nb::args a, nb::kwargs k) {
        return panel_recovery(self.value, panel_recovery_sig.bind(a, k));
      },
      nb::sig(sig_text(panel_recovery_sig)), kPanelRecoveryDoc);
  cls.def(
      "localized_grades",
      [](const PyUniformConditioning& self, nb::args a, nb::kwargs k) {
        return localized_grades(self.value, localized_sig.bind(a, k));
      },
      nb::sig(sig_text(localized_sig)), kLocalizedGradesDoc);
  cls.def(
      "localize",
      [](const PyUniformConditioning& self, nb::args a, nb::kwargs k) {
        return localize_smus(self.value, localize_sig.bind(a, k));
      },
      nb::sig(sig_text(localize_sig)), kLocalizeDoc);
  transform_binding::def_json(
      cls, kClass, "The object as JSON text.", transform_binding::kStateFromJsonDoc,
      [](const PyUniformConditioning& self) { return to_json(self.value); },
      [](std::string_view text) { return PyUniformConditioning{from_json(text)}; });
}

}  // namespace gralven::py
