/*
 * Maps Gaussian field values to facies, either through a flat list of threshold boxes or through a
 * hierarchy that splits one field at a time. A hierarchy and the facies proportions yield the
 * boxes: slices divides a parent's probability interval among its children, and boxes carries the
 * intervals down to the leaves and turns them into thresholds. Hierarchy::classify walks the same
 * slices directly, for proportions that vary. The checks should pass before classification, which
 * relies on splits having children. The last part writes and reads both forms as JSON.
 */
#include "gralven/simulation/truncation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "gralven/core/nonfinite.h"
#include "gralven/transforms/normal.h"

namespace gralven::simulation::pgs {

namespace json = util::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// A cumulative probability as a Gaussian threshold; the ends are exact.
double threshold(double p) {
  // The inequalities also catch a bound that rounding has pushed slightly outside 0 to 1. Infinite
  // ends leave the outermost boxes open.
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  return transforms::probit(p);
}

// Depth bound of hierarchies read from outside input.
constexpr std::size_t kMaxDepth = 256;

json::Expected<void> read_hierarchy(const json::Value& v, Hierarchy& h, std::size_t depth);

}  // namespace

// ---- rules ------------------------------------------------------------------------------

std::size_t TruncationRule::fields() const {
  // Regions may have bounds for different numbers of fields, so the widest one decides.
  std::size_t n = 0;
  for (const Region& r : regions) n = std::max(n, r.bounds.size());
  return n;
}

// Returns one enclosing interval per field, not the exact set. A facies with regions (-inf, -0.5]
// and (0.2, 0.9] gets (-inf, 0.9], which also covers the gap between them.
std::vector<std::pair<double, double>> TruncationRule::facies_intervals(std::size_t facies,
                                                                        std::size_t n) const {
  // The inverted start makes the first matching region replace both ends through min and max.
  std::vector<std::pair<double, double>> out(n, {kInf, -kInf});
  bool any = false;
  for (const Region& r : regions) {
    if (r.facies != facies) continue;
    any = true;
    for (std::size_t j = 0; j < n; ++j) {
      const auto b = j < r.bounds.size() ? r.bounds[j] : std::pair{-kInf, kInf};
      out[j].first = std::min(out[j].first, b.first);
      out[j].second = std::max(out[j].second, b.second);
    }
  }
  // Without a region the inverted intervals would remain, so a facies absent from the rule is left
  // unbounded instead.
  if (!any) out.assign(n, {-kInf, kInf});
  return out;
}

// The first region that holds y wins, so order matters if regions overlap. Only fields present in
// both y and the region are compared; the rest do not restrict it.
std::size_t TruncationRule::classify(std::span<const double> y) const {
  for (const Region& r : regions) {
    const std::size_t m = std::min(y.size(), r.bounds.size());
    bool inside = true;
    // Low ends are open and high ends closed, so a value on a shared threshold belongs to the
    // lower box alone. NaN fails the test.
    for (std::size_t j = 0; j < m && inside; ++j)
      inside = r.bounds[j].first < y[j] && y[j] <= r.bounds[j].second;
    if (inside) return r.facies;
  }
  // Reached when no region matches, for instance on NaN or in a gap between regions. The first
  // region's facies is the fallback, and 0 when there are none.
  return regions.empty() ? 0 : regions.front().facies;
}

// ---- hierarchies --------------------------------------------------------------------------

Hierarchy Hierarchy::leaf(std::size_t facies) {
  Hierarchy h;
  h.value_ = facies;
  return h;
}

// value_ has two meanings: the field index in a split, and the facies in a leaf.
Hierarchy Hierarchy::split(std::size_t field, std::vector<Hierarchy> children) {
  Hierarchy h;
  h.leaf_ = false;
  h.value_ = field;
  h.children_ = std::move(children);
  return h;
}

// Stacks facies 0 to k - 1 in order along field 0. With k = 0 the split has no children, which
// check refuses.
Hierarchy ordered(std::size_t k) {
  std::vector<Hierarchy> leaves;
  leaves.reserve(k);
  for (std::size_t c = 0; c < k; ++c) leaves.push_back(Hierarchy::leaf(c));
  return Hierarchy::split(0, std::move(leaves));
}

// Counts up to the highest field index, not the distinct fields: a single split on field 2 gives
// 3, so the result can size a box indexed by field.
std::size_t Hierarchy::fields() const {
  if (leaf_) return 0;
  std::size_t n = value_ + 1;
  for (const Hierarchy& c : children_) n = std::max(n, c.fields());
  return n;
}

// Sums the proportions of the leaves below. A facies past the end of the proportions counts as
// zero.
double Hierarchy::mass(std::span<const double> proportions) const {
  if (leaf_) return value_ < proportions.size() ? proportions[value_] : 0.0;
  double m = 0.0;
  for (const Hierarchy& c : children_) m += c.mass(proportions);
  return m;
}

// Divides the interval from low to high in proportion to the children's masses. Only ratios
// matter: masses 0.1 and 0.3 over 0 to 1 give (0, 0.25) and (0.25, 1). Each slice starts where the
// previous one ended, so no gap can open between them.
std::vector<std::pair<double, double>> slices(std::span<const Hierarchy> children,
                                              std::span<const double> proportions, double low,
                                              double high) {
  const std::size_t n = children.size();
  std::vector<std::pair<double, double>> out;
  if (n == 0) return out;
  std::vector<double> masses(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    masses[i] = children[i].mass(proportions);
    total += masses[i];
  }
  out.resize(n);
  const double width = high - low;
  double before = 0.0;
  double start = low;
  for (std::size_t i = 0; i < n; ++i) {
    double end;
    if (total > 0.0) {
      before += masses[i];
      end = low + (before / total) * width;
    } else {
      // When no child has mass the interval is shared equally, which avoids dividing by zero; two
      // children of (0, 1) get (0, 0.5) and (0.5, 1).
      end = low + (static_cast<double>(i + 1) / static_cast<double>(n)) * width;
    }
    // Rounding could leave the last slice short of high, so its end is set exactly.
    if (i + 1 == n) end = high;
    out[i] = {start, end};
    start = end;
  }
  return out;
}

// Works in cumulative probability and converts to thresholds only at a leaf. Regions are appended
// from the first child to the last, the order check_hierarchy later compares with the leaves.
void Hierarchy::boxes(std::span<const double> proportions,
                      std::vector<std::pair<double, double>>& box, std::vector<Region>& out) const {
  if (leaf_) {
    Region r;
    r.facies = value_;
    r.bounds.reserve(box.size());
    for (const auto& [lo, hi] : box) r.bounds.emplace_back(threshold(lo), threshold(hi));
    out.push_back(std::move(r));
    return;
  }
  // A copy, because the loop overwrites this entry. It is put back at the end so that the caller's
  // other children see the box as it was before this split.
  const auto saved = box[value_];
  const auto parts = slices(children_, proportions, saved.first, saved.second);
  for (std::size_t i = 0; i < children_.size(); ++i) {
    box[value_] = parts[i];
    children_[i].boxes(proportions, box, out);
  }
  box[value_] = saved;
}

// Every field starts with the full probability range. Two ordered facies of proportion 0.5 each
// give the boxes (-inf, 0] and (0, inf).
TruncationRule Hierarchy::rule(std::span<const double> proportions) const {
  std::vector<std::pair<double, double>> box(fields(), {0.0, 1.0});
  TruncationRule r;
  boxes(proportions, box, r.regions);
  return r;
}

// Finds the leaf without building regions, by comparing phi(y) with the slices at each split.
// Every split on the way must have children, since the last child is the default pick.
std::size_t Hierarchy::classify(std::span<const double> y,
                                std::span<const double> proportions) const {
  // The box is sized for the fields of both y and the hierarchy, so a split on a field missing
  // from y can still index it.
  std::vector<std::pair<double, double>> box(std::max(y.size(), fields()), {0.0, 1.0});
  const Hierarchy* node = this;
  while (!node->leaf_) {
    const std::size_t f = node->value_;
    // A field without a value follows the last child, as NaN does.
    const double u = f < y.size() ? transforms::phi(y[f]) : std::numeric_limits<double>::quiet_NaN();
    const auto parts = slices(node->children_, proportions, box[f].first, box[f].second);
    // The first slice whose upper end reaches u is taken: with ends 0.2, 0.5 and 1, u = 0.5 picks
    // child 1. For NaN each comparison is false and the last child stays.
    std::size_t pick = parts.size() - 1;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].second >= u) {
        pick = i;
        break;
      }
    // The narrowed interval is kept because a deeper split may divide the same field again, within
    // this slice.
    box[f] = parts[pick];
    node = &node->children_[pick];
  }
  return node->value_;
}

// The seen flags are shared by the whole recursion, so a facies repeated in distant branches is
// still found. The first failure ends the walk.
SimResult<void> Hierarchy::check(std::vector<bool>& seen, std::size_t n_fields) const {
  if (leaf_) {
    if (value_ >= seen.size())
      return std::unexpected(invalid("facies " + std::to_string(value_) + " has no proportion"));
    if (seen[value_])
      return std::unexpected(invalid("facies " + std::to_string(value_) + " appears twice in the rule"));
    seen[value_] = true;
    return {};
  }
  if (value_ >= n_fields)
    return std::unexpected(invalid("the rule splits field " + std::to_string(value_) + " of " +
                                   std::to_string(n_fields)));
  if (children_.empty()) return std::unexpected(invalid("a split needs children"));
  for (const Hierarchy& c : children_) GRALVEN_TRY(c.check(seen, n_fields));
  return {};
}

SimResult<void> Hierarchy::validate(std::size_t n_facies, std::size_t n_fields) const {
  std::vector<bool> seen(n_facies, false);
  GRALVEN_TRY(check(seen, n_fields));
  // The walk has already refused unknown and repeated facies, so one unset flag means a facies is
  // missing.
  if (std::find(seen.begin(), seen.end(), false) != seen.end())
    return std::unexpected(invalid("the rule must hold every facies once"));
  return {};
}

namespace {

void leaves(const Hierarchy& h, std::vector<std::size_t>& out) {
  if (h.is_leaf()) {
    out.push_back(h.facies());
    return;
  }
  for (const Hierarchy& c : h.children()) leaves(c, out);
}

// Whether the boxes share a point: every field's intervals (low, high]
// overlap; a field past a region's bounds is unbounded.
bool overlap(const Region& a, const Region& b) {
  const std::size_t n = std::max(a.bounds.size(), b.bounds.size());
  for (std::size_t f = 0; f < n; ++f) {
    const auto [alo, ahi] = f < a.bounds.size() ? a.bounds[f] : std::pair{-kInf, kInf};
    const auto [blo, bhi] = f < b.bounds.size() ? b.bounds[f] : std::pair{-kInf, kInf};
    // Strict comparison, because (0, 1] and (1, 2] only touch and share no point. The empty
    // interval that a zero proportion produces likewise overlaps nothing.
    if (!(std::max(alo, blo) < std::min(ahi, bhi))) return false;
  }
  return true;
}

}  // namespace

SimResult<void> check_rule(const TruncationRule& rule, std::size_t variograms) {
  if (variograms == 0) return std::unexpected(invalid("give at least one variogram"));
  if (rule.regions.empty()) return std::unexpected(invalid("the rule has no regions"));
  // A rule may use fewer fields than there are variograms, but not more.
  if (rule.fields() > variograms)
    return std::unexpected(invalid("the rule thresholds " + std::to_string(rule.fields()) +
                                   " fields but " + std::to_string(variograms) +
                                   " variograms were given"));
  return {};
}

SimResult<void> check_hierarchy(const TruncationRule& rule, const Hierarchy& hierarchy,
                                std::size_t variograms) {
  // The number of facies comes from the largest code in the regions, so validation demands that
  // the hierarchy hold each code from 0 to that one exactly once.
  std::size_t k = 0;
  for (const Region& r : rule.regions) k = std::max(k, r.facies + 1);
  GRALVEN_TRY(hierarchy.validate(k, variograms));
  // A rule read back beside its hierarchy must be one the hierarchy builds:
  // local proportions rebuild the thresholds from the hierarchy, global ones
  // classify by the regions, and the two must agree.
  std::vector<std::size_t> order;
  leaves(hierarchy, order);
  // Sizes are compared first, which keeps the indexing below in range. As the leaves are already
  // known to be distinct, a match also means one region per facies.
  bool follows = order.size() == rule.regions.size();
  for (std::size_t i = 0; follows && i < order.size(); ++i)
    follows = rule.regions[i].facies == order[i];
  if (!follows) return std::unexpected(invalid("the rule does not follow its hierarchy"));
  for (std::size_t i = 0; i < rule.regions.size(); ++i)
    for (std::size_t j = i + 1; j < rule.regions.size(); ++j)
      if (overlap(rule.regions[i], rule.regions[j]))
        return std::unexpected(invalid("the regions of facies " +
                                       std::to_string(rule.regions[i].facies) + " and " +
                                       std::to_string(rule.regions[j].facies) + " overlap"));
  return {};
}

// ---- JSON -----------------------------------------------------------------------------------

void write_json(json::Writer& w, const Region& r) {
  w.begin_object().key("bounds");
  // Outer bounds are infinite and JSON has no number for that, hence the separate serializer;
  // reading uses its counterpart.
  core::nonfinite::serialize(r.bounds, w);
  w.key("facies").unsigned_integer(r.facies);
  w.end_object();
}

void write_json(json::Writer& w, const TruncationRule& r) {
  w.begin_object().key("regions").begin_array();
  for (const Region& region : r.regions) write_json(w, region);
  w.end_array().end_object();
}

// The single key names the kind of node: a leaf is {"Facies": 1}, a split is {"Split": {"field":
// 0, "children": [...]}}. read_hierarchy expects the same keys.
void write_json(json::Writer& w, const Hierarchy& h) {
  w.begin_object();
  if (h.is_leaf()) {
    w.key("Facies").unsigned_integer(h.facies());
  } else {
    w.key("Split").begin_object().key("field").unsigned_integer(h.field());
    w.key("children").begin_array();
    for (const Hierarchy& c : h.children()) write_json(w, c);
    w.end_array().end_object();
  }
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, Region& r) {
  return json::record(v, "struct Region")
      .required("bounds", core::nonfinite::field(r.bounds))
      .required("facies", json::usize(r.facies))
      .read();
}

json::Expected<void> read_json(const json::Value& v, TruncationRule& r) {
  return json::record(v, "struct TruncationRule")
      .field("regions", json::RecordReader::Absent::Required,
             [&r](const json::Value& list) -> json::Expected<void> {
               if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
               // Regions gather in a local list and replace r.regions only once all have been
               // read, so a bad item leaves the old ones in place.
               std::vector<Region> regions;
               for (const json::Value& item : list.items()) {
                 Region one;
                 GRALVEN_TRY(read_json(item, one));
                 regions.push_back(std::move(one));
               }
               r.regions = std::move(regions);
               return {};
             })
      .read();
}

namespace {

// Checks form and depth only. Whether fields exist and facies are complete is for validate to
// decide, once their numbers are known.
json::Expected<void> read_hierarchy(const json::Value& v, Hierarchy& h, std::size_t depth) {
  // The root has depth 0, so 256 levels below it are accepted. The bound limits this recursion and
  // also the later ones over the finished tree, such as mass and boxes.
  if (depth > kMaxDepth) return std::unexpected(json::custom("hierarchy nested too deeply", v));
  static constexpr std::string_view kNames[] = {"Facies", "Split"};
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "map"));
  GRALVEN_ASSIGN_OR_RETURN(json::Tagged tag, json::read_tagged(v, kNames));
  if (tag.payload == nullptr) return std::unexpected(json::invalid_type(v, "map"));
  // The index follows the order of kNames, so 0 is a leaf and the remaining case a split.
  if (tag.index == 0) {
    GRALVEN_ASSIGN_OR_RETURN(
        std::uint64_t code,
        json::read_unsigned(*tag.payload, std::numeric_limits<std::size_t>::max(), "usize"));
    h = Hierarchy::leaf(static_cast<std::size_t>(code));
    return {};
  }
  if (!tag.payload->is_object()) return std::unexpected(json::invalid_type(*tag.payload, "struct Split"));
  std::size_t field = 0;
  std::vector<Hierarchy> children;
  GRALVEN_TRY(json::record(*tag.payload, "struct Split")
                  .required("field", json::usize(field))
                  .field("children", json::RecordReader::Absent::Required,
                         [&](const json::Value& list) -> json::Expected<void> {
                           if (!list.is_array())
                             return std::unexpected(json::invalid_type(list, "a sequence"));
                           for (const json::Value& item : list.items()) {
                             Hierarchy child;
                             GRALVEN_TRY(read_hierarchy(item, child, depth + 1));
                             children.push_back(std::move(child));
                           }
                           return {};
                         })
                  .read());
  // h is assigned only after the whole subtree has been read, so a failure further down leaves it
  // unchanged.
  h = Hierarchy::split(field, std::move(children));
  return {};
}

}  // namespace

json::Expected<void> read_json(const json::Value& v, Hierarchy& h) { return read_hierarchy(v, h, 0); }

}  // namespace gralven::simulation::pgs
