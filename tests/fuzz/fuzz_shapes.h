// Round trips of the vector readers' shapes (points or lines), shared by the
// shapefile and GeoJSON harnesses.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "gralven/io/point_rule.h"
#include "gralven/io/shapefile.h"

namespace gralven::fuzz {

inline std::size_t size_of(const io::shapefile::Shapes& s) {
  if (const auto* p = std::get_if<core::PointSet>(&s)) return p->size();
  return std::get<core::Polylines>(s).features();
}

// A sound container whose points the format's `rule` takes.
inline void check(const io::shapefile::Shapes& s, io::PointRule rule) {
  if (const auto* p = std::get_if<core::PointSet>(&s))
    check(*p, rule);
  else
    check(std::get<core::Polylines>(s));
}

// Writes `read` with the writer of its kind; when that succeeds, what
// read_back() gives must be a sound container of the same size.
template <class WritePoints, class WriteLines, class ReadBack>
void require_round_trip(const io::shapefile::Shapes& read, io::PointRule rule,
                        WritePoints&& write_points, WriteLines&& write_lines, ReadBack&& read_back) {
  const auto written = std::visit(
      [&](const auto& c) -> io::IoResult<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, core::PointSet>)
          return write_points(c);
        else
          return write_lines(c);
      },
      read);
  settle(written);
  if (!written) return;
  const auto again = read_back();
  require(again.has_value());
  check(*again, rule);
  require(size_of(*again) == size_of(read));
}

}  // namespace gralven::fuzz
