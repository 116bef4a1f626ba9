/*
 * Flags suspicious rows in collar, survey and interval tables, and offers the text and number
 * tests that go with them. The survey and interval checks first mark the rows whose cells are all
 * present, finite and not sentinels, and compare values on those alone. They then group the
 * remaining rows by hole, sort row indices by depth and compare neighbours. Results are written
 * back through the original row index, which keeps the flags in input order. Ids are matched
 * exactly, except in id_mismatch, which compares trimmed, lower-cased forms to suggest a collar
 * id.
 */
#include "gralven/drillholes/checks.h"

#include <fast_float/fast_float.h>
#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <unordered_set>

#include "gralven/drillholes/lib_internal.h"

namespace gralven::drillholes::checks {

using internal::total_key;

namespace {

// ---------------------------------------------------------------- Unicode text

struct Decoded {
  char32_t cp;
  std::size_t size;
};

// Invalid UTF-8 decodes as U+FFFD over one byte, so scanning always advances.
Decoded decode(std::string_view s, std::size_t pos) {
  // Needs pos below s.size(): with no bytes left utf8proc_iterate returns 0, and the fallback
  // below would still report a size of one.
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// The Unicode White_Space property: a fixed list.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// For blank text the first loop runs to the end and the second does not start, so the result is
// empty. The view borrows the caller's bytes.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.size;
  }
  // Scan forward, remembering where the last non-space character ends.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decode(s, pos);
    pos += d.size;
    if (!is_white_space(d.cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Lower-cases character by character, which is not full case folding: a sharp s stays one letter
// and does not match "ss". The result serves as a comparison key.
std::string fold(std::string_view id) {
  const std::string_view t = trim(id);
  std::string out;
  out.reserve(t.size());
  for (std::size_t pos = 0; pos < t.size();) {
    const Decoded d = decode(t, pos);
    pos += d.size;
    // The one-to-one mapping would give a plain "i" and lose the dot, making this letter match an
    // ordinary I.
    if (d.cp == 0x130) {  // capital I with dot: full lower case keeps the dot
      out += 'i';
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
  }
  return out;
}

// ---------------------------------------------------------------- columns

template <class T>
const std::optional<T>& cell(std::span<const std::optional<T>> column, std::size_t row) {
  // A column shorter than the table reads as missing cells instead of out of bounds. The empty
  // value is static because the function returns a reference to it.
  static const std::optional<T> none;
  return row < column.size() ? column[row] : none;
}

// A NaN or infinity that is present counts as missing here.
bool finite_at(NumberColumn column, std::size_t row) {
  const auto& v = cell(column, row);
  return v && std::isfinite(*v);
}

// Present, finite and not a sentinel.
bool usable_at(NumberColumn column, std::size_t row, std::span<const double> sentinels) {
  // The finite test must come first, since it is what makes dereferencing the cell valid.
  return finite_at(column, row) && !is_sentinel(sentinels, *cell(column, row));
}

// Rows of each hole, holes in order of first appearance.
std::vector<std::vector<std::size_t>> group_by_hole(IdColumn holes,
                                                    const std::vector<bool>& take) {
  // The keys are views of the ids in the column, so no id is copied. A row may be taken only if
  // its id is present, because the loop dereferences it unchecked; callers ensure this by building
  // take from their usable rows.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < take.size(); ++i) {
    if (!take[i]) continue;
    const std::string& id = *cell(holes, i);
    // groups.size() is the index that emplace_back is about to fill for a new id. Ids A, B, A give
    // the groups {0, 2} and {1}.
    auto [it, fresh] = index.try_emplace(id, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// Depth is held as its bit pattern, so two stations are duplicates only when hole and depth match
// exactly, with no tolerance.
struct RowKey {
  std::string_view hole;
  std::uint64_t bits;
  friend bool operator==(const RowKey&, const RowKey&) = default;
};
struct RowKeyHash {
  std::size_t operator()(const RowKey& k) const {
    // Multiplying spreads the bits of the depth hash before the xor, which helps where std::hash
    // returns an integer unchanged. Collisions are harmless, as operator== decides.
    return std::hash<std::string_view>{}(k.hole) ^ (std::hash<std::uint64_t>{}(k.bits) * 0x9E3779B97F4A7C15ull);
  }
};

// A hole without an entry in max_depth is not flagged. With a length of 100 and a tolerance of
// 0.5, a depth of 100.5 passes and 100.75 is flagged.
std::vector<bool> past_depth(IdColumn holes, NumberColumn depth, const std::vector<bool>& usable,
                             double tolerance, const DepthMap& max_depth) {
  std::vector<bool> flags(usable.size(), false);
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (!usable[i]) continue;
    const auto it = max_depth.find(*cell(holes, i));
    if (it != max_depth.end() && *cell(depth, i) > it->second + tolerance) flags[i] = true;
  }
  return flags;
}

}  // namespace

// ---------------------------------------------------------------- value tests

bool is_sentinel(std::span<const double> sentinels, double x) {
  if (std::isnan(x)) return false;
  for (double s : sentinels) {
    // The allowance grows with the sentinel: about 0.001 for -999, so -999.0005 matches, but
    // 0.000001 for a sentinel of 0.
    if (std::abs(x - s) <= 1e-6 * std::max(std::abs(s), 1.0)) return true;
  }
  return false;
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // fast_float takes no leading plus by default, so it is removed by hand. Without this test
    // "+-5" would then parse as -5.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = std::numeric_limits<double>::quiet_NaN();
  const auto res = fast_float::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up, so "12 m" is not a number.
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  // Out of range covers both ends, and v is set in either case. A tiny literal such as 1e-400
  // becomes 0 and is accepted, while 1e999 becomes infinity and fails the finite test below, as do
  // "nan" and "inf".
  if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> detection_limit(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.front() != '<') return std::nullopt;
  // parse_number trims again, so "< 0.01" works too, while a lone "<" gives none.
  return parse_number(t.substr(1));
}

std::vector<bool> text_values(TextColumn values) {
  std::vector<bool> flags(values.size(), false);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    // A detection limit such as "<0.01" counts as text here, because parse_number does not accept
    // the "<".
    flags[i] = !trim(*values[i]).empty() && !parse_number(*values[i]);
  }
  return flags;
}

bool numeric_looking(TextColumn values) {
  std::size_t texts = 0, numbers = 0;
  for (const auto& v : values) {
    if (!v || trim(*v).empty()) continue;
    ++texts;
    if (parse_number(*v)) ++numbers;
  }
  // Exactly half is not enough: 2 numbers in 4 texts compare 4 > 4. A column with no texts gives 0
  // > 0, also false.
  return numbers * 2 > texts;
}

std::vector<bool> sentinel_rows(std::span<const NumberColumn> columns, std::size_t rows,
                                std::span<const double> sentinels) {
  std::vector<bool> flags(rows, false);
  for (std::size_t i = 0; i < rows; ++i) {
    for (const NumberColumn& column : columns) {
      const auto& v = cell(column, i);
      if (v && is_sentinel(sentinels, *v)) {
        flags[i] = true;
        break;
      }
    }
  }
  return flags;
}

// Compares ids byte for byte, so a difference in case or spacing counts as absent. A missing id is
// not flagged.
std::vector<bool> absent(IdColumn ids, IdColumn others) {
  std::unordered_set<std::string_view> known;
  for (const auto& o : others) {
    if (o) known.insert(*o);
  }
  std::vector<bool> flags(ids.size(), false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] && !known.contains(*ids[i])) flags[i] = true;
  }
  return flags;
}

std::vector<std::optional<std::string>> id_mismatch(IdColumn ids, IdColumn collar_ids) {
  std::unordered_set<std::string_view> exact;
  // fold -> collar id, or none when two collar ids share the fold
  std::unordered_map<std::string, std::optional<std::string_view>> folded;
  for (const auto& c : collar_ids) {
    if (!c) continue;
    // A collar id listed twice must be skipped here, or it would clash with itself below and look
    // ambiguous.
    if (!exact.insert(*c).second) continue;
    auto [it, fresh] = folded.try_emplace(fold(*c), std::string_view(*c));
    // The emptied entry stays in the map, so a third collar id with the same fold cannot claim it.
    // With collars "DH1" and "dh1", the id "Dh1" gets no suggestion.
    if (!fresh) it->second.reset();
  }
  std::vector<std::optional<std::string>> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i] || exact.contains(*ids[i])) continue;
    const auto it = folded.find(fold(*ids[i]));
    if (it != folded.end() && it->second) out[i] = std::string(*it->second);
  }
  return out;
}

// ---------------------------------------------------------------- tables

std::vector<CheckResult> check_collars(IdColumn ids, NumberColumn x, NumberColumn y,
                                       NumberColumn z, std::optional<NumberColumn> length,
                                       std::span<const double> sentinels) {
  const std::size_t n = ids.size();
  std::vector<bool> duplicate(n, false), missing(n, false), out_of_range(n, false);
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // The first row with an id stays unflagged and later ones are marked. Missing ids are not
    // compared.
    if (ids[i] && !seen.insert(*ids[i]).second) duplicate[i] = true;
    // A sentinel is finite, so it does not count as missing; sentinel_rows reports those.
    missing[i] = !ids[i] || !finite_at(x, i) || !finite_at(y, i) || !finite_at(z, i) ||
                 (length && !finite_at(*length, i));
    // The sentinel test keeps a placeholder such as -999 from being reported as a negative length.
    if (length && usable_at(*length, i, sentinels) && *cell(*length, i) < 0.0) {
      out_of_range[i] = true;
    }
  }
  std::vector<CheckResult> out;
  out.push_back({"duplicate", std::move(duplicate)});
  out.push_back({"missing", std::move(missing)});
  if (length) out.push_back({"out_of_range", std::move(out_of_range)});
  return out;
}

std::vector<CheckResult> check_survey(IdColumn holes, NumberColumn depth, NumberColumn azimuth,
                                      NumberColumn dip, double max_deviation, double tolerance,
                                      const DepthMap* max_depth,
                                      std::span<const double> sentinels) {
  const std::size_t n = holes.size();
  std::vector<bool> usable(n, false), duplicate(n, false), missing(n, false),
      out_of_range(n, false), deviation(n, false), dip_sign(n, false);
  std::unordered_set<RowKey, RowKeyHash> seen;
  for (std::size_t i = 0; i < n; ++i) {
    missing[i] = !holes[i] || !finite_at(depth, i) || !finite_at(azimuth, i) || !finite_at(dip, i);
    // Stricter than missing: a row holding a sentinel is neither missing nor usable, and the
    // remaining tests skip it.
    usable[i] = holes[i] && usable_at(depth, i, sentinels) && usable_at(azimuth, i, sentinels) &&
                usable_at(dip, i, sentinels);
    if (!usable[i]) continue;
    const double d = *cell(depth, i), a = *cell(azimuth, i), t = *cell(dip, i);
    if (!seen.insert({*holes[i], std::bit_cast<std::uint64_t>(d)}).second) duplicate[i] = true;
    // The limits themselves pass, so azimuths 0 and 360 and dips of 90 and -90 are in range.
    out_of_range[i] = d < 0.0 || a < 0.0 || a > 360.0 || std::abs(t) > 90.0;
  }

  std::vector<bool> grouped(n, false);
  // Duplicates and out-of-range rows are left out so that they do not become neighbours in the
  // direction comparison.
  for (std::size_t i = 0; i < n; ++i) grouped[i] = usable[i] && !out_of_range[i] && !duplicate[i];
  auto groups = group_by_hole(holes, grouped);
  constexpr double rad = std::numbers::pi / 180.0;
  std::size_t down = 0, up = 0;
  std::vector<int> signs(groups.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& rows = groups[g];
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return total_key(*cell(depth, a)) < total_key(*cell(depth, b));
    });
    for (std::size_t k = 1; k < rows.size(); ++k) {
      const double a1 = *cell(azimuth, rows[k - 1]) * rad, d1 = *cell(dip, rows[k - 1]) * rad;
      const double a2 = *cell(azimuth, rows[k]) * rad, d2 = *cell(dip, rows[k]) * rad;
      // Cosine of the angle between the two directions. Taking the cosine of the azimuth
      // difference handles the wrap at north, and steep holes count turns for less: dips of 60
      // with azimuths 0 and 180 give 0.75 - 0.25 = 0.5, an angle of 60 degrees. Rounding can push
      // the sum just past 1 or -1, where acos would return NaN, hence the clamp.
      const double c = std::clamp(
          std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2), -1.0, 1.0);
      // The deeper row of the pair takes the flag. The limit applies per pair, whatever the
      // distance between the two depths.
      if (std::acos(c) / rad > max_deviation) deviation[rows[k]] = true;
    }
    // Groups hold at least one row, so all_of is not true merely for lack of rows. A dip of 0 or a
    // mix of signs leaves the hole at 0, outside the vote.
    const bool all_down = std::all_of(rows.begin(), rows.end(),
                                      [&](std::size_t r) { return *cell(dip, r) > 0.0; });
    const bool all_up = std::all_of(rows.begin(), rows.end(),
                                    [&](std::size_t r) { return *cell(dip, r) < 0.0; });
    signs[g] = all_down ? 1 : all_up ? -1 : 0;
    if (signs[g] == 1) ++down;
    if (signs[g] == -1) ++up;
  }
  // The minority sign is the wrong one; ties flag the holes dipping up.
  const int wrong = up > down ? 1 : -1;
  // With three holes down and one up, wrong is -1 and all grouped rows of the single hole are
  // flagged. When the signed holes all agree, wrong is the opposite sign and nothing matches.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (signs[g] != wrong) continue;
    for (std::size_t r : groups[g]) dip_sign[r] = true;
  }

  std::vector<CheckResult> out;
  out.push_back({"duplicate", std::move(duplicate)});
  out.push_back({"missing", std::move(missing)});
  out.push_back({"out_of_range", std::move(out_of_range)});
  out.push_back({"deviation", std::move(deviation)});
  out.push_back({"dip_sign", std::move(dip_sign)});
  // Passes usable rather than grouped, so duplicate and out-of-range rows are still checked
  // against the hole length.
  if (max_depth) out.push_back({"past_depth", past_depth(holes, depth, usable, tolerance, *max_depth)});
  return out;
}

std::vector<CheckResult> check_intervals(IdColumn holes, NumberColumn from, NumberColumn to,
                                         double tolerance, const DepthMap* max_depth,
                                         std::span<const double> sentinels) {
  const std::size_t n = holes.size();
  std::vector<bool> usable(n, false), missing(n, false), inverted(n, false),
      out_of_range(n, false), gap(n, false), overlap(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    missing[i] = !holes[i] || !finite_at(from, i) || !finite_at(to, i);
    usable[i] = holes[i] && usable_at(from, i, sentinels) && usable_at(to, i, sentinels);
    if (!usable[i]) continue;
    // An interval of zero length counts as inverted too.
    inverted[i] = *cell(from, i) >= *cell(to, i);
    out_of_range[i] = *cell(from, i) < 0.0;
  }
  std::vector<bool> grouped(n, false);
  // Inverted rows cover no ground to compare, so they stay out of the walk. Rows starting above
  // zero depth stay in.
  for (std::size_t i = 0; i < n; ++i) grouped[i] = usable[i] && !inverted[i];
  for (auto& rows : group_by_hole(holes, grouped)) {
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return internal::start_then_end_less(*cell(from, a), *cell(to, a), *cell(from, b),
                                           *cell(to, b));
    });
    // The overlap rule of compositing, under this tolerance: with the
    // default, what passes here composites, and what compositing refuses is
    // flagged.
    internal::OverlapWalk walk(tolerance);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double f = *cell(from, rows[k]);
      // Read before step takes in this row, so the gap test compares against the ground covered by
      // the rows before it.
      const double end = walk.end();
      if (walk.step(rows[k], f, *cell(to, rows[k]))) {
        // An overlapping row is not also tested for a gap. The first row of a hole has nothing
        // before it, so ground above it is no gap. With an end of 10 and a next start of 12, the
        // row starting at 12 is flagged.
        overlap[rows[k]] = true;
      } else if (k > 0 && f > end + tolerance) {
        gap[rows[k]] = true;
      }
    }
  }

  std::vector<CheckResult> out;
  out.push_back({"missing", std::move(missing)});
  out.push_back({"inverted", std::move(inverted)});
  out.push_back({"out_of_range", std::move(out_of_range)});
  out.push_back({"gap", std::move(gap)});
  out.push_back({"overlap", std::move(overlap)});
  // Tests the lower end of each interval, and on usable rows, so inverted ones are included.
  if (max_depth) out.push_back({"past_depth", past_depth(holes, to, usable, tolerance, *max_depth)});
  return out;
}

}  // namespace gralven::drillholes::checks
