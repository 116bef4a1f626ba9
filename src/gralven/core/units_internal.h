// Unicode text helpers shared by the unit and CRS parsers of this folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gralven::core::unicode {

// One decoded scalar value and its byte length; invalid UTF-8 decodes as
// U+FFFD over one byte so that scanning always advances.
struct Decoded {
  char32_t cp;
  std::size_t size;
};
Decoded decode(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// The Unicode Alphabetic property, approximated as the letters (L*) and
// letter numbers (Nl).
bool is_alphabetic(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// The text with every Unicode white-space character removed.
std::string remove_white_space(std::string_view s);

// Full Unicode upper-case mapping (one character may become several).
void append_upper(std::string& out, char32_t cp);
std::string to_upper(std::string_view s);

}  // namespace gralven::core::unicode
