// Texts of numbers, quoted literals and shortened lists, as every message,
// repr and saved file of the system writes them. Built on std::to_chars, so
// the digits are the shortest that read back to the same value.
//
//   value      message_number  repr_number  json_number
//   91.0       91              91.0         91.0
//   0.5        0.5             0.5          0.5
//   -0.0       -0              -0.0         -0.0
//   1e16       10000000000000000  1e16      1e16
//   1.5e-7     0.00000015      1.5e-7       1.5e-7
//   5e-5       0.00005         5e-5         0.00005
//   NaN, ±inf  NaN, inf, -inf  (all three forms)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace gralven::util {

// Positional, never an exponent, no fraction on whole values ("91", "-0",
// "0.0000001", "1000000000000000000000"). The form of numbers in messages and
// of the line-oriented text formats.
std::string message_number(double x);
std::string message_number(float x);  // shortest digits of the f32 value
void append_message_number(std::string& out, double x);

// At least one fractional digit ("1.0"); exponent form ("1e-5", "2.5e16")
// when non-zero and below 1e-4 in magnitude, or from 1e16 on. The form of
// numbers in reprs and lists.
std::string repr_number(double x);
std::string repr_number(float x);
void append_repr_number(std::string& out, double x);

// JSON float text: whole values keep ".0"; exponent form from 1e16 on and
// below 1e-5 (non-zero). Non-finite values give "NaN", "inf", "-inf" (as CSV
// writes them); the JSON writer turns those into null or strings itself.
std::string json_number(double x);
void append_json_number(std::string& out, double x);

// Exactly `decimals` digits after the point ("2.5" for 2.46 with 1), rounded
// to nearest on the exact binary value; "NaN", "inf", "-inf" when not finite.
std::string fixed_number(double x, int decimals);

// Mantissa with exactly `decimals` digits after the point, then "e" and the
// exponent without sign or padding: "-1.000e0", "2.500e-12".
std::string scientific_number(double x, int decimals);

// The text between double quotes, with a backslash before " and \, tab, line
// feed, carriage return and NUL as \t \n \r \0, and other control or
// non-printable characters as \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quoted(std::string_view text);

// The first `limit` items joined by `separator`, then " and N more" when
// items were left out.
std::string list_head(std::span<const std::string> items, std::size_t limit,
                      std::string_view separator = ", ");
// The message lists: at most five items joined by ", ", then " and N more".
std::string list_first_five(std::span<const std::string> items);

}  // namespace gralven::util
