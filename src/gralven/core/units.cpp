/*
 * Reads unit texts, converts between them and carries units on table columns. parse reduces a text
 * to a Unit, a factor to the base units plus a Dimension of axis powers; scale divides the factors
 * of two units whose dimensions are equal. Quantities, length checks, autoscaling and the column
 * functions build on these two, and column units are kept as text in the field and parsed again
 * when needed. Project-wide defaults are the one mutable shared state, each part behind its own
 * mutex; parsing reads the constant catalogue.
 */
#include "gralven/core/units.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <system_error>

#include "gralven/core/units_internal.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::core::units {

namespace {

// Powers stay 32-bit; an expression that would leave that range does not parse.
std::optional<std::int32_t> checked(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::string to_string(const Axis& axis) {
  switch (axis.kind) {
    case Axis::Kind::Length:
      return "length";
    case Axis::Kind::Mass:
      return "mass";
    case Axis::Kind::Grade:
      return "grade";
    case Axis::Kind::Angle:
      return "angle";
    case Axis::Kind::Currency:
      return axis.code;
  }
  return {};
}

Dimension::Dimension(std::vector<Pair> pairs) {
  // Normalise through combine so that the invariants hold for any input.
  Dimension raw;
  raw.pairs_ = {};
  for (auto& p : pairs) {
    Dimension one;
    one.pairs_.push_back(std::move(p));
    // combine fills pairs_ directly and does not call this constructor, so the two cannot recurse.
    // Repeated axes add up: length 1 and length 2 become length 3.
    auto merged = combine(raw, one, 1);
    if (merged) raw = std::move(*merged);
  }
  pairs_ = std::move(raw.pairs_);
}

// Adds sign times b's powers to a's: sign 1 multiplies, -1 divides, so length^3 over length gives
// 3 - 1 = 2. The result holds each axis once, without zero powers and in axis order, which makes
// equal dimensions have equal pair lists. Empty when a power leaves 32 bits.
std::optional<Dimension> Dimension::combine(const Dimension& a, const Dimension& b,
                                            std::int32_t sign) {
  Dimension out;
  out.pairs_ = a.pairs_;
  for (const auto& [axis, power] : b.pairs_) {
    const auto step = checked(static_cast<std::int64_t>(sign) * power);
    if (!step) return std::nullopt;
    auto it = std::find_if(out.pairs_.begin(), out.pairs_.end(),
                           [&](const Pair& p) { return p.first == axis; });
    if (it != out.pairs_.end()) {
      const auto sum = checked(static_cast<std::int64_t>(it->second) + *step);
      if (!sum) return std::nullopt;
      it->second = *sum;
    } else {
      out.pairs_.emplace_back(axis, *step);
    }
  }
  std::erase_if(out.pairs_, [](const Pair& p) { return p.second == 0; });
  std::stable_sort(out.pairs_.begin(), out.pairs_.end(),
                   [](const Pair& x, const Pair& y) { return x.first < y.first; });
  return out;
}

std::string Dimension::display() const {
  if (pairs_.empty()) return "ratio";
  if (pairs_.size() == 1) {
    const auto& [axis, power] = pairs_[0];
    if (power == 1) return to_string(axis);
    if (axis.kind == Axis::Kind::Length && power == 2) return "area";
    if (axis.kind == Axis::Kind::Length && power == 3) return "volume";
  }
  if (pairs_.size() == 2) {
    // These patterns rely on the axis order kept by combine: mass before grade, length before
    // mass.
    if (pairs_[0] == Pair{Axis::mass(), 1} && pairs_[1] == Pair{Axis::grade(), 1}) return "metal";
    if (pairs_[0] == Pair{Axis::length(), -3} && pairs_[1] == Pair{Axis::mass(), 1})
      return "density";
  }
  std::string out;
  for (const auto& [axis, power] : pairs_) {
    if (!out.empty()) out += "\u00B7";
    out += to_string(axis);
    if (power != 1) out += "^" + std::to_string(power);
  }
  return out;
}

// Combines dimensions as combine does, except that masses cancelling out leave a grade instead of
// a plain ratio: g over kg is a grade, km over m a ratio.
std::optional<Dimension> product(const Dimension& a, const Dimension& b, std::int32_t sign) {
  auto out = Dimension::combine(a, b, sign);
  if (!out) return out;
  const auto all_mass = [](const Dimension& d) {
    return std::all_of(d.pairs().begin(), d.pairs().end(),
                       [](const Dimension::Pair& p) { return p.first.kind == Axis::Kind::Mass; });
  };
  // all_mass holds for an empty dimension too, so the tests on a and b keep ratio times ratio a
  // ratio.
  if (out->empty() && !a.empty() && !b.empty() && all_mass(a) && all_mass(b))
    return Dimension::of(Axis::grade());
  return out;
}

// Raises factor and powers together: cm with n = 2 gives 0.01^2 = 0.0001 and length^2. With n = 0
// the zero powers drop out and a ratio with factor 1 remains.
std::optional<Unit> Unit::powi(std::int32_t n) const {
  std::vector<Dimension::Pair> pairs;
  for (const auto& [axis, power] : dimension.pairs()) {
    const auto p = checked(static_cast<std::int64_t>(power) * n);
    if (!p) return std::nullopt;
    pairs.emplace_back(axis, *p);
  }
  return Unit{std::pow(factor, static_cast<double>(n)), Dimension(std::move(pairs))};
}

// ---------------------------------------------------------------------------
// Catalogue

namespace {

// Factors lead to metre, tonne, radian, a grade as a mass fraction, and one unit of each currency.
// Names holding a slash are entries of their own and win over the parsed form: oz/t is oz divided
// by st, about 3.43e-5, while oz divided by the t entry would be 3.11e-5.
std::vector<std::pair<std::string, Unit>> build_catalog() {
  const auto L = Dimension::of(Axis::length());
  const auto M = Dimension::of(Axis::mass());
  const auto G = Dimension::of(Axis::grade());
  const auto A = Dimension::of(Axis::angle());
  constexpr double oz = 3.11034768e-5;
  constexpr double lb = 0.00045359237;
  constexpr double st = 0.90718474;
  constexpr double deg = std::numbers::pi / 180.0;
  std::vector<std::pair<std::string, Unit>> c = {
      {"m", {1, L}},
      {"mm", {0.001, L}},
      {"cm", {0.01, L}},
      {"km", {1000, L}},
      {"ft", {0.3048, L}},
      {"in", {0.0254, L}},
      {"yd", {0.9144, L}},
      {"mi", {1609.344, L}},
      {"t", {1, M}},
      {"kt", {1000, M}},
      {"Mt", {1000000, M}},
      {"g", {1e-6, M}},
      {"mg", {1e-9, M}},
      {"kg", {0.001, M}},
      {"oz", {oz, M}},
      {"ozt", {oz, M}},
      {"koz", {1000 * oz, M}},
      {"Moz", {31.1034768, M}},
      {"lb", {lb, M}},
      {"klb", {1000 * lb, M}},
      {"Mlb", {453.59237, M}},
      {"st", {st, M}},
      {"g/t", {1e-6, G}},
      {"ppm", {1e-6, G}},
      {"ppb", {1e-9, G}},
      {"%", {0.01, G}},
      {"kg/t", {0.001, G}},
      {"oz/t", {oz / st, G}},
      {"lb/st", {0.0005, G}},
      {"rad", {1, A}},
      {"deg", {deg, A}},
      {"\u00B0", {deg, A}},
      {"ratio", {1, Dimension()}},
      {"ratio%", {0.01, Dimension()}},
  };
  for (const char* code : {"USD", "BRL", "EUR", "CAD", "AUD"}) {
    const auto D = Dimension::of(Axis::currency(code));
    c.push_back({code, {1, D}});
    c.push_back({std::string("k") + code, {1000, D}});
    c.push_back({std::string("M") + code, {1000000, D}});
  }
  // Longer names come first because the parser takes the first that fits: kg/t must be tried
  // before kg. The sort is by bytes, and equal lengths keep the order above.
  std::stable_sort(c.begin(), c.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  return c;
}

}  // namespace

const std::vector<std::pair<std::string, Unit>>& catalog() {
  // Function-local static: initialised once, concurrent first users wait.
  static const std::vector<std::pair<std::string, Unit>> c = build_catalog();
  return c;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

constexpr std::string_view kDot = "\u00B7";

// Reads an expression from the front of a text without white space. Every
// failure is the same unknown-unit error, so failures carry no detail.
class Parser {
 public:
  explicit Parser(std::string_view rest) : rest_(rest) {}

  bool done() const { return rest_.empty(); }

  // Works from left to right with * and / at one level, so USD/t*m is (USD/t)*m. product runs at
  // each step, so in g/kg*t the first step gives a grade and the second makes it grade times mass,
  // which displays as metal.
  std::optional<Unit> expr() {
    auto acc = term();
    if (!acc) return std::nullopt;
    for (;;) {
      std::int32_t sign;
      if (eat("*") || eat(kDot)) {
        sign = 1;
      } else if (eat("/")) {
        sign = -1;
      } else {
        return acc;
      }
      auto rhs = term();
      if (!rhs) return std::nullopt;
      auto dim = product(acc->dimension, rhs->dimension, sign);
      if (!dim) return std::nullopt;
      const double f = sign > 0 ? acc->factor * rhs->factor : acc->factor / rhs->factor;
      acc = Unit{f, std::move(*dim)};
    }
  }

  std::optional<Unit> term() {
    std::optional<Unit> base;
    if (eat("(")) {
      // Nesting is bounded so that no text can exhaust the stack.
      if (++depth_ > kMaxDepth) return std::nullopt;
      base = expr();
      --depth_;
      if (!base || !eat(")")) return std::nullopt;
    } else {
      base = name();
      if (!base) return std::nullopt;
    }
    const auto power = exponent();
    if (!power) return std::nullopt;
    if (*power == 1) return base;
    return base->powi(*power);
  }

 private:
  bool eat(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Takes the first catalogue name at the front that ends where the word ends: in mx the m is
  // followed by a letter, so it is passed over. A digit may follow, which lets m2 reach exponent.
  std::optional<Unit> name() {
    for (const auto& [n, u] : catalog()) {
      if (!rest_.starts_with(n)) continue;
      if (rest_.size() > n.size()) {
        const auto next = unicode::decode(rest_, n.size()).cp;
        if (next == U'%' || unicode::is_alphabetic(next)) continue;
      }
      rest_.remove_prefix(n.size());
      return u;
    }
    return std::nullopt;
  }

  // The power after a name or ")": 1 when there is none, empty on a bad one.
  std::optional<std::int32_t> exponent() {
    if (eat("\u00B2")) return 2;
    if (eat("\u00B3")) return 3;
    // The caret is optional before digits, so m2 and m^2 are equal. A minus counts only after a
    // caret: m-2 gives power 1 here and then fails because -2 is left over.
    const bool caret = eat("^");
    std::size_t n = 0;
    if (caret && rest_.starts_with('-')) n = 1;
    const std::size_t digits_start = n;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == digits_start) {
      if (caret) return std::nullopt;
      return 1;
    }
    std::int32_t v = 0;
    const auto r = std::from_chars(rest_.data(), rest_.data() + n, v);
    if (r.ec != std::errc() || r.ptr != rest_.data() + n) return std::nullopt;
    rest_.remove_prefix(n);
    return v;
  }

  static constexpr int kMaxDepth = 100;
  std::string_view rest_;
  int depth_ = 0;
};

constexpr std::string_view kMetal = "metal";

}  // namespace

namespace {

// White space goes first, so g / t becomes the catalogue name g/t, while t m becomes tm and fails.
// Text left over after the expression is a failure too. The parser holds a view of compact, which
// must outlive it.
std::optional<Unit> parse_expression(std::string_view trimmed) {
  const auto compact = unicode::remove_white_space(trimmed);
  Parser parser(compact);
  auto u = parser.expr();
  if (!u || !parser.done()) return std::nullopt;
  return u;
}

}  // namespace

Result<Unit> parse(std::string_view text) {
  // "X metal" is X read as a mass unit, made a mass of metal. The suffixes
  // are peeled in a loop rather than by recursion, so that a long run of
  // them cannot exhaust the stack: with two suffixes the inner text reads
  // only as metal, never as a mass, and with three or more it fails.
  auto base = unicode::trim(text);
  int suffixes = 0;
  while (base.size() >= kMetal.size() && base.ends_with(kMetal)) {
    base = unicode::trim_end(base.substr(0, base.size() - kMetal.size()));
    ++suffixes;
    if (suffixes == 3) return std::unexpected(unknown(text));
  }
  auto u = parse_expression(base);
  if (!u) return std::unexpected(unknown(text));
  if (suffixes == 0) return std::move(*u);
  const bool mass = u->dimension == Dimension::of(Axis::mass());
  // Two suffixes on a mass, as in kg metal metal, get the message about metal below; on other text
  // the unit is unknown.
  if (suffixes == 2 && !mass) return std::unexpected(unknown(text));
  if (suffixes == 2 || !mass)
    return std::unexpected(Error::units("`metal` follows a mass unit, as in `kg metal`; got `" +
                                        std::string(text) + "`"));
  auto dim = Dimension::combine(u->dimension, Dimension::of(Axis::grade()), 1);
  // Dereferenced unchecked: mass^1 with grade^1 cannot leave the 32-bit range. kg metal keeps the
  // factor 0.001 and gains the grade axis.
  return Unit{u->factor, std::move(*dim)};
}

// Gives the number that values in from_unit are multiplied by: kg to g is 0.001 / 1e-6 = 1000.
// Dimensions must match exactly, so a grade does not convert to a ratio, nor a mass to a metal
// unit. The two texts serve the message only.
Result<double> scale(std::string_view from_text, const Unit& from_unit, std::string_view to_text,
                     const Unit& to_unit) {
  if (from_unit.dimension != to_unit.dimension)
    return std::unexpected(Error::units(
        "cannot convert " + from_unit.dimension.display() + " (" + std::string(from_text) +
        ") to " + to_unit.dimension.display() + " (" + std::string(to_text) + ")"));
  // 15 significant digits, so that ft -> in is 12 rather than 12.000000000000002.
  const double q = from_unit.factor / to_unit.factor;
  char buf[64];
  const auto w = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::scientific, 14);
  // from_chars leaves its target alone on failure, so r then keeps the unrounded quotient.
  double r = q;
  std::from_chars(buf, w.ptr, r);
  return r;
}

Result<double> conversion(std::string_view from, std::string_view to) {
  GRALVEN_ASSIGN_OR_RETURN(const Unit a, parse(from));
  GRALVEN_ASSIGN_OR_RETURN(const Unit b, parse(to));
  return scale(from, a, to, b);
}

// Counts the insertions, deletions and replacements that turn a into b, by code point rather than
// byte, so that a degree sign counts once. One row of the table is kept: before an inner step
// row[j + 1] still holds the value for the previous scalar of a.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto scalars = [](std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) {
      const auto d = unicode::decode(s, pos);
      out.push_back(d.cp);
      pos += d.size;
    }
    return out;
  };
  const auto x = scalars(a);
  const auto y = scalars(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < y.size(); ++j) {
      // up is the cell above and diag the cell above left; row[j + 1] is overwritten next, so its
      // old value is saved for the following column.
      const std::size_t up = row[j + 1];
      row[j + 1] = std::min({up + 1, row[j] + 1, diag + (x[i] == y[j] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Builds the unknown-unit error with at most one suggestion, the catalogue name nearest to text
// within two edits. For kgs the name kg is one edit away and beats kg/t, which is two.
Error unknown(std::string_view text) {
  const auto chars = [](std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) pos += unicode::decode(s, pos).size;
    return n;
  };
  const std::string* best = nullptr;
  std::size_t best_d = 0;
  const std::size_t text_chars = chars(text);
  for (const auto& [name, u] : catalog()) {
    // The distance is at least the difference in length: skip hopeless names
    // so that a long text costs no quadratic work.
    if (text_chars > chars(name) + 2) continue;
    const auto d = edit_distance(text, name);
    // d < chars(name) keeps a name from being offered when all its characters would have to
    // change, as m for x. The strict d < best_d leaves ties to the earlier name.
    if (d <= 2 && d < chars(name) && (!best || d < best_d)) {
      best = &name;
      best_d = d;
    }
  }
  std::string msg = "unknown unit `" + std::string(text) + "`";
  if (best) msg += "; did you mean `" + *best + "`?";
  return Error::units(std::move(msg));
}

// Picks three metal units, smallest first, to go with a grade unit, which is the order autoscale
// needs for its candidates. The match is on the trimmed text, and other grades get the gram
// series.
std::array<std::string, 3> metal_units(std::string_view grade_unit) {
  const auto g = unicode::trim(grade_unit);
  if (g == "%") return {"kg metal", "t metal", "kt metal"};
  if (g == "oz/t") return {"oz metal", "koz metal", "Moz metal"};
  if (g == "lb/st") return {"lb metal", "klb metal", "Mlb metal"};
  return {"g metal", "kg metal", "t metal"};
}

// ---------------------------------------------------------------------------
// Quantities

Result<Quantity> quantity(std::string_view text) {
  const auto t = unicode::trim(text);
  std::size_t end = 0;
  while (end < t.size()) {
    const char c = t[end];
    const bool exp_mark = c == 'e' || c == 'E';
    bool part = (c >= '0' && c <= '9') || c == '.';
    if ((c == '+' || c == '-') && (end == 0 || t[end - 1] == 'e' || t[end - 1] == 'E'))
      part = true;
    if (exp_mark && end + 1 < t.size()) {
      // An e belongs to the number only before a sign or digit: in 5EUR the E is followed by U, so
      // the number ends at 5 and the unit is EUR.
      const char n = t[end + 1];
      part = n == '+' || n == '-' || (n >= '0' && n <= '9');
    }
    if (!part) break;
    ++end;
  }
  const auto not_number = [&] {
    return std::unexpected(
        Error::units("`" + std::string(t) + "` is not a number followed by a unit"));
  };
  // from_chars takes no leading "+" and no "inf"/"nan" here: the prefix holds
  // digits, points, signs and exponent marks only.
  std::string_view num = t.substr(0, end);
  if (num.starts_with('+')) {
    num.remove_prefix(1);
    if (num.starts_with('+') || num.starts_with('-')) return not_number();
  }
  double value = 0;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), value,
                                 std::chars_format::general);
  // A number that stops early, as 1.2.3 does after 1.2, is refused. Out of range is let through,
  // since its text was well formed and is settled below.
  if (num.empty() || r.ptr != num.data() + num.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return not_number();
  if (r.ec == std::errc::result_out_of_range) {
    // Standard decimal reading: overflow to infinity, underflow to zero. The
    // decimal magnitude decides which one happened.
    const bool negative = num.starts_with('-');
    const auto e = num.find_first_of("eE");
    const std::size_t start = negative ? 1 : 0;
    const auto mantissa =
        num.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    std::int64_t exp10 = 0;
    if (e != std::string_view::npos) {
      auto digits = num.substr(e + 1);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::int64_t x = 0;
      const auto xr = std::from_chars(digits.data(), digits.data() + digits.size(), x);
      // An exponent too long for 64 bits is capped at 2^40 either way, so that adding lead cannot
      // overflow.
      if (xr.ec == std::errc::result_out_of_range)
        x = digits.starts_with('-') ? -(1LL << 40) : (1LL << 40);
      exp10 = x;
    }
    // Position of the first non-zero digit relative to the point.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_of("123456789");
    // Written as 0.d times 10^lead, 1 has lead 1 and 0.001 has lead -2. So 1e400 gives 1 + 400 > 0
    // and infinity, and 0.001e-400 gives -2 - 400 and zero.
    std::int64_t lead = 0;
    if (first != std::string_view::npos)
      lead = first < point ? static_cast<std::int64_t>(point - first)
                           : -static_cast<std::int64_t>(first - point) + 1;
    const bool big = lead + exp10 > 0;
    value = big ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
  }
  const auto unit_text = unicode::trim(t.substr(end));
  if (unit_text.empty())
    return std::unexpected(Error::units("`" + std::string(t) + "` has no unit"));
  // Called just to reject unknown units; the result keeps the unit as trimmed text.
  GRALVEN_TRY(parse(unit_text));
  return Quantity{value, std::string(unit_text)};
}

bool is_quantity(std::string_view text) { return quantity(text).has_value(); }

// Reads the quantity of a named setting: the name goes in front of the error, and on success the
// unit is set.
Result<std::pair<double, std::optional<std::string>>> given(std::string_view name,
                                                            std::string_view text) {
  auto q = quantity(text);
  if (!q) return std::unexpected(Error::units(std::string(name) + ": " + q.error().message()));
  return std::pair<double, std::optional<std::string>>{q->value, std::move(q->unit)};
}

// Turns a setting into the data's unit: 500 ft with data in m gives 500 * 0.3048 = 152.4. A value
// without a unit is taken to be in the data's unit already; a unit with no data unit to convert to
// is an error.
Result<double> in_data_unit(std::string_view name, double value,
                            std::optional<std::string_view> unit,
                            std::optional<std::string_view> data_unit) {
  if (!unit) return value;
  if (!data_unit)
    return std::unexpected(
        Error::units(std::string(name) + " is in " + std::string(*unit) +
                     ", but the data have no unit to convert it to; declare theirs"));
  auto f = conversion(*unit, *data_unit);
  if (!f) return std::unexpected(Error::units(std::string(name) + ": " + f.error().message()));
  return value * *f;
}

Result<double> value_in(std::string_view name, std::string_view text,
                        std::optional<std::string_view> data_unit) {
  GRALVEN_ASSIGN_OR_RETURN(auto g, given(name, text));
  return in_data_unit(name, g.first, g.second, data_unit);
}

std::optional<std::string> squared(std::optional<std::string_view> unit) {
  if (!unit) return std::nullopt;
  // The brackets make the power cover the whole text: USD/t^2 would square the t alone.
  return "(" + std::string(*unit) + ")^2";
}

// Compares the texts as written, without parsing. Missing units are skipped, and the result is
// empty when none is given.
Result<std::optional<std::string>> common_length(
    std::span<const std::optional<std::string>> units) {
  std::optional<std::string> ref;
  for (const auto& u : units) {
    if (!u) continue;
    if (!ref) {
      ref = u;
    } else if (*u != *ref) {
      return std::unexpected(Error::units("the variogram and search lengths are in " + *ref +
                                          " and " + *u + "; give them one length unit"));
    }
  }
  return ref;
}

// ---------------------------------------------------------------------------
// Coordinate length units

Result<Unit> check_length(std::string_view text) {
  GRALVEN_ASSIGN_OR_RETURN(Unit u, parse(text));
  if (u.dimension != Dimension::of(Axis::length()))
    return std::unexpected(Error::units("coordinates need a length unit such as m or ft, got " +
                                        u.dimension.display() + " (" + std::string(text) + ")"));
  return u;
}

Result<void> same_length_unit(std::pair<std::string_view, std::optional<std::string_view>> a,
                              std::pair<std::string_view, std::optional<std::string_view>> b) {
  if (a.second && b.second && *a.second != *b.second) {
    const std::string ua(*a.second);
    return std::unexpected(Error::units(std::string(a.first) + " are in " + ua + " and " +
                                        std::string(b.first) + " in " + std::string(*b.second) +
                                        "; convert one with to_length_unit('" + ua + "')"));
  }
  return {};
}

// Checks a change of coordinate unit and returns its factor; the coordinates are not touched here.
// Scaled coordinates no longer fit the old CRS, so a declared crs requires new_crs.
Result<Rescaled> rescale(std::optional<std::string_view> length_unit,
                         std::optional<std::string_view> crs, std::string_view to,
                         std::optional<std::string_view> new_crs) {
  GRALVEN_TRY(check_length(to));
  if (!length_unit)
    return std::unexpected(
        Error::units("declare the length unit of the coordinates before converting them"));
  if (crs && !new_crs)
    return std::unexpected(Error::units("the coordinates are in CRS " + std::string(*crs) +
                                        "; give their CRS in " + std::string(to) + " as crs="));
  GRALVEN_ASSIGN_OR_RETURN(const double f, conversion(*length_unit, to));
  Rescaled out;
  out.factor = f;
  if (new_crs) out.crs = std::string(*new_crs);
  return out;
}

// Chooses the last candidate in which the median size is at least 1, so candidates should run from
// small to large units. For 500, 2000 and 3000 g with g, kg and t, the median 2000 is 2 in kg and
// 0.002 in t, so kg is chosen with factor 0.001.
Result<Autoscaled> autoscale(std::span<const double> values, std::string_view from,
                             std::span<const std::string> candidates) {
  if (candidates.empty())
    return std::unexpected(Error::units("autoscale needs at least one candidate unit"));
  std::vector<double> mags;
  for (double v : values)
    if (std::isfinite(v) && v != 0.0) mags.push_back(std::fabs(v));
  double m = 0.0;
  if (!mags.empty()) {
    // An even count takes the upper of the two middle values. Without finite non-zero values m
    // stays 0 and the first candidate is returned.
    const auto mid = mags.begin() + static_cast<std::ptrdiff_t>(mags.size() / 2);
    std::nth_element(mags.begin(), mid, mags.end());
    m = *mid;
  }
  GRALVEN_ASSIGN_OR_RETURN(double f, conversion(from, candidates[0]));
  std::size_t chosen = 0;
  // There is no early exit: each candidate is converted, so one with another dimension is an error
  // even when it would not be chosen.
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    GRALVEN_ASSIGN_OR_RETURN(const double g, conversion(from, candidates[k]));
    if (m * g >= 1.0) {
      chosen = k;
      f = g;
    }
  }
  return Autoscaled{candidates[chosen], f};
}

}  // namespace gralven::core::units

// ---------------------------------------------------------------------------
// Units of table columns

namespace gralven::core::units {

// Two kinds of absence are kept apart: a missing column is an error, a column without a unit an
// empty value.
Result<std::optional<std::string>> unit(const arrow::RecordBatch& batch, std::string_view name) {
  const auto idx = util::field_index(*batch.schema(), name);
  if (!idx) return std::unexpected(Error::column_not_found(std::string(name)));
  return util::field_unit(*batch.schema()->field(*idx));
}

std::vector<std::pair<std::string, std::string>> units(const arrow::RecordBatch& batch) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : batch.schema()->fields())
    if (auto u = util::field_unit(*field)) out.emplace_back(field->name(), std::move(*u));
  return out;
}

// Builds a new batch around the same column arrays; the schema's fields and metadata are copied,
// so the given batch stays as it was. The unit text is not parsed here.
Result<BatchPtr> with_unit_unchecked(const BatchPtr& batch, std::string_view name,
                                     std::optional<std::string_view> unit) {
  const auto& schema = batch->schema();
  const auto idx = util::field_index(*schema, name);
  if (!idx) return std::unexpected(Error::column_not_found(std::string(name)));
  auto fields = schema->fields();
  fields[static_cast<std::size_t>(*idx)] =
      util::with_unit(fields[static_cast<std::size_t>(*idx)],
                      unit ? std::optional<std::string>(std::string(*unit)) : std::nullopt);
  auto metadata = schema->metadata() ? schema->metadata()->Copy() : nullptr;
  auto new_schema = arrow::schema(std::move(fields), std::move(metadata));
  return arrow::RecordBatch::Make(std::move(new_schema), batch->num_rows(), batch->columns());
}

Result<BatchPtr> with_unit(const BatchPtr& batch, std::string_view name,
                           std::optional<std::string_view> unit) {
  if (unit) {
    GRALVEN_TRY(parse(*unit));
  }
  return with_unit_unchecked(batch, name, unit);
}

namespace {

std::string not_understood(std::string_view unit, std::string_view column) {
  return "the unit `" + std::string(unit) + "` of column `" + std::string(column) +
         "` is not understood";
}

}  // namespace

// Gives per column the factor into the unit of the first column that has one. With % first, a ppm
// column gets 1e-6 / 0.01 = 0.0001. Without units at all the factors stay 1; a mix of columns with
// and without units is an error.
Result<std::vector<double>> one_unit_factors(
    std::span<const std::pair<std::string, std::optional<std::string>>> columns) {
  std::vector<double> factors(columns.size(), 1.0);
  const auto ref = std::find_if(columns.begin(), columns.end(),
                                [](const auto& c) { return c.second.has_value(); });
  if (ref == columns.end()) return factors;
  const std::string& ref_name = ref->first;
  const std::string& ref_text = *ref->second;

  std::vector<std::string> bare;
  for (const auto& [name, u] : columns)
    if (!u) bare.push_back("`" + name + "`");
  if (!bare.empty())
    return std::unexpected(Error::units(
        std::string(bare.size() == 1 ? "column " : "columns ") + util::list_first_five(bare) +
        (bare.size() == 1 ? " has" : " have") + " no unit, but `" + ref_name + "` is in " +
        ref_text + "; give every column its unit (with_units)"));

  std::optional<Unit> ref_unit;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, text] = columns[i];
    // Equal texts need no parsing, so columns sharing one unit pass with factor 1 even when parse
    // does not know it.
    if (*text == ref_text) continue;
    if (!ref_unit) {
      auto parsed = parse(ref_text);
      if (!parsed)
        return std::unexpected(
            Error::units(not_understood(ref_text, ref_name) + "; correct it with with_units"));
      ref_unit = *parsed;
    }
    const auto u = parse(*text);
    if (!u)
      return std::unexpected(
          Error::units(not_understood(*text, name) + "; correct it with with_units"));
    const auto f = scale(*text, *u, ref_text, *ref_unit);
    if (!f)
      return std::unexpected(Error::units(
          "columns `" + ref_name + "` and `" + name + "`: " + f.error().message() +
          "; pass only the parts of one composition, or correct their units with with_units"));
    factors[i] = *f;
  }
  return factors;
}

// Scales a column into another unit and relabels it, in a new batch. Both units are parsed and
// compared before the values are read, so a bad unit costs no work on the data.
Result<BatchPtr> convert_units(const BatchPtr& batch, std::string_view column,
                               std::string_view to) {
  GRALVEN_ASSIGN_OR_RETURN(const auto from, unit(*batch, column));
  const std::string name(column);
  if (!from) return std::unexpected(Error::units("column `" + name + "` has no unit"));
  const auto from_unit = parse(*from);
  if (!from_unit) return std::unexpected(Error::units(not_understood(*from, name)));
  GRALVEN_ASSIGN_OR_RETURN(const Unit to_unit, parse(to));
  GRALVEN_ASSIGN_OR_RETURN(const double factor, scale(*from, *from_unit, to, to_unit));

  const auto not_numeric = [&] {
    return std::unexpected(Error::units("column `" + name + "` is not numeric"));
  };
  const auto col = util::find_column(*batch, column);
  std::shared_ptr<arrow::Array> doubles;
  if (util::is_numeric(*col->type())) {
    // Numbers always convert; integers beyond 2^53 round rather than fail.
    auto cast = util::cast_lenient(col, arrow::float64());
    if (!cast) return not_numeric();
    doubles = std::move(*cast);
  } else {
    util::ensure_compute_initialized();
    // Other types go through Arrow's checked cast, so a text column converts when its texts are
    // numbers.
    auto cast = arrow::compute::Cast(*col, arrow::float64());
    if (!cast.ok()) return not_numeric();
    doubles = std::move(cast).ValueOrDie();
  }
  // Multiply the value buffer directly and share the validity bitmap: this
  // runs at memory speed on large columns. Slots under a null are multiplied
  // too; their content is unspecified either way.
  const auto& values = static_cast<const arrow::DoubleArray&>(*doubles);
  const std::int64_t n = values.length();
  auto buffer = arrow::AllocateBuffer(n * static_cast<std::int64_t>(sizeof(double)));
  if (!buffer.ok()) return std::unexpected(Error(buffer.status()));
  std::shared_ptr<arrow::Buffer> out_values = std::move(buffer).ValueOrDie();
  double* out = reinterpret_cast<double*>(out_values->mutable_data());
  // raw_values already includes the array's offset, so out starts at element 0.
  const double* in = values.raw_values();
  parallel::for_range(static_cast<std::size_t>(n), std::size_t{1} << 16,
                      [&](std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i) out[i] = in[i] * factor;
                      });
  std::shared_ptr<arrow::Buffer> validity;
  const std::int64_t null_count = values.null_count();
  if (null_count > 0) {
    const auto& bitmap = values.data()->buffers[0];
    if (values.offset() == 0) {
      validity = bitmap;
    } else {
      // A sliced array's bitmap starts at bit offset(), but the new value buffer starts at 0, so
      // the bits are moved to match.
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), bitmap->data(),
                                                values.offset(), n);
      if (!copied.ok()) return std::unexpected(Error(copied.status()));
      validity = std::move(copied).ValueOrDie();
    }
  }
  std::shared_ptr<arrow::Array> scaled = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::float64(), n, {std::move(validity), std::move(out_values)}, null_count));
  GRALVEN_ASSIGN_OR_RETURN(auto replaced, util::set_column(*batch, name, std::move(scaled)));
  return with_unit(replaced, column, to);
}

// Gives units to columns that have none; a unit already on a column stays. Explicit units go
// first, so a default finds the column filled and skips it. Names not in the table are ignored,
// and their units are not parsed.
Result<BatchPtr> fill_units(const BatchPtr& batch,
                            const std::map<std::string, std::string>& explicit_units,
                            const std::map<std::string, std::string>& defaults) {
  BatchPtr out = batch;
  for (const auto* source : {&explicit_units, &defaults}) {
    for (const auto& [name, u] : *source) {
      const auto idx = util::field_index(*out->schema(), name);
      if (!idx || util::field_unit(*out->schema()->field(*idx))) continue;
      GRALVEN_ASSIGN_OR_RETURN(out, with_unit(out, name, u));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Project-wide defaults

namespace {

struct Defaults {
  std::mutex units_mutex;
  std::map<std::string, std::string> units;
  std::mutex length_mutex;
  std::optional<std::string> length;
};

Defaults& defaults() {
  static Defaults d;
  return d;
}

}  // namespace

std::map<std::string, std::string> default_units() {
  auto& d = defaults();
  std::lock_guard lock(d.units_mutex);
  // The copy is made under the lock, so callers read it without one.
  return d.units;
}

std::optional<std::string> default_length() {
  auto& d = defaults();
  std::lock_guard lock(d.length_mutex);
  return d.length;
}

// All texts are parsed before the first change, so an error leaves the defaults as they were. An
// empty unit removes the column's default, and a name listed twice ends with its last entry.
Result<void> set_default_units(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& columns) {
  for (const auto& [name, u] : columns)
    if (u) {
      GRALVEN_TRY(parse(*u));
    }
  auto& d = defaults();
  std::lock_guard lock(d.units_mutex);
  for (const auto& [name, u] : columns) {
    if (u) {
      d.units.insert_or_assign(name, *u);
    } else {
      d.units.erase(name);
    }
  }
  return {};
}

Result<void> set_default_length(std::string_view length) {
  GRALVEN_TRY(check_length(length));
  auto& d = defaults();
  std::lock_guard lock(d.length_mutex);
  d.length = std::string(length);
  return {};
}

// Replaces both defaults without parsing. The inner block releases units_mutex before length_mutex
// is taken, so the two are not held together and need no lock order.
void restore_defaults(std::map<std::string, std::string> columns,
                      std::optional<std::string> length) {
  auto& d = defaults();
  {
    std::lock_guard lock(d.units_mutex);
    d.units = std::move(columns);
  }
  std::lock_guard lock(d.length_mutex);
  d.length = std::move(length);
}

// An explicit unit wins over the default, and either must be a length. Empty when neither is set.
Result<std::optional<std::string>> length_unit(std::optional<std::string_view> explicit_unit) {
  std::optional<std::string> u;
  if (explicit_unit) {
    u = std::string(*explicit_unit);
  } else {
    u = default_length();
  }
  if (u) {
    GRALVEN_TRY(check_length(*u));
  }
  return u;
}

}  // namespace gralven::core::units
