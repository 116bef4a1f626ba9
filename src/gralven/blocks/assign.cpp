/*
 * Gives each target point a label, either by a vote among its nearest labelled samples or by a
 * point-in-solid test against a mesh. assign_domain checks once that the chosen method has the
 * inputs it needs, then works through the targets in parallel and hands the voting methods to
 * assign_from_samples. That function makes no checks itself, so a direct caller has to supply at
 * least one sample and an n of at least 1. Each vote measures the distance to every sample, so the
 * cost grows with targets times samples.
 */
#include "gralven/blocks/assign.h"

#include <algorithm>
#include <cmath>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {

namespace {

// The label points into the caller's samples, so ranking moves small records instead of strings; a
// Ranked must not outlive the sample span.
struct Ranked {
  double d2;
  const std::string* label;
};

bool before(const Ranked& a, const Ranked& b) {
  if (a.d2 != b.d2) return a.d2 < b.d2;
  return *a.label < *b.label;  // std::string compares bytes as unsigned
}

}  // namespace

DomainAssignment assign_from_samples(const core::Point3& target, std::span<const Sample> samples,
                                     AssignMethod method, std::size_t n) {
  std::vector<Ranked> ranked;
  ranked.reserve(samples.size());
  for (const auto& [p, label] : samples) {
    const double dx = target[0] - p[0], dy = target[1] - p[1], dz = target[2] - p[2];
    ranked.push_back({dz * dz + (dx * dx + dy * dy), &label});
  }
  const std::size_t k = std::min(n, ranked.size());
  // Partitioning first means only the k nearest need a full sort: with 1000 samples and n = 5,
  // five entries are sorted.
  if (k < ranked.size())
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k), ranked.end(),
                     before);
  std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k), before);

  // Labels by first occurrence in rank order, with their counts.
  std::vector<std::pair<const std::string*, std::size_t>> counts;
  for (std::size_t i = 0; i < k; ++i) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return *c.first == *ranked[i].label; });
    if (it == counts.end()) {
      counts.emplace_back(ranked[i].label, 1);
    } else {
      ++it->second;
    }
  }
  // Index 0 is the label of the nearest sample, which Nearest keeps. For ranked labels A, B, B,
  // Nearest gives A with 1/3 and Majority gives B with 2/3. The strict comparison below lets the
  // better ranked label win a tie.
  std::size_t chosen = 0;
  if (method == AssignMethod::Majority) {
    for (std::size_t i = 1; i < counts.size(); ++i)
      if (counts[i].second > counts[chosen].second) chosen = i;
  }
  return {*counts[chosen].first,
          static_cast<double>(counts[chosen].second) / static_cast<double>(k)};
}

BlockResult<std::vector<DomainAssignment>> assign_domain(std::span<const core::Point3> targets,
                                                         std::span<const Sample> samples,
                                                         AssignMethod method, std::size_t n,
                                                         const core::Mesh* mesh) {
  if (method == AssignMethod::Solid) {
    if (mesh == nullptr)
      return std::unexpected(
          BlockModelError::domain_assignment_failed("Wireframe required for point-in-solid"));
    if (!mesh->is_closed())
      return std::unexpected(BlockModelError::invalid_mesh("mesh is not closed; this needs a solid"));
  } else {
    if (samples.empty())
      return std::unexpected(BlockModelError::domain_assignment_failed("No samples available"));
    if (n == 0)
      return std::unexpected(BlockModelError::domain_assignment_failed("n must be at least 1"));
  }
  return parallel::try_collect<DomainAssignment, BlockModelError>(
      targets.size(),
      [&](std::size_t i) -> BlockResult<DomainAssignment> {
        if (util::interrupt_requested())
          return std::unexpected(BlockModelError::message("interrupted"));
        if (method == AssignMethod::Solid) {
          // The sign of the winding number follows the orientation of the triangles, so the
          // magnitude is tested and a mesh wound inwards gives the same labels. The confidence is
          // a constant here, not a measurement.
          const double w = core::winding_number(mesh->vertices(), mesh->triangles(), targets[i]);
          return DomainAssignment{std::fabs(w) > 0.5 ? "inside" : "outside", 1.0};
        }
        return assign_from_samples(targets[i], samples, method, n);
      },
      64);
}

}  // namespace gralven::blocks
