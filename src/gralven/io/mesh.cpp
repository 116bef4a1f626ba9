/*
 * Turns triangle-mesh files into core::Mesh values and back. Reading picks a parser from the
 * extension and hands it the whole content: OBJ and STL are parsed here, the other formats by
 * their own parsers. OBJ already refers to vertices by index, while STL gives loose corners that
 * weld merges into shared vertices. Writing builds the complete content as a string first and only
 * then opens the output. OBJ and ASCII STL text is formatted in parallel pieces that a stop
 * request may leave empty, so the interrupt test in write_mesh must stay between building and
 * writing.
 */
#include "gralven/io/mesh.h"

#include <arrow/api.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "gralven/io/dxf.h"
#include "gralven/io/mesh_internal.h"
#include "gralven/io/msh.h"
#include "gralven/io/output_file.h"
#include "gralven/io/ply.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io {

// --- Shared text helpers -------------------------------------------------------------

namespace mesh_detail {

namespace {

// Succeeds only when the whole token is one number: "1.5" passes, while "1.5x" stops before the
// end and is refused. Surrounding space is not skipped, so callers pass tokens already cut.
template <class T>
bool parse_float(std::string_view token, T& out) {
  if (token.empty()) return false;
  // from_chars refuses a leading "+", which the standard float syntax allows.
  if (token.front() == '+') {
    token.remove_prefix(1);
    // from_chars takes a leading minus itself, so without this test "+-5" would read as -5.
    if (token.empty() || token.front() == '-' || token.front() == '+') return false;
  }
  // "nan(...)" is a C form, not part of the syntax.
  if (token.find('(') != std::string_view::npos) return false;
  const char* end = token.data() + token.size();
  const auto r = fast_float::from_chars(token.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

bool parse_f64(std::string_view token, double& out) { return parse_float(token, out); }
bool parse_f32(std::string_view token, float& out) { return parse_float(token, out); }

// Accepts decimal digits with at most one leading "+": "+42" gives 42, while "-0", "4.0" and a
// lone "+" are refused. A value above 18446744073709551615 passes the digit loop and fails through
// r.ec.
bool parse_u64(std::string_view token, std::uint64_t& out) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  const auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

// Returns the byte length of the whitespace character starting at i, or 0 if there is none, so
// callers can both test and skip with one call. It matches UTF-8 bytes directly; i must be below
// s.size().
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  // Yields 0 past the end, which matches none of the continuation bytes tested below, so a
  // sequence cut off at the end of the text counts as no space.
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // NEL, no-break space
  if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // ogham space mark
  if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // ideographic space
  if (c == 0xE2) {
    const unsigned b = at(1), d = at(2);
    // The third byte selects U+2000 to U+200A, the line and paragraph separators U+2028 and
    // U+2029, or the narrow no-break space U+202F.
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;  // medium mathematical space
  }
  return 0;
}

// Skips whitespace, then takes everything up to the next whitespace or the end. The token is a
// view into the scanned text and is valid only as long as that text; on false it is left
// untouched.
bool Tokens::next(std::string_view& token) {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const std::size_t w = space_at(text_, pos_);
    if (w == 0) break;
    pos_ += w;
  }
  if (pos_ >= n) return false;
  // Stepping one byte at a time cannot match inside a multi-byte character, because space_at
  // reacts only to ASCII or lead bytes, never to continuation bytes.
  const std::size_t start = pos_;
  while (pos_ < n && space_at(text_, pos_) == 0) ++pos_;
  token = text_.substr(start, pos_ - start);
  return true;
}

// Splits at "\n" and drops one "\r" before it. Empty lines are returned, which keeps a caller's
// line count right, but a final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b".
bool Lines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find('\n', pos_);
  // Without a newline, end is npos and this sum wraps to 0; the next statement replaces both
  // values with the text's end.
  std::size_t next = end + 1;
  if (end == std::string_view::npos) end = next = text_.size();
  line = text_.substr(pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = next;
  return true;
}

// Covers more than the "\n" that Lines splits at: also carriage return, vertical tab, form feed,
// NEL (U+0085), U+2028 and U+2029.
bool has_line_break(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return true;
  }
  return false;
}

// Splits n items into pieces of 16384, formats each into its own string and joins them in index
// order, so the text does not depend on which piece finishes first. For n = 40000 there are three
// pieces, the last covering 32768 to 39999. The callback may run concurrently and must write only
// to the string it is given. Since it appends to an empty string, it cannot look at the text of an
// earlier piece.
std::string format_pieces(
    std::size_t n, util::FunctionRef<void(std::string& out, std::size_t lo, std::size_t hi)> format) {
  constexpr std::size_t kPiece = 16384;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  if (pieces <= 1) {
    std::string out;
    if (n) format(out, 0, n);
    return out;
  }
  std::vector<std::string> texts(pieces);
  parallel::for_each(pieces, [&](std::size_t k) {
    // Pieces skipped here stay empty and no error is reported, so the result may have gaps. A
    // caller must test for the interrupt before using the text.
    if (util::interrupt_requested()) return;
    format(texts[k], k * kPiece, std::min(n, (k + 1) * kPiece));
  });
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  for (auto& t : texts) {
    out += t;
    // Swapping with a temporary frees the piece's memory at once, so the pieces and the joined
    // text are not all held in full until the end.
    std::string().swap(t);
  }
  return out;
}

}  // namespace mesh_detail

namespace mesh {

namespace {

using core::Point3;
using core::Triangle;
using mesh_detail::Lines;
using mesh_detail::Tokens;
using mesh_detail::has_line_break;

Error interrupted() { return Error::mesh("interrupted"); }

IoResult<core::Mesh> create(std::vector<Point3> vertices, std::vector<Triangle> triangles) {
  auto m = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!m) return std::unexpected(Error(std::move(m).error()));
  return *std::move(m);
}

void append_point(std::string& out, const Point3& p) {
  util::append_message_number(out, p[0]);
  out.push_back(' ');
  util::append_message_number(out, p[1]);
  out.push_back(' ');
  util::append_message_number(out, p[2]);
}

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes suffice and the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  std::string_view rest = raw;
  for (;;) {
    const std::size_t bad = invalid_utf8(rest);
    if (bad == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, bad);
    out += "\xEF\xBF\xBD";
    // Drops just the one bad byte that was replaced, so the loop always advances and scanning
    // resumes at the byte after it.
    rest.remove_prefix(bad + 1);
  }
}

}  // namespace

// --- Weld and text column ------------------------------------------------------------

IoResult<core::Mesh> weld(std::span<const Point3> corners) {
  const std::size_t nt = corners.size() / 3;
  std::vector<Point3> vertices;
  std::vector<Triangle> triangles(nt);
  // Open addressing on the bit patterns; slots hold vertex index + 1.
  std::size_t capacity = 16;
  while (capacity < nt * 3 * 2) capacity <<= 1;
  // The capacity is a power of two and at least twice the corner count, so ten triangles (30
  // corners) get 64 slots. The table is therefore never more than half full, which guarantees that
  // each probe ends at a match or an empty slot. The power of two lets the mask stand in for a
  // modulo. Zero means empty, hence the index + 1.
  std::vector<std::uint32_t> slots(capacity, 0);
  const std::size_t mask = capacity - 1;
  util::InterruptPoll poll;
  for (std::size_t t = 0; t < nt; ++t) {
    if (poll()) return std::unexpected(interrupted());
    for (int k = 0; k < 3; ++k) {
      const Point3& p = corners[t * 3 + static_cast<std::size_t>(k)];
      // Comparing bits rather than values keeps 0.0 and -0.0 as separate vertices, and lets a NaN
      // match its own bit pattern, which a comparison with == would not.
      const auto bx = std::bit_cast<std::uint64_t>(p[0]);
      const auto by = std::bit_cast<std::uint64_t>(p[1]);
      const auto bz = std::bit_cast<std::uint64_t>(p[2]);
      // The shifts fold high bits down because the mask keeps only low ones. Doubles such as 1.0
      // and 2.0 have all their low bits zero, and multiplying alone would leave those zero and
      // send such corners to the same slot.
      std::uint64_t h = bx * 0x9E3779B97F4A7C15ULL;
      h = (h ^ (h >> 29) ^ by) * 0xBF58476D1CE4E5B9ULL;
      h = (h ^ (h >> 32) ^ bz) * 0x94D049BB133111EBULL;
      h ^= h >> 31;
      std::size_t s = static_cast<std::size_t>(h) & mask;
      for (;;) {
        const std::uint32_t v = slots[s];
        if (v == 0) {
          // The slot value is the new size, so the size may reach 4294967295 but not pass it; one
          // more would wrap to 0 and read as an empty slot.
          if (vertices.size() >= std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(Error::mesh("more than 4294967295 distinct vertices"));
          vertices.push_back(p);
          slots[s] = static_cast<std::uint32_t>(vertices.size());
          triangles[t][static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(vertices.size() - 1);
          break;
        }
        const Point3& q = vertices[v - 1];
        if (std::bit_cast<std::uint64_t>(q[0]) == bx && std::bit_cast<std::uint64_t>(q[1]) == by &&
            std::bit_cast<std::uint64_t>(q[2]) == bz) {
          triangles[t][static_cast<std::size_t>(k)] = v - 1;
          break;
        }
        // Another vertex holds this slot, so try the next one, wrapping at the end of the table.
        s = (s + 1) & mask;
      }
    }
  }
  return create(std::move(vertices), std::move(triangles));
}

IoResult<std::shared_ptr<arrow::StringArray>> text_column(const core::Mesh& mesh,
                                                          std::string_view name) {
  auto column = util::find_column(*mesh.face_attributes(), name);
  if (!column) return std::shared_ptr<arrow::StringArray>();
  auto cast = util::cast_lenient(column, arrow::utf8());
  if (!cast) return std::unexpected(Error::arrow(cast.error().message()));
  // The cast targets utf8, whose array class is StringArray, so the static downcast holds.
  // Changing the target type means changing this too.
  return std::static_pointer_cast<arrow::StringArray>(*cast);
}

// --- OBJ ---------------------------------------------------------------------------

IoResult<core::Mesh> parse_obj(std::string_view text) {
  // Marks triangles that come before the first "g" line; they are named "default" if the file has
  // groups at all.
  constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
  std::vector<Point3> vertices;
  std::vector<Triangle> triangles;
  std::vector<std::string> group_names;
  std::vector<std::uint32_t> groups;  // per triangle, into group_names
  std::uint32_t current = kNoGroup;
  std::vector<std::uint32_t> refs;

  Lines lines(text);
  std::string_view line;
  std::uint64_t number = 0;
  util::InterruptPoll poll;
  while (lines.next(line)) {
    if (poll()) return std::unexpected(interrupted());
    // Counted before any line is skipped, so error messages give the line's position in the file,
    // starting at 1.
    ++number;
    Tokens tokens(line);
    std::string_view first;
    // Only one-letter keywords matter here, so blank lines and records such as "vn", "vt" or
    // "usemtl" are passed over without being checked.
    if (!tokens.next(first) || first.size() != 1) continue;
    const char kind = first[0];
    if (kind == 'v') {
      Point3 p{};
      // Reads exactly three numbers; further values on the line are ignored.
      for (double& c : p) {
        std::string_view tok;
        if (!tokens.next(tok) || !mesh_detail::parse_f64(tok, c))
          return std::unexpected(Error::line(number, "vertex needs three numbers"));
      }
      vertices.push_back(p);
    } else if (kind == 'f') {
      refs.clear();
      std::string_view tok;
      while (tokens.next(tok)) {
        // Keeps only the vertex part of a reference: "7/2/3" and "7" both give "7", while "/2"
        // gives an empty part and is refused.
        const std::string_view part = tok.substr(0, tok.find('/'));
        std::string_view digits = part;
        bool ok = !digits.empty();
        if (ok && digits.front() == '+') {
          digits.remove_prefix(1);
          // from_chars accepts a minus for signed types, so "+-3" has to be refused here.
          ok = !digits.empty() && digits.front() != '-';
        }
        std::int64_t n = 0;
        if (ok) {
          const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
          ok = r.ec == std::errc() && r.ptr == digits.data() + digits.size() && n != 0;
        }
        std::int64_t index = 0;
        if (ok) {
          // Positive references count from 1, negative ones back from the vertices read so far.
          // With 10 vertices, -1 gives index 9, -10 gives 0, and -11 gives -1, which the next test
          // refuses. A positive index is not compared with the vertex count here, so a face may
          // name a vertex from a later line.
          index = n > 0 ? n - 1 : static_cast<std::int64_t>(vertices.size()) + n;
          ok = index >= 0 && index <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
        }
        if (!ok)
          return std::unexpected(Error::line(number, "face needs three or more vertex indices"));
        refs.push_back(static_cast<std::uint32_t>(index));
      }
      if (refs.size() < 3)
        return std::unexpected(Error::line(number, "face needs three or more vertex indices"));
      // Fans the polygon around its first reference: five references a b c d e become (a,b,c),
      // (a,c,d) and (a,d,e). One group entry is added per triangle, so both vectors stay the same
      // length.
      for (std::size_t k = 1; k + 1 < refs.size(); ++k) {
        triangles.push_back({refs[0], refs[k], refs[k + 1]});
        groups.push_back(current);
      }
    } else if (kind == 'g') {
      // Rejoins the tokens with single spaces, so runs of whitespace inside a name are not
      // preserved.
      std::string name;
      std::string_view tok;
      while (tokens.next(tok)) {
        if (!name.empty()) name.push_back(' ');
        name += tok;
      }
      if (name.empty()) name = "default";
      group_names.push_back(std::move(name));
      // Each "g" line adds a new entry even if the name was seen before; the column later stores
      // the text, so repeated names still come out equal.
      current = static_cast<std::uint32_t>(group_names.size() - 1);
    }
  }

  GRALVEN_ASSIGN_OR_RETURN(core::Mesh mesh, create(std::move(vertices), std::move(triangles)));
  if (group_names.empty()) return mesh;
  arrow::StringBuilder builder;
  std::size_t bytes = 0;
  // 7 is the length of "default". Summing the exact byte count first lets the builder reserve its
  // text buffer once.
  for (std::uint32_t g : groups) bytes += g == kNoGroup ? 7 : group_names[g].size();
  auto status = builder.Reserve(static_cast<std::int64_t>(groups.size()));
  if (status.ok()) status = builder.ReserveData(static_cast<std::int64_t>(bytes));
  for (std::uint32_t g : groups) {
    if (!status.ok()) break;
    status = builder.Append(g == kNoGroup ? std::string_view("default") : group_names[g]);
  }
  std::shared_ptr<arrow::Array> column;
  if (status.ok()) status = builder.Finish(&column);
  if (!status.ok()) return std::unexpected(Error::arrow(status));
  auto out = mesh.with_face_column("group", std::move(column));
  if (!out) return std::unexpected(Error(std::move(out).error()));
  return *std::move(out);
}

IoResult<std::string> obj_string(const core::Mesh& mesh) {
  GRALVEN_ASSIGN_OR_RETURN(auto groups, text_column(mesh, "group"));
  if (groups) {
    for (std::int64_t i = 0; i < groups->length(); ++i) {
      // Nulls are skipped because they are written as "default".
      if (groups->IsValid(i) && has_line_break(groups->GetView(i)))
        return std::unexpected(Error::mesh("OBJ group names must not contain line breaks"));
    }
  }
  const auto& vertices = mesh.vertices();
  const auto& triangles = mesh.triangles();
  std::string out = mesh_detail::format_pieces(
      vertices.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          s += "v ";
          append_point(s, vertices[i]);
          s.push_back('\n');
        }
      });
  // Dereferences groups, so it may be called only when the mesh has a group column; the test below
  // checks that first.
  const auto name = [&](std::size_t t) {
    const auto i = static_cast<std::int64_t>(t);
    return groups->IsValid(i) ? groups->GetView(i) : std::string_view("default");
  };
  out += mesh_detail::format_pieces(
      triangles.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
          // Compares with the previous triangle in the column, not with text already written, so a
          // piece starting inside a group adds no extra "g" line. Triangle 16384, the first of the
          // second piece, still looks at 16383.
          if (groups && (t == 0 || name(t) != name(t - 1))) {
            s += "g ";
            s += name(t);
            s.push_back('\n');
          }
          s += "f ";
          for (int k = 0; k < 3; ++k) {
            if (k) s.push_back(' ');
            // OBJ counts from 1. Widening before the addition keeps index 4294967295 from wrapping
            // to 0.
            append_u64(s, std::uint64_t{triangles[t][static_cast<std::size_t>(k)]} + 1);
          }
          s.push_back('\n');
        }
      });
  return out;
}

// --- STL ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotStl = "not a binary or ASCII STL file";

// Assembles the value byte by byte, so it works on any host byte order and on unaligned addresses,
// which 50-byte STL records produce.
float read_f32le(const unsigned char* p) {
  const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                             (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(bits);
}

void write_u32le(char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

void write_f32le(char* p, double v) { write_u32le(p, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }

// Cross product of the two edges leaving the first corner, scaled to length one. Corner order sets
// the direction: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and swapping the last two gives
// (0,0,-1).
Point3 facet_normal(const std::array<Point3, 3>& c) {
  const double ux = c[1][0] - c[0][0], uy = c[1][1] - c[0][1], uz = c[1][2] - c[0][2];
  const double vx = c[2][0] - c[0][0], vy = c[2][1] - c[0][1], vz = c[2][2] - c[0][2];
  Point3 n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  const double s = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  // A triangle with no area has a zero cross product, which is returned as it is instead of being
  // divided by zero.
  if (s > 0) {
    const double r = std::sqrt(s);
    for (double& x : n) x /= r;
  }
  return n;
}

// Narrows to float before formatting, so ASCII output starts from the same rounded values that the
// binary form stores.
void append_f32_triple(std::string& out, const Point3& p) {
  for (int k = 0; k < 3; ++k) {
    if (k) out.push_back(' ');
    out += util::message_number(static_cast<float>(p[static_cast<std::size_t>(k)]));
  }
}

}  // namespace

IoResult<core::Mesh> parse_stl(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 84) {
    const std::uint64_t n = std::uint64_t{data[80]} | (std::uint64_t{data[81]} << 8) |
                            (std::uint64_t{data[82]} << 16) | (std::uint64_t{data[83]} << 24);
    // The exact length decides, whatever the 80-byte header says, so a binary file whose header
    // begins with "solid" is still read as binary. Two triangles need 184 bytes. The test also
    // comes before the allocation, so a wrong count cannot request memory the file does not back.
    if (84 + 50 * n == bytes.size()) {
      std::vector<Point3> corners(n * 3);
      // Each range fills only the corners of its own triangles, so the workers need no locking.
      parallel::for_range(n, 65536, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
          const unsigned char* rec = data + 84 + 50 * t;
          for (std::size_t k = 0; k < 3; ++k) {
            // A record holds a 12-byte normal, three 12-byte corners and two attribute bytes; the
            // normal and attribute are not read. The z of the second corner lies at 12 + 12 + 8 =
            // 32.
            for (std::size_t a = 0; a < 3; ++a) corners[t * 3 + k][a] = read_f32le(rec + 12 + 12 * k + 4 * a);
          }
        }
      });
      return weld(corners);
    }
  }
  if (invalid_utf8(bytes) != std::string_view::npos) return std::unexpected(Error::mesh(std::string(kNotStl)));
  Tokens tokens(bytes);
  std::string_view tok;
  if (!tokens.next(tok) || !tok.starts_with("solid"))
    return std::unexpected(Error::mesh(std::string(kNotStl)));
  // The first token may be "solid" glued to a name; walk the rest.
  std::vector<Point3> corners;
  util::InterruptPoll poll;
  do {
    if (poll()) return std::unexpected(interrupted());
    // In a do-while loop, continue jumps to the condition, which fetches the next token.
    // Everything but "vertex" is skipped this way, so the facet and loop keywords are not checked.
    if (tok != "vertex") continue;
    Point3 p{};
    for (double& c : p) {
      std::string_view v;
      float f = 0;
      // Parsed in single precision and then widened, so a corner gets a value that a binary file
      // could also hold.
      if (!tokens.next(v) || !mesh_detail::parse_f32(v, f))
        return std::unexpected(Error::mesh(std::string(kNotStl)));
      c = f;
    }
    corners.push_back(p);
  } while (tokens.next(tok));
  // weld silently ignores one or two trailing corners, so an incomplete last triangle has to be
  // refused before the call.
  if (corners.size() % 3 != 0) return std::unexpected(Error::mesh(std::string(kNotStl)));
  return weld(corners);
}

IoResult<std::string> stl_bytes(const core::Mesh& mesh, bool ascii) {
  const std::size_t nt = mesh.triangles().size();
  if (ascii) {
    std::string out = "solid gralven\n";
    out += mesh_detail::format_pieces(nt, [&](std::string& s, std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t) {
        const auto c = mesh.corners(t);
        s += "facet normal ";
        append_f32_triple(s, facet_normal(c));
        s += "\nouter loop\n";
        for (const Point3& p : c) {
          s += "vertex ";
          append_f32_triple(s, p);
          s.push_back('\n');
        }
        s += "endloop\nendfacet\n";
      }
    });
    out += "endsolid gralven\n";
    return out;
  }
  // Must come before the narrowing cast of nt below, which would otherwise store a wrong count.
  if (nt > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(Error::mesh("binary STL holds at most 4294967295 triangles"));
  // The zero fill supplies the rest of the header and the two attribute bytes after each triangle,
  // which are never written below.
  std::string out(84 + 50 * nt, '\0');
  std::memcpy(out.data(), "gralven", 7);
  write_u32le(out.data() + 80, static_cast<std::uint32_t>(nt));
  // The string already has its final size and each triangle owns its own 50 bytes, so ranges can
  // be written in parallel. Nothing may resize it meanwhile.
  parallel::for_range(nt, 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      char* rec = out.data() + 84 + 50 * t;
      const auto c = mesh.corners(t);
      // Computed from the double coordinates, before they are rounded for storage.
      const Point3 n = facet_normal(c);
      for (std::size_t a = 0; a < 3; ++a) write_f32le(rec + 4 * a, n[a]);
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t a = 0; a < 3; ++a) write_f32le(rec + 12 + 12 * k + 4 * a, c[k][a]);
      }
    }
  });
  return out;
}

// --- Dispatch ------------------------------------------------------------------------

IoResult<std::string> extension(const std::filesystem::path& path) {
  // A name that is only ".obj" has no extension under std::filesystem rules and is refused below.
  const std::string ext = path.filename().extension().native();
  // The extension includes its dot; only three letters can match.
  if (ext.size() == 4 && invalid_utf8(ext) == std::string_view::npos) {
    std::string lower;
    // Maps only A to Z, so the result does not depend on the locale.
    for (char c : ext.substr(1)) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    for (const char* name : {"obj", "stl", "dxf", "ply", "off", "msh"}) {
      if (lower == name) return lower;
    }
  }
  return std::unexpected(Error::mesh(display_path(path) +
                                     ": mesh files must be .obj, .stl, .dxf, .ply, .off or .msh"));
}

IoResult<core::Mesh> read_mesh(const std::filesystem::path& path) {
  // Checked before reading, so an unsupported name fails without the file being opened.
  GRALVEN_ASSIGN_OR_RETURN(const std::string format, extension(path));
  GRALVEN_ASSIGN_OR_RETURN(const std::string content, read_file(path));
  // parse_stl makes its own UTF-8 test after ruling out binary; the remaining formats receive the
  // bytes unchecked.
  if ((format == "obj" || format == "off") && invalid_utf8(content) != std::string_view::npos)
    return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  if (format == "obj") return parse_obj(content);
  if (format == "off") return ply::parse_off(content);
  if (format == "stl") return parse_stl(content);
  if (format == "dxf") return parse_dxf(content);
  if (format == "msh") return msh::parse_msh(content);
  // PLY is what remains of the names extension accepts. A name added there needs its own branch
  // here and in write_mesh, whose last branch is MSH.
  return ply::parse_ply(content);
}

IoResult<void> write_mesh(const std::filesystem::path& path, const core::Mesh& mesh, bool ascii,
                          bool polyface) {
  GRALVEN_ASSIGN_OR_RETURN(const std::string format, extension(path));
  std::string content;
  if (format == "obj") {
    GRALVEN_ASSIGN_OR_RETURN(content, obj_string(mesh));
  } else if (format == "stl") {
    GRALVEN_ASSIGN_OR_RETURN(content, stl_bytes(mesh, ascii));
  } else if (format == "ply") {
    GRALVEN_ASSIGN_OR_RETURN(content, ply::ply_bytes(mesh, ascii));
  } else if (format == "off") {
    // Builds its text without an error result, so it is assigned directly.
    content = ply::off_string(mesh);
  } else if (format == "dxf") {
    GRALVEN_ASSIGN_OR_RETURN(content, dxf_bytes(mesh, polyface));
  } else {
    GRALVEN_ASSIGN_OR_RETURN(content, msh::msh_bytes(mesh, ascii));
  }
  // Text cut short by a stop is never written; the old file stays.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  GRALVEN_TRY(write_all(file, content));
  // Reached only once all content has been written; an earlier error returns with commit uncalled.
  return file.commit();
}

}  // namespace mesh

}  // namespace gralven::io
