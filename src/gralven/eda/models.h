// Comparisons of block models: grade-tonnage points of several grade models
// against a reference, tonnage moving between the classes of two categorical
// models, and model statistics beside those of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

struct Comparison {
  std::optional<std::uint32_t> category;  // none: over all blocks
  std::size_t model = 0;
  Tonnage point;
  double tonnage_diff = 0;  // model / reference − 1, unguarded
  double grade_diff = 0;
  double metal_diff = 0;
};

// Rows by category (ascending, then all blocks), cutoff and model.
[[nodiscard]] EdaResult<std::vector<Comparison>> compare_models(
    std::span<const Values> models, std::optional<std::span<const std::uint32_t>> categories,
    OptValues tonnes, Values cutoffs, std::size_t reference);

struct Change {
  std::size_t from = 0;
  std::size_t to = 0;
  double tonnage = 0;
  double metal = 0;
  double mean_grade = 0;  // metal / graded tonnage, NaN without graded tonnage
};

using OptCodes = std::span<const std::optional<std::uint32_t>>;

// The k × k cross-tabulation of tonnes between the classes before and after,
// from-major; a block without a class in either model is left out.
[[nodiscard]] EdaResult<std::vector<Change>> domain_change(OptCodes before, OptCodes after,
                                                           std::size_t k, OptValues tonnes,
                                                           OptValues grades);

enum class Source : std::uint8_t { Naive, Declustered, Model, Reference };

struct Validation {
  std::optional<std::uint32_t> domain;  // none: the row over everything
  Source source = Source::Naive;
  Summary summary;
  double tonnage = 0;  // model and reference rows; NaN for data rows
  double mean_diff = 0;
  double variance_ratio = 0;
};

using DomainPair = std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>;

// Naive (and declustered) statistics of the samples beside the tonnage-
// weighted statistics of the block grades (and of reference grades), per
// domain then over all, each measured against the data.
[[nodiscard]] EdaResult<std::vector<Validation>> validate_model(
    Values grades, Values values, OptValues weights, std::optional<DomainPair> domains,
    Values tonnage, OptValues reference, Values probabilities);

}  // namespace gralven::eda
