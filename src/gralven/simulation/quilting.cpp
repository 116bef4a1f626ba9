/*
 * Simulates values on a lattice by pasting patches copied from a training image, one grid patch at
 * a time. Quilting::make checks the parameters, turns the image into floats and places the hard
 * data; with_soft and with_secondary take that object by value, add one further source of
 * information and hand it back. simulate then calls paste for the patch indices in ascending
 * order, and each call reads what earlier ones left in the shared cell array and draws from the
 * same random stream, so the order of patches is part of the result. Within paste, the mismatch
 * costs pick a position in the image and a cut decides which already filled cells give way to the
 * new patch.
 */
#include "gralven/simulation/quilting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "gralven/simulation/quilting_cuts.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::simulation::quilting {

namespace {

// Marks a cell without a value. Test for it with std::isnan, because NaN compares unequal even to
// itself.
constexpr float kEmpty = std::numeric_limits<float>::quiet_NaN();

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

Dims3 dims_of(const std::array<std::uint64_t, 3>& d) { return {d[0], d[1], d[2]}; }

// 1/(max - min), or 0 when the range is not above 0.
double scale_of(double min, double max) {
  const double range = max - min;
  // A constant image (min = max) gets 0 instead of a division by zero, and a NaN range fails the
  // comparison and gets 0 as well.
  return range > 0.0 ? 1.0 / range : 0.0;
}

// The image's cells as f32, NaN where a cell holds nothing.
std::vector<float> cells_as_f32(const TrainingImage& image) {
  // A continuous image returns its floats as they are; any other image must hold codes, since
  // codes() is dereferenced without a test.
  if (const TrainingFloats* values = image.values()) return *values;
  const TrainingCodes& codes = *image.codes();
  std::vector<float> out(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i)
    out[i] = codes[i] == kNoCode ? kEmpty : static_cast<float>(codes[i]);
  return out;
}

std::string list_text(std::span<const double> row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_repr_number(out, row[i]);
  }
  return out + "]";
}

// One (cost, position) kept by the choice.
struct Candidate {
  double cost;
  // Counts patch positions within the training image, not image cells; paste unravels it with
  // position_dims.
  std::uint64_t position;
};

}  // namespace

SimResult<Quilting> Quilting::make(const TrainingImage& image, const Lattice& targets,
                                   std::span<const std::array<double, 4>> data,
                                   const QuiltingParams& params) {
  GRALVEN_TRY(params.validate());
  const Dims3 ti = dims_of(image.dims);
  const core::Geometry& geometry = targets.geometry();
  const Dims3 target = dims_of(geometry.count);

  Quilting q(targets);
  q.image = cells_as_f32(image);
  q.grid = PatchGrid::make(params.patch_size, params.overlap, ti, target);
  q.valid = valid_positions(q.image, ti, q.grid.patch);
  // paste draws from the valid positions without testing that there are any, so an image with none
  // has to be refused here.
  if (std::find(q.valid.begin(), q.valid.end(), true) == q.valid.end())
    return std::unexpected(no_valid_position(q.grid.patch));

  // One entry per grid cell: 0 is not a node, 1 is a node to simulate, 2 is a node fixed by a hard
  // datum. Without a list of active cells every cell starts as 1.
  q.state.assign(geometry.cells(), targets.cells() ? 0 : 1);
  if (const auto& active = targets.cells())
    for (std::uint64_t cell : *active) q.state[cell] = 1;

  q.categorical = image.is_categorical();
  q.n_classes = q.categorical ? image.proportions.size() : 0;
  for (const auto& [x, y, z, v] : data) {
    // Checked before locating, so that a bad datum fails wherever it lies.
    if (q.categorical) {
      // The negated comparison also rejects NaN and infinities, whose difference from their own
      // truncation is NaN. With 3 classes, 2 passes while 2.5, -1 and 3 fail.
      if (!(v - std::trunc(v) == 0.0) || v < 0.0 || v >= static_cast<double>(q.n_classes)) {
        const std::size_t last = q.n_classes > 0 ? q.n_classes - 1 : 0;
        return std::unexpected(invalid("hard datum " + util::message_number(v) +
                                       " is not a code of the training image (0 to " +
                                       std::to_string(last) + ")"));
      }
    } else if (!std::isfinite(v)) {
      return std::unexpected(invalid("hard datum " + util::message_number(v) + " is not finite"));
    }
    const auto at = geometry.locate(core::Point3{x, y, z});
    if (!at) continue;
    std::size_t node = at->cell;
    // With an active list, a node's number is its rank in that list, so the binary search needs
    // the list ascending. For active cells {4, 7, 9}, a datum in cell 7 becomes node 1 and one in
    // cell 8 is skipped.
    if (const auto& active = targets.cells()) {
      const auto it = std::lower_bound(active->begin(), active->end(), at->cell);
      if (it == active->end() || *it != at->cell) continue;
      node = static_cast<std::size_t>(it - active->begin());
    }
    if (q.state[at->cell] != 1) continue;  // an earlier datum took the cell
    // Besides turning later data away from this cell, the 2 keeps paste from ever overwriting it.
    q.state[at->cell] = 2;
    q.hard.push_back({at->cell, node, v});
  }
  // No cell occurs twice in the list by now. The input order therefore only decides which datum
  // wins a shared cell, not how the list is ordered.
  std::stable_sort(q.hard.begin(), q.hard.end(),
                   [](const Hard& a, const Hard& b) { return a.cell < b.cell; });

  q.scale = q.categorical ? 0.0 : scale_of(image.min, image.max);
  q.ti_dims = ti;
  q.n_best = params.n_best;
  q.data_weight = params.data_weight;
  q.soft_weight = params.soft_weight;
  q.secondary_weight = params.secondary_weight;
  return q;
}

SimResult<Quilting> Quilting::with_soft(Quilting q,
                                        std::span<const std::optional<std::vector<double>>> rows) {
  if (!q.categorical) return std::unexpected(invalid("soft probabilities need a categorical training image"));
  const std::size_t nodes = q.lattice.len();
  if (rows.size() != nodes)
    return std::unexpected(invalid(std::to_string(rows.size()) + " rows of soft probabilities for " +
                                   std::to_string(nodes) + " nodes"));
  const std::size_t k = q.n_classes;
  // Indexed [class][grid cell], not by node, so that paste can cut boxes from it as it does from
  // the other cell arrays. Cells of nodes without a row stay NaN.
  std::vector<std::vector<float>> soft(k, std::vector<float>(q.state.size(), kEmpty));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) continue;
    const std::vector<double>& row = *rows[i];
    double s = -0.0;
    bool ok = row.size() == k;
    for (double p : row) {
      s += p;
      ok = ok && std::isfinite(p) && p >= 0.0;
    }
    // The sum test refuses a row of zeros, which could not be normalised, and an empty row, whose
    // sum stays at -0.0.
    if (!ok || !(s > 0.0))
      return std::unexpected(invalid("soft probabilities at node " + std::to_string(i) + " are " +
                                     list_text(row) + "; give " + std::to_string(k) +
                                     ", finite, at least 0 and not all 0"));
    const std::uint64_t cell = q.lattice.cell(i);
    // Rows need not sum to 1: {1, 3} is stored as 0.25 and 0.75.
    for (std::size_t c = 0; c < k; ++c) soft[c][cell] = static_cast<float>(row[c] / s);
  }
  q.soft = std::move(soft);
  return q;
}

SimResult<Quilting> Quilting::with_secondary(Quilting q, const TrainingImage& image,
                                             std::span<const std::optional<double>> values) {
  if (image.is_categorical())
    return std::unexpected(invalid("the secondary training image must be continuous"));
  const Dims3 dims = dims_of(image.dims);
  // The secondary image must match the training image cell for cell, because one patch position
  // addresses both.
  if (dims != q.ti_dims)
    return std::unexpected(invalid("the secondary training image has " + dims_text(dims) +
                                   " cells, the training image " + dims_text(q.ti_dims)));
  const std::size_t nodes = q.lattice.len();
  if (values.size() != nodes)
    return std::unexpected(invalid(std::to_string(values.size()) + " secondary values for " +
                                   std::to_string(nodes) + " nodes"));
  Secondary secondary;
  secondary.values.assign(q.state.size(), kEmpty);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const double u = *values[i];
    const float f = static_cast<float>(u);
    // Both forms are tested because a finite double such as 1e39 lies beyond the range of a float.
    if (!std::isfinite(u) || !std::isfinite(f))
      return std::unexpected(invalid("secondary value " + util::message_number(u) + " at node " +
                                     std::to_string(i) + " is not finite"));
    secondary.values[q.lattice.cell(i)] = f;
  }
  // The categorical case was refused above, which is what allows values() to be dereferenced here.
  secondary.image = *image.values();
  secondary.scale = scale_of(image.min, image.max);
  q.secondary = std::move(secondary);
  return q;
}

// The training image comes first and the secondary image, if set, second. fft and costs both take
// their list from here, so they agree on which index means which image.
std::vector<CostSource> Quilting::cost_sources() const {
  std::vector<CostSource> sources{{image, categorical}};
  if (secondary) sources.push_back({secondary->image, false});
  return sources;
}

const CostFft& Quilting::fft() const {
  const std::vector<CostSource> sources = cost_sources();
  return fft_.get(sources, ti_dims, grid.patch);
}

std::vector<double> Quilting::costs(std::span<const Term> terms,
                                    std::span<const std::size_t> sources,
                                    CostScratch& scratch) const {
  const std::vector<CostSource> images = cost_sources();
  CostContext context;
  context.image_dims = ti_dims;
  context.patch_dims = grid.patch;
  context.sources = images;
  context.n_classes = n_classes;
  // The context holds only a pointer to the member, so it must not outlive this object; here it
  // ends with the call.
  context.valid = &valid;
  context.n_best = n_best;
  return quilting_costs(context, fft_, terms, sources, scratch);
}

// Finds the cut for a patch with thickness along all three axes. The patch is wrapped in a shell
// one cell wide, so that the cut also sees the filled cells just outside it, and the mask is then
// read back for the patch cells alone.
std::vector<bool> Quilting::surface(std::span<const float> current,
                                    std::span<const std::uint8_t> kinds,
                                    std::span<const double> errors, const Dims3& patch,
                                    const std::array<std::int64_t, 3>& origin,
                                    const Dims3& target) {
  const Dims3 shell{patch[0] + 2, patch[1] + 2, patch[2] + 2};
  // The shell starts one cell before the patch, which is -1 for a patch at the grid's low edge;
  // hence the signed origin.
  const std::vector<float> around =
      cells_in_box(shell, {origin[0] - 1, origin[1] - 1, origin[2] - 1}, target, current, kEmpty);
  std::vector<Side> sides(around.size());
  std::vector<double> e(around.size(), 0.0);
  for (std::size_t i = 0; i < around.size(); ++i)
    sides[i] = std::isnan(around[i]) ? Side::Void : Side::Old;
  // Maps patch cell j to its index in the shell, shifted by one along each axis. For a 4 x 4 x 4
  // patch the shell is 6 x 6 x 6, and j = 0 lands at 1 + 6 * (1 + 6 * 1) = 43.
  const auto shell_cell = [&](std::uint64_t j) {
    const Dims3 c = ijk_of(j, patch[0], patch[1]);
    return (c[0] + 1) + shell[0] * ((c[1] + 1) + shell[1] * (c[2] + 1));
  };
  const std::uint64_t n = cell_count(patch);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t s = shell_cell(j);
    // Overrides the Old or Void set above for the cells of the patch itself: filled ones are
    // contested, empty nodes can only come from the new patch, and the rest take no part.
    sides[s] = !std::isnan(around[s]) ? Side::Overlap : kinds[j] == 1 ? Side::New : Side::Void;
    e[s] = errors[j];
  }
  const std::vector<bool> cut = surface_cut(sides, e, {shell[0], shell[1], shell[2]});
  std::vector<bool> mask(n);
  for (std::uint64_t j = 0; j < n; ++j) mask[j] = cut[shell_cell(j)];
  return mask;
}

// Fills one patch of the grid in `current`: gathers what is known inside its box, costs the image
// positions against it, picks one of the cheapest at random and copies it in behind a seam.
void Quilting::paste(std::uint64_t index, std::vector<float>& current, random::ChaCha12& rng,
                     CostScratch& scratch) const {
  const Dims3& p = grid.patch;
  const Dims3 target = dims_of(lattice.geometry().count);
  const Dims3 g = ijk_of(index, grid.count[0], grid.count[1]);
  const Dims3 o = grid.origin(g);
  const std::array<std::int64_t, 3> origin{static_cast<std::int64_t>(o[0]),
                                           static_cast<std::int64_t>(o[1]),
                                           static_cast<std::int64_t>(o[2])};
  const std::vector<float> held = cells_in_box(p, origin, target, current, kEmpty);
  const std::vector<std::uint8_t> kinds = cells_in_box(p, origin, target, state, std::uint8_t{0});
  bool open = false;
  for (std::size_t j = 0; j < held.size() && !open; ++j) open = kinds[j] == 1 && std::isnan(held[j]);
  // A patch with no empty node left is skipped before any draw, so it does not advance the random
  // stream.
  if (!open) return;

  // Costs of every position of the training image.
  std::optional<std::vector<float>> secondary_box;
  if (secondary)
    secondary_box = cells_in_box(p, origin, target, secondary->values, kEmpty);
  std::vector<std::vector<float>> soft_boxes;
  if (soft) {
    soft_boxes.reserve(soft->size());
    for (const std::vector<float>& code : *soft)
      soft_boxes.push_back(cells_in_box(p, origin, target, code, kEmpty));
  }
  TermSettings settings;
  settings.image = image;
  settings.scale = scale;
  settings.categorical = categorical;
  settings.data_weight = data_weight;
  settings.soft_weight = soft_weight;
  settings.secondary_weight = secondary_weight;
  if (secondary) {
    settings.secondary_image = secondary->image;
    settings.secondary_scale = secondary->scale;
  }
  PatchBoxes boxes;
  boxes.held = held;
  boxes.kinds = kinds;
  // This is only a view, so secondary_box has to stay alive until patch_terms has returned.
  if (secondary_box) boxes.secondary = std::span<const float>(*secondary_box);
  boxes.soft = soft_boxes;
  const PatchTerms terms = patch_terms(settings, boxes);
  const std::vector<double> cost = costs(terms.terms, terms.sources, scratch);

  // Choice among the n_best cheapest, visited from a random start so that
  // equal costs keep the order of the visit.
  const std::uint64_t positions = cost.size();
  const std::uint64_t start = rng.below(positions);
  std::vector<Candidate> best;
  // n_best may exceed the positions many times over; hold no more than there are.
  best.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_best, positions)) + 1);
  for (std::uint64_t step = 0; step < positions; ++step) {
    const std::uint64_t q = (start + step) % positions;
    if (!valid[q]) continue;
    const double c = cost[q];
    // Once the list is full, only a strictly lower cost gets in, so n_best must be at least 1 for
    // back() to exist. With n_best = 2 and costs visited as 5, 3, 3, 4, the list goes {5}, {3, 5},
    // {3, 3}, and the 4 is passed over.
    if (best.size() == n_best && !(c < best.back().cost)) continue;
    // upper_bound places a cost after its equals, which keeps ties in the order of the visit.
    const auto at = std::upper_bound(best.begin(), best.end(), c,
                                     [](double v, const Candidate& k) { return v < k.cost; });
    best.insert(at, Candidate{c, q});
    if (best.size() > n_best) best.pop_back();
  }
  // Each kept candidate is equally likely, whatever its cost. This second draw must stay after the
  // one for `start`, or the same seed gives another result.
  const std::uint64_t chosen = best[rng.below(best.size())].position;

  // The patch at that position.
  const Dims3 qd = position_dims(ti_dims, p);
  const Dims3 qc = ijk_of(chosen, qd[0], qd[1]);
  const std::uint64_t n = cell_count(p);
  std::vector<float> patch(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const Dims3 c = ijk_of(j, p[0], p[1]);
    patch[j] = image[(qc[0] + c[0]) + ti_dims[0] * ((qc[1] + c[1]) + ti_dims[1] * (qc[2] + c[2]))];
  }

  // The seam, then the paste.
  std::vector<bool> mask;
  // With nothing known in the box there is nothing to join to, so the whole patch is taken.
  if (terms.n_known + terms.n_hard == 0) {
    mask.assign(n, true);
  } else {
    const std::vector<double> errors = boundary_errors(held, patch, categorical, scale);
    // The plane of a flat patch: its two remaining axes, first and second.
    std::optional<std::array<std::size_t, 2>> plane;
    // Leaving out an axis of length 1 does not change the cell index j, so errors and mask can be
    // used in the plane without reordering.
    if (p[0] == 1) plane = {1, 2};
    else if (p[1] == 1) plane = {0, 2};
    else if (p[2] == 1) plane = {0, 1};
    if (plane) {
      const auto [a, b] = *plane;
      mask = path_cut(errors, {p[a], p[b]},
                      {g[a] > 0 ? grid.overlap[a] : 0, g[b] > 0 ? grid.overlap[b] : 0});
    } else {
      mask = surface(current, kinds, errors, p, origin, target);
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    if (kinds[j] != 1) continue;  // outside the grid, not a node, or a hard datum
    // The mask only decides about cells that already hold a value. An empty node is filled even
    // where the mask is false, so the cut cannot leave holes.
    if (!std::isnan(held[j]) && !mask[j]) continue;
    const Dims3 c = ijk_of(j, p[0], p[1]);
    current[(o[0] + c[0]) + target[0] * ((o[1] + c[1]) + target[1] * (o[2] + c[2]))] = patch[j];
  }
}

// Runs one realization. The cell array, generator and scratch space are local to the call, and the
// generator is seeded from `seed` alone.
SimResult<std::vector<double>> Quilting::simulate(std::uint64_t seed) const {
  std::vector<float> current(state.size(), kEmpty);
  // Hard values go in before the first patch, so that they already count as held cells when the
  // early patches are costed.
  for (const Hard& h : hard) current[h.cell] = static_cast<float>(h.value);
  random::ChaCha12 rng(seed);
  CostScratch scratch;
  const std::uint64_t patches = grid.patches();
  for (std::uint64_t k = 0; k < patches; ++k) {
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    paste(k, current, rng, scratch);
  }
  std::vector<double> out(lattice.len());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<double>(current[lattice.cell(j)]);
  // The cell array holds floats, so a datum of 0.1 would come back as about 0.100000001; writing
  // the stored double again returns it exactly.
  for (const Hard& h : hard) out[h.node] = h.value;
  return out;
}

}  // namespace gralven::simulation::quilting
