/*
 * Reads and writes triangle meshes as PLY and OFF, working on whole files held in memory. For PLY,
 * the header is parsed first into an ordered list of elements and properties, and that list then
 * drives one forward cursor over the body, so each element must consume exactly its own bytes
 * before the next can start. Polygons from both formats go through the same fan, and the finished
 * vertex and triangle lists go to the mesh constructor, whose error is passed on. Writing runs the
 * other way: attribute columns are turned into named, typed properties, the header lists them, and
 * the rows follow in that same order.
 */
#include "gralven/io/ply.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "gralven/io/mesh_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::ply {

namespace {

using core::Point3;
using core::Triangle;
using mesh_detail::Lines;
using mesh_detail::Tokens;

Error mesh_error(std::string text) { return Error::mesh(std::move(text)); }

// Truncation toward zero, NaN giving 0, saturation at the type's limits.
template <class T>
T saturate(double v) {
  // NaN has to be caught first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  // For 64-bit unsigned, the limit rounds up to 2^64 as a double. Comparing with >= therefore
  // catches 2^64 itself, and every double below it fits the final cast.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// --- Scalar types and the body --------------------------------------------------------

enum class Scalar : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

// Accepts both spellings of each type, case-sensitively. An unknown name gives nullopt, which
// parse_header turns into an error, because without a known width the body could not be stepped
// through.
std::optional<Scalar> parse_scalar(std::string_view name) {
  if (name == "char" || name == "int8") return Scalar::I8;
  if (name == "uchar" || name == "uint8") return Scalar::U8;
  if (name == "short" || name == "int16") return Scalar::I16;
  if (name == "ushort" || name == "uint16") return Scalar::U16;
  if (name == "int" || name == "int32") return Scalar::I32;
  if (name == "uint" || name == "uint32") return Scalar::U32;
  if (name == "float" || name == "float32") return Scalar::F32;
  if (name == "double" || name == "float64") return Scalar::F64;
  return std::nullopt;
}

// Bytes one value takes in a binary body. This must agree with the type that Body::read loads for
// the same scalar, or every later value would be read from the wrong offset.
std::size_t width(Scalar s) {
  switch (s) {
    case Scalar::I8:
    case Scalar::U8: return 1;
    case Scalar::I16:
    case Scalar::U16: return 2;
    case Scalar::I32:
    case Scalar::U32:
    case Scalar::F32: return 4;
    case Scalar::F64: return 8;
  }
  return 8;
}

// Goes through a byte buffer because p may be unaligned for T. The bytes are reversed only when
// the file's order differs from the machine's: 00 00 01 00 read as a big-endian 32-bit integer
// gives 256 on either kind of machine.
template <class T>
T load(const unsigned char* p, bool big_endian) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  if (swap) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

// A forward-only cursor over the data after the header. It views the caller's bytes without owning
// them, so they must outlive it. pos_ never passes the end of data_, which keeps the subtraction
// in remaining() from wrapping.
class Body {
 public:
  Body(std::string_view data, bool ascii, bool big_endian)
      : data_(data), ascii_(ascii), big_endian_(big_endian) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool ascii() const { return ascii_; }

  // The next value; false at the end of the data or on a non-number.
  bool read(Scalar s, double& out) {
    // In ASCII the declared type is ignored: a token 1.5 under an int property arrives as 1.5.
    // Callers that need whole numbers must check for themselves.
    if (ascii_) return read_token(out);
    const std::size_t w = width(s);
    // The size is tested before the cursor moves, so a value cut off at the end of the data is
    // never partly read.
    if (remaining() < w) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += w;
    switch (s) {
      case Scalar::I8: out = static_cast<std::int8_t>(p[0]); break;
      case Scalar::U8: out = p[0]; break;
      case Scalar::I16: out = load<std::int16_t>(p, big_endian_); break;
      case Scalar::U16: out = load<std::uint16_t>(p, big_endian_); break;
      case Scalar::I32: out = load<std::int32_t>(p, big_endian_); break;
      case Scalar::U32: out = load<std::uint32_t>(p, big_endian_); break;
      case Scalar::F32: out = load<float>(p, big_endian_); break;
      case Scalar::F64: out = load<double>(p, big_endian_); break;
    }
    return true;
  }

  Error ends_early() const {
    return mesh_error(ascii_ ? "PLY data ends early or holds a non-number" : "PLY data ends early");
  }

 private:
  static bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

  // Takes the next run of non-space characters. Line ends count as ordinary white space, so an
  // ASCII row may span several lines or share one with another row. The cursor moves past a token
  // even if it is not a number, so a failed read cannot be retried.
  bool read_token(double& out) {
    const std::size_t n = data_.size();
    while (pos_ < n && ascii_space(data_[pos_])) ++pos_;
    if (pos_ >= n) return false;
    const std::size_t start = pos_;
    while (pos_ < n && !ascii_space(data_[pos_])) ++pos_;
    return mesh_detail::parse_f64(data_.substr(start, pos_ - start), out);
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ascii_;
  bool big_endian_;
};

// One property line of the header. count_type is set only for lists, where it is the type of the
// length stored ahead of the items and value_type is the type of each item; for a scalar it stays
// empty.
struct Property {
  std::string name;
  Scalar value_type{};
  std::optional<Scalar> count_type;
};

// Properties are kept in header order, which is also the order of the values within each row of
// the body.
struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

struct Column {
  std::string name;
  std::vector<double> values;
};

// What a property does in its element's rows.
enum class Role : std::uint8_t { X, Y, Z, Column, Drop, Indices, DropList };

// --- Header -------------------------------------------------------------------------

struct Header {
  std::string format;
  std::vector<Element> elements;
  std::string_view body;
};

// Splits the file at the end marker, then reads the lines before it word by word. The returned
// body is a view into `bytes`, while names and format are copied.
IoResult<Header> parse_header(std::string_view bytes) {
  constexpr std::string_view kEnd = "end_header";
  const std::size_t at = bytes.size() < kEnd.size() ? std::string_view::npos : bytes.find(kEnd);
  if (at == std::string_view::npos) return std::unexpected(mesh_error("no PLY header"));
  // Searching for the line end from the marker skips whatever else stands on that line, such as
  // the carriage return of a CRLF file. With no line end at all the body is empty.
  const std::size_t lf = bytes.find('\n', at);
  Header h;
  h.body = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
  const std::string_view text = bytes.substr(0, at);
  // Only the header is tested here, since a binary body may hold any bytes; parse_ply tests the
  // body once it knows the format is ASCII.
  if (invalid_utf8(text) != std::string_view::npos)
    return std::unexpected(mesh_error("PLY header is not text"));

  Lines lines(text);
  std::string_view line;
  bool first = true;
  std::vector<std::string_view> words;
  while (lines.next(line)) {
    Tokens tokens(line);
    words.clear();
    std::string_view w;
    while (tokens.next(w)) words.push_back(w);
    if (first) {
      first = false;
      if (words.size() != 1 || words[0] != "ply") return std::unexpected(mesh_error("not a PLY file"));
      continue;
    }
    // A line is recognised by its first word together with its word count. One that fits no
    // branch, such as a comment, is passed over without error.
    if (words.size() == 3 && words[0] == "format") {
      // The name is not checked here. If no format line is found it stays empty, and parse_ply
      // refuses that like any other unknown format.
      h.format = words[1];
    } else if (words.size() == 3 && words[0] == "element") {
      Element e;
      e.name = words[1];
      if (!mesh_detail::parse_u64(words[2], e.count))
        return std::unexpected(mesh_error("bad PLY element count"));
      h.elements.push_back(std::move(e));
    } else if ((words.size() == 3 && words[0] == "property") ||
               (words.size() == 5 && words[0] == "property" && words[1] == "list")) {
      // In "property list uchar int vertex_indices" the count type is word 2, the item type word 3
      // and the name word 4. In "property float x" the type is word 1 and the name word 2.
      const bool list = words.size() == 5;
      Property p;
      const std::string_view value_word = list ? words[3] : words[1];
      const auto value = parse_scalar(value_word);
      if (!value) return std::unexpected(mesh_error("unknown PLY type `" + std::string(value_word) + "`"));
      p.value_type = *value;
      if (list) {
        const auto count = parse_scalar(words[2]);
        if (!count) return std::unexpected(mesh_error("unknown PLY type `" + std::string(words[2]) + "`"));
        p.count_type = *count;
      }
      p.name = list ? words[4] : words[2];
      if (h.elements.empty()) return std::unexpected(mesh_error("PLY property before any element"));
      // A property belongs to the element line most recently read, so the order of header lines
      // matters.
      h.elements.back().properties.push_back(std::move(p));
    }
  }
  // Still true only when there was no line before the end marker, so the check inside the loop
  // never ran.
  if (first) return std::unexpected(mesh_error("not a PLY file"));
  return h;
}

// --- Columns for the writer -----------------------------------------------------------

struct OutProperty {
  std::string name;
  std::string_view type;  // "int", "float" or "double"
  std::vector<double> values;  // null as NaN
};

// The column name with runs of white space joined by "_", ends trimmed.
std::string property_name(std::string_view column) {
  // The reader splits header lines at white space, so a name must be a single word: "mean  height"
  // becomes "mean_height". A blank name gives an empty string, which properties() refuses for
  // numeric columns.
  Tokens tokens(column);
  std::string out;
  std::string_view w;
  while (tokens.next(w)) {
    if (!out.empty()) out.push_back('_');
    out += w;
  }
  return out;
}

// Turns the numeric columns of a batch into writable properties, in column order. Non-numeric
// columns are left out without an error, as are names in `reserved`, which ply_bytes writes itself
// from the mesh geometry.
IoResult<std::vector<OutProperty>> properties(const arrow::RecordBatch& batch,
                                              std::initializer_list<std::string_view> reserved) {
  std::vector<OutProperty> out;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& field = *batch.schema()->field(c);
    const auto& array = *batch.column(c);
    std::string name = property_name(field.name());
    // The comparison uses the joined name, so a column called " x " is also held back and cannot
    // appear as a second x property.
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) continue;
    if (!util::is_numeric(*field.type())) continue;
    // A nameless property line has too few words and would shift the body.
    if (name.empty()) return std::unexpected(mesh_error("PLY property names must not be empty"));
    std::string_view type = "double";
    switch (field.type()->id()) {
      case arrow::Type::INT8:
      case arrow::Type::INT16:
      case arrow::Type::INT32:
      case arrow::Type::UINT8:
      case arrow::Type::UINT16:
        // Nulls arrive as NaN, which an integer cannot hold and saturate would turn into 0, so an
        // integer column with nulls stays "double". UINT32 and the 64-bit types are not listed
        // because their values can exceed 2147483647.
        if (array.null_count() == 0) type = "int";
        break;
      case arrow::Type::FLOAT: type = "float"; break;
      default: break;
    }
    auto values = util::to_doubles(array);
    if (!values) return std::unexpected(Error::arrow(values.error().message()));
    out.push_back({std::move(name), type, *std::move(values)});
  }
  return out;
}

// Appends the n bytes at p with the least significant first on any machine, matching the
// binary_little_endian format that ply_bytes declares.
void put_le(std::string& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  if constexpr (std::endian::native == std::endian::little) {
    out.append(b, n);
  } else {
    for (std::size_t k = n; k-- > 0;) out.push_back(b[k]);
  }
}

// Writes one value, as text or in the binary width of `type`. The type must be the one declared in
// the header for that position; any name other than int, uchar or float takes eight bytes. ASCII
// output ignores it and leaves a trailing space, which put_row relies on.
void put(std::string& out, bool ascii, std::string_view type, double v) {
  if (ascii) {
    util::append_message_number(out, v);
    out.push_back(' ');
  } else if (type == "int") {
    const auto i = saturate<std::int32_t>(v);
    put_le(out, &i, 4);
  } else if (type == "uchar") {
    const auto u = saturate<std::uint8_t>(v);
    put_le(out, &u, 1);
  } else if (type == "float") {
    const auto f = static_cast<float>(v);
    put_le(out, &f, 4);
  } else {
    put_le(out, &v, 8);
  }
}

// The row's property values; an ASCII row ends its line instead of a space.
void put_row(std::string& out, bool ascii, const std::vector<OutProperty>& props, std::size_t row) {
  // Values follow the order of `props`, the same order in which ply_bytes lists them in the
  // header.
  for (const auto& p : props) put(out, ascii, p.type, p.values[row]);
  if (ascii) {
    // The last character is normally the space left by the preceding put, even when `props` is
    // empty, because coordinates or indices were written first. Replacing it closes the line
    // without a trailing space.
    if (out.empty())
      out.push_back('\n');
    else
      out.back() = '\n';
  }
}

}  // namespace

// Corners 4, 5, 6, 7 give (4, 5, 6) and (4, 6, 7). Testing j + 1 < size, rather than j < size - 1,
// keeps an empty polygon from wrapping around to a huge bound.
void fan(std::span<const std::uint32_t> polygon, std::vector<Triangle>& out) {
  for (std::size_t j = 1; j + 1 < polygon.size(); ++j) out.push_back({polygon[0], polygon[j], polygon[j + 1]});
}

// --- PLY reading ---------------------------------------------------------------------

IoResult<core::Mesh> parse_ply(std::string_view bytes) {
  GRALVEN_ASSIGN_OR_RETURN(Header header, parse_header(bytes));
  bool ascii = false, big_endian = false;
  if (header.format == "ascii") {
    ascii = true;
    if (invalid_utf8(header.body) != std::string_view::npos)
      return std::unexpected(mesh_error("ASCII PLY data is not text"));
  } else if (header.format == "binary_big_endian") {
    big_endian = true;
  } else if (header.format != "binary_little_endian") {
    return std::unexpected(mesh_error("unknown PLY format `" + header.format + "`"));
  }
  // One cursor serves all elements in turn. Unknown elements and unused properties must therefore
  // still be read, or the elements after them would start at the wrong place.
  Body body(header.body, ascii, big_endian);

  std::vector<Point3> vertices;
  std::vector<Triangle> triangles;
  std::vector<Column> vertex_columns, face_columns;
  // These buffers live outside the loops so that their memory is reused from row to row.
  std::vector<std::uint32_t> indices, scratch;
  std::vector<double> kept;

  for (const Element& e : header.elements) {
    const bool is_vertex = e.name == "vertex";
    const bool is_face = e.name == "face";
    std::vector<Role> roles;
    std::vector<Column> columns;
    std::vector<std::size_t> column_of;  // per property, its column when Role::Column
    std::size_t min_row = 0;
    for (const Property& p : e.properties) {
      Role r;
      if (p.count_type) {
        // Only a list on the face element under one of these two names supplies corners. Any other
        // list is read to move the cursor and then discarded.
        r = is_face && (p.name == "vertex_indices" || p.name == "vertex_index") ? Role::Indices : Role::DropList;
      } else if (is_vertex && p.name == "x") {
        r = Role::X;
      } else if (is_vertex && p.name == "y") {
        r = Role::Y;
      } else if (is_vertex && p.name == "z") {
        r = Role::Z;
      } else {
        r = (is_vertex || is_face) ? Role::Column : Role::Drop;
      }
      // Recorded for every property so that it stays parallel to `roles`. With x, y, z, nx, ny it
      // holds 0, 0, 0, 0, 1, and the entries for x, y and z are never looked up.
      column_of.push_back(columns.size());
      if (!p.count_type && !(is_vertex && (p.name == "x" || p.name == "y" || p.name == "z")))
        columns.push_back({p.name, {}});
      roles.push_back(r);
      // The fewest bytes a row can take: in ASCII one character and one separator per property, in
      // binary the width. A list counts only its length, since it may be empty. The row estimate
      // below adds one byte because the last token needs no separator: three ASCII properties make
      // 6, and "1 2 3" with 5 bytes gives (5 + 1) / 6 = 1 row.
      min_row += ascii ? 2 : width(p.count_type ? *p.count_type : p.value_type);
    }

    if (e.properties.empty()) {
      // Rows without properties read nothing: no loop over a count that the
      // data does not bound. Vertex rows would all be (NaN, NaN, NaN); one
      // such vertex fails the mesh the same way.
      if (is_vertex && e.count > 0) vertices.push_back({NAN, NAN, NAN});
    } else {
      // Reserve only what the remaining data can hold.
      const std::uint64_t fits = std::min<std::uint64_t>(e.count, (body.remaining() + 1) / min_row);
      // Reservation is only a hint. The vectors still grow when needed, for instance when one face
      // row yields several triangles.
      if (is_vertex) vertices.reserve(vertices.size() + fits);
      if (is_face) triangles.reserve(triangles.size() + fits);
      if (is_vertex || is_face) {
        for (auto& c : columns) c.values.reserve(fits);
      }
      kept.assign(columns.size(), 0.0);
      util::InterruptPoll poll;
      for (std::uint64_t row = 0; row < e.count; ++row) {
        if (poll()) return std::unexpected(mesh_error("interrupted"));
        // Starting from NaN means that a coordinate the header does not declare stays NaN instead
        // of passing for 0.
        Point3 p{NAN, NAN, NAN};
        bool has_indices = false;
        indices.clear();
        for (std::size_t k = 0; k < e.properties.size(); ++k) {
          const Property& prop = e.properties[k];
          double v = 0;
          if (prop.count_type) {
            if (!body.read(*prop.count_type, v)) return std::unexpected(body.ends_early());
            // A negative count would silently end the row early and shift every later value.
            if (!(v >= 0))
              return std::unexpected(mesh_error("PLY list count must not be negative, got " +
                                                util::message_number(v)));
            // A fractional count is truncated, so 3.7 reads three items. An oversized one
            // saturates, and the loop then stops with the "ends early" error, because each item
            // uses up at least one byte.
            const auto n = saturate<std::uint64_t>(v);
            std::vector<std::uint32_t>& items = scratch;
            items.clear();
            for (std::uint64_t i = 0; i < n; ++i) {
              if (!body.read(prop.value_type, v)) return std::unexpected(body.ends_early());
              // The item has already been read at this point, so the cursor is right for the next
              // property even though the value is dropped.
              if (roles[k] != Role::Indices) continue;
              // Clamping or truncating an index would join the face to the wrong vertex.
              if (!(v >= 0 && v <= 4294967295.0 && v == std::trunc(v)))
                return std::unexpected(mesh_error("PLY vertex index must be a non-negative whole number, got " +
                                                  util::message_number(v)));
              items.push_back(static_cast<std::uint32_t>(v));
            }
            if (roles[k] == Role::Indices) {
              // Swapping hands over the items without copying and leaves the old buffer for reuse.
              // If a row has two index lists, the later one wins.
              indices.swap(items);
              has_indices = true;
            }
            continue;
          }
          if (!body.read(prop.value_type, v)) return std::unexpected(body.ends_early());
          switch (roles[k]) {
            case Role::X: p[0] = v; break;
            case Role::Y: p[1] = v; break;
            case Role::Z: p[2] = v; break;
            // Held back until the row is complete, because index lists may come after scalars and
            // the number of triangles is not known before then.
            case Role::Column: kept[column_of[k]] = v; break;
            default: break;
          }
        }
        if (is_vertex) {
          vertices.push_back(p);
          for (std::size_t c = 0; c < columns.size(); ++c) columns[c].values.push_back(kept[c]);
        } else if (is_face && has_indices) {
          // Each triangle takes a copy of its polygon's values: a face with five corners adds
          // three triangles and three entries per column. One with fewer than three corners adds
          // neither, so columns and triangles keep equal lengths.
          const std::size_t before = triangles.size();
          fan(indices, triangles);
          for (std::size_t t = before; t < triangles.size(); ++t) {
            for (std::size_t c = 0; c < columns.size(); ++c) columns[c].values.push_back(kept[c]);
          }
        }
      }
    }
    if (is_vertex) vertex_columns = std::move(columns);
    if (is_face) face_columns = std::move(columns);
  }

  // Elements may come in any order, faces before vertices included, so only here are both lists
  // complete. Indices have not been compared with the vertex count up to this point.
  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(Error(std::move(mesh).error()));
  if (vertex_columns.empty() && face_columns.empty()) return *std::move(mesh);
  // Columns are added one at a time, each step producing the batch that the next one extends. NaN
  // becomes null, the reverse of what the writer does with nulls.
  auto vertex_batch = mesh->vertex_attributes();
  for (auto& c : vertex_columns) {
    auto set = util::set_column(*vertex_batch, c.name, util::make_float64(std::move(c.values), true));
    if (!set) return std::unexpected(Error(std::move(set).error()));
    vertex_batch = *std::move(set);
  }
  auto face_batch = mesh->face_attributes();
  for (auto& c : face_columns) {
    auto set = util::set_column(*face_batch, c.name, util::make_float64(std::move(c.values), true));
    if (!set) return std::unexpected(Error(std::move(set).error()));
    face_batch = *std::move(set);
  }
  auto out = mesh->with_attributes(std::move(vertex_batch), std::move(face_batch));
  if (!out) return std::unexpected(Error(std::move(out).error()));
  return *std::move(out);
}

// --- PLY writing ---------------------------------------------------------------------

IoResult<std::string> ply_bytes(const core::Mesh& mesh, bool ascii) {
  const auto& vertices = mesh.vertices();
  const auto& triangles = mesh.triangles();
  // Indices are written as signed 32-bit integers.
  if (vertices.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1)
    return std::unexpected(mesh_error("PLY files hold at most 2147483648 vertices"));
  // The coordinate names are reserved because x, y and z are always written from the mesh itself.
  GRALVEN_ASSIGN_OR_RETURN(auto vprops, properties(*mesh.vertex_attributes(), {"x", "y", "z"}));
  GRALVEN_ASSIGN_OR_RETURN(auto fprops, properties(*mesh.face_attributes(), {"vertex_indices"}));

  // The header fixes the layout of the rows below: x, y, z and then vprops for a vertex, the index
  // list and then fprops for a triangle. A change to either side needs the same change in the
  // other.
  std::string out = "ply\nformat ";
  out += ascii ? "ascii" : "binary_little_endian";
  out += " 1.0\ncomment gralven\nelement vertex " + std::to_string(vertices.size()) + "\n";
  out += "property double x\nproperty double y\nproperty double z\n";
  for (const auto& p : vprops) out += "property " + std::string(p.type) + " " + p.name + "\n";
  out += "element face " + std::to_string(triangles.size()) + "\n";
  out += "property list uchar int vertex_indices\n";
  for (const auto& p : fprops) out += "property " + std::string(p.type) + " " + p.name + "\n";
  out += "end_header\n";

  // The callback writes rows lo up to but not including hi into the string it is given. Binary
  // rows have a fixed size here: 24 bytes of coordinates plus the properties.
  out += mesh_detail::format_pieces(vertices.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (double c : vertices[i]) put(s, ascii, "double", c);
      put_row(s, ascii, vprops, i);
    }
  });
  out += mesh_detail::format_pieces(triangles.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      // The list length goes first, as the one-byte uchar the header declares. In binary a
      // triangle thus takes 1 + 3 * 4 = 13 bytes before its properties.
      put(s, ascii, "uchar", 3);
      for (std::uint32_t k : triangles[t]) put(s, ascii, "int", k);
      put_row(s, ascii, fprops, t);
    }
  });
  return out;
}

// --- OFF -------------------------------------------------------------------------------

namespace {

// Content lines: cut at '#', blank ones skipped.
class ContentLines {
 public:
  explicit ContentLines(std::string_view text) : lines_(text) {}
  // The next line with at least one token.
  bool next(Tokens& out) {
    std::string_view line;
    while (lines_.next(line)) {
      // Without a '#', find returns npos and substr keeps the whole line.
      line = line.substr(0, line.find('#'));
      Tokens t(line);
      std::string_view probe;
      // The probe runs on a separate tokenizer, so the one handed out still starts at the first
      // token. Callers can rely on their first tokens.next succeeding.
      if (Tokens(line).next(probe)) {
        out = t;
        return true;
      }
    }
    return false;
  }

 private:
  Lines lines_;
};

}  // namespace

IoResult<core::Mesh> parse_off(std::string_view text) {
  const auto malformed = [] { return std::unexpected(mesh_error("malformed OFF file")); };
  ContentLines lines(text);
  Tokens tokens("");
  if (!lines.next(tokens)) return malformed();
  std::string_view word;
  tokens.next(word);
  // Only the ending is compared, so variants such as COFF and NOFF pass; the extra numbers on
  // their vertex lines are left unread below.
  if (word.size() < 3 || !word.ends_with("OFF")) return std::unexpected(mesh_error("not an OFF file"));
  std::string_view first;
  // The counts may share the keyword's line, as in "OFF 8 6 12", or stand on the next content
  // line. Either way `tokens` is left just after the first count.
  if (!tokens.next(first)) {
    if (!lines.next(tokens)) return malformed();
    tokens.next(first);
  }
  std::string_view second;
  std::uint64_t nv = 0, nf = 0;
  // Both counts must be on the same line. A third, the edge count, is neither read nor required.
  if (!tokens.next(second) || !mesh_detail::parse_u64(first, nv) || !mesh_detail::parse_u64(second, nf))
    return malformed();

  std::vector<Point3> vertices;
  // A vertex line holds at least six bytes; reserve no more than fits.
  vertices.reserve(std::min<std::uint64_t>(nv, text.size() / 6 + 1));
  util::InterruptPoll poll;
  for (std::uint64_t i = 0; i < nv; ++i) {
    if (poll()) return std::unexpected(mesh_error("interrupted"));
    if (!lines.next(tokens)) return malformed();
    Point3 p{};
    // Three numbers are required on each vertex line, and anything after them is ignored because
    // the next vertex starts from a new line.
    for (double& c : p) {
      std::string_view tok;
      if (!tokens.next(tok) || !mesh_detail::parse_f64(tok, c)) return malformed();
    }
    vertices.push_back(p);
  }
  std::vector<Triangle> triangles;
  // The shortest triangle line, "3 0 1 2" with its line end, has 8 bytes; the added one covers a
  // last line without a line end.
  triangles.reserve(std::min<std::uint64_t>(nf, text.size() / 8 + 1));
  std::vector<std::uint32_t> polygon;
  for (std::uint64_t f = 0; f < nf; ++f) {
    if (poll()) return std::unexpected(mesh_error("interrupted"));
    if (!lines.next(tokens)) return malformed();
    std::string_view tok;
    std::uint64_t n = 0;
    if (!tokens.next(tok) || !mesh_detail::parse_u64(tok, n)) return malformed();
    polygon.clear();
    // All corners must be on the line that gives their count, so an overstated count fails as soon
    // as the line runs out. Tokens after the last corner, such as colours, are ignored.
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t index = 0;
      if (!tokens.next(tok) || !mesh_detail::parse_u64(tok, index) ||
          index > std::numeric_limits<std::uint32_t>::max())
        return malformed();
      polygon.push_back(static_cast<std::uint32_t>(index));
    }
    fan(polygon, triangles);
  }
  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(Error(std::move(mesh).error()));
  return *std::move(mesh);
}

// Writes geometry only; vertex and face attributes are not carried over.
std::string off_string(const core::Mesh& mesh) {
  const auto& vertices = mesh.vertices();
  const auto& triangles = mesh.triangles();
  // The edge count is written as 0, and parse_off does not read it.
  std::string out = "OFF\n" + std::to_string(vertices.size()) + " " + std::to_string(triangles.size()) + " 0\n";
  out += mesh_detail::format_pieces(vertices.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (int k = 0; k < 3; ++k) {
        if (k) s.push_back(' ');
        util::append_message_number(s, vertices[i][static_cast<std::size_t>(k)]);
      }
      s.push_back('\n');
    }
  });
  out += mesh_detail::format_pieces(triangles.size(), [&](std::string& s, std::size_t lo, std::size_t hi) {
    // A 32-bit index has at most 10 digits, so to_chars always has room and its error code needs
    // no check.
    char buf[16];
    for (std::size_t t = lo; t < hi; ++t) {
      s += "3";
      for (std::uint32_t k : triangles[t]) {
        s.push_back(' ');
        s.append(buf, std::to_chars(buf, buf + sizeof buf, k).ptr);
      }
      s.push_back('\n');
    }
  });
  return out;
}

}  // namespace gralven::io::ply
