// Domain assignment: a label for every target point from labelled samples
// (nearest sample or majority of the nearest samples) or from a closed mesh
// (inside or outside), with the share of the nearest samples that agree.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

enum class AssignMethod { Nearest, Majority, Solid };

struct DomainAssignment {
  std::string label;
  double confidence = 0.0;
  friend bool operator==(const DomainAssignment&, const DomainAssignment&) = default;
};

using Sample = std::pair<core::Point3, std::string>;

// The vote of the k = min(n, samples) nearest samples of `target` (n >= 1,
// samples not empty). Samples rank by squared distance, ties by label bytes.
// Nearest takes the label of the first; Majority the most frequent, a tie going
// to the label ranked first. Confidence: the chosen label's share of the k.
DomainAssignment assign_from_samples(const core::Point3& target, std::span<const Sample> samples,
                                     AssignMethod method, std::size_t n);

// One assignment per target, in target order, computed in parallel. Solid
// needs a closed mesh and labels by the winding number ("inside" when its
// magnitude exceeds 1/2); the others need samples and n >= 1.
BlockResult<std::vector<DomainAssignment>> assign_domain(std::span<const core::Point3> targets,
                                                         std::span<const Sample> samples,
                                                         AssignMethod method, std::size_t n,
                                                         const core::Mesh* mesh);

}  // namespace gralven::blocks
