// JSON forms of the search record and its parts.
#include <array>
#include <string_view>

#include "gralven/core/nonfinite.h"
#include "gralven/estimation/search.h"

namespace gralven::estimation {

namespace json = util::json;
namespace nonfinite = core::nonfinite;

namespace {

// Positions matter here: the HighGradeMode writer picks index 1 for Clamp and 0 for anything else,
// and its reader maps index 1 back to Clamp. Reordering the names would swap the modes in data
// already saved.
constexpr std::array<std::string_view, 2> kModes = {"drop", "clamp"};
// Used for reading only, where index 0 selects the single-distance form. write_soft spells the
// same names out itself, so a renamed tag has to change in both places.
constexpr std::array<std::string_view, 2> kSoft = {"all", "pairs"};
// Index 0 is the slope and 1 the efficiency, for the writer and the reader of Calibration alike.
constexpr std::array<std::string_view, 2> kCalibration = {"slope", "efficiency"};

// A float field that may hold NaN or an infinity.
void write_float(json::Writer& w, std::string_view key, double x) {
  // JSON numbers have no form for NaN or an infinity, so the value goes through nonfinite. A field
  // written here has to be read back with nonfinite::field or nonfinite::deserialize.
  w.key(key);
  nonfinite::serialize(x, w);
}

// An empty optional leaves its key out altogether instead of writing null, so the matching reader
// must accept a missing key.
template <class T>
void write_present(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.field(key, *v);
}

// Adds members to an object the caller has already opened and does not close it. The order of the
// calls is the order of the keys in the output.
void write_fields(json::Writer& w, const Search& s, bool with_soft) {
  w.field("min_samples", s.min_samples).field("max_samples", s.max_samples);
  write_float(w, "radius", s.radius);
  w.field("max_per_hole", s.max_per_hole).field("octant", s.octant);
  write_present(w, "sectors", s.sectors);
  // Unlike the optional members around them, these go through field whatever they hold.
  w.field("anisotropy", s.anisotropy).field("high_grade", s.high_grade);
  if (with_soft) write_present(w, "soft", s.soft);
  write_present(w, "calibration", s.calibration);
  write_present(w, "max_per_octant", s.max_per_octant);
  write_present(w, "min_sectors", s.min_sectors);
  write_present(w, "max_empty_sectors", s.max_empty_sectors);
  write_present(w, "min_holes", s.min_holes);
}

// The payload of an alternative that holds a value; a bare name has none.
json::Expected<const json::Value*> payload_of(const json::Value& v, const json::Tagged& t) {
  // A tag given as a bare name, such as "slope" with no value beside it, ends up here and becomes
  // a type error, since the callers need a value to read.
  if (t.payload == nullptr)
    return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  return t.payload;
}

template <class L>
void write_pair(json::Writer& w, const SoftPair<L>& p) {
  w.begin_object().field("target", p.target).field("sample", p.sample);
  write_float(w, "distance", p.distance);
  w.end_object();
}

// Reads into a local pair and moves it to out only on success, so a failed read leaves the
// caller's value as it was.
template <class L>
json::Expected<void> read_pair(const json::Value& v, SoftPair<L>& out) {
  SoftPair<L> p;
  auto r = json::record(v, "SoftPair")
               .required("target", p.target)
               .required("sample", p.sample)
               .required("distance", nonfinite::field(p.distance))
               .read();
  if (!r) return r;
  out = std::move(p);
  return {};
}

// Writes an object with one member whose key tells the form: a common distance of 5 goes under
// "all", a list of pairs goes as an array under "pairs".
template <class L>
void write_soft(json::Writer& w, const Soft<L>& s) {
  w.begin_object();
  if (s.is_all()) {
    write_float(w, "all", s.all_distance());
  } else {
    w.key("pairs").begin_array();
    for (const auto& p : s.pair_list()) write_pair(w, p);
    w.end_array();
  }
  w.end_object();
}

template <class L>
json::Expected<void> read_soft(const json::Value& v, Soft<L>& out) {
  auto tagged = json::read_tagged(v, kSoft);
  // The error is rewrapped because the tagged result and the return value are Expected of
  // different types.
  if (!tagged) return std::unexpected(std::move(tagged).error());
  auto payload = payload_of(v, *tagged);
  if (!payload) return std::unexpected(std::move(payload).error());
  // The index is the tag's position in kSoft, so 0 is "all" and what falls through below is
  // "pairs".
  if (tagged->index == 0) {
    auto d = nonfinite::deserialize<double>(**payload);
    if (!d) return std::unexpected(std::move(d).error());
    out = Soft<L>::all(*d);
    return {};
  }
  // The whole list is read before out is assigned, so one bad pair leaves out unchanged.
  typename Soft<L>::Pairs pairs;
  if (auto r = json::read(**payload, pairs); !r) return r;
  out = Soft<L>::pairs(std::move(pairs));
  return {};
}

}  // namespace

// ---- Search ----------------------------------------------------------------------

void write_json(json::Writer& w, const Search& s) {
  w.begin_object();
  write_fields(w, s, true);
  w.end_object();
}

// The caller must have an object open, as neither brace is written here. The soft member is left
// out, which matches read_search_fields ignoring it.
void write_search_fields(json::Writer& w, const Search& s) { write_fields(w, s, false); }

// Members that write_fields may omit are defaulted here, so a missing key is not an error for
// them. This reads the form only; the rules of Search::check are applied by read_search_fields.
json::Expected<void> read_json(const json::Value& v, Search& out) {
  Search s;
  auto r = json::record(v, "Search")
               .required("min_samples", s.min_samples)
               .required("max_samples", s.max_samples)
               .required("radius", nonfinite::field(s.radius))
               .optional("max_per_hole", s.max_per_hole)
               .required("octant", s.octant)
               .defaulted("sectors", s.sectors)
               .defaulted("anisotropy", s.anisotropy)
               .defaulted("high_grade", s.high_grade)
               .defaulted("soft", s.soft)
               .defaulted("calibration", s.calibration)
               .defaulted("max_per_octant", s.max_per_octant)
               .defaulted("min_sectors", s.min_sectors)
               .defaulted("max_empty_sectors", s.max_empty_sectors)
               .defaulted("min_holes", s.min_holes)
               .read();
  if (!r) return r;
  out = std::move(s);
  return {};
}

json::Expected<Search> read_search_fields(const json::Value& object) {
  // Dropping "soft" first means its content can neither fail this read nor reach the result. A
  // value that is not an object is passed on whole, so that the record reader reports the type
  // error.
  auto s = object.is_object() ? json::read<Search>(object.without({"soft"})) : json::read<Search>(object);
  if (!s) return s;
  // A saved pass meets the constructor's rules: a radius of -5 would make every estimate NaN.
  if (auto ok = s->check(); !ok) return std::unexpected(json::custom(ok.error().message(), object));
  return s;
}

// ---- HighGrade -------------------------------------------------------------------

void write_json(json::Writer& w, HighGradeMode m) {
  w.string(kModes[m == HighGradeMode::Clamp ? 1 : 0]);
}

json::Expected<void> read_json(const json::Value& v, HighGradeMode& m) {
  auto i = json::read_unit_variant(v, kModes);
  if (!i) return std::unexpected(std::move(i).error());
  m = *i == 1 ? HighGradeMode::Clamp : HighGradeMode::Drop;
  return {};
}

void write_json(json::Writer& w, const HighGrade& h) {
  w.begin_object();
  write_float(w, "threshold", h.threshold);
  write_float(w, "radius", h.radius);
  write_present(w, "anisotropy", h.anisotropy);
  w.field("mode", h.mode).end_object();
}

json::Expected<void> read_json(const json::Value& v, HighGrade& out) {
  HighGrade h;
  auto r = json::record(v, "HighGrade")
               .required("threshold", nonfinite::field(h.threshold))
               .required("radius", nonfinite::field(h.radius))
               .defaulted("anisotropy", h.anisotropy)
               .field("mode", json::RecordReader::Absent::Defaulted,
                      [&h](const json::Value& m) -> json::Expected<void> {
                        // Null has to be caught before the mode reader, which expects one of the
                        // names in kModes.
                        if (m.is_null()) {  // like a missing key
                          h.mode = HighGradeMode::Drop;
                          return {};
                        }
                        return read_json(m, h.mode);
                      })
               .read();
  if (!r) return r;
  out = std::move(h);
  return {};
}

// ---- PlaneSectors ----------------------------------------------------------------

void write_json(json::Writer& w, const PlaneSectors& p) {
  // Both keys are written every time, and the reader requires both: 8 sectors of at most 2 give a
  // count of 8 and a max_per_sector of 2.
  w.begin_object().field("count", p.count).field("max_per_sector", p.max_per_sector).end_object();
}

json::Expected<void> read_json(const json::Value& v, PlaneSectors& out) {
  PlaneSectors p;
  auto r = json::record(v, "PlaneSectors")
               .required("count", p.count)
               .required("max_per_sector", p.max_per_sector)
               .read();
  if (!r) return r;
  out = p;
  return {};
}

// ---- Calibration -----------------------------------------------------------------

void write_json(json::Writer& w, const Calibration& c) {
  w.begin_object();
  // The kind is stored as the key itself, so a slope of 0.9 becomes one member "slope" holding
  // 0.9.
  write_float(w, kCalibration[c.kind == Calibration::Kind::Efficiency ? 1 : 0], c.value);
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, Calibration& out) {
  auto tagged = json::read_tagged(v, kCalibration);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  auto payload = payload_of(v, *tagged);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto x = nonfinite::deserialize<double>(**payload);
  if (!x) return std::unexpected(std::move(x).error());
  // The tag chooses the factory, so kind and value are set together.
  out = tagged->index == 1 ? Calibration::efficiency(*x) : Calibration::slope(*x);
  return {};
}

// ---- soft boundaries -------------------------------------------------------------

void write_json(json::Writer& w, const SoftPair<std::uint32_t>& p) { write_pair(w, p); }
// The templates above are local to this file, so these plain overloads are what other code can
// call. A further label type needs its own set, for the pair and for Soft.
json::Expected<void> read_json(const json::Value& v, SoftPair<std::uint32_t>& p) {
  return read_pair(v, p);
}
void write_json(json::Writer& w, const SoftPair<json::Value>& p) { write_pair(w, p); }
json::Expected<void> read_json(const json::Value& v, SoftPair<json::Value>& p) {
  return read_pair(v, p);
}
void write_json(json::Writer& w, const Soft<std::uint32_t>& s) { write_soft(w, s); }
json::Expected<void> read_json(const json::Value& v, Soft<std::uint32_t>& s) {
  return read_soft(v, s);
}
void write_json(json::Writer& w, const Soft<json::Value>& s) { write_soft(w, s); }
json::Expected<void> read_json(const json::Value& v, Soft<json::Value>& s) {
  return read_soft(v, s);
}

}  // namespace gralven::estimation
