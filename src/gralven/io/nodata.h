// Missing-value markers of text tables: a cell is missing when it is empty or
// matches one marker of a list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gralven::io {

// One marker: a number (a cell parsing to an equal value is missing) or a
// text (a cell equal to it, ignoring the case of ASCII letters, is missing).
struct Nodata {
  std::variant<double, std::string> marker;

  static Nodata number(double value) { return Nodata{value}; }
  static Nodata text(std::string value) { return Nodata{std::move(value)}; }

  bool is_number() const { return marker.index() == 0; }
  double value() const { return std::get<double>(marker); }      // number markers only
  const std::string& text() const { return std::get<std::string>(marker); }  // text markers only

  friend bool operator==(const Nodata&, const Nodata&) = default;
};

// -99, -999, 1e21, then "NA", "N/A", "N.A.", "ND", "N/D", "NULL", "NONE",
// "NAN", "#N/A", "-", "--".
std::vector<Nodata> default_nodata();

// The whole text as a decimal number: optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan in any case; no blanks.
std::optional<double> parse_number(std::string_view text);

// Whether the raw cell text is a missing value. The first matching marker
// decides; an empty cell is always missing.
bool is_nodata(std::string_view cell, std::span<const Nodata> markers);

}  // namespace gralven::io
