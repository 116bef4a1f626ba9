// Ore and waste runs down one hole, cleaned by internal dilution, edge
// dilution and minimum length, in that order.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gralven/drillholes/error.h"

namespace gralven::drillholes::runs {

struct Sample {
  double from = 0.0;
  double to = 0.0;
  double grade = 0.0;
  bool ore = false;
};

struct RunRules {
  // The grade a merge over internal dilution must keep; none merges on
  // length alone.
  std::optional<double> cutoff;
  double min_length = 0.0;
  double max_dilution = 0.0;
  double edge = 0.0;
};

// A working span: depth-ordered spans alternate between ore and waste.
struct Span {
  double from = 0.0;
  double to = 0.0;
  bool ore = false;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Run {
  double from = 0.0;
  double to = 0.0;
  double length = 0.0;  // total overlap of the samples with [from, to]
  double grade = 0.0;   // overlap-weighted grade of those samples
  bool ore = false;
  friend bool operator==(const Run&, const Run&) = default;
};

// The runs of one hole in depth order; spans holding no sampled length are
// left out. Fails with Compositing for bad rules, bad samples or samples
// that overlap as compositing refuses them (by more than 1e-6; samples no
// longer than that pass anywhere), naming `hole` when it is given.
[[nodiscard]] DrillholeResult<std::vector<Run>> ore_runs(
    std::span<const Sample> samples, const RunRules& rules,
    std::optional<std::string_view> hole = std::nullopt);

}  // namespace gralven::drillholes::runs
