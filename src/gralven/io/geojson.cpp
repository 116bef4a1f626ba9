/*
 * Converts between GeoJSON text and point or polyline containers with an Arrow attribute table.
 * Reading checks the text as UTF-8, then tries a direct reader that handles the features of a
 * collection in parallel; where that one declines, a slower pass over a value tree gives the
 * result or the exact error, so a rule changed in one reading has to change in the other. Both
 * readings end in the same assembly step, which takes one optional geometry and one table row per
 * feature. Writing converts to EPSG:4326 when a CRS is set, renders the geometries to text, and
 * joins them with the properties in a file that is committed at the very end. The long loops poll
 * for an interrupt and then return an error.
 */
#include "gralven/io/geojson.h"

#include <arrow/api.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "gralven/io/gpkg.h"
#include "gralven/io/output_file.h"
#include "gralven/io/point_rule.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::io::geojson {

namespace {

namespace json = util::json;
using core::Point3;
using json::Value;

// The JSON reader's description with the place where it was found: a GeoJSON
// error points into the file.
std::string located(const json::JsonError& e) {
  if (e.line() == 0) return e.message();
  return e.message() + " at line " + std::to_string(e.line()) + " column " +
         std::to_string(e.column());
}

// Also handed as a callback to the shared point and row helpers, so that a failure found there
// comes out as a GeoJSON error.
Error bad(std::string message) { return Error::geojson(std::move(message)); }
Error interrupted() { return bad("interrupted"); }

// One line or one ring. A closed part does not repeat its first vertex: a ring written as five
// positions with the last equal to the first is held as four vertices and the flag.
struct ShapePart {
  std::vector<Point3> vertices;
  bool closed = false;
};
// Points, or parts.
using Shape = std::variant<std::vector<Point3>, std::vector<ShapePart>>;

// member() returns a reference to this value and column() redirects nodata cells to it, so it
// needs static storage: those references and pointers are used after the call that made them.
const Value kNull;

// A missing key and a non-object both give kNull, so calls can be nested without checks between
// them, as in member(member(crs, "properties"), "name"). The reference otherwise points into
// `object` and is good as long as the tree is.
const Value& member(const Value& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const Value* v = object.find(key);
  return v ? *v : kNull;
}

// The member of the object written at `begin` whose name is "features" or
// "properties" and is written a second time there, with the offset past
// that second name. Only the object's own members count: names inside its
// values (a feature's properties, its geometry) are skipped. The text has
// parsed already, so only strings and nesting need following.
IoResult<std::optional<std::pair<std::string, std::size_t>>> repeated_member(std::string_view text,
                                                                             std::size_t begin) {
  // An offset that is not at an opening brace counts as "no repeat", not as an error.
  if (begin >= text.size() || text[begin] != '{') return std::nullopt;
  // `key` is true where the next string at depth 0 is a name: at the start and after a comma. It
  // turns false once a name is read, so the value in {"type":"features"} is not taken for a member
  // name.
  bool features = false, properties = false, key = true;
  // The scan starts inside the object's brace, so depth 0 means its own members. `poll` is the
  // next offset at which the interrupt flag is looked at, about once per MiB.
  std::size_t depth = 0, poll = begin;
  for (std::size_t i = begin + 1; i < text.size(); ++i) {
    if (i >= poll) {
      if (util::interrupt_requested()) return std::unexpected(interrupted());
      poll = i + (1u << 20);
    }
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i;
      bool escaped = false;
      // The byte after a backslash is stepped over unread, so \" does not end the string. When the
      // loop ends, i is at the closing quote and the outer loop moves past it.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      if (depth != 0 || !key) continue;
      key = false;
      std::string name(text.substr(start + 1, i - start - 1));
      if (escaped) {
        auto decoded = json::parse(text.substr(start, i - start + 1));
        if (!decoded || !decoded->is_string()) continue;
        name = decoded->as_string();
      }
      bool* seen = name == "features" ? &features : name == "properties" ? &properties : nullptr;
      if (!seen) continue;
      if (*seen) return std::pair{std::move(name), i + 1};
      *seen = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // This closes the object the scan began in; what follows in the text belongs to its parent.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      key = true;
    }
  }
  return std::nullopt;
}

// The key-order checks: the root and every element of a "features" array
// are objects that write "features" and "properties" once each, "features"
// is an array and "properties" an object or null, at every depth reached
// through "features". The first failure in document order is given.
IoResult<std::optional<json::JsonError>> order_failure(const Value& v, std::string_view text) {
  if (!v.is_object()) return json::invalid_type(v, "struct Order");
  std::optional<json::JsonError> first;
  // Keeps the failure with the smaller offset; on a tie the first one stays. The checks below run
  // in a fixed order, not in text order: for {"properties":3,"features":5} the "features" failure
  // is found first, and the earlier "properties" one then replaces it.
  const auto keep = [&](std::optional<json::JsonError> e) {
    if (e && (!first || e->offset() < first->offset())) first = std::move(e);
  };
  // The tree holds one value per name because duplicates are resolved to the last one while
  // parsing, so a repeat can be seen in the text alone. The value's begin offset says where to
  // look.
  GRALVEN_ASSIGN_OR_RETURN(const auto repeat, repeated_member(text, v.begin_offset()));
  if (repeat) keep(json::JsonError("duplicate field `" + repeat->first + "`", repeat->second));
  if (const Value* f = v.find("features")) {
    if (!f->is_array()) {
      keep(json::invalid_type(*f, "a sequence"));
    } else {
      // Elements follow one another in the text: the first failing one
      // holds the earliest failure.
      for (const Value& e : f->items()) {
        GRALVEN_ASSIGN_OR_RETURN(auto failure, order_failure(e, text));
        if (failure) {
          keep(std::move(failure));
          break;
        }
      }
    }
  }
  if (const Value* p = v.find("properties"); p && !p->is_object() && !p->is_null())
    keep(json::invalid_type(*p, "an object"));
  return first;
}

// Keeps two outcomes apart: an interrupt arrives as an error and is passed on, while a broken rule
// arrives as a value whose offset still has to be turned into a line and column with the help of
// the text.
IoResult<void> check_order(const Value& v, std::string_view text) {
  GRALVEN_ASSIGN_OR_RETURN(auto failure, order_failure(v, text));
  if (failure) return std::unexpected(bad(located(failure->locate(text))));
  return {};
}

// The span refers to the elements held by `v`, so the tree has to outlive it.
IoResult<std::span<const Value>> array(const Value& v) {
  if (!v.is_array()) return std::unexpected(bad("coordinates must be arrays"));
  return v.items();
}

// A missing third number gives z = 0, and elements past the third are ignored whatever they are:
// [1,2] gives (1,2,0) and [1,2,3,"x"] gives (1,2,3). Reader::position follows the same rule.
IoResult<Point3> position(const Value& v) {
  if (!v.is_array() || v.size() < 2) return std::unexpected(bad("a position needs two or three numbers"));
  const std::size_t n = v.size() > 2 ? 3 : 2;
  Point3 p{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < n; ++k) {
    if (!v[k].is_number()) return std::unexpected(bad("coordinates must be numbers"));
    p[k] = v[k].as_double();
  }
  return p;
}

// An empty array is accepted, so an empty LineString becomes a part with no vertices.
IoResult<std::vector<Point3>> positions(const Value& v) {
  GRALVEN_ASSIGN_OR_RETURN(auto items, array(v));
  std::vector<Point3> out;
  out.reserve(items.size());
  for (const Value& p : items) {
    GRALVEN_ASSIGN_OR_RETURN(Point3 q, position(p));
    out.push_back(q);
  }
  return out;
}

// Appends to `out`, so the polygons of a MultiPolygon end up as one flat run of closed parts.
// Which ring belonged to which polygon is not stored; feature_geometry asks geopackage::polygons
// for a grouping when it writes.
IoResult<void> rings(const Value& v, std::vector<ShapePart>& out) {
  GRALVEN_ASSIGN_OR_RETURN(auto items, array(v));
  for (const Value& r : items) {
    GRALVEN_ASSIGN_OR_RETURN(auto ring, positions(r));
    // The closed flag stands for the repeated last vertex, so A, B, C, A becomes A, B, C. A ring
    // of one position is left alone, and a ring that the text leaves open is marked closed all the
    // same.
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    out.push_back({std::move(ring), true});
  }
  return {};
}

// JSON null gives no shape, which is not the same as a shape with zero points or parts: assemble()
// tells the two apart. Point and MultiPoint give a point list, the line and polygon types give
// parts, and other types, GeometryCollection among them, are an error.
IoResult<std::optional<Shape>> shape(const Value& g) {
  if (g.is_null()) return std::nullopt;
  const Value& type = member(g, "type");
  if (!type.is_string()) return std::unexpected(bad("a geometry needs a type"));
  const std::string& t = type.as_string();
  const Value& c = member(g, "coordinates");
  if (t == "Point") {
    GRALVEN_ASSIGN_OR_RETURN(Point3 p, position(c));
    return Shape(std::vector<Point3>{p});
  }
  if (t == "MultiPoint") {
    GRALVEN_ASSIGN_OR_RETURN(auto items, array(c));
    std::vector<Point3> out;
    for (const Value& p : items) {
      GRALVEN_ASSIGN_OR_RETURN(Point3 q, position(p));
      out.push_back(q);
    }
    return Shape(std::move(out));
  }
  std::vector<ShapePart> parts;
  if (t == "LineString") {
    GRALVEN_ASSIGN_OR_RETURN(auto pts, positions(c));
    parts.push_back({std::move(pts), false});
  } else if (t == "MultiLineString") {
    GRALVEN_ASSIGN_OR_RETURN(auto items, array(c));
    for (const Value& line : items) {
      GRALVEN_ASSIGN_OR_RETURN(auto pts, positions(line));
      parts.push_back({std::move(pts), false});
    }
  } else if (t == "Polygon") {
    GRALVEN_TRY(rings(c, parts));
  } else if (t == "MultiPolygon") {
    GRALVEN_ASSIGN_OR_RETURN(auto items, array(c));
    for (const Value& polygon : items) {
      if (!polygon.is_array()) return std::unexpected(bad("coordinates must be arrays"));
      GRALVEN_TRY(rings(polygon, parts));
    }
  } else {
    return std::unexpected(bad(t + " geometries are not supported"));
  }
  return Shape(std::move(parts));
}

// The CRS text a document's "crs" member names.
std::string crs_text(const Value& crs) {
  // A crs without a text name is read as CRS84. A document without a crs arrives here as kNull and
  // takes the same way, so both end as EPSG:4326.
  const Value& name_value = member(member(crs, "properties"), "name");
  const std::string name = name_value.is_string() ? name_value.as_string() : "CRS84";
  if (name.ends_with("CRS84")) return "EPSG:4326";
  // The code is what follows the last colon: "urn:ogc:def:crs:EPSG::32633" has the tail "32633"
  // and gives "EPSG:32633". A name without a colon is its own tail.
  const std::size_t colon = name.rfind(':');
  std::string_view tail = colon == std::string::npos ? std::string_view(name)
                                                     : std::string_view(name).substr(colon + 1);
  // One leading plus sign is allowed, so "EPSG:+4326" gives "EPSG:4326".
  if (!tail.empty() && tail[0] == '+') tail.remove_prefix(1);
  std::uint64_t v = 0;
  bool number = !tail.empty();
  for (char ch : tail) {
    // The limit is tested after each digit. Before a step v is at most 4294967295, so multiplying
    // by ten stays far inside 64 bits and a long run of digits cannot wrap to a small,
    // valid-looking number.
    if (ch < '0' || ch > '9' || (v = v * 10 + static_cast<unsigned>(ch - '0')) > 4294967295u) {
      number = false;
      break;
    }
  }
  // The copy in capitals serves the search for EPSG alone. A name that does not yield an EPSG
  // number is returned with its own letters.
  std::string upper = name;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  if (number && upper.find("EPSG") != std::string::npos) return "EPSG:" + std::to_string(v);
  return name;
}

// Tested by value, without the locale: the space and the bytes 0x09 to 0x0D. Bytes of multi-byte
// UTF-8 characters do not match, so trimming cannot cut one in half.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One property column from one value per feature.
std::shared_ptr<arrow::Array> column(std::vector<const Value*> values, std::span<const Nodata> nodata) {
  // Nodata is marked by redirecting the pointer to kNull; the tree itself stays as read. The
  // trimmed view serves the comparison alone, so a text that is not nodata keeps its outer blanks
  // in the column.
  for (const Value*& v : values) {
    if (v->is_string()) {
      std::string_view s = v->as_string();
      while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      if (is_nodata(s, nodata)) v = &kNull;
    } else if (v->is_number()) {
      // A number is compared through its compact JSON text. property_column reaches its verdict
      // mostly by value and has to agree with this one.
      if (is_nodata(v->compact(), nodata)) v = &kNull;
    }
  }
  // The column type follows from what is left after nodata. Numbers and nulls give float64,
  // booleans and nulls give bool, other mixtures give text: 1, null, 2 is a float64 column, while
  // true and 1 together become the texts "true" and "1". A column with nothing but nulls is
  // float64.
  bool other = false, boolean = false, number = false;
  for (const Value* v : values) {
    if (v->is_bool()) boolean = true;
    else if (v->is_number()) number = true;
    else if (!v->is_null()) other = true;
  }
  if (!boolean && !other) {
    std::vector<std::optional<double>> out;
    for (const Value* v : values)
      out.push_back(v->is_null() ? std::nullopt : std::optional<double>(v->as_double()));
    return util::make_float64_nullable(out);
  }
  if (boolean && !number && !other) {
    std::vector<std::optional<bool>> out;
    for (const Value* v : values)
      out.push_back(v->is_null() ? std::nullopt : std::optional<bool>(v->as_bool()));
    return util::make_bool_nullable(out);
  }
  std::vector<std::optional<std::string>> out;
  for (const Value* v : values) {
    if (v->is_null()) out.emplace_back();
    else if (v->is_string()) out.emplace_back(v->as_string());
    else out.emplace_back(v->compact());
  }
  return util::make_utf8_nullable(out);
}

// --- writing --------------------------------------------------------------------------

void append_position(json::Writer& w, const Point3& p) {
  // Three numbers go out even where z is the 0 that reading filled in for a two-number position.
  w.begin_array();
  for (double v : p) w.number(v);
  w.end_array();
}

// The coordinates come before the type. Reader::geometry takes that order by skipping the
// coordinates and coming back once it knows the type.
std::string point_geometry(const Point3& p) {
  json::Writer w;
  w.begin_object().key("coordinates");
  append_position(w, p);
  w.key("type").string("Point").end_object();
  return w.take();
}

void append_line(json::Writer& w, std::span<const Point3> line) {
  w.begin_array();
  for (const Point3& p : line) append_position(w, p);
  w.end_array();
}

// Renders feature `f` as finished JSON. Its parts are those from `first` up to but not including
// `last`; with none the geometry is null. Open parts give a LineString or MultiLineString and
// closed ones a Polygon or MultiPolygon. A mixture is refused, since none of these types can hold
// both.
IoResult<std::string> feature_geometry(const core::Polylines& lines, std::size_t f) {
  const auto& fo = lines.feature_offsets();
  const std::size_t first = fo[f], last = fo[f + 1];
  if (first == last) return std::string("null");
  bool any_closed = false, any_open = false;
  // The conditional picks which of the two flags is set for a part.
  for (std::size_t p = first; p < last; ++p) (lines.closed()[p] ? any_closed : any_open) = true;
  json::Writer w;
  w.begin_object().key("coordinates");
  if (!any_closed) {
    // A single part is written as a bare list of positions, several as a list of such lists. The
    // type name below depends on the same count, and the two have to stay in step.
    if (last - first == 1) {
      append_line(w, lines.part(first));
    } else {
      w.begin_array();
      for (std::size_t p = first; p < last; ++p) append_line(w, lines.part(p));
      w.end_array();
    }
    w.key("type").string(last - first == 1 ? "LineString" : "MultiLineString");
    return w.end_object().take();
  }
  if (any_open)
    return std::unexpected(bad("feature " + std::to_string(f) + " mixes open and closed parts"));
  std::vector<std::span<const Point3>> rings;
  // The number of groups that come back, not the number of rings, decides the type: two rings
  // returned as one group make a Polygon, as two groups a MultiPolygon. The rings are written just
  // as that call returns them; no vertex is added here.
  for (std::size_t p = first; p < last; ++p) rings.push_back(lines.part(p));
  const auto groups = geopackage::polygons(rings);
  auto append_polygon = [&](const std::vector<std::vector<Point3>>& polygon) {
    w.begin_array();
    for (const auto& ring : polygon) append_line(w, ring);
    w.end_array();
  };
  if (groups.size() == 1) {
    append_polygon(groups[0]);
  } else {
    w.begin_array();
    for (const auto& polygon : groups) append_polygon(polygon);
    w.end_array();
  }
  w.key("type").string(groups.size() == 1 ? "Polygon" : "MultiPolygon");
  return w.end_object().take();
}

// geometries[k] must belong to row k of `attributes`, since the two are joined by index alone. The
// texts are pasted in unchecked, so they have to be complete JSON values.
IoResult<void> write(const std::filesystem::path& path, const std::vector<std::string>& geometries,
                     const arrow::RecordBatch& attributes) {
  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  util::InterruptPoll poll;
  const auto rows = static_cast<std::size_t>(attributes.num_rows());
  // One text per row, lengthened column by column because Arrow stores the values by column. The
  // properties of the whole table are therefore in memory before the first feature is written.
  std::vector<std::string> props(rows);
  for (int c = 0; c < attributes.num_columns(); ++c) {
    const auto& col = attributes.column(c);
    // The name is escaped once per column and then reused, colon included, for each row.
    std::string key;
    json::append_string(key, attributes.schema()->field(c)->name());
    key += ':';
    const auto id = col->type()->id();
    std::shared_ptr<arrow::Array> cast;
    // Booleans are read from the column itself and leave `cast` null, so the BOOL branch below has
    // to come before the branches that look at `cast`. Numeric columns go through float64 and the
    // remaining types through text.
    if (id != arrow::Type::BOOL) {
      auto r = util::cast_lenient(col, util::is_numeric(*col->type()) ? arrow::float64() : arrow::utf8());
      if (!r) return std::unexpected(Error::arrow(r.error().message()));
      cast = *r;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (poll()) return std::unexpected(interrupted());
      const auto i = static_cast<std::int64_t>(r);
      std::string& out = props[r];
      // An appended member holds at least quotes, a colon and a value, so an empty text means that
      // no column has been added yet and no comma is due.
      if (!out.empty()) out += ',';
      out += key;
      if (col->IsNull(i)) {
        out += "null";
      } else if (id == arrow::Type::BOOL) {
        out += static_cast<const arrow::BooleanArray&>(*col).Value(i) ? "true" : "false";
      } else if (cast->type_id() == arrow::Type::DOUBLE) {
        const double v = static_cast<const arrow::DoubleArray&>(*cast).Value(i);
        // JSON has no form for NaN or infinity; such values are written as null.
        if (std::isfinite(v)) util::append_json_number(out, v);
        else out += "null";
      } else if (cast->IsNull(i)) {
        out += "null";
      } else {
        json::append_string(out, static_cast<const arrow::StringArray&>(*cast).GetView(i));
      }
    }
  }
  std::string buf = "{\"type\":\"FeatureCollection\",\"features\":[";
  // The shorter side sets the count, so neither index can run past its end.
  const std::size_t n = std::min(geometries.size(), rows);
  for (std::size_t k = 0; k < n; ++k) {
    if (poll()) return std::unexpected(interrupted());
    if (k) buf += ',';
    buf += "{\"type\":\"Feature\",\"geometry\":";
    buf += geometries[k];
    buf += ",\"properties\":{";
    buf += props[k];
    buf += "}}";
    // The buffer goes out once it reaches 1 MiB, which keeps it near that size plus one feature.
    // What is left is written after the loop together with the closing brackets.
    if (buf.size() >= (1u << 20)) {
      GRALVEN_TRY(file.write(buf));
      buf.clear();
    }
  }
  buf += "]}";
  GRALVEN_TRY(file.write(buf));
  // A last look, so that an interrupt arriving during the final write is answered with an error
  // instead of a commit.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return file.commit();
}

}  // namespace

namespace {

// Empties the items of a vector in parallel when it goes, on every way out:
// freeing a million small items one by one would hold up a stopped read.
template <class T>
class ParallelRelease {
 public:
  // Keeps a reference, so the vector has to be declared before this guard: locals are destroyed in
  // reverse order, and the vector must still be alive when the destructor runs.
  explicit ParallelRelease(std::vector<T>& items) : items_(items) {}
  ~ParallelRelease() {
    // Assigning an empty T releases what an item holds from the worker threads; the vector's own
    // block goes later, with the vector. If the vector has been swapped empty by then, there is
    // nothing left to do.
    parallel::for_each(items_.size(), [&](std::size_t i) { items_[i] = T(); }, 4096);
  }
  ParallelRelease(const ParallelRelease&) = delete;
  ParallelRelease& operator=(const ParallelRelease&) = delete;

 private:
  std::vector<T>& items_;
};

// The container from the decoded geometries, one attribute row per feature.
// Counted in parallel, checked in feature order, then filled in parallel.
IoResult<shapefile::Shapes> assemble(std::vector<std::optional<Shape>> shapes,
                                     std::shared_ptr<arrow::RecordBatch> table, const std::string& crs) {
  // Serves the early returns. On the normal path `shapes` is swapped empty below and the guard
  // finds no items.
  const ParallelRelease release_shapes(shapes);
  const std::size_t n = shapes.size();
  // kNone marks a feature without a geometry, but is also what an interrupted count leaves behind.
  // That is why the interrupt is checked after the loop, before `kind` is used.
  enum : std::uint8_t { kNone, kPoints, kParts };
  std::vector<std::uint8_t> kind(n, kNone);
  std::vector<std::uint64_t> vertex_count(n, 0), part_count(n, 0);
  // Index f writes its own slot in the three vectors and nothing else, so the tasks need no lock.
  parallel::for_each(n, [&](std::size_t f) {
    if (!shapes[f] || util::interrupt_requested()) return;
    if (const auto* points = std::get_if<std::vector<Point3>>(&*shapes[f])) {
      kind[f] = kPoints;
      vertex_count[f] = points->size();
      return;
    }
    kind[f] = kParts;
    const auto& parts = std::get<std::vector<ShapePart>>(*shapes[f]);
    part_count[f] = parts.size();
    for (const ShapePart& p : parts) vertex_count[f] += p.vertices.size();
  }, 4096);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  // One feature with parts is enough to make the result polylines. With no such feature, an empty
  // collection included, it becomes points.
  const bool lines = std::find(kind.begin(), kind.end(), kParts) != kind.end();
  // Where each feature's vertices and parts start.
  std::vector<std::uint64_t> first_vertex(n + 1, 0), first_part(n + 1, 0);
  // This loop is serial so that the first offending feature in document order decides the error.
  // Among lines, a feature without a geometry is kept with zero parts; among points it is an
  // error, because the counts below need a point list.
  for (std::size_t f = 0; f < n; ++f) {
    if (lines) {
      if (kind[f] == kPoints) return std::unexpected(bad("points mixed with lines or polygons; split the file"));
      // Part offsets are stored as 32-bit vertex indices, so the running total has to fit before
      // the casts below are made.
      if (first_vertex[f] + vertex_count[f] > 4294967295u) return std::unexpected(bad("too many points"));
    } else if (kind[f] == kNone) {
      return std::unexpected(bad("feature " + std::to_string(f) + " has no geometry"));
    }
    // Running sums: vertex counts 3, 0, 2 give the starts 0, 3, 3, 5. They give each feature a
    // range of its own in the flat arrays, which is what allows the parallel copy.
    first_vertex[f + 1] = first_vertex[f] + vertex_count[f];
    first_part[f + 1] = first_part[f] + part_count[f];
  }
  std::vector<Point3> vertices(first_vertex[n]);
  if (lines) {
    std::vector<std::uint32_t> part_offsets(first_part[n] + 1, 0), feature_offsets(n + 1, 0);
    // One byte per flag, so threads can write neighbouring flags without touching shared bits.
    std::vector<std::uint8_t> closed(first_part[n]);
    parallel::for_each(n, [&](std::size_t f) {
      // Set before the kind is tested: a feature without a geometry still needs its end offset,
      // which here equals its start.
      feature_offsets[f + 1] = static_cast<std::uint32_t>(first_part[f + 1]);
      if (kind[f] != kParts || util::interrupt_requested()) return;
      std::size_t v = first_vertex[f], p = first_part[f];
      for (const ShapePart& part : std::get<std::vector<ShapePart>>(*shapes[f])) {
        std::copy(part.vertices.begin(), part.vertices.end(), vertices.begin() + static_cast<std::ptrdiff_t>(v));
        v += part.vertices.size();
        // The end of part p is the start of part p + 1, and slot 0 stays 0. Parts of 3 and 2
        // vertices at the very start give the offsets 0, 3, 5.
        part_offsets[p + 1] = static_cast<std::uint32_t>(v);
        closed[p++] = part.closed ? 1 : 0;
      }
      // The source is freed as soon as it is copied, so the decoded shapes and the flat arrays do
      // not both stay in memory in full.
      shapes[f].reset();
    }, 1024);
    // Swapping with a temporary frees the vector's storage now; clear() would keep it.
    std::vector<std::optional<Shape>>().swap(shapes);
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    auto out = core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                       std::move(feature_offsets), std::move(closed), table);
    if (!out) return std::unexpected(Error(out.error()));
    out->set_crs(crs);
    return shapefile::Shapes(std::move(*out));
  }
  // The number of points per feature, used to repeat its table row so that rows and points match:
  // a MultiPoint of three asks for three copies of its row, an empty one for none.
  std::vector<std::uint32_t> repeats(n);
  parallel::for_each(n, [&](std::size_t f) {
    if (util::interrupt_requested()) return;
    // Neither access can fail here: features without a geometry were refused above, and one with
    // parts would have set `lines`.
    const auto& points = std::get<std::vector<Point3>>(*shapes[f]);
    std::copy(points.begin(), points.end(), vertices.begin() + static_cast<std::ptrdiff_t>(first_vertex[f]));
    repeats[f] = static_cast<std::uint32_t>(points.size());
    shapes[f].reset();
  }, 4096);
  std::vector<std::optional<Shape>>().swap(shapes);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  // One point per feature keeps the table as it is.
  std::shared_ptr<arrow::RecordBatch> attributes = table;
  if (std::any_of(repeats.begin(), repeats.end(), [](std::uint32_t r) { return r != 1; })) {
    GRALVEN_ASSIGN_OR_RETURN(attributes, shapefile::repeat_rows(table, repeats, bad));
  }
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet set,
                           shapefile::checked_points(std::move(vertices), std::move(attributes), PointRule::Finite, bad));
  set.set_crs(crs);
  return shapefile::Shapes(std::move(set));
}

// The reading through a value tree of the whole document, for text already
// checked as UTF-8.
IoResult<shapefile::Shapes> read_document(std::string_view text, std::span<const Nodata> nodata) {
  // A member named twice keeps its last value, as GeoJSON readers do; the
  // key-order checks then refuse a root or a feature that writes its
  // "features" or "properties" twice.
  json::ParseOptions options;
  options.keep_last_duplicate = true;
  // The faster reading hands over refused documents too: their error comes
  // from a pass that builds nothing, so a large one is refused, or stops on
  // Ctrl-C, without freeing a tree of millions of values.
  if (auto checked = json::check_syntax(text, options); !checked)
    return std::unexpected(bad(located(checked.error())));
  // The tracked parse records where values begin in the text, which check_order needs for its
  // messages and for finding repeated names.
  auto parsed = json::parse_tracked(text, options);
  if (!parsed) return std::unexpected(bad(located(parsed.error())));
  const Value& root = *parsed;
  // Comes before the root type is used, so a document can be refused for a member its type has no
  // use for: a bare geometry with "properties": 3 fails here. Reader::root declines the same
  // document, so this message is the one given.
  GRALVEN_TRY(check_order(root, text));
  const Value& type = member(root, "type");
  const std::string root_type = type.is_string() ? type.as_string() : "";
  // These point into the tree held by `parsed`, which lives until the function returns.
  std::vector<const Value*> features;
  bool bare = false;
  if (root_type == "FeatureCollection") {
    GRALVEN_ASSIGN_OR_RETURN(auto items, array(member(root, "features")));
    for (const Value& f : items) features.push_back(&f);
  } else if (root_type == "Feature") {
    features.push_back(&root);
  } else {
    // A root of another type, or with no text type, is taken as a bare geometry: one feature
    // without properties. shape() then accepts the type or reports it.
    features.push_back(&root);
    bare = true;
  }
  // Column names in the order they first appear.
  std::vector<std::string> names;
  util::InterruptPoll poll(1024);
  if (!bare) {
    std::unordered_set<std::string_view> seen;
    for (const Value* f : features) {
      if (poll()) return std::unexpected(interrupted());
      const Value& props = member(*f, "properties");
      // Missing or null properties add no names; the feature gets a null cell in the columns that
      // others bring.
      if (!props.is_object()) continue;
      for (const std::string& key : props.keys())
        if (seen.insert(key).second) names.push_back(key);
    }
  }
  std::vector<std::optional<Shape>> shapes;
  shapes.reserve(features.size());
  for (const Value* f : features) {
    if (poll()) return std::unexpected(interrupted());
    // A feature without a "geometry" member reads the same as one whose geometry is null.
    GRALVEN_ASSIGN_OR_RETURN(auto s, shape(bare ? *f : member(*f, "geometry")));
    shapes.push_back(std::move(s));
  }
  // Every feature has a cell in every column: a name each feature uses once
  // makes a table of features times names from a few bytes per feature.
  if (auto shortfall = memory_shortfall(
          "the property table", 17.0 * static_cast<double>(names.size()) * static_cast<double>(features.size())))
    return std::unexpected(bad(*std::move(shortfall)));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const std::string& name : names) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    std::vector<const Value*> values;
    values.reserve(features.size());
    // A feature that lacks this name contributes a pointer to kNull, so the list has exactly one
    // entry per feature and lines up with the rows.
    for (const Value* f : features) values.push_back(&member(member(*f, "properties"), name));
    auto col = column(std::move(values), nodata);
    fields.push_back(arrow::field(name, col->type()));
    columns.push_back(std::move(col));
  }
  auto table = arrow::RecordBatch::Make(arrow::schema(fields),
                                        static_cast<std::int64_t>(features.size()), columns);
  return assemble(std::move(shapes), std::move(table), crs_text(member(root, "crs")));
}

// The bytes of a file, read in pieces a few at a time in parallel, stopping
// between them when an interrupt is requested.
IoResult<std::string> read_text(const std::filesystem::path& path) {
  struct stat st{};
  GRALVEN_ASSIGN_OR_RETURN(const FileDescriptor fd, open_for_reading(path, &st));
  // A size of 0 says nothing about the content: pipes and some system files report it too. Such a
  // file is handed to the general reader.
  if (st.st_size <= 0) return on_file(read_open_file(fd.get()), path);
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Rounded up: 20 MiB in pieces of 8 MiB makes 3, the last one of 4 MiB.
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  // One piece per thread makes a wave. Between waves an interrupt, an error or a short read stops
  // the rest, so the wait for a stop is about one piece per thread.
  const std::size_t wave = std::max<std::size_t>(1, parallel::thread_count());
  std::string out;
  int error = 0;
  bool changed = false, stopped = false;
  // Hands over the buffer without zeroing it first, which for a large file would be a whole extra
  // pass over memory. The checks after the call keep a partly read text from being returned.
  out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    std::vector<std::int64_t> got(pieces);
    for (std::size_t first = 0; first < pieces && !error && !changed; first += wave) {
      if (util::interrupt_requested()) {
        stopped = true;
        break;
      }
      const std::size_t count = std::min(wave, pieces - first);
      parallel::for_each(count, [&](std::size_t k) {
        const std::size_t lo = (first + k) * kPiece;
        got[first + k] = read_at(fd.get(), data + lo, std::min(kPiece, n - lo), lo);
      });
      // Judged after the wave by one thread, so `error` and `changed` need no synchronisation. A
      // negative count carries the error number; a count other than the piece's length means that
      // the file no longer has the size it was opened with.
      for (std::size_t k = first; k < first + count; ++k) {
        if (got[k] < 0) error = static_cast<int>(-got[k]);
        else if (static_cast<std::size_t>(got[k]) != std::min(kPiece, n - k * kPiece)) changed = true;
      }
    }
    return n;
  });
  if (stopped) return std::unexpected(interrupted());
  if (error) return std::unexpected(Error::os(error, path));
  // Tries one byte past the expected end. Nothing there means that the file has not grown; a byte,
  // or a failure of this read, leads to the fresh read below.
  char probe = 0;
  if (!changed && read_at(fd.get(), &probe, 1, size) == 0) return out;
  // The file changed while it was read: read it again whole.
  return on_file(read_open_file(fd.get()), path);
}

// --- the direct reader -------------------------------------------------------------------
//
// Reads a document straight into geometries and property values, without a
// value tree, the features of a collection in parallel. It takes only what
// read_document takes and gives the same result; on anything else (a syntax
// error, a geometry refused, a member written twice where that matters, a
// form seldom met) it gives way, and read_document then gives the result or
// its exact message.

// One property value, as the columns need it.
struct Property {
  // The number kinds are kept apart because number_text has to give back the digits of an integer:
  // 9007199254740993 held as a double would turn into 9007199254740992.
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  // `kind` says which member is in use; the other two must not be read.
  union {
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value;
    double float_value;
  };
  // A string's text, or the compact JSON of an array or object: in the
  // document, or in the feature's own texts.
  std::string_view text;

  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
  // Meant for the three number kinds. With another kind it would fall through to float_value, so
  // callers test the kind first.
  double as_double() const {
    return kind == Kind::Unsigned ? static_cast<double>(unsigned_value)
           : kind == Kind::Signed ? static_cast<double>(signed_value)
                                  : float_value;
  }
  // The number as compact JSON writes it.
  std::string number_text() const {
    if (kind == Kind::Unsigned) return std::to_string(unsigned_value);
    if (kind == Kind::Signed) return std::to_string(signed_value);
    if (!std::isfinite(float_value)) return "null";
    return util::json_number(float_value);
  }
};

// Cells without a value and cells found to be nodata both point here, so the column code can
// follow its pointers without testing them for null.
const Property kNullProperty;

// The key, and a text in the value, view either the document or a string owned by the same
// Feature. A Member is therefore good only while both exist.
struct Member {
  std::string_view key;
  Property value;
};

struct Feature {
  std::optional<Shape> shape;
  // In the order the names are first written; a name written twice keeps
  // its last value.
  std::vector<Member> properties;
  // Names and texts that differ from what the document holds (decoded
  // escapes, compact JSON), where the members' views point.
  std::vector<std::unique_ptr<std::string>> texts;

  // Each text gets a heap string of its own, so views stay good when `texts` grows or the feature
  // is moved. Strings held by value would take the characters of short texts along when they move.
  std::string_view own(std::string_view text) {
    texts.push_back(std::make_unique<std::string>(text));
    return *texts.back();
  }
};

enum class GeometryType : std::uint8_t { Point, MultiPoint, LineString, MultiLineString, Polygon, MultiPolygon };

// False for the '\0' that peek() gives at the end of the text, so a run of digits stops there
// without a bounds check.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offset just past the bracket that closes the one at `begin`,
// following strings and escapes, else npos. Nothing else is checked.
std::size_t matching_end(std::string_view text, std::size_t begin) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t depth = 0, next_valid = 0;
  bool in_string = false;
  // Whether the byte at p closes the first bracket.
  const auto step = [&](std::size_t p) {
    // The state carries over from call to call, so offsets must come in rising order. Quotes,
    // backslashes and brackets have to be passed in; other bytes change nothing and may be left
    // out, which is what the vector loop relies on.
    if (p < next_valid) return false;
    const char c = data[p];
    if (in_string) {
      if (c == '\\') next_valid = p + 2;
      else if (c == '"') in_string = false;
      return false;
    }
    // Braces and square brackets share one count, so a mismatch such as {] is not noticed here. It
    // is left to the full reading of the span.
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') return --depth == 0;
    return false;
  };
  std::size_t i = begin;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), open = _mm_set1_epi8('{'),
                close = _mm_set1_epi8('}'), lower = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Bit 0x20 turns 0x5B and 0x5D into 0x7B and 0x7D, so two comparisons find four brackets.
    // Quote and backslash are compared with the unfolded bytes, since folding would also make a
    // quote (0x22) out of 0x02.
    const __m128i folded = _mm_or_si128(x, lower);  // [ and ] as { and }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)))));
    // Bits are taken from the lowest up, which is text order, and mask & (mask - 1) clears the one
    // just taken. Bytes without a bit are among those that step() need not see.
    while (mask != 0) {
      const std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (step(p)) return p + 1;
    }
  }
#endif
  // Finishes the last bytes short of a block, or does the whole text where SSE2 is absent, with
  // the same state.
  for (; i < n; ++i)
    if (step(i)) return i + 1;
  return std::string_view::npos;
}

// A cursor over one document that checks syntax and decodes in a single pass. The parsing methods
// return false both for broken text and for forms left to the value tree, without saying which,
// and leave the cursor where they stopped; a false answer ends the use of that output. The cursor
// and the scratch buffers are the object's own, so threads need a Reader each, though they can
// share the text.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::size_t at() const { return i_; }
  void seek(std::size_t i) { i_ = i; }
  // Whether the last failure was a stop asked for by the user.
  bool interrupted() const { return interrupted_; }

  void skip_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }

  // Any value at nesting depth `d`, checked and dropped.
  bool skip_value(std::size_t d) {
    skip_space();
    switch (peek()) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': {
        ++i_;
        std::string_view text;
        return string(text, scratch_);
      }
      case '[': return array(d, [&] { return skip_value(d + 1); });
      case '{': return object(d, [&](std::string_view) { return skip_value(d + 1); });
      // What is left has to be a number; number() refuses the rest, including the '\0' that marks
      // the end of the text.
      default: {
        Property p;
        return number(p);
      }
    }
  }

  // A feature object: its geometry and its properties.
  bool feature(std::size_t d, Feature& f) {
    skip_space();
    if (peek() != '{') return false;
    // A repeat of either member gives way. The tree reading keeps the last geometry of several,
    // and turns repeated properties into an error with a place.
    bool geometry_seen = false, properties_seen = false;
    return object(d, [&](std::string_view key) {
      if (key == "geometry") {
        if (geometry_seen) return false;
        geometry_seen = true;
        return geometry(d + 1, f.shape);
      }
      if (key == "properties") {
        if (properties_seen) return false;
        properties_seen = true;
        skip_space();
        // Null leaves the feature without properties. Another value that is not an object fails in
        // properties(), and the tree reading words the error.
        if (peek() == 'n') return literal("null");
        // Neighbouring features often have the same number of properties, so the last count is the
        // guess for this one. Being wrong costs at most a reallocation or some spare room.
        f.properties.reserve(last_properties_);
        if (!properties(d + 1, f)) return false;
        last_properties_ = f.properties.size();
        return true;
      }
      // The key-order checks follow a "features" array inside a feature as well. This reader does
      // not, so it leaves such a document to them.
      if (key == "features") return false;
      return skip_value(d + 1);
    });
  }

  // A geometry object or null.
  bool geometry(std::size_t d, std::optional<Shape>& out) {
    skip_space();
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    if (peek() != '{') return false;
    std::optional<GeometryType> type;
    bool coordinates_seen = false;
    // Type and coordinates may come in either order. With the type first the coordinates are
    // decoded on the spot; otherwise they are skipped and their offset is kept here until the type
    // is known.
    std::size_t coordinates_at = std::string_view::npos;
    std::optional<Shape> shape;
    const bool ok = object(d, [&](std::string_view key) {
      if (key == "type") {
        // A second "type" gives way, as a second "coordinates" does below: the tree reading keeps
        // the last value written, which this one pass does not follow.
        if (type) return false;
        skip_space();
        if (peek() != '"') return false;
        ++i_;
        std::string_view text;
        if (!string(text, scratch_)) return false;
        type = geometry_type(text);
        // An unknown type gives way, so that shape() can name it in the error.
        if (!type) return false;
        // Coordinates written before the type are read now.
        if (coordinates_at == std::string_view::npos) return true;
        // The cursor jumps back to the coordinates and afterwards returns to just behind the
        // type's text, so object() goes on as if it had not moved. Without the return it would
        // read the members in between a second time.
        const std::size_t resume = i_;
        i_ = coordinates_at;
        if (!coordinates(*type, d + 1, shape)) return false;
        i_ = resume;
        return true;
      }
      if (key == "coordinates") {
        if (coordinates_seen) return false;
        coordinates_seen = true;
        if (type) return coordinates(*type, d + 1, shape);
        skip_space();
        coordinates_at = i_;
        return skip_value(d + 1);
      }
      return skip_value(d + 1);
    });
    // With both members seen, one of the two branches above has decoded the coordinates, so
    // `shape` is set whenever this test lets the reading go on.
    if (!ok || !type || !coordinates_seen) return false;
    out = std::move(shape);
    return true;
  }

  // The root object: its "type" text, the spans of the elements of its
  // "features" array and the span of its "crs" member.
  struct Root {
    // The offset of the root's brace, kept so that read_directly can go back and read the same
    // object as a feature or a geometry.
    std::size_t begin = 0;
    // Also unset when "type" holds something other than a string; type_seen is what catches a
    // repeat in that case.
    std::optional<std::string> type;
    bool type_seen = false, features_seen = false, properties_seen = false;
    // Start offset and the offset just past the end.
    std::vector<std::pair<std::size_t, std::size_t>> features;
    std::optional<std::pair<std::size_t, std::size_t>> crs;
  };
  // One pass over the whole document. Syntax is checked except inside the elements of "features",
  // which split() just measures. A second "type", "features", "properties" or "crs" gives way, as
  // does text after the root.
  bool root(Root& r) {
    skip_space();
    if (peek() != '{') return false;
    r.begin = i_;
    const bool ok = object(0, [&](std::string_view key) {
      if (key == "type") {
        if (r.type_seen) return false;
        r.type_seen = true;
        skip_space();
        // A type that is not a string counts as absent, as in read_document, and the value is
        // merely checked.
        if (peek() != '"') return skip_value(1);
        ++i_;
        std::string_view text;
        if (!string(text, scratch_)) return false;
        r.type.emplace(text);
        return true;
      }
      if (key == "features") {
        if (r.features_seen) return false;
        r.features_seen = true;
        return split(r.features);
      }
      if (key == "properties") {
        if (r.properties_seen) return false;
        r.properties_seen = true;
        skip_space();
        // The same rule as in the key-order checks: an object or null. Others give way so that
        // their message is the one shown.
        if (peek() != '{' && peek() != 'n') return false;
        return skip_value(1);
      }
      if (key == "crs") {
        if (r.crs) return false;
        skip_space();
        const std::size_t begin = i_;
        if (!skip_value(1)) return false;
        r.crs.emplace(begin, i_);
        return true;
      }
      return skip_value(1);
    });
    return ok && at_end();
  }

 private:
  // Giving '\0' past the end spares the callers a bounds check: no JSON token starts with it, and
  // a real NUL byte in the text is refused in the same way.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // True means go on. This is called once per position, so the flag is looked at once in 65536
  // calls.
  bool poll() {
    if ((++polls_ & 0xFFFF) != 0 || !util::interrupt_requested()) return true;
    interrupted_ = true;
    return false;
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at: in nullx the x is met by the enclosing object or
    // array, which wants a comma or a closing bracket there.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // An object at depth `d`; member(key) reads the value after the colon.
  template <class F>
  bool object(std::size_t d, F&& member) {
    // `d` is the number of containers around this one, and the limit on it also bounds the
    // recursion, and so the stack, on deeply nested text.
    if (peek() != '{' || d + 1 >= json::kMaxDepth) return false;
    ++i_;
    skip_space();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    // After a comma the loop wants the quote of another name, so {"a":1,} fails.
    for (;;) {
      if (peek() != '"') return false;
      ++i_;
      std::string_view key;
      // The key may lie in key_scratch_, which the next escaped key overwrites, one in a nested
      // object included. member() has to compare or copy it before it reads on.
      if (!string(key, key_scratch_)) return false;
      skip_space();
      if (peek() != ':') return false;
      ++i_;
      if (!member(key)) return false;
      skip_space();
      const char c = peek();
      if (c == '}') {
        ++i_;
        return true;
      }
      if (c != ',') return false;
      ++i_;
      skip_space();
    }
  }

  // An array at depth `d`; element() reads one element.
  template <class F>
  bool array(std::size_t d, F&& element) {
    skip_space();
    if (peek() != '[' || d + 1 >= json::kMaxDepth) return false;
    ++i_;
    skip_space();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // Blanks after a comma are not skipped here; element() has to do that itself before it looks
      // at a byte.
      if (!element()) return false;
      skip_space();
      const char c = peek();
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c != ',') return false;
      ++i_;
    }
  }

  // The spans of the objects of a "features" array, found by following
  // strings and brackets only: each is read in full later, and what lies
  // between them is checked here.
  bool split(std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::size_t next_poll = 0;
    // The array is at depth 1, being inside the root, so its elements are later read at depth 2.
    return array(1, [&] {
      skip_space();
      if (peek() != '{') return false;
      if (i_ >= next_poll) {
        if (util::interrupt_requested()) {
          interrupted_ = true;
          return false;
        }
        next_poll = i_ + (std::size_t{1} << 20);
      }
      // The end found this way is provisional, since kinds of brackets are not told apart.
      // read_directly compares it with the place where the full reading of the element stops.
      const std::size_t end = matching_end(s_, i_);
      if (end == std::string_view::npos) return false;
      spans.emplace_back(i_, end);
      i_ = end;
      return true;
    });
  }

  static std::optional<GeometryType> geometry_type(std::string_view t) {
    if (t == "Point") return GeometryType::Point;
    if (t == "MultiPoint") return GeometryType::MultiPoint;
    if (t == "LineString") return GeometryType::LineString;
    if (t == "MultiLineString") return GeometryType::MultiLineString;
    if (t == "Polygon") return GeometryType::Polygon;
    if (t == "MultiPolygon") return GeometryType::MultiPolygon;
    return std::nullopt;
  }

  // The point types fill `out` and return. The line and polygon types collect parts and share the
  // lines at the end. The resulting shapes have to be the ones shape() makes from a tree.
  bool coordinates(GeometryType type, std::size_t d, std::optional<Shape>& out) {
    std::vector<ShapePart> parts;
    switch (type) {
      case GeometryType::Point: {
        Point3 p;
        if (!position(d, p)) return false;
        out.emplace(std::vector<Point3>{p});
        return true;
      }
      case GeometryType::MultiPoint: {
        std::vector<Point3> points;
        if (!positions(d, points)) return false;
        out.emplace(std::move(points));
        return true;
      }
      case GeometryType::LineString: {
        std::vector<Point3> points;
        if (!positions(d, points)) return false;
        parts.push_back({std::move(points), false});
        break;
      }
      case GeometryType::MultiLineString:
        if (!array(d, [&] {
              std::vector<Point3> points;
              if (!positions(d + 1, points)) return false;
              parts.push_back({std::move(points), false});
              return true;
            }))
          return false;
        break;
      case GeometryType::Polygon:
        if (!rings(d, parts)) return false;
        break;
      case GeometryType::MultiPolygon:
        if (!array(d, [&] { return rings(d + 1, parts); })) return false;
        break;
    }
    out.emplace(std::move(parts));
    return true;
  }

  // Two or three numbers, then anything.
  bool position(std::size_t d, Point3& p) {
    p = {0.0, 0.0, 0.0};
    std::size_t k = 0;
    const bool ok = array(d, [&] {
      if (k < 3) {
        skip_space();
        Property v;
        if (!number(v)) return false;
        p[k++] = v.as_double();
        return true;
      }
      ++k;
      return skip_value(d + 1);
    });
    // The poll sits here because large files consist mainly of positions. When it answers false it
    // has also set interrupted_, which lets the caller tell a stop from a refusal.
    return ok && k >= 2 && poll();
  }

  bool positions(std::size_t d, std::vector<Point3>& out) {
    return array(d, [&] {
      Point3 p;
      if (!position(d + 1, p)) return false;
      out.push_back(p);
      return true;
    });
  }

  bool rings(std::size_t d, std::vector<ShapePart>& parts) {
    return array(d, [&] {
      std::vector<Point3> ring;
      if (!positions(d + 1, ring)) return false;
      // The same treatment as in the tree's rings(); if they differed, the vertex count would
      // depend on which reading took the document.
      if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
      parts.push_back({std::move(ring), true});
      return true;
    });
  }

  // The text as the feature keeps it: a view of the document, or a copy.
  std::string_view kept(std::string_view text, Feature& f) const {
    // string() returns a view of the document or of a scratch buffer, and the address tells which.
    // A text in a scratch buffer is copied, because a later escaped string overwrites that buffer.
    if (text.data() >= s_.data() && text.data() + text.size() <= s_.data() + s_.size()) return text;
    return f.own(text);
  }

  bool properties(std::size_t d, Feature& f) {
    std::vector<Member>& out = f.properties;
    std::unordered_map<std::string_view, std::size_t> index;  // once there are many names
    return object(d, [&](std::string_view name) {
      // Settled before the value is read: a nested object in the value may overwrite the buffer
      // that `name` points to.
      const std::string_view key = kept(name, f);
      std::size_t found = out.size();
      // A short list is searched one by one, which needs no hashing. Once 17 names are held, the
      // next one builds the index from them, and later names use it.
      if (out.size() <= 16) {
        for (std::size_t m = 0; m < out.size(); ++m)
          if (out[m].key == key) {
            found = m;
            break;
          }
      } else {
        if (index.empty())
          for (std::size_t m = 0; m < out.size(); ++m) index.emplace(out[m].key, m);
        if (auto it = index.find(key); it != index.end()) found = it->second;
      }
      Property value;
      if (!property(d + 1, value, f)) return false;
      // A repeated name keeps its first place and takes the new value: {"a":1,"b":2,"a":3} gives a
      // = 3 and then b = 2.
      if (found < out.size()) {
        out[found].value = value;
        return true;
      }
      // An empty index means that it is not in use yet. Once built it has to learn each new name,
      // or a later repeat would be added as a second member.
      if (!index.empty()) index.emplace(key, out.size());
      out.push_back({key, value});
      return true;
    });
  }

  bool property(std::size_t d, Property& v, Feature& f) {
    skip_space();
    switch (peek()) {
      // `v` arrives as Null, so there is nothing to set.
      case 'n': return literal("null");
      case 't':
        v.kind = Property::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Property::Kind::Bool;
        return literal("false");
      case '"': {
        ++i_;
        std::string_view text;
        if (!string(text, scratch_)) return false;
        v.kind = Property::Kind::String;
        v.text = kept(text, f);
        return true;
      }
      case '[':
      case '{': {
        const std::size_t begin = i_;
        // This checks the value with the depth counted from the document's root, which the parse
        // of the cut-out text below cannot do because it starts counting afresh.
        if (!skip_value(d)) return false;
        json::ParseOptions options;
        options.keep_last_duplicate = true;
        // The text goes through the same parser and options as the whole document would, so it
        // comes out compact in the same form, with repeated names reduced to their last value.
        auto parsed = json::parse_tracked(s_.substr(begin, i_ - begin), options);
        if (!parsed) return false;
        v.kind = Property::Kind::Other;
        v.text = f.own(parsed->compact());
        return true;
      }
      default: return number(v);
    }
  }

  // A JSON number, held as the value-tree reader holds it: an integer that
  // fits 64 bits as one, anything else as a double.
  bool number(Property& v) {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    const char first = peek();
    if (first == '0') {
      ++i_;
      // JSON has no leading zeros: 01 is refused, while 0 and 0.5 go on.
      if (is_digit(peek())) return false;
    } else if (first >= '1' && first <= '9') {
      ++i_;
      while (is_digit(peek())) ++i_;
    } else {
      return false;
    }
    const std::size_t integer_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    std::size_t exponent_start = std::string_view::npos;
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      exponent_start = i_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (!is_float) {
      // The sign is left out because from_chars for an unsigned type does not accept one;
      // `negative` puts it back below. If the digits do not fit 64 bits, as with
      // 18446744073709551616, the number falls through to the double.
      const std::size_t digits_at = negative ? start + 1 : start;
      std::uint64_t u = 0;
      const auto r = std::from_chars(s_.data() + digits_at, s_.data() + integer_end, u);
      if (r.ec == std::errc()) {
        if (!negative) {
          v.kind = Property::Kind::Unsigned;
          v.unsigned_value = u;
          return true;
        }
        // Negative zero goes on to the double, since an integer would lose its sign. The smallest
        // integer, -9223372036854775808, is taken from the limits because its magnitude does not
        // fit the signed type and could not be negated there.
        if (u != 0 && u <= 0x8000000000000000ULL) {
          v.kind = Property::Kind::Signed;
          v.signed_value = u == 0x8000000000000000ULL ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(u);
          return true;
        }
      }
    }
    double x = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range can mean too large or too small. A number too large, such as 1e999, gives
      // way; one too small, such as 1e-999, becomes a zero with the number's sign. The exponent's
      // place is passed counted from the start of the token, hence the subtraction.
      if (json::number_overflows(token, exponent_start == std::string_view::npos ? exponent_start
                                                                     : exponent_start - start))
        return false;
      x = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      return false;
    }
    v.kind = Property::Kind::Float;
    v.float_value = x;
    return true;
  }

  // A string after its opening quote: a view of the document when it holds
  // no escape, else its decoded text in `buffer`. The whole document is
  // valid UTF-8 already.
  bool string(std::string_view& out, std::string& buffer) {
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    for (;;) {
      while (i_ + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s_.data() + i_, 8);
        // The xor turns a byte equal to the sought character into 0. Subtracting 1 from a zero
        // byte sets its high bit, and the "and not" drops bytes whose high bit was set before. The
        // subtraction of 0x20 finds control bytes likewise.
        const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
        const std::uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                      ((w - kOnes * 0x20) & ~w);
        // A borrow can also mark a byte above a true hit, but without a hit nothing is marked. So
        // the word says just that something is there, and the byte test below finds out what; a
        // plain byte is stepped over and the fast loop tries again.
        if ((special & kHigh) != 0) break;
        i_ += 8;
      }
      if (i_ >= n) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\') break;
      // JSON does not allow raw control characters inside a string; they have to be escaped.
      if (c < 0x20) return false;
      ++i_;
    }
    // From the first escape on the text differs from the document, so the part before it is copied
    // and the rest is appended as it is decoded.
    buffer.assign(s_.substr(start, i_ - start));
    for (;;) {
      if (i_ >= n) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        out = buffer;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!escape(buffer)) return false;
        continue;
      }
      if (c < 0x20) return false;
      buffer.push_back(static_cast<char>(c));
      ++i_;
    }
  }

  // On a bad digit the cursor stays partway, which does no harm: a false answer ends the reading
  // of the whole string.
  bool hex4(std::uint32_t& u) {
    if (s_.size() - i_ < 4) return false;
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    // The second half of a surrogate pair has no meaning without the first one before it.
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
      i_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8proc_uint8_t buf[4];
    // The checks above leave no surrogate and nothing past 0x10FFFF, so the encoding takes one to
    // four bytes and fits `buf`.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Values and names have a buffer each, so decoding a string value leaves the name before it
  // readable.
  std::string scratch_, key_scratch_;
  std::size_t polls_ = 0;
  std::size_t last_properties_ = 0;  // the count of the last feature's properties
  bool interrupted_ = false;
};

// One property column from one value per feature, as column() builds it
// from a value tree.
std::shared_ptr<arrow::Array> property_column(std::vector<const Property*>& values,
                                              std::span<const Nodata> nodata) {
  // A number is nodata when its JSON text is. Its text reads back as its
  // value, so the number markers compare with the value itself, except for
  // subnormal values, which the reading of the text may flush to zero; the
  // text is made only for those and for text markers that could spell a
  // number.
  bool text_like_number = false;
  for (const Nodata& m : nodata) {
    if (m.is_number()) continue;
    const std::string_view t = m.text();
    // The text of a finite number contains a digit, so a text marker without one, such as "NA",
    // cannot match it and does not force the slower comparison by text.
    if (t.find_first_of("0123456789") != std::string_view::npos) text_like_number = true;
  }
  const auto number_is_nodata = [&](const Property& v) {
    if (nodata.empty()) return false;
    const double x = v.as_double();
    if (text_like_number || (x != 0.0 && std::fabs(x) < std::numeric_limits<double>::min()))
      return is_nodata(v.number_text(), nodata);
    for (const Nodata& m : nodata)
      if (m.is_number() && m.value() == x) return true;
    return false;
  };
  // Nodata replaced, and which kinds of value remain.
  std::atomic<unsigned> kinds{0};
  enum : unsigned { kBoolean = 1, kNumber = 2, kOther = 4 };
  parallel::for_range(values.size(), 4096, [&](std::size_t lo, std::size_t hi) {
    if (util::interrupt_requested()) return;
    // Gathered in a local and published once per slice, so the threads do not contend for the
    // shared atomic at each value.
    unsigned seen = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const Property* v = values[i];
      if (v->kind == Property::Kind::String) {
        std::string_view s = v->text;
        while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        // The pointer in `values` is replaced and the feature's own value stays. `values` is the
        // caller's list, which is thus changed in place.
        if (is_nodata(s, nodata)) values[i] = &kNullProperty;
      } else if (v->is_number() && number_is_nodata(*v)) {
        values[i] = &kNullProperty;
      }
      const Property::Kind k = values[i]->kind;
      seen |= k == Property::Kind::Bool ? kBoolean
              : values[i]->is_number()  ? kNumber
              : k != Property::Kind::Null ? kOther
                                          : 0u;
    }
    // The bits are merged with "or", so the order in which slices finish does not matter, and
    // relaxed order is enough because the result is read after the loop.
    kinds.fetch_or(seen, std::memory_order_relaxed);
  });
  // Once stopped, the caller discards the column.
  if (util::interrupt_requested()) return nullptr;
  // From here the type is chosen by the same rules as in column(); a change to one has to be made
  // to both.
  const bool boolean = (kinds & kBoolean) != 0, number = (kinds & kNumber) != 0, other = (kinds & kOther) != 0;
  const std::size_t n = values.size();
  if (!boolean && !other) {
    std::vector<std::optional<double>> out(n);
    parallel::for_each(n, [&](std::size_t i) {
      if (values[i]->kind != Property::Kind::Null) out[i] = values[i]->as_double();
    }, 4096);
    return util::make_float64_nullable(out);
  }
  if (boolean && !number && !other) {
    std::vector<std::optional<bool>> out(n);
    for (std::size_t i = 0; i < n; ++i)
      if (values[i]->kind != Property::Kind::Null) out[i] = values[i]->boolean;
    return util::make_bool_nullable(out);
  }
  // Text: texts as they are, other values as their compact JSON. As
  // util::make_utf8_nullable builds it, a column past what 32-bit offsets
  // address is a large one.
  std::vector<std::string> number_texts(number ? n : 0);
  // Made ahead because text_of hands out views and is called twice per row, once to add up the
  // size and once to append. The strings have to live until the builder has copied them.
  if (number)
    parallel::for_each(n, [&](std::size_t i) {
      if (values[i]->is_number()) number_texts[i] = values[i]->number_text();
    }, 4096);
  const auto text_of = [&](std::size_t i) -> std::optional<std::string_view> {
    const Property& v = *values[i];
    switch (v.kind) {
      case Property::Kind::Null: return std::nullopt;
      case Property::Kind::Bool: return v.boolean ? std::string_view("true") : std::string_view("false");
      case Property::Kind::String:
      case Property::Kind::Other: return v.text;
      // Reached by the number kinds alone. One of them in the column means that `number` is set,
      // so number_texts has an entry for row i.
      default: return std::string_view(number_texts[i]);
    }
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (auto t = text_of(i)) total += t->size();
  std::shared_ptr<arrow::Array> out;
  // Written once for both builder types. The unsafe appends do not grow the buffers, so both
  // reserves, for n rows and for `total` bytes, have to come first; `total` counts the same texts
  // that are appended.
  const auto fill = [&](auto& builder) {
    ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<std::int64_t>(n)));
    ARROW_RETURN_NOT_OK(builder.ReserveData(static_cast<std::int64_t>(total)));
    for (std::size_t i = 0; i < n; ++i) {
      if (auto t = text_of(i)) builder.UnsafeAppend(*t);
      else builder.UnsafeAppendNull();
    }
    return builder.Finish(&out);
  };
  arrow::Status status;
  // Up to 2147483646 bytes of text go into the builder with 32-bit offsets; beyond that the
  // offsets are 64 bits wide.
  if (total <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 1)) {
    arrow::StringBuilder builder;
    status = fill(builder);
  } else {
    arrow::LargeStringBuilder builder;
    status = fill(builder);
  }
  // A builder that fails is reported as bad_alloc, the exception that parse_geojson has a handler
  // for.
  if (!status.ok()) throw std::bad_alloc();
  return out;
}

// The first byte that does not begin well-formed UTF-8, as invalid_utf8
// finds it, checked in pieces in parallel. Each piece starts at a byte that
// is not a continuation byte: a scan of the whole text that has found
// nothing before such a byte starts a sequence there.
std::size_t first_invalid_utf8(std::string_view text) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  if (text.size() <= kPiece) return invalid_utf8(text);
  const std::size_t pieces = (text.size() + kPiece - 1) / kPiece;
  // Piece k runs from starts[k] to starts[k + 1]; the extra last entry is the end of the text.
  std::vector<std::size_t> starts(pieces + 1, text.size());
  starts[0] = 0;
  for (std::size_t k = 1; k < pieces; ++k) {
    // The start moves past continuation bytes. If a three-byte character begins one byte before
    // the boundary b, the next piece starts at b + 2 and the character stays whole in the piece
    // before.
    std::size_t b = k * kPiece;
    while (b < text.size() && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) ++b;
    // A long run of continuation bytes can push a start beyond later boundaries. The starts must
    // not fall, or the length of a piece, an unsigned difference, would wrap; equal starts just
    // give an empty piece.
    starts[k] = std::max(b, starts[k - 1]);
  }
  std::vector<std::size_t> found(pieces, std::string_view::npos);
  parallel::for_each(pieces, [&](std::size_t k) {
    if (util::interrupt_requested()) return;  // the reading that follows stops at once
    const std::size_t at = invalid_utf8(text.substr(starts[k], starts[k + 1] - starts[k]));
    if (at != std::string_view::npos) found[k] = starts[k] + at;
  });
  // Looked through in text order, so the smallest offset is returned whichever piece was finished
  // first.
  for (const std::size_t at : found)
    if (at != std::string_view::npos) return at;
  return std::string_view::npos;
}

// The direct reading of a document already checked as UTF-8: the result, or
// none where read_document must take over (errors stay exactly as it gives
// them).
IoResult<std::optional<shapefile::Shapes>> read_directly(std::string_view text,
                                                         std::span<const Nodata> nodata) {
  using Found = std::optional<shapefile::Shapes>;
  Reader reader(text);
  Reader::Root root;
  if (!reader.root(root)) {
    if (reader.interrupted()) return std::unexpected(interrupted());
    return Found();
  }
  const bool collection = root.type && *root.type == "FeatureCollection";
  // A collection without features, or features outside a collection, are
  // left to read_document.
  if (collection != root.features_seen) return Found();
  std::vector<Feature> features;
  const ParallelRelease release_features(features);
  if (collection) {
    // Sized before the loop, so that each index fills its own slot and the vector does not
    // reallocate while threads write to it.
    features.resize(root.features.size());
    std::atomic<bool> stop{false}, give_way{false};
    parallel::for_range(features.size(), 1, [&](std::size_t lo, std::size_t hi) {
      // One Reader per range, because its cursor and buffers cannot be shared. `stop` makes the
      // other ranges end early.
      Reader r(text);
      for (std::size_t i = lo; i < hi && !stop.load(std::memory_order_relaxed); ++i) {
        if (util::interrupt_requested()) {
          stop = true;
          return;
        }
        r.seek(root.features[i].first);
        // Depth 2 counts the root and the array. The reading has to end exactly where split() said
        // the element ends; otherwise the brackets do not pair up and the document goes to the
        // tree reading.
        if (!r.feature(2, features[i]) || r.at() != root.features[i].second) {
          // Set for a refusal alone, so that a stop asked for by the user does not start the
          // slower reading.
          if (!r.interrupted()) give_way = true;
          stop = true;
          return;
        }
      }
    });
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    if (give_way) return Found();
  } else {
    features.resize(1);
    // The pass by root() checked the syntax and noted the type. The cursor now goes back to the
    // root's brace, and the same object is read in full as the single feature.
    reader.seek(root.begin);
    const bool ok = root.type && *root.type == "Feature" ? reader.feature(0, features[0])
                                                          : reader.geometry(0, features[0].shape);
    if (!ok) {
      if (reader.interrupted()) return std::unexpected(interrupted());
      return Found();
    }
  }
  // Column names in the order they first appear; each feature's members
  // with their columns, a run of features naming the same keys sharing one
  // lookup.
  std::vector<std::string> names;
  // The keys view the members of `features`, not the strings in `names`, which may move when that
  // vector grows.
  std::unordered_map<std::string_view, std::uint32_t> column_of;
  // Features with the keys a, b then a, b then b, c give the names a, b, c, the columns 0 1 0 1 1
  // 2, and first_member 0, 2, 4 with 6 to close it.
  std::vector<std::uint32_t> columns_of;   // per member of every feature
  std::vector<std::size_t> first_member;   // per feature
  first_member.reserve(features.size() + 1);
  util::InterruptPoll poll;
  const Feature* previous = nullptr;
  for (const Feature& f : features) {
    if (poll()) return std::unexpected(interrupted());
    const std::size_t begin = columns_of.size();
    first_member.push_back(begin);
    // The same keys in the same order as the feature before: its column numbers are copied,
    // without hashing a single name.
    const bool same = previous && previous->properties.size() == f.properties.size() &&
                      std::equal(f.properties.begin(), f.properties.end(), previous->properties.begin(),
                                 [](const Member& a, const Member& b) { return a.key == b.key; });
    if (same) {
      // This feature's start has just been pushed, so the previous one's is the last entry but
      // one.
      const std::size_t from = first_member[first_member.size() - 2];
      for (std::size_t m = 0; m < f.properties.size(); ++m) columns_of.push_back(columns_of[from + m]);
    } else {
      for (const Member& m : f.properties) {
        auto [it, fresh] = column_of.try_emplace(m.key, static_cast<std::uint32_t>(names.size()));
        if (fresh) names.emplace_back(m.key);
        columns_of.push_back(it->second);
      }
    }
    previous = &f;
  }
  first_member.push_back(columns_of.size());
  if (auto shortfall = memory_shortfall(
          "the property table", 17.0 * static_cast<double>(names.size()) * static_cast<double>(features.size())))
    return std::unexpected(bad(*std::move(shortfall)));
  // Indexed by column, then by feature. Starting from kNullProperty means that a property a
  // feature lacks needs no step of its own. The pointers lead into `features`, which must not be
  // resized or released until the columns are built.
  std::vector<std::vector<const Property*>> cells(names.size(),
                                                  std::vector<const Property*>(features.size(), &kNullProperty));
  for (std::size_t f = 0; f < features.size(); ++f) {
    if (poll()) return std::unexpected(interrupted());
    for (std::size_t m = 0; m < features[f].properties.size(); ++m)
      cells[columns_of[first_member[f] + m]][f] = &features[f].properties[m].value;
  }
  // The columns side by side, each with its own loops shared out too.
  arrow::ArrayVector columns(names.size());
  parallel::for_each(names.size(), [&](std::size_t c) {
    if (util::interrupt_requested()) return;
    columns[c] = property_column(cells[c], nodata);
    // The pointer list is freed as soon as its column exists, so that the lists do not all wait
    // for the slowest column.
    std::vector<const Property*>().swap(cells[c]);
  });
  // Has to come before the fields are made: after an interrupt some entries of `columns` are null,
  // and type() is called on them below.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  arrow::FieldVector fields;
  for (std::size_t c = 0; c < names.size(); ++c) fields.push_back(arrow::field(names[c], columns[c]->type()));
  auto table = arrow::RecordBatch::Make(arrow::schema(fields),
                                        static_cast<std::int64_t>(features.size()), columns);
  std::string crs = crs_text(kNull);
  // Just the span of the crs was kept. It is parsed into a small tree here so that the same
  // crs_text serves both readings.
  if (root.crs) {
    json::ParseOptions options;
    options.keep_last_duplicate = true;
    auto parsed = json::parse_tracked(text.substr(root.crs->first, root.crs->second - root.crs->first), options);
    if (!parsed) return Found();
    crs = crs_text(*parsed);
  }
  std::vector<std::optional<Shape>> shapes(features.size());
  parallel::for_each(features.size(), [&](std::size_t f) {
    // The columns hold copies of the texts by now, so a feature can be dropped as soon as its
    // shape has been taken.
    shapes[f] = std::move(features[f].shape);
    features[f] = Feature();
  }, 4096);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  std::vector<Feature>().swap(features);
  GRALVEN_ASSIGN_OR_RETURN(auto out, assemble(std::move(shapes), std::move(table), crs));
  return Found(std::move(out));
}

}  // namespace

IoResult<shapefile::Shapes> read_geojson(std::filesystem::path path, std::span<const Nodata> nodata) {
  // The text has to outlive the parse, since the direct reading keeps views into it instead of
  // copies.
  GRALVEN_ASSIGN_OR_RETURN(const std::string text, read_text(path));
  return parse_geojson(text, nodata);
}

// The UTF-8 check comes first because Reader::string and read_document take valid text for
// granted. The direct reading then has three outcomes: a value is the answer, an error is final,
// and an empty optional hands the text on to read_document.
IoResult<shapefile::Shapes> parse_geojson(std::string_view text, std::span<const Nodata> nodata) {
  try {
    // Bytes that are not UTF-8 are damaged content, not a failure of the file system.
    const std::size_t at = first_invalid_utf8(text);
    // Looked at before `at`: after an interrupt some pieces were not checked, so finding nothing
    // would prove nothing.
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    if (at != std::string_view::npos) return std::unexpected(bad("invalid UTF-8 at byte " + std::to_string(at)));
    GRALVEN_ASSIGN_OR_RETURN(auto direct, read_directly(text, nodata));
    if (direct) return std::move(*direct);
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    return read_document(text, nodata);
  } catch (const std::bad_alloc&) {
    // An allocation that fails in either reading ends here as an ordinary error, so callers need
    // not catch bad_alloc.
    return std::unexpected(Error::os(ENOMEM));
  }
}

// Takes the value-tree reading straight away, with the same checks and errors around it. Its
// result is meant to equal that of parse_geojson, so the two can be compared on one text.
IoResult<shapefile::Shapes> parse_geojson_tree(std::string_view text, std::span<const Nodata> nodata) {
  try {
    const std::size_t at = first_invalid_utf8(text);
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    if (at != std::string_view::npos) return std::unexpected(bad("invalid UTF-8 at byte " + std::to_string(at)));
    return read_document(text, nodata);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::os(ENOMEM));
  }
}

IoResult<void> write_geojson(std::filesystem::path path, const core::PointSet& input) {
  // Done before anything is converted or created, since JSON cannot express NaN or infinity as a
  // number.
  GRALVEN_TRY(check_points(input.coords(), PointRule::Finite, bad));
  std::optional<core::PointSet> converted;
  // Points without a CRS are written with their coordinates unchanged. The file gets no "crs"
  // member, and the reading here takes such a file as EPSG:4326.
  if (input.crs()) {
    auto c = input.to_crs("EPSG:4326");
    if (!c) return std::unexpected(Error(c.error()));
    converted = std::move(*c);
  }
  // `converted` is declared outside the block above so that the object this may refer to lives
  // until the writing is done.
  const core::PointSet& points = converted ? *converted : input;
  std::vector<std::string> geometries;
  geometries.reserve(points.size());
  util::InterruptPoll poll;
  for (const Point3& p : points.coords()) {
    if (poll()) return std::unexpected(interrupted());
    geometries.push_back(point_geometry(p));
  }
  // One geometry per point and one attribute row per point, in the same order, which is the
  // pairing write() relies on.
  return write(path, geometries, *points.attributes());
}

IoResult<void> write_polylines_geojson(std::filesystem::path path, const core::Polylines& input) {
  std::optional<core::Polylines> converted;
  if (input.crs()) {
    auto c = input.to_crs("EPSG:4326");
    if (!c) return std::unexpected(Error(c.error()));
    converted = std::move(*c);
  }
  const core::Polylines& lines = converted ? *converted : input;
  std::vector<std::string> geometries;
  geometries.reserve(lines.features());
  util::InterruptPoll poll(256);
  for (std::size_t f = 0; f < lines.features(); ++f) {
    if (poll()) return std::unexpected(interrupted());
    // A feature that mixes open and closed parts ends the call here, before write() creates the
    // output file.
    GRALVEN_ASSIGN_OR_RETURN(std::string g, feature_geometry(lines, f));
    geometries.push_back(std::move(g));
  }
  // Geometry f goes with attribute row f; a feature without parts keeps its row and gets a null
  // geometry.
  return write(path, geometries, *lines.attributes());
}

}  // namespace gralven::io::geojson
