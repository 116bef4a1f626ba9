// Truncation rules of plurigaussian simulation: boxes in the space of the
// latent Gaussian values, each labelled with a facies, and facies
// hierarchies from which a rule follows for given facies proportions.
//
// A hierarchy cuts one latent field per level into consecutive slices sized
// by the proportions under each child; the thresholds are the probits of the
// cumulative proportions. Everything here is a pure function of its inputs.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/util/json.h"

namespace gralven::simulation::pgs {

// A box of latent values: field j is the interval low < y <= high; fields
// past the end of `bounds` are unbounded.
struct Region {
  std::vector<std::pair<double, double>> bounds;
  std::size_t facies = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct TruncationRule {
  std::vector<Region> regions;

  // The number of latent fields the rule bounds: the longest `bounds`.
  std::size_t fields() const;
  // Per field, the bounding box of the facies' regions; unbounded where the
  // regions do not bound a field or the facies has no region.
  std::vector<std::pair<double, double>> facies_intervals(std::size_t facies, std::size_t n) const;
  // The facies of the first region holding `y`; the first region's facies
  // when none does, 0 without regions.
  std::size_t classify(std::span<const double> y) const;
  friend bool operator==(const TruncationRule&, const TruncationRule&) = default;
};

// A facies leaf, or a split of one latent field into consecutive slices, one
// per child, in child order.
class Hierarchy {
 public:
  static Hierarchy leaf(std::size_t facies);
  static Hierarchy split(std::size_t field, std::vector<Hierarchy> children);

  bool is_leaf() const { return leaf_; }
  std::size_t facies() const { return value_; }
  std::size_t field() const { return value_; }
  const std::vector<Hierarchy>& children() const { return children_; }

  // The number of latent fields cut: 0 for a leaf.
  std::size_t fields() const;
  // The total proportion under the node; codes past the proportions weigh 0.
  double mass(std::span<const double> proportions) const;
  // The rule of these proportions: one region per leaf, depth first.
  TruncationRule rule(std::span<const double> proportions) const;
  // The facies of Gaussian values `y` (one per field) with thresholds from
  // `proportions`; a value at a threshold belongs to the lower slice.
  std::size_t classify(std::span<const double> y, std::span<const double> proportions) const;
  // Every code 0 .. n_facies - 1 once, non-empty splits of fields below n_fields.
  SimResult<void> validate(std::size_t n_facies, std::size_t n_fields) const;

  friend bool operator==(const Hierarchy&, const Hierarchy&) = default;

 private:
  void boxes(std::span<const double> proportions, std::vector<std::pair<double, double>>& box,
             std::vector<Region>& out) const;
  SimResult<void> check(std::vector<bool>& seen, std::size_t n_fields) const;

  bool leaf_ = true;
  std::size_t value_ = 0;  // the facies of a leaf, the field of a split
  std::vector<Hierarchy> children_;
};

// What a simulator's rule must satisfy, at construction and on loading, in
// order: a variogram, a region, no more fields than variograms. The texts,
// "give at least one variogram", "the rule has no regions" and "the rule
// thresholds {} fields but {} variograms were given", are the errors' detail.
SimResult<void> check_rule(const TruncationRule& rule, std::size_t variograms);

// What a rule stored beside its hierarchy must satisfy: the hierarchy is
// valid for the rule's facies and the variograms, and the rule is one it
// builds, one region per leaf in depth-first order with the leaf's facies,
// no two regions sharing a point.
SimResult<void> check_hierarchy(const TruncationRule& rule, const Hierarchy& hierarchy,
                                std::size_t variograms);

// One (low, high) probability interval per child, consecutive over [low,
// high], sized by the children's masses (equal slices when they sum to no
// positive mass).
std::vector<std::pair<double, double>> slices(std::span<const Hierarchy> children,
                                              std::span<const double> proportions, double low,
                                              double high);

// The hierarchy of proportions alone: field 0 split into facies 0 .. k - 1.
Hierarchy ordered(std::size_t k);

// JSON: {"regions": [{"bounds": [[low, high], ...], "facies": k}, ...]} with
// non-finite bounds as "NaN", "inf", "-inf"; {"Facies": k} and
// {"Split": {"field": f, "children": [...]}}. Readers do not validate.
void write_json(util::json::Writer& w, const Region& r);
void write_json(util::json::Writer& w, const TruncationRule& r);
void write_json(util::json::Writer& w, const Hierarchy& h);
util::json::Expected<void> read_json(const util::json::Value& v, Region& r);
util::json::Expected<void> read_json(const util::json::Value& v, TruncationRule& r);
util::json::Expected<void> read_json(const util::json::Value& v, Hierarchy& h);

}  // namespace gralven::simulation::pgs
