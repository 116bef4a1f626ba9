// The Python SNESIM class: multiple-point simulation with search trees from
// one training image, or one per domain, with optional hard and soft data.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/simulation/mps_soft.h"
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
#include "py/simulation/common.h"
#include "py/simulation/categorical_common.h"
#include "gralven/core/block_model.h"
#include "gralven/core/crs.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/lva.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/snesim.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace sim = simulation;
namespace sn = simulation::snesim;
namespace json = util::json;

namespace {

constexpr std::string_view kType = "SNESIM";
constexpr std::string_view kImageCells = "training image cells";

// The constructor and `from_state` both fill this by a brace list in member order, so a member
// added or moved here must be changed in both lists. `fit` replaces only `hard` and `frame`.
struct PySnesim {
  // Built once from the images and parameters. It does not hold the hard data, which is handed to
  // it at each `simulate`.
  sn::Snesim engine;
  // The cutoffs given to the constructor; the engine's are those in force,
  // the quartiles when none were given.
  std::optional<std::vector<double>> given_cutoffs;
  // Empty until `fit`. `simulate` also runs without it, and then no hard data condition the
  // realizations.
  std::optional<HardData> hard;
  // One label per training image, in image order; absent with one image.
  std::optional<std::vector<json::Value>> labels;
  // The length unit and CRS of the training images' cells, which the hard
  // data and the targets must share.
  SampleFrame ti_frame;
  // Those of the hard data.
  SampleFrame frame;
  BusyFlag busy;

  // The engine carries value images only for continuous input, where its `images` hold the classes
  // cut from them.
  bool categorical() const { return !engine.value_images.has_value(); }
};

// The defaults here are the text of the signature. `snesim_init` and `snesim_simulate` repeat the
// numbers in code, so a default must be changed in both places.
struct Sigs {
  Signature init = Signature("SNESIM.__init__")
                       .positional("ti")
                       .positional("column", "None")
                       .keyword_only("template_size", "40")
                       .keyword_only("n_levels", "3")
                       .keyword_only("min_replicates", "10")
                       .keyword_only("target_proportions", "None")
                       .keyword_only("servo", "0.5")
                       .keyword_only("angle_step", "10.0")
                       .keyword_only("categorical", "None")
                       .keyword_only("cutoffs", "None")
                       .returns("None");
  Signature fit =
      Signature("SNESIM.fit").positional("coords").positional("values").returns("SNESIM");
  // `snesim_simulate` reads its arguments by position in this list, such as 3 for `keep` and 6 for
  // `domains`, so inserting a parameter shifts the numbers after it.
  Signature simulate = Signature("SNESIM.simulate")
                           .positional("targets")
                           .keyword_only("n", "100")
                           .keyword_only("seed", "0")
                           .keyword_only("keep", "None")
                           .keyword_only("soft", "None")
                           .keyword_only("anisotropy", "None")
                           .keyword_only("domains", "None")
                           .keyword_only("domain_column", "None")
                           .returns("CategoricalSummary | SimulationSummary");
  PersistenceSigs saved{"SNESIM"};
  // Must stay below `init`, which has to be initialized first.
  std::string init_text = init.text();
};

const Sigs& sigs() { return signatures<Sigs>(); }

// Runs the object's own `__repr__`, which may raise; used only to build error messages.
std::string py_repr(nb::handle obj) { return nb::cast<std::string>(nb::repr(obj)); }

// ---- training images ------------------------------------------------------------------

// The image of one model column: codes, values, or (categorical=None) codes
// when the column reads as codes and values otherwise.
sim::TrainingImage image_of(const core::BlockModel& model, const std::string& column,
                            std::optional<bool> categorical) {
  // A stated choice is final: if the column cannot be read that way, the error is raised and the
  // other kind is not tried.
  if (categorical) {
    return unwrap(*categorical ? sim::TrainingImage::categorical(model, column)
                               : sim::TrainingImage::continuous(model, column));
  }
  // The error of the first attempt is dropped. When neither reading works, the caller sees the
  // error of the continuous one.
  auto codes = sim::TrainingImage::categorical(model, column);
  if (codes) return *std::move(codes);
  return unwrap(sim::TrainingImage::continuous(model, column));
}

// A stored image rebuilt as a unit-cell grid holding one column "code": the
// values when given (continuous), else the codes (255 an empty cell).
std::expected<sim::TrainingImage, std::string> image_of_codes(
    const std::array<std::uint64_t, 3>& dims, const std::vector<std::uint8_t>& codes,
    const std::optional<std::vector<std::optional<double>>>& values) {
  std::vector<std::optional<double>> column;
  if (values) {
    // The continuous image rounds each value to f32 again, which gives back
    // the saved f32 exactly.
    column = *values;
  } else {
    // Codes 0, 255, 2 become 0.0, null, 2.0, so an empty cell is a null in the column, as in a
    // model read from Python.
    column.reserve(codes.size());
    for (std::uint8_t c : codes)
      column.push_back(c == sim::kNoCode ? std::nullopt : std::optional<double>(c));
  }
  const auto rows = static_cast<std::int64_t>(column.size());
  std::vector<std::shared_ptr<arrow::Array>> arrays{util::make_float64_nullable(column)};
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("code", arrow::float64())}),
                                        rows, std::move(arrays));
  core::Geometry g;
  // Only the cell counts are set. The saved record holds no origin or cell size, and patterns are
  // read in cells, so the geometry's defaults serve.
  g.count = {dims[0], dims[1], dims[2]};
  auto model = core::BlockModel::regular(g, std::move(batch));
  if (!model) return std::unexpected(model.error().message());
  // The same loaders as in `image_of`, so a restored image meets the same checks as a new one. The
  // presence of `values` decides the kind, even when `codes` is given. Failures are returned as
  // text for `from_state` to raise.
  auto image = values ? sim::TrainingImage::continuous(*model, "code")
                      : sim::TrainingImage::categorical(*model, "code");
  if (!image) return std::unexpected(image.error().message());
  return *std::move(image);
}

// ---- constructor ------------------------------------------------------------------------

// The one length unit and CRS of the training images; images in two are refused.
SampleFrame one_frame(std::span<const SampleFrame> frames) {
  // Collects the first unit and the first CRS that are known. Images without one are accepted:
  // none, 'm', 'm' gives 'm', while 'm', 'ft' is refused.
  SampleFrame out;
  for (const SampleFrame& f : frames) {
    if (f.length_unit && out.length_unit && *f.length_unit != *out.length_unit)
      invalid("the training images are in " + *out.length_unit + " and " + *f.length_unit +
              "; give them one length unit");
    // CRS are compared by their key rather than their text, whereas the length units above are
    // compared as plain strings. The text of the first one is what gets stored.
    if (f.crs && out.crs && core::crs::crs_key(*f.crs) != core::crs::crs_key(*out.crs))
      invalid("the training images are in CRS " + *out.crs + " and " + *f.crs +
              "; give them one CRS");
    if (!out.length_unit) out.length_unit = f.length_unit;
    if (!out.crs) out.crs = f.crs;
  }
  return out;
}

// Nothing is built in `self` until the last statement, so every refusal on the way leaves the raw
// memory untouched.
void snesim_init(PySnesim* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  nb::handle ti = b[0];
  nb::handle column_obj = b.get(1, nb::none());
  sn::SnesimParams params;
  params.template_size = b.given(2) ? to_unsigned(b[2], "template_size") : 40;
  params.n_levels = b.given(3) ? to_unsigned(b[3], "n_levels") : 3;
  // The upper limit protects the cast: without it 4294967296 would wrap to 0.
  params.min_replicates =
      b.given(4) ? static_cast<std::uint32_t>(to_unsigned(b[4], "min_replicates",
                                                         std::numeric_limits<std::uint32_t>::max()))
                 : 10;
  if (!absent(b.get(5, nb::none()))) params.target_proportions = float_list(b[5], "target_proportions");
  params.servo = b.given(6) ? to_float(b[6], "servo") : 0.5;
  params.angle_step = b.given(7) ? to_float(b[7], "angle_step") : 10.0;
  // Three states: true and false force the kind of image, and no value lets `image_of` find out.
  std::optional<bool> categorical;
  if (!absent(b.get(8, nb::none()))) categorical = to_bool(b[8], "categorical");
  if (!absent(b.get(9, nb::none()))) params.cutoffs = float_list(b[9], "cutoffs");

  std::vector<sim::TrainingImage> images;
  std::optional<std::vector<json::Value>> labels;
  std::vector<SampleFrame> frames;
  // One image and a dict of images end in the same three lists. Only the dict fills `labels`, and
  // that is how later calls tell the two apart.
  if (PyDict_Check(ti.ptr())) {
    if (!absent(column_obj)) invalid("give column with one training image; a dict names each image's column");
    if (PyDict_Size(ti.ptr()) == 0) invalid("ti is an empty dict; give at least one training image");
    labels.emplace();
    // A snapshot of the items, so that a key's __eq__ cannot change the dict
    // under the walk.
    nb::object items = nb::steal(PyDict_Items(ti.ptr()));
    // `PyDict_Items` returns a new reference, which `steal` takes over; a null one means a Python
    // error is already set.
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
      // Key and value are borrowed from the tuple, which `items` keeps alive through the loop.
      nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
      nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
      std::optional<Label> l = label(key);
      if (!l) invalid("domain " + py_repr(key) + " is not a string, finite number or boolean");
      // Stays null unless the value is a tuple of exactly two with a string second and a
      // BlockModel first. One message then covers every other shape, so a list [model, "code"] is
      // refused too.
      const core::BlockModel* model = nullptr;
      if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2 &&
          PyUnicode_Check(PyTuple_GET_ITEM(value.ptr(), 1)))
        model = block_model_of(PyTuple_GET_ITEM(value.ptr(), 0));
      if (!model) invalid("ti[" + py_repr(key) + "] must be a (BlockModel, column) pair");
      const std::string name = to_str(PyTuple_GET_ITEM(value.ptr(), 1), "ti");
      // Images, frames and labels are appended in step. The index of a label is therefore the
      // index of its image, which `node_zones` relies on.
      images.push_back(image_of(*model, name, categorical));
      frames.push_back(frame_of(PyTuple_GET_ITEM(value.ptr(), 0)));
      labels->push_back(search::label_json(*l));
    }
  } else {
    const core::BlockModel* model = block_model_of(ti);
    if (!model) invalid("ti must be a BlockModel or a dict {domain: (BlockModel, column)}");
    if (absent(column_obj)) invalid("give the column of ti holding the codes");
    images.push_back(image_of(*model, to_str(column_obj, "column"), categorical));
    frames.push_back(frame_of(ti));
  }
  SampleFrame ti_frame = one_frame(frames);
  // Copied before `params` is moved into the engine, whose cutoffs may be the default quartiles.
  // `fields_of` needs to know what the caller gave.
  std::optional<std::vector<double>> given_cutoffs = params.cutoffs;
  // A single image takes the same route, as a list of one.
  sn::Snesim engine = unwrap(sn::Snesim::zoned(std::move(images), std::move(params)));
  new (self) PySnesim{std::move(engine), std::move(given_cutoffs), std::nullopt, std::move(labels),
                      std::move(ti_frame), {}, {}};
}

// ---- fit --------------------------------------------------------------------------------

// Categorical hard data must be codes of the training images.
void check_codes(const PySnesim& self, std::span<const double> values) {
  // Values of a continuous image are not codes and have no range to meet.
  if (!self.categorical()) return;
  const std::size_t k = self.engine.n_codes();
  // The condition is written as a negation so that NaN fails it as well. With three codes 2.0
  // passes, while 3.0, 1.5 and -1.0 are refused.
  for (double v : values)
    if (!(v >= 0.0 && v < static_cast<double>(k) && v == std::trunc(v)))
      invalid("category " + util::message_number(v) +
              " is not in the training image, whose codes are 0 to " + std::to_string(k - 1));
}

// All reading and checking up to `check_codes` is done on locals, so data refused there leaves an
// earlier fit in force.
void snesim_fit(PySnesim& self, const Bound& b) {
  // Hard data in another length unit or CRS than the training images.
  check_targets(b[0], {}, self.ti_frame, kImageCells, "samples");
  // Missing values are refused, not dropped, so the count still matches the coordinates in the
  // length check below.
  std::vector<double> values = finite(column(b[0], b[1], "values"), "values");
  std::vector<core::Point3> points = coords_arg(b[0]);
  same_length(points.size(), values.size(), "values");
  check_codes(self, values);
  self.hard = HardData{std::move(points), std::move(values)};
  self.frame = frame_of(b[0]);
}

// ---- simulate ---------------------------------------------------------------------------

// The training image of every node, from the node labels.
std::vector<std::size_t> node_zones(const std::vector<json::Value>& labels, nb::handle domains,
                                    std::size_t n) {
  // Labels are resolved in two steps, so each entry of the label table is searched once and not
  // once per node. With images A, B and nodes B, B, A, a table {B, A} with codes {0, 0, 1} gives
  // `zone_of` {1, 0} and zones {1, 1, 0}.
  const DomainCodes read = fit_codes(domains, n);
  std::vector<std::size_t> zone_of(read.labels.size());
  for (std::size_t i = 0; i < read.labels.size(); ++i) {
    // Both sides are compared by their key text, so the keys decide which labels count as equal.
    const std::string key = search::label_key(read.labels[i]);
    // The number of images stands for "not found"; the search stops at the first match.
    std::size_t found = labels.size();
    for (std::size_t j = 0; j < labels.size() && found == labels.size(); ++j)
      if (search::label_key(labels[j]) == key) found = j;
    // A node label without an image is an error, but an image whose label no node carries is
    // accepted.
    if (found == labels.size()) {
      std::string listed;
      for (std::size_t j = 0; j < labels.size(); ++j) {
        if (j) listed += ", ";
        listed += search::label_key(labels[j]);
      }
      invalid("domain " + key + " has no training image; ti has " + listed);
    }
    zone_of[i] = found;
  }
  std::vector<std::size_t> zones(n);
  // Needs every node's code to be an index into the label table just resolved.
  for (std::size_t i = 0; i < n; ++i) zones[i] = zone_of[read.codes[i]];
  return zones;
}

// The order matters: the grid and its units are settled first, then the memory is checked, then
// the inputs with one row per node are read, and only then does the engine run. Categorical and
// continuous images share all of this and part at the end, with different engine calls and
// summaries.
nb::object snesim_simulate(const PySnesim& self, const Bound& b) {
  nb::handle targets = b[0];
  const std::size_t n = b.given(1) ? to_unsigned(b[1], "n") : 100;
  const std::uint64_t seed = b.given(2) ? to_unsigned(b[2], "seed") : 0;
  const estimation::LocalAnisotropy* anisotropy = anisotropy_arg(b.get(5, nb::none()));
  const core::BlockModel* model = block_model_of(targets);
  std::optional<sim::Lattice> lattice;
  // Both an object that is no BlockModel and a model that yields no lattice leave this empty, so
  // they share the message below.
  if (model) lattice = sim::Lattice::from_model(*model);
  if (!lattice) invalid("SNESIM simulates on a regular or masked BlockModel");
  // Targets must agree with the hard data and with the training images. Before `fit` the frame of
  // the hard data is empty.
  check_targets(targets, self.frame, self.ti_frame, kImageCells);
  // The number of simulated cells, and the row count that soft probabilities and domain labels are
  // read against.
  const std::size_t nodes = lattice->len();
  const sim::Keep keep = keep_arg(b.get(3, nb::none()));
  // The summaries and kept realizations of every node, before any per-node
  // input is read; the search trees are charged by the engine.
  check_run_memory("SNESIM", targets, n,
                   self.categorical() ? categorical_footprint(n, self.engine.n_codes(), keep)
                                      : continuous_footprint(n, 0, 0, 0, keep));
  std::optional<SoftRows> soft;
  if (!absent(b.get(4, nb::none()))) {
    // Tested before the table is read, so a large array is not converted only to be refused.
    if (!self.categorical()) invalid("soft probabilities need a categorical training image");
    soft = soft_rows(targets, b[4], nodes, self.engine.n_codes());
  }
  nb::object domains = domain_arg(targets, b.get(6, nb::none()), b.get(7, nb::none()));
  std::optional<std::vector<std::size_t>> zones;
  // Domains are needed exactly when the images carry labels; each of the two mismatches has its
  // own message.
  if (!self.labels) {
    if (!domains.is_none())
      invalid("domains pick a training image per domain; give ti as a dict {domain: (model, column)}");
  } else {
    if (domains.is_none()) invalid("SNESIM has a training image per domain; give domains or domain_column");
    zones = node_zones(*self.labels, domains, nodes);
  }
  // Holds the anisotropy evaluated at the targets. It is kept here because the engine gets a
  // pointer to it, so it must live until the run ends.
  std::optional<estimation::LocalAnisotropy> local;
  if (anisotropy) local = unwrap(anisotropy->at(search::targets(targets)));
  const std::uint64_t budget = memory_budget();
  // A view and not a copy, so `zones` must stay unchanged until the engine returns.
  std::optional<std::span<const std::size_t>> zone_view;
  if (zones) zone_view = std::span<const std::size_t>(*zones);
  const estimation::LocalAnisotropy* local_view = local ? &*local : nullptr;
  // The engine's calls differ in what they take: only the categorical one accepts soft rows.
  if (self.categorical()) {
    // Declared outside the `if` so that the codes still exist during the run, in case `hard`
    // refers to them.
    std::vector<std::size_t> codes;
    std::optional<sn::HardCodes> hard;
    if (self.hard) {
      codes.reserve(self.hard->values.size());
      // The cast loses nothing, because `check_codes` let in only whole numbers from 0 to k - 1.
      for (double v : self.hard->values) codes.push_back(static_cast<std::size_t>(v));
      hard = sn::HardCodes{self.hard->points, codes};
    }
    std::optional<std::span<const sn::SoftRow>> soft_view;
    if (soft) soft_view = std::span<const sn::SoftRow>(*soft);
    auto result = run_interruptible([&] {
      return self.engine.simulate(*lattice, hard, soft_view, zone_view, local_view, n, seed, keep,
                                  budget);
    });
    // `raise_error` must not return, since the result is dereferenced on the next line. Raising
    // waits until `run_interruptible` is done.
    if (!result) raise_error(result.error());
    return wrap_categorical(std::move(*result));
  }
  std::optional<sn::HardValues> hard;
  if (self.hard) hard = sn::HardValues{self.hard->points, self.hard->values};
  // The hard values go in as real numbers here, without the conversion to codes used for
  // categorical images.
  auto result = run_interruptible([&] {
    return self.engine.simulate_values(*lattice, hard, zone_view, local_view, n, seed, keep, budget);
  });
  if (!result) raise_error(result.error());
  // The three empty arguments are the groups, the values' unit and the tonnes' unit: `simulate`
  // takes no groups, and `fit` stores no unit of the values.
  return wrap_summary(std::move(*result), std::nullopt, std::nullopt, std::nullopt);
}

// ---- saved state ------------------------------------------------------------------------

void write_dims(json::Writer& w, const sim::TrainingImage& image) {
  w.begin_array();
  for (std::uint64_t d : image.dims) w.unsigned_integer(d);
  w.end_array();
}

// Call only for an image that has codes, since the pointer is dereferenced untested. Empty cells
// are written as their code 255, which `image_of_codes` turns back into nulls.
void write_codes(json::Writer& w, const sim::TrainingImage& image) {
  w.begin_array();
  for (std::uint8_t c : *image.codes()) w.unsigned_integer(c);
  w.end_array();
}

// The cells of a continuous image in the shortest form that reads back as
// the same f32, null for an empty cell.
void write_values(json::Writer& w, const sim::TrainingImage& image) {
  w.begin_array();
  for (float v : *image.values()) {
    // JSON has no NaN, so an empty cell becomes null and reads back as a missing value.
    if (std::isnan(v)) w.null();
    else w.raw(util::repr_number(v));
  }
  w.end_array();
}

// Writes one of two layouts: `ti_dims` with `ti_codes` for a single image, or `zone_images` with
// one record per domain. `from_state` tells them apart by which keys are there, so the names must
// stay in step with `read_state`.
std::string fields_of(const PySnesim& self) {
  const sn::Snesim& e = self.engine;
  json::Writer w;
  w.begin_object();
  // The value images of continuous input, not their classes.
  const std::vector<sim::TrainingImage>& images = e.value_images ? *e.value_images : e.images;
  if (!self.labels) {
    const sim::TrainingImage& image = images.front();
    w.key("ti_dims");
    write_dims(w, image);
    w.key("ti_codes");
    if (image.codes()) {
      write_codes(w, image);
    } else {
      // The empty array is needed. `from_state` takes the single-image branch only when `ti_codes`
      // is present, so without it a continuous image would be read as a set of domains.
      w.begin_array().end_array();
      w.key("ti_values");
      write_values(w, image);
    }
  } else {
    w.key("zone_images").begin_array();
    for (std::size_t i = 0; i < images.size(); ++i) {
      // Image i is written with label i, and the order in the array becomes the image order on
      // loading.
      w.begin_object().key("zone").value((*self.labels)[i]).key("dims");
      write_dims(w, images[i]);
      if (images[i].codes()) {
        w.key("codes");
        write_codes(w, images[i]);
      } else {
        w.key("values");
        write_values(w, images[i]);
      }
      w.end_object();
    }
    w.end_array();
  }
  // The engine's parameters hold the cutoffs in force. Saving the given ones instead keeps "none
  // given" distinct, so the defaults are worked out again on loading.
  sn::SnesimParams params = e.params;
  params.cutoffs = self.given_cutoffs;
  // The parameters are written flat into the same object as the images, which is why `read_state`
  // passes the whole record to `read_fields`.
  sn::write_fields(w, params);
  // An unknown unit or CRS is left out, and the reader defaults it to none. The `ti_` prefix keeps
  // it apart from the frame of the hard data written below.
  if (self.ti_frame.length_unit) w.field("ti_length_unit", *self.ti_frame.length_unit);
  if (self.ti_frame.crs) w.field("ti_crs", *self.ti_frame.crs);
  write_frame(w, self.frame);
  w.end_object();
  return w.take();
}

// Without hard data no columns are made, and the state then holds only the images and parameters.
State state_of(const PySnesim& self) {
  std::optional<Columns> columns;
  if (self.hard) {
    const std::size_t count = self.hard->points.size();
    std::vector<std::optional<double>> x(count), y(count), z(count), value(count);
    for (std::size_t i = 0; i < count; ++i) {
      x[i] = self.hard->points[i][0];
      y[i] = self.hard->points[i][1];
      z[i] = self.hard->points[i][2];
      value[i] = self.hard->values[i];
    }
    columns.emplace();
    columns->emplace_back("x", std::move(x));
    columns->emplace_back("y", std::move(y));
    columns->emplace_back("z", std::move(z));
    // `hard_from` looks this column up by name, so the name is part of the saved format.
    columns->emplace_back("value", std::move(value));
  }
  return fitted_state(kType, fields_of(self), std::move(columns));
}

// One training image per domain, as saved.
struct ZoneImage {
  json::Value zone;
  std::array<std::uint64_t, 3> dims{};
  std::vector<std::uint8_t> codes;
  // Present only for a continuous image, whose `codes` then stay empty.
  std::optional<std::vector<std::optional<double>>> values;
};

// Reads one entry of `zone_images`. The label and dimensions are required; of codes and values,
// `fields_of` writes just one, so both may be missing here.
json::Expected<void> read_json(const json::Value& v, ZoneImage& z) {
  return json::record(v, "ZoneImage")
      .required("zone", z.zone)
      .field("dims", json::RecordReader::Absent::Required, [&](const json::Value& d) { return read_dims(d, z.dims); })
      .defaulted("codes", z.codes)
      .defaulted("values", z.values)
      .read();
}

// The saved training images and parameters.
struct SnesimState {
  // These are optional so that a missing key can be told from an empty list: `ti_codes` present
  // but empty belongs to a single continuous image.
  std::optional<std::array<std::uint64_t, 3>> ti_dims;
  std::optional<std::vector<std::uint8_t>> ti_codes;
  std::optional<std::vector<std::optional<double>>> ti_values;
  std::vector<ZoneImage> zone_images;
  sn::SnesimParams params;
  SampleFrame ti_frame;
  SampleFrame frame;
};

json::Expected<SnesimState> read_state(const json::Value& members) {
  SnesimState s;
  json::RecordReader reader =
      json::record(members, "SnesimState")
          .object_only()
          .field("ti_dims", json::RecordReader::Absent::Defaulted,
                 [&](const json::Value& v) { return read_dims(v, s.ti_dims); })
          .defaulted("ti_codes", s.ti_codes)
          .defaulted("ti_values", s.ti_values)
          .defaulted("zone_images", s.zone_images)
          .defaulted("ti_length_unit", s.ti_frame.length_unit)
          .defaulted("ti_crs", s.ti_frame.crs);
  // Both macros leave the function early with the error, so a state is returned only when the
  // images, frames and parameters were all read.
  GRALVEN_TRY(read_frame(reader, s.frame).read());
  GRALVEN_ASSIGN_OR_RETURN(s.params, sn::read_fields(members));
  return s;
}

// Saved hard data, checked as fit checks its arguments.
HardData hard_from(const PySnesim& self, Columns columns) {
  // `self` must already have its engine, because `check_codes` compares the values with the number
  // of codes in it. `found` owns the columns that `stored` refers to and has to live as long.
  const Found found(std::move(columns));
  HardData hard;
  hard.points = found.points();
  const std::vector<std::optional<double>>& stored = found.optional("value");
  // Nulls are refused before anything else looks at the values, which is what lets the loop
  // further down dereference each entry.
  for (const std::optional<double>& v : stored)
    if (!v) invalid("null in column value");
  same_length(hard.points.size(), stored.size(), "value");
  for (const core::Point3& p : hard.points)
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
      invalid("coordinates must be finite");
  hard.values.reserve(stored.size());
  for (const std::optional<double>& v : stored) {
    if (!std::isfinite(*v)) invalid("values must be finite; drop missing values first");
    hard.values.push_back(*v);
  }
  // A saved categorical datum must be a code of the restored image, just as at `fit`.
  check_codes(self, hard.values);
  return hard;
}

// Rebuilds the images, then the engine, then the hard data, since each step needs the one before.
// Saved content is checked like fresh arguments, so a record cannot bring in what the constructor
// or `fit` would refuse.
PySnesim from_state(std::string_view meta, std::optional<Columns> columns) {
  const json::Value members = unwrap(core::persist::open(kType, meta));
  // The mark is read on its own and then removed, because it is not one of the fields `read_state`
  // knows.
  const bool fitted = fitted_member(members);
  SnesimState s = unwrap(read_state(members.without({"fitted"})));
  std::vector<sim::TrainingImage> images;
  std::optional<std::vector<json::Value>> labels;
  // The single-image layout needs both keys; a record without them is read as one image per
  // domain.
  if (s.ti_dims && s.ti_codes) {
    auto image = image_of_codes(*s.ti_dims, *s.ti_codes, s.ti_values);
    if (!image) invalid(image.error());
    images.push_back(*std::move(image));
  } else {
    labels.emplace();
    for (const ZoneImage& z : s.zone_images) {
      // A saved label may be text, a number or a boolean. Null, arrays and objects are refused
      // with the constructor's wording.
      const json::Value::Kind kind = z.zone.kind();
      if (kind == json::Value::Kind::Null || kind == json::Value::Kind::Array ||
          kind == json::Value::Kind::Object)
        invalid("domain " + z.zone.compact() + " is not a string, finite number or boolean");
      auto image = image_of_codes(z.dims, z.codes, z.values);
      if (!image) invalid(image.error());
      images.push_back(*std::move(image));
      labels->push_back(z.zone);
    }
  }
  // Taken before the parameters are moved, as in the constructor, so that saving a loaded
  // simulator writes the same cutoffs again.
  const std::optional<std::vector<double>> given_cutoffs = s.params.cutoffs;
  sn::Snesim engine = unwrap(sn::Snesim::zoned(std::move(images), std::move(s.params)));
  // The frames, checked as the constructor and fit check them.
  check_saved_length(s.ti_frame.length_unit);
  check_saved_length(s.frame.length_unit);
  // Holds the frame of the hard data against that of the images, the same comparison `fit` makes.
  check_targets(s.frame, {}, s.ti_frame, kImageCells, "samples");
  // Built without hard data at first, because `hard_from` needs a finished engine to test the
  // codes. The frames are moved only after the checks above have read them.
  PySnesim made{std::move(engine), given_cutoffs, std::nullopt, std::move(labels),
                std::move(s.ti_frame), std::move(s.frame), {}};
  // Needs both the mark and the columns; in every other case the simulator comes back unfitted.
  if (fitted && columns) made.hard = hard_from(made, std::move(*columns));
  return made;
}

}  // namespace

void bind_snesim(nb::module_& m) {
  auto cls = add_class<PySnesim>(
      m, "SNESIM",
      "Multiple-point simulation with search trees: copies the patterns of a\n"
      "training image (or of one image per domain) into the cells of a regular\n"
      "or masked BlockModel, honouring hard data and soft probabilities.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "ti : BlockModel or dict\n"
      "    The training image, a regular or masked BlockModel, or a dict\n"
      "    {domain: (BlockModel, column)} with one image per domain, picked at\n"
      "    `simulate` by `domains` or `domain_column`. Patterns are read in cells.\n"
      "column : str, default None\n"
      "    The column of `ti` holding the image; required with one image, not\n"
      "    allowed with a dict.\n"
      "template_size : int, default 40\n"
      "    Template cells every node reads, nearest first.\n"
      "n_levels : int, default 3\n"
      "    Coarse multigrid levels above the finest (spacings 2, 4, ... cells);\n"
      "    0 uses the finest grid only.\n"
      "min_replicates : int, default 10\n"
      "    Fewest replicates of a data event in the image; the farthest informed\n"
      "    cells are dropped until enough remain.\n"
      "target_proportions : sequence of float, default None\n"
      "    Proportion of each code 0 .. k - 1 that the servosystem steers every\n"
      "    realization towards; default none.\n"
      "servo : float, default 0.5\n"
      "    Servosystem strength in [0, 1); 0 switches it off.\n"
      "angle_step : float, default 10.0\n"
      "    Degrees that local anisotropy angles are rounded to (each affinity's\n"
      "    logarithm is rounded to the same step in radians).\n"
      "categorical : bool, default None\n"
      "    True: the column holds codes; False: continuous values, simulated as\n"
      "    classes cut at `cutoffs`; None: codes when the column reads as codes.\n"
      "cutoffs : sequence of float, default None\n"
      "    Strictly ascending cut points of a continuous image into classes;\n"
      "    default the quartiles of the image's values.");
  const Sigs& s = sigs();
  // Bound directly and not through a helper, because it takes a pointer to memory that it must
  // construct in place.
  cls.def("__init__", &snesim_init, nb::sig(s.init_text.c_str()));
  def_fitting(cls, "fit", s.fit,
              "Stores the hard data; returns the simulator itself.\n"
              "\n"
              "Parameters\n"
              "----------\n"
              "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
              "    Locations of the hard data, a BlockModel's blocks at their centroids.\n"
              "values : array of n finite floats, or str\n"
              "    Codes of the training image (0 .. k - 1) for a categorical image,\n"
              "    values for a continuous one; or the column of `coords` holding them.\n"
              "    Several data in one cell are settled by majority, then by the datum\n"
              "    nearest the cell centre, then by the smaller code.\n"
              "\n"
              "Returns\n"
              "-------\n"
              "SNESIM\n"
              "    The simulator itself, now fitted; a later fit replaces the data.",
              snesim_fit);
  // `simulate` takes the simulator const, so it is registered as a reader, while `fit` above is
  // registered as changing it.
  def_reader(cls, "simulate", s.simulate,
             "Simulates `n` realizations on the cells of `targets` and summarizes\n"
             "them.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "targets : BlockModel\n"
             "    A regular or masked BlockModel: every cell, or every active cell, is\n"
             "    simulated; hard data fall in the cells that hold them.\n"
             "n : int, default 100\n"
             "    Number of realizations.\n"
             "seed : int, default 0\n"
             "    Seed of the run, an unsigned 64-bit integer; realization k is seeded\n"
             "    from `seed` and k alone.\n"
             "keep : bool or sequence of int, default None\n"
             "    Realizations the summary keeps whole: None or False none, True all,\n"
             "    else these 0-based indices.\n"
             "soft : (m, k) array, Table or sequence of str, default None\n"
             "    Probability of each code 0 .. k - 1 at every target, or the k\n"
             "    columns of `targets` holding them, in code order; a row of nulls\n"
             "    carries none. Categorical training images only. They are combined\n"
             "    with the image's conditional probabilities by permanence of ratios,\n"
             "    P(j) ~ P_image(j) * P_soft(j) / P0(j), with P0 the image's\n"
             "    proportions (`target_proportions` when given) as the prior; they\n"
             "    are not reproduced. A soft 0.45 everywhere for a code the image\n"
             "    holds at 18 % gave realizations of about 70 % of it.\n"
             "anisotropy : LocalAnisotropy, default None\n"
             "    Local angles and affinities that rotate and stretch the template at\n"
             "    each cell, rounded to `angle_step`.\n"
             "domains : labels, default None\n"
             "    Domain label of each target, or one label for all, picking its\n"
             "    training image; needed exactly when `ti` is a dict.\n"
             "domain_column : str, default None\n"
             "    The column of `targets` holding the domains; instead of `domains`.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "CategoricalSummary or SimulationSummary\n"
             "    A CategoricalSummary for a categorical training image, else a\n"
             "    SimulationSummary of the simulated values.",
             snesim_simulate);
  cls.def_prop_ro(
      "n_classes",
      [](const PySnesim& self) {
        // The engine is never replaced, and a running simulation holds the
        // tree cache while it builds: wait for it without the interpreter.
        nb::gil_scoped_release release;
        // Only the C++ engine is touched while the interpreter is released. The lock is taken back
        // when the lambda returns, before the number becomes a Python object.
        return self.engine.n_classes();
      },
      "Template classes whose search trees the last simulate built or reused.");
  cls.def_prop_ro(
      "categorical", [](const PySnesim& self) { return self.categorical(); },
      "True for categorical training images, False for continuous ones.");
  // Shows the parameters the engine holds, and "fitted" only says whether hard data is stored.
  cls.def("__repr__", [](const PySnesim& self) {
    const sn::SnesimParams& p = self.engine.params;
    return "SNESIM(template_size=" + std::to_string(p.template_size) +
           ", n_levels=" + std::to_string(p.n_levels) +
           ", categorical=" + (self.categorical() ? "true" : "false") +
           ", fitted=" + (self.hard ? "true" : "false") + ")";
  });
  // Saving goes through `state_of` and loading through `from_state`, so a new member that matters
  // to results must be handled in both.
  def_persistence<true>(cls, s.saved, kArraysToParquetDoc,
                        state_of, from_state);
}

}  // namespace gralven::py
