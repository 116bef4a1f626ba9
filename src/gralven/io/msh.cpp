/*
 * Reads an MSH file into a core::Mesh and writes a mesh back as MSH 4.1. Reader takes the `$`
 * sections in file order, and its handlers pull values through Cursor, whose binary flag switches
 * the same calls between text tokens and raw bytes. The handlers share tables from node, element
 * and entity tags to rows and groups, so a section must follow the ones whose tags it uses; group
 * names are looked up only in finish(). For output, msh_bytes() numbers the `physical` groups, and
 * Writer emits values in text or binary.
 */
#include "gralven/io/msh.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gralven/io/mesh.h"
#include "gralven/io/mesh_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::msh {

namespace {

using core::Point3;
using core::Triangle;

Error bad(std::string_view message) { return Error::mesh("MSH: " + std::string(message)); }

// Needs no error check: 24 bytes hold any 64-bit integer, the longest taking 20 characters, as in
// -9223372036854775808.
template <class T>
std::string dec(T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A vertical tab is not in the set, so it stays part of a token.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Also what removes the carriage return of a CRLF line, which raw_line() leaves in place.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) { return invalid_utf8(s) == std::string_view::npos; }

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Each pass copies the valid prefix, writes one U+FFFD for the byte where it stopped and goes on
  // after that byte: `a`, 0xFF, `b` becomes `a`, U+FFFD, `b`.
  std::string out;
  for (;;) {
    const std::size_t bad_at = invalid_utf8(s);
    if (bad_at == std::string_view::npos) {
      out += s;
      return out;
    }
    out += s.substr(0, bad_at);
    out += "\xEF\xBF\xBD";
    s.remove_prefix(bad_at + 1);
  }
}

// Takes off every quote at either end, paired or not; quotes and spaces inside stay.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// from_chars accepts a minus but no plus, so the plus is removed by hand. `+-5` must then be
// refused, or it would read as -5. Overflow fails through the error code, and `12x` fails because
// the parse stops before the end.
bool parse_i64(std::string_view t, std::int64_t& out) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return false;
  }
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Node counts of the element types 1 to 31.
constexpr std::array<std::uint8_t, 32> kNodes = {0,  2,  3,  4,  4, 8, 6,  5,  3,  6, 9,
                                                 10, 27, 18, 14, 1, 8, 20, 15, 13, 9, 10,
                                                 12, 15, 15, 21, 4, 5, 6,  20, 35, 56};

// A read position over bytes it does not own; they must outlive it and the views it returns. The
// position never passes the end, so left() cannot wrap. int_(), size() and dbl() follow the binary
// flag, while the token calls read text whatever the flag, which the text headers inside binary
// files need.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  bool binary() const { return binary_; }
  void set_binary() { binary_ = true; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }

  void skip_space() {
    while (pos_ < data_.size() && is_space(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  }
  // Past the next line feed, or to the end.
  void next_line() {
    const std::size_t lf = data_.find('\n', pos_);
    pos_ = lf == std::string_view::npos ? data_.size() : lf + 1;
  }
  // The rest of the current line, without trimming, moving past its line feed.
  std::string_view raw_line() {
    const std::size_t lf = data_.find('\n', pos_);
    const std::size_t end = lf == std::string_view::npos ? data_.size() : lf;
    const std::string_view out = data_.substr(pos_, end - pos_);
    pos_ = lf == std::string_view::npos ? data_.size() : lf + 1;
    return out;
  }
  // Skips white space (line ends included); none at the end of the data.
  std::optional<std::string_view> line() {
    skip_space();
    if (at_end()) return std::nullopt;
    return trim(raw_line());
  }
  // A line that must exist and be UTF-8.
  IoResult<std::string_view> text_line() {
    const auto l = line();
    if (!l) return std::unexpected(bad("file ends early"));
    // Names taken from here become column names and UTF-8 array values, so bad bytes are stopped
    // at this point.
    if (!valid_utf8(*l)) return std::unexpected(bad("text line is not UTF-8"));
    return *l;
  }

  // Empty only at the end of the data. The position stays on the white space after the token, so
  // text_line() can then take the rest of the same line.
  std::string_view raw_token() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < data_.size() && !is_space(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    return data_.substr(start, pos_ - start);
  }
  IoResult<std::string_view> token() {
    const std::string_view t = raw_token();
    if (t.empty() || !valid_utf8(t)) return std::unexpected(bad("bad or missing number"));
    return t;
  }
  IoResult<double> f64_token() {
    GRALVEN_ASSIGN_OR_RETURN(const std::string_view t, token());
    double v = 0;
    if (!mesh_detail::parse_f64(t, v)) return std::unexpected(bad("bad or missing number"));
    return v;
  }
  IoResult<std::uint64_t> u64_token() {
    GRALVEN_ASSIGN_OR_RETURN(const std::string_view t, token());
    std::uint64_t v = 0;
    if (!mesh_detail::parse_u64(t, v)) return std::unexpected(bad("bad or missing number"));
    return v;
  }
  IoResult<std::int64_t> i64_token() {
    GRALVEN_ASSIGN_OR_RETURN(const std::string_view t, token());
    std::int64_t v = 0;
    if (!parse_i64(t, v)) return std::unexpected(bad("bad or missing number"));
    return v;
  }
  IoResult<std::uint8_t> u8_token() {
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, u64_token());
    // Parsed wide and then checked, so 256 is an error and does not wrap to 0.
    if (v > 255) return std::unexpected(bad("bad or missing number"));
    return static_cast<std::uint8_t>(v);
  }

  // Puts the low byte first whatever the byte order of the host. The count must be at most 8, as a
  // longer shift would be undefined. The length is checked before any byte is read.
  IoResult<std::uint64_t> le(std::size_t n) {
    if (left() < n) return std::unexpected(bad("file ends early"));
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k)
      v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + k])} << (8 * k);
    pos_ += n;
    return v;
  }
  IoResult<std::int64_t> int_() {
    if (!binary_) return i64_token();
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(4));
    // The step through int32_t extends the sign: the bytes FF FF FF FF give -1, not 4294967295.
    return std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
  }
  // Eight bytes in binary against four for int_(): calling the wrong one shifts every later read.
  IoResult<std::uint64_t> size() {
    if (!binary_) return u64_token();
    return le(8);
  }
  IoResult<double> dbl() {
    if (!binary_) return f64_token();
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, le(8));
    return std::bit_cast<double>(v);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool binary_ = false;
};

// Four sizes of a 4.1 block header; the first is the number of blocks.
IoResult<std::uint64_t> header(Cursor& c) {
  GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t blocks, c.size());
  // The other three sizes are read only to get past them; the loops of the callers run on the
  // block counts.
  for (int k = 0; k < 3; ++k) {
    GRALVEN_TRY(c.size());
  }
  return blocks;
}

// One data column with a value and a flag per row. Where the flag is 0 the file gave nothing: the
// 0.0 in the values is filler and becomes null in finish().
struct Column {
  std::string name;
  std::vector<double> values;
  std::vector<std::uint8_t> given;
};

// None until a format section is accepted. nodes() and elements() use the 2.x layout for all but
// V41, and finish() refuses None.
enum class Version { None, V2, V41 };

// Everything gathered from the sections, for a single run, since finish() moves the vertices and
// faces out. The faces, groups and chain links run in parallel, one entry each per face.
struct Reader {
  explicit Reader(std::string_view bytes) : cur(bytes), total(bytes.size()) {}

  Cursor cur;
  std::size_t total;
  // Polled once per node, element and data entry.
  util::InterruptPoll poll;
  Version version = Version::None;
  std::vector<Point3> vertices;
  // File tag to row in `vertices`. Tags may have gaps and any order: 10 then 7 get rows 0 and 1. A
  // repeated tag points to the later row, and the earlier vertex stays.
  std::unordered_map<std::uint64_t, std::uint32_t> node_map;
  std::vector<Triangle> faces;
  // Per face the dimension and physical tag of its group, or none.
  std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> groups;
  // Element tag -> its faces, as a chain through `next_face` (first, last).
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> element_map;
  std::vector<std::uint32_t> next_face;
  // Dimension and entity tag to the first physical tag of that entity; entities without one have
  // no entry. The name map below is keyed by dimension and physical tag instead.
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> entity_map;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> name_map;
  std::vector<Column> vertex_data;
  std::vector<Column> face_data;

  // Both the end of a face chain and the size limit, so no valid row or face index can equal it.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  IoResult<void> mesh_format() {
    GRALVEN_ASSIGN_OR_RETURN(const std::string_view ver, cur.token());
    GRALVEN_ASSIGN_OR_RETURN(const std::uint8_t type, cur.u8_token());
    GRALVEN_ASSIGN_OR_RETURN(const std::uint8_t size, cur.u8_token());
    if (ver == "4.1") {
      version = Version::V41;
      if (type == 1) {
        // The binary bytes start right after the line feed. Skipping white space here could
        // swallow data bytes that happen to equal a space or a line end.
        cur.next_line();
        if (size != 8)
          return std::unexpected(bad("only little-endian binary with 8-byte sizes is read"));
        // The number one shows the byte order: a big-endian file would give 16777216 here and be
        // refused.
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t one, cur.le(4));
        if (one != 1)
          return std::unexpected(bad("only little-endian binary with 8-byte sizes is read"));
        // Set only once the checks have passed; from here on int_(), size() and dbl() take raw
        // bytes.
        cur.set_binary();
      }
      return {};
    }
    // Text only: `2.2 0 8` passes, while `2.2 1 8` goes on to the error below.
    if (ver.size() >= 2 && ver.starts_with("2.") && type == 0) {
      version = Version::V2;
      return {};
    }
    return std::unexpected(bad("version " + std::string(ver) + " " +
                               (type == 0 ? "ASCII" : "binary") + " is not read"));
  }

  // Read as text even in a binary file, as msh_bytes() writes it. The name is the rest of the line
  // after the tag, so its spaces survive: `2 1 "left wing"` stores `left wing` under (2, 1). A
  // repeated key takes the later name.
  IoResult<void> physical_names() {
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, cur.u64_token());
    for (std::uint64_t i = 0; i < n; ++i) {
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t dim, cur.i64_token());
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t tag, cur.i64_token());
      GRALVEN_ASSIGN_OR_RETURN(const std::string_view name, cur.text_line());
      name_map[{dim, tag}] = strip_quotes(name);
    }
    return {};
  }

  // Keeps just the first physical tag of each entity. The other values must still be read, because
  // nothing marks the end of a binary record. Points have 3 coordinates and no boundary list;
  // curves, surfaces and volumes have 6 box values and a list of bounding entities.
  IoResult<void> entities() {
    std::array<std::uint64_t, 4> counts{};
    for (auto& n : counts) {
      GRALVEN_ASSIGN_OR_RETURN(n, cur.size());
    }
    for (std::int64_t d = 0; d < 4; ++d) {
      for (std::uint64_t e = 0; e < counts[static_cast<std::size_t>(d)]; ++e) {
        GRALVEN_ASSIGN_OR_RETURN(const std::int64_t tag, cur.int_());
        for (int k = 0; k < (d == 0 ? 3 : 6); ++k) {
          GRALVEN_TRY(cur.dbl());
        }
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t nphys, cur.size());
        for (std::uint64_t p = 0; p < nphys; ++p) {
          GRALVEN_ASSIGN_OR_RETURN(const std::int64_t phys, cur.int_());
          // A negative tag is stored by its size, so -3 finds the name listed under 3.
          if (p == 0) {
            // Wrapping negation: the one value without an absolute value stays.
            const auto u = static_cast<std::uint64_t>(phys);
            entity_map[{d, tag}] = static_cast<std::int64_t>(phys < 0 ? 0 - u : u);
          }
        }
        if (d > 0) {
          GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t nb, cur.size());
          for (std::uint64_t b = 0; b < nb; ++b) {
            GRALVEN_TRY(cur.int_());
          }
        }
      }
    }
    return {};
  }

  IoResult<void> add_node(std::uint64_t tag, const Point3& p) {
    if (poll()) return std::unexpected(bad("interrupted"));
    // Keeps each row below kNone, so the cast to 32 bits loses nothing.
    if (vertices.size() >= kNone) return std::unexpected(bad("more than 4294967294 nodes"));
    node_map[tag] = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back(p);
    return {};
  }

  // In 2.x each record is a tag with its three coordinates. A 4.1 block lists all its tags first
  // and then the points in the same order, so the tags are held until the coordinates arrive.
  IoResult<void> nodes() {
    if (version != Version::V41) {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, cur.u64_token());
      for (std::uint64_t i = 0; i < n; ++i) {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t tag, cur.u64_token());
        Point3 p{};
        for (double& x : p) {
          GRALVEN_ASSIGN_OR_RETURN(x, cur.f64_token());
        }
        GRALVEN_TRY(add_node(tag, p));
      }
      return {};
    }
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t blocks, header(cur));
    std::vector<std::uint64_t> tags;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t dim, cur.int_());
      GRALVEN_TRY(cur.int_());
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t parametric, cur.int_());
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, cur.size());
      // Tags grow as they are read, so a false count ends at the data's end.
      tags.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t tag, cur.size());
        tags.push_back(tag);
      }
      // Points of a parametric block carry `dim` further numbers: on a surface a record has 3 + 2
      // = 5. They are dropped, but leaving them unread would shift the nodes that follow.
      const std::int64_t extra = parametric == 1 && dim >= 1 ? dim : 0;
      for (const std::uint64_t tag : tags) {
        Point3 p{};
        for (double& x : p) {
          GRALVEN_ASSIGN_OR_RETURN(x, cur.dbl());
        }
        for (std::int64_t k = 0; k < extra; ++k) {
          GRALVEN_TRY(cur.dbl());
        }
        GRALVEN_TRY(add_node(tag, p));
      }
    }
    return {};
  }

  IoResult<void> add_face(std::uint64_t element, const Triangle& t,
                          const std::optional<std::pair<std::int64_t, std::int64_t>>& group) {
    if (faces.size() >= kNone) return std::unexpected(bad("more than 4294967294 faces"));
    const auto f = static_cast<std::uint32_t>(faces.size());
    faces.push_back(t);
    groups.push_back(group);
    next_face.push_back(kNone);
    // The first face of an element starts a chain as (f, f); a later one is linked behind the old
    // last face. A quadrangle giving faces 4 and 5 ends as (4, 5), with link 4 pointing to 5 and
    // link 5 to kNone. data() follows the links.
    auto [it, fresh] = element_map.try_emplace(element, f, f);
    if (!fresh) {
      next_face[it->second.second] = f;
      it->second.second = f;
    }
    return {};
  }

  // Reads the node tags of one element and adds the faces it gives. The tags are read for dropped
  // types too, or the next element would start in the middle of this one; an unknown node is
  // therefore an error in any type.
  IoResult<void> element(std::int64_t type,
                         const std::optional<std::pair<std::int64_t, std::int64_t>>& group,
                         std::uint64_t tag) {
    if (poll()) return std::unexpected(bad("interrupted"));
    // Must come before the table lookup, which has entries only up to 31.
    if (type < 1 || type > 31) return std::unexpected(bad("unsupported element type " + dec(type)));
    // Room for the largest node count in kNodes, 56.
    std::array<std::uint32_t, 56> idx{};
    const std::size_t count = kNodes[static_cast<std::size_t>(type)];
    for (std::size_t k = 0; k < count; ++k) {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t node, cur.size());
      const auto it = node_map.find(node);
      if (it == node_map.end())
        return std::unexpected(bad("element " + dec(tag) + " has unknown node " + dec(node)));
      idx[k] = it->second;
    }
    // The corners come first in the node list, so a 6-node triangle uses its first three and its
    // mid-edge nodes remain as plain vertices.
    if (type == 2 || type == 9) {
      GRALVEN_TRY(add_face(tag, {idx[0], idx[1], idx[2]}, group));
    } else if (type == 3 || type == 10 || type == 16) {
      // Corners 0 1 2 3 are cut along 0-2 into (0, 1, 2) and (0, 2, 3), which keeps the turning
      // direction. Both halves share the tag and group.
      GRALVEN_TRY(add_face(tag, {idx[0], idx[1], idx[2]}, group));
      GRALVEN_TRY(add_face(tag, {idx[0], idx[2], idx[3]}, group));
    }
    return {};
  }

  // In 2.x every element names its own type and tags. In 4.1 the block gives type and entity once
  // for all its elements, and the group comes from what entities() stored.
  IoResult<void> elements() {
    if (version != Version::V41) {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, cur.u64_token());
      for (std::uint64_t i = 0; i < n; ++i) {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t tag, cur.size());
        GRALVEN_ASSIGN_OR_RETURN(const std::int64_t type, cur.i64_token());
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t ntags, cur.u64_token());
        std::optional<std::pair<std::int64_t, std::int64_t>> group;
        for (std::uint64_t k = 0; k < ntags; ++k) {
          GRALVEN_ASSIGN_OR_RETURN(const std::int64_t t, cur.i64_token());
          // Only the first tag names the physical group, and 0 means none. The dimension is fixed
          // at 2 because only surface elements become faces.
          if (k == 0 && t != 0) group = std::pair<std::int64_t, std::int64_t>{2, t};
        }
        GRALVEN_TRY(element(type, group, tag));
      }
      return {};
    }
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t blocks, header(cur));
    for (std::uint64_t b = 0; b < blocks; ++b) {
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t dim, cur.int_());
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t entity, cur.int_());
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t type, cur.int_());
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t n, cur.size());
      std::optional<std::pair<std::int64_t, std::int64_t>> group;
      // An entity not yet listed, or listed without a physical tag, leaves the faces of the block
      // without a group.
      if (const auto it = entity_map.find({dim, entity}); it != entity_map.end())
        group = std::pair<std::int64_t, std::int64_t>{dim, it->second};
      for (std::uint64_t i = 0; i < n; ++i) {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t tag, cur.size());
        GRALVEN_TRY(element(type, group, tag));
      }
    }
    return {};
  }

  // Reads one data section: strings, reals and integers, each list after its count, then one
  // record per node or element. The row count is taken at the start, so the nodes or elements must
  // already be there.
  IoResult<void> data(bool node) {
    const std::size_t rows = node ? vertices.size() : faces.size();
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t nstr, cur.u64_token());
    std::string name = "data";
    for (std::uint64_t k = 0; k < nstr; ++k) {
      GRALVEN_ASSIGN_OR_RETURN(const std::string_view l, cur.text_line());
      if (k == 0) name = strip_quotes(l);
    }
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t nreal, cur.u64_token());
    for (std::uint64_t k = 0; k < nreal; ++k) {
      GRALVEN_TRY(cur.f64_token());
    }
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t nint, cur.u64_token());
    // The integer at position 1 is the component count and the one at position 2 the number of
    // records. With fewer integers the defaults stand: one component, no records.
    std::uint64_t components = 1, entities = 0;
    for (std::uint64_t k = 0; k < nint; ++k) {
      GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t v, cur.u64_token());
      if (k == 1) components = v;
      if (k == 2) entities = v;
    }
    if (nint < 2) components = 1;
    // This header is text in binary files too; the raw records begin after the line feed of its
    // last number.
    if (cur.binary()) cur.next_line();
    // Every component is a full column: keep their cells within a bound
    // that grows with the file, whatever the header claims.
    const std::uint64_t budget = 8 * std::uint64_t{total} + 65536;
    // Dividing the budget avoids an overflow that multiplying a huge count could cause. A file of
    // 50000 bytes has a budget of 465536 cells, so 1000 rows allow 465 components. The first test
    // is what limits the count when there are no rows.
    if (components > cur.left() + 64 || (rows > 0 && components > budget / rows))
      return std::unexpected(bad("data has more components than the file can hold"));

    std::vector<Column> cols(components);
    for (std::uint64_t c = 0; c < components; ++c) {
      // A single component keeps the plain name; three components of `v` become `v_0`, `v_1` and
      // `v_2`.
      cols[c].name = components == 1 ? name : name + "_" + dec(c);
      cols[c].values.assign(rows, 0.0);
      cols[c].given.assign(rows, 0);
    }
    std::vector<double> values(components);
    for (std::uint64_t e = 0; e < entities; ++e) {
      if (poll()) return std::unexpected(bad("interrupted"));
      // In binary this tag has four bytes, not the eight used for tags in the node and element
      // sections.
      GRALVEN_ASSIGN_OR_RETURN(const std::int64_t tag_i, cur.int_());
      const auto tag = static_cast<std::uint64_t>(tag_i);
      for (double& v : values) {
        GRALVEN_ASSIGN_OR_RETURN(v, cur.dbl());
      }
      const auto put = [&](std::uint32_t row) {
        if (row >= rows) return;  // a face made after the section started
        for (std::uint64_t c = 0; c < components; ++c) {
          cols[c].values[row] = values[c];
          cols[c].given[row] = 1;
        }
      };
      if (node) {
        const auto it = node_map.find(tag);
        // Each node read is in the map, so an unknown one is an error. An unknown element is
        // passed over instead, since the dropped element types leave no entry.
        if (it == node_map.end()) return std::unexpected(bad("data for unknown node " + dec(tag)));
        put(it->second);
      } else if (const auto it = element_map.find(tag); it != element_map.end()) {
        // Gives both halves of a quadrangle the same value.
        for (std::uint32_t f = it->second.first; f != kNone; f = next_face[f]) put(f);
      }
    }
    auto& target = node ? vertex_data : face_data;
    for (Column& col : cols) {
      auto same = std::find_if(target.begin(), target.end(),
                               [&](const Column& x) { return x.name == col.name; });
      if (same != target.end()) {
        // A later section of the same name replaces the earlier column whole, nulls included, but
        // keeps its place, so names stay unique within each list.
        same->values = std::move(col.values);
        same->given = std::move(col.given);
      } else {
        target.push_back(std::move(col));
      }
    }
    return {};
  }

  // Skips to the line "$End<name>".
  IoResult<void> end_marker(const std::string& name) {
    const std::string marker = "$End" + name;
    for (;;) {
      // Drops what follows the last value read in a handled section, and the whole content of a
      // section run() has no branch for. The line is trimmed, so a carriage return after the
      // marker does no harm.
      const auto l = cur.line();
      if (!l) return std::unexpected(bad("no " + marker));
      if (*l == marker) return {};
    }
  }

  IoResult<core::Mesh> run() {
    for (;;) {
      cur.skip_space();
      if (cur.at_end()) break;
      const std::string_view head = trim(cur.raw_line());
      // Only white space may stand between sections.
      if (head.empty() || head.front() != '$') return std::unexpected(bad("expected a $section"));
      const std::string name = lossy_utf8(head.substr(1));
      if (name == "MeshFormat") {
        GRALVEN_TRY(mesh_format());
      } else if (name == "PhysicalNames") {
        GRALVEN_TRY(physical_names());
      } else if (name == "Entities") {
        GRALVEN_TRY(entities());
      } else if (name == "Nodes") {
        GRALVEN_TRY(nodes());
      } else if (name == "Elements") {
        GRALVEN_TRY(elements());
      } else if (name == "NodeData") {
        GRALVEN_TRY(data(true));
      } else if (name == "ElementData") {
        GRALVEN_TRY(data(false));
      }
      GRALVEN_TRY(end_marker(name));
    }
    return finish();
  }

  IoResult<core::Mesh> finish() {
    if (version == Version::None) return std::unexpected(bad("no $MeshFormat"));
    auto created = core::Mesh::create(std::move(vertices), std::move(faces));
    if (!created) return std::unexpected(Error(std::move(created).error()));
    core::Mesh mesh = *std::move(created);
    // Without a single grouped face there is no `physical` column at all, rather than one full of
    // nulls.
    const bool grouped =
        std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.has_value(); });
    if (grouped) {
      std::vector<std::optional<std::string>> names(groups.size());
      for (std::size_t f = 0; f < groups.size(); ++f) {
        if (!groups[f]) continue;
        const auto it = name_map.find(*groups[f]);
        // A group (2, 7) that has no name is given the text `7`.
        names[f] = it != name_map.end() ? it->second : dec(groups[f]->second);
      }
      auto with = mesh.with_face_column("physical", util::make_utf8_nullable(names));
      if (!with) return std::unexpected(Error(std::move(with).error()));
      mesh = *std::move(with);
    }
    // The flag decides, not the value: a 0.0 written in the file stays 0.0, while a missing row
    // becomes null.
    const auto column = [](const Column& c) {
      std::vector<std::optional<double>> v(c.values.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        if (c.given[i]) v[i] = c.values[i];
      return util::make_float64_nullable(v);
    };
    for (const Column& c : vertex_data) {
      auto with = mesh.with_vertex_column(c.name, column(c));
      if (!with) return std::unexpected(Error(std::move(with).error()));
      mesh = *std::move(with);
    }
    for (const Column& c : face_data) {
      auto with = mesh.with_face_column(c.name, column(c));
      if (!with) return std::unexpected(Error(std::move(with).error()));
      mesh = *std::move(with);
    }
    return mesh;
  }
};

// --- Writer -----------------------------------------------------------------------

class Writer {
 public:
  // Only records the wish: output stays text until start_binary(), because the format line is text
  // in both forms.
  explicit Writer(bool binary_file) : binary_file_(binary_file) {}

  void text(std::string_view s) { buf_ += s; }
  // Four bytes in binary, as Cursor::int_() reads them. In text a space follows each value, which
  // eol() relies on.
  void int_(std::int64_t v) {
    if (binary_) {
      le(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)), 4);
    } else {
      buf_ += dec(v);
      buf_.push_back(' ');
    }
  }
  void size(std::uint64_t v) {
    if (binary_) {
      le(v, 8);
    } else {
      buf_ += dec(v);
      buf_.push_back(' ');
    }
  }
  void dbl(double v) {
    if (binary_) {
      le(std::bit_cast<std::uint64_t>(v), 8);
    } else {
      util::append_message_number(buf_, v);
      buf_.push_back(' ');
    }
  }
  // Replaces the space after the last value with a line feed, so it must directly follow a value:
  // `1 2 ` ends as `1 2`. Binary records have no line ends.
  void eol() {
    if (binary_) return;
    if (!buf_.empty()) buf_.pop_back();
    buf_.push_back('\n');
  }
  // Raw bytes end without a line feed, so binary needs one here to put the marker on its own line.
  void close(std::string_view name) {
    if (binary_) buf_.push_back('\n');
    buf_ += "$End";
    buf_ += name;
    buf_.push_back('\n');
  }
  void start_binary() { binary_ = binary_file_; }
  // Moves the buffer out, so this is the last call on a writer.
  std::string take() { return std::move(buf_); }

 private:
  void le(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) buf_.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }

  std::string buf_;
  bool binary_file_;
  bool binary_ = false;
};

// Names are written between double quotes, so one inside becomes a single quote: `a"b` reads back
// as `a'b`.
std::string quote_free(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '"') c = '\'';
  return out;
}

// Writes one section per numeric column; columns of other types are left out.
IoResult<void> data_section(Writer& w, std::string_view kind, const arrow::RecordBatch& batch) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& array = *batch.column(i);
    if (!util::is_numeric(*array.type())) continue;
    auto values = util::to_doubles(array);
    if (!values) return std::unexpected(Error::arrow(values.error().message()));
    const std::int64_t n = array.length();
    // The reader takes exactly this many records, so it must match the rows the loop below does
    // not skip.
    const std::int64_t count = n - array.null_count();
    w.text("$");
    w.text(kind);
    // Text in both forms: one string, the name; one real, 0; three integers, namely 0, one
    // component and the record count. The last line feed is the one data() skips before raw
    // records.
    w.text("\n1\n\"" + quote_free(batch.schema()->field(i)->name()) + "\"\n1\n0\n3\n0\n1\n" +
           dec(count) + "\n");
    util::InterruptPoll poll;
    for (std::int64_t r = 0; r < n; ++r) {
      if (poll()) return std::unexpected(bad("interrupted"));
      if (array.IsNull(r)) continue;
      // Row numbers plus one are the tags msh_bytes() gives nodes and elements.
      w.int_(r + 1);
      w.dbl((*values)[static_cast<std::size_t>(r)]);
      w.eol();
    }
    w.close(kind);
  }
  return {};
}

// A name takes one header line, and a break would push the rest of it into the counts. Only
// numeric columns are checked, as no others are written.
IoResult<void> refuse_line_breaks(const arrow::RecordBatch& batch) {
  for (const auto& field : batch.schema()->fields()) {
    if (util::is_numeric(*field->type()) && mesh_detail::has_line_break(field->name()))
      return std::unexpected(bad("data names must not contain line breaks"));
  }
  return {};
}

}  // namespace

IoResult<core::Mesh> parse_msh(std::string_view bytes) { return Reader(bytes).run(); }

// Builds the whole file in memory, with the sections in the order Reader needs them. Vertices and
// faces keep their mesh order, and tags are indices plus one.
IoResult<std::string> msh_bytes(const core::Mesh& mesh, bool ascii) {
  GRALVEN_ASSIGN_OR_RETURN(const auto physical, mesh::text_column(mesh, "physical"));
  GRALVEN_TRY(refuse_line_breaks(*mesh.vertex_attributes()));
  GRALVEN_TRY(refuse_line_breaks(*mesh.face_attributes()));
  const std::size_t nf = mesh.triangles().size();
  const std::size_t nv = mesh.vertices().size();

  // Physical names in order of first appearance; null faces get n + 1.
  std::vector<std::string_view> names;
  // The keys and `names` are views into the `physical` array, which must stay alive as long as
  // they are used.
  std::unordered_map<std::string_view, std::int64_t> tag_of;
  std::vector<std::int64_t> face_tag(nf, 0);
  if (physical) {
    for (std::size_t f = 0; f < nf; ++f) {
      const auto i = static_cast<std::int64_t>(f);
      if (physical->IsNull(i)) continue;
      const std::string_view v = physical->GetView(i);
      auto [it, fresh] = tag_of.try_emplace(v, static_cast<std::int64_t>(names.size()) + 1);
      if (fresh) {
        if (mesh_detail::has_line_break(v))
          return std::unexpected(bad("physical names must not contain line breaks"));
        names.push_back(v);
      }
      face_tag[f] = it->second;
    }
  }
  // Faces `a`, null, `b`, `a` have tags 1, 0, 2, 1 at this point; n is 2, so the null face becomes
  // 3.
  const auto n = static_cast<std::int64_t>(names.size());
  for (auto& t : face_tag)
    if (t == 0) t = n + 1;

  Writer w(!ascii);
  w.text(ascii ? "$MeshFormat\n4.1 0 8\n" : "$MeshFormat\n4.1 1 8\n");
  if (!ascii) {
    w.start_binary();
    // The byte-order number that mesh_format() checks, directly after the line feed.
    w.int_(1);
  }
  w.close("MeshFormat");

  if (n > 0) {
    w.text("$PhysicalNames\n" + dec(n) + "\n");
    for (std::int64_t k = 0; k < n; ++k)
      w.text("2 " + dec(k + 1) + " \"" + quote_free(names[static_cast<std::size_t>(k)]) + "\"\n");
    w.text("$EndPhysicalNames\n");
  }

  // Each surface gets the box of the whole mesh, not its own; it stays all zeros when the mesh has
  // no bounds.
  std::array<double, 6> box{};
  if (const auto b = mesh.bounds())
    box = {b->first[0], b->first[1], b->first[2], b->second[0], b->second[1], b->second[2]};
  w.text("$Entities\n");
  w.size(0);
  w.size(0);
  // No points, curves or volumes, only surfaces. Surface n + 1 is written even when no face is
  // null, because the node block belongs to it.
  w.size(static_cast<std::uint64_t>(n + 1));
  w.size(0);
  w.eol();
  for (std::int64_t s = 1; s <= n + 1; ++s) {
    w.int_(s);
    for (double v : box) w.dbl(v);
    // Surface s carries physical tag s. The last one carries none, which is how null faces come
    // back as null.
    if (s <= n) {
      w.size(1);
      w.int_(s);
    } else {
      w.size(0);
    }
    w.size(0);
    w.eol();
  }
  w.close("Entities");

  w.text("$Nodes\n");
  w.size(1);
  w.size(nv);
  w.size(1);
  w.size(nv);
  w.eol();
  w.int_(2);
  w.int_(n + 1);
  w.int_(0);
  w.size(nv);
  w.eol();
  // All tags go before the first coordinate, as nodes() expects.
  for (std::size_t k = 1; k <= nv; ++k) {
    w.size(k);
    w.eol();
  }
  util::InterruptPoll poll;
  for (const Point3& p : mesh.vertices()) {
    if (poll()) return std::unexpected(bad("interrupted"));
    w.dbl(p[0]);
    w.dbl(p[1]);
    w.dbl(p[2]);
    w.eol();
  }
  w.close("Nodes");

  // Counted ahead because the header holds the number of blocks. Tags 1, 1, 2, 1 make 3 runs: the
  // last face gets a block of its own, so the face order is kept.
  std::uint64_t runs = 0;
  for (std::size_t f = 0; f < nf; ++f)
    if (f == 0 || face_tag[f] != face_tag[f - 1]) ++runs;
  w.text("$Elements\n");
  w.size(runs);
  w.size(nf);
  w.size(1);
  w.size(nf);
  w.eol();
  for (std::size_t start = 0; start < nf;) {
    std::size_t end = start + 1;
    while (end < nf && face_tag[end] == face_tag[start]) ++end;
    w.int_(2);
    w.int_(face_tag[start]);
    w.int_(2);
    w.size(end - start);
    w.eol();
    for (std::size_t j = start; j < end; ++j) {
      if (poll()) return std::unexpected(bad("interrupted"));
      const Triangle& t = mesh.triangles()[j];
      // Numbered across all blocks, so the element data can refer to faces by index plus one.
      w.size(j + 1);
      // Widened before adding, so the largest 32-bit index does not wrap to 0.
      for (const std::uint32_t v : t) w.size(std::uint64_t{v} + 1);
      w.eol();
    }
    start = end;
  }
  w.close("Elements");

  GRALVEN_TRY(data_section(w, "NodeData", *mesh.vertex_attributes()));
  GRALVEN_TRY(data_section(w, "ElementData", *mesh.face_attributes()));
  return w.take();
}

}  // namespace gralven::io::msh
