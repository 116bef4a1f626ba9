// The Python ImageQuilting class: multiple-point simulation of a target grid
// by patches of a training image, with hard, soft and secondary data.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <array>
#include <cmath>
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
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/block_model.h"
#include "gralven/core/envelope.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/post.h"
#include "gralven/simulation/quilting.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/simulation/mps_soft.h"
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
#include "py/simulation/common.h"
#include "py/simulation/categorical_common.h"

namespace gralven::py {

namespace sim = simulation;
namespace iq = simulation::quilting;
namespace json = util::json;

namespace {

constexpr std::string_view kType = "ImageQuilting";
constexpr std::string_view kNoImage = "no training image";
constexpr std::string_view kImageCells = "training image cells";

// Keeps the images, the parameters and the hard data, but no engine, since the engine also needs
// the lattice of the targets, which is known in simulate alone. Members not set by fit come from
// the constructor or from a saved state.
struct PyImageQuilting {
  iq::QuiltingParams params;
  // Set by the constructor. It is empty after a restore without columns; fit and simulate then
  // refuse with kNoImage.
  std::optional<sim::TrainingImage> ti;
  std::optional<sim::TrainingImage> secondary_ti;
  // The name of the secondary column. Whether it is set decides if simulate demands a secondary at
  // the targets or refuses one.
  std::optional<std::string> secondary;
  // The hard data of the last fit: located, de-duplicated, not yet snapped.
  std::optional<HardData> data;
  // Held beside the image so that repr and the saved state have the shape even when the image
  // itself is absent; from_state needs it to lay the saved column out as a grid again.
  iq::Dims3 ti_dims{};
  bool categorical = false;
  // The length unit and CRS of the training image's cells, which the hard
  // data and the targets must share, and those of the hard data.
  SampleFrame ti_frame;
  SampleFrame frame;
  BusyFlag busy;

  // The number of codes of a categorical image (0 for values).
  std::size_t classes() const { return ti && categorical ? ti->proportions.size() : 0; }
};

// As the functions below read arguments by index, the order here is binding: simulate, for
// instance, takes keep at 3, soft at 4 and secondary at 5.
struct Sigs {
  Signature init = Signature("ImageQuilting.__init__")
                       .positional("ti")
                       .positional("column")
                       .keyword_only("patch_size", "None")
                       .keyword_only("overlap", "None")
                       .keyword_only("n_best", "10")
                       .keyword_only("data_weight", "5.0")
                       .keyword_only("categorical", "None")
                       .keyword_only("secondary", "None")
                       .keyword_only("secondary_weight", "1.0")
                       .keyword_only("soft_weight", "1.0")
                       .returns("None");
  Signature fit = Signature("ImageQuilting.fit")
                      .positional("coords")
                      .positional("values")
                      .returns("ImageQuilting");
  Signature simulate = Signature("ImageQuilting.simulate")
                           .positional("targets")
                           .keyword_only("n", "100")
                           .keyword_only("seed", "0")
                           .keyword_only("keep", "None")
                           .keyword_only("soft", "None")
                           .keyword_only("secondary", "None")
                           .returns("CategoricalSummary | SimulationSummary");
  PersistenceSigs saved{"ImageQuilting"};
  // Members are initialized in the order they are declared, so this must stay after init, whose
  // text it takes. It is kept as a member because the binding passes on a pointer to its
  // characters.
  std::string init_text = init.text();
};

const Sigs& sigs() { return signatures<Sigs>(); }

// A non-negative integer (a Python int or an integer scalar with __index__,
// not a bool), or nothing.
std::optional<std::uint64_t> cell_count_of(nb::handle v) {
  PyObject* p = v.ptr();
  // bool is a subclass of int and has __index__, so without the first test True would count as 1
  // cell.
  if (PyBool_Check(p) || PyFloat_Check(p) || !PyIndex_Check(p)) return std::nullopt;
  return unsigned_or_none(v);
}

// An int serves all three axes; otherwise exactly three ints.
iq::Dims3 cells_arg(nb::handle value, std::string_view name) {
  const std::string message = std::string(name) + " must be an int or three ints";
  // A single count is tried first: 16 becomes {16, 16, 16}.
  if (auto v = cell_count_of(value)) return {*v, *v, *v};
  PyObject* p = value.ptr();
  // A string such as "123" is a sequence of length three and would pass the length test below, so
  // text and bytes are turned away first.
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyDict_Check(p) || !PySequence_Check(p))
    invalid(message);
  const Py_ssize_t n = PySequence_Size(p);
  // A failed size call returns -1 and leaves a Python error pending. It is cleared so that the
  // refusal below, which -1 also triggers, is the one error the caller sees.
  if (n < 0) PyErr_Clear();
  if (n != 3) invalid(message);
  iq::Dims3 out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // PySequence_GetItem returns a new reference, or null on failure; steal takes over that
    // reference, so the item is released at the end of each turn.
    nb::object item = nb::steal(PySequence_GetItem(p, i));
    if (!item.is_valid()) {
      PyErr_Clear();
      invalid(message);
    }
    auto v = cell_count_of(item);
    // Each item follows the rule for a single count, so (8, 8, True) and (8, 8, 2.0) are refused.
    if (!v) invalid(message);
    out[static_cast<std::size_t>(i)] = *v;
  }
  return out;
}

// Codes when the kind is true, values when false; unknown: codes when the
// column reads as codes, else values.
sim::SimResult<sim::TrainingImage> read_image(const core::BlockModel& model,
                                              const std::string& column,
                                              std::optional<bool> categorical) {
  // An empty optional does not equal false, so this branch is taken for an explicit False and not
  // for an unknown kind.
  if (categorical == false) return sim::TrainingImage::continuous(model, column);
  auto codes = sim::TrainingImage::categorical(model, column);
  // With an explicit True the failure to read codes is returned as the error. With an unknown kind
  // that failure is dropped, and the caller sees the outcome of reading the column as values.
  if (codes || categorical == true) return codes;
  return sim::TrainingImage::continuous(model, column);
}

double weight_arg(const Bound& b, std::size_t i, double fallback, std::string_view name) {
  // The fallback repeats the default in the signature text, and the two must agree. The number is
  // not judged here; init leaves that to validate().
  return b.given(i) ? to_float(b[i], name) : fallback;
}

// Arguments are converted first, then the images are read, then the parameters are validated. The
// object is constructed after all of this, so a refusal at any step leaves nothing half-built.
void init(PyImageQuilting* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  const core::BlockModel* model = block_model_of(b[0]);
  if (!model) not_instance(b[0], "BlockModel", "ti");
  const std::string column = to_str(b[1], "column");
  iq::QuiltingParams params;
  // 1, 2.
  if (!absent(b.get(2, nb::none()))) params.patch_size = cells_arg(b[2], "patch_size");
  // Left empty when not given, because the default depends on the patch after it is clamped to the
  // image and the targets, and so differs from run to run.
  if (!absent(b.get(3, nb::none()))) params.overlap = cells_arg(b[3], "overlap");
  params.n_best = b.given(4) ? to_unsigned(b[4], "n_best") : 10;
  params.data_weight = weight_arg(b, 5, 5.0, "data_weight");
  std::optional<bool> kind;
  // Three states are kept apart: True and False force the kind, and empty lets read_image decide
  // from the column.
  if (!absent(b.get(6, nb::none()))) kind = to_bool(b[6], "categorical");
  std::optional<std::string> secondary;
  if (!absent(b.get(7, nb::none()))) secondary = to_str(b[7], "secondary");
  params.secondary_weight = weight_arg(b, 8, 1.0, "secondary_weight");
  params.soft_weight = weight_arg(b, 9, 1.0, "soft_weight");
  // 3, 4.
  sim::TrainingImage image = unwrap(run_interruptible([&] { return read_image(*model, column, kind); }));
  std::optional<sim::TrainingImage> second;
  if (secondary)
    second = unwrap(run_interruptible([&] { return sim::TrainingImage::continuous(*model, *secondary); }));
  // 6.
  unwrap(params.validate());
  PyImageQuilting* made = new (self) PyImageQuilting();
  made->params = params;
  // The dimensions and the kind are copied out before the image is moved from below; the order of
  // these three assignments matters.
  made->ti_dims = {image.dims[0], image.dims[1], image.dims[2]};
  made->categorical = image.is_categorical();
  made->ti = std::move(image);
  made->secondary_ti = std::move(second);
  made->secondary = std::move(secondary);
  // The unit and CRS are remembered apart from the image, since fit, simulate and from_state
  // compare other frames with them.
  made->ti_frame = frame_of(b[0]);
}

std::vector<std::array<double, 4>> quadruples(const HardData& d) {
  // One x, y, z, value entry per datum, in the order of the points. The values are indexed by
  // point number, so both lists must have the same length.
  std::vector<std::array<double, 4>> out(d.points.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {d.points[i][0], d.points[i][1], d.points[i][2], d.values[i]};
  return out;
}

// Refuses data and parameters the engine would refuse, by building it once
// over a single cell at the origin.
void check_data(const PyImageQuilting& self, const HardData& data) {
  // The real targets are not known until simulate, so a default geometry stands in for them and
  // lets the engine judge the data and parameters early.
  const sim::Lattice one{core::Geometry{}};
  const auto hard = quadruples(data);
  auto made = iq::Quilting::make(*self.ti, one, hard, self.params);
  if (!made) raise_error(made.error());
}

// Collects the hard data in a local and has the engine check them before anything is stored, so a
// refused fit leaves the earlier data and frame as they were.
void fit(PyImageQuilting& self, const Bound& b) {
  nb::handle coords = b[0];
  // Hard data in another length unit or CRS than the training image.
  check_targets(coords, {}, self.ti_frame, kImageCells, "samples");
  // 1.
  const std::vector<double> values = finite(column(coords, b[1], "values"), "values");
  // 2.
  Located at = located(coords, values.size(), "values", nb::none());
  // 3.
  if (!self.ti) invalid(kNoImage);
  HardData data;
  data.points = std::move(at.points);
  data.values.reserve(at.kept.size());
  // The kept indices point into the values as the caller gave them. If datum 1 of 0, 1, 2 was
  // dropped as a duplicate, values 0 and 2 are taken, matching the points that remain.
  for (std::size_t i : at.kept) data.values.push_back(values[i]);
  // 4.
  check_data(self, data);
  // 5.
  self.data = std::move(data);
  self.frame = frame_of(coords);
}

// Checks the targets and the memory first, then reads soft and secondary data, builds one engine
// and draws all realizations from it. Hard data are optional, so this works without a call to fit.
nb::object simulate(const PyImageQuilting& self, const Bound& b) {
  nb::handle targets = b[0];
  const std::size_t n = b.given(1) ? to_unsigned(b[1], "n") : 100;
  const std::uint64_t seed = b.given(2) ? to_unsigned(b[2], "seed") : 0;
  // 1.
  const core::BlockModel* model = block_model_of(targets);
  if (!model) invalid("targets must be a BlockModel");
  // The lattice comes back empty for a model that is neither regular nor masked.
  std::optional<sim::Lattice> lattice = sim::Lattice::from_model(*model);
  if (!lattice) invalid("targets must be a regular or masked BlockModel");
  // The targets are compared with both frames, that of the hard data and that of the training
  // image.
  check_targets(targets, self.frame, self.ti_frame, kImageCells);
  // The number of nodes to simulate; soft rows and secondary values must come in exactly this
  // number.
  const std::size_t nodes = lattice->len();
  // The summaries and kept realizations of every node, before anything is
  // built for them; `keep` itself is read at its turn.
  RunFootprint footprint = self.categorical
                               ? categorical_footprint(n, self.classes(), sim::Keep::none())
                               : continuous_footprint(n, 0, 0, 0, sim::Keep::none());
  // The footprint was made with Keep::none(), so the share of the kept realizations is filled in
  // here from the raw argument.
  footprint.kept = kept_estimate(b.get(3, nb::none()), n);
  check_run_memory("ImageQuilting", targets, n, footprint);
  // 2.
  nb::handle soft = b.get(4, nb::none());
  // The outer optional is empty when no soft data are given; an inner one is empty for a target
  // that carries no probabilities.
  std::optional<std::vector<std::optional<std::vector<double>>>> soft_rows_read;
  if (!absent(soft)) {
    // Refused before the rows are read, since classes() is 0 for an image of values and there
    // would be no codes to match the columns against.
    if (!self.categorical) invalid("soft probabilities need a categorical training image");
    if (!self.ti) invalid(kNoImage);
    soft_rows_read = soft_rows(targets, soft, nodes, self.classes());
  }
  // 3.
  nb::handle secondary = b.get(5, nb::none());
  // True when just one side has a secondary: if the simulator has one and the call does not, both
  // terms are true; in the opposite case both are false. Given to both or to neither, the terms
  // differ and the run goes on.
  if (self.secondary.has_value() == absent(secondary))
    invalid(
        "give secondary both to ImageQuilting, as a column of the training image, and to "
        "simulate, at the targets, or to neither");
  std::optional<std::vector<std::optional<double>>> secondary_values;
  if (!absent(secondary)) {
    const std::vector<double> read = floats(column(targets, secondary, "secondary"), "secondary");
    same_length(nodes, read.size(), "secondary");
    secondary_values.emplace(read.size());
    // NaN marks an unknown value and is left as an empty entry, so a target without a secondary is
    // told apart from one with a number.
    for (std::size_t i = 0; i < read.size(); ++i)
      if (!std::isnan(read[i])) (*secondary_values)[i] = read[i];
  }
  // 4.
  if (!self.ti) invalid(kNoImage);
  // 5.
  std::vector<std::array<double, 4>> hard;
  // Stays empty if fit was not called, and the engine is then conditioned on no hard data.
  if (self.data) hard = quadruples(*self.data);
  // Each step runs if the one before it succeeded, so the first error is the one that unwrap
  // raises. The engine is built once and shared by all realizations, which differ in their seeds
  // alone.
  iq::Quilting engine = unwrap(run_interruptible([&]() -> sim::SimResult<iq::Quilting> {
    auto q = iq::Quilting::make(*self.ti, *lattice, hard, self.params);
    if (q && soft_rows_read) q = iq::Quilting::with_soft(std::move(*q), *soft_rows_read);
    // A secondary given here implies a secondary column in the simulator, and wherever the image
    // is set, the constructor and from_state set secondary_ti along with it. The dereference rests
    // on that.
    if (q && secondary_values)
      q = iq::Quilting::with_secondary(std::move(*q), *self.secondary_ti, *secondary_values);
    return q;
  }));
  // 6.
  const sim::Keep keep = keep_arg(b.get(3, nb::none()));
  // 7, 8. Realization r depends on r alone; the drivers fold in index order.
  // The drivers run as many realizations at once as the pool has threads;
  // when that many keep the cores busy, each keeps its patches' loops on its
  // own thread rather than nesting them on the pool.
  const bool own_thread = parallel::fills_pool(n);
  if (self.categorical) {
    const std::size_t k = self.classes();
    auto one = [&](std::size_t r) -> sim::SimResult<std::vector<std::size_t>> {
      // Made inside the realization, so that it takes effect on the thread that runs the patches
      // and ends with the realization.
      const parallel::Inline scope(own_thread);
      auto values = engine.simulate(random::child(seed, r));
      if (!values) return std::unexpected(values.error());
      std::vector<std::size_t> codes(values->size());
      // The engine returns numbers for either kind of image; for a categorical one they are codes,
      // so 2.0 becomes the index 2 that the summary counts.
      for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::size_t>((*values)[i]);
      return codes;
    };
    return wrap_categorical(unwrap(run_interruptible([&] { return sim::categorical(n, k, keep, one); })));
  }
  sim::ContinuousOptions options;
  // No cutoffs or other statistics can be asked for in this signature, so the remaining options
  // keep their defaults.
  options.keep = keep;
  auto one = [&](std::size_t r) {
    const parallel::Inline scope(own_thread);
    // Returns the engine's result as it is, values or error, with the same seed rule as the
    // categorical branch.
    return engine.simulate(random::child(seed, r));
  };
  return wrap_summary(unwrap(run_interruptible([&] { return sim::continuous(n, options, one); })),
                      std::nullopt, std::nullopt, std::nullopt);
}

std::string dims_list(const iq::Dims3& d) { return iq::dims_text(d); }

// Here `fitted` tells whether hard data are held. A simulator that shows false can still simulate,
// provided it has its image.
std::string repr(const PyImageQuilting& self) {
  return "ImageQuilting(ti=" + dims_list(self.ti_dims) +
         ", categorical=" + (self.categorical ? "true" : "false") +
         ", patch_size=" + dims_list(self.params.patch_size) +
         ", n_best=" + std::to_string(self.params.n_best) +
         ", fitted=" + (self.data ? "true" : "false") + ")";
}

// ---- saved state -------------------------------------------------------------------------

void write_dims(json::Writer& w, const iq::Dims3& d) {
  w.begin_array();
  for (std::uint64_t v : d) w.unsigned_integer(v);
  w.end_array();
}

// Writes the parameters, the hard data and both frames, but not the images, which state_of puts
// into columns. The member names must match those read in from_state.
std::string fields_of(const PyImageQuilting& self) {
  json::Writer w;
  w.begin_object().key("patch_size");
  write_dims(w, self.params.patch_size);
  w.key("overlap");
  // A missing overlap is stored as null, not as a computed number, so a restored simulator works
  // out its default anew for each run.
  if (self.params.overlap) write_dims(w, *self.params.overlap);
  else w.null();
  w.key("n_best").unsigned_integer(self.params.n_best);
  w.key("data_weight").number(self.params.data_weight);
  w.key("soft_weight").number(self.params.soft_weight);
  w.key("secondary_weight").number(self.params.secondary_weight);
  w.key("categorical").boolean(self.categorical);
  w.key("ti_dims");
  write_dims(w, self.ti_dims);
  w.key("secondary");
  if (self.secondary) w.string(*self.secondary);
  else w.null();
  w.key("data");
  // Hard data become a pair of arrays, points and then values: one datum of 5 at (1, 2, 3) is
  // written as [[[1,2,3]],[5]]. read_data expects this shape, and null when there are none.
  if (self.data) {
    w.begin_array().begin_array();
    for (const core::Point3& p : self.data->points) {
      w.begin_array();
      for (double c : p) w.number(c);
      w.end_array();
    }
    w.end_array().begin_array();
    for (double v : self.data->values) w.number(v);
    w.end_array().end_array();
  } else {
    w.null();
  }
  // The image's frame gets its own names so that it is not mixed up with the hard data's frame,
  // which write_frame adds next.
  if (self.ti_frame.length_unit) w.field("ti_length_unit", *self.ti_frame.length_unit);
  if (self.ti_frame.crs) w.field("ti_crs", *self.ti_frame.crs);
  write_frame(w, self.frame);
  w.end_object();
  return w.take();
}

// Every cell in the image's order: the code or the value, null for none.
std::vector<std::optional<double>> image_column(const sim::TrainingImage& image) {
  std::vector<std::optional<double>> out;
  // A categorical image yields a pointer to its codes and any other image a null one, so the
  // branch follows the image itself. Both kinds end as nullable doubles, with kNoCode or NaN
  // turned into null.
  if (const sim::TrainingCodes* codes = image.codes()) {
    out.resize(codes->size());
    for (std::size_t i = 0; i < codes->size(); ++i)
      if ((*codes)[i] != sim::kNoCode) out[i] = static_cast<double>((*codes)[i]);
  } else {
    const sim::TrainingFloats& values = *image.values();
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isnan(values[i])) out[i] = static_cast<double>(values[i]);
  }
  return out;
}

// The images go out as columns even when no hard data are held, so a simulator that was not fitted
// keeps its image. The names "ti" and "secondary" are the ones from_state asks for.
State state_of(const PyImageQuilting& self) {
  std::optional<Columns> columns;
  if (self.ti) {
    columns.emplace();
    columns->emplace_back("ti", image_column(*self.ti));
    if (self.secondary_ti) columns->emplace_back("secondary", image_column(*self.secondary_ti));
  }
  return fitted_state(kType, fields_of(self), std::move(columns));
}

// A training image rebuilt from a saved column over a unit grid of `dims`.
sim::TrainingImage restored_image(const Found& found, const std::string& name,
                                  const iq::Dims3& dims, bool categorical) {
  const std::vector<std::optional<double>>& cells = found.optional(name);
  core::Geometry geometry;
  // Just the cell counts are restored; origin and spacing stay at their defaults, because patterns
  // are read in cell-index space. The unit and CRS come back through ti_frame.
  geometry.count = {dims[0], dims[1], dims[2]};
  std::shared_ptr<arrow::Array> array = util::make_float64_nullable(cells);
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::float64())}),
                                        array->length(), {array});
  const core::BlockModel model = unwrap(core::BlockModel::regular(geometry, std::move(batch)));
  // The kind is taken from the caller and not guessed from the column, so values that happen to
  // look like codes stay values after a restore.
  return unwrap(categorical ? sim::TrainingImage::categorical(model, name)
                            : sim::TrainingImage::continuous(model, name));
}

json::Expected<void> read_data(const json::Value& v, std::optional<HardData>& out) {
  std::optional<std::pair<std::vector<std::array<double, 3>>, std::vector<double>>> pair;
  GRALVEN_TRY(json::read(v, pair));
  // A null stands for no hard data and is a valid reading, not an error.
  if (!pair) {
    out.reset();
    return {};
  }
  HardData d;
  // The two lists are taken over as they are; that their lengths agree is checked in from_state.
  d.points.assign(pair->first.begin(), pair->first.end());
  d.values = std::move(pair->second);
  out = std::move(d);
  return {};
}

// Restores in an order that matters: the members first, then the checks on them, then the images,
// and last the hard data against the image.
PyImageQuilting from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kType, meta));
  const bool fitted = fitted_member(members);
  PyImageQuilting made;
  iq::QuiltingParams& p = made.params;
  using Absent = json::RecordReader::Absent;
  // The `fitted` member was read on its own above and is taken out before the record reader gets
  // the rest.
  const json::Value body = members.without({"fitted"});
  json::RecordReader reader =
      json::record(body, std::string(kType))
             .field("patch_size", Absent::Required,
                    [&](const json::Value& v) { return read_dims(v, p.patch_size); })
             .field("overlap", Absent::Optional,
                    [&](const json::Value& v) { return read_dims(v, p.overlap); })
             .required("n_best", json::usize(p.n_best))
             .required("data_weight", p.data_weight)
             .required("soft_weight", p.soft_weight)
             .required("secondary_weight", p.secondary_weight)
             .required("categorical", made.categorical)
             .field("ti_dims", Absent::Required,
                    [&](const json::Value& v) { return read_dims(v, made.ti_dims); })
             .optional("secondary", made.secondary)
             .field("data", Absent::Defaulted,
                    [&](const json::Value& v) { return read_data(v, made.data); })
             .defaulted("ti_length_unit", made.ti_frame.length_unit)
             .defaulted("ti_crs", made.ti_frame.crs);
  // The frame of the hard data is added to the same reader, and an error in any member is raised
  // here, before the checks below use what was read.
  unwrap(read_frame(reader, made.frame).read());
  // What the constructor and fit refuse is refused here too.
  unwrap(p.validate());
  check_saved_length(made.ti_frame.length_unit);
  check_saved_length(made.frame.length_unit);
  // The comparison fit makes between its coordinates and the image is repeated on the two saved
  // frames.
  check_targets(made.frame, {}, made.ti_frame, kImageCells, "samples");
  // Must come before check_data, which indexes the values by point number and would read past the
  // end if there were fewer values than points.
  if (made.data && made.data->points.size() != made.data->values.size())
    invalid("data: expected " + std::to_string(made.data->points.size()) + " values, got " +
            std::to_string(made.data->values.size()));
  // Without columns the parameters and hard data are kept but the image stays empty, so fit and
  // simulate refuse until there is one.
  if (columns && fitted) {
    const Found found(std::move(*columns));
    made.ti = restored_image(found, "ti", made.ti_dims, made.categorical);
    // The secondary is read as continuous whatever the kind of the main image, as in the
    // constructor.
    if (made.secondary) made.secondary_ti = restored_image(found, "secondary", made.ti_dims, false);
    // Placed after the image is restored, since check_data dereferences it.
    if (made.data) check_data(made, *made.data);
  }
  return made;
}

}  // namespace

void bind_image_quilting(nb::module_& m) {
  auto cls = add_class<PyImageQuilting>(
      m, "ImageQuilting",
      "Multiple-point simulation by image quilting: overlapping patches of a\n"
      "training image cover the targets along a raster path, x fastest. Each\n"
      "patch is drawn among the n_best positions of the image that best match\n"
      "what the targets already hold under it (earlier patches, and hard data\n"
      "weighted by data_weight), joined to its neighbours along the seam where\n"
      "they differ least (a minimum-error boundary cut in 2-D, a graph cut in\n"
      "3-D), and pasted; hard data are never pasted over. Soft probabilities\n"
      "and a secondary variable add their own weighted mismatch. Patterns are\n"
      "read in cell-index space.\n"
      "\n"
      "Nothing steers the category proportions: they follow from the patches\n"
      "chosen and drift with patch_size and n_best, by a third of the image's\n"
      "own proportion or more. On one image holding 18 % channels, realizations\n"
      "held about 20-27 % with the defaults, 27-34 % with patch_size=16 and\n"
      "11-13 % with n_best=1000. Compare summary.proportions.mean(axis=0) with\n"
      "the image's proportions (np.bincount of its codes over its cell count)\n"
      "and adjust patch_size and n_best until they agree.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "ti : BlockModel\n"
      "    The training image, a regular or masked BlockModel.\n"
      "column : str\n"
      "    The float column of `ti` to copy.\n"
      "patch_size : int or (int, int, int), default None\n"
      "    Cells of a patch along x, y and z (one int for all three); default 40\n"
      "    along each axis. Every run clamps it to the image and the targets.\n"
      "overlap : int or (int, int, int), default None\n"
      "    Cells a patch shares with the one before it along each axis; default a\n"
      "    sixth of the clamped patch (at least 1), capped at half of it.\n"
      "n_best : int, default 10\n"
      "    How many of the best-matching positions a patch is drawn from, at\n"
      "    least 1.\n"
      "data_weight : float, default 5.0\n"
      "    Weight of the hard data against the overlap; 0 leaves them out of the\n"
      "    choice (they are still never pasted over).\n"
      "categorical : bool, default None\n"
      "    True: the column holds codes; False: continuous values; None: codes\n"
      "    when the column reads as codes, else values.\n"
      "secondary : str, default None\n"
      "    The float column of `ti` holding a secondary variable; `simulate`\n"
      "    then needs it at the targets.\n"
      "secondary_weight : float, default 1.0\n"
      "    Weight of the secondary variable's mismatch against the overlap.\n"
      "soft_weight : float, default 1.0\n"
      "    Weight of the soft probabilities' mismatch against the overlap.");
  const Sigs& s = sigs();
  // The text comes from the shared Sigs and not from a local string, so the pointer stays valid
  // after this function returns.
  cls.def("__init__", &init, nb::sig(s.init_text.c_str()));
  def_fitting(cls, "fit", s.fit,
              "Stores hard data; returns the simulator itself.\n"
              "\n"
              "Parameters\n"
              "----------\n"
              "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
              "    Locations of the hard data, a BlockModel's blocks at their centroids.\n"
              "values : array of n floats, or str\n"
              "    Codes of the training image, or values; or the column of `coords`\n"
              "    holding them. Of several data in one target cell the first one\n"
              "    stays.\n"
              "\n"
              "Returns\n"
              "-------\n"
              "ImageQuilting\n"
              "    The simulator itself, now fitted; a later fit replaces the data.",
              fit);
  // Registered as a reader because simulate takes the simulator as const; fit, which changes it,
  // goes through def_fitting.
  def_reader(cls, "simulate", s.simulate,
             "Simulates `n` realizations of every node of a regular or masked\n"
             "BlockModel and summarizes them.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "targets : BlockModel\n"
             "    A regular or masked BlockModel: every cell, or every active cell, is\n"
             "    simulated.\n"
             "n : int, default 100\n"
             "    Number of realizations.\n"
             "seed : int, default 0\n"
             "    Seed of the run, an unsigned 64-bit integer.\n"
             "keep : bool or sequence of int, default None\n"
             "    Realizations the summary keeps whole: None or False none, True all,\n"
             "    else these 0-based indices.\n"
             "soft : (m, k) array, Table or sequence of str, default None\n"
             "    Probability of each code 0 .. k - 1 at every target, or the k\n"
             "    columns of `targets` holding them, in code order; a row of nulls\n"
             "    carries none, rows are scaled to sum 1. Categorical images only.\n"
             "    They act as a target image, not as proportions: a patch costs\n"
             "    soft_weight times the mean of 1 - P(its code) over the cells with\n"
             "    probabilities it covers, so the most probable code wins wherever\n"
             "    the image has a patch of it. P(channel) = 0.45 beside 0.55 for the\n"
             "    background gives no channel at all, not 45 %.\n"
             "secondary : array or str, default None\n"
             "    The secondary variable at each target, or its column; NaN or null\n"
             "    where unknown. Needed exactly when the simulator has `secondary`.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "CategoricalSummary or SimulationSummary\n"
             "    A CategoricalSummary for a training image of codes, else a\n"
             "    SimulationSummary of the simulated values.",
             simulate);
  cls.def_prop_ro(
      "categorical", [](const PyImageQuilting& self) { return self.categorical; },
      "Whether the training image holds category codes.");
  cls.def("__repr__", [](const PyImageQuilting& self) { return repr(self); });
  def_persistence<true>(cls, s.saved,
                        "Writes the simulator to a Parquet file: its training images as\n"
                        "columns, its parameters and hard data as JSON in the file metadata.\n"
                        "\n"
                        "Parameters\n"
                        "----------\n"
                        "path : str or path-like\n"
                        "    The file to write.",
                        state_of, from_state);
}

}  // namespace gralven::py
