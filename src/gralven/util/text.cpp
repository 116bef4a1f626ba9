/*
 * Turns numbers, untrusted-width text and lists into readable strings. The shortest-form number
 * functions share one path: a NaN or infinity is written as a word and ends the call, and a finite
 * value is reduced to sign, digits and point position, then laid out positionally or with an
 * exponent. Message, repr and JSON numbers differ in when an exponent appears and whether whole
 * values get ".0". The fixed and scientific forms format directly, because the caller sets their
 * decimals. No state is kept between calls.
 */
#include "gralven/util/text.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace gralven::util {

namespace {

// Shortest round-trip digits of a finite value: x = ±0.D × 10^(point), with
// D the significant digits (no leading or trailing zeros except for zero
// itself, which is "0" with point 1).
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the digits
};

template <class F>
Digits shortest(F x) {
  std::array<char, 64> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over; otherwise the
  // exponent would stay 0.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

// True means the text is already written and the caller must stop. The sign of a NaN is dropped.
bool non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

// Digits laid out without exponent; `fraction` adds ".0" to whole values.
void positional(std::string& out, const Digits& d, bool fraction) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // The value is below 1, and -point zeros go between the point and the digits: "15" with point -2
  // gives "0.0015".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    // A whole number whose trailing zeros were stripped: "15" with point 4 gets two back, giving
    // "1500".
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point), std::string::npos);
  }
}

// "1e16", "2.5e-7": one leading digit, the point only when more digits follow.
void exponential(std::string& out, const Digits& d) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  // The layout has one digit before the point while D has none, so the exponent is one less than
  // point.
  out += std::to_string(d.point - 1);
}

bool is_zero(const Digits& d) { return d.digits == "0"; }

// Never uses an exponent, whatever the magnitude: 1e20 is written out with all its zeros.
template <class F>
void append_message(std::string& out, F x) {
  if (non_finite(out, static_cast<double>(x))) return;
  positional(out, shortest(x), false);
}

// Exponent form when non-zero and 10^(low) > |x| or |x| >= 1e16; `point` is
// the decimal exponent + 1, so |x| >= 1e16 means point > 16.
template <class F>
void append_with_fraction(std::string& out, F x, int low_point) {
  if (non_finite(out, static_cast<double>(x))) return;
  const Digits d = shortest(x);
  // With low_point -3, 0.0001 (point -3) stays positional and 0.00001 (point -4) becomes "1e-5".
  if (!is_zero(d) && (d.point > 16 || d.point < low_point)) {
    exponential(out, d);
  } else {
    positional(out, d, true);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool needs_escape(char32_t cp) {
  // The plain space is itself in category ZS, so it must be let through before the query; other
  // spaces, such as U+00A0, are escaped.
  if (cp == ' ') return false;
  // Only the category query: the property record's layout differs between
  // utf8proc builds, and the process may resolve the symbols from another copy.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_message_number(std::string& out, double x) { append_message(out, x); }

std::string message_number(double x) {
  std::string out;
  append_message(out, x);
  return out;
}

std::string message_number(float x) {
  std::string out;
  append_message(out, x);
  return out;
}

void append_repr_number(std::string& out, double x) { append_with_fraction(out, x, -3); }

std::string repr_number(double x) {
  std::string out;
  append_with_fraction(out, x, -3);
  return out;
}

std::string repr_number(float x) {
  std::string out;
  append_with_fraction(out, x, -3);
  return out;
}

// The lower bound is one decade below that of repr_number: 0.00001 stays positional here, and
// 0.000001 becomes "1e-6".
void append_json_number(std::string& out, double x) { append_with_fraction(out, x, -4); }

std::string json_number(double x) {
  std::string out;
  append_with_fraction(out, x, -4);
  return out;
}

std::string fixed_number(double x, int decimals) {
  std::string out;
  if (non_finite(out, x)) return out;
  std::array<char, 400> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                               decimals < 0 ? 0 : decimals);
  // With no decimals the longest double takes 310 characters, so this is reached only with
  // positive `decimals`, and the larger buffer always has room for sign, 309 integer digits, point
  // and decimals.
  if (r.ec != std::errc()) {
    // More digits than fit the buffer: only for absurd precisions.
    std::string big(400 + static_cast<std::size_t>(decimals), '\0');
    const auto r2 = std::to_chars(big.data(), big.data() + big.size(), x,
                                  std::chars_format::fixed, decimals);
    big.resize(static_cast<std::size_t>(r2.ptr - big.data()));
    return big;
  }
  return std::string(buf.data(), r.ptr);
}

std::string scientific_number(double x, int decimals) {
  std::string out;
  if (non_finite(out, x)) return out;
  std::array<char, 400> buf;
  // The cap keeps the longest result, about 308 characters, inside buf, so the conversion needs no
  // retry.
  const int precision = decimals < 0 ? 0 : (decimals > 300 ? 300 : decimals);
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                               std::chars_format::scientific, precision);
  std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const auto e = s.find('e');
  out.append(s.substr(0, e));
  int exponent = 0;
  // Reading the exponent as an integer and printing it again drops the plus sign and padding: 1500
  // with 2 decimals goes from "1.50e+03" to "1.50e3".
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII skips decoding. DEL (0x7F) is excluded so that it reaches the category check
    // and is escaped.
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // Malformed UTF-8 yields U+FFFD and skips a single byte, so the loop always advances and
    // decoding resumes at the next byte.
    if (n <= 0) {
      cp = 0xFFFD;
      pos += 1;
    } else {
      pos += static_cast<std::size_t>(n);
    }
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(static_cast<char32_t>(cp))) {
      std::array<char, 16> hex;
      const auto r = std::to_chars(hex.data(), hex.data() + hex.size(),
                                   static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(hex.data(), r.ptr);
      out.push_back('}');
    } else {
      append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  out.push_back('"');
  return out;
}

std::string list_head(std::span<const std::string> items, std::size_t limit,
                      std::string_view separator) {
  std::string out;
  const std::size_t shown = items.size() < limit ? items.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  // Seven items with limit 5 end in " and 2 more"; an empty list gives an empty string.
  if (items.size() > shown) {
    out += " and ";
    out += std::to_string(items.size() - shown);
    out += " more";
  }
  return out;
}

std::string list_first_five(std::span<const std::string> items) { return list_head(items, 5); }

}  // namespace gralven::util
