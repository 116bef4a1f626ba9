/*
 * Converts floats, pairs, lists and their nestings to and from JSON, with text standing in for the
 * values a JSON number cannot carry. Writing walks the value and sends each float through one
 * helper, so the nested overloads only add brackets or a null. Reading takes two passes: the form
 * readers turn the JSON into Float leaves and check structure, then the interpret overloads turn
 * those leaves into doubles. The first failure in either pass ends the read, and no partial result
 * is returned.
 */
#include "gralven/core/nonfinite.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "gralven/util/text.h"

namespace gralven::core::nonfinite {

namespace {

constexpr const char* kNotFloat = "data did not match any variant of untagged enum Float";

// Needs a value already known to be a number or a string: whatever is not a number is read as a
// string. read_leaf makes that check first.
Float leaf_of(const json::Value& v) {
  if (v.is_number()) return v.as_double();
  return v.as_string();
}

// The structural check of one leaf: a number or a string.
json::Expected<Float> read_leaf(const json::Value& v) {
  if (!v.is_number() && !v.is_string()) return std::unexpected(json::custom(kNotFloat, v));
  return leaf_of(v);
}

// Elements are checked in order before surplus length, so [1] fails at i = 1 with length 1, [1,
// true, 3] fails on the leaf true, and only [1, 2, 3] reaches the too-long error.
json::Expected<std::pair<Float, Float>> read_pair_form(const json::Value& v) {
  const std::string expected = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected));
  std::pair<Float, Float> form;
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= v.size()) return std::unexpected(json::invalid_length(v.size(), v, expected));
    auto leaf = read_leaf(v[i]);
    if (!leaf) return std::unexpected(std::move(leaf).error());
    (i == 0 ? form.first : form.second) = std::move(*leaf);
  }
  if (v.size() > 2) return std::unexpected(json::too_long(v));
  return form;
}

json::Expected<std::vector<Float>> read_list_form(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<Float> form;
  form.reserve(v.size());
  for (const json::Value& item : v.items()) {
    auto leaf = read_leaf(item);
    if (!leaf) return std::unexpected(std::move(leaf).error());
    form.push_back(std::move(*leaf));
  }
  return form;
}

// A text error becomes the reader's error, placed after the whole shape.
json::Expected<double> interpret(const Float& f, const json::Value& shape) {
  auto x = parse(f);
  if (!x) return std::unexpected(json::custom(std::move(x).error(), shape));
  return *x;
}

// The first element is interpreted before the second, so when both texts are bad the error names
// the first.
json::Expected<Pair> interpret(const std::pair<Float, Float>& form, const json::Value& shape) {
  auto a = interpret(form.first, shape);
  if (!a) return std::unexpected(std::move(a).error());
  auto b = interpret(form.second, shape);
  if (!b) return std::unexpected(std::move(b).error());
  return Pair{*a, *b};
}

json::Expected<List> interpret(const std::vector<Float>& form, const json::Value& shape) {
  List out;
  out.reserve(form.size());
  for (const Float& f : form) {
    auto x = interpret(f, shape);
    if (!x) return std::unexpected(std::move(x).error());
    out.push_back(*x);
  }
  return out;
}

void write_float(double x, json::Writer& w) { w.nonfinite_number(x); }

}  // namespace

Float repr(double x) {
  if (std::isnan(x)) return std::string("NaN");
  // NaN has already returned, so the sign test alone separates the two infinities.
  if (std::isinf(x)) return std::string(x > 0 ? "inf" : "-inf");
  return x;
}

std::expected<double, std::string> parse(const Float& f) {
  // A number passes through unchecked; only the text alternative can fail.
  if (const double* x = std::get_if<double>(&f)) return *x;
  const std::string& s = std::get<std::string>(f);
  // Fixed bits make every "NaN" read back identical: a sign or payload that repr dropped does not
  // return.
  if (s == "NaN") return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000ULL});
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  // The match is exact, so "nan", "Infinity" and even "1.5" end here.
  return std::unexpected(util::quoted(s) + " is not a number");
}

void serialize(double x, json::Writer& w) { write_float(x, w); }

void serialize(const Pair& p, json::Writer& w) {
  w.begin_array();
  write_float(p.first, w);
  write_float(p.second, w);
  w.end_array();
}

void serialize(const OptionalPair& p, json::Writer& w) {
  if (p) {
    serialize(*p, w);
  } else {
    w.null();
  }
}

void serialize(std::span<const double> xs, json::Writer& w) {
  w.begin_array();
  for (const double x : xs) write_float(x, w);
  w.end_array();
}

void serialize(const Pairs& ps, json::Writer& w) {
  w.begin_array();
  for (const Pair& p : ps) serialize(p, w);
  w.end_array();
}

void serialize(const Lists& ls, json::Writer& w) {
  w.begin_array();
  for (const auto& l : ls) serialize(std::span<const double>(l), w);
  w.end_array();
}

template <>
json::Expected<double> deserialize<double>(const json::Value& v) {
  auto leaf = read_leaf(v);
  if (!leaf) return std::unexpected(std::move(leaf).error());
  return interpret(*leaf, v);
}

template <>
json::Expected<Pair> deserialize<Pair>(const json::Value& v) {
  auto form = read_pair_form(v);
  if (!form) return std::unexpected(std::move(form).error());
  return interpret(*form, v);
}

template <>
json::Expected<OptionalPair> deserialize<OptionalPair>(const json::Value& v) {
  // Null is accepted only in place of the whole pair; inside one, as in [null, 1], it fails as a
  // leaf.
  if (v.is_null()) return OptionalPair{};
  auto p = deserialize<Pair>(v);
  if (!p) return std::unexpected(std::move(p).error());
  return OptionalPair{*p};
}

template <>
json::Expected<List> deserialize<List>(const json::Value& v) {
  auto form = read_list_form(v);
  if (!form) return std::unexpected(std::move(form).error());
  return interpret(*form, v);
}

template <>
json::Expected<Pairs> deserialize<Pairs>(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  // All pairs are gathered before any text is interpreted: [["x", 1], [2]] reports the short
  // second pair, not the bad "x" ahead of it.
  std::vector<std::pair<Float, Float>> form;
  form.reserve(v.size());
  for (const json::Value& item : v.items()) {
    auto p = read_pair_form(item);
    if (!p) return std::unexpected(std::move(p).error());
    form.push_back(std::move(*p));
  }
  Pairs out;
  out.reserve(form.size());
  for (const auto& p : form) {
    // Passes the outer array, not the pair, so a bad text is reported against the whole value.
    auto x = interpret(p, v);
    if (!x) return std::unexpected(std::move(x).error());
    out.push_back(*x);
  }
  return out;
}

template <>
json::Expected<Lists> deserialize<Lists>(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  // Inner lists may differ in length or be empty: [[1], []] gives two lists, and [] gives none.
  std::vector<std::vector<Float>> form;
  form.reserve(v.size());
  for (const json::Value& item : v.items()) {
    auto l = read_list_form(item);
    if (!l) return std::unexpected(std::move(l).error());
    form.push_back(std::move(*l));
  }
  Lists out;
  out.reserve(form.size());
  for (const auto& l : form) {
    auto x = interpret(l, v);
    if (!x) return std::unexpected(std::move(x).error());
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace gralven::core::nonfinite
