/*
 * Turns what the targets hold under one patch into weighted terms and sums their mismatches over
 * positions of an image. patch_terms builds the terms, compared_lists keeps the cells of each that
 * count, and cost_map (all positions) or position_cost (one position) adds weight times mismatch
 * over those lists. The two sums must follow the same order and formulas, or one position would
 * get two different costs. cost_map splits its rows over threads, each row being written by one
 * task.
 */
#include "gralven/simulation/quilting_costs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation::quilting {

std::vector<ComparedCell> compared_cells(std::span<const float> values,
                                         std::span<const double> weights, const Dims3& patch,
                                         const Dims3& image) {
  std::vector<ComparedCell> out;
  const std::size_t n = std::min(values.size(), weights.size());
  for (std::size_t j = 0; j < n; ++j) {
    const float v = values[j];
    const double w = weights[j];
    // Written as a negated test so that a NaN weight is dropped along with zero and negative ones.
    if (std::isnan(v) || !(w > 0.0)) continue;
    const Dims3 c = ijk_of(j, patch[0], patch[1]);
    // The offset uses the image's strides, not the patch's, so adding a position's base gives the
    // image cell directly. With a patch 5 wide and an image 100 wide, cell j = 7 is (2, 1, 0) and
    // its offset is 2 + 100 = 102.
    out.push_back({c[0] + image[0] * (c[1] + image[1] * c[2]), v, w});
  }
  return out;
}

// Offsets are added to `base` unchecked, so the whole patch must fit inside the image there.
double position_cost(std::span<const Term> terms, std::span<const std::vector<ComparedCell>> lists,
                     std::uint64_t base) {
  double cost = 0.0;
  const std::size_t n = std::min(terms.size(), lists.size());
  for (std::size_t t = 0; t < n; ++t) {
    const Term& term = terms[t];
    const float* image = term.image.data() + base;
    if (term.categorical) {
      for (const ComparedCell& c : lists[t]) {
        const float T = image[c.offset];
        cost += c.weight * (T == c.value ? 0.0 : 1.0);  // NaN never equals
      }
    } else {
      for (const ComparedCell& c : lists[t]) {
        cost += c.weight * mismatch(image[c.offset], c.value, term.scale, false);
      }
    }
  }
  return cost;
}

std::vector<std::vector<ComparedCell>> compared_lists(std::span<const Term> terms,
                                                      const Dims3& patch, const Dims3& image) {
  std::vector<std::vector<ComparedCell>> lists;
  lists.reserve(terms.size());
  for (const Term& term : terms) lists.push_back(compared_cells(term.values, term.weights, patch, image));
  return lists;
}

std::vector<double> cost_map(const Dims3& image, const Dims3& patch, std::span<const Term> terms) {
  const auto lists = compared_lists(terms, patch, image);
  return cost_map(image, patch, terms, lists);
}

std::vector<double> cost_map(const Dims3& image, const Dims3& patch, std::span<const Term> terms,
                             std::span<const std::vector<ComparedCell>> lists) {
  const Dims3 q = position_dims(image, patch);
  std::vector<double> costs(cell_count(q), 0.0);
  std::size_t compared = 0;
  for (std::size_t t = 0; t < std::min(terms.size(), lists.size()); ++t) compared += lists[t].size();
  if (compared == 0) return costs;
  // Rows of positions along x; aim at a few thousand cell visits per task.
  const std::size_t rows = q[1] * q[2];
  const std::size_t per_row = std::max<std::size_t>(q[0] * compared, 1);
  // With 64 positions a row and 32 compared cells, per_row is 2048 and a task takes 8 rows. Above
  // 16384 visits a row the quotient is 0 and is raised to 1.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / per_row);
  const auto some_rows = [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t qy = r % q[1];
      const std::uint64_t qz = r / q[1];
      // r is split by the position dims, but the address uses the image dims: with 76 positions
      // along y and a 100 by 80 image, row 80 is qy = 4, qz = 1 and starts at 100 * (4 + 80) =
      // 8400.
      const std::uint64_t base = image[0] * (qy + image[1] * qz);
      double* out = costs.data() + r * q[0];
      // Compared cells outermost, positions innermost: the image cells a cell
      // meets along the row are contiguous, and every position still adds its
      // terms and cells in list order, from 0.0, as position_cost does.
      const std::uint64_t width = q[0];
      for (std::size_t t = 0; t < std::min(terms.size(), lists.size()); ++t) {
        const Term& term = terms[t];
        const float* row = term.image.data() + base;
        const double scale = term.scale;
        for (const ComparedCell& c : lists[t]) {
          const float* cells = row + c.offset;
          const float v = c.value;
          const double w = c.weight;
          if (term.categorical) {
            for (std::uint64_t qx = 0; qx < width; ++qx)
              out[qx] += w * (cells[qx] == v ? 0.0 : 1.0);  // NaN never equals
          } else {
            const double dv = static_cast<double>(v);
            for (std::uint64_t qx = 0; qx < width; ++qx) {
              const float T = cells[qx];
              // Must stay the same arithmetic as mismatch; a NaN image cell discards d and pays
              // the full weight.
              const double d = (static_cast<double>(T) - dv) * scale;
              out[qx] += w * (T != T ? 1.0 : d * d);
            }
          }
        }
      }
    }
  };
  parallel::for_range(rows, grain, some_rows);
  return costs;
}

// The term of code k charges image cells that are not k, so a position pays, at a known cell, the
// probabilities of the codes it does not show there. With one known cell, probabilities 0.7 and
// 0.3 and soft_weight 1, code 0 costs 0.3 and code 1 costs 0.7.
std::vector<SoftTerm> soft_terms(std::span<const std::vector<float>> probabilities,
                                 double soft_weight) {
  std::vector<SoftTerm> out;
  if (probabilities.empty()) return out;
  const auto known = static_cast<std::size_t>(std::ranges::count_if(
      probabilities[0], [](float p) { return !std::isnan(p); }));
  // Every code's box is known at the same cells; the guard only keeps a
  // malformed box from dividing by zero.
  const double n_soft = static_cast<double>(std::max<std::size_t>(known, 1));
  out.reserve(probabilities.size());
  for (std::size_t k = 0; k < probabilities.size(); ++k) {
    const auto& box = probabilities[k];
    SoftTerm term;
    term.values.resize(box.size());
    term.weights.resize(box.size());
    for (std::size_t j = 0; j < box.size(); ++j) {
      if (std::isnan(box[j])) {
        term.values[j] = std::numeric_limits<float>::quiet_NaN();
        term.weights[j] = 0.0;
      } else {
        term.values[j] = static_cast<float>(k);
        term.weights[j] = static_cast<double>(box[j]) * soft_weight / n_soft;
      }
    }
    out.push_back(std::move(term));
  }
  return out;
}

PatchTerms patch_terms(const TermSettings& settings, const PatchBoxes& boxes) {
  PatchTerms out;
  const std::size_t cells = std::min(boxes.held.size(), boxes.kinds.size());
  std::size_t informed = 0;
  // Both counts must be complete before the weights are set, since the weights divide by them.
  for (std::size_t j = 0; j < cells; ++j) {
    if (boxes.kinds[j] == 2) ++out.n_hard;
    if (!std::isnan(boxes.held[j])) ++informed;
  }
  // Hard data always hold a value, so this does not go below 0; saturate anyway.
  out.n_known = informed > out.n_hard ? informed - out.n_hard : 0;

  out.data_weights_.assign(cells, 0.0);
  for (std::size_t j = 0; j < cells; ++j) {
    if (boxes.kinds[j] == 1 && !std::isnan(boxes.held[j])) {
      // Filled cells share a total weight of 1 and hard data share data_weight: 4 filled cells
      // weigh 0.25 each, 2 data at 5.0 weigh 2.5 each.
      out.data_weights_[j] = 1.0 / static_cast<double>(out.n_known);
    } else if (boxes.kinds[j] == 2) {
      out.data_weights_[j] = settings.data_weight / static_cast<double>(out.n_hard);
    }
  }
  // The term borrows data_weights_, so that vector must not be resized from here on. Moving `out`
  // keeps the buffer, and with it the slice, in place.
  out.terms.push_back({settings.image, boxes.held.first(cells), out.data_weights_, settings.scale,
                       settings.categorical});
  out.sources.push_back(kTrainingSource);

  if (boxes.secondary) {
    const std::span<const float> values = *boxes.secondary;
    const auto known = static_cast<std::size_t>(
        std::ranges::count_if(values, [](float v) { return !std::isnan(v); }));
    out.secondary_weights_.assign(
        values.size(), settings.secondary_weight / static_cast<double>(std::max<std::size_t>(known, 1)));
    out.terms.push_back(
        {settings.secondary_image, values, out.secondary_weights_, settings.secondary_scale, false});
    out.sources.push_back(kSecondarySource);
  }

  if (!boxes.soft.empty()) {
    out.soft_ = soft_terms(boxes.soft, settings.soft_weight);
    for (const SoftTerm& soft : out.soft_) {
      // The 0.0 scale goes unread, because codes are compared for equality.
      out.terms.push_back({settings.image, soft.values, soft.weights, 0.0, true});
      out.sources.push_back(kTrainingSource);
    }
  }
  return out;
}

}  // namespace gralven::simulation::quilting
