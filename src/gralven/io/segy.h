// Post-stack SEG-Y cubes as 3-D block models: one trace per (x, y) column of
// cells, x along the inlines, y along the crosslines, z down the samples.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "gralven/core/block_model.h"
#include "gralven/io/error.h"

namespace gralven::io::segy {

struct SegyOptions {
  std::string column = "amplitude";
  std::size_t inline_byte = 189;
  std::size_t crossline_byte = 193;
  std::size_t x_byte = 181;
  std::size_t y_byte = 185;
  std::optional<double> nodata;
};

// A regular model with one float32 column; cell sizes, origin and azimuth
// come from a least-squares fit of the CDP coordinates to the line grid.
[[nodiscard]] IoResult<core::BlockModel> read_segy(const std::filesystem::path& path,
                                                   const SegyOptions& options);

// One column of a regular or masked model as SEG-Y revision 1: big-endian
// IEEE floats, an EBCDIC card header, one trace per (x, y) column.
[[nodiscard]] IoResult<void> write_segy(const std::filesystem::path& path,
                                        const core::BlockModel& model, const std::string& column,
                                        double nodata);

// Internals with their own tests.
enum class Order { Big, Little };
// The byte order from the revision-2 marker, else from the format code.
std::optional<Order> byte_order(const std::array<std::uint8_t, 4>& marker,
                                const std::array<std::uint8_t, 2>& format_code);
// An IBM System/360 single-precision word as the nearest float.
float ibm_to_float(std::uint32_t word);
// First line number, count and step (the gcd of the gaps).
struct Axis {
  std::int64_t first = 0, count = 0, step = 1;
};
Axis axis(std::span<const std::int32_t> numbers);
std::int64_t gcd(std::int64_t a, std::int64_t b);
// origin, u (per inline step), w (per crossline step) of the points (i, j, x, y),
// and the sums of squared deviations of i and of j from their means, which
// say how firmly the coordinates fix the direction of each axis.
struct SurveyFit {
  std::array<double, 2> origin{}, u{}, w{};
  double spread_i = 0, spread_j = 0;
};
[[nodiscard]] IoResult<SurveyFit> fit(std::span<const std::array<double, 4>> points);
// Whether `read` places every cell of the survey `written` (x and y only)
// within `tolerance`: the grids are affine, so their four outer corners
// suffice (along an axis of one cell, whose size no trace stores, the
// centre line instead of the two edges).
bool same_survey(const core::Geometry& written, const core::Geometry& read, double tolerance);
// The first exact (value, scalar) representation with a power-of-ten scalar.
std::optional<std::pair<std::int16_t, std::int16_t>> exact_i16(double value);

}  // namespace gralven::io::segy
