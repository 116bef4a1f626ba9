// Conditioning samples, the search record of one search pass, and the one
// neighbour index every estimator and simulator queries target by target.
//
// A query walks the samples nearest first in the isotropic search frame,
// turns away candidates the admission rules refuse (high-grade drop, domain
// boundaries), and hands the rest to a `Selector`, which applies the quotas
// (total, per hole, per octant or plane sector) and then the minimum rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/search_grid.h"
#include "gralven/util/json.h"
#include "gralven/variogram/aniso.h"

namespace gralven::estimation {

using Point = std::array<double, 3>;
using variogram::Anisotropy;

// ---- records -----------------------------------------------------------------

// One conditioning datum.
struct Sample {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double value = 0.0;
  // Added to the datum's own variance on the kriging diagonal; 0 keeps it exact.
  double error_variance = 0.0;
  // Drill-hole code: per-hole quota and hole count; none counts as a hole of its own.
  std::optional<std::uint32_t> hole;
  // Domain code for the hard and soft boundary rules; none is exempt.
  std::optional<std::uint32_t> domain;

  Point point() const { return {x, y, z}; }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// What fitting accepts as samples: finite coordinates and values, error
// variances finite and >= 0. Loaders of saved samples apply the same test.
EstimResult<void> check_samples(std::span<const Sample> samples);

// Quotas per equal-angle sector of the major / semi-major plane.
struct PlaneSectors {
  // Every query counts its samples per sector and walks the sectors for its
  // verdict: up to 2^16 sectors (512 KB of counts, wedges of 0.0055
  // degrees) this costs about what the query does anyway; at 2^20 a query
  // takes 40 times as long, and at 2^31 one query thread needs 16 GB.
  static constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 16;

  std::uint64_t count = 0;           // 2 to kMaxCount
  std::uint64_t max_per_sector = 0;  // at least 1
  friend bool operator==(const PlaneSectors&, const PlaneSectors&) = default;
};

// What happens to a high-grade sample beyond the restriction radius.
enum class HighGradeMode : std::uint8_t {
  Drop,   // not a candidate at all
  Clamp,  // selected, enters the estimator at the threshold value
};

struct HighGrade {
  double threshold = 0.0;  // strictly above it is high grade
  double radius = 0.0;     // strictly farther than this is restricted
  // Ellipsoid of the restriction's own; none measures in the search ellipsoid.
  std::optional<Anisotropy> anisotropy;
  HighGradeMode mode = HighGradeMode::Drop;
  friend bool operator==(const HighGrade&, const HighGrade&) = default;
};

// A sample of domain `sample` informs a target of domain `target` only when
// strictly nearer than `distance` in the search ellipsoid. One way only.
template <class L>
struct SoftPair {
  L target{};
  L sample{};
  double distance = 0.0;
  friend bool operator==(const SoftPair&, const SoftPair&) = default;
};

// Soft domain boundaries: one distance for every pair of different domains,
// or a list of pairs (the first match counts; unlisted pairs are hard).
template <class L>
struct Soft {
  struct All {
    double distance = 0.0;
    friend bool operator==(const All&, const All&) = default;
  };
  using Pairs = std::vector<SoftPair<L>>;
  std::variant<All, Pairs> rule;

  static Soft all(double distance) { return Soft{All{distance}}; }
  static Soft pairs(Pairs p) { return Soft{std::move(p)}; }
  bool is_all() const { return rule.index() == 0; }
  double all_distance() const { return std::get<All>(rule).distance; }
  const Pairs& pair_list() const { return std::get<Pairs>(rule); }

  friend bool operator==(const Soft&, const Soft&) = default;
};

using SoftCodes = Soft<std::uint32_t>;

// Per-target choice of the number of samples by kriging quality.
struct Calibration {
  enum class Kind : std::uint8_t { Slope, Efficiency };
  Kind kind = Kind::Slope;
  double value = 0.0;

  static Calibration slope(double v) { return {Kind::Slope, v}; }
  static Calibration efficiency(double v) { return {Kind::Efficiency, v}; }
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

// The parameters of one search pass. No defaults: the caller fills every
// field. Fields in the order of the JSON form.
struct Search {
  std::uint64_t min_samples = 0;
  std::uint64_t max_samples = 0;
  double radius = 0.0;  // along the major axis; +inf is unbounded
  std::optional<std::uint64_t> max_per_hole;
  bool octant = false;  // quotas per octant (quadrant over flat data)
  std::optional<PlaneSectors> sectors;
  std::optional<Anisotropy> anisotropy;  // none: the variogram's, else isotropic
  std::optional<HighGrade> high_grade;
  std::optional<SoftCodes> soft;  // none: every boundary is hard
  std::optional<Calibration> calibration;
  std::optional<std::uint64_t> max_per_octant;
  std::optional<std::uint64_t> min_sectors;
  std::optional<std::uint64_t> max_empty_sectors;
  std::optional<std::uint64_t> min_holes;

  // The consistency rules a query relies on; the first broken one is
  // reported as InvalidParameters.
  EstimResult<void> check() const;

  friend bool operator==(const Search&, const Search&) = default;
};

// The passes an estimator searches in: at least one ("search needs at least
// one Search"), each passing Search::check. Constructors and the loaders of
// saved estimators apply the same test.
EstimResult<void> check_passes(std::span<const Search> passes);

// ---- JSON forms ----------------------------------------------------------------

// Readers accept an object (unknown keys skipped, null optional values
// absent) or an array of the field values. They do not run Search::check.
void write_json(util::json::Writer& w, const Search& s);
util::json::Expected<void> read_json(const util::json::Value& v, Search& s);
void write_json(util::json::Writer& w, const HighGrade& h);
util::json::Expected<void> read_json(const util::json::Value& v, HighGrade& h);
void write_json(util::json::Writer& w, const PlaneSectors& p);
util::json::Expected<void> read_json(const util::json::Value& v, PlaneSectors& p);
void write_json(util::json::Writer& w, HighGradeMode m);
util::json::Expected<void> read_json(const util::json::Value& v, HighGradeMode& m);
void write_json(util::json::Writer& w, const Calibration& c);
util::json::Expected<void> read_json(const util::json::Value& v, Calibration& c);
// Labels are domain codes in the engine form and any JSON value in the
// interface's labelled form.
void write_json(util::json::Writer& w, const SoftPair<std::uint32_t>& p);
util::json::Expected<void> read_json(const util::json::Value& v, SoftPair<std::uint32_t>& p);
void write_json(util::json::Writer& w, const SoftPair<util::json::Value>& p);
util::json::Expected<void> read_json(const util::json::Value& v, SoftPair<util::json::Value>& p);
void write_json(util::json::Writer& w, const Soft<std::uint32_t>& s);
util::json::Expected<void> read_json(const util::json::Value& v, Soft<std::uint32_t>& s);
void write_json(util::json::Writer& w, const Soft<util::json::Value>& s);
util::json::Expected<void> read_json(const util::json::Value& v, Soft<util::json::Value>& s);

// The search's keys written as members of an object the caller has opened
// (and closes). "soft" is left out: the enclosing object writes its own
// labelled form under that key.
void write_search_fields(util::json::Writer& w, const Search& s);
// A search read from an enclosing object, taking only its own keys; the
// enclosing object's "soft" is not the engine's, so the result has none.
util::json::Expected<Search> read_search_fields(const util::json::Value& object);

// ---- sectors and selection -------------------------------------------------------

// The sector geometry of an index (or of one local-anisotropy query).
struct Sectors {
  std::optional<std::uint64_t> plane;  // plane-sector count; none: octants
  // Row-major; columns are the frame's x, y (major) and z (minor) axes in world
  // coordinates.
  std::array<double, 9> frame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool flat = true;  // octants become quadrants

  // The sector of `sample` as seen from `target`.
  std::uint64_t of(const Point& target, const Point& sample) const;
  // The number of sectors a selection under `search` counts (0 without
  // octants or sectors).
  std::size_t count(const Search& search) const;

  static std::array<double, 9> frame_of(const Anisotropy* a);
};

// The state of one neighbour query. Usage: construct (or reset), offer the
// candidates nearest first until `offer` answers full, then `finish`.
class Selector {
 public:
  Selector() = default;
  Selector(const Point& target, const Search& search, const Sectors& sectors) {
    reset(target, search, sectors);
  }
  // Starts a new query, keeping the storage of earlier ones.
  void reset(const Point& target, const Search& search, const Sectors& sectors);

  // Keeps or refuses sample `index` at world point `p`; true once
  // `max_samples` samples are kept (the caller then stops offering).
  bool offer(std::size_t index, const Point& p, std::optional<std::uint32_t> hole);
  // Keeps sample `index` unchecked: for a search without quotas or minimum
  // rules over holes and sectors, below `max_samples` (the caller makes sure).
  void keep(std::size_t index) { accepted_.push_back(index); }

  // The minimum rules over what was kept: SearchFailed with the first broken.
  EstimResult<void> verdict() const;
  // The kept sample indices in offer order.
  std::span<const std::size_t> accepted() const { return accepted_; }
  std::span<const std::uint64_t> sector_counts() const { return sector_counts_; }
  // verdict(), then the kept indices.
  EstimResult<std::vector<std::size_t>> finish() &&;

 private:
  std::uint64_t longest_empty_run() const;

  Point target_{};
  const Search* search_ = nullptr;
  const Sectors* sectors_ = nullptr;
  std::vector<std::size_t> accepted_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> holes_;
  std::uint64_t holeless_ = 0;
  std::vector<std::uint64_t> sector_counts_;
  std::uint64_t sector_cap_ = std::numeric_limits<std::uint64_t>::max();
  bool sectored_ = false;
};

// ---- the sample index ------------------------------------------------------------

// Per-thread buffers of the queries; reusing one across queries avoids any
// allocation once the buffers have grown.
struct SearchScratch {
  Selector selector;
  Sectors local;  // the sector layout of a local-anisotropy query
  Grid::Heap heap;
  std::vector<std::uint32_t> group;
  std::vector<std::size_t> offered;
  std::vector<std::pair<double, std::size_t>> ranked;
  std::vector<std::pair<std::array<std::uint64_t, 3>, std::size_t>> places;
  std::vector<std::pair<std::size_t, std::size_t>> winners;
};

class SearchTree {
 public:
  // Never fails; `fallback` (the variogram's anisotropy) sets the frame when
  // the search has no ellipsoid. At most 2^32 - 1 samples.
  SearchTree(std::span<const Sample> samples, const Search& search,
             const std::optional<Anisotropy>& fallback = std::nullopt);

  // Appends a conditioning point (a simulated node); its index is the
  // previous size. Needs exclusive access.
  void add(const Sample& sample);

  // Queries: the accepted sample indices, nearest first, or SearchFailed.
  // The scratch forms return a view into the scratch, valid until its next use.
  EstimResult<std::vector<std::size_t>> neighbors(const Point& target) const;
  EstimResult<std::vector<std::size_t>> neighbors_in(const Point& target,
                                                     std::optional<std::uint32_t> domain) const;
  // `excluded` is the sample at the target in leave-one-out cross-validation.
  EstimResult<std::vector<std::size_t>> neighbors_around(
      const Point& target, std::optional<std::uint32_t> domain,
      std::optional<std::size_t> excluded) const;
  EstimResult<std::span<const std::size_t>> neighbors_around(
      const Point& target, std::optional<std::uint32_t> domain,
      std::optional<std::size_t> excluded, SearchScratch& scratch) const;
  // Local-anisotropy query: the index must be built without an ellipsoid and
  // without a fallback anisotropy.
  EstimResult<std::vector<std::size_t>> neighbors_within(const Point& target,
                                                         std::optional<std::uint32_t> domain,
                                                         const Anisotropy& local) const;
  EstimResult<std::span<const std::size_t>> neighbors_within(const Point& target,
                                                             std::optional<std::uint32_t> domain,
                                                             const Anisotropy& local,
                                                             SearchScratch& scratch) const;

  // Copies of samples[i] in the given order, high-grade values clamped.
  // `samples` is the list the index was built from. `local` (may be null)
  // measures the clamp for local-anisotropy callers.
  std::vector<Sample> take(const Point& target, const Anisotropy* local,
                           std::span<const std::size_t> indices,
                           std::span<const Sample> samples) const;
  void take_into(const Point& target, const Anisotropy* local, std::span<const std::size_t> indices,
                 std::span<const Sample> samples, std::vector<Sample>& out) const;
  // The value to use in place of the sample's own under the clamp rule.
  std::optional<double> cap(const Point& target, const Anisotropy* local, std::size_t index) const;
  // Whether a candidate at search distance `distance` may be offered at all.
  bool admits(const Point& target, std::optional<std::uint32_t> domain, std::size_t index,
              double distance) const;
  // The accepted list reordered round-robin over the sectors (calibration
  // takes prefixes of it). `angles` (azimuth, dip, rake) set a local frame.
  std::vector<std::size_t> balanced(const Point& target,
                                    const std::optional<std::array<double, 3>>& angles,
                                    std::span<const std::size_t> indices) const;
  // The same into `out`, whose storage is reused from one target to the next.
  void balanced_into(const Point& target, const std::optional<std::array<double, 3>>& angles,
                     std::span<const std::size_t> indices, std::vector<std::size_t>& out) const;
  // Distance between two world points in the search frame.
  double distance(const Point& a, const Point& b) const;

  std::size_t size() const { return coords_.size(); }
  const Search& search() const { return search_; }
  const Sectors& sectors() const { return sectors_; }
  const std::optional<Point>& origin() const { return origin_; }
  // Row-major M with M[j][k] = R[j][k] / range_k (identity without anisotropy).
  const std::array<double, 9>& frame() const { return frame_; }
  const Grid& grid() const { return grid_; }
  const Point& coords(std::size_t i) const { return coords_[i]; }
  const Point& point(std::size_t i) const { return points_[i]; }
  Point to_frame(const Point& p) const;

 private:
  bool offer_group(std::span<const std::uint32_t> group, const Point& target,
                   std::optional<std::uint32_t> domain, std::optional<std::size_t> excluded,
                   double distance, SearchScratch& scratch) const;
  // Keeps one sample per location in `offered` (see offer_group).
  void merge_places(std::optional<std::uint32_t> domain, std::optional<std::size_t> excluded,
                    SearchScratch& scratch) const;

  std::optional<Point> origin_;
  std::array<double, 9> frame_ = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Search search_;
  Sectors sectors_;
  Grid grid_;
  std::vector<Point> points_;
  std::vector<Point> coords_;
  std::vector<std::optional<std::uint32_t>> holes_;
  std::vector<double> values_;
  std::vector<std::optional<std::uint32_t>> domains_;
};

}  // namespace gralven::estimation
