/*
 * Finds samples that share a location and returns the indices of those to keep, in increasing
 * order. Grouping is done first; with no groups all indices come back at once and nothing is
 * reported. Otherwise the later members of each group are marked, a single message listing the
 * groups is issued as a warning, and the unmarked indices are collected. The warning comes before
 * the result, so if it is raised as an error no indices are returned.
 */
#include "py/simulation/colocated.h"

#include "py/bind/nb.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/error.h"
#include "gralven/eda/duplicates.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"

namespace gralven::py {

namespace nb = nanobind;

std::vector<std::size_t> distinct_in(std::span<const core::Point3> coords,
                                     std::optional<std::span<const std::string>> holes,
                                     std::optional<std::span<const std::uint32_t>> domains) {
  const std::size_t n = coords.size();
  // Tolerance 0 is valid, so only an interrupt stops the call; many points
  // are grouped off the calling thread, which keeps the lock and watches for
  // Ctrl-C.
  constexpr std::size_t kWatchFrom = std::size_t{1} << 15;
  // An empty span stands for no domains, so grouping then goes by location alone.
  const std::span<const std::uint32_t> codes = domains ? *domains : std::span<const std::uint32_t>();
  auto group = [&] { return eda::colocated(coords, codes); };
  auto found = n < kWatchFrom ? group() : run_interruptible_locked(group);
  if (!found) raise_error(found.error());
  const eda::Groups& groups = *found;
  if (groups.empty()) {
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  }

  std::vector<bool> dropped(n, false);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::span<const std::size_t> g = groups[gi];
    // Starts at 1 so that the first member of the group stays unmarked.
    for (std::size_t k = 1; k < g.size(); ++k) dropped[g[k]] = true;
  }

  // Caps the length of the message, not the work: with 23 groups, 20 are written out and the text
  // ends in "and 3 more".
  constexpr std::size_t kListed = 20;
  std::string listing;
  for (std::size_t gi = 0; gi < groups.size() && gi < kListed; ++gi) {
    const std::span<const std::size_t> g = groups[gi];
    if (gi) listing += "; ";
    listing += holes ? "holes " : "rows ";
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (k) listing += ", ";
      listing += holes ? (*holes)[g[k]] : std::to_string(g[k]);
    }
    const core::Point3& p = coords[g.front()];
    listing += " at (" + util::message_number(p[0]) + ", " + util::message_number(p[1]) + ", " +
               util::message_number(p[2]) + ")";
  }
  if (groups.size() > kListed) listing += "; and " + std::to_string(groups.size() - kListed) + " more";
  const std::string message = std::to_string(groups.size()) +
                              " locations hold several samples; kept the first of each: " + listing;
  // The warning takes a C string: a NUL would cut the text short.
  if (message.find('\0') != std::string::npos)
    raise_builtin(PyExc_ValueError, "embedded null character");
  warn(message);

  std::vector<std::size_t> kept;
  // Exact final size: 10 samples with groups of 3 and 2 leave 10 - 5 + 2 = 7.
  kept.reserve(n - groups.rows.size() + groups.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) kept.push_back(i);
  return kept;
}

}  // namespace gralven::py
