// Text helpers shared by the mesh-file formats of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gralven/util/function_ref.h"

namespace gralven::io::mesh_detail {

// A decimal float in the standard syntax: optional sign, digits with an
// optional point, optional exponent, or inf / infinity / nan in any case.
// The whole token must be the number.
bool parse_f64(std::string_view token, double& out);
// The same, rounded once to single precision.
bool parse_f32(std::string_view token, float& out);
// An optional "+" and digits only, without overflow.
bool parse_u64(std::string_view token, std::uint64_t& out);

// The byte length of the Unicode white-space character starting at s[i]
// (ASCII or multi-byte UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i);

// The tokens of a text between runs of Unicode white space.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  // The next token; false when none is left.
  bool next(std::string_view& token);
  // The text not yet consumed.
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The lines of a text split at line feeds, a carriage return before the line
// feed dropped; a last line without a line feed is still a line, an empty
// trailing piece after the last line feed is not.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Line feed, carriage return, vertical tab, form feed, NEL, line and
// paragraph separators: any of them may end a line for some reader.
bool has_line_break(std::string_view s);

// The concatenation of format(out, lo, hi) over [0, n) in pieces formatted
// in parallel; the result does not depend on the thread count. Once an
// interrupt is requested the pieces not yet begun are left empty: the caller
// checks `util::interrupt_requested()` before using the text.
std::string format_pieces(std::size_t n,
                          util::FunctionRef<void(std::string& out, std::size_t lo, std::size_t hi)> format);

}  // namespace gralven::io::mesh_detail
