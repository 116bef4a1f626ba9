/*
 * Turns DXF drawings into a welded mesh with a "layer" face column, and such meshes back into
 * R2000 text. When reading, PairReader cuts the bytes into group-code pairs and Walk gathers
 * 3DFACE and polyface POLYLINE entities into a Soup of loose triangles. A text drawing is then
 * scanned a second time for MESH entities, and parse_dxf welds the soup and attaches the layers.
 * When writing, dxf_bytes gives single triangles to Drawing, or builds polyface pieces itself and
 * inserts them into Drawing's output. Both forms draw on one handle counter, which has to be final
 * before Drawing::write() puts it in the header.
 */
#include "gralven/io/dxf.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "gralven/io/mesh.h"
#include "gralven/io/mesh_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io {

// --- Text encoding -------------------------------------------------------------------

namespace dxf {

namespace {

// Windows-1252 0x80..0x9F; the five unassigned bytes map to the C1 controls.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Appends one code point as one to four bytes: U+20AC becomes 0xE2 0x82 0xAC. Surrogates are not
// checked for here, so decode_text replaces lone ones before it calls this.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code points of valid UTF-8 text (callers check validity first).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone. A stray continuation byte would count as a
    // two-byte lead, and a cut-off sequence would make the loop below read past the end, hence the
    // need for valid input.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k)
      v = (v << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(v);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Replaces each offending byte by U+FFFD and looks again right after it, so the result is valid
// UTF-8 and can go to code_points. Valid stretches are copied unchanged.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (;;) {
    const std::size_t bad = invalid_utf8(s);
    if (bad == std::string_view::npos) {
      out += s;
      return out;
    }
    out += s.substr(0, bad);
    out += "\xEF\xBF\xBD";
    s.remove_prefix(bad + 1);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The drawing's text is Windows-1252, matching the ANSI_1252 code page that Drawing::write()
// declares. Characters outside it are written as \U+XXXX escapes, which decode_text turns back
// into characters.
std::string encode_text(std::string_view utf8) {
  std::string out;
  const std::string valid = lossy_utf8(utf8);
  for (const char32_t c : code_points(valid)) {
    // In these two ranges the Windows-1252 byte equals the code point, so no table is needed.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const auto it = std::find(kHigh.begin(), kHigh.end(), c);
    if (it != kHigh.end()) {
      // The position in kHigh is the byte's distance from 0x80: U+20AC stands at index 0 and
      // becomes 0x80, U+0178 at index 31 becomes 0x9F.
      out.push_back(static_cast<char>(0x80 + (it - kHigh.begin())));
      continue;
    }
    const auto escape = [&](char32_t u) {
      char buf[8];
      out += "\\U+";
      for (int k = 3; k >= 0; --k) buf[3 - k] = "0123456789ABCDEF"[(u >> (4 * k)) & 0xF];
      out.append(buf, 4);
    };
    // An escape holds four hex digits, so a code point above U+FFFF is split into a surrogate
    // pair: U+1F600 becomes \U+D83D\U+DE00.
    if (c >= 0x10000) {
      escape(0xD800 + ((c - 0x10000) >> 10));
      escape(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      escape(c);
    }
  }
  return out;
}

// Works in two steps: bytes to code points, by UTF-8 or Windows-1252, then escapes to characters.
// Escapes are resolved in both encodings, and the result is valid UTF-8 even for broken input.
std::string decode_text(std::string_view raw, bool utf8) {
  std::vector<char32_t> cps;
  if (utf8) {
    cps = code_points(lossy_utf8(raw));
  } else {
    cps.reserve(raw.size());
    for (const char ch : raw) {
      const auto b = static_cast<unsigned char>(ch);
      cps.push_back(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t{b});
    }
  }
  std::string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // \U+XXXX, a pair of them for a surrogate pair.
    const auto escaped = [&](std::size_t at) -> std::optional<char32_t> {
      // An escape is seven code points long. The length test comes first, so a backslash near the
      // end of the text is kept as an ordinary character.
      if (at + 7 > cps.size() || cps[at] != '\\' || cps[at + 1] != 'U' || cps[at + 2] != '+')
        return std::nullopt;
      char32_t v = 0;
      for (std::size_t k = 3; k < 7; ++k) {
        // The range test has to come before the cast to char: U+0141 would otherwise narrow to
        // 0x41 and pass for the digit A.
        const int d = cps[at + k] < 0x80 ? hex_digit(static_cast<char>(cps[at + k])) : -1;
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      return v;
    };
    const auto e = escaped(i);
    if (!e) {
      put_utf8(out, cps[i]);
      continue;
    }
    // Moves to the last digit of the escape; the loop's own increment then steps past it.
    i += 6;
    if (*e >= 0xD800 && *e < 0xDC00) {
      // A high surrogate counts only together with a low one directly after it. If another escape
      // follows instead, i stays put and that escape is decoded in the next round.
      const auto low = escaped(i + 1);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        // Reverses the split in encode_text: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        put_utf8(out, 0x10000 + ((*e - 0xD800) << 10) + (*low - 0xDC00));
        i += 7;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD.
    put_utf8(out, *e >= 0xD800 && *e < 0xE000 ? 0xFFFD : *e);
  }
  return out;
}

}  // namespace dxf

namespace mesh {

namespace {

using core::Point3;

constexpr std::string_view kBinarySentinel = "AutoCAD Binary DXF";

// Decimal text for messages and integer groups. The longest value, the smallest 64-bit integer,
// takes 20 characters and fits the buffer.
std::string dec(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Accepts the whole of t or nothing: "12x" fails. std::from_chars takes no leading plus sign, so
// one is removed first, and "+-5" is refused rather than read as -5. After a failure out may
// already hold a partial number, so callers must not use it.
bool parse_int(std::string_view t, std::int64_t& out) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return false;
  }
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// --- Group-code reader ------------------------------------------------------------------

struct Pair {
  std::int32_t code = 0;
  // Views either the input bytes or the reader's number buffer, so it may change with the next
  // call of next(). Walk copies the layer names it wants to keep.
  std::string_view value;
  std::uint64_t where = 0;  // line of the code (ASCII) or byte offset (binary)
};

enum class ValueType { Text, Double, Int16, Int32, Int64, Bool, Chunk, Unknown };

// Gives the storage form of a group's value in a binary drawing. Binary pairs carry no type of
// their own, so a wrong answer here would make the reader take the wrong number of bytes and lose
// its place for the rest of the data.
ValueType value_type(std::int32_t c) {
  if ((c >= 0 && c <= 9) || c == 100 || c == 102 || c == 105 || (c >= 300 && c <= 309) ||
      (c >= 320 && c <= 369) || (c >= 390 && c <= 399) || (c >= 410 && c <= 419) ||
      (c >= 430 && c <= 439) || (c >= 470 && c <= 481) || c == 999 || (c >= 1000 && c <= 1003) ||
      (c >= 1005 && c <= 1009))
    return ValueType::Text;
  if ((c >= 10 && c <= 59) || (c >= 110 && c <= 149) || (c >= 210 && c <= 239) ||
      (c >= 460 && c <= 469) || (c >= 1010 && c <= 1059))
    return ValueType::Double;
  if ((c >= 60 && c <= 79) || (c >= 170 && c <= 179) || (c >= 270 && c <= 289) ||
      (c >= 370 && c <= 389) || (c >= 400 && c <= 409) || (c >= 1060 && c <= 1070))
    return ValueType::Int16;
  if ((c >= 90 && c <= 99) || (c >= 420 && c <= 429) || (c >= 440 && c <= 459) || c == 1071)
    return ValueType::Int32;
  if (c >= 160 && c <= 169) return ValueType::Int64;
  if (c >= 290 && c <= 299) return ValueType::Bool;
  // Group 1004 is left out of the text ranges above, which stop at 1003 and resume at 1005,
  // because it holds length-prefixed bytes, as 310 to 319 do.
  if ((c >= 310 && c <= 319) || c == 1004) return ValueType::Chunk;
  return ValueType::Unknown;
}

// Delivers text and binary drawings as the same kind of pair. Binary numbers are formatted as
// text, so Walk needs only one way of parsing values. The bytes must outlive the reader, which
// keeps a view of them.
class PairReader {
 public:
  explicit PairReader(std::string_view bytes) : data_(bytes) {
    binary_ = bytes.starts_with(kBinarySentinel);
    if (binary_) {
      // The sentinel "AutoCAD Binary DXF\r\n\x1A\0", then (0, "SECTION"):
      // two zero bytes when group codes take two bytes.
      pos_ = std::min<std::size_t>(bytes.size(), 22);
      // With one-byte codes the second byte here is the S of "SECTION", so two zeros can only mean
      // a two-byte code 0. Data that stops within the sentinel leaves pos_ at the end, and next()
      // reports no pairs.
      wide_ = pos_ + 1 < bytes.size() && bytes[pos_] == 0 && bytes[pos_ + 1] == 0;
    }
  }

  bool binary() const { return binary_; }

  // False at the end of the data.
  IoResult<bool> next(Pair& p) { return binary_ ? next_binary(p) : next_ascii(p); }

 private:
  // A pair is two lines, the code and then its value. The value keeps its blanks, since they may
  // belong to the text; users that want it trimmed do that themselves.
  IoResult<bool> next_ascii(Pair& p) {
    std::string_view code_line;
    if (!line(code_line)) return false;
    const std::uint64_t where = line_;
    std::string_view value;
    if (!line(value)) {
      // A last blank line is no pair.
      if (trim(code_line).empty()) return false;
      return std::unexpected(Error::mesh("DXF line " + dec(static_cast<std::int64_t>(where)) +
                                         ": group code without a value"));
    }
    std::int64_t code = 0;
    // The code is parsed as 64 bits and then limited to 32, so the narrowing below cannot change
    // it.
    if (!parse_int(trim(code_line), code) || code < std::numeric_limits<std::int32_t>::min() ||
        code > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(Error::mesh("DXF line " + dec(static_cast<std::int64_t>(where)) +
                                         ": group code is not a number"));
    p.code = static_cast<std::int32_t>(code);
    p.value = value;
    p.where = where;
    return true;
  }

  // Yields the next line without its LF or CRLF ending. A last line without an ending still
  // counts, and line_ then holds the one-based number used in messages.
  bool line(std::string_view& out) {
    if (pos_ >= data_.size()) return false;
    std::size_t end = data_.find('\n', pos_);
    std::size_t next = end + 1;
    // Without a newline the sum above has wrapped around to 0, so both positions are set to the
    // end of the data here.
    if (end == std::string_view::npos) end = next = data_.size();
    out = data_.substr(pos_, end - pos_);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    pos_ = next;
    ++line_;
    return true;
  }

  Error ends_early() const {
    return Error::mesh("binary DXF ends early at byte " +
                       dec(static_cast<std::int64_t>(data_.size())));
  }

  // Reads n bytes, at most 8, least significant first: 0x34 0x12 gives 0x1234. pos_ never exceeds
  // the data size, so the subtraction cannot wrap, and on failure pos_ stays where it was.
  IoResult<std::uint64_t> le(std::size_t n) {
    if (data_.size() - pos_ < n) return std::unexpected(ends_early());
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k)
      v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + k])} << (8 * k);
    pos_ += n;
    return v;
  }

  IoResult<bool> next_binary(Pair& p) {
    if (pos_ >= data_.size()) return false;
    p.where = pos_;
    std::int32_t code = 0;
    if (wide_) {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(2));
      // The cast through 16 bits restores the sign, so 0xFFFF becomes -1 and not 65535.
      code = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    } else {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(1));
      code = static_cast<std::int32_t>(v);
      // In the one-byte form, 255 announces that the real code follows in two bytes. This is how
      // codes such as 1071 fit into it.
      if (code == 255) {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t w, le(2));
        code = static_cast<std::int16_t>(static_cast<std::uint16_t>(w));
      }
    }
    p.code = code;
    // Writes the value into num_ and points the pair at it, overwriting the number before. For
    // doubles std::to_chars picks the shortest text that reads back as the same value, which is
    // well under 40 characters.
    const auto number = [&](auto v) {
      const auto r = std::to_chars(num_, num_ + sizeof num_, v);
      p.value = std::string_view(num_, static_cast<std::size_t>(r.ptr - num_));
    };
    switch (value_type(code)) {
      case ValueType::Text: {
        // Text ends with a zero byte, which is skipped but not part of the value. Without one the
        // data is cut short.
        const std::size_t nul = data_.find('\0', pos_);
        if (nul == std::string_view::npos) return std::unexpected(ends_early());
        p.value = data_.substr(pos_, nul - pos_);
        pos_ = nul + 1;
        return true;
      }
      case ValueType::Double: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(8));
        number(std::bit_cast<double>(v));
        return true;
      }
      case ValueType::Int16: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(2));
        number(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
        return true;
      }
      case ValueType::Int32: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(4));
        number(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        return true;
      }
      case ValueType::Int64: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(8));
        number(static_cast<std::int64_t>(v));
        return true;
      }
      case ValueType::Bool: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(1));
        number(static_cast<int>(v));
        return true;
      }
      case ValueType::Chunk: {
        // A chunk starts with one length byte, so it holds at most 255 bytes. The length is
        // compared with what is left before the view is made.
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, le(1));
        if (data_.size() - pos_ < n) return std::unexpected(ends_early());
        p.value = data_.substr(pos_, n);
        pos_ += n;
        return true;
      }
      case ValueType::Unknown:
        break;
    }
    // The size of an unknown group's value cannot be told, so there is no way to skip it and
    // reading stops.
    return std::unexpected(Error::mesh("binary DXF group code " + dec(code) + " at byte " +
                                       dec(static_cast<std::int64_t>(p.where)) + " is not known"));
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 0;
  bool binary_ = false;
  bool wide_ = false;
  // Storage for the text of the latest binary number.
  char num_[40] = {};
};

// --- Drawing walk -------------------------------------------------------------------------

// Triangles as corners with one layer index each.
struct Soup {
  // Three corners per triangle, in step with layer_of: triangle t owns corners 3t to 3t + 2.
  std::vector<Point3> corners;
  std::vector<std::uint32_t> layer_of;
  std::vector<std::string> layers;
  // Maps a name to its position in layers; the two are filled together and no layer is removed.
  std::unordered_map<std::string, std::uint32_t> index;

  // Returns the number of a layer and adds the name when it is new. The number is the size of
  // layers before the addition, so the first name gets 0.
  std::uint32_t layer(std::string name) {
    const auto [it, fresh] =
        index.try_emplace(std::move(name), static_cast<std::uint32_t>(layers.size()));
    if (fresh) layers.push_back(it->first);
    return it->second;
  }
  // The fan (p0, pk, pk+1) of one face.
  void fan(std::span<const Point3> points, std::uint32_t l) {
    // Four points give (p0, p1, p2) and (p0, p2, p3). Fewer than three points give nothing, and
    // the test is written as k + 1 < size so that an empty span does not wrap around.
    for (std::size_t k = 1; k + 1 < points.size(); ++k) {
      corners.push_back(points[0]);
      corners.push_back(points[k]);
      corners.push_back(points[k + 1]);
      layer_of.push_back(l);
    }
  }
};

struct Where {
  bool binary;
  std::uint64_t at;
  std::string text() const {
    return (binary ? "DXF byte " : "DXF line ") + dec(static_cast<std::int64_t>(at)) + ": ";
  }
};

IoResult<double> number(const Pair& p, bool binary) {
  double v = 0;
  if (!mesh_detail::parse_f64(trim(p.value), v))
    return std::unexpected(
        Error::mesh(Where{binary, p.where}.text() + "group " + dec(p.code) + " is not a number"));
  return v;
}

// Limited to 32 bits although the result is wider, so negating a face index in finish_polyline
// cannot overflow.
IoResult<std::int64_t> integer(const Pair& p, bool binary) {
  std::int64_t v = 0;
  if (!parse_int(trim(p.value), v) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(
        Error::mesh(Where{binary, p.where}.text() + "group " + dec(p.code) + " is not an integer"));
  return v;
}

// One VERTEX of a polyface, which is either a position or a face record. The two are told apart by
// index: all zeros means a position, anything else a face.
struct Vertex {
  Point3 p{};
  std::array<std::int64_t, 4> index{};
};

// Collects one entity at a time. start() closes the previous entity at each code-0 pair, pair()
// fills the open one, and finished triangles go to the soup. A polyline spans several entities, so
// in_polyline stays set while kind changes from Polyline to Vertex and back to None.
struct Walk {
  Walk(Soup& s, bool b) : soup(s), binary(b) {}

  Soup& soup;
  bool binary;
  // Set by walk() from the header, which has to come before the entities; until then text counts
  // as Windows-1252.
  bool utf8 = false;

  enum class Kind { None, Face, Polyline, Vertex };
  Kind kind = Kind::None;
  // Raw bytes as found in the pair, decoded only when the entity is finished. Unset means that no
  // group 8 was seen, which gives layer "0".
  std::optional<std::string> layer;
  std::array<Point3, 4> face{};
  // Which corners have at least one coordinate pair.
  std::array<bool, 4> given{};
  std::uint64_t face_at = 0;
  // The open POLYLINE, until its SEQEND or another entity.
  bool in_polyline = false;
  std::int64_t flags = 0;
  std::optional<std::string> poly_layer;
  std::vector<Vertex> vertices;
  Vertex vertex;

  std::string layer_text(const std::optional<std::string>& raw) const {
    return raw ? dxf::decode_text(*raw, utf8) : std::string("0");
  }

  // Turns the gathered vertices into triangles, first collecting all positions and then resolving
  // the face records, so a face may refer to positions that come after it. Calling it with no
  // polyline open does nothing.
  IoResult<void> finish_polyline() {
    if (!in_polyline) return {};
    in_polyline = false;
    // Bit 64 marks a polyface mesh; other polylines add no triangles and no layer.
    if ((flags & 64) == 0) return {};
    std::vector<Point3> positions;
    for (const Vertex& v : vertices)
      if (v.index == std::array<std::int64_t, 4>{}) positions.push_back(v.p);
    const std::uint32_t l = soup.layer(layer_text(poly_layer));
    std::vector<Point3> points;
    for (const Vertex& v : vertices) {
      if (v.index == std::array<std::int64_t, 4>{}) continue;
      std::vector<std::int64_t> kept;
      for (const std::int64_t i : v.index) {
        // Zero is an unused slot: a triangle stored as 1, 2, 3, 0 keeps three corners.
        if (i == 0) continue;
        // A negative number marks an invisible edge, and only its size names the vertex: -3 means
        // position 3.
        const std::int64_t a = i < 0 ? -i : i;
        // Repeated neighbours, and below a last corner equal to the first, are dropped: 1, 2, 3, 3
        // and 1, 2, 3, 1 both become the triangle 1, 2, 3. A record left with fewer than three
        // corners adds nothing in fan().
        if (!kept.empty() && kept.back() == a) continue;
        kept.push_back(a);
      }
      if (kept.size() > 1 && kept.front() == kept.back()) kept.pop_back();
      points.clear();
      for (const std::int64_t a : kept) {
        // Numbers start at 1, so the position count itself is still allowed and 1 is subtracted
        // below.
        if (a > static_cast<std::int64_t>(positions.size()))
          return std::unexpected(Error::mesh("polyface face index out of range"));
        points.push_back(positions[static_cast<std::size_t>(a - 1)]);
      }
      soup.fan(points, l);
    }
    vertices.clear();
    return {};
  }

  // Ends the entity being read at a code-0 pair.
  IoResult<void> finish_entity() {
    if (kind == Kind::Face) {
      kind = Kind::None;
      // A face short of three corners would become a degenerate triangle at the origin.
      if (!given[0] || !given[1] || !given[2])
        return std::unexpected(Error::mesh(Where{binary, face_at}.text() + "3DFACE has fewer than three corners"));
      // Three corners are enough: the missing fourth is set to the third, the same form a triangle
      // has when all four are written. The comparison below then yields one triangle instead of a
      // second, degenerate one.
      if (!given[3]) face[3] = face[2];
      const std::uint32_t l = soup.layer(layer_text(layer));
      if (face[3][0] == face[2][0] && face[3][1] == face[2][1] && face[3][2] == face[2][2])
        soup.fan(std::span<const Point3>(face.data(), 3), l);
      else
        soup.fan(face, l);
    } else if (kind == Kind::Vertex) {
      vertices.push_back(vertex);
    }
    kind = Kind::None;
    return {};
  }

  // Called for each code-0 pair, section marks included. The order matters: the previous entity is
  // closed first, so that the last VERTEX is in the list before finish_polyline() reads it.
  IoResult<void> start(std::string_view type, bool entities, std::uint64_t at) {
    GRALVEN_TRY(finish_entity());
    // A VERTEX continues the open polyline, while any other type, SEQEND among them, ends it
    // below.
    if (type == "VERTEX" && in_polyline) {
      kind = Kind::Vertex;
      vertex = Vertex{};
      return {};
    }
    GRALVEN_TRY(finish_polyline());
    // Outside the ENTITIES section nothing is opened, so faces inside block definitions add no
    // triangles.
    if (!entities) return {};
    if (type == "3DFACE") {
      kind = Kind::Face;
      layer.reset();
      face = {};
      given = {};
      face_at = at;
    } else if (type == "POLYLINE") {
      kind = Kind::Polyline;
      in_polyline = true;
      flags = 0;
      poly_layer.reset();
      vertices.clear();
    }
    return {};
  }

  IoResult<void> pair(const Pair& p) {
    const std::int32_t c = p.code;
    switch (kind) {
      case Kind::Face:
        if (c == 8) {
          // The first layer of an entity wins; later group 8 values are ignored.
          if (!layer) layer = std::string(p.value);
        } else if (c >= 10 && c <= 33 && c % 10 <= 3) {
          // The last digit of the code is the corner and the tens digit the axis: 21 is y of the
          // second corner, face[1][1], and 33 is z of the fourth, face[3][2].
          GRALVEN_ASSIGN_OR_RETURN(
              face[static_cast<std::size_t>(c % 10)][static_cast<std::size_t>(c / 10 - 1)],
              number(p, binary));
          given[static_cast<std::size_t>(c % 10)] = true;
        }
        break;
      case Kind::Polyline:
        if (c == 8) {
          if (!poly_layer) poly_layer = std::string(p.value);
        } else if (c == 70) {
          GRALVEN_ASSIGN_OR_RETURN(flags, integer(p, binary));
        }
        break;
      case Kind::Vertex:
        if (c == 10 || c == 20 || c == 30) {
          GRALVEN_ASSIGN_OR_RETURN(vertex.p[static_cast<std::size_t>(c / 10 - 1)],
                                   number(p, binary));
        } else if (c >= 71 && c <= 74) {
          GRALVEN_ASSIGN_OR_RETURN(vertex.index[static_cast<std::size_t>(c - 71)],
                                   integer(p, binary));
        }
        break;
      case Kind::None:
        break;
    }
    return {};
  }
};

// Drives the reader through the sections and passes pairs to Walk. It requires SECTION at the
// start, apart from comments, and an EOF marker at the end, and what follows that marker is not
// read.
IoResult<void> walk(std::string_view bytes, Soup& soup) {
  PairReader reader(bytes);
  Walk w(soup, reader.binary());
  Pair p;
  std::string section;
  bool naming = false;   // after (0, SECTION)
  bool version = false;  // after (9, $ACADVER)
  bool first = true;
  bool ended = false;
  util::InterruptPoll poll;
  for (;;) {
    if (poll()) return std::unexpected(Error::mesh("interrupted"));
    GRALVEN_ASSIGN_OR_RETURN(const bool more, reader.next(p));
    if (!more) break;
    // Code 999 is a comment and may stand before the first section. It leaves first set, so the
    // next pair is tested in its place.
    if (first && p.code != 999) {
      if (p.code != 0 || trim(p.value) != "SECTION")
        return std::unexpected(Error::mesh("not a DXF file"));
      first = false;
    }
    if (p.code == 0) {
      const std::string_view v = trim(p.value);
      // Runs before section changes, so the entity being closed and the new one are judged by the
      // section they stand in. At ENDSEC and EOF this also finishes an open face or polyline.
      GRALVEN_TRY(w.start(v, section == "ENTITIES", p.where));
      naming = false;
      if (v == "SECTION") {
        naming = true;
        section.clear();
      } else if (v == "ENDSEC") {
        section.clear();
      } else if (v == "EOF") {
        ended = true;
        break;
      }
      continue;
    }
    // Only the first group 2 after SECTION names the section. naming is cleared at each code-0
    // pair too, so a later name cannot be mistaken for it.
    if (naming && p.code == 2) {
      section = std::string(trim(p.value));
      naming = false;
      continue;
    }
    if (section == "HEADER") {
      if (p.code == 9) {
        version = trim(p.value) == "$ACADVER";
      } else if (version && p.code == 1) {
        // Text is UTF-8 from AC1021 (2007) on.
        const std::string_view ver = trim(p.value);
        // Comparing as text orders versions correctly only at equal length, hence the size test:
        // "AC1015" sorts below "AC1021", "AC1032" above it.
        w.utf8 = ver.size() == 6 && ver.starts_with("AC") && ver >= "AC1021";
        version = false;
      }
      continue;
    }
    GRALVEN_TRY(w.pair(p));
  }
  if (first) return std::unexpected(Error::mesh("not a DXF file"));
  // A drawing cut short would otherwise read as fewer triangles.
  if (!ended) return std::unexpected(Error::mesh("DXF file ends before its EOF marker"));
  GRALVEN_TRY(w.finish_entity());
  return w.finish_polyline();
}

// --- MESH entities from the text -----------------------------------------------------------

Error malformed() { return Error::mesh("malformed MESH entity"); }

// Gathers the pairs of each MESH entity in the ENTITIES section and hands them to mesh_entity when
// the next code-0 pair, or the end of the text, closes it. One malformed entity fails the whole
// scan.
IoResult<std::vector<MeshEntity>> scan_mesh_entities(std::string_view bytes) {
  // Decoding happens once for the whole text, so the strings in the pairs, and the layer taken
  // from them, are already UTF-8.
  const std::string text = dxf::decode_text(bytes, true);
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  const auto trim_all = [&](std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  std::vector<MeshEntity> out;
  std::string section;
  std::optional<std::vector<std::pair<std::int32_t, std::string>>> collecting;
  mesh_detail::Lines lines(text);
  std::string_view a, b;
  util::InterruptPoll poll;
  while (lines.next(a)) {
    if (poll()) return std::unexpected(Error::mesh("interrupted"));
    if (!lines.next(b)) break;
    std::int64_t code = -1;
    const std::string_view ct = trim_all(a);
    if (!parse_int(ct, code) || code < std::numeric_limits<std::int32_t>::min() ||
        code > std::numeric_limits<std::int32_t>::max())
      code = -1;
    const std::string_view value = trim_all(b);
    if (code == 0) {
      if (collecting) {
        GRALVEN_ASSIGN_OR_RETURN(MeshEntity e, mesh_entity(*collecting));
        out.push_back(std::move(e));
        collecting.reset();
      }
      if (value == "SECTION") {
        // A placeholder for a section whose name has not come yet; it lets the first group 2 set
        // the name and keeps later ones from replacing it.
        section = "?";
      } else if (value == "ENDSEC") {
        section.clear();
      } else if (value == "MESH" && section == "ENTITIES") {
        collecting.emplace();
      }
    } else if (code == 2 && section == "?") {
      section = std::string(value);
    } else if (collecting) {
      collecting->emplace_back(static_cast<std::int32_t>(code), std::string(value));
    }
  }
  if (collecting) {
    GRALVEN_ASSIGN_OR_RETURN(MeshEntity e, mesh_entity(*collecting));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Expects the pairs after (0, MESH) in file order: the vertex count in group 92 with its
// coordinates, then the list size in group 93 with its entries. Other groups may stand before each
// count, but not inside the lists.
IoResult<MeshEntity> mesh_entity(std::span<const std::pair<std::int32_t, std::string>> pairs) {
  MeshEntity e;
  e.layer = "0";
  for (const auto& [c, v] : pairs) {
    if (c == 8) {
      e.layer = v;
      break;
    }
  }
  // The search for group 92 starts at the subclass marker, so an equal code before it is not taken
  // for the vertex count. Without the marker it starts at the first pair.
  std::size_t i = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (pairs[k].first == 100 && pairs[k].second == "AcDbSubDMesh") {
      i = k;
      break;
    }
  }
  while (i < pairs.size() && pairs[i].first != 92) ++i;
  std::uint64_t n = 0;
  if (i == pairs.size() || !mesh_detail::parse_u64(pairs[i].second, n))
    return std::unexpected(malformed());
  ++i;
  // Counts are trusted only as far as the pairs that are there.
  if (n > (pairs.size() - i) / 3) return std::unexpected(malformed());
  e.vertices.resize(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::size_t a = 0; a < 3; ++a, ++i) {
      // The codes must come as 10, 20, 30 for each vertex; anything else means the list is shorter
      // than its count.
      if (pairs[i].first != static_cast<std::int32_t>(10 * (a + 1)) ||
          !mesh_detail::parse_f64(pairs[i].second, e.vertices[v][a]))
        return std::unexpected(malformed());
    }
  }
  while (i < pairs.size() && pairs[i].first != 93) ++i;
  // Counts the entries of the flat list, not the faces: a quad and a triangle need 5 + 4 = 9.
  std::uint64_t size = 0;
  if (i == pairs.size() || !mesh_detail::parse_u64(pairs[i].second, size))
    return std::unexpected(malformed());
  ++i;
  if (size > pairs.size() - i) return std::unexpected(malformed());
  std::vector<std::uint64_t> list(size);
  for (std::uint64_t k = 0; k < size; ++k, ++i) {
    if (pairs[i].first != 90 || !mesh_detail::parse_u64(pairs[i].second, list[k]))
      return std::unexpected(malformed());
  }
  // Each face is its corner count followed by that many zero-based vertex numbers: 4, 0, 1, 2, 3,
  // 3, 0, 1, 4 gives a quad and a triangle. The count must fit in what is left, and each number
  // must be below n, since parse_dxf uses it as an index.
  for (std::size_t k = 0; k < list.size();) {
    const std::uint64_t m = list[k++];
    if (m > list.size() - k) return std::unexpected(malformed());
    std::vector<std::uint32_t> face;
    for (std::uint64_t j = 0; j < m; ++j, ++k) {
      if (list[k] >= n) return std::unexpected(malformed());
      face.push_back(static_cast<std::uint32_t>(list[k]));
    }
    e.faces.push_back(std::move(face));
  }
  return e;
}

// Triangles from walk() come first, then those from MESH entities, each face fanned from its first
// corner. Either pass failing fails the whole read, so no partial mesh is returned.
IoResult<core::Mesh> parse_dxf(std::string_view bytes) {
  Soup soup;
  GRALVEN_TRY(walk(bytes, soup));
  if (!bytes.starts_with(kBinarySentinel)) {
    GRALVEN_ASSIGN_OR_RETURN(const std::vector<MeshEntity> entities, scan_mesh_entities(bytes));
    std::vector<Point3> points;
    for (const MeshEntity& e : entities) {
      const std::uint32_t l = soup.layer(e.layer);
      for (const auto& f : e.faces) {
        points.clear();
        for (const std::uint32_t v : f) points.push_back(e.vertices[v]);
        soup.fan(points, l);
      }
    }
  }
  GRALVEN_ASSIGN_OR_RETURN(core::Mesh mesh, weld(soup.corners));
  arrow::StringBuilder builder;
  auto status = builder.Reserve(static_cast<std::int64_t>(soup.layer_of.size()));
  // One string per triangle, in the order the corners were added. The first failed status ends the
  // loop and is returned below, after Finish has been skipped.
  for (const std::uint32_t l : soup.layer_of) {
    if (!status.ok()) break;
    status = builder.Append(soup.layers[l]);
  }
  std::shared_ptr<arrow::Array> column;
  if (status.ok()) status = builder.Finish(&column);
  if (!status.ok()) return std::unexpected(Error::arrow(status));
  auto out = mesh.with_face_column("layer", std::move(column));
  if (!out) return std::unexpected(Error(std::move(out).error()));
  return *std::move(out);
}

// --- Writer ---------------------------------------------------------------------------------

namespace {

// Handles are written as hexadecimal text; std::to_chars gives lowercase digits, so they are
// raised here: 0x1f becomes "1F".
std::string hex(std::uint64_t h) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, h, 16);
  std::string s(buf, r.ptr);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes one pair as two CRLF lines, the code right-aligned to three columns, so 0 becomes "  0".
// dxf_bytes searches for this exact layout, so a change here has to be made there too. The value
// is written as it is and must hold no line break, which would shift all later pairs.
void put(std::string& out, int code, std::string_view value) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, code);
  const auto width = static_cast<std::size_t>(r.ptr - buf);
  if (width < 3) out.append(3 - width, ' ');
  out.append(buf, r.ptr);
  out += "\r\n";
  out += value;
  out += "\r\n";
}

void put(std::string& out, int code, double v) {
  std::string s;
  util::append_message_number(s, v);
  put(out, code, s);
}

// Integers need this function: an int given to put() would choose the double overload.
void put_int(std::string& out, int code, std::int64_t v) { put(out, code, dec(v)); }

// Writes the pairs common to the entities of a polyface and uses up one handle. The layer must
// already be encoded.
void header(std::string& out, std::string_view type, std::uint64_t& handle,
            std::string_view layer) {
  put(out, 0, type);
  put(out, 5, hex(handle++));
  put(out, 100, "AcDbEntity");
  put(out, 8, layer);
}

// Handles of the fixed objects of every drawing; handles from kFirstFree on
// go to layers and entities.
enum : std::uint64_t {
  kBlockRecordTable = 0x1,
  kLayerTable = 0x2,
  kStyleTable = 0x3,
  kLtypeTable = 0x5,
  kViewTable = 0x6,
  kUcsTable = 0x7,
  kVportTable = 0x8,
  kAppidTable = 0x9,
  kDimstyleTable = 0xA,
  kRootDict = 0xC,
  kGroupDict = 0xD,
  kLayer0 = 0x10,
  kStyleStandard = 0x11,
  kAppidAcad = 0x12,
  kLtypeByBlock = 0x14,
  kLtypeByLayer = 0x15,
  kLtypeContinuous = 0x16,
  kPaperRecord = 0x1B,
  kPaperBlock = 0x1C,
  kPaperEnd = 0x1D,
  kModelRecord = 0x1F,
  kModelBlock = 0x20,
  kModelEnd = 0x21,
  kDimstyleStandard = 0x27,
  kVportActive = 0x29,
  // Lies above all the fixed handles, so numbers counted up from here cannot meet them.
  kFirstFree = 0x30,
};

// An R2000 drawing: the fixed tables, blocks and objects, the layers added
// and the 3DFACE entities written as they are added.
class Drawing {
 public:
  Drawing() {
    // Layer "0" is there from the start with its fixed handle, so adding it again changes nothing.
    layers_.push_back({"0", kLayer0});
    names_.insert("0");
  }

  bool has_layer(const std::string& name) const { return names_.contains(name); }
  void add_layer(const std::string& name) {
    // A known name keeps its first handle; only a new one takes the next.
    if (!names_.insert(name).second) return;
    layers_.push_back({name, next_++});
  }
  std::uint64_t next_handle() const { return next_; }
  // For a caller that has numbered entities on its own: it starts from next_handle(), and gives
  // the first unused number back here before write().
  void set_next_handle(std::uint64_t h) { next_ = h; }

  void add_face(const std::string& layer, const std::array<Point3, 4>& c) {
    // Registered first, so that the layer table names each layer a face uses. The first face on a
    // new layer therefore takes two handles, 0x30 for the layer and 0x31 for itself.
    add_layer(layer);
    put(entities_, 0, "3DFACE");
    put(entities_, 5, hex(next_++));
    put(entities_, 330, hex(kModelRecord));
    put(entities_, 100, "AcDbEntity");
    put(entities_, 8, dxf::encode_text(layer));
    put(entities_, 100, "AcDbFace");
    for (int k = 0; k < 4; ++k)
      for (int a = 0; a < 3; ++a)
        put(entities_, 10 * (a + 1) + k,
            c[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)]);
    put_int(entities_, 70, 0);
  }

  // Assembles the drawing from the current state, so layers, faces and the handle counter must be
  // complete by now. The count in each table() call has to match the records written after it.
  std::string write() const {
    std::string o;
    put(o, 0, "SECTION");
    put(o, 2, "HEADER");
    put(o, 9, "$ACADVER");
    put(o, 1, "AC1015");
    put(o, 9, "$DWGCODEPAGE");
    put(o, 3, "ANSI_1252");
    put(o, 9, "$INSBASE");
    put(o, 10, 0.0);
    put(o, 20, 0.0);
    put(o, 30, 0.0);
    put(o, 9, "$HANDSEED");
    // The first handle not yet used; a value at or below one in the drawing would let later
    // objects collide with it.
    put(o, 5, hex(next_));
    put(o, 0, "ENDSEC");
    put(o, 0, "SECTION");
    put(o, 2, "CLASSES");
    put(o, 0, "ENDSEC");

    put(o, 0, "SECTION");
    put(o, 2, "TABLES");
    table(o, "VPORT", kVportTable, 1);
    record(o, "VPORT", kVportActive, kVportTable, "AcDbViewportTableRecord", "*Active");
    for (const auto& [code, v] : std::initializer_list<std::pair<int, double>>{
             {10, 0}, {20, 0}, {11, 1},  {21, 1}, {12, 0}, {22, 0}, {13, 0}, {23, 0}, {14, 1},
             {24, 1}, {15, 0}, {25, 0},  {16, 0}, {26, 0}, {36, 1}, {17, 0}, {27, 0}, {37, 0},
             {40, 1}, {41, 1}, {42, 50}, {43, 0}, {44, 0}, {50, 0}, {51, 0}})
      put(o, code, v);
    put(o, 0, "ENDTAB");

    table(o, "LTYPE", kLtypeTable, 3);
    for (const auto& [h, name, text] :
         {std::tuple{kLtypeByBlock, "ByBlock", ""}, std::tuple{kLtypeByLayer, "ByLayer", ""},
          std::tuple{kLtypeContinuous, "Continuous", "Solid line"}}) {
      record(o, "LTYPE", h, kLtypeTable, "AcDbLinetypeTableRecord", name);
      put(o, 3, text);
      put_int(o, 72, 65);
      put_int(o, 73, 0);
      put(o, 40, 0.0);
    }
    put(o, 0, "ENDTAB");

    table(o, "LAYER", kLayerTable, static_cast<std::int64_t>(layers_.size()));
    for (const auto& [name, h] : layers_) {
      record(o, "LAYER", h, kLayerTable, "AcDbLayerTableRecord", dxf::encode_text(name));
      put_int(o, 62, 7);
      put(o, 6, "Continuous");
    }
    put(o, 0, "ENDTAB");

    table(o, "STYLE", kStyleTable, 1);
    record(o, "STYLE", kStyleStandard, kStyleTable, "AcDbTextStyleTableRecord", "Standard");
    put(o, 40, 0.0);
    put(o, 41, 1.0);
    put(o, 50, 0.0);
    put_int(o, 71, 0);
    put(o, 42, 2.5);
    put(o, 3, "txt");
    put(o, 4, "");
    put(o, 0, "ENDTAB");

    table(o, "VIEW", kViewTable, 0);
    put(o, 0, "ENDTAB");
    table(o, "UCS", kUcsTable, 0);
    put(o, 0, "ENDTAB");

    table(o, "APPID", kAppidTable, 1);
    record(o, "APPID", kAppidAcad, kAppidTable, "AcDbRegAppTableRecord", "ACAD");
    put(o, 0, "ENDTAB");

    table(o, "DIMSTYLE", kDimstyleTable, 1);
    put(o, 100, "AcDbDimStyleTable");
    // Written out by hand because a DIMSTYLE record holds its handle in group 105, where record()
    // would write group 5.
    put(o, 0, "DIMSTYLE");
    put(o, 105, hex(kDimstyleStandard));
    put(o, 330, hex(kDimstyleTable));
    put(o, 100, "AcDbSymbolTableRecord");
    put(o, 100, "AcDbDimStyleTableRecord");
    put(o, 2, "Standard");
    put_int(o, 70, 0);
    put(o, 0, "ENDTAB");

    table(o, "BLOCK_RECORD", kBlockRecordTable, 2);
    // The last argument leaves out group 70 for block records.
    record(o, "BLOCK_RECORD", kModelRecord, kBlockRecordTable, "AcDbBlockTableRecord",
           "*Model_Space", false);
    record(o, "BLOCK_RECORD", kPaperRecord, kBlockRecordTable, "AcDbBlockTableRecord",
           "*Paper_Space", false);
    put(o, 0, "ENDTAB");
    put(o, 0, "ENDSEC");

    put(o, 0, "SECTION");
    put(o, 2, "BLOCKS");
    block(o, "*Model_Space", kModelBlock, kModelEnd, kModelRecord, false);
    block(o, "*Paper_Space", kPaperBlock, kPaperEnd, kPaperRecord, true);
    put(o, 0, "ENDSEC");

    put(o, 0, "SECTION");
    put(o, 2, "ENTITIES");
    // Empty in the polyface form, where dxf_bytes inserts its own text at this point.
    o += entities_;
    put(o, 0, "ENDSEC");

    put(o, 0, "SECTION");
    put(o, 2, "OBJECTS");
    put(o, 0, "DICTIONARY");
    put(o, 5, hex(kRootDict));
    put(o, 330, "0");
    put(o, 100, "AcDbDictionary");
    put_int(o, 281, 1);
    put(o, 3, "ACAD_GROUP");
    put(o, 350, hex(kGroupDict));
    put(o, 0, "DICTIONARY");
    put(o, 5, hex(kGroupDict));
    put(o, 330, hex(kRootDict));
    put(o, 100, "AcDbDictionary");
    put_int(o, 281, 1);
    put(o, 0, "ENDSEC");
    put(o, 0, "EOF");
    return o;
  }

 private:
  // Opens a table; the caller writes the records and the closing ENDTAB.
  static void table(std::string& o, std::string_view name, std::uint64_t h, std::int64_t count) {
    put(o, 0, "TABLE");
    put(o, 2, name);
    put(o, 5, hex(h));
    put(o, 330, "0");
    put(o, 100, "AcDbSymbolTable");
    put_int(o, 70, count);
  }
  static void record(std::string& o, std::string_view type, std::uint64_t h, std::uint64_t owner,
                     std::string_view subclass, std::string_view name, bool flags = true) {
    put(o, 0, type);
    put(o, 5, hex(h));
    put(o, 330, hex(owner));
    put(o, 100, "AcDbSymbolTableRecord");
    put(o, 100, subclass);
    put(o, 2, name);
    if (flags) put_int(o, 70, 0);
  }
  // Writes an empty block together with its end mark, each under its own handle and both owned by
  // the same block record. Group 67 is written only for paper space.
  static void block(std::string& o, std::string_view name, std::uint64_t h, std::uint64_t end,
                    std::uint64_t owner, bool paper) {
    put(o, 0, "BLOCK");
    put(o, 5, hex(h));
    put(o, 330, hex(owner));
    put(o, 100, "AcDbEntity");
    if (paper) put_int(o, 67, 1);
    put(o, 8, "0");
    put(o, 100, "AcDbBlockBegin");
    put(o, 2, name);
    put_int(o, 70, 0);
    put(o, 10, 0.0);
    put(o, 20, 0.0);
    put(o, 30, 0.0);
    put(o, 3, name);
    put(o, 1, "");
    put(o, 0, "ENDBLK");
    put(o, 5, hex(end));
    put(o, 330, hex(owner));
    put(o, 100, "AcDbEntity");
    if (paper) put_int(o, 67, 1);
    put(o, 8, "0");
    put(o, 100, "AcDbBlockEnd");
  }

  // Names in UTF-8 with their handles, in the order they were added; write() encodes them.
  std::vector<std::pair<std::string, std::uint64_t>> layers_;
  std::unordered_set<std::string> names_;
  std::string entities_;
  std::uint64_t next_ = kFirstFree;
};

// The largest signed 16-bit number. Groups 71 to 74, which hold the counts and vertex numbers of a
// polyface, are 16 bits wide, so larger meshes are split into pieces.
constexpr std::uint32_t kPieceLimit = 32767;

}  // namespace

// Appends one polyface mesh to text and advances handle by one for each record: 4 vertices and 2
// faces use 1 + 4 + 2 + 1 = 8. piece_vertices lists indices into mesh_vertices, while faces holds
// one-based positions in piece_vertices. The caller keeps both within kPieceLimit.
void polyface(std::string& text, std::uint64_t& handle, std::string_view layer,
              std::span<const Point3> mesh_vertices, std::span<const std::uint32_t> piece_vertices,
              std::span<const std::array<std::uint32_t, 3>> faces) {
  const std::string name = dxf::encode_text(layer);
  header(text, "POLYLINE", handle, name);
  put(text, 100, "AcDbPolyFaceMesh");
  put_int(text, 66, 1);
  put(text, 10, "0");
  put(text, 20, "0");
  put(text, 30, "0");
  put_int(text, 70, 64);
  put_int(text, 71, static_cast<std::int64_t>(piece_vertices.size()));
  put_int(text, 72, static_cast<std::int64_t>(faces.size()));
  for (const std::uint32_t v : piece_vertices) {
    header(text, "VERTEX", handle, name);
    put(text, 100, "AcDbVertex");
    put(text, 100, "AcDbPolyFaceMeshVertex");
    put(text, 10, mesh_vertices[v][0]);
    put(text, 20, mesh_vertices[v][1]);
    put(text, 30, mesh_vertices[v][2]);
    // 192 is 64 + 128 and marks a position; the face records below carry 128 alone.
    put_int(text, 70, 192);
  }
  for (const auto& f : faces) {
    header(text, "VERTEX", handle, name);
    put(text, 100, "AcDbFaceRecord");
    put(text, 10, "0");
    put(text, 20, "0");
    put(text, 30, "0");
    put_int(text, 70, 128);
    // No group 74 follows, so finish_polyline() finds 0 in the fourth slot and reads a triangle.
    put_int(text, 71, f[0]);
    put_int(text, 72, f[1]);
    put_int(text, 73, f[2]);
  }
  header(text, "SEQEND", handle, name);
}

// Writes each triangle as a 3DFACE, or, with polyface_form, one or more polyface meshes per layer.
// The polyface form orders triangles by layer, so their order in the mesh is kept only within a
// layer.
IoResult<std::string> dxf_bytes(const core::Mesh& mesh, bool polyface_form) {
  GRALVEN_ASSIGN_OR_RETURN(const auto column, text_column(mesh, "layer"));
  const std::size_t nt = mesh.triangles().size();
  if (column) {
    for (std::int64_t i = 0; i < column->length(); ++i) {
      // Names are written as a single line by put(), so a line break would end the value early and
      // turn the rest into a group code.
      if (column->IsValid(i) && mesh_detail::has_line_break(column->GetView(i)))
        return std::unexpected(Error::mesh("DXF layer names must not contain line breaks"));
    }
  }
  const auto layer_of = [&](std::size_t t) {
    const auto i = static_cast<std::int64_t>(t);
    // A triangle without a layer value goes to layer "0", the same default the reader uses.
    return column && column->IsValid(i) ? column->GetView(i) : std::string_view("0");
  };
  Drawing drawing;
  util::InterruptPoll poll;
  if (!polyface_form) {
    for (std::size_t t = 0; t < nt; ++t) {
      if (poll()) return std::unexpected(Error::mesh("interrupted"));
      const auto c = mesh.corners(t);
      // The third corner is given twice, which finish_entity() reads back as one triangle.
      drawing.add_face(std::string(layer_of(t)), {c[0], c[1], c[2], c[2]});
    }
    return drawing.write();
  }

  // Layer groups in order of first appearance.
  std::vector<std::string_view> names;
  // The keys view the text held by column, which lives until the function returns.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t t = 0; t < nt; ++t) {
    const auto [it, fresh] = group_of.try_emplace(layer_of(t), names.size());
    if (fresh) {
      names.push_back(it->first);
      groups.emplace_back();
    }
    groups[it->second].push_back(static_cast<std::uint32_t>(t));
  }
  // All layers take their handles before the counter is read below; one added later would get a
  // number already given to an entity.
  for (const std::string_view n : names) drawing.add_layer(std::string(n));
  std::uint64_t handle = drawing.next_handle();
  std::string text;
  // Maps a mesh vertex to its one-based number in the current piece. It is cleared with each
  // piece, so a vertex shared by two pieces is written in both.
  std::unordered_map<std::uint32_t, std::uint32_t> number;
  std::vector<std::uint32_t> piece_vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto flush = [&] {
      polyface(text, handle, names[g], mesh.vertices(), piece_vertices, faces);
      number.clear();
      piece_vertices.clear();
      faces.clear();
    };
    for (const std::uint32_t t : groups[g]) {
      if (poll()) return std::unexpected(Error::mesh("interrupted"));
      const auto& tri = mesh.triangles()[t];
      // A corner repeating an earlier one of its triangle gets a vertex
      // record of its own: readers drop a repeated number from a face record
      // (and with it the triangle), while the two records, at one position,
      // weld back into one vertex.
      const auto repeats = [&](std::size_t k) {
        return (k >= 1 && tri[k] == tri[0]) || (k == 2 && tri[2] == tri[1]);
      };
      std::size_t fresh = 0;
      // Counts the vertex records this triangle would add, before anything is changed, so that it
      // goes into one piece as a whole.
      for (std::size_t k = 0; k < 3; ++k) fresh += repeats(k) || !number.contains(tri[k]) ? 1 : 0;
      if (piece_vertices.size() + fresh > kPieceLimit || faces.size() >= kPieceLimit) flush();
      std::array<std::uint32_t, 3> face{};
      for (std::size_t k = 0; k < 3; ++k) {
        if (repeats(k)) {
          piece_vertices.push_back(tri[k]);
          // The size after the push is the one-based number of the new record. number is left
          // alone and still points to the first record: triangle (5, 5, 7) in an empty piece
          // writes the vertices 5, 5, 7 and the face 1, 2, 3.
          face[k] = static_cast<std::uint32_t>(piece_vertices.size());
          continue;
        }
        const auto [it, added] =
            number.try_emplace(tri[k], static_cast<std::uint32_t>(piece_vertices.size() + 1));
        if (added) piece_vertices.push_back(tri[k]);
        face[k] = it->second;
      }
      faces.push_back(face);
    }
    // A group holds at least one triangle, and a flush inside the loop is followed by adding one,
    // so this last piece is not empty. Clearing it also keeps vertices of one layer out of the
    // next.
    flush();
  }
  // Has to come before write(), which puts the counter into $HANDSEED.
  drawing.set_next_handle(handle);
  std::string out = drawing.write();
  constexpr std::string_view kEntities = "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n";
  // The first match is the section itself, as layer names cannot contain the line breaks of this
  // pattern. The pieces go right after it, ahead of its ENDSEC.
  const std::size_t at = out.find(kEntities);
  if (at == std::string::npos) return std::unexpected(Error::mesh("no ENTITIES section written"));
  out.insert(at + kEntities.size(), text);
  return out;
}

}  // namespace mesh

}  // namespace gralven::io
