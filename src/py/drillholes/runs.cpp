// Drillholes.runs and Drillholes.mesh_intervals: ore and waste runs down
// each hole, and the runs inside and outside a closed mesh.
#include "py/drillholes/database_internal.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/drillholes/runs.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace dh = gralven::drillholes;
using namespace drillhole_tables;

namespace {

// ------------------------------------------------------------------ mesh crossings

// More samples than this down one hole is a step given in the wrong unit or
// by mistake; the loop would run for hours.
constexpr double kMaxSamples = 1e8;

}  // namespace

// Marks each interval as ore or waste, groups the marked samples by hole, lets dh::runs::ore_runs
// join them hole by hole and flattens the runs into one table. Positions in `b` are 0 grade, 1
// cutoff, 2 category, 3 ore and 4 to 6 the rule lengths.
nb::object runs(const PyDrillholes& d, const Bound& b) {
  const std::optional<std::string> grade = optional_name(b[0], "grade");
  const nb::handle cutoff_arg = b.get(1, nb::none());
  const std::optional<std::string> category = optional_name(b[2], "category");
  const std::vector<std::string> ore =
      b.given(3) ? text_list(b[3], "ore") : std::vector<std::string>{};
  // The order matches arguments 4 to 6 and the order in which the lengths are copied into the
  // rules further down; all three places have to agree.
  const char* const rule_names[3] = {"min_length", "max_dilution", "edge"};
  std::vector<units::Quantity> rule_args;
  for (std::size_t i = 0; i < 3; ++i) {
    // A rule that was not given is a plain 0.0, which switches it off.
    rule_args.push_back(b.given(4 + i) ? units::Quantity::from(b[4 + i], rule_names[i])
                                       : units::Quantity{0.0});
  }

  // Converts the rules to the unit of the holes, because they are applied to lengths computed from
  // the from and to columns.
  double rule_lengths[3];
  for (std::size_t i = 0; i < 3; ++i)
    rule_lengths[i] = rule_args[i].to(rule_names[i], view(d.length_unit));

  std::optional<std::string> grade_unit;
  // Reads the unit of the grade column, if it has one, so that a cutoff given with a unit can be
  // converted to it. The intervals are tested for here because interval_table is not called until
  // later.
  if (grade && d.intervals) {
    const auto& schema = *d.intervals->batch->schema();
    if (auto idx = util::field_index(schema, *grade))
      grade_unit = util::field_unit(*schema.field(*idx));
  }
  std::optional<double> cutoff;
  if (!cutoff_arg.is_none()) {
    cutoff = units::value(cutoff_arg, view(grade_unit), "cutoff");
    // A NaN cutoff would compare false with each grade and quietly turn all samples into waste.
    if (!std::isfinite(*cutoff)) invalid("cutoff must be a finite number");
  }
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;
  const auto n = static_cast<std::size_t>(batch.num_rows());

  // Without a grade column each row gets 0.0. An empty value would not do, since the sample loop
  // drops rows without a grade; the column is left out of the result further down.
  Numbers grades = grade ? number(batch, *grade) : Numbers(n, 0.0);
  // Three states: ore, waste or empty. An empty flag belongs to a row without a grade, which is
  // dropped instead of being counted as waste.
  std::vector<std::optional<bool>> flags(n);
  if (!category) {
    if (!grade || !cutoff) invalid("give a grade and cutoff, or a category and its ore values");
    // A grade equal to the cutoff is ore: at cutoff 0.5 a sample of 0.5 counts.
    for (std::size_t i = 0; i < n; ++i)
      if (grades[i]) flags[i] = *grades[i] >= *cutoff;
  } else {
    if (ore.empty()) invalid("give the ore values of the category");
    const Texts labels = text(batch, *category);
    for (std::size_t i = 0; i < n; ++i) {
      // A missing label is waste here, unlike a missing grade. If a grade column is named along
      // with the category, a row without a grade is still dropped later.
      bool is_ore = false;
      if (labels[i])
        for (const auto& o : ore) is_ore = is_ore || *labels[i] == o;
      flags[i] = is_ore;
    }
  }
  const auto ids = id_column(batch, t.hole);
  const Numbers from = number(batch, t.from);
  const Numbers to = number(batch, t.to);

  // By the name of each row's hole, the collar's text. A hole's rows come
  // together as a rule: the hole of the row before is looked up once.
  std::map<std::string, std::vector<dh::runs::Sample>> samples;
  std::optional<std::string_view> last_id;
  std::vector<dh::runs::Sample>* list = nullptr;  // none for a hole without a path
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::int64_t>(i);
    // A sample needs a flag, an id, both depths and a grade. A row lacking one of them is left
    // out, which leaves its stretch of the hole without a sample.
    if (!flags[i] || ids->IsNull(row) || !from[i] || !to[i] || !grades[i]) continue;
    const std::string_view id = ids->GetView(row);
    // `last_id` is a view into the text of `ids`, which lives through the loop. It is updated for
    // unknown holes too, so that their rows do not repeat the lookup.
    if (id != last_id) {
      const auto* hole = hole_of(d, id);
      // Filed under the name the path has and not the text of the row, so all rows of one hole
      // share a list. The pointer stays good while more holes are added, because a std::map does
      // not move its elements.
      list = hole ? &samples[hole->first] : nullptr;
      last_id = id;
    }
    if (list) list->push_back({*from[i], *to[i], *grades[i], *flags[i]});
  }
  dh::runs::RunRules rules;
  rules.cutoff = cutoff;
  rules.min_length = rule_lengths[0];
  rules.max_dilution = rule_lengths[1];
  rules.edge = rule_lengths[2];

  // Two lists in step: entry i of both belongs to the same hole. They point into `samples`, which
  // must stay unchanged until the output columns are filled.
  std::vector<const std::string*> hole_ids;
  std::vector<std::span<const dh::runs::Sample>> lists;
  for (const auto& [id, list] : samples) {
    hole_ids.push_back(&id);
    lists.push_back(list);
  }
  // Declared outside the block below so that unwrap, which may raise a Python error, runs after
  // the interpreter lock has been taken back.
  dh::DrillholeResult<std::vector<std::vector<dh::runs::Run>>> result;
  {
    // No Python object may be touched while the lock is released; the lambda works on plain C++
    // data alone.
    nb::gil_scoped_release release;
    result = dh::collect<std::vector<dh::runs::Run>>(lists.size(), [&](std::size_t i) {
      return dh::runs::ore_runs(lists[i], rules, *hole_ids[i]);
    }, 16);
  }
  const auto per_hole = unwrap(std::move(result));

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col, length_col, grade_col;
  std::vector<bool> ore_col;
  // The outer index is the position a hole had in `lists`, so the same index finds its name.
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& r : per_hole[h]) {
      hole_col.push_back(*hole_ids[h]);
      from_col.push_back(r.from);
      to_col.push_back(r.to);
      length_col.push_back(r.length);
      grade_col.push_back(r.grade);
      ore_col.push_back(r.ore);
    }
  }
  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  columns.emplace_back("from", util::make_float64(std::move(from_col), false));
  columns.emplace_back("to", util::make_float64(std::move(to_col), false));
  columns.emplace_back("length", util::make_float64(std::move(length_col), false));
  if (grade) columns.emplace_back(*grade, util::make_float64(std::move(grade_col), false));
  columns.emplace_back("ore", util::make_bool(ore_col));
  return wrap_table(make_batch(columns, rows));
}

const char* const kRunsDoc =
    "Ore and waste runs of every hole as a Table.\n\n"
    "Samples at or above `cutoff` of `grade` are ore, or, with `category`,\n"
    "those whose label is one of `ore`. Waste between ore spanning at most\n"
    "`max_dilution` joins the ore while the grade stays at or above `cutoff`;\n"
    "`edge` of waste joins each ore run where it meets waste; runs shorter than\n"
    "`min_length` merge with their neighbours. Lengths are numbers in the\n"
    "holes' unit or quantities such as \"3 m\".\n\n"
    "Samples that overlap as `composite` refuses them (by more than 1e-6) fail\n"
    "with InvalidInput naming the hole; `check_drillholes` flags them as\n"
    "\"overlap\".\n\n"
    "By default `ore` names no label. `min_length` defaults to 0 (no run is\n"
    "merged), `max_dilution` defaults to 0 and `edge` defaults to 0 (no waste is\n"
    "taken in).";

// Samples each path against the solid and lists the stretches inside and outside. Arguments are
// checked in full before the sampling starts, as that is the part that can take long.
nb::object mesh_runs(const PyDrillholes& d, const Bound& b) {
  const PyMesh* mesh = py_mesh_of(b[0]);
  if (!mesh) not_instance(b[0], "Mesh", "mesh");
  const double step =
      b.given(1) ? processing("step", [&] { return to_float(b[1], "step"); }) : 1.0;
  const double tolerance =
      b.given(2) ? processing("tolerance", [&] { return to_float(b[2], "tolerance"); }) : 0.01;
  units::check_crs(view(d.crs), b[0], {"drill holes", "the mesh"});
  // Without a tester there is no inside to ask about, so an open mesh ends here.
  if (!mesh->tester) invalid("mesh is not closed; this needs a solid");

  std::vector<const std::string*> ids;
  std::vector<const dh::Path*> paths;
  for (const auto& [id, path] : d.paths) {
    // Empty paths take no samples. A step that is zero, negative or NaN is not judged here but
    // goes on to dh::mesh_intervals.
    if (!path.empty() && step > 0.0) {
      const double end = path.back().depth;
      // A hole of 500 with step 0.000001 would need 5e8 samples and is refused. Written as "not
      // (<=)", the test also stops a ratio that is infinite or NaN.
      if (end > 0.0 && !(end / step <= kMaxSamples)) {
        invalid("step " + util::message_number(step) + " would take more than " +
                util::message_number(kMaxSamples) + " samples down hole " + id +
                "; give a larger step");
      }
    }
    // Ids and paths are pointers into d.paths, in step with each other, so the result for path i
    // can be given its name at the end.
    ids.push_back(&id);
    paths.push_back(&path);
  }

  const blocks::SolidTester& tester = *mesh->tester;
  // Every sample down every hole is a solid test. Once Ctrl-C is pressed the
  // remaining tests answer at once and the runs are discarded.
  dh::DrillholeResult<std::vector<std::vector<dh::MeshRun>>> result = run_interruptible([&] {
    return dh::collect<std::vector<dh::MeshRun>>(
        paths.size(),
        [&](std::size_t i) -> dh::DrillholeResult<std::vector<dh::MeshRun>> {
          if (util::interrupt_requested())
            return std::unexpected(dh::DrillholeError::desurvey_failed("interrupted"));
          // Asks the flag before the solid, so after an interrupt each remaining sample costs next
          // to nothing and a hole already under way comes to an end quickly.
          auto inside = [&](const std::array<double, 3>& p) {
            return !util::interrupt_requested() && tester.contains(p);
          };
          return dh::mesh_intervals(*paths[i], inside, step, tolerance);
        });
  });
  const auto per_hole = unwrap(std::move(result));

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col;
  std::vector<bool> inside_col;
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& r : per_hole[h]) {
      hole_col.push_back(*ids[h]);
      from_col.push_back(r.from);
      to_col.push_back(r.to);
      inside_col.push_back(r.inside);
    }
  }
  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  // "FROM" and "TO" are the names merge_intervals expects by default, while the hole column keeps
  // the name used by the database.
  columns.emplace_back("FROM", util::make_float64(std::move(from_col), false));
  columns.emplace_back("TO", util::make_float64(std::move(to_col), false));
  columns.emplace_back("INSIDE", util::make_bool(inside_col));
  return wrap_table(make_batch(columns, rows));
}

const char* const kMeshIntervalsDoc =
    "Runs of every hole inside and outside a closed mesh as a Table.\n\n"
    "Each path is sampled every `step` down the hole and every change between\n"
    "two samples is refined by bisection to `tolerance`; a solid thinner than\n"
    "the step that falls between two samples is missed. Columns: hole,\n"
    "\"FROM\", \"TO\", \"INSIDE\"; the runs of a hole are contiguous from the\n"
    "collar to the end of its path, ready for `merge_intervals`.";

}  // namespace gralven::py
