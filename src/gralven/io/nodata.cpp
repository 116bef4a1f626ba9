/*
 * Decides whether a table cell stands for a missing value. is_nodata() parses the cell once with
 * parse_number(), then compares it with the markers, by value for numbers and without regard to
 * ASCII case for text; an empty cell is missing whatever the markers.
 */
#include "gralven/io/nodata.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>

namespace gralven::io {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_number(std::string_view cell) {
  std::string_view body = cell;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign was taken by hand because from_chars refuses a plus; a second one, as in `--5`, is no
  // number.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  // from_chars would also take "nan(...)"; only the bare words are numbers.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Comes before the range check, so `1e999x` is refused, not read as infinity.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a float parser would.
    const std::size_t e = body.find_first_of("eE");
    // `1e-999` becomes 0 and `1e999` infinity; the sign is applied at the end.
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::vector<Nodata> default_nodata() {
  std::vector<Nodata> out;
  out.reserve(14);
  out.push_back(Nodata::number(-99.0));
  out.push_back(Nodata::number(-999.0));
  out.push_back(Nodata::number(1e21));
  for (const char* t : {"NA", "N/A", "N.A.", "ND", "N/D", "NULL", "NONE", "NAN", "#N/A", "-", "--"}) {
    out.push_back(Nodata::text(t));
  }
  return out;
}

bool is_nodata(std::string_view cell, std::span<const Nodata> markers) {
  if (cell.empty()) return true;
  if (markers.empty()) return false;
  // `-999.0` matches the marker -999 by value. NaN equals nothing, so `nan` needs a text marker.
  const std::optional<double> number = parse_number(cell);
  for (const Nodata& m : markers) {
    if (m.is_number()) {
      if (number && *number == m.value()) return true;
    } else if (equal_ignoring_ascii_case(cell, m.text())) {
      return true;
    }
  }
  return false;
}

}  // namespace gralven::io
