// ImplicitModel: parameters, the readings of a fit, prediction, isosurfaces,
// the solver report and persistence. Fits and evaluations run without the
// interpreter lock; the engine lives in gralven/modeling.
#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/memory_budget.h"
#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/bind/persist.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/core/mesh.h"
#include "gralven/modeling/grid.h"
#include "gralven/modeling/implicit.h"
#include "gralven/modeling/isosurface.h"
#include "gralven/modeling/svgp.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace md = modeling;
namespace persist = core::persist;

namespace {

// The type name passed to fitted_state on saving and to persist::open and json::record on loading.
// Both directions have to use the same text, so renaming it affects states already saved.
constexpr const char* kType = "ImplicitModel";
// Shared by predict and isosurface, so that both refuse an unfitted model with the same words.
constexpr const char* kNotFitted = "ImplicitModel is not fitted; call fit first";

// What one Python ImplicitModel holds. fitted is null until a fit succeeds. inputs keeps the
// readings behind the field, because state_of saves those and not the solved field, and from_state
// solves them again. The fitted field, its inputs and its frame belong together and change only
// after a successful fit.
struct PyImplicitModel {
  md::ImplicitParams params;
  std::optional<PyVariogram> variogram;  // the copy given, with its units
  std::vector<md::Input> inputs;
  // A shared pointer to a const field. predict and isosurface take their own copy of the pointer,
  // so the field they evaluate stays alive even if the model is later given another one.
  std::shared_ptr<const md::Fitted> fitted;
  SampleFrame frame;  // the length unit and CRS of the fitted points
  // fit takes this flag through a BusyGuard, predict and isosurface through a SharedGuard. It is
  // needed because all three release the interpreter lock, which would otherwise be what keeps
  // threads apart.
  BusyFlag busy;
};

// Where the fitted points have no length unit, the kriging engine's variogram
// lengths give it; the other engines ignore the variogram.
SampleFrame model_lengths(const PyImplicitModel& m) {
  // Only the length unit is filled in; the CRS stays empty because a variogram has none to offer.
  // For the other engines the result is an empty frame even when a variogram was given.
  if (m.params.engine == "kriging" && m.variogram) return {m.variogram->units.length_unit, {}};
  return {};
}

// Refuses targets in another length unit or CRS than the fitted points.
void check_targets_of(const PyImplicitModel& m, nb::handle targets, std::string_view name) {
  // Used by predict and isosurface, so points and block models are held to the same rule. The name
  // is the argument the error message speaks of.
  check_targets(targets, m.frame, model_lengths(m), kModelLengths, name);
}

// ---- signatures ------------------------------------------------------------------------

struct Signatures {
  // construct reads these by position: engine 0, kernel 1, variogram 2, degree 3, smoothing 4,
  // rotation 5, ratios 6, patch 7. The default texts are for display; the values in force for
  // omitted arguments are those md::ImplicitParams starts with, so the two have to agree.
  Signature init = Signature("ImplicitModel.__init__")
                       .positional("engine", "\"rbf\"")
                       .keyword_only("kernel", "\"biharmonic\"")
                       .keyword_only("variogram", "None")
                       .keyword_only("degree", "1")
                       .keyword_only("smoothing", "0.0")
                       .keyword_only("rotation", "None")
                       .keyword_only("ratios", "None")
                       .keyword_only("patch", "None");
  // readings uses these positions: coords 0, values 1, cutoff 2, boundaries 3, planes 4,
  // lineations 5. All default to None, so a call may leave out the samples and the binding itself
  // does not object.
  Signature fit = Signature("ImplicitModel.fit")
                      .positional("coords", "None")
                      .positional("values", "None")
                      .keyword_only("cutoff", "None")
                      .keyword_only("boundaries", "None")
                      .keyword_only("planes", "None")
                      .keyword_only("lineations", "None")
                      .returns("ImplicitModel");
  // The result depends on the flags: a plain array by default, or a tuple of two arrays with
  // gradient or variance. That is why no single return type is given here, unlike for fit and
  // isosurface.
  Signature predict = Signature("ImplicitModel.predict")
                          .positional("targets")
                          .keyword_only("gradient", "False")
                          .keyword_only("variance", "False");
  Signature isosurface = Signature("ImplicitModel.isosurface")
                             .positional("model")
                             .keyword_only("isovalue", "0.0")
                             .keyword_only("closed", "False")
                             .returns("Mesh");
  PersistenceSigs saved{"ImplicitModel"};
};

// Built once, on the first call, and shared by the registration and by each later call. C++ makes
// the initialisation of a local static safe between threads.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// ---- engine calls -------------------------------------------------------------------------

// The bytes a dense system may take: 7/10 of the memory free now.
std::optional<std::uint64_t> memory_budget() {
  return memory_budget_bytes();
}

// Raises an engine error with its note after the message: what made a
// system fail and the way on, where print and logging show them.
[[noreturn]] void raise_model_error(const md::ModelError& e) { invalid(e.text()); }

// Fits the readings with the model's parameters; on success the model takes
// the field and the readings, on failure it keeps what it had.
void fit_inputs(PyImplicitModel& self, std::vector<md::Input> inputs,
                const std::optional<std::string>& length_unit) {
  // The budget is read anew for each fit, so it reflects the memory free at that moment and not at
  // construction.
  md::FitSettings settings;
  settings.memory_budget = memory_budget();
  settings.length_unit = length_unit.value_or("");
  const md::ImplicitParams& params = self.params;
  // params and inputs are borrowed while the interpreter lock is released, so neither may change
  // until the call returns. That is why inputs is moved into the model only further down.
  md::ModelResult<md::Fitted> r = run_interruptible(
      [&]() { return md::fit_inputs(params, inputs, settings); });
  if (!r) raise_model_error(r.error());
  // Before the model takes the fit: a warning the filter turns into an
  // error leaves the model as it was.
  if (!r->note().empty()) warn(r->note());
  // A new object replaces the old one instead of being written over it, so a holder of the
  // previous pointer keeps a complete field. Nothing before this line has changed the model.
  self.fitted = std::make_shared<const md::Fitted>(std::move(*r));
  // Stored together with the field, so that the readings that state_of saves are those the current
  // field was fitted to.
  self.inputs = std::move(inputs);
}

// Returns f(0) to f(n - 1) in order, computed in parallel without the interpreter lock. f must
// therefore not touch Python objects and must allow concurrent calls. T must not be bool:
// std::vector<bool> packs its elements into shared words, and parallel writes to neighbours would
// collide.
template <class T, class F>
std::vector<T> evaluate(std::size_t n, F&& f) {
  // Sized before the loop starts, so each task writes to its own elements and no lock or
  // reallocation is needed. With n = 0 the result is an empty vector.
  std::vector<T> out(n);
  run_interruptible([&]() {
    parallel::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
      // The check is made once per range and not per element. A range that starts after an
      // interrupt returns at once and leaves its elements as they were initialised, so out is
      // incomplete in that case.
      if (util::interrupt_requested()) return;
      for (std::size_t i = begin; i < end; ++i) out[i] = f(i);
    });
    // Gives the callable a value to return; the results themselves are written through the
    // reference to out.
    return 0;
  });
  return out;
}

// ---- construction -------------------------------------------------------------------------

void check_params(const md::ImplicitParams& p) {
  // md::check looks at the whole set and returns a message when something is wrong. construct and
  // from_state both come through here, so arguments and saved states meet the same rules.
  if (auto bad = md::check(p)) invalid(*bad);
}

// Starts from the defaults of md::ImplicitParams and overwrites only what was passed. Parameters
// with a real default are tested with given(), so an explicit None goes to the converter and is
// judged there. Those whose default is None are tested with absent(), so None leaves them unset.
PyImplicitModel construct(const Bound& b) {
  PyImplicitModel m;
  md::ImplicitParams& p = m.params;
  if (b.given(0)) p.engine = to_str(b[0], "engine");
  if (b.given(1)) p.kernel = to_str(b[1], "kernel");
  if (!absent(b[2])) {
    // Kept twice on purpose: m.variogram holds the units for the checks on lengths and for saving,
    // while p.variogram holds the bare model that the engine reads. from_state restores the same
    // pair.
    m.variogram = variogram_arg(b[2], "variogram");
    p.variogram = m.variogram->model;
  }
  if (b.given(3)) p.degree = to_unsigned(b[3], "degree");
  if (b.given(4)) p.smoothing = to_float(b[4], "smoothing");
  if (!absent(b[5])) p.rotation = vario::rotation_arg(b[5], "rotation");
  if (!absent(b[6])) p.ratios = vario::ratios_arg(b[6], "ratios");
  // patch=0 and patch=None differ: 0 is stored as a value and asks for one dense system, while
  // None leaves the optional empty and the choice to the engine.
  if (!absent(b[7])) p.patch = to_unsigned(b[7], "patch");
  // Comes last because the check needs the parameters in their final combination, such as an
  // engine together with its variogram.
  check_params(p);
  return m;
}

// Rows of exactly five values: x, y, z and two angles.
std::vector<std::vector<double>> readings_rows(nb::handle obj, std::string_view name) {
  Rows r = rows(obj, name);
  // Every row is checked, not just the first, because readings then indexes r[0] to r[4] without a
  // test. An input without rows passes and adds no readings.
  for (const auto& row : r)
    if (row.size() != 5) invalid(std::string(name) + " must have shape (k, 5)");
  return r;
}

// The readings of one fit call with the frame of their points. They are kept apart from the model
// so that an error in any argument leaves the model as it was.
struct Readings {
  std::vector<md::Input> inputs;
  SampleFrame frame;
};

// The readings of `fit`, and the frame of its points: that of the samples,
// which the boundary points must share, completed by the boundaries'.
Readings readings(const Bound& b) {
  std::optional<double> cutoff;
  if (!absent(b[2])) {
    cutoff = to_float(b[2], "cutoff");
    // A NaN cutoff would make every comparison `v >= cutoff` false and code all samples as -1; an
    // infinite one would put nearly any set of samples on a single side.
    if (!std::isfinite(*cutoff)) invalid("cutoff must be finite");
  }
  const bool has_coords = !absent(b[0]), has_values = !absent(b[1]);
  // One without the other is refused. Leaving out both is allowed here, and the fit then rests on
  // boundaries, planes and lineations alone; whether that is enough is for the engine to say.
  if (has_coords != has_values) invalid("coords and values go together");
  Readings read;
  std::vector<md::Input>& out = read.inputs;
  if (has_coords) {
    read.frame = frame_of(b[0]);
    const std::vector<core::Point3> points = coords_arg(b[0]);
    const std::vector<double> values = finite(column(b[0], b[1], "values"), "values");
    same_length(points.size(), values.size(), "values");
    // distinct_in returns indices into points, and the same index picks the value. Walking the
    // points directly would lose that link whenever some of them are left out.
    for (std::size_t i : distinct_in(points, std::nullopt, std::nullopt)) {
      double v = values[i];
      // The cutoff itself counts as inside: with cutoff 0.5 a value of 0.5 becomes +1 and 0.49
      // becomes -1. The surface is then sought at level 0 between the two codes, whatever the unit
      // of the values was.
      if (cutoff) v = v >= *cutoff ? 1.0 : -1.0;
      out.push_back({points[i], md::ValueReading{v}});
    }
  }
  if (!absent(b[3])) {
    // Compared with the samples' frame before that frame is completed below. Without samples the
    // frame is still empty at this point, and the boundaries then supply both parts of it.
    check_targets(b[3], read.frame, {}, kModelLengths, "boundaries");
    const SampleFrame boundaries = frame_of(b[3]);
    // Only a missing part is filled in, so the samples' own length unit and CRS are never
    // replaced. The two are treated separately: samples with a unit but no CRS keep the unit and
    // take the CRS.
    if (!read.frame.length_unit) read.frame.length_unit = boundaries.length_unit;
    if (!read.frame.crs) read.frame.crs = boundaries.crs;
    for (const core::Point3& p : coords_arg(b[3])) out.push_back({p, md::BoundaryReading{}});
  }
  // The angles are dip and dip_direction, in that order. The rows are plain numbers without a unit
  // or CRS, so no frame is checked and their coordinates are taken to be in the system of the
  // other points.
  if (!absent(b[4]))
    for (const auto& r : readings_rows(b[4], "planes"))
      out.push_back({{r[0], r[1], r[2]}, md::PlaneReading{r[3], r[4]}});
  // The angles are plunge and trend. These readings come last, after samples, boundaries and
  // planes; state_of saves the rows in this order, so a reloaded model is fitted to the same
  // sequence.
  if (!absent(b[5]))
    for (const auto& r : readings_rows(b[5], "lineations"))
      out.push_back({{r[0], r[1], r[2]}, md::LineationReading{r[3], r[4]}});
  return read;
}

// ---- prediction and isosurfaces -------------------------------------------------------------

nb::object predict(PyImplicitModel& self, const Bound& b) {
  // Taken before self.fitted is read and held until the arrays are built, because evaluate
  // releases the interpreter lock and another thread could call fit on the same model meanwhile.
  SharedGuard guard(self.busy);
  const std::shared_ptr<const md::Fitted> fitted = self.fitted;
  // Checked before the targets are converted, so an unfitted model is reported even when the
  // targets would be refused as well.
  if (!fitted) invalid(kNotFitted);
  check_targets_of(self, b[0], "targets");
  const std::vector<core::Point3> targets = search::targets(b[0]);
  const bool gradient = b.given(1) && to_bool(b[1], "gradient");
  const bool variance = b.given(2) && to_bool(b[2], "variance");
  const bool gp = fitted->kind() == md::Fitted::Kind::Gp;
  // Both checks stand before any evaluation, so a refused request costs no computation. Together
  // they also mean that variance and gradient can never both be true below: one needs the gp
  // engine and the other rules it out. The result thus has at most one extra array.
  if (variance && !gp) invalid("only engine=\"gp\" has a variance");
  if (gradient && gp) invalid("engine=\"gp\" has no gradient");
  const md::Fitted& f = *fitted;
  // The values are computed whatever the flags say. The variance or gradient is a second pass over
  // the same targets, so row i of both arrays belongs to target i.
  std::vector<double> values =
      evaluate<double>(targets.size(), [&](std::size_t i) { return f.value(targets[i]); });
  if (variance) {
    std::vector<double> var =
        evaluate<double>(targets.size(), [&](std::size_t i) { return f.variance(targets[i]); });
    return nb::make_tuple(array1(std::move(values)), array1(std::move(var)));
  }
  if (gradient) {
    const std::vector<md::Vec3> grads =
        evaluate<md::Vec3>(targets.size(), [&](std::size_t i) { return f.gradient(targets[i]); });
    // Copies each gradient into a row of three, since array2 takes Rows. The result has one row
    // per target, with the components along x, y and z.
    Rows rows_out;
    rows_out.reserve(grads.size());
    for (const md::Vec3& g : grads) rows_out.push_back({g[0], g[1], g[2]});
    return nb::make_tuple(array1(std::move(values)), array2(rows_out));
  }
  return array1(std::move(values));
}

// Evaluates the field at the block centroids, builds a scalar lattice from those values, extracts
// the level surface in the grid's own axes and then rotates and shifts the vertices into world
// coordinates. Nothing is kept in the model.
nb::object isosurface(PyImplicitModel& self, const Bound& b) {
  const core::BlockModel* model = block_model_of(b[0]);
  if (!model) not_instance(b[0], "BlockModel", "model");
  SharedGuard guard(self.busy);
  const std::shared_ptr<const md::Fitted> fitted = self.fitted;
  if (!fitted) invalid(kNotFitted);
  check_targets_of(self, b[0], "model");
  const double isovalue = b.given(1) ? to_float(b[1], "isovalue") : 0.0;
  const bool closed = b.given(2) && to_bool(b[2], "closed");
  const core::Geometry& g = model->geometry();
  const std::uint64_t cells = g.cells();
  // The lattice needs exactly one value per cell at evenly spaced centroids. A sub-blocked layout
  // does not offer that, so it is refused before any memory is estimated or taken.
  if (std::holds_alternative<core::Subblocked>(model->layout()))
    invalid("isosurface needs a regular or masked BlockModel");
  // Per lattice node at the peak: the field value, the mask flags, the
  // lattice and the copy it may shift off the isovalue (a closed surface
  // adds a border layer). The mesh comes on top.
  double nodes = 1.0;
  // Counted in double, so a huge grid cannot overflow before it is refused. A closed surface adds
  // one node on each side of each axis: 100 x 100 x 50 blocks become 102 x 102 x 52 = 541,008
  // nodes, and at 26 bytes each the estimate is about 14 MB.
  for (int a = 0; a < 3; ++a) nodes *= static_cast<double>(g.count[a]) + (closed ? 2.0 : 0.0);
  check_memory(26.0 * nodes, "isosurface over " + std::to_string(cells) + " blocks",
               "use a coarser or smaller BlockModel");
  // Stays empty for a regular model, so that absence means every cell is present. For a masked one
  // it starts all false, and the cells listed in the layout's index are switched on.
  std::optional<std::vector<bool>> mask;
  if (const auto* masked = std::get_if<core::Masked>(&model->layout())) {
    mask.emplace(cells, false);
    for (std::uint64_t c : masked->index) (*mask)[c] = true;
  }
  const Eigen::Matrix3d frame = g.frame();
  const md::Fitted& f = *fitted;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = evaluate<double>(cells, [&](std::size_t c) {
    // With an open surface an absent cell gets NaN and the field is not evaluated there, which
    // saves the work. A closed surface takes the field's value at absent cells too, and the mask
    // passed to the lattice marks them.
    if (mask && !closed && !(*mask)[c]) return nan;
    // The three halves place the point in the middle of cell c along each axis. The frame is
    // computed once outside the loop and handed in, so the rotation is not rebuilt for every cell.
    return f.value(g.point(frame, c, {0.5, 0.5, 0.5}));
  });
  // std::vector<bool> has no span: copy the flags into plain bools.
  std::unique_ptr<bool[]> flags;
  std::optional<std::span<const bool>> mask_view;
  if (mask) {
    // mask_view only points into this array, so flags has to live until ScalarGrid::blocks has
    // returned; it is released further down, after that call.
    flags = std::make_unique<bool[]>(cells);
    for (std::uint64_t c = 0; c < cells; ++c) flags[c] = (*mask)[c];
    mask_view = std::span<const bool>(flags.get(), cells);
  }
  // isovalue goes in here as well as into the extraction below, because the lattice may shift node
  // values that lie on the level. Both calls have to receive the same number.
  md::ScalarGrid grid =
      unwrap(md::ScalarGrid::blocks(g.size, g.count, values, mask_view, isovalue, closed));
  // Swapping with an empty temporary gives the memory back at once, while clear() would keep the
  // capacity. This matters because the mesh is built next, on top of the lattice.
  std::vector<double>().swap(values);  // the lattice holds its own copy
  flags.reset();
  md::TriMesh tri = run_interruptible([&]() { return md::marching_tetrahedra(grid, isovalue); });
  // The engine returns the coordinates as one flat array with three entries per vertex: vertex 2
  // is read from entries 6, 7 and 8.
  std::vector<core::Point3> vertices(tri.vertices.size() / 3);
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Eigen::Vector3d local(tri.vertices[3 * v], tri.vertices[3 * v + 1], tri.vertices[3 * v + 2]);
    // The vertices are relative to the grid origin and along the grid axes. The rotation has to
    // come first and the origin after it; the other way round, the origin would be rotated too.
    const Eigen::Vector3d w = frame * local;
    vertices[v] = {g.origin[0] + w[0], g.origin[1] + w[1], g.origin[2] + w[2]};
  }
  std::vector<core::Triangle> triangles(tri.triangles.size() / 3);
  // Three vertex indices per triangle, copied in their order. That order carries the side the
  // triangle faces, so swapping two of them would turn the surface around.
  for (std::size_t t = 0; t < triangles.size(); ++t)
    triangles[t] = {tri.triangles[3 * t], tri.triangles[3 * t + 1], tri.triangles[3 * t + 2]};
  core::Mesh mesh = unwrap(core::Mesh::create(std::move(vertices), std::move(triangles)));
  // The vertices were placed with the block model's origin and frame, so the mesh takes the CRS
  // and unit of that model and not those of the fitted points, which may have none.
  mesh.set_crs(model->crs());
  mesh.set_length_unit(model->length_unit());
  return wrap_mesh(std::move(mesh));
}

// Describes the field now held and computes nothing. The keys depend on the kind of field, so a
// caller has to know the engine before reading one of them.
nb::object report(const PyImplicitModel& self) {
  if (!self.fitted) return nb::none();
  const md::Fitted& f = *self.fitted;
  if (f.kind() == md::Fitted::Kind::Rbf) {
    nb::dict d;
    d["solver"] = nb::str(f.rbf()->dense() ? "dense" : "partition of unity");
    d["patches"] = nb::int_(f.rbf()->patches());
    return d;
  }
  // gp() yields null for a field of another kind, so this test serves both as the check on the
  // kind and as the access to the details.
  if (const md::Svgp* gp = f.gp()) {
    nb::dict d;
    d["status"] = nb::str(md::status_text(gp->status()));
    d["iterations"] = nb::int_(gp->iterations());
    d["elbo"] = nb::float_(gp->elbo());
    d["gradient_norm"] = nb::float_(gp->gradient_norm());
    d["inducing"] = nb::int_(gp->inducing_count());
    d["observations"] = nb::int_(gp->observations());
    d["signal_variance"] = nb::float_(gp->signal_variance());
    d["noise_variance"] = nb::float_(gp->noise_variance());
    nb::list scales;
    for (double l : gp->lengthscales()) scales.append(nb::float_(l));
    d["lengthscales"] = scales;
    return d;
  }
  // Reached by a fitted field that is neither of the two kinds above, so None does not by itself
  // prove that the model is unfitted.
  return nb::none();
}

// ---- persistence ---------------------------------------------------------------------------

std::string fields_of(const PyImplicitModel& m) {
  // Writes the parameters and the frame, not the readings, which state_of adds as columns. The
  // names here are the ones from_state asks for; a name changed on one side only would break
  // loading.
  const md::ImplicitParams& p = m.params;
  json::Writer w;
  w.begin_object();
  w.field("engine", p.engine).field("kernel", p.kernel);
  w.key("variogram");
  // Taken from m.variogram and not from p.variogram, because only the former has the units. A unit
  // that is not set is left out of the object, and unit_member reads a missing key as no unit.
  if (m.variogram) {
    w.begin_object();
    variogram::write_fields(w, m.variogram->model);
    if (m.variogram->units.length_unit) w.key("length_unit").string(*m.variogram->units.length_unit);
    if (m.variogram->units.unit) w.key("unit").string(*m.variogram->units.unit);
    w.end_object();
  } else {
    // The key is written even without a variogram, with null as its value; the reader in
    // from_state takes null and a missing key alike as no variogram.
    w.null();
  }
  w.field("degree", p.degree).field("smoothing", p.smoothing);
  w.field("rotation", p.rotation).field("ratios", p.ratios).field("patch", p.patch);
  write_frame(w, m.frame);
  w.end_object();
  return w.take();
}

// The order matters to state_of, which fills the columns by position: 0 to 2 are the coordinates
// and 3 to 7 the five entries of its row array. inputs_from looks the readings up by name, so both
// the order and the names have to hold.
const char* const kColumns[] = {"x", "y", "z", "value", "dip", "dip_direction", "plunge", "trend"};

// Saves the readings instead of the solved field, one row per input. An unfitted model has no
// columns at all, which differs from having columns without rows.
State state_of(const PyImplicitModel& m) {
  std::optional<Columns> cols;
  if (m.fitted) {
    cols.emplace();
    for (const char* name : kColumns) {
      cols->emplace_back(name, std::vector<std::optional<double>>());
      cols->back().second.reserve(m.inputs.size());
    }
    for (const md::Input& in : m.inputs) {
      // Starts with all five entries empty for each input. A boundary reading matches none of the
      // branches and stays that way, and this empty row is how inputs_from recognises a boundary
      // again.
      std::array<std::optional<double>, 5> row{};
      if (const auto* v = std::get_if<md::ValueReading>(&in.reading)) {
        row[0] = v->value;
      } else if (const auto* pl = std::get_if<md::PlaneReading>(&in.reading)) {
        row[1] = pl->dip;
        row[2] = pl->dip_direction;
      } else if (const auto* li = std::get_if<md::LineationReading>(&in.reading)) {
        row[3] = li->plunge;
        row[4] = li->trend;
      }
      for (int a = 0; a < 3; ++a) (*cols)[a].second.push_back(in.point[a]);
      // Empty entries are pushed as well, so every column gains exactly one entry per input and
      // the columns keep the same length.
      for (int k = 0; k < 5; ++k) (*cols)[3 + k].second.push_back(row[k]);
    }
  }
  return fitted_state(kType, fields_of(m), std::move(cols));
}

std::optional<std::string> unit_member(const json::Value& members, std::string_view key) {
  const json::Value* v = members.find(key);
  // A missing key and null both mean no unit. Another type is an error and raises here directly,
  // without going through the result that the surrounding reader returns.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) raise_error(json::invalid_type(*v, "a string"));
  return v->as_string();
}

// The readings of saved columns, each row by which of its columns hold numbers.
std::vector<md::Input> inputs_from(Columns columns) {
  const Found found(std::move(columns));
  const auto& value = found.optional("value");
  const auto& dip = found.optional("dip");
  const auto& dd = found.optional("dip_direction");
  const auto& plunge = found.optional("plunge");
  const auto& trend = found.optional("trend");
  const std::vector<Point> points = found.points();
  std::vector<md::Input> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // One bit per filled column: value 1, dip 2, dip_direction 4, plunge 8, trend 16. A plane has
    // dip and dip_direction, so 2 + 4 = 6; a lineation has plunge and trend, so 8 + 16 = 24; an
    // empty row gives 0 and is a boundary.
    const int pattern = (value[i] ? 1 : 0) | (dip[i] ? 2 : 0) | (dd[i] ? 4 : 0) |
                        (plunge[i] ? 8 : 0) | (trend[i] ? 16 : 0);
    switch (pattern) {
      case 0: out.push_back({points[i], md::BoundaryReading{}}); break;
      case 1: out.push_back({points[i], md::ValueReading{*value[i]}}); break;
      case 6: out.push_back({points[i], md::PlaneReading{*dip[i], *dd[i]}}); break;
      case 24: out.push_back({points[i], md::LineationReading{*plunge[i], *trend[i]}}); break;
      // Also catches half a pair: a row with dip but no dip_direction gives 2 and is refused. The
      // cases above can therefore dereference their optionals without a further test.
      default: invalid("row " + std::to_string(i) + " mixes constraint kinds");
    }
  }
  return out;
}

// Rebuilds a model from its saved parameters and readings. The parameters and the frame are read
// and checked first, and the readings are then fitted again, so an invalid state is refused before
// any solving starts.
PyImplicitModel from_state(std::string_view meta, std::optional<Columns> cols) {
  check_lengths(cols);
  const json::Value members = unwrap(persist::open(kType, meta));
  const bool fitted = fitted_member(members);
  PyImplicitModel m;
  md::ImplicitParams& p = m.params;
  using Absent = json::RecordReader::Absent;
  // fitted_member has already read this key, and it is no parameter of the model, so it is taken
  // out before the record reader goes through the rest.
  const json::Value saved = members.without({"fitted"});
  json::RecordReader reader =
      json::record(saved, std::string(kType))
          .required("engine", p.engine)
          .required("kernel", p.kernel)
          .field("variogram", Absent::Optional,
                 [&m](const json::Value& v) -> json::Expected<void> {
                   // Returning success without setting m.variogram leaves the optional empty, as
                   // for a model constructed without one.
                   if (v.is_null()) return {};
                   if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Variogram"));
                   auto model = variogram::read_embedded(v);
                   if (!model) return std::unexpected(std::move(model).error());
                   VarioUnits units;
                   units.length_unit = unit_member(v, "length_unit");
                   units.unit = unit_member(v, "unit");
                   m.variogram = PyVariogram{std::move(*model), std::move(units)};
                   return {};
                 })
          .required("degree", p.degree)
          .required("smoothing", p.smoothing)
          .optional("rotation", p.rotation)
          .optional("ratios", p.ratios)
          .optional("patch", p.patch)
          .object_only();
  // A file written before the points' frame was kept has none.
  unwrap(read_frame(reader, m.frame).read());
  // Has to come before check_params, which sees only the parameters and would otherwise judge a
  // saved kriging model as having no variogram.
  if (m.variogram) p.variogram = m.variogram->model;
  // Saved state is checked as the constructor checks its arguments, the
  // frame as fit takes a PointSet's and compares it with the variogram's.
  check_params(p);
  if (m.variogram) check_saved_length(m.variogram->units.length_unit);
  check_saved_frame(m.frame, model_lengths(m).length_unit);
  // Loading solves the system again, so it can take as long as the original fit, and it can warn
  // or raise just as fit does. The frame was read above, so the engine gets the same length unit
  // as in the first fit.
  if (fitted && cols) fit_inputs(m, inputs_from(std::move(*cols)), m.frame.length_unit);
  return m;
}

// ---- texts ---------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "ImplicitModel(engine=\"rbf\", *, kernel=\"biharmonic\", variogram=None, degree=1,\n"
    "              smoothing=0.0, rotation=None, ratios=None, patch=None)\n--\n\n"
    "A scalar field fitted to samples, boundary picks, planes and lineations,\n"
    "whose level sets model geological surfaces.\n"
    "\n"
    "engine : \"rbf\" (radial basis functions), \"kriging\" (dual kriging with\n"
    "    gradients; needs `variogram`) or \"gp\" (sparse variational Gaussian\n"
    "    process that learns its ranges: along the axes of `rotation`, or\n"
    "    without one along x, y and z, and for samples of a drill section or a\n"
    "    single hole along its own axes, its longest spread first, so that the\n"
    "    fit does not hang on the section's azimuth). gp smooths: where its\n"
    "    learned ranges and noise cannot follow the samples it puts them on the\n"
    "    wrong side of 0, while its report's status says only how its learning\n"
    "    stopped (\"converged\"). A fit that leaves a twentieth or more of the\n"
    "    samples above or below 0 there warns, with the counts of each and the\n"
    "    first samples, and names engine=\"rbf\" (on smooth surfaces drilled by\n"
    "    4 to 256 holes gp lost at most 2% of a code). On Copper Creek's pqd\n"
    "    and Tom Zone's TSGF and TSBF units (holes coded +1/-1, contacts\n"
    "    between), whole, on every second hole and on every third sample, gp\n"
    "    warned on 8 of the 9 sets, having lost 6.6 to 95% of the samples\n"
    "    inside, and on 14 of 14 real pqd sections of 3 to 5 holes (38 to 100%\n"
    "    of a code); the default rbf fit kept every sample, at it and half a\n"
    "    metre off. Of the samples of held-out holes (each fifth in turn) it\n"
    "    put a mean of the two codes' shares of 15 to 42% on the wrong side,\n"
    "    against gp's 19 to 48% (on the sections, each hole in turn, 48.1%\n"
    "    against 48.4%); counted together, fewer on TSGF and TSBF and more on\n"
    "    pqd (33 to 36% against 31 to 33%), where gp's count is low because it\n"
    "    classifies 85 to 89% of the held-out samples inside as outside.\n"
    "kernel : \"biharmonic\" (r), \"triharmonic\" (r^3) or \"thin-plate\" (r^2 ln r);\n"
    "    rbf only. Planes and lineations need \"triharmonic\", the only smooth\n"
    "    kernel, and samples whose values vary smoothly across the surface,\n"
    "    such as a signed distance to it: a field held flat along a plane\n"
    "    beside a step of +1/-1 codes puts much of the volume on the wrong\n"
    "    side. On a surface folded 25 m up and down every 440 to 570 m,\n"
    "    drilled by 9 or 25 vertical holes on a square grid (samples every 4 m,\n"
    "    one contact each; the grid laid at three places, each 100 m east and\n"
    "    north of the last), the true planes at the contacts took the share of\n"
    "    the volume on the wrong side (out to an eighth of the grid's width\n"
    "    beyond it), with holes 80 to 160 m apart, from 0.7-2.5% to 8.8-27% with\n"
    "    +1/-1 codes and from 0.2-2.2% to 0.1-0.7% with signed distances in\n"
    "    metres; with holes 200 to 400 m apart, from 3.5-6.3% to 29-48% with\n"
    "    codes and from 3.3-6.9% to 1.6-5.1% with distances (alike with every\n"
    "    coordinate moved by one unit in its last digit, and on other\n"
    "    processors' kernels). On samples coded +1/-1 the r^3 field swings far\n"
    "    beyond the codes between holes and classifies unseen holes worse: on\n"
    "    two units of real holes, each fifth of the holes held out in turn, 924\n"
    "    and 1251 of 5097 held-out samples fell on the wrong side, against 657\n"
    "    and 877 with \"biharmonic\" (SciPy's cubic RBFInterpolator on the 400\n"
    "    nearest: 1336 and 1547).\n"
    "    Use it for structural data with such values, \"biharmonic\" for\n"
    "    codes alone.\n"
    "degree : drift degree, 0 constant or 1 linear. A linear drift across a\n"
    "    drill section, a fence or a single hole (holes that run within one\n"
    "    plane, or along one line, and leave it only by their strays) is set by\n"
    "    those strays, and a fit it carries far across is refused, naming\n"
    "    degree=0 once tried (see fit). With degree=0 the field beside the\n"
    "    section follows its nearest samples and levels off away from them: on\n"
    "    240 real lines of 3 to 8 holes within 12.5 or 25 m of a vertical\n"
    "    plane, with and without their contacts, it kept the codes of 0.52 to\n"
    "    0.93 (median 0.75; tenth to ninetieth percentile) of the samples of\n"
    "    the other holes 12.5 to 62.5 m off the plane, where the majority code\n"
    "    of those samples is 0.58 to 0.94 (median 0.82) of them. Holes off the\n"
    "    section determine the drift across it. An anisotropy whose major axis\n"
    "    lies across the section carries the section's own pattern across it,\n"
    "    which those holes did not bear out: with rotation=(the azimuth of the\n"
    "    plane's normal, 0, 0), ratios=(0.2, 0.2) and degree=0, 0.48 to 0.93\n"
    "    (median 0.71).\n"
    "smoothing : ridge of the samples relative to their spread (rbf only), in\n"
    "    coordinates scaled to the data's half-extent (half the longest side\n"
    "    of their box). A smoothing s averages samples closer than about s\n"
    "    (biharmonic), 5 sqrt(s) (triharmonic) or sqrt(s)/3 (thin-plate) of\n"
    "    the half-extent, as measured on real holes: s=1e-6 smooths over\n"
    "    about 1 mm, 5 m and 0.3 m of a model 2 km across. A system that\n"
    "    double precision cannot solve is refused with what made it fail and\n"
    "    a way on the library has tried and found to keep every sample on its\n"
    "    side: the default fit in local systems, a constant drift, or a\n"
    "    smoothing sized to the samples' spacing.\n"
    "rotation, ratios : azimuth, dip, rake and the semi-major/major and\n"
    "    minor/major range ratios of the anisotropy.\n"
    "patch : rows per local system of the rbf partition of unity; 0 solves one\n"
    "    dense system. None solves densely up to 2000 rows (a plane counts two,\n"
    "    a lineation one), and above that, or when that system is beyond double\n"
    "    precision, in local systems of 400 rows blended into one field. A local\n"
    "    system whose rows lie along one hole takes in rows of other holes until\n"
    "    they spread across it by a tenth of its length (less where the whole\n"
    "    set is flatter, and no more rows than it holds unless an axis is left\n"
    "    near singular). Cells about the same rows share one system, solved\n"
    "    once. One that fails is rebuilt from smaller ones, and keeps a drift\n"
    "    along the hole only where the other holes lie too far for\n"
    "    double precision. A sample much closer to a contact than the samples'\n"
    "    usual spacing (the values' half-range over less than half of it: a\n"
    "    contact half a millimetre from a sample) is a step that \"triharmonic\"\n"
    "    and \"thin-plate\" honour exactly only by swinging far beyond the\n"
    "    values around it, in a system beyond double precision. The\n"
    "    \"triharmonic\" default smooths such samples, in its one system up to\n"
    "    2000 rows (in local systems where that fails) and in each local\n"
    "    system above, as the local systems of \"thin-plate\" do: over the\n"
    "    spacing (or over half the stretch their code holds between contacts,\n"
    "    where that is less), each\n"
    "    the more the closer its contact: from none at half the spacing to the\n"
    "    full amount at a quarter. Where that moves one off its side, less\n"
    "    smoothing is mixed in, as much as keeps each such sample a ten\n"
    "    thousandth of its value (down to 2^-8 of the spacing); a system double\n"
    "    precision still leaves beyond its rows is solved again in extended\n"
    "    precision. A level of smoothing counts as far as its solve surely\n"
    "    holds its rows, fading out before rounding may decide whether it\n"
    "    passes. No choice switches at a threshold, so a change in the last\n"
    "    digit of every input, or another processor's BLAS, moves the field by\n"
    "    rounding alone: by at most 2e-4 of its largest value within 10 m of\n"
    "    the samples of the Tom Zone and Copper Creek units, whole and on every\n"
    "    second and third sample, with every contact, every second or third\n"
    "    one, or none, for every kernel. A warning names the\n"
    "    samples smoothing moved (by more than 1e-3 of the values' scale) and\n"
    "    how much of their values the field keeps at them, and any swing beyond\n"
    "    100 times the values' half-range the field still makes near such a\n"
    "    sample, with its distance from it. The way on it names, without planes\n"
    "    or lineations, is kernel=\"biharmonic\", which follows such steps of\n"
    "    real holes exactly, smoothing none. It also names a local system\n"
    "    whose drift was kept along a hole, at one of its rows. Each local system\n"
    "    honours every other sample in its ball, so the blend and one dense\n"
    "    system agree near the data. On real holes with \"biharmonic\": the\n"
    "    same side of the surface at every point within 2 m of a sample, at 99\n"
    "    to 100% of points within 20 m and at 93 to 99% at 50 to 200 m, where\n"
    "    each local drift extrapolates on its own; with \"thin-plate\", which\n"
    "    smooths samples beside contacts in local systems only, 99.7% within\n"
    "    2 m, 98% within 20 m and 90% at 50 to 200 m; where patch=0 fits,\n"
    "    compare the two there. The r^3 fields part sooner: 96% within 20 m and\n"
    "    80% at 50 to 200 m, on holes without contacts; with contacts\n"
    "    millimetres from samples the one dense r^3 system is beyond double\n"
    "    precision, so there is none to compare with.";

}  // namespace

// Each method takes raw args and kwargs and binds them with its own Signature, so the errors for
// wrong arguments come from one place. The lambdas only bind and guard; the work is done by the
// functions above.
void bind_implicit(nb::module_& m) {
  auto cls = add_class<PyImplicitModel>(m, "ImplicitModel", kClassDoc);
  cls.def(
      "__init__",
      [](PyImplicitModel* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().init.bind(args, kwargs);
        // nanobind passes memory that holds no object yet, hence the placement new. construct runs
        // to its end first, so when it raises, no half-built model is left in that memory.
        new (self) PyImplicitModel(construct(b));
      },
      nb::sig(sig_text(sigs().init)));
  // Takes the handle of self and not a C++ reference, because fit returns the very Python object
  // it was called on, which allows model.fit(...).predict(...).
  cls.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        PyImplicitModel& self = nb::cast<PyImplicitModel&>(self_obj);
        Bound b = sigs().fit.bind(args, kwargs);
        // Taken before the arguments are read and held until the frame has been stored, so no
        // other guarded call can see the new field next to the old frame.
        BusyGuard guard(self.busy);
        Readings read = readings(b);
        // The kriging engine reads its ranges in the points' unit.
        check_samples_length(model_lengths(self).length_unit, read.frame.length_unit);
        fit_inputs(self, std::move(read.inputs), read.frame.length_unit);
        // Comes after fit_inputs, which raises on failure. A refused fit thus leaves the old frame
        // in place beside the old field.
        self.frame = std::move(read.frame);
        // Borrowing adds a reference to the existing object, so the caller receives the same model
        // and not a copy of it.
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(sigs().fit)),
      "Fits the field and returns the model.\n"
      "\n"
      "coords, values : samples (values coded +1/-1 about `cutoff` when given);\n"
      "boundaries : points on the surface (level 0);\n"
      "planes : rows x, y, z, dip, dip_direction; lineations : rows x, y, z,\n"
      "plunge, trend (the field is flat along them).\n"
      "\n"
      "A unit thin beside the holes' spacing, coded +1 inside and -1 outside,\n"
      "comes out as pods around the holes: of a unit 4 m thick drilled on\n"
      "grids 100 and 200 m apart, none midway between the holes lay inside\n"
      "the field, whatever the kernel. Model its top and its base as one\n"
      "surface each, samples valued by their signed distance to it (depth\n"
      "below the top, height above the base), and take the unit where both\n"
      "fields are positive: all of it there (14 to 18% with +1/-1 codes for\n"
      "each surface).\n"
      "\n"
      "Boundaries, planes and lineations all ask for a field of 0, which the\n"
      "zero field meets everywhere: without samples valued off 0 (+1/-1\n"
      "codes, or a signed distance to the contact) there is no surface, and\n"
      "the fit is refused. So is a fit whose samples all ask for one value\n"
      "(all on one side of `cutoff`, say) with no boundaries: the constant\n"
      "field meets them and has no surface at any level.\n"
      "\n"
      "With engine=\"kriging\", points in another length unit than the\n"
      "variogram are refused.\n"
      "\n"
      "A linear drift (degree=1) is free across samples and boundary picks that\n"
      "lie on one line or in one plane, unless orientations leave it; within\n"
      "1e-5 of their extent of it (the survey noise of a long hole) such a\n"
      "drift is refused outright. Across a drill section, a fence or a single\n"
      "hole (holes that run within one plane, or along one line, and leave it\n"
      "only by their strays: their curves, or steep holes crossing a narrow\n"
      "window about it) it is set by those strays: where they follow the depth\n"
      "along the holes they stand in for the depth at which the code changes,\n"
      "and the drift puts one code on each side of the section. The rows are\n"
      "such a section when most of them are samples of holes (each with its\n"
      "nearest samples along one line through it; pieces of a hole sampled in\n"
      "stretches are one hole, holes whose collars touch are one pad), the\n"
      "plane those holes' lines lie nearest holds them (most leave it over\n"
      "their length by at most the spacing of the holes in it, crossing it at\n"
      "60 degrees or less), the rows leave it by less than one and a half times\n"
      "that spacing, measured between pads (lone samples, one midpoint a hole,\n"
      "by less than their own spacing), they are not three holes at the corners\n"
      "of a triangle (the third off the line of the other two by more than half\n"
      "its distance along it), and their offsets from the plane do not explain\n"
      "their values (half of what a linear fit along the plane leaves of them,\n"
      "beyond what chance gives among as many rows). Flat-lying units, which\n"
      "holes cross at their dip or give one sample each, groups of holes\n"
      "drilled over volumes, however far apart, and triangles of holes keep the\n"
      "drift: there it is what the data say. Across a section the fitted field\n"
      "decides: one extent across, it must stay within 3 times the values'\n"
      "half-range of their middle. On 95 random sections of 3 to 8 holes coded\n"
      "+1/-1 about a contact dipping in the section, fields that kept fewer\n"
      "than 0.9 of the codes 50 m either side reached 1.9 to 1e4 times the\n"
      "half-range one extent across (median 22), those that kept them 0.8 to 9\n"
      "(median 1.9); fields fitted to noise reach 16 to 2.4e5. Of 240 real\n"
      "lines of 3 to 8 holes within 12.5 or 25 m of a vertical plane, the\n"
      "default fit refuses 181 and keeps 59, of which 8 (4 with the lines'\n"
      "contacts) put one code on each side 50 m off the plane; the triharmonic\n"
      "kernel refuses 208 and keeps 32, of which 8 (6 of 28 with contacts) do\n"
      "so (bench/probe_sections.py). Engines \"rbf\" and \"kriging\" refuse such a\n"
      "drift (\"insufficient data: a linear drift across a drill section is set\n"
      "by its holes' curves\"), naming a constant drift (degree=0) once tried\n"
      "and found to keep every sample on its side; kriging, whose constant\n"
      "drift a smooth covariance swings far between close samples, names\n"
      "spherical structures of the same ranges with it where they serve, and\n"
      "otherwise says what it tried. See degree for what the constant drift\n"
      "keeps and what else to give. \"gp\", whose trend follows those points\n"
      "alone, fits them a constant trend, as it does fewer than 8 of them, and\n"
      "starts its range across the section as along its longest spread, as it\n"
      "does along x, y or z on any set whose extent there is under 5e-2 of the\n"
      "longest. Its judgement fades across each of these thresholds rather than\n"
      "switching at it: the trend's slope, the turn of its frame and its\n"
      "starting ranges move with how far the rows are past them, so that\n"
      "rounding never switches its field.");
  // Binds the arguments here and leaves the rest to predict, which takes the guard itself. The
  // lock on the model is therefore not held while the arguments are being bound.
  cls.def(
      "predict",
      [](PyImplicitModel& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().predict.bind(args, kwargs);
        return predict(self, b);
      },
      nb::sig(sig_text(sigs().predict)),
      "The field at `targets`; with gradient=True also the (n, 3) gradients,\n"
      "with variance=True (engine \"gp\") also the variances.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "targets : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
      "    The points, or the block centroids, where the field is evaluated\n"
      "    (z = 0 for two columns). Targets in another length unit or CRS than\n"
      "    the fitted points are refused: convert them with `to_length_unit`\n"
      "    or `to_crs` first.\n"
      "gradient : bool, default False\n"
      "    Also return the gradients (not with engine \"gp\").\n"
      "variance : bool, default False\n"
      "    Also return the variances (engine \"gp\" only).\n"
      "\n"
      "Raises\n"
      "------\n"
      "InvalidInput\n"
      "    Before `fit`, for targets in another length unit or CRS, and for a\n"
      "    gradient or variance the engine does not have.");
  // As with predict, the guard is taken inside the function that is called, after it has made sure
  // that the argument is a BlockModel.
  cls.def(
      "isosurface",
      [](PyImplicitModel& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().isosurface.bind(args, kwargs);
        return isosurface(self, b);
      },
      nb::sig(sig_text(sigs().isosurface)),
      "The surface where the field, sampled at the centroids of the block\n"
      "model, equals `isovalue`, as a Mesh facing away from higher values.\n"
      "With closed=True the surface is capped at the edge of the model (and of\n"
      "its mask).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "model : BlockModel\n"
      "    A regular or masked block model (not sub-blocked), whose block\n"
      "    centroids are the targets. A model in another length unit or CRS\n"
      "    than the fitted points is refused: convert it with `to_length_unit`\n"
      "    or `to_crs` first. The mesh takes its CRS and length unit.\n"
      "isovalue : float, default 0.0\n"
      "    The level of the surface.\n"
      "closed : bool, default False\n"
      "    Cap the surface at the edge of the model and of its mask.\n"
      "\n"
      "Raises\n"
      "------\n"
      "InvalidInput\n"
      "    Before `fit`, for a model in another length unit or CRS, and for a\n"
      "    sub-blocked model.");
  // A read-only property: the dict is built anew on each access, so changing it does not affect
  // the model.
  cls.def_prop_ro(
      "report", [](const PyImplicitModel& self) { return report(self); },
      "How the field was solved, as a dict; None before a fit. With engine\n"
      "\"gp\", \"status\" says how the learning of its ranges stopped, not how\n"
      "the field fits: a fit that leaves samples on the wrong side of 0 warns\n"
      "(see the class help).",
      nb::sig("def report(self, /) -> dict | None"));
  // Names only the engine, quoted and escaped by util::quoted. Other parameters are left out, so
  // this text does not rebuild the model.
  cls.def("__repr__", [](const PyImplicitModel& self) {
    return "ImplicitModel(engine=" + util::quoted(self.params.engine) + ")";
  });
  // Registers saving and loading for the class, with state_of to produce the state and from_state
  // to rebuild a model from it. A new parameter has to be added to fields_of and from_state
  // together, or it is lost on the way.
  def_persistence<true>(
      cls, sigs().saved, kArraysToParquetDoc, state_of, from_state);
}

}  // namespace gralven::py

namespace gralven::py {

namespace {

// The partition of unity a model was fitted with, for the hooks below.
const md::PartitionRbf& partition_of(const PyImplicitModel& self) {
  // Any of three steps can come up empty: no fit yet, a field of another engine, or an rbf field
  // solved as one dense system. All end in the same error. The reference returned points into the
  // fitted field and is valid only as long as that field lives.
  const md::RbfField* field = self.fitted ? self.fitted->rbf() : nullptr;
  const md::PartitionRbf* part = field ? field->partition() : nullptr;
  if (!part) invalid("not a partition-of-unity fit");
  return *part;
}

}  // namespace

void bind_testing_modeling(nb::module_& t) {
  // The local systems of a partition-of-unity fit behind the field at each
  // point: one list per point of (patch, weight, value); and per patch its
  // centre and radius in world units, its rows and how it was built.
  t.def("implicit_blend", [](const PyImplicitModel& self, const Rows& points) {
    const md::PartitionRbf& part = partition_of(self);
    nb::list out;
    for (const auto& row : points) {
      // at() checks the index, so a row with fewer than three numbers raises instead of reading
      // past its end. Entries beyond the third are ignored.
      const md::Vec3 p{row.at(0), row.at(1), row.at(2)};
      nb::list here;
      // Pairs the weight of each local system at p with the value that system gives there on its
      // own, so a test can blend the values itself. A point without weights gets an empty list,
      // which keeps out aligned with points.
      for (const md::PatchWeight& w : part.weights(p))
        here.append(nb::make_tuple(w.patch, w.weight, part.patch(w.patch).rbf.value(p)));
      out.append(here);
    }
    return out;
  });
  t.def("implicit_patches", [](const PyImplicitModel& self) {
    const md::PartitionRbf& part = partition_of(self);
    // Indexed by the numeric value of a patch's origin below, so the order has to follow that
    // enumeration. An enumerator added there needs a name here, or the index would run past the
    // end.
    static constexpr const char* kOrigins[] = {"own", "children", "fewer", "along", "relaxed"};
    nb::list out;
    for (std::size_t i = 0; i < part.patches(); ++i) {
      const md::Patch& p = part.patch(i);
      // The patches are stored in the scaled coordinates of the fit. The centre goes back through
      // world(), and the radius, being a length, only needs the factor scale().
      const md::Vec3 c = part.world(p.centre);
      nb::dict d;
      d["centre"] = nb::make_tuple(c[0], c[1], c[2]);
      d["radius"] = p.radius * part.scale();
      d["rows"] = p.rbf.rows();
      d["origin"] = kOrigins[static_cast<int>(p.origin)];
      d["grown"] = p.grown;
      nb::list smoothed;
      for (std::uint32_t i : p.smoothed) smoothed.append(i);
      d["smoothed"] = smoothed;
      out.append(d);
    }
    return out;
  });
}

}  // namespace gralven::py
