// Conditioning data of the single-normal-equation simulator: hard codes
// snapped to lattice nodes, soft probability rows checked and closed.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/sis.h"
#include "gralven/simulation/snesim.h"
#include "gralven/simulation/snesim_sim_internal.h"

namespace gralven::simulation::snesim {

namespace {

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

struct Landed {
  std::size_t node;
  std::size_t code;
  double d2;
};

// Of the data of one node: each code's count and its datum nearest the cell
// centre.
struct Tally {
  std::size_t code;
  std::size_t count;
  double nearest;
};

// The most frequent code, then the one with the datum nearest the centre,
// then the smaller code.
bool beats(const Tally& a, const Tally& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.nearest != b.nearest) return a.nearest < b.nearest;
  return a.code < b.code;
}

}  // namespace

SimResult<std::vector<HardDatum>> Snesim::snap(const Lattice& lattice,
                                               std::optional<HardCodes> hard) const {
  if (!hard) return std::vector<HardDatum>{};
  const auto& [points, codes] = *hard;
  if (points.size() != codes.size()) return std::unexpected(invalid("one category per location"));
  const std::size_t k = n_codes();
  // Every code is checked, also those of data that fall outside the grid.
  for (std::size_t code : codes)
    if (code >= k)
      return std::unexpected(invalid("category " + std::to_string(code) +
                                     " is not in the training image, whose codes are 0 to " +
                                     std::to_string(k - 1)));

  const Eigen::Matrix3d frame = lattice.geometry().frame();
  std::vector<Landed> landed;
  landed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    if (const auto at = detail::place(lattice, frame, points[i]))
      landed.push_back({at->node, codes[i], at->d2});
  std::stable_sort(landed.begin(), landed.end(),
                   [](const Landed& a, const Landed& b) { return a.node < b.node; });

  std::vector<HardDatum> out;
  std::vector<Tally> tally;
  for (std::size_t start = 0; start < landed.size();) {
    const std::size_t node = landed[start].node;
    tally.clear();
    std::size_t end = start;
    for (; end < landed.size() && landed[end].node == node; ++end) {
      const Landed& d = landed[end];
      const auto it = std::find_if(tally.begin(), tally.end(),
                                   [&](const Tally& t) { return t.code == d.code; });
      if (it == tally.end()) {
        tally.push_back({d.code, 1, d.d2});
      } else {
        ++it->count;
        it->nearest = std::min(it->nearest, d.d2);
      }
    }
    const Tally* best = &tally.front();
    for (const Tally& t : tally)
      if (beats(t, *best)) best = &t;
    out.push_back({node, static_cast<std::uint8_t>(best->code)});
    start = end;
  }
  return out;
}

SimResult<std::vector<SoftRow>> Snesim::soft(std::span<const SoftRow> rows, std::size_t k) {
  std::vector<SoftRow> out;
  out.reserve(rows.size());
  for (const SoftRow& row : rows) {
    if (!row) {
      out.emplace_back();
      continue;
    }
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> closed,
                             sis::closed(*row, k, "soft probabilities"));
    out.emplace_back(std::move(closed));
  }
  return out;
}

}  // namespace gralven::simulation::snesim
