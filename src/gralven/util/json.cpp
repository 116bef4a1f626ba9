/*
 * Reads, holds and writes JSON, and turns parsed values into typed data with precise error texts.
 * A recursive-descent Parser walks the text once and fills a tree of Value nodes, noting byte
 * offsets as it goes; errors carry such an offset until locate() turns it into line and column.
 * The typed readers, RecordReader and read_tagged then take values out of that tree and, when the
 * tree tracks positions, reuse its offsets to point at the faulty place. Output comes either from
 * compact(), which sorts object keys, or from Writer, which appends in call order and places
 * commas itself.
 */
#include "gralven/util/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "gralven/util/interrupt.h"
#include "gralven/util/text.h"

namespace gralven::util::json {

// ---- JsonError ---------------------------------------------------------------

std::string JsonError::message() const { return description_; }

JsonError& JsonError::locate(std::string_view text) {
  // An error made without a place, such as one about a value built in code, keeps whatever line
  // and column it already has.
  if (offset_ == npos) return *this;
  const std::size_t end = std::min(offset_, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  line_ = line;
  column_ = end - line_start;
  return *this;
}

// Resetting the offset to npos as well makes a later locate() leave the error without a place.
JsonError& JsonError::without_position() {
  line_ = 0;
  column_ = 0;
  offset_ = npos;
  return *this;
}

// ---- Value -------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.unsigned_ = u;
  return v;
}

// Non-negative input is stored as Unsigned, as the parser does, so a Signed value is negative
// wherever it comes from: 5 becomes Unsigned 5 and -5 stays Signed. read_unsigned() relies on this
// when it refuses Signed without looking at the number.
Value Value::signed_integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Signed;
  v.signed_ = i;
  return v;
}

Value Value::number(double x) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = x;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

namespace {

// Returns member indices in key order and leaves the keys where they are, so members keep their
// original order next to it. Keys "b", "a" give 1, 0. find() searches this list by bisection, so
// it has to be rebuilt whenever the keys change.
std::vector<std::uint32_t> sort_keys(const std::vector<std::string>& keys) {
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

std::string duplicate_text(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

}  // namespace

// Builds an object from code and fails on the first repeated key. The error has no position
// because there is no text behind it, and key_ends stays empty, which key_end() answers with npos.
Expected<Value> Value::object(std::vector<std::pair<std::string, Value>> members) {
  auto keys = std::make_shared<ObjectKeys>();
  Value v;
  v.kind_ = Kind::Object;
  std::unordered_set<std::string> seen;
  for (auto& [key, value] : members) {
    // The set takes its own copy of the key, so the key can be moved out on the next line and
    // later duplicates are still found.
    if (!seen.insert(key).second) return std::unexpected(JsonError(duplicate_text(key)));
    keys->keys.push_back(std::move(key));
    v.items_.push_back(std::move(value));
  }
  keys->sorted = sort_keys(keys->keys);
  v.object_ = std::move(keys);
  return v;
}

// Widens any of the three number kinds. Integers beyond 2^53 may be rounded, and a value that is
// no number yields NaN instead of an error, so callers check the kind first.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Float: return float_;
    default: return std::nan("");
  }
}

std::span<const std::string> Value::keys() const {
  if (!object_) return {};
  return object_->keys;
}

std::span<const std::uint32_t> Value::sorted() const {
  if (!object_) return {};
  return object_->sorted;
}

// Gives the offset just past the closing quote of the member's key, or npos when the object was
// not parsed from text or the index is out of range.
std::size_t Value::key_end(std::size_t member) const {
  if (!object_ || member >= object_->key_ends.size()) return JsonError::npos;
  return object_->key_ends[member];
}

// Bisects the sorted index list. Because keys are unique, the first entry not below the key is
// either the match or proof that there is none. The pointer refers into this value's own items and
// lasts only as long as they stay in place.
const Value* Value::find(std::string_view key) const {
  if (!object_) return nullptr;
  const auto& keys = object_->keys;
  const auto& order = object_->sorted;
  const auto it = std::lower_bound(order.begin(), order.end(), key,
                                   [&](std::uint32_t i, std::string_view k) { return keys[i] < k; });
  if (it == order.end() || keys[*it] != key) return nullptr;
  return &items_[*it];
}

// Copies the object minus the named members; names that do not occur are ignored, and a value that
// is no object comes back as it is. The copy keeps the source offsets, so errors about it still
// point into the original text.
Value Value::without(std::initializer_list<std::string_view> names) const {
  if (!object_) return *this;
  Value v;
  v.kind_ = Kind::Object;
  v.positions_ = positions_;
  v.begin_ = begin_;
  v.end_ = end_;
  // The key table is held through a shared pointer, so the result gets a table of its own instead
  // of having the existing one edited.
  auto keys = std::make_shared<ObjectKeys>();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::string& k = object_->keys[i];
    if (std::find(names.begin(), names.end(), std::string_view(k)) != names.end()) continue;
    keys->keys.push_back(k);
    if (i < object_->key_ends.size()) keys->key_ends.push_back(object_->key_ends[i]);
    v.items_.push_back(items_[i]);
  }
  // key_ends must run parallel to the keys or be empty. If some kept member had no recorded end,
  // the offsets would no longer match by index, so all of them are dropped.
  if (keys->key_ends.size() != keys->keys.size()) keys->key_ends.clear();
  keys->sorted = sort_keys(keys->keys);
  v.object_ = std::move(keys);
  return v;
}

namespace {

// Appends the value without any spaces, recursing into arrays and objects, so the depth of the
// tree is the depth of the call stack.
void append_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Unsigned: out += std::to_string(v.as_unsigned()); return;
    case Value::Kind::Signed: out += std::to_string(v.as_signed()); return;
    case Value::Kind::Float:
      // JSON has no way to write infinity or NaN as a number, so they come out as null and do not
      // survive a round trip.
      if (std::isfinite(v.as_float())) {
        append_json_number(out, v.as_float());
      } else {
        out += "null";
      }
      return;
    case Value::Kind::String: append_string(out, v.as_string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Members go out in key order, not in stored order, so two objects with the same members
      // give the same text: {"b":1,"a":2} is written as {"a":2,"b":1}.
      for (const std::uint32_t i : v.sorted()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, v.keys()[i]);
        out.push_back(':');
        append_compact(out, v[i]);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string Value::compact() const {
  std::string out;
  append_compact(out, *this);
  return out;
}

// Whether an out-of-range number is too large (else it is too small):
// the decimal magnitude of its first significant digit decides.
bool number_overflows(std::string_view token, std::size_t exponent_start) {
  // The value lies in [10^(m-1), 10^m) with m from the first significant
  // digit: its count of integer digits, or minus the zeros after the point.
  const std::size_t mantissa_end = exponent_start == std::string_view::npos
                                       ? token.size()
                                       : token.find_first_of("eE");
  // The exponent is cut off first so that its digits cannot be taken for the first significant
  // digit.
  const std::string_view mantissa = token.substr(0, mantissa_end);
  // Without a point, the end of the mantissa serves as its position, so the digit count below
  // works for integers too.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long m = 0;
  bool found = false;
  for (std::size_t k = 0; k < mantissa.size() && !found; ++k) {
    const char c = mantissa[k];
    if (c < '1' || c > '9') continue;
    found = true;
    // For "1e400" the digit is at 0 and the point at 1, so m is 1 and the sum 401 means too large.
    // For "0.001e-400" the digit is at 4 and the point at 1, so m is -2 and the sum -402 means too
    // small.
    m = k < point ? static_cast<long long>(point - k) : -static_cast<long long>(k - point - 1);
  }
  long long exponent = 0;
  if (exponent_start != std::string_view::npos) {
    // The running exponent is capped at a billion on each step, so an exponent with very many
    // digits cannot overflow the long long.
    for (std::size_t k = exponent_start; k < token.size(); ++k)
      exponent = std::min<long long>(exponent * 10 + (token[k] - '0'), 1'000'000'000LL);
    // The character before the first exponent digit is either the sign or the e itself, so a minus
    // there is the exponent's own.
    if (token[exponent_start - 1] == '-') exponent = -exponent;
  }
  // A mantissa of zeros alone has no significant digit and never counts as too large.
  return found && m + exponent > 0;
}

// ---- Parser ------------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view text, bool track, const ParseOptions* options = nullptr)
      : s_(text), track_(track), options_(options) {}

  // Reads the text as run() does, with the same errors, but keeps no array
  // item or object member: nothing large is built, so nothing large is freed
  // when the text is refused or the reading is interrupted.
  Expected<void> check() {
    // The flag is not reset, so a parser that has been used for checking cannot build a tree
    // afterwards; each entry point below makes its own parser.
    discard_ = true;
    auto r = run();
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  // Reads exactly one value and then allows only white space up to the end of the text. Errors
  // from the whole descent pass through fail() here, so line and column are worked out once.
  Expected<Value> run() {
    Value v;
    if (auto r = value(v, 0); !r) return fail(std::move(r).error());
    skip_space();
    if (i_ < s_.size()) return fail(peek_error("trailing characters"));
    return v;
  }

 private:
  using Status = Expected<void>;

  std::unexpected<JsonError> fail(JsonError e) {
    e.locate(s_);
    return std::unexpected(std::move(e));
  }
  // Positions follow the convention of the errors: a peeked character is
  // counted in the column, a consumed one is before it.
  JsonError peek_error(std::string_view what) const {
    // Counts the character at i_ as read, which makes the column point at it: in {"a" 1} the
    // missing colon is noticed at index 5 and reported at column 6. At the end of the text the
    // offset stays at the text's length.
    return JsonError(std::string(what), std::min(i_ + 1, s_.size()));
  }
  JsonError here_error(std::string_view what) const { return JsonError(std::string(what), i_); }

  void skip_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // Reads one value of any kind, starting with the white space before it, and leaves i_ just past
  // it. The depth is the number of arrays and objects already open around it.
  Status value(Value& v, std::size_t depth) {
    // Large documents (GeoJSON files that the fast reader hands over) take
    // seconds: look at the interrupt flag every so many values.
    if (poll_()) return std::unexpected(peek_error("interrupted"));
    skip_space();
    if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    v.positions_ = track_;
    // Both offsets are stored whether or not positions are tracked; positions_ tells later code if
    // they may be used for errors.
    v.begin_ = i_;
    Status r;
    switch (s_[i_]) {
      // No kind is set for null, so v has to come in newly constructed, as run(), array() and
      // object() hand it over.
      case 'n': r = literal("null"); break;
      case 't':
        r = literal("true");
        v.kind_ = Value::Kind::Bool;
        v.bool_ = true;
        break;
      case 'f':
        r = literal("false");
        v.kind_ = Value::Kind::Bool;
        v.bool_ = false;
        break;
      case '"':
        // string() expects the opening quote to be consumed already, both here and for object
        // keys.
        ++i_;
        v.kind_ = Value::Kind::String;
        r = string(v.string_);
        break;
      case '[': r = array(v, depth + 1); break;
      case '{': r = object(v, depth + 1); break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          r = number(v);
        } else {
          return std::unexpected(peek_error("expected value"));
        }
    }
    // On failure the value is left half filled, with its end not set; callers pass the error up
    // and drop it.
    if (!r) return r;
    v.end_ = i_;
    return {};
  }

  // The caller has matched the first letter, so comparison starts at the second. The differing
  // character is consumed before the error is made, which puts the position just after it: "nul1"
  // fails at column 4.
  Status literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return std::unexpected(here_error("EOF while parsing a value"));
      const char c = s_[i_++];
      if (c != word[k]) return std::unexpected(here_error("expected ident"));
    }
    return {};
  }

  // First walks the token by the JSON grammar, then converts it. Plain integers go to Unsigned or
  // Signed if they fit; everything with a point or exponent, and integers too big for 64 bits,
  // becomes Float.
  Status number(Value& v) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(here_error("EOF while parsing a value"));
    const char first = s_[i_++];
    // A leading zero must be the whole integer part: 01 is refused at the 1, while 0, 0.5 and 0e3
    // go on.
    if (first == '0') {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        return std::unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return std::unexpected(here_error("invalid number"));
    }
    // Marks the end of the integer digits, so the conversion below can leave out a minus sign and
    // see digits only.
    const std::size_t integer_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
      if (s_[i_] < '0' || s_[i_] > '9') return std::unexpected(peek_error("invalid number"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    // Holds the index of the first exponent digit, after any sign, or npos when there is no
    // exponent; number_overflows() needs it in the same sense.
    std::size_t exponent_start = std::string_view::npos;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      exponent_start = i_;
      if (i_ >= s_.size()) return std::unexpected(here_error("EOF while parsing a value"));
      const char c = s_[i_++];
      if (c < '0' || c > '9') return std::unexpected(here_error("invalid number"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (!is_float) {
      // The sign is left out because the digits are read as unsigned, which lets one conversion
      // cover both 18446744073709551615 and the magnitude of the lowest signed integer.
      const std::string_view digits = s_.substr(negative ? start + 1 : start,
                                                integer_end - (negative ? start + 1 : start));
      std::uint64_t u = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc()) {
        if (!negative) {
          v.kind_ = Value::Kind::Unsigned;
          v.unsigned_ = u;
          return {};
        }
        // -0 and integers below the signed range become floats.
        if (u != 0 && u <= 0x8000000000000000ULL) {
          v.kind_ = Value::Kind::Signed;
          // The magnitude 2^63 has no positive counterpart in int64_t, so -9223372036854775808 is
          // set directly; negating the cast value would overflow.
          v.signed_ = u == 0x8000000000000000ULL ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(u);
          return {};
        }
      }
    }
    // Integers that did not fit arrive here too: 18446744073709551616 is one above the unsigned
    // range and is stored as a Float.
    double x = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // exponent_start counts from the start of the text, while number_overflows() indexes the
      // token, so the token's start is taken off.
      const std::size_t exponent_at =
          exponent_start == std::string_view::npos ? exponent_start : exponent_start - start;
      if (number_overflows(token, exponent_at)) return std::unexpected(here_error("number out of range"));
      // A number too close to zero is accepted as zero with its sign kept, so 1e-400 reads as 0.0
      // and -1e-400 as -0.0. Only numbers that are too large are errors.
      x = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      return std::unexpected(here_error("invalid number"));
    }
    v.kind_ = Value::Kind::Float;
    v.float_ = x;
    return {};
  }


  // Appends the decoded text to out and stops just past the closing quote. Stretches of UTF-8 are
  // checked one code point at a time, so what is stored is valid UTF-8.
  Status string(std::string& out) {
    while (true) {
      if (i_ >= s_.size())
        return std::unexpected(JsonError("EOF while parsing a string", s_.size()));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (auto r = escape(out); !r) return r;
        continue;
      }
      // JSON allows these characters in strings only as escapes; the raw one is consumed first so
      // that the position is just after it.
      if (c < 0x20) {
        ++i_;
        return std::unexpected(
            here_error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      utf8proc_int32_t cp = 0;
      const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s_.data() + i_),
                                      static_cast<utf8proc_ssize_t>(s_.size() - i_), &cp);
      // A result of zero or less means the bytes form no valid code point. One byte is consumed,
      // so the error stands right after the first bad byte and not at the end of the sequence.
      if (n <= 0) {
        ++i_;
        return std::unexpected(here_error("invalid unicode code point"));
      }
      out.append(s_.substr(i_, static_cast<std::size_t>(n)));
      i_ += static_cast<std::size_t>(n);
    }
  }

  // Reads exactly four hex digits of either case, highest first, so 00e9 gives 0xE9. If fewer than
  // four characters are left, it moves to the end of the text and reports the end there.
  Expected<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(here_error("EOF while parsing a string"));
    }
    std::uint32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9') {
        u |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        u |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        u |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::unexpected(here_error("invalid escape"));
      }
    }
    return u;
  }

  Status escape(std::string& out) {
    if (i_ >= s_.size()) return std::unexpected(here_error("EOF while parsing a string"));
    const char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return std::unexpected(here_error("invalid escape"));
    }
    auto first = hex4();
    if (!first) return std::unexpected(std::move(first).error());
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return std::unexpected(here_error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        // The unexpected character is counted into the position if there is one.
        if (i_ < s_.size()) ++i_;
        return std::unexpected(here_error("unexpected end of hex escape"));
      }
      i_ += 2;
      auto second = hex4();
      if (!second) return std::unexpected(std::move(second).error());
      if (*second < 0xDC00 || *second > 0xDFFF)
        return std::unexpected(here_error("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return {};
  }

  Status array(Value& v, std::size_t depth) {
    // The outermost container has depth 1, so one fewer than kMaxDepth containers may be nested.
    // This bounds the recursion through value(), which would otherwise let deeply nested text
    // exhaust the stack.
    if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    v.kind_ = Value::Kind::Array;
    skip_space();
    if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
    if (s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      Value item;
      if (auto r = value(item, depth); !r) return r;
      // When only checking, the item has been read in full for its errors and is now simply
      // dropped.
      if (!discard_) v.items_.push_back(std::move(item));
      skip_space();
      if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      if (s_[i_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
      ++i_;
      skip_space();
      // The bracket after a comma is caught here to give its own message; otherwise value() would
      // report it as "expected value". If the text ends after the comma, value() reports that.
      if (i_ < s_.size() && s_[i_] == ']') return std::unexpected(peek_error("trailing comma"));
    }
  }

  // Keeps three lists in step by member index: the keys, their end offsets and the items. The
  // sorted index is built once, after the last member.
  Status object(Value& v, std::size_t depth) {
    if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    v.kind_ = Value::Kind::Object;
    auto keys = std::make_shared<ObjectKeys>();
    // Each key with the index of its member.
    std::unordered_map<std::string, std::size_t> seen;
    skip_space();
    if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
    if (s_[i_] == '}') {
      ++i_;
      v.object_ = std::move(keys);
      return {};
    }
    while (true) {
      // The index is within the text here: both before the loop and after each comma the end of
      // the text has been ruled out.
      if (s_[i_] != '"') return std::unexpected(peek_error("key must be a string"));
      ++i_;
      std::string key;
      if (auto r = string(key); !r) return r;
      // A repeated key is refused wherever it stands, reported at the key,
      // unless the caller keeps the last value of such keys.
      std::optional<std::size_t> repeated;
      // The map copies the key, so it can still be moved into the key list below. The stored index
      // is the place the member will take, since the key list grows by one for each new key.
      if (const auto [at, fresh] = seen.try_emplace(key, keys->keys.size()); !fresh) {
        if (!options_ || !options_->keep_last_duplicate) return std::unexpected(here_error(duplicate_text(key)));
        repeated = at->second;
      } else {
        // Recorded only for a new key, so a repeated one adds no entry and the offsets stay
        // parallel to the keys.
        keys->key_ends.push_back(i_);
      }
      skip_space();
      if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      Value item;
      if (auto r = value(item, depth); !r) return r;
      if (discard_) {
        // Checking only: the member is dropped as soon as it is read.
      } else if (repeated) {
        // The member keeps the place where its key first stood.
        v.items_[*repeated] = std::move(item);
      } else {
        keys->keys.push_back(std::move(key));
        v.items_.push_back(std::move(item));
      }
      skip_space();
      if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
      ++i_;
      skip_space();
      if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (s_[i_] == '}') return std::unexpected(peek_error("trailing comma"));
    }
    keys->sorted = sort_keys(keys->keys);
    v.object_ = std::move(keys);
    return {};
  }

  using ObjectKeys = Value::ObjectKeys;

  std::string_view s_;
  // Counts values over the whole text, nested ones included, so the flag is looked at once in
  // 65536 values.
  InterruptPoll poll_{1 << 16};
  bool discard_ = false;
  bool track_;
  // Not owned, and null when no options were given, in which case repeated keys are refused. The
  // options must outlive the parser.
  const ParseOptions* options_;
  // Index of the next unread character. It never passes the end of the text, which hex4() relies
  // on when it subtracts it from the size.
  std::size_t i_ = 0;
};

// Values read this way do not track positions, so errors the typed readers later make about them
// have no line or column; parse_tracked() is for callers that want them.
Expected<Value> parse(std::string_view text) { return Parser(text, false).run(); }

Expected<Value> parse_tracked(std::string_view text) { return Parser(text, true).run(); }

Expected<Value> parse_tracked(std::string_view text, const ParseOptions& options) {
  return Parser(text, true, &options).run();
}

// Runs the same grammar as parse_tracked() with these options, so a text accepted here is accepted
// there too, apart from an interruption.
Expected<void> check_syntax(std::string_view text, const ParseOptions& options) {
  return Parser(text, true, &options).check();
}

// ---- error texts -------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
    case Value::Kind::Float: return "floating point `" + json_number(v.as_float()) + "`";
    case Value::Kind::String: return "string " + quoted(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

namespace {

// A scalar is reported after it, an array or object before its bracket.
std::size_t offset_of(const Value& v) {
  if (!v.tracks_position()) return JsonError::npos;
  return (v.is_array() || v.is_object()) ? v.begin_offset() : v.end_offset();
}

// Just before the closing bracket of an array or object.
std::size_t closing_of(const Value& v) {
  // A finished array or object has two brackets and so ends at offset 2 or later; an end of zero
  // means none was recorded.
  if (!v.tracks_position() || v.end_offset() == 0) return JsonError::npos;
  return v.end_offset() - 1;
}

// Puts together the common shape of these messages, for example "invalid type: map, expected f64".
// The head brings its own trailing space or colon.
std::string joined(std::string_view head, std::string_view a, std::string_view b) {
  std::string s(head);
  s += a;
  s += ", expected ";
  s += b;
  return s;
}

}  // namespace

JsonError invalid_type(const Value& at, std::string_view expected) {
  return invalid_type(describe(at), at, expected);
}

JsonError invalid_type(std::string_view found, const Value& at, std::string_view expected) {
  return JsonError(joined("invalid type: ", found, expected), offset_of(at));
}

JsonError invalid_value(const Value& at, std::string_view expected) {
  return invalid_value(describe(at), at, expected);
}

JsonError invalid_value(std::string_view found, const Value& at, std::string_view expected) {
  return JsonError(joined("invalid value: ", found, expected), offset_of(at));
}

// The length is passed in rather than taken from the value, because RecordReader reports the index
// of the field that is missing. The position is just before the closing bracket, where more items
// would have stood.
JsonError invalid_length(std::size_t length, const Value& at, std::string_view expected) {
  return JsonError(joined("invalid length ", std::to_string(length), expected), closing_of(at));
}

JsonError too_long(const Value& array) {
  return JsonError(joined("invalid length ", std::to_string(array.size()),
                          "fewer elements in array"),
                   closing_of(array));
}

JsonError missing_field(std::string_view key, const Value& object) {
  return JsonError("missing field `" + std::string(key) + "`", closing_of(object));
}

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for more. An empty list
// would leave a bare "one of ", so unknown() handles that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() == 1) {
    s = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    s = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += ", ";
      s += "`" + std::string(names[i]) + "`";
    }
  }
  return s;
}

namespace {

JsonError unknown(std::string_view what, std::string_view plural, std::string_view name,
                  std::span<const std::string_view> expected, std::size_t offset) {
  std::string s = "unknown " + std::string(what) + " `" + std::string(name) + "`, ";
  if (expected.empty()) {
    s += "there are no " + std::string(plural);
  } else {
    s += "expected " + one_of(expected);
  }
  return JsonError(std::move(s), offset);
}

}  // namespace

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                          const Value& at) {
  return unknown("variant", "variants", name, expected, offset_of(at));
}

JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected,
                        const Value& at) {
  return unknown("field", "fields", name, expected, offset_of(at));
}

// Points just after the value whatever its kind, unlike the type and value errors, which point at
// the opening of an array or object.
JsonError custom(std::string description, const Value& at) {
  return JsonError(std::move(description),
                   at.tracks_position() ? at.end_offset() : JsonError::npos);
}

// ---- Writer ------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Valid text beyond ASCII is copied as it is, not escaped. Each byte that starts no valid code
    // point is replaced on its own, so two bad bytes give two replacement characters.
    if (c >= 0x80) {
      utf8proc_int32_t cp = 0;
      const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                      static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        out += "\xEF\xBF\xBD";  // keep the output valid UTF-8
        ++i;
      } else {
        out.append(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Each value and key calls this before writing. first_ has one entry per open container, telling
// whether its next item is the first. For key a, 1, key b, 2 in an object, the first key clears
// the entry, the 1 follows its key without a comma, and key b gets the comma, giving
// {"a":1,"b":2}.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing is put between values, so a caller that writes several has to
  // separate them itself.
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

// The comma belongs to the enclosing container, so separate() runs before the new entry is pushed.
Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Each end call must match its begin call; the writer does not check that the closing bracket fits
// the opening one.
Writer& Writer::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// Exactly one value has to follow. The comma goes before the key, and after_key_ makes the next
// separate() skip its own.
Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  separate();
  out_ += std::to_string(u);
  return *this;
}

Writer& Writer::number(double x) {
  separate();
  if (std::isfinite(x)) {
    append_json_number(out_, x);
  } else {
    out_ += "null";
  }
  return *this;
}

// Writes as strings what number() would flatten to null, so NaN and the two infinities stay
// distinguishable; a reader must expect a string in place of a number.
Writer& Writer::nonfinite_number(double x) {
  separate();
  if (std::isfinite(x)) {
    append_json_number(out_, x);
  } else if (std::isnan(x)) {
    out_ += "\"NaN\"";
  } else {
    out_ += x > 0 ? "\"inf\"" : "\"-inf\"";
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

// The text goes in unchecked, so it must be one complete JSON value; only the comma before it is
// taken care of.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  separate();
  append_compact(out_, v);
  return *this;
}

// ---- typed reading -------------------------------------------------------------

namespace detail {

std::string array_of_length(std::size_t n) { return "an array of length " + std::to_string(n); }
std::string tuple_of_size(std::size_t n) { return "a tuple of size " + std::to_string(n); }

}  // namespace detail

// Accepts integers from 0 to max inclusive. A negative or too large integer is a wrong value,
// while anything else is a wrong type, including a float with no fraction such as 3.0.
Expected<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max,
                                      std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (v.as_unsigned() > max) return std::unexpected(invalid_value(v, expected));
      return v.as_unsigned();
    case Value::Kind::Signed: return std::unexpected(invalid_value(v, expected));
    default: return std::unexpected(invalid_type(v, expected));
  }
}

Expected<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                   std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // Non-negative integers arrive as Unsigned and are compared with max only, so min must not
      // be above zero. The cast of max requires that it is not negative; with max 127, a 200 is
      // refused here before it could be narrowed.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max))
        return std::unexpected(invalid_value(v, expected));
      return static_cast<std::int64_t>(v.as_unsigned());
    case Value::Kind::Signed:
      if (v.as_signed() < min || v.as_signed() > max)
        return std::unexpected(invalid_value(v, expected));
      return v.as_signed();
    default: return std::unexpected(invalid_type(v, expected));
  }
}

Expected<double> read_f64(const Value& v) {
  // The kind has to be tested first, since as_double() would answer a string or null with NaN and
  // no error.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

Expected<float> read_f32(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  // The number is rounded to double first and then to float, so it may lose precision.
  return static_cast<float>(v.as_double());
}

Expected<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Expected<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// ---- records -----------------------------------------------------------------

Expected<void> RecordReader::read() const {
  // Object form: members are matched to fields by key and each field's function is called with its
  // member. The functions run as the members are visited, so when an error is returned some fields
  // may already have been read.
  if (value_.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    const auto visit = [&](std::size_t member) -> Expected<void> {
      const std::string& key = value_.keys()[member];
      for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f].key != key) continue;
        seen[f] = true;
        return fields_[f].fn(value_[member]);
      }
      // Unless unknown keys are denied, members that match no field are skipped.
      if (!deny_unknown_) return {};
      std::vector<std::string_view> names;
      for (const auto& field : fields_) names.push_back(field.key);
      JsonError e = unknown_field(key, names, value_);
      // unknown_field() points at the opening brace; with tracked positions the error is remade to
      // point just after the offending key instead.
      if (value_.tracks_position()) e = JsonError(e.description(), value_.key_end(member));
      return std::unexpected(std::move(e));
    };
    // A parsed value holds its keys sorted; a tracked read goes in text order.
    if (value_.tracks_position()) {
      for (std::size_t m = 0; m < value_.size(); ++m)
        if (auto r = visit(m); !r) return r;
    } else {
      for (const std::uint32_t m : value_.sorted())
        if (auto r = visit(m); !r) return r;
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      // Only Required fields are refused here. For other absent fields the function is not called,
      // so their targets keep what they held before.
      if (!seen[f] && fields_[f].absent == Absent::Required)
        return std::unexpected(missing_field(fields_[f].key, value_));
    }
    return {};
  }
  // Array form: item 0 goes to the first field, item 1 to the second and so on, which makes the
  // order of the fields part of the format.
  if (value_.is_array() && !object_only_) {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (f < value_.size()) {
        if (auto r = fields_[f].fn(value_[f]); !r) return r;
      } else if (fields_[f].absent != Absent::Defaulted) {
        return std::unexpected(invalid_length(f, value_,
                                              "struct " + name_ + " with " +
                                                  std::to_string(fields_.size()) + " elements"));
      }
    }
    // Extra items are noticed only after all fields have been read, so an error inside a field is
    // reported first.
    if (value_.size() > fields_.size()) return std::unexpected(too_long(value_));
    return {};
  }
  return std::unexpected(invalid_type(value_, "struct " + name_));
}

// ---- enumerations --------------------------------------------------------------

Expected<Tagged> read_tagged(const Value& v, std::span<const std::string_view> names) {
  // Returns names.size() when nothing matches, which the callers below test as "not found".
  const auto index_of = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return names.size();
  };
  // With the names a and b, the string "b" gives index 1 and no payload, while {"a":5} gives index
  // 0 and a pointer to the 5. That pointer refers into v, so v must outlive the result.
  if (v.is_string()) {
    const std::size_t i = index_of(v.as_string());
    if (i == names.size()) return std::unexpected(unknown_variant(v.as_string(), names, v));
    return Tagged{i, nullptr};
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const std::string& key = v.keys()[0];
    const std::size_t i = index_of(key);
    if (i == names.size()) {
      JsonError e = unknown_variant(key, names, v);
      if (v.tracks_position()) e = JsonError(e.description(), v.key_end(0));
      return std::unexpected(std::move(e));
    }
    return Tagged{i, &v[0]};
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

Expected<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto tagged = read_tagged(v, names);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  // A variant without data may be written as "a" or as {"a":null}; any other payload is a type
  // error reported at the payload itself.
  if (tagged->payload && !tagged->payload->is_null())
    return std::unexpected(invalid_type(*tagged->payload, "unit"));
  return tagged->index;
}

}  // namespace gralven::util::json
