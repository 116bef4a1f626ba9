// The simulator's parameters, their JSON form, and the construction of a
// simulator: validation, unification, classes of continuous images, pools
// and templates.
#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <string>
#include <utility>

#include "gralven/core/nonfinite.h"
#include "gralven/simulation/snesim.h"
#include "gralven/util/text.h"

namespace gralven::simulation::snesim {

namespace json = util::json;

// ---- JSON ---------------------------------------------------------------------------

void write_fields(json::Writer& w, const SnesimParams& p) {
  w.field("template_size", p.template_size)
      .field("n_levels", p.n_levels)
      .field("min_replicates", p.min_replicates)
      .field("target_proportions", p.target_proportions)
      .field("servo", p.servo)
      .field("angle_step", p.angle_step);
  // An unset list leaves the key out altogether, which read_fields accepts, just as it accepts an
  // explicit null.
  if (p.cutoffs) {
    // Categorical images ignore their cutoffs unchecked, so a NaN may be kept
    // there; its text form lets the state load again.
    w.key("cutoffs");
    core::nonfinite::serialize(std::span<const double>(*p.cutoffs), w);
  }
}

// Checks only the form of the record. The ranges of servo, n_levels and the rest are checked in
// Snesim::zoned, so parameters read here are not yet known to be usable. A record without
// angle_step keeps the value a fresh SnesimParams has.
json::Expected<SnesimParams> read_fields(const json::Value& object) {
  SnesimParams p;
  auto r = json::record(object, "SnesimState")
               .object_only()
               .required("template_size", json::usize(p.template_size))
               .required("n_levels", json::usize(p.n_levels))
               .required("min_replicates", p.min_replicates)
               .required("servo", p.servo)
               .defaulted("angle_step", p.angle_step)
               .optional("target_proportions", p.target_proportions)
               .field("cutoffs", json::RecordReader::Absent::Optional,
                      [&p](const json::Value& v) -> json::Expected<void> {
                        if (v.is_null()) {
                          p.cutoffs.reset();
                          return {};
                        }
                        auto list = core::nonfinite::deserialize<core::nonfinite::List>(v);
                        if (!list) return std::unexpected(std::move(list).error());
                        p.cutoffs = std::move(*list);
                        return {};
                      })
               .read();
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

// ---- templates, pools and default cutoffs -------------------------------------------

SimResult<std::vector<TemplateOffsets>> templates(const std::array<std::uint64_t, 3>& dims,
                                                  std::size_t template_size, std::size_t n_levels) {
  // Entry 0 of the result is the finest template, the first template_size candidates. Entry l, for
  // l from 1 to n_levels, mixes some unscaled near candidates with candidates stretched by 2^l, so
  // the reach doubles per level while the size stays bounded.
  core::Geometry g;
  g.count = dims;
  const Lattice unit(g);
  // The sum of the extents is at least the diagonal in cells, so it ends the growth when the image
  // is too small to yield twice template_size offsets. For 10 x 10 x 1 it is 21, and the radii 1,
  // 1.5, 2.25 and so on stop at 25.6 at the latest.
  const double reach = static_cast<double>(dims[0]) + static_cast<double>(dims[1]) +
                       static_cast<double>(dims[2]);
  const auto wanted = [&](std::size_t n) { return n / 2 >= template_size; };  // n >= 2t, no overflow
  Template grown;
  for (double radius = 1.0;; radius *= 1.5) {
    GRALVEN_ASSIGN_OR_RETURN(grown, Template::make(unit, Eigen::Matrix3d::Identity(), radius));
    if (wanted(grown.offsets.size()) || radius > reach) break;
  }
  std::vector<GridOffset> candidates;
  candidates.reserve(grown.offsets.size());
  for (const TemplateOffset& o : grown.offsets) candidates.push_back(o.offset);
  const std::size_t n = candidates.size();

  std::vector<TemplateOffsets> out;
  out.reserve(n_levels + 1);
  out.emplace_back(candidates.begin(),
                   candidates.begin() + static_cast<std::ptrdiff_t>(std::min(n, template_size)));
  // Half the template size, rounded down: a size of 25 keeps 12 near offsets on each coarse level,
  // a size of 1 keeps none.
  const auto near =
      std::min(n, static_cast<std::size_t>(static_cast<double>(template_size) * 0.5));
  // The near offsets, sorted for lookup: a scaled offset equal to one of
  // them is not added twice.
  std::vector<GridOffset> near_sorted(candidates.begin(),
                                      candidates.begin() + static_cast<std::ptrdiff_t>(near));
  std::ranges::sort(near_sorted);
  for (std::size_t level = 1; level <= n_levels; ++level) {
    TemplateOffsets t(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(near));
    const std::int64_t scale = std::int64_t{1} << level;
    // Starts again at the first candidate, so near offsets also appear stretched. If the
    // candidates run out first, the level stays shorter than template_size.
    for (std::size_t i = 0; i < n && t.size() < template_size; ++i) {
      GridOffset scaled{};
      bool inside = true;
      for (int a = 0; a < 3; ++a) {
        const std::int64_t v = static_cast<std::int64_t>(candidates[i][a]) * scale;
        // An offset as long as the image along an axis never has both ends inside it. With 50
        // cells and level 3, a component of 5 becomes 40 and stays, while 7 becomes 56 and drops
        // the whole offset.
        const auto magnitude = static_cast<std::uint64_t>(v < 0 ? -v : v);
        // An offset must also stay a 32-bit offset on images wider than 2^31 cells.
        if (magnitude >= dims[a] || magnitude > 2147483647u) {
          inside = false;
          break;
        }
        scaled[a] = static_cast<std::int32_t>(v);
      }
      if (!inside) continue;
      // One common factor keeps different candidates different, so a stretched offset can only
      // coincide with a near one.
      if (!std::ranges::binary_search(near_sorted, scaled)) t.push_back(scaled);
    }
    // Puts near and stretched offsets into one order by squared length in cells. The tie-break on
    // the components makes the order independent of how the sort treats equal lengths.
    std::ranges::sort(t, [](const GridOffset& a, const GridOffset& b) {
      const auto length = [](const GridOffset& o) {
        std::int64_t s = 0;
        for (std::int32_t c : o) s += static_cast<std::int64_t>(c) * c;
        return s;
      };
      const std::int64_t la = length(a), lb = length(b);
      if (la != lb) return la < lb;
      return a < b;
    });
    out.push_back(std::move(t));
  }
  return out;
}

// Sorts the informed cells of one continuous image into one list per class, in the order of
// image.positions. Each entry carries the image index, so lists of several images can be joined
// and still lead back to the value. An image without values gives empty lists.
Pool pool(std::uint32_t image_index, const TrainingImage& image, std::span<const double> cutoffs) {
  Pool out(cutoffs.size() + 1);
  const TrainingFloats* values = image.values();
  if (!values) return out;
  for (std::uint32_t p : image.positions) {
    const std::size_t c = training_image::class_of(cutoffs, static_cast<double>((*values)[p]));
    out[c].push_back({image_index, p});
  }
  return out;
}

// Default cutoffs from the values of all images together. Quartiles that repeat or equal the
// smallest value are dropped: 60 zeros and 40 fives have quartiles 0, 0 and 5 and give the single
// cutoff 5. If all values are equal the result is empty, which means one class.
std::vector<double> quartiles(std::span<const TrainingImage> images) {
  std::vector<double> all;
  for (const TrainingImage& image : images) {
    const TrainingFloats* values = image.values();
    if (!values) continue;
    for (std::uint32_t p : image.positions) all.push_back(static_cast<double>((*values)[p]));
  }
  std::vector<double> out;
  if (all.empty()) return out;
  // The sort needs a consistent order over whatever doubles occur; strong_order gives one even for
  // NaN, where a plain < would not.
  std::ranges::sort(all, [](double a, double b) { return std::strong_order(a, b) < 0; });
  for (int i = 1; i <= 3; ++i) {
    const double q = quantile_sorted(all, i * 0.25);
    if (q > all.front() && (out.empty() || out.back() != q)) out.push_back(q);
  }
  return out;
}

// ---- the simulator ------------------------------------------------------------------

namespace {

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

// "[1.0, 2.5]"
std::string number_list(std::span<const double> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    util::append_repr_number(out, xs[i]);
  }
  return out + "]";
}

}  // namespace

// Continuous images are first cut into class images, after which the remaining steps treat both
// kinds alike. The position of an image in the list is the zone number that Snesim::classes later
// checks and uses.
SimResult<Snesim> Snesim::zoned(std::vector<TrainingImage> images, SnesimParams params) {
  if (images.empty()) return std::unexpected(invalid("give at least one training image"));
  // Must come first: the code below asks only images[0] for the kind of image and the number of
  // codes.
  GRALVEN_TRY(training_image::unify(images));

  Snesim out;
  if (!images[0].is_categorical()) {
    // Quartiles stand in only for an unset list; a list given empty is used as it is and makes a
    // single class.
    std::vector<double> cutoffs = params.cutoffs ? *params.cutoffs : quartiles(images);
    for (std::size_t i = 0; i < cutoffs.size(); ++i)
      if (!std::isfinite(cutoffs[i]) || (i > 0 && !(cutoffs[i] > cutoffs[i - 1])))
        return std::unexpected(
            invalid("cutoffs " + number_list(cutoffs) + " must be finite and strictly ascending"));
    std::vector<TrainingImage> classes;
    classes.reserve(images.size());
    for (const TrainingImage& image : images) {
      GRALVEN_ASSIGN_OR_RETURN(auto cut, TrainingImage::classes(image, cutoffs));
      classes.push_back(std::move(cut));
    }
    std::vector<Pool> pools;
    pools.reserve(images.size() + 1);
    for (std::size_t i = 0; i < images.size(); ++i)
      pools.push_back(pool(static_cast<std::uint32_t>(i), images[i], cutoffs));
    // The joined pool becomes the last element, at index images.size(), after the pools of the
    // single images. Only the joined one must have a value in every class; one image alone may
    // lack some.
    Pool combined(cutoffs.size() + 1);
    for (std::size_t c = 0; c < combined.size(); ++c) {
      std::size_t total = 0;
      for (const Pool& p : pools) total += p[c].size();
      combined[c].reserve(total);
      for (const Pool& p : pools) combined[c].insert(combined[c].end(), p[c].begin(), p[c].end());
      if (combined[c].empty())
        return std::unexpected(invalid("class " + std::to_string(c) + " of cutoffs " +
                                       number_list(cutoffs) +
                                       " holds no value of the training images"));
    }
    pools.push_back(std::move(combined));
    GRALVEN_TRY(training_image::unify(classes));
    out.pools = std::move(pools);
    // The values move out only now, because the class images and pools above were computed from
    // them. From here on, images holds the class images.
    out.value_images = std::move(images);
    images = std::move(classes);
    // Keeps the cutoffs actually used, so default quartiles are also written out with the
    // parameters.
    params.cutoffs = std::move(cutoffs);
  }

  // Written as a negated condition so that NaN is refused too; the servo check below does the
  // same.
  if (!(std::isfinite(params.angle_step) && params.angle_step > 0.0))
    return std::unexpected(invalid("angle_step is " + util::message_number(params.angle_step) +
                                   "; it must be a finite number of degrees above 0"));
  if (params.template_size == 0) return std::unexpected(invalid("template_size must be at least 1"));
  // Keeps the largest stretch at 2^16 = 65536, so the shift and the 64-bit product in templates
  // cannot overflow.
  if (params.n_levels > 16)
    return std::unexpected(
        invalid("n_levels is " + std::to_string(params.n_levels) + "; at most 16"));
  if (params.min_replicates == 0)
    return std::unexpected(invalid("min_replicates must be at least 1"));
  if (!(params.servo >= 0.0 && params.servo < 1.0))
    return std::unexpected(
        invalid("servo is " + util::message_number(params.servo) + "; it must be in [0, 1)"));
  // For continuous images this counts the classes of the cutoffs, since images was replaced above.
  const std::size_t k = images[0].proportions.size();
  if (const auto& targets = params.target_proportions) {
    if (targets->size() != k)
      return std::unexpected(invalid("give " + std::to_string(k) +
                                     " target proportions, one per category of the training "
                                     "image, got " +
                                     std::to_string(targets->size())));
    for (double p : *targets)
      if (!(p >= 0.0 && p <= 1.0))
        return std::unexpected(
            invalid("target proportion " + util::message_number(p) + " is outside [0, 1]"));
    double sum = -0.0;
    for (double p : *targets) sum += p;
    // Allows for rounding in typed numbers: three times 0.3333333 passes, three times 0.333 is
    // refused.
    if (std::abs(sum - 1.0) > 1e-6)
      return std::unexpected(invalid("target proportions sum to " + util::message_number(sum) +
                                     "; they must sum to 1"));
    // Targets are validated even with a servo of 0, but take effect only above it. The gain grows
    // without bound towards 1, which is why 1 itself is excluded: 0.5 gives 1, 0.8 gives 4.
    if (params.servo > 0.0) {
      out.targets = *targets;
      out.servo_gain = params.servo / (1.0 - params.servo);
    }
  }
  // One set of templates serves all zones, so it is sized by the largest extent along each axis:
  // 100 x 20 x 1 and 50 x 60 x 1 give 100 x 60 x 1. An offset can therefore be too long for a
  // smaller image, a case tree_bound allows for.
  std::array<std::uint64_t, 3> dims{1, 1, 1};
  for (const TrainingImage& image : images)
    for (int a = 0; a < 3; ++a) dims[a] = std::max(dims[a], image.dims[a]);
  GRALVEN_ASSIGN_OR_RETURN(out.templates, snesim::templates(dims, params.template_size, params.n_levels));
  out.images = std::move(images);
  out.params = std::move(params);
  return out;
}

// Counts the template classes of the latest successful Snesim::trees call, which replaces the
// cache entries as a whole. That call holds the same mutex while it builds, so this one may wait
// for it.
std::size_t Snesim::n_classes() const {
  std::lock_guard lock(tree_cache->mutex);
  return tree_cache->entries.size();
}

}  // namespace gralven::simulation::snesim
