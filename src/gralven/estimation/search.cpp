/*
 * Finds the samples near a target that an estimate will use, under limits on count, distance,
 * sectors, holes, domains and high grades. SearchTree copies the samples' fields into parallel
 * arrays and builds a grid over their scaled positions. A query walks the grid, filters candidates
 * where a rule calls for it and passes them nearest first to a Selector, which applies the quotas
 * and then gives a verdict. The Selector must be reset before each query. Queries keep their
 * working lists in a SearchScratch, so concurrent queries need one scratch each.
 */
#include "gralven/estimation/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>

#include "gralven/core/rotation.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

// The frame of a tree built without an ellipsoid: grid distances are
// Euclidean.
constexpr std::array<double, 9> kIdentityFrame{1, 0, 0, 0, 1, 0, 0, 0, 1};

EstimError invalid(const char* message) { return EstimError::invalid_parameters(message); }

bool finite3(const Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Comparing coordinates by their bits gives sorting a total order and brings equal locations
// together. The order between different locations carries no meaning.
std::array<std::uint64_t, 3> place_key(const Point& p) {
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other value alone.
  return {std::bit_cast<std::uint64_t>(p[0] + 0.0), std::bit_cast<std::uint64_t>(p[1] + 0.0),
          std::bit_cast<std::uint64_t>(p[2] + 0.0)};
}

std::string counted(std::uint64_t a, const char* middle, std::uint64_t b, const char* before = "",
                    const char* after = "") {
  return before + std::to_string(a) + middle + std::to_string(b) + after;
}

}  // namespace

// ---- samples -----------------------------------------------------------------------

EstimResult<void> check_samples(std::span<const Sample> samples) {
  for (const Sample& s : samples) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z))
      return std::unexpected(invalid("coordinates must be finite"));
    if (!std::isfinite(s.value)) return std::unexpected(invalid("values must be finite; drop missing values first"));
    if (!std::isfinite(s.error_variance)) return std::unexpected(invalid("error_variance must be finite"));
    if (s.error_variance < 0.0) return std::unexpected(invalid("error_variance must be >= 0"));
  }
  return {};
}

EstimResult<void> check_passes(std::span<const Search> passes) {
  if (passes.empty()) return std::unexpected(invalid("search needs at least one Search"));
  for (const Search& s : passes) GRALVEN_TRY(s.check());
  return {};
}

// ---- Search::check -------------------------------------------------------------

EstimResult<void> Search::check() const {
  // The radius test is negated so that NaN is refused; an infinite radius passes.
  if (!(radius > 0.0) || max_samples < 1 || min_samples > max_samples)
    return std::unexpected(invalid("need radius > 0 and 1 <= min_samples <= max_samples"));
  // n is the number of sectors and h the length of the ring in which empty sectors are counted.
  // Both equal the count for plane sectors, while octants give 8 and 4, since each half is judged
  // alone.
  std::uint64_t n = 0, h = 0;
  if (sectors) {
    if (octant) return std::unexpected(invalid("give octant or sectors, not both"));
    if (sectors->count < 2 || sectors->max_per_sector < 1)
      return std::unexpected(invalid("sectors need count >= 2 and max_per_sector >= 1"));
    if (sectors->count > PlaneSectors::kMaxCount)
      return std::unexpected(EstimError::invalid_parameters(
          "sectors must be at most " + std::to_string(PlaneSectors::kMaxCount)));
    if (max_per_octant) return std::unexpected(invalid("max_per_octant needs octant"));
    n = h = sectors->count;
  } else if (max_per_octant) {
    if (!octant) return std::unexpected(invalid("max_per_octant needs octant"));
    if (*max_per_octant < 1) return std::unexpected(invalid("max_per_sector must be >= 1"));
    n = 8;
    h = 4;
  } else if (octant) {
    n = 8;
    h = 4;
  }
  const bool sectored = octant || sectors.has_value();
  constexpr const char* kNeedSectors = "min_sectors and max_empty_sectors need octant or sectors";
  if (min_sectors) {
    if (!sectored) return std::unexpected(invalid(kNeedSectors));
    if (*min_sectors < 1 || *min_sectors > n || *min_sectors > max_samples)
      return std::unexpected(invalid(
          "min_sectors must be at least 1 and at most the number of sectors (8 octants) and "
          "max_samples"));
  } else if (max_empty_sectors && !sectored) {
    return std::unexpected(invalid(kNeedSectors));
  }
  // A run cannot be longer than its ring, so a limit of h or more would refuse nothing. For
  // octants 3 is the largest limit accepted.
  if (max_empty_sectors && !(*max_empty_sectors < h))
    return std::unexpected(
        invalid("max_empty_sectors must be below the number of sectors (4 octants per half)"));
  if (min_holes && (*min_holes < 1 || *min_holes > max_samples))
    return std::unexpected(invalid("min_holes must be at least 1 and at most max_samples"));
  return {};
}

// ---- sectors -------------------------------------------------------------------

std::uint64_t Sectors::of(const Point& target, const Point& sample) const {
  // The offset is projected on the columns of the frame, where frame_of() stores the sector axes.
  // It is not divided by the ranges, so the sectors are angles in real space.
  const double dx = sample[0] - target[0], dy = sample[1] - target[1], dz = sample[2] - target[2];
  const auto along = [&](int k) { return dx * frame[k] + dy * frame[3 + k] + dz * frame[6 + k]; };
  const double ux = along(0), uy = along(1);
  if (plane) {
    const std::uint64_t m = *plane;
    if (m == 0) return 0;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    // The angle is 0 along the second axis and grows towards the negative first axis. With 4
    // sectors an offset along the negative first axis gives pi/2 and sector 1; one along the
    // positive first axis gives -pi/2, which is shifted to 3pi/2 and sector 3.
    double theta = std::fmod(std::atan2(-ux, uy), two_pi);
    if (theta < 0.0) theta += two_pi;
    const double s = std::floor((theta / two_pi) * static_cast<double>(m));
    std::uint64_t i = 0;
    // Converting a double beyond the integer's range is undefined behaviour, so it saturates
    // first. A NaN fails both comparisons and lands in sector 0.
    if (s >= 18446744073709551615.0) {
      i = std::numeric_limits<std::uint64_t>::max();
    } else if (s > 0.0) {
      i = static_cast<std::uint64_t>(s);
    }
    // A tiny negative angle plus 2pi can round to exactly 2pi, which makes s equal to m; the clamp
    // puts it in the last sector.
    return std::min(i, m - 1);
  }
  // An offset of 0 counts as positive, so a sample at the target falls in octant 7. Offsets (-3,
  // 2, -1) along the axes give octant 2, or quadrant 1 when flat.
  const std::uint64_t qx = ux >= 0.0 ? 1 : 0, qy = uy >= 0.0 ? 1 : 0;
  if (flat) return 2 * qx + qy;
  const std::uint64_t qz = along(2) >= 0.0 ? 1 : 0;
  return 4 * qx + 2 * qy + qz;
}

std::size_t Sectors::count(const Search& search) const {
  if (!search.octant && !search.sectors) return 0;
  if (plane) return static_cast<std::size_t>(*plane);
  return flat ? 4 : 8;
}

std::array<double, 9> Sectors::frame_of(const Anisotropy* a) {
  if (a == nullptr) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto& g = a->angles();
  const Eigen::Matrix3d f = core::block_frame(core::Rotation{g.azimuth, g.dip, g.rake});
  std::array<double, 9> out{};
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k) out[3 * j + k] = f(j, k);
  return out;
}

// ---- selector ------------------------------------------------------------------

void Selector::reset(const Point& target, const Search& search, const Sectors& sectors) {
  target_ = target;
  // Search and sectors are kept as pointers, so both must outlive the selection. This is why
  // neighbors_within() stores its local sectors in the scratch.
  search_ = &search;
  sectors_ = &sectors;
  accepted_.clear();
  // Room for a full selection, within reason: a huge max_samples must not
  // allocate up front.
  accepted_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(search.max_samples, 4096)));
  holes_.clear();
  holeless_ = 0;
  const std::size_t n = sectors.count(search);
  sector_counts_.assign(n, 0);
  sectored_ = n > 0;
  if (!sectored_) {
    sector_cap_ = std::numeric_limits<std::uint64_t>::max();
  } else if (search.sectors) {
    sector_cap_ = search.sectors->max_per_sector;
  } else if (search.max_per_octant) {
    sector_cap_ = *search.max_per_octant;
  } else {
    // An even share of max_samples, rounded up: 20 samples over 8 octants allow 3 each, over 4
    // quadrants 5. Taking quotient and remainder apart avoids the overflow that adding n - 1 first
    // could cause.
    sector_cap_ = search.max_samples / n + (search.max_samples % n != 0 ? 1 : 0);
  }
}

// Returns true once the selection is full; false does not tell whether this candidate was taken.
// Quotas go to whoever comes first, so candidates must arrive nearest first. Counters change after
// both quota tests, so a refused candidate uses up nothing.
bool Selector::offer(std::size_t index, const Point& p, std::optional<std::uint32_t> hole) {
  const Search& search = *search_;
  if (accepted_.size() >= search.max_samples) return true;
  std::pair<std::uint32_t, std::uint64_t>* slot = nullptr;
  if (hole) {
    for (auto& entry : holes_) {
      if (entry.first == *hole) {
        slot = &entry;
        break;
      }
    }
    if (slot != nullptr && search.max_per_hole && slot->second >= *search.max_per_hole)
      return false;
  }
  if (sectored_) {
    const std::uint64_t s =
        std::min<std::uint64_t>(sectors_->of(target_, p), sector_counts_.size() - 1);
    if (sector_counts_[s] >= sector_cap_) return false;
    ++sector_counts_[s];
  }
  if (hole) {
    if (slot != nullptr) {
      ++slot->second;
    } else {
      holes_.emplace_back(*hole, 1);
    }
  } else {
    // Samples without a hole id have no quota; verdict() counts each of them as a hole of its own.
    ++holeless_;
  }
  accepted_.push_back(index);
  return accepted_.size() >= search.max_samples;
}

std::uint64_t Selector::longest_empty_run() const {
  // Each table goes once round the third axis, so neighbours in it share a side. Quadrants 3, 1,
  // 0, 2 have the signs (+,+), (-,+), (-,-), (+,-); the octant tables take the same path in the
  // positive and negative half.
  static constexpr std::size_t kQuadrants[] = {3, 1, 0, 2};
  static constexpr std::size_t kUpper[] = {7, 3, 1, 5};
  static constexpr std::size_t kLower[] = {6, 2, 0, 4};
  const auto run_of = [&](auto at, std::size_t length) -> std::uint64_t {
    std::uint64_t best = 0, run = 0;
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) any = any || sector_counts_[at(i)] != 0;
    // Without this early return, two laps over an empty ring would count 2 * length.
    if (!any) return length;
    // Two laps let a run continue across the end of the ring. With 8 sectors of which 2 to 5 are
    // filled, 6, 7, 0 and 1 form one run of 4.
    for (std::size_t i = 0; i < 2 * length; ++i) {
      if (sector_counts_[at(i % length)] == 0) {
        best = std::max(best, ++run);
      } else {
        run = 0;
      }
    }
    return best;
  };
  const std::size_t n = sector_counts_.size();
  if (n == 0) return 0;
  if (sectors_->plane) return run_of([](std::size_t i) { return i; }, n);
  if (n == 4) return run_of([](std::size_t i) { return kQuadrants[i]; }, 4);
  // The halves are judged apart and the worse one counts: no run crosses from upper to lower.
  return std::max(run_of([](std::size_t i) { return kUpper[i]; }, 4),
                  run_of([](std::size_t i) { return kLower[i]; }, 4));
}

// Judges what has been accepted so far without changing it. The first rule broken supplies the
// message, in the order samples, filled sectors, empty run, holes.
EstimResult<void> Selector::verdict() const {
  const Search& search = *search_;
  const auto fail = [](std::string m) { return std::unexpected(EstimError::search_failed(std::move(m))); };
  if (accepted_.size() < search.min_samples)
    return fail(counted(accepted_.size(), " samples, need at least ", search.min_samples, "found "));
  if (search.min_sectors) {
    const auto filled = static_cast<std::uint64_t>(
        std::count_if(sector_counts_.begin(), sector_counts_.end(), [](std::uint64_t c) { return c != 0; }));
    if (filled < *search.min_sectors)
      return fail(counted(filled, " sectors, need at least ", *search.min_sectors, "samples in "));
  }
  if (search.max_empty_sectors) {
    const std::uint64_t run = longest_empty_run();
    if (run > *search.max_empty_sectors)
      return fail(counted(run, " consecutive empty sectors, at most ", *search.max_empty_sectors));
  }
  if (search.min_holes) {
    const std::uint64_t holes = holes_.size() + holeless_;
    if (holes < *search.min_holes)
      return fail(counted(holes, " holes, need at least ", *search.min_holes, "samples from "));
  }
  return {};
}

// Success moves the selection out, so the Selector must be reset before it is used again.
EstimResult<std::vector<std::size_t>> Selector::finish() && {
  GRALVEN_TRY(verdict());
  return std::move(accepted_);
}

// ---- the sample index ------------------------------------------------------------

// The largest selection the walk keeps in a bounded heap; larger ones (a
// whole sample set) take the lazy walk.
constexpr std::uint64_t kBoundedHeap = 4096;

SearchTree::SearchTree(std::span<const Sample> samples, const Search& search,
                       const std::optional<Anisotropy>& fallback)
    : search_(search) {
  const std::size_t n = samples.size();
  GRALVEN_DCHECK(n < std::numeric_limits<std::uint32_t>::max());
  const Anisotropy* in_use = search.anisotropy ? &*search.anisotropy : fallback ? &*fallback : nullptr;
  if (in_use != nullptr) {
    const Eigen::Matrix3d r = in_use->rotation();  // rows are the axes
    const auto& g = in_use->angles();
    const double range[3] = {g.major, g.semi, g.minor};
    // Column k of frame_ is axis k divided by its range, so a frame distance of 1 lies on the
    // ellipsoid. A step of 50 along an axis with range 100 becomes 0.5, and the search radius is
    // measured in this unit.
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) frame_[3 * j + k] = r(k, j) / range[k];
  }
  coords_.resize(n);
  holes_.resize(n);
  values_.resize(n);
  domains_.resize(n);
  bool flat = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = samples[i];
    coords_[i] = {s.x, s.y, s.z};
    holes_[i] = s.hole;
    values_[i] = s.value;
    domains_[i] = s.domain;
    // The first finite sample becomes the origin. Subtracting it before the matrix product keeps
    // digits that large coordinates would lose, and it has to be set before to_frame() runs on the
    // points below.
    if (!origin_ && finite3(coords_[i])) origin_ = coords_[i];
    // Flat samples are split into 4 quadrants in place of 8 octants. A NaN height compares unequal
    // and clears the flag.
    if (i > 0 && !(s.z == samples[0].z)) flat = false;
  }
  sectors_.plane = search.sectors ? std::optional<std::uint64_t>(search.sectors->count) : std::nullopt;
  sectors_.frame = Sectors::frame_of(in_use);
  sectors_.flat = flat;

  points_.resize(n);
  parallel::for_range(n, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) points_[i] = to_frame(coords_[i]);
  });
  Point lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
  bool any = false;
  for (const Point& p : points_) {
    // Non-finite points stay out of the box but keep their slot in points_, so indices still match
    // the samples.
    if (!finite3(p)) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = any ? std::min(lo[a], p[a]) : p[a];
      hi[a] = any ? std::max(hi[a], p[a]) : p[a];
    }
    any = true;
  }
  // A walk for k neighbours reads about k / per_cell cells: fuller cells for
  // larger k cut the per-cell work, up to where scanning points beyond the
  // k-th best costs more than it saves. The bounded walk of a search without
  // quotas gathers a cell's points without a branch and takes fuller cells
  // than the lazy walk, whose every point passes through its heap (as do
  // those of queries in a domain, which samples with domains are made for).
  const bool domains = std::any_of(domains_.begin(), domains_.end(),
                                   [](const std::optional<std::uint32_t>& d) { return d.has_value(); });
  const bool bounded = !domains && sectors_.count(search_) == 0 && !search_.max_per_hole &&
                       !(search_.high_grade && search_.high_grade->mode == HighGradeMode::Drop);
  const double k = static_cast<double>(search_.max_samples);
  // For max_samples 16 the bounded walk gets 16 / 4 = 4 points per cell and the lazy walk 16 / 8 =
  // 2; above 4096 the figure is 1.
  const double per_cell = search_.max_samples > kBoundedHeap ? 1.0
                          : bounded                          ? std::clamp(k / 4.0, 1.0, 6.0)
                                                             : std::clamp(k / 8.0, 1.0, 4.0);
  grid_ = Grid::build(points_, lo, hi, per_cell);
}

Point SearchTree::to_frame(const Point& p) const {
  Point d = p;
  if (origin_) d = {p[0] - (*origin_)[0], p[1] - (*origin_)[1], p[2] - (*origin_)[2]};
  const auto& m = frame_;
  return {(m[0] * d[0] + m[3] * d[1]) + m[6] * d[2], (m[1] * d[0] + m[4] * d[1]) + m[7] * d[2],
          (m[2] * d[0] + m[5] * d[1]) + m[8] * d[2]};
}

double SearchTree::distance(const Point& a, const Point& b) const {
  const Point u = to_frame(a), v = to_frame(b);
  const double d0 = u[0] - v[0], d1 = u[1] - v[1], d2 = u[2] - v[2];
  return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
}

// The new sample's index is the old size, so the parallel arrays must grow together. The origin is
// settled before to_frame(), and once set it stays, since the stored points are relative to it.
void SearchTree::add(const Sample& sample) {
  const Point p{sample.x, sample.y, sample.z};
  GRALVEN_DCHECK(coords_.size() + 1 < std::numeric_limits<std::uint32_t>::max());
  if (!coords_.empty() && !(p[2] == coords_[0][2])) sectors_.flat = false;
  if (!origin_ && finite3(p)) origin_ = p;
  points_.push_back(to_frame(p));
  coords_.push_back(p);
  holes_.push_back(sample.hole);
  values_.push_back(sample.value);
  domains_.push_back(sample.domain);
  grid_.add(points_);
}

bool SearchTree::admits(const Point& target, std::optional<std::uint32_t> domain,
                        std::size_t index, double distance) const {
  if (search_.high_grade && search_.high_grade->mode == HighGradeMode::Drop) {
    const HighGrade& hg = *search_.high_grade;
    // A value equal to the threshold is not a high grade, and one at exactly the radius is kept.
    // The high-grade ellipsoid, when given, replaces the search distance in this test.
    if (values_[index] > hg.threshold) {
      const double d = hg.anisotropy ? hg.anisotropy->lag(target, coords_[index]) : distance;
      if (d > hg.radius) return false;
    }
  }
  const auto& own = domains_[index];
  // A border applies when both codes are known and differ. Without a matching pair soft stays 0,
  // which no distance is below, so the border is hard. With a soft distance of 0.3 a sample at 0.2
  // passes and one at 0.3 does not. Pairs have a direction, from target to sample.
  if (domain && own && *domain != *own) {
    double soft = 0.0;
    if (search_.soft) {
      if (search_.soft->is_all()) {
        soft = search_.soft->all_distance();
      } else {
        for (const auto& pair : search_.soft->pair_list()) {
          if (pair.target == *domain && pair.sample == *own) {
            soft = pair.distance;
            break;
          }
        }
      }
    }
    if (!(distance < soft)) return false;
  }
  return true;
}

// Gives the value that replaces a high grade lying too far away, or nothing to leave it alone. The
// distance comes from the high-grade ellipsoid, else the local one, else the tree's own frame.
std::optional<double> SearchTree::cap(const Point& target, const Anisotropy* local,
                                      std::size_t index) const {
  if (!search_.high_grade || search_.high_grade->mode == HighGradeMode::Drop) return std::nullopt;
  const HighGrade& hg = *search_.high_grade;
  const Point& at = coords_[index];
  const double d = hg.anisotropy ? hg.anisotropy->lag(target, at)
                   : local       ? local->lag(target, at)
                                 : distance(target, at);
  if (values_[index] > hg.threshold && d > hg.radius) return hg.threshold;
  return std::nullopt;
}

// samples must be in the tree's order, since the same index reads samples here and coords_ and
// values_ in cap(). Clamping changes the copies in out; with other modes the values are copied as
// they are.
void SearchTree::take_into(const Point& target, const Anisotropy* local,
                           std::span<const std::size_t> indices, std::span<const Sample> samples,
                           std::vector<Sample>& out) const {
  out.clear();
  out.reserve(indices.size());
  if (!search_.high_grade || search_.high_grade->mode != HighGradeMode::Clamp) {
    for (const std::size_t i : indices) out.push_back(samples[i]);
    return;
  }
  for (const std::size_t i : indices) {
    out.push_back(samples[i]);
    if (auto v = cap(target, local, i)) out.back().value = *v;
  }
}

std::vector<Sample> SearchTree::take(const Point& target, const Anisotropy* local,
                                     std::span<const std::size_t> indices,
                                     std::span<const Sample> samples) const {
  std::vector<Sample> out;
  take_into(target, local, indices, samples, out);
  return out;
}

// Leaves one sample per location, preferring the first of the target's domain, else the first
// offered. The winner takes the position of the first member: in [4, 7, 9] with 4 and 9 at one
// place and 9 alone in the domain, the result is [9, 7].
void SearchTree::merge_places(std::optional<std::uint32_t> domain,
                              std::optional<std::size_t> excluded, SearchScratch& scratch) const {
  auto& list = scratch.offered;
  if (list.size() < 2) return;
  auto& places = scratch.places;
  auto& winners = scratch.winners;
  places.clear();
  winners.clear();
  for (std::size_t pos = 0; pos < list.size(); ++pos) {
    // The excluded sample keeps its position outside the merge, so it neither displaces another
    // sample at its location nor is dropped for one.
    if (excluded && list[pos] == *excluded) {
      winners.emplace_back(pos, list[pos]);
    } else {
      places.emplace_back(place_key(coords_[list[pos]]), pos);
    }
  }
  std::stable_sort(places.begin(), places.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Within one location (positions ascending) the first member keeps the
  // place; the first member of the target's own domain takes it over.
  for (std::size_t a = 0; a < places.size();) {
    std::size_t b = a + 1;
    while (b < places.size() && places[b].first == places[a].first) ++b;
    std::size_t chosen = list[places[a].second];
    for (std::size_t k = a; k < b; ++k) {
      if (domains_[list[places[k].second]] == domain) {
        chosen = list[places[k].second];
        break;
      }
    }
    winners.emplace_back(places[a].second, chosen);
    a = b;
  }
  // Sorting by position restores the order of the offers, which the selector's quotas depend on.
  std::sort(winners.begin(), winners.end());
  list.clear();
  for (const auto& w : winners) list.push_back(w.second);
}

// Takes samples at one and the same distance and returns true once the selector is full. Merging
// needs the complete group, because samples at one location share their distance; offered singly,
// one could be accepted before the sample that should replace it arrived.
bool SearchTree::offer_group(std::span<const std::uint32_t> group, const Point& target,
                             std::optional<std::uint32_t> domain,
                             std::optional<std::size_t> excluded, double distance,
                             SearchScratch& scratch) const {
  auto& list = scratch.offered;
  list.clear();
  for (const std::uint32_t i : group)
    if (admits(target, domain, i, distance)) list.push_back(i);
  if (domain) merge_places(domain, excluded, scratch);
  for (const std::size_t i : list)
    if (scratch.selector.offer(i, coords_[i], holes_[i])) return true;
  return false;
}

// The span in the result views the selector inside scratch, so it holds until the next query with
// that scratch. excluded does not remove the sample from the result; it just exempts it from
// merging, and has no effect without a domain.
EstimResult<std::span<const std::size_t>> SearchTree::neighbors_around(
    const Point& target, std::optional<std::uint32_t> domain,
    std::optional<std::size_t> excluded, SearchScratch& scratch) const {
  Selector& selector = scratch.selector;
  selector.reset(target, search_, sectors_);
  // Without domains, sectors, a cap per hole or high grades dropped, the
  // selector takes every candidate offered.
  const bool takes_all = !domain && sectors_.count(search_) == 0 && !search_.max_per_hole &&
                         !(search_.high_grade && search_.high_grade->mode == HighGradeMode::Drop);
  if (!coords_.empty() && search_.max_samples > 0 && takes_all &&
      search_.max_samples <= kBoundedHeap) {
    // Every candidate is accepted until the selection is full: the first
    // max_samples points of the walk's order are the selection, and the
    // walk keeps only those.
    auto& heap = scratch.heap;
    grid_.nearest_k(to_frame(target), static_cast<std::size_t>(search_.max_samples),
                    search_.radius * search_.radius, heap);
    if (search_.min_holes) {
      for (const Grid::Candidate& c : heap)
        if (selector.offer(c.index, coords_[c.index], holes_[c.index])) break;
    } else {
      // Nothing to count for the verdict either: the walk's order is the
      // selection.
      for (const Grid::Candidate& c : heap) selector.keep(c.index);
    }
  } else if (!coords_.empty() && search_.max_samples > 0) {
    const Point t = to_frame(target);
    const double limit = search_.radius * search_.radius;
    auto& group = scratch.group;
    group.clear();
    double group_d2 = std::numeric_limits<double>::quiet_NaN();
    bool stopped = false;
    // Points arrive by rising distance, and equal distances are gathered before they are offered.
    // For squared distances 1, 1, 4 the two samples at 1 are offered when 4 arrives, and the one
    // at 4 after the walk. Returning true ends the walk.
    grid_.nearest(
        t,
        [&](double d2, std::uint32_t index) {
          if (d2 != group_d2 && !group.empty()) {
            if (offer_group(group, target, domain, excluded, std::sqrt(group_d2), scratch)) {
              stopped = true;
              return true;
            }
            group.clear();
          }
          group_d2 = d2;
          group.push_back(index);
          return false;
        },
        limit, scratch.heap);
    if (!stopped && !group.empty())
      offer_group(group, target, domain, excluded, std::sqrt(group_d2), scratch);
  }
  GRALVEN_TRY(selector.verdict());
  return selector.accepted();
}

EstimResult<std::span<const std::size_t>> SearchTree::neighbors_within(
    const Point& target, std::optional<std::uint32_t> domain, const Anisotropy& local,
    SearchScratch& scratch) const {
  // The local frame orients sectors only.
  scratch.local = Sectors{sectors_.plane, sectors_.count(search_) > 0 ? Sectors::frame_of(&local) : kIdentityFrame,
                          sectors_.flat};
  Selector& selector = scratch.selector;
  selector.reset(target, search_, scratch.local);
  if (!coords_.empty() && search_.max_samples > 0) {
    const auto& g = local.angles();
    double largest = 0.0;
    for (const double r : {g.major, g.semi, g.minor})
      if (r > largest) largest = r;  // NaN never wins
    // A point within the radius in the local metric is at most this far in Euclidean terms: ranges
    // 100, 50 and 10 with radius 1 give a reach of 100.
    const double reach = largest * search_.radius;
    auto& ranked = scratch.ranked;
    ranked.clear();
    // Stopping early needs a grid whose own distances are Euclidean, hence the identity frame. A
    // query with a domain takes the other branch, because merging works on the full sorted list.
    if (!domain && largest > 0.0 && std::isfinite(largest) && frame_ == kIdentityFrame) {
      // The grid hands out its cells shell by shell, and no point of a
      // later shell lies nearer than its Euclidean bound e, so nearer than
      // e / largest in the local metric: waiting candidates below that
      // bound go to the selector in their final (distance, index) order,
      // and the walk ends as soon as the selector is full. The bound keeps
      // a margin for rounding.
      const auto later = [](const auto& a, const auto& b) { return b < a; };
      const double magnitude = std::max({std::abs(target[0]), std::abs(target[1]), std::abs(target[2])});
      // Turns the squared Euclidean bound of a shell into a local distance that no later point
      // undercuts: with largest 100, a shell at 50 gives slightly less than 0.5.
      const auto local_bound = [&](double e2) {
        const double e = std::sqrt(e2);
        return (e * (1.0 - 1e-9) - 1e-12 * (magnitude + e)) / largest;
      };
      const std::uint64_t wanted = search_.max_samples;
      if (!search_.max_per_hole && !search_.octant && !search_.sectors &&
          !(search_.high_grade && search_.high_grade->mode == HighGradeMode::Drop) &&
          wanted <= Grid::kMetricMost) {
        // The selector takes every candidate offered until it is full, and
        // every candidate is admitted: the answer is the max_samples
        // nearest under the local metric, which the grid's bounded walk
        // finds by the cells, with no list of waiting candidates.
        const Eigen::Matrix3d m = local.matrix();
        std::array<double, 9> metric{};
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) metric[3 * i + j] = m(i, j);
        const bool finite = m.allFinite();
        auto& heap = scratch.heap;
        // A false result or a non-finite matrix falls through to the walk below, which can start
        // afresh because the selector has been offered nothing yet.
        if (finite && grid_.nearest_k_metric(to_frame(target), static_cast<std::size_t>(wanted), metric, largest,
                                             search_.radius * search_.radius, heap)) {
          for (const Grid::Candidate& c : heap)
            if (selector.offer(c.index, coords_[c.index], holes_[c.index])) break;
          GRALVEN_TRY(selector.verdict());
          return selector.accepted();
        }
      }
      if (!search_.max_per_hole && !search_.octant && !search_.sectors) {
        // The selector takes every candidate offered until it is full: the
        // answer is the max_samples first in (distance, index) order. They
        // are kept in a bounded heap, largest first, and the walk ends once
        // no point still to come can displace them (the bound is strict).
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>(search_.max_samples, std::numeric_limits<std::size_t>::max()));
        const auto earlier = [](const auto& a, const auto& b) { return a < b; };
        // Once the heap is full, a point whose Euclidean distance alone puts
        // it beyond the largest kept (with a wide margin for rounding) is
        // passed over without its local distance.
        double beyond = std::numeric_limits<double>::infinity();
        // The front of the heap is the worst candidate kept. With 0.4 there and largest 100,
        // points more than about 40 away are skipped, compared as squares with about 1600. Until
        // the heap is full the limit stays infinite.
        const auto tighten = [&] {
          if (ranked.size() < k) return;
          const double e = ranked.front().first * largest;
          const double reach_e = e * (1.0 + 1e-6) + 1e-9 * (magnitude + e);
          beyond = reach_e * reach_e;
        };
        // The first callback ends the walk, the second weighs one point. On a tie with the bound
        // the walk goes on, as a later point at the same distance may have a smaller index and
        // win.
        grid_.shells(
            to_frame(target), reach * reach,
            [&](double e2) { return ranked.size() >= k && ranked.front().first < local_bound(e2); },
            [&](double e2, std::uint32_t index) {
              if (e2 > beyond) return;
              const double d = local.lag(target, coords_[index]);
              // Negated so that a NaN distance is dropped; it would break the order of the heap.
              if (!(d <= search_.radius)) return;
              const auto candidate = std::pair<double, std::size_t>(d, index);
              // Pairs compare by distance, then index, so equal distances go to the lower index
              // whatever order the cells are visited in.
              if (ranked.size() >= k && !(candidate < ranked.front())) return;
              if (!admits(target, domain, index, d)) return;
              if (ranked.size() >= k) {
                std::pop_heap(ranked.begin(), ranked.end(), earlier);
                ranked.back() = candidate;
              } else {
                ranked.push_back(candidate);
              }
              std::push_heap(ranked.begin(), ranked.end(), earlier);
              tighten();
            });
        std::sort_heap(ranked.begin(), ranked.end(), earlier);
        for (const auto& r : ranked)
          if (selector.offer(r.second, coords_[r.second], holes_[r.second])) break;
        GRALVEN_TRY(selector.verdict());
        return selector.accepted();
      }
      bool full = false;
      // Quotas can refuse candidates here, so ranked is not cut to max_samples. It is a heap with
      // the nearest in front; this offers those below the bound and returns true when the selector
      // is full.
      const auto offer_below = [&](double bound) {
        while (!ranked.empty() && ranked.front().first < bound) {
          std::pop_heap(ranked.begin(), ranked.end(), later);
          const std::size_t i = ranked.back().second;
          ranked.pop_back();
          if (selector.offer(i, coords_[i], holes_[i])) return true;
        }
        return false;
      };
      grid_.shells(
          to_frame(target), reach * reach,
          [&](double e2) {
            full = offer_below(local_bound(e2));
            return full;
          },
          [&](double, std::uint32_t index) {
            const double d = local.lag(target, coords_[index]);
            if (d <= search_.radius && admits(target, domain, index, d)) {
              ranked.emplace_back(d, index);
              std::push_heap(ranked.begin(), ranked.end(), later);
            }
          });
      // With the walk over no nearer point can come, so an infinite bound releases the rest.
      if (!full) offer_below(std::numeric_limits<double>::infinity());
    } else {
      // This walk runs to the end of the reach: its order is the grid's and not the local
      // metric's, so nothing can be offered before the candidates are collected and sorted.
      grid_.nearest(
          to_frame(target),
          [&](double, std::uint32_t index) {
            const double d = local.lag(target, coords_[index]);
            if (d <= search_.radius && admits(target, domain, index, d)) ranked.emplace_back(d, index);
            return false;
          },
          reach * reach, scratch.heap);
      // Kept distances are at most the radius, so never NaN: plain order is total.
      std::sort(ranked.begin(), ranked.end());
      auto& list = scratch.offered;
      list.clear();
      for (const auto& r : ranked) list.push_back(r.second);
      if (domain) merge_places(domain, std::nullopt, scratch);
      for (const std::size_t i : list)
        if (selector.offer(i, coords_[i], holes_[i])) break;
    }
  }
  GRALVEN_TRY(selector.verdict());
  return selector.accepted();
}

namespace {
// The owning query forms reuse one scratch per thread.
SearchScratch& thread_scratch() {
  // The lists keep their capacity from one call to the next. The next query on this thread
  // overwrites them, which is why owned() copies the result.
  thread_local SearchScratch scratch;
  return scratch;
}

EstimResult<std::vector<std::size_t>> owned(EstimResult<std::span<const std::size_t>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::vector<std::size_t>(r->begin(), r->end());
}
}  // namespace

EstimResult<std::vector<std::size_t>> SearchTree::neighbors(const Point& target) const {
  return owned(neighbors_around(target, std::nullopt, std::nullopt, thread_scratch()));
}

EstimResult<std::vector<std::size_t>> SearchTree::neighbors_in(
    const Point& target, std::optional<std::uint32_t> domain) const {
  return owned(neighbors_around(target, domain, std::nullopt, thread_scratch()));
}

EstimResult<std::vector<std::size_t>> SearchTree::neighbors_around(
    const Point& target, std::optional<std::uint32_t> domain,
    std::optional<std::size_t> excluded) const {
  return owned(neighbors_around(target, domain, excluded, thread_scratch()));
}

EstimResult<std::vector<std::size_t>> SearchTree::neighbors_within(
    const Point& target, std::optional<std::uint32_t> domain, const Anisotropy& local) const {
  return owned(neighbors_within(target, domain, local, thread_scratch()));
}

std::vector<std::size_t> SearchTree::balanced(const Point& target,
                                              const std::optional<std::array<double, 3>>& angles,
                                              std::span<const std::size_t> indices) const {
  std::vector<std::size_t> out;
  balanced_into(target, angles, indices, out);
  return out;
}

// Reorders a selection so that its leading part is spread over the sectors. Each sample is ranked
// within its sector and the ranks are sorted: sectors 0, 0, 1, 0 give ranks 1, 2, 1, 3, so [a, b,
// c, d] becomes [a, c, b, d]. Without calibration or sectors the order stays as it came.
void SearchTree::balanced_into(const Point& target, const std::optional<std::array<double, 3>>& angles,
                               std::span<const std::size_t> indices, std::vector<std::size_t>& out) const {
  out.assign(indices.begin(), indices.end());
  if (!search_.calibration || (!search_.octant && !search_.sectors)) return;
  Sectors sectors = sectors_;
  if (angles) {
    const Eigen::Matrix3d f = core::block_frame(core::Rotation{(*angles)[0], (*angles)[1], (*angles)[2]});
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) sectors.frame[3 * j + k] = f(j, k);
  }
  // At least 1 keeps seen non-empty and n - 1 from wrapping around.
  const std::size_t n = std::max<std::size_t>(sectors.count(search_), 1);
  std::vector<std::uint64_t> seen(n, 0);
  std::vector<std::pair<std::uint64_t, std::size_t>> ranked;
  ranked.reserve(out.size());
  for (const std::size_t i : out) {
    const std::uint64_t s = std::min<std::uint64_t>(sectors.of(target, coords_[i]), n - 1);
    ranked.emplace_back(++seen[s], i);
  }
  // Stability keeps samples of equal rank in their incoming order, so nearest first stays nearest
  // first within a rank.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < ranked.size(); ++k) out[k] = ranked[k].second;
}

}  // namespace gralven::estimation
