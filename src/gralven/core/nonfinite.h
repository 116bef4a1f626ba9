// The one JSON form of 64-bit floats that may be non-finite: finite values
// are JSON numbers, NaN and the infinities the strings "NaN", "inf", "-inf".
// Records attach it to float fields that may hold them:
//
//   w.key("tails"); nonfinite::serialize(tails, w);           // optional pair
//   auto t = nonfinite::deserialize<nonfinite::OptionalPair>(value);
//
// Reading checks the whole shape first (arrays, pair lengths, every leaf a
// number or a string), then interprets the strings, so a structural fault is
// reported before a bad text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/util/json.h"

namespace gralven::core::nonfinite {

namespace json = util::json;

// The JSON form of one float: a number or a text.
using Float = std::variant<double, std::string>;

using Pair = std::pair<double, double>;
using OptionalPair = std::optional<Pair>;
using List = std::vector<double>;
using Pairs = std::vector<Pair>;
using Lists = std::vector<std::vector<double>>;

// x finite: the number; NaN (any sign or payload): "NaN"; ±∞: "inf", "-inf".
Float repr(double x);
// "NaN" (the canonical quiet NaN), "inf", "-inf" exactly, or the number;
// any other text gives "{quoted text} is not a number".
std::expected<double, std::string> parse(const Float& f);

// Writers; they append to the writer and cannot fail.
void serialize(double x, json::Writer& w);
void serialize(const Pair& p, json::Writer& w);
void serialize(const OptionalPair& p, json::Writer& w);
void serialize(std::span<const double> xs, json::Writer& w);
void serialize(const Pairs& ps, json::Writer& w);
void serialize(const Lists& ls, json::Writer& w);

// Readers of the six shapes: T is double, Pair, OptionalPair, List, Pairs or
// Lists. Errors: "data did not match any variant of untagged enum Float" for
// a leaf that is neither number nor string, "\"x\" is not a number" for a
// bad text, the reader's invalid-type / invalid-length texts for structure.
template <class T>
json::Expected<T> deserialize(const json::Value& v);

template <>
json::Expected<double> deserialize<double>(const json::Value& v);
template <>
json::Expected<Pair> deserialize<Pair>(const json::Value& v);
template <>
json::Expected<OptionalPair> deserialize<OptionalPair>(const json::Value& v);
template <>
json::Expected<List> deserialize<List>(const json::Value& v);
template <>
json::Expected<Pairs> deserialize<Pairs>(const json::Value& v);
template <>
json::Expected<Lists> deserialize<Lists>(const json::Value& v);

// Record field helpers: a reader handle for json::record(...).required(key,
// nonfinite::field(x)) and a writer call for w.key(k); nonfinite::serialize.
template <class T>
struct Field {
  T& out;
};
template <class T>
Field<T> field(T& out) {
  return {out};
}
template <class T>
json::Expected<void> read_json(const json::Value& v, Field<T>& f) {
  auto r = deserialize<T>(v);
  if (!r) return std::unexpected(std::move(r).error());
  f.out = std::move(*r);
  return {};
}

}  // namespace gralven::core::nonfinite
