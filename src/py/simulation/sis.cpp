// The Python SIS class: sequential indicator simulation of category codes
// with one indicator variogram per category.
#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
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
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/bind/persist.h"
#include "py/simulation/common.h"
#include "py/bind/simulator.h"
#include "py/simulation/categorical_common.h"
#include "py/variogram/model.h"
#include "gralven/core/block_model.h"
#include "gralven/core/envelope.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/sis.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;

namespace {

constexpr std::string_view kType = "SIS";

// The constructor sets the search, the variograms and their length unit; `fit` sets the data,
// holes, proportions and frame together. The number of variograms is the number of categories k
// throughout.
struct PySis {
  estimation::Search search;
  std::vector<variogram::Variogram> variograms;
  // Empty until `fit`; its presence is what marks the simulator as fitted.
  std::optional<CategoricalData> data;
  std::optional<std::vector<std::uint32_t>> holes;
  // One row per kept sample. Whether it is present decides if `simulate` must be given proportions
  // too.
  std::optional<Rows> proportions;
  // The length unit of the variogram and search lengths, which the samples'
  // must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
  BusyFlag busy;
};

// `init_text` is declared after `init` because members are initialized in that order and it is
// built from it. It keeps the characters that `bind_sis` passes to `nb::sig`.
struct Sigs {
  Signature init =
      Signature("SIS.__init__").positional("variograms").positional("search").returns("None");
  Signature fit = categorical_fit("SIS");
  Signature simulate = categorical_simulate("SIS");
  PersistenceSigs saved{"SIS"};
  std::string init_text = init.text();
};

const Sigs& sigs() { return signatures<Sigs>(); }

// `self` is raw memory until the placement new. Everything that can refuse an argument runs before
// it, so a failing constructor leaves no half-built object behind.
void sis_init(PySis* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  std::vector<variogram::Variogram> variograms;
  std::vector<std::optional<std::string>> lengths;
  // The two lists grow in step, so entry i of `lengths` is the unit of the variogram of category
  // i.
  for (PyVariogram& v : variograms_arg(b[0], "variograms")) {
    variograms.push_back(std::move(v.model));
    lengths.push_back(std::move(v.units.length_unit));
  }
  const PySearch& pass = instance<PySearch>(b[1], "Search", "search");
  estimation::Search search = search::plain(pass, kType);
  std::optional<std::string> length = search_length_unit(lengths, std::span(&pass, 1));
  PySis* made = new (self) PySis();
  made->search = std::move(search);
  made->variograms = std::move(variograms);
  made->length_unit = std::move(length);
}

// Steps 1 to 6 work on locals, so an argument refused there leaves an earlier fit as it was.
void sis_fit(PySis& self, const Bound& b) {
  nb::handle coords = b[0];
  check_coords_length(self.length_unit, coords);
  const std::size_t k = self.variograms.size();
  // 1.
  const std::vector<std::uint64_t> codes = categories(coords, b[1]);
  // The count before samples are dropped. Proportions and holes are read against this full length
  // and cut down to the kept samples afterwards.
  const std::size_t count = codes.size();
  // 2.
  std::optional<Rows> rows;
  if (!absent(b.get(3, nb::none()))) rows = proportion_rows(b[3], count, k);
  // 3.
  nb::object holes = resolve(coords, b.get(2, nb::none()), "holes");
  // 4.
  Located at = located(coords, count, "categories", holes);
  // 5.
  CategoricalData data = kept_categories(at, codes);
  // Only kept samples are tested. Codes are unsigned, so the upper bound is enough: with three
  // variograms 0, 1 and 2 pass and 3 is refused.
  for (std::size_t c : data.codes)
    if (c >= k)
      invalid("every category needs a variogram; codes run from 0 to " + std::to_string(k - 1));
  // 6.
  std::optional<Rows> kept_rows;
  // The same index list that chose the samples picks their proportion rows, which keeps row i with
  // sample i.
  if (rows) kept_rows = pick(*rows, at.kept);
  self.data = std::move(data);
  self.holes = std::move(at.holes);
  self.proportions = std::move(kept_rows);
  self.frame = frame_of(coords);
}

nb::object sis_simulate(const PySis& self, const Bound& b) {
  const std::size_t k = self.variograms.size();
  // 1-2.
  const auto [targets, n, seed, blocks, keep, rows] =
      open_categorical("SIS", b, self.data.has_value(), k);
  const std::vector<core::Point3>& nodes = rows.points;
  // This dereference relies on `open_categorical` stopping an unfitted call, for which it is
  // passed `has_value()`.
  const CategoricalData& data = *self.data;
  check_targets(targets, self.frame, {self.length_unit, std::nullopt});
  // 3.
  nb::handle proportions = b.get(5, nb::none());
  // Equality means a mismatch. Proportions at `fit` but not here compare true with true, and
  // proportions here but not at `fit` compare false with false; both are refused.
  if (self.proportions.has_value() == absent(proportions)) invalid(kBothOrNeither);
  std::optional<Rows> node_rows;
  if (self.proportions)
    node_rows = rows.pick(proportion_rows(proportions, rows.rows, k, rows.left_out()));
  // 4.
  const std::optional<sim::BlockSupport> support = block_support(targets, blocks, nodes);

  // 6. Realization r depends on r alone; the driver folds in index order.
  sim::sis::SisInput input;
  // The search pointer and the holes span borrow from `self`, so the simulator must not be
  // refitted while this input is in use.
  input.coords = data.points;
  input.codes = data.codes;
  if (self.holes) input.holes = std::span<const std::uint32_t>(*self.holes);
  input.targets = nodes;
  input.categories = k;
  input.variograms = self.variograms;
  input.search = &self.search;
  if (self.proportions) input.proportions = sim::sis::LocalProportions{*self.proportions, *node_rows};
  // Called once per realization index, with a generator seed derived from the run's seed and `r`,
  // so it keeps no state between calls. It captures locals by reference and must not outlive this
  // function.
  auto one = [&](std::size_t r) -> sim::SimResult<std::vector<std::size_t>> {
    auto codes = sim::sis::sis(input, sim::child(seed, r));
    // An error is passed on untouched. With blocks, the node codes are reduced through `support`
    // before the driver sees them, so the summary counts codes of blocks rather than nodes.
    if (!codes || !support) return codes;
    return support->majority(*codes, k);
  };
  auto result = run_interruptible([&] { return sim::categorical(n, k, keep, one); });
  // 7. Blocks hold no row off the map; without blocks such a row reads NaN
  // probabilities and the category -1.
  if (!result) raise_error(result.error());
  if (support) return wrap_categorical(std::move(*result));
  return wrap_categorical(std::move(*result), rows);
}

// ---- saved state -------------------------------------------------------------------------

std::string fields_of(const PySis& self) {
  // The names written here are the ones `from_state` reads, so change both together. Samples are
  // not among them; they travel as columns.
  return record_fields(self.frame, std::nullopt, self.length_unit, Member{"variograms", self.variograms},
                       Member{"search", self.search});
}

// An unfitted simulator gives no columns. A fitted one always gets a "hole" column, left all null
// when no holes were stored.
State state_of(const PySis& self) {
  std::optional<Columns> columns = category_columns(self.data);
  if (columns) {
    const std::size_t count = self.data->points.size();
    std::vector<std::optional<double>> hole(count);
    // A double holds every 32-bit hole index exactly, so the index survives the save.
    if (self.holes)
      for (std::size_t i = 0; i < count; ++i) hole[i] = static_cast<double>((*self.holes)[i]);
    columns->emplace_back("hole", std::move(hole));
  }
  return fitted_state(kType, fields_of(self), std::move(columns));
}

PySis from_state(std::string_view meta, std::optional<Columns> columns) {
  const SavedMembers saved = open_saved(kType, meta, columns);
  const bool fitted = saved.fitted;
  std::vector<variogram::Variogram> variograms;
  estimation::Search search;
  std::optional<std::string> length_unit;
  SampleFrame frame;
  using Absent = json::RecordReader::Absent;
  // The callbacks write into the locals above when `read()` runs, so those must stay in scope
  // until then. Missing variograms or search is an error, while a missing length unit reads as
  // unknown.
  json::RecordReader reader =
      json::record(saved.members, "Sis")
          .field("variograms", Absent::Required,
                 [&](const json::Value& v) { return read_variograms(v, variograms); })
          .field("search", Absent::Required,
                 [&](const json::Value& v) { return estimation::read_json(v, search); })
          .defaulted("length_unit", length_unit);
  unwrap(read_frame(reader, frame).read());
  // What the constructor refuses is refused here too.
  search = saved_search(std::move(search), kType);
  check_saved_length(length_unit);
  check_saved_frame(frame, length_unit);
  PySis made;
  // Samples are restored only when the record says fitted and columns came with it.
  if (columns && fitted) {
    // `Found` takes over the columns, and `holes_from` still needs them, so the copy must be made
    // before the move.
    std::optional<Columns> copy = *columns;
    const Found found(std::move(*columns));
    made.data = categories_from(found, variograms.size());
    made.holes = holes_from(*copy, made.data->points.size());
  }
  // Moved only at this point because `categories_from` above needed the number of variograms.
  made.search = std::move(search);
  made.variograms = std::move(variograms);
  made.length_unit = std::move(length_unit);
  made.frame = std::move(frame);
  return made;
}

}  // namespace

void bind_sis(nb::module_& m) {
  auto cls = add_class<PySis>(
      m, "SIS",
      "Sequential indicator simulation of category codes 0 .. k - 1 from one\n"
      "indicator variogram per category and a search.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "variograms : sequence of Variogram\n"
      "    The indicator variogram of each category, in code order; their number\n"
      "    is the number of categories k, and the codes run from 0 to k - 1:\n"
      "    four categories coded 1 to 4 need renumbering to 0 to 3.\n"
      "search : Search\n"
      "    The neighbourhood of the indicator kriging, in the variograms' length\n"
      "    unit. Searches with `target_slope`, `target_efficiency` or `soft` are\n"
      "    refused.");
  const Sigs& s = sigs();
  cls.def("__init__", &sis_init, nb::sig(s.init_text.c_str()));
  // `fit` changes the simulator and goes through `def_fitting`; `simulate` takes it const and goes
  // through `def_reader`.
  def_fitting(
      cls, "fit", s.fit,
      kept_doc({"Stores the conditioning data; returns the simulator itself.\n",
                simdoc::kParameters, simdoc::kCategoricalFitHead,
                "holes : array or str, default None\n"
                "    Drill-hole id or name of each sample, or their column, for the\n"
                "    search's `max_per_hole`.\n",
                simdoc::kCategoricalProportions,
                "\n"
                "Returns\n"
                "-------\n"
                "SIS\n"
                "    The simulator itself, now fitted. A code of k or more (codes start\n"
                "    at 0), and samples in another length unit than the variograms' and\n"
                "    the search's lengths, are refused (InvalidInput).\n",
                simdoc::kCategoricalFitTail}),
      sis_fit);
  def_reader(cls, "simulate", s.simulate,
             kept_doc({"Simulates `n` realizations of the categories at the targets and\n"
                       "summarizes them.\n"
                       "\n"
                       "Without local proportions each indicator is ordinary-kriged from the\n"
                       "node's neighbours alone (only a node whose search finds none, or too\n"
                       "few for its minimums, is drawn from the samples' proportions): a node\n"
                       "whose neighbours share one category takes it with probability 1,\n"
                       "however far beyond the ranges they lie, and nothing holds the\n"
                       "realizations to the declustered proportions. To anchor them, give the\n"
                       "proportions as `proportions` at `fit` and here, such as the\n"
                       "declustered global proportions repeated on every row: each indicator\n"
                       "minus its proportion is then simple-kriged, so a node far from the\n"
                       "samples is drawn from its row.\n",
                       simdoc::kParameters, simdoc::kTargets, simdoc::kN, simdoc::kSeed,
                       simdoc::kCategoricalSimulate}),
             sis_simulate);
  // `state_of` and `from_state` are a pair: whatever one writes the other must accept.
  def_persistence<true>(cls, s.saved, kArraysToParquetDoc, state_of, from_state);
}

}  // namespace gralven::py
