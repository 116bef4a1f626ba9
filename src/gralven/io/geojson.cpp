#include "gralven/io/geojson.h"

#include <arrow/api.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gralven/io/gpkg.h"
#include "gralven/io/output_file.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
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

Error bad(std::string message) { return Error::geojson(std::move(message)); }
Error interrupted() { return bad("interrupted"); }

struct ShapePart {
  std::vector<Point3> vertices;
  bool closed = false;
};
// Points, or parts.
using Shape = std::variant<std::vector<Point3>, std::vector<ShapePart>>;

const Value kNull;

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
  if (begin >= text.size() || text[begin] != '{') return std::nullopt;
  bool features = false, properties = false, key = true;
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
  const auto keep = [&](std::optional<json::JsonError> e) {
    if (e && (!first || e->offset() < first->offset())) first = std::move(e);
  };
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

IoResult<void> check_order(const Value& v, std::string_view text) {
  GRALVEN_ASSIGN_OR_RETURN(auto failure, order_failure(v, text));
  if (failure) return std::unexpected(bad(located(failure->locate(text))));
  return {};
}

IoResult<std::span<const Value>> array(const Value& v) {
  if (!v.is_array()) return std::unexpected(bad("coordinates must be arrays"));
  return v.items();
}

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

IoResult<void> rings(const Value& v, std::vector<ShapePart>& out) {
  GRALVEN_ASSIGN_OR_RETURN(auto items, array(v));
  for (const Value& r : items) {
    GRALVEN_ASSIGN_OR_RETURN(auto ring, positions(r));
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    out.push_back({std::move(ring), true});
  }
  return {};
}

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

std::string crs_of(const Value& root) {
  const Value& name_value = member(member(member(root, "crs"), "properties"), "name");
  const std::string name = name_value.is_string() ? name_value.as_string() : "CRS84";
  if (name.ends_with("CRS84")) return "EPSG:4326";
  const std::size_t colon = name.rfind(':');
  std::string_view tail = colon == std::string::npos ? std::string_view(name)
                                                     : std::string_view(name).substr(colon + 1);
  if (!tail.empty() && tail[0] == '+') tail.remove_prefix(1);
  std::uint64_t v = 0;
  bool number = !tail.empty();
  for (char ch : tail) {
    if (ch < '0' || ch > '9' || (v = v * 10 + static_cast<unsigned>(ch - '0')) > 4294967295u) {
      number = false;
      break;
    }
  }
  std::string upper = name;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  if (number && upper.find("EPSG") != std::string::npos) return "EPSG:" + std::to_string(v);
  return name;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One property column from one value per feature.
std::shared_ptr<arrow::Array> column(std::vector<const Value*> values, std::span<const Nodata> nodata) {
  for (const Value*& v : values) {
    if (v->is_string()) {
      std::string_view s = v->as_string();
      while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      if (is_nodata(s, nodata)) v = &kNull;
    } else if (v->is_number()) {
      if (is_nodata(v->compact(), nodata)) v = &kNull;
    }
  }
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
  w.begin_array();
  for (double v : p) w.number(v);
  w.end_array();
}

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

IoResult<std::string> feature_geometry(const core::Polylines& lines, std::size_t f) {
  const auto& fo = lines.feature_offsets();
  const std::size_t first = fo[f], last = fo[f + 1];
  if (first == last) return std::string("null");
  bool any_closed = false, any_open = false;
  for (std::size_t p = first; p < last; ++p) (lines.closed()[p] ? any_closed : any_open) = true;
  json::Writer w;
  w.begin_object().key("coordinates");
  if (!any_closed) {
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

IoResult<void> write(const std::filesystem::path& path, const std::vector<std::string>& geometries,
                     const arrow::RecordBatch& attributes) {
  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  util::InterruptPoll poll;
  const auto rows = static_cast<std::size_t>(attributes.num_rows());
  std::vector<std::string> props(rows);
  for (int c = 0; c < attributes.num_columns(); ++c) {
    const auto& col = attributes.column(c);
    std::string key;
    json::append_string(key, attributes.schema()->field(c)->name());
    key += ':';
    const auto id = col->type()->id();
    std::shared_ptr<arrow::Array> cast;
    if (id != arrow::Type::BOOL) {
      auto r = util::cast_lenient(col, util::is_numeric(*col->type()) ? arrow::float64() : arrow::utf8());
      if (!r) return std::unexpected(Error::arrow(r.error().message()));
      cast = *r;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (poll()) return std::unexpected(interrupted());
      const auto i = static_cast<std::int64_t>(r);
      std::string& out = props[r];
      if (!out.empty()) out += ',';
      out += key;
      if (col->IsNull(i)) {
        out += "null";
      } else if (id == arrow::Type::BOOL) {
        out += static_cast<const arrow::BooleanArray&>(*col).Value(i) ? "true" : "false";
      } else if (cast->type_id() == arrow::Type::DOUBLE) {
        const double v = static_cast<const arrow::DoubleArray&>(*cast).Value(i);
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
  const std::size_t n = std::min(geometries.size(), rows);
  for (std::size_t k = 0; k < n; ++k) {
    if (poll()) return std::unexpected(interrupted());
    if (k) buf += ',';
    buf += "{\"type\":\"Feature\",\"geometry\":";
    buf += geometries[k];
    buf += ",\"properties\":{";
    buf += props[k];
    buf += "}}";
    if (buf.size() >= (1u << 20)) {
      GRALVEN_TRY(file.write(buf));
      buf.clear();
    }
  }
  buf += "]}";
  GRALVEN_TRY(file.write(buf));
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return file.commit();
}

}  // namespace

namespace {

IoResult<shapefile::Shapes> read_document(std::string_view text, std::span<const Nodata> nodata) {
  // Bytes that are not UTF-8 are damaged content, not a failure of the file system.
  if (const std::size_t at = invalid_utf8(text); at != std::string_view::npos)
    return std::unexpected(bad("invalid UTF-8 at byte " + std::to_string(at)));
  // A member named twice keeps its last value, as GeoJSON readers do; the
  // key-order checks then refuse a root or a feature that writes its
  // "features" or "properties" twice.
  json::ParseOptions options;
  options.keep_last_duplicate = true;
  auto parsed = json::parse_tracked(text, options);
  if (!parsed) return std::unexpected(bad(located(parsed.error())));
  const Value& root = *parsed;
  GRALVEN_TRY(check_order(root, text));
  const Value& type = member(root, "type");
  const std::string root_type = type.is_string() ? type.as_string() : "";
  std::vector<const Value*> features;
  bool bare = false;
  if (root_type == "FeatureCollection") {
    GRALVEN_ASSIGN_OR_RETURN(auto items, array(member(root, "features")));
    for (const Value& f : items) features.push_back(&f);
  } else if (root_type == "Feature") {
    features.push_back(&root);
  } else {
    features.push_back(&root);
    bare = true;
  }
  // Column names in the order they first appear.
  std::vector<std::string> names;
  if (!bare) {
    std::vector<std::string_view> seen;
    for (const Value* f : features) {
      const Value& props = member(*f, "properties");
      if (!props.is_object()) continue;
      for (const std::string& key : props.keys())
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
          seen.push_back(key);
          names.push_back(key);
        }
    }
  }
  std::vector<std::optional<Shape>> shapes;
  shapes.reserve(features.size());
  for (const Value* f : features) {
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
  util::InterruptPoll poll(64);
  for (const std::string& name : names) {
    if (poll()) return std::unexpected(interrupted());
    std::vector<const Value*> values;
    values.reserve(features.size());
    for (const Value* f : features) values.push_back(&member(member(*f, "properties"), name));
    auto col = column(std::move(values), nodata);
    fields.push_back(arrow::field(name, col->type()));
    columns.push_back(std::move(col));
  }
  auto table = arrow::RecordBatch::Make(arrow::schema(fields),
                                        static_cast<std::int64_t>(features.size()), columns);
  const std::string crs = crs_of(root);
  const bool lines = std::any_of(shapes.begin(), shapes.end(), [](const auto& s) {
    return s && std::holds_alternative<std::vector<ShapePart>>(*s);
  });
  if (lines) {
    std::vector<Point3> vertices;
    std::vector<std::uint32_t> part_offsets{0}, feature_offsets{0};
    std::vector<std::uint8_t> closed;
    for (auto& s : shapes) {
      if (s) {
        auto* parts = std::get_if<std::vector<ShapePart>>(&*s);
        if (!parts) return std::unexpected(bad("points mixed with lines or polygons; split the file"));
        for (ShapePart& p : *parts) {
          if (vertices.size() + p.vertices.size() > 4294967295u)
            return std::unexpected(bad("too many points"));
          vertices.insert(vertices.end(), p.vertices.begin(), p.vertices.end());
          part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
          closed.push_back(p.closed ? 1 : 0);
        }
      }
      feature_offsets.push_back(static_cast<std::uint32_t>(part_offsets.size() - 1));
    }
    auto out = core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                       std::move(feature_offsets), std::move(closed), table);
    if (!out) return std::unexpected(Error(out.error()));
    out->set_crs(crs);
    return shapefile::Shapes(std::move(*out));
  }
  std::vector<Point3> points;
  std::vector<std::uint32_t> repeats(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (!shapes[i]) return std::unexpected(bad("feature " + std::to_string(i) + " has no geometry"));
    const auto& pts = std::get<std::vector<Point3>>(*shapes[i]);
    points.insert(points.end(), pts.begin(), pts.end());
    repeats[i] = static_cast<std::uint32_t>(pts.size());
  }
  GRALVEN_ASSIGN_OR_RETURN(auto attributes, shapefile::repeat_rows(table, repeats, bad));
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet set,
                           shapefile::checked_points(std::move(points), std::move(attributes), bad));
  set.set_crs(crs);
  return shapefile::Shapes(std::move(set));
}

}  // namespace

IoResult<shapefile::Shapes> read_geojson(std::filesystem::path path, std::span<const Nodata> nodata) {
  GRALVEN_ASSIGN_OR_RETURN(const std::string text, read_file(path));
  return parse_geojson(text, nodata);
}

IoResult<shapefile::Shapes> parse_geojson(std::string_view text, std::span<const Nodata> nodata) {
  try {
    return read_document(text, nodata);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::os(ENOMEM));
  }
}

IoResult<void> write_geojson(std::filesystem::path path, const core::PointSet& input) {
  std::optional<core::PointSet> converted;
  if (input.crs()) {
    auto c = input.to_crs("EPSG:4326");
    if (!c) return std::unexpected(Error(c.error()));
    converted = std::move(*c);
  }
  const core::PointSet& points = converted ? *converted : input;
  std::vector<std::string> geometries;
  geometries.reserve(points.size());
  util::InterruptPoll poll;
  for (const Point3& p : points.coords()) {
    if (poll()) return std::unexpected(interrupted());
    geometries.push_back(point_geometry(p));
  }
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
    GRALVEN_ASSIGN_OR_RETURN(std::string g, feature_geometry(lines, f));
    geometries.push_back(std::move(g));
  }
  return write(path, geometries, *lines.attributes());
}

}  // namespace gralven::io::geojson
