// The JSON envelope of saved models: {"type":"X","format":1,...fields}.
//
// Saving a record that has a json writer (write_json, see util/json.h):
//
//   auto text = persist::save("Variogram", v);                  // Expected<std::string>
//   auto meta = persist::save("NormalScore", ns, R"(,"fitted":true)");
//
// Loading checks the envelope, then reads the remaining members with the
// record's reader (unknown members ignored by the record reader):
//
//   auto v = persist::load<Variogram>("Variogram", text);       // Expected<Variogram>
//
// or, for a class whose reader is not `read_json(Value, T&)`:
//
//   auto members = persist::open("Categories", text);           // Expected<Value>
//   auto c = Categories::read(*members);
//
// Every failure is a util::json::JsonError whose message is the text the
// Python layer raises as InvalidInput (raise_error / unwrap work on it).
// A key given twice anywhere in the text is refused ("duplicate field `x`").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gralven/util/json.h"

namespace gralven::core::persist {

// The layout version written; readers accept 0 up to this.
inline constexpr std::uint64_t kFormat = 1;

// The envelope around a record's compact JSON object `fields`: "type" and
// "format" first, then `extra` (members each beginning with a comma, or
// empty), then the record's members in their own order. Fails with
// "{type} does not serialize to an object" when `fields` is not an object.
[[nodiscard]] util::json::Expected<std::string> envelope(std::string_view type_name,
                                                         std::string_view extra,
                                                         std::string_view fields);

// The envelope of any record with a json writer; fails only when the
// writer does not produce an object.
template <class T>
util::json::Expected<std::string> save(std::string_view type_name, const T& value,
                                       std::string_view extra = {}) {
  return envelope(type_name, extra, util::json::to_text(value));
}

// Checks an envelope and gives the members other than "type" and "format".
// In order: the text must be one JSON value (the reader's message), an
// object ("expected a JSON object"), with "type" the string `type_name`
// ("expected a {type}, found {json of the member or null}"), "format" a
// non-negative integer ("missing or invalid format number") not above
// kFormat ("format {} is newer than this gralven reads (up to 1); upgrade
// gralven").
[[nodiscard]] util::json::Expected<util::json::Value> open(std::string_view type_name,
                                                           std::string_view text);

// `open`, then the record read from the remaining members by its json reader.
template <class T>
util::json::Expected<T> load(std::string_view type_name, std::string_view text) {
  auto members = open(type_name, text);
  if (!members) return std::unexpected(std::move(members).error());
  return util::json::read<T>(*members);
}

}  // namespace gralven::core::persist
