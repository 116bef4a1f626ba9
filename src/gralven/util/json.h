// Strict JSON reading into typed records and ordered, compact JSON writing,
// with the system's own error texts and number forms.
//
// Reading: `parse` turns a text into a `Value` tree (a key repeated in any
// object is refused). Typed readers take a `const Value&` and return
// `Expected<T>`; a record reads from an object (by key, unknown keys skipped)
// or from an array (by position). Error messages never name a position;
// errors of `parse` and `read_text` (which reads straight from a text) carry
// the line and column where they were found as separate fields.
//
// Writing: `Writer` appends compact JSON ({"a":1,"b":[1.0,null]}), members
// in call order, floats in the shortest JSON float form.
//
// A record's own reader and writer, in the style every domain follows:
//
//   struct Structure { Model model; double sill = 0; double range = 0; };
//
//   // Found by argument-dependent lookup from json::write / json::read.
//   void write_json(json::Writer& w, const Structure& s) {
//     w.begin_object().field("model", s.model).field("sill", s.sill)
//      .field("range", s.range).end_object();
//   }
//   json::Expected<void> read_json(const json::Value& v, Structure& s) {
//     return json::record(v, "Structure")
//         .required("model", s.model)     // any type json::read knows
//         .required("sill", s.sill)
//         .required("range", s.range)
//         .read();
//   }
//
//   json::Writer w; json::write(w, s); w.text();        // {"model":...}
//   auto doc = json::parse(text);                        // Expected<Value>
//   auto s2 = json::read<Structure>(*doc);               // Expected<Structure>
//
// Field kinds of `record`: `required` (absent: "missing field `x`"),
// `optional` (absent key keeps the current value; the array form still needs
// the element), `defaulted` (absent key or missing trailing element keeps the
// current value). A custom reader per field may be given as a callable
// `Expected<void>(const Value&)`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gralven::util::json {

class Value;

// A reading or parsing failure. The display text is the description alone;
// the position, when known, is kept apart (`line`, `column`).
class JsonError {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit JsonError(std::string description, std::size_t offset = npos)
      : description_(std::move(description)), offset_(offset) {}

  // The full display text.
  std::string message() const;
  const std::string& description() const { return description_; }
  // Line and column (1-based line; column = bytes before the point on its
  // line), once resolved against a text; 0 when unknown.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // Byte offset in the source text where the error was found, or npos.
  std::size_t offset() const { return offset_; }

  // Fixes the position from the source text (no effect without an offset).
  JsonError& locate(std::string_view text);
  // Drops any position, as reading from an in-memory value does.
  JsonError& without_position();

  friend bool operator==(const JsonError& a, const JsonError& b) {
    return a.message() == b.message();
  }

 private:
  std::string description_;
  std::size_t offset_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Expected = std::expected<T, JsonError>;

// ---- the parsed value ------------------------------------------------------

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value signed_integer(std::int64_t i);  // negative ones stay Signed
  static Value number(double x);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  // Members in the given order; a repeated key is refused.
  static Expected<Value> object(std::vector<std::pair<std::string, Value>> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const {
    return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float;
  }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_signed() const { return signed_; }
  double as_float() const { return float_; }
  // Any number as a double (integers beyond 2^53 round).
  double as_double() const;
  const std::string& as_string() const { return string_; }

  // Array elements, or an object's values in document order.
  std::span<const Value> items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  const Value& operator[](std::size_t i) const { return items_[i]; }

  // Object members in document order.
  std::span<const std::string> keys() const;
  // Member indices in ascending byte order of their keys.
  std::span<const std::uint32_t> sorted() const;
  const Value* find(std::string_view key) const;
  // The object without the named members (absent names are ignored).
  Value without(std::initializer_list<std::string_view> names) const;

  // Compact JSON of the value, object members in ascending key order (the
  // order in which a parsed value holds them).
  std::string compact() const;

  // Byte offsets of the value in its source text (npos when built in memory).
  std::size_t begin_offset() const { return begin_; }
  std::size_t end_offset() const { return end_; }

 private:
  friend class Parser;
  struct ObjectKeys {
    std::vector<std::string> keys;       // document order
    std::vector<std::uint32_t> sorted;   // member indices by ascending key
    std::vector<std::size_t> key_ends;   // offset past each key's closing quote
  };
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool positions_ = false;  // set on every node of a tracked parse
  union {
    std::uint64_t unsigned_ = 0;
    std::int64_t signed_;
    double float_;
  };
  std::string string_;
  std::vector<Value> items_;
  std::shared_ptr<const ObjectKeys> object_;
  std::size_t begin_ = JsonError::npos;
  std::size_t end_ = JsonError::npos;

 public:
  // Whether errors about this value should carry its position.
  bool tracks_position() const { return positions_; }
  // The offset just past a member's key (npos when unknown).
  std::size_t key_end(std::size_t member) const;
};

// Nesting deeper than this is refused ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

// Whether a JSON number token that does not fit a double is too large (else
// it is too small to be told from zero): the decimal magnitude of its first
// significant digit decides. `exponent_start` is the index of the exponent's
// first digit, or npos.
bool number_overflows(std::string_view token, std::size_t exponent_start);

// Parses one JSON value; only white space may follow it. Syntax errors and
// repeated keys carry their position.
Expected<Value> parse(std::string_view text);

// ---- error texts -----------------------------------------------------------

// What a value is, as error texts name it: "null", "boolean `true`",
// "integer `3`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// Each of these places the error at `at` (its end for scalars, its start for
// arrays and objects) when `at` tracks positions.
JsonError invalid_type(const Value& at, std::string_view expected);
JsonError invalid_type(std::string_view found, const Value& at, std::string_view expected);
JsonError invalid_value(const Value& at, std::string_view expected);
JsonError invalid_value(std::string_view found, const Value& at, std::string_view expected);
JsonError invalid_length(std::size_t length, const Value& at, std::string_view expected);
// A record's array that holds more elements than the record.
JsonError too_long(const Value& array);
JsonError missing_field(std::string_view key, const Value& object);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                          const Value& at);
JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected,
                        const Value& at);
// Any other text, placed after `at`.
JsonError custom(std::string description, const Value& at);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---- the writer ------------------------------------------------------------

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  // Finite values in the JSON float form; NaN and the infinities as null.
  Writer& number(double x);
  // Finite values as numbers; NaN and the infinities as "NaN", "inf", "-inf".
  Writer& nonfinite_number(double x);
  Writer& string(std::string_view s);
  // Already-formed JSON, inserted as one value.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  template <class T>
  Writer& field(std::string_view k, const T& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string: ", \ and control characters escaped, other
// text as UTF-8.
void append_string(std::string& out, std::string_view s);

// ---- generic writing -------------------------------------------------------

template <class T>
void write(Writer& w, const T& v);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::is_pair<T>::value) {
    w.begin_array();
    write(w, v.first);
    write(w, v.second);
    w.end_array();
  } else if constexpr (detail::is_vector<T>::value || detail::is_std_array<T>::value) {
    w.begin_array();
    for (const auto& item : v) write(w, item);
    w.end_array();
  } else {
    write_json(w, v);  // the type's own writer, found by argument-dependent lookup
  }
}

template <class T>
Writer& Writer::field(std::string_view k, const T& v) {
  key(k);
  write(*this, v);
  return *this;
}

// Compact JSON text of a value of any writable type.
template <class T>
std::string to_text(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// ---- generic reading -------------------------------------------------------

// Number readers with the expectation text of their type ("u64", "usize",
// "u32", "u8", "i64", "i32", "f64", "f32").
Expected<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max,
                                      std::string_view expected);
Expected<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                   std::string_view expected);
Expected<double> read_f64(const Value& v);
Expected<float> read_f32(const Value& v);
Expected<bool> read_bool(const Value& v);
Expected<std::string> read_string(const Value& v);

// A count ("usize" in messages, where u64 would be shown for uint64_t).
struct Usize {
  std::size_t& out;
};
inline Usize usize(std::size_t& out) { return {out}; }

template <class T>
Expected<void> read(const Value& v, T& out);

namespace detail {

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return "usize";
  else return "isize";
}

std::string array_of_length(std::size_t n);  // "an array of length 3"
std::string tuple_of_size(std::size_t n);    // "a tuple of size 2"

}  // namespace detail

template <class T>
Expected<void> read(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto r = read_bool(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
  } else if constexpr (std::is_same_v<T, double>) {
    auto r = read_f64(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
  } else if constexpr (std::is_same_v<T, float>) {
    auto r = read_f32(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::int_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, Usize>) {
    auto r = read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize");
    if (!r) return std::unexpected(std::move(r).error());
    out.out = static_cast<std::size_t>(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = read_string(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      auto r = read(v, inner);
      if (!r) return r;
      out = std::move(inner);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T items;
    items.reserve(v.size());
    for (const Value& item : v.items()) {
      typename T::value_type x{};
      auto r = read(item, x);
      if (!r) return r;
      items.push_back(std::move(x));
    }
    out = std::move(items);
  } else if constexpr (detail::is_std_array<T>::value || detail::is_pair<T>::value) {
    constexpr std::size_t n = detail::is_pair<T>::value ? 2 : std::tuple_size_v<T>;
    const std::string expected =
        detail::is_pair<T>::value ? detail::tuple_of_size(n) : detail::array_of_length(n);
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected));
    T items{};
    const auto read_at = [&](std::size_t i, auto& slot) -> Expected<void> {
      if (i >= v.size()) return std::unexpected(invalid_length(v.size(), v, expected));
      return read(v[i], slot);
    };
    if constexpr (detail::is_pair<T>::value) {
      if (auto r = read_at(0, items.first); !r) return r;
      if (auto r = read_at(1, items.second); !r) return r;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (auto r = read_at(i, items[i]); !r) return r;
    }
    if (v.size() > n) return std::unexpected(too_long(v));
    out = std::move(items);
  } else {
    return read_json(v, out);  // the type's own reader, found by argument-dependent lookup
  }
  return {};
}

template <class T>
Expected<T> read(const Value& v) {
  T out{};
  auto r = read(v, out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// Parses `text` and reads a `T` from it, every error with its position.
template <class T>
Expected<T> read_text(std::string_view text);

// ---- records ---------------------------------------------------------------

// Reads a record from an object (by key) or from an array (by position, in
// field order). See the file comment for the field kinds.
class RecordReader {
 public:
  using FieldFn = std::function<Expected<void>(const Value&)>;
  enum class Absent : std::uint8_t { Required, Optional, Defaulted };

  RecordReader(const Value& v, std::string name) : value_(v), name_(std::move(name)) {}

  // `out` is a variable, or a reader handle such as `json::usize(x)`.
  template <class T>
  RecordReader& required(std::string_view key, T&& out) {
    return add(key, Absent::Required, bind(std::forward<T>(out)));
  }
  template <class T>
  RecordReader& optional(std::string_view key, T&& out) {
    return add(key, Absent::Optional, bind(std::forward<T>(out)));
  }
  template <class T>
  RecordReader& defaulted(std::string_view key, T&& out) {
    return add(key, Absent::Defaulted, bind(std::forward<T>(out)));
  }
  // With a reader of its own.
  RecordReader& field(std::string_view key, Absent absent, FieldFn fn) {
    return add(key, absent, std::move(fn));
  }
  // Refuse keys that name no field ("unknown field `x`, expected ...").
  RecordReader& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }
  // Refuse the array form ("invalid type: sequence, expected struct X").
  RecordReader& object_only() {
    object_only_ = true;
    return *this;
  }

  // Object form: members in ascending key order (document order when the
  // value tracks positions), the first value error ends the read; then the
  // first absent required field in field order. Array form: elements in
  // field order; a shorter array keeps defaulted trailing fields and fails
  // at the first other one; a longer array fails.
  Expected<void> read() const;

 private:
  struct Field {
    std::string key;
    Absent absent;
    FieldFn fn;
  };
  template <class T>
  static FieldFn bind(T&& out) {
    if constexpr (std::is_lvalue_reference_v<T>) {
      return [&out](const Value& v) { return json::read(v, out); };
    } else {
      return [o = std::move(out)](const Value& v) mutable { return json::read(v, o); };
    }
  }
  RecordReader& add(std::string_view key, Absent absent, FieldFn fn) {
    fields_.push_back({std::string(key), absent, std::move(fn)});
    return *this;
  }
  const Value& value_;
  std::string name_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool object_only_ = false;
};

inline RecordReader record(const Value& v, std::string name) {
  return RecordReader(v, std::move(name));
}

// ---- enumerations ----------------------------------------------------------

// An externally tagged variant: a string naming it, or an object with exactly
// one key naming it and holding its payload.
struct Tagged {
  std::size_t index = 0;           // position of the name in the list given
  const Value* payload = nullptr;  // nullptr when given as a bare string
};

// Errors: "invalid type: X, expected string or map", "invalid value: map,
// expected map with a single key", "unknown variant `x`, expected ...".
Expected<Tagged> read_tagged(const Value& v, std::span<const std::string_view> names);

// A variant without payload given by its name ("unknown variant ..." for
// other names). An object {"Name": null} is accepted too.
Expected<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// Parses with every node tracking its position, for readers that report
// positions like `read_text`.
Expected<Value> parse_tracked(std::string_view text);

// Reading outside formats that allow repeated keys (GeoJSON properties).
struct ParseOptions {
  // A repeated key keeps its last value, at the place where the key first
  // stood, instead of failing with "duplicate field `x`".
  bool keep_last_duplicate = false;
};
Expected<Value> parse_tracked(std::string_view text, const ParseOptions& options);
// Whether parse_tracked would read the text, with its error when not, without
// building the value: for large texts whose reading may be refused.
Expected<void> check_syntax(std::string_view text, const ParseOptions& options);

template <class T>
Expected<T> read_text(std::string_view text) {
  auto parsed = parse_tracked(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto r = read<T>(*parsed);
  if (!r) {
    auto e = std::move(r).error();
    e.locate(text);
    return std::unexpected(std::move(e));
  }
  return r;
}

}  // namespace gralven::util::json
