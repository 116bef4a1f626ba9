/*
 * Walks UTF-8 text one character at a time to trim it, strip its white space or turn it to upper
 * case. The scanning loops step by the size that decode returns, so a broken byte costs one step
 * and cannot stall them. Trimming returns views into the caller's buffer, which must outlive them,
 * while the other two build new strings. Upper-casing tries ASCII, a computed Greek range, a table
 * and then utf8proc's one-to-one mapping, in that order.
 */
#include "gralven/core/units_internal.h"

#include <utf8proc.h>

#include <cstdint>

namespace gralven::core::unicode {

// pos must be below s.size(). At the end utf8proc_iterate returns 0, which is handled like its
// negative error codes, so the result would still claim one byte that is not there.
Decoded decode(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t cp) {
  // White_Space is the separators (Zs, Zl, Zp) plus the controls TAB..CR and NEL.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  // Just a shortcut: the control characters left here have category Cc, which the switch rejects
  // as well.
  if (cp < 0x20) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool is_alphabetic(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

namespace {

// Blank text gives s.size(), which substr still accepts as a start, yielding an empty view.
std::size_t first_non_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = decode(s, pos);
    if (!is_white_space(d.cp)) break;
    pos += d.size;
  }
  return pos;
}

// End of the text without trailing white space. Scans forward so that
// multi-byte characters are decoded from their start.
std::size_t last_non_space_end(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    const auto d = decode(s, pos);
    pos += d.size;
    // For "m  " end stops at 1 while pos runs on to 3; blank text leaves it at 0.
    if (!is_white_space(d.cp)) end = pos;
  }
  return end;
}

}  // namespace

std::string_view trim_end(std::string_view s) { return s.substr(0, last_non_space_end(s)); }

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  return s.substr(first_non_space(s));
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode(s, pos);
    // Copies the source bytes rather than re-encoding d.cp, so an invalid byte stays as it was.
    if (!is_white_space(d.cp)) out.append(s.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

namespace {

// A zero in upper marks an unused slot and is skipped on output, so U+00DF yields just two
// letters, SS.
struct Special {
  char32_t cp;
  char32_t upper[3];
};

// The unconditional multi-character upper-case mappings outside the Greek
// extended block (handled below by rule).
constexpr Special kSpecial[] = {
    {0x00DF, {0x0053, 0x0053, 0}},  {0x0149, {0x02BC, 0x004E, 0}},
    {0x01F0, {0x004A, 0x030C, 0}},  {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0}},
    {0x1E96, {0x0048, 0x0331, 0}},  {0x1E97, {0x0054, 0x0308, 0}},
    {0x1E98, {0x0057, 0x030A, 0}},  {0x1E99, {0x0059, 0x030A, 0}},
    {0x1E9A, {0x0041, 0x02BE, 0}},  {0x1F50, {0x03A5, 0x0313, 0}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1FB2, {0x1FBA, 0x0399, 0}},
    {0x1FB3, {0x0391, 0x0399, 0}},  {0x1FB4, {0x0386, 0x0399, 0}},
    {0x1FB6, {0x0391, 0x0342, 0}},  {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0}},  {0x1FC2, {0x1FCA, 0x0399, 0}},
    {0x1FC3, {0x0397, 0x0399, 0}},  {0x1FC4, {0x0389, 0x0399, 0}},
    {0x1FC6, {0x0397, 0x0342, 0}},  {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0}},  {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0}},
    {0x1FE6, {0x03A5, 0x0342, 0}},  {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0}},  {0x1FF3, {0x03A9, 0x0399, 0}},
    {0x1FF4, {0x038F, 0x0399, 0}},  {0x1FF6, {0x03A9, 0x0342, 0}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0}},
    {0xFB00, {0x0046, 0x0046, 0}},  {0xFB01, {0x0046, 0x0049, 0}},
    {0xFB02, {0x0046, 0x004C, 0}},  {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0}},
    {0xFB06, {0x0053, 0x0054, 0}},  {0xFB13, {0x0544, 0x0546, 0}},
    {0xFB14, {0x0544, 0x0535, 0}},  {0xFB15, {0x0544, 0x053B, 0}},
    {0xFB16, {0x054E, 0x0546, 0}},  {0xFB17, {0x0544, 0x053D, 0}},
};

}  // namespace

void append_upper(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 32) : static_cast<char>(cp));
    return;
  }
  // Greek with ypogegrammeni: the capital without it, then a capital iota.
  if (cp >= 0x1F80 && cp <= 0x1FAF) {
    constexpr char32_t base[] = {0x1F08, 0x1F28, 0x1F68};
    // Each run of 16 is eight small letters and then their eight capitals, so the low three bits
    // pick the accent form for both. U+1F95 lies 0x15 into the range: 0x15 / 16 = 1 picks 0x1F28,
    // and adding 5 gives U+1F2D. The one-to-one mapping would keep the iota inside a single
    // character, so this range must be caught before it.
    append_utf8(out, base[(cp - 0x1F80) / 16] + (cp & 7));
    append_utf8(out, 0x0399);
    return;
  }
  for (const auto& s : kSpecial) {
    if (s.cp == cp) {
      for (char32_t u : s.upper)
        if (u != 0) append_utf8(out, u);
      return;
    }
  }
  // Characters without an upper case come back unchanged. That includes the U+FFFD of an invalid
  // byte, so to_upper replaces such a byte with three.
  append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode(s, pos);
    append_upper(out, d.cp);
    pos += d.size;
  }
  return out;
}

}  // namespace gralven::core::unicode
