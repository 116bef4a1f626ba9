/*
 * Wraps a record's JSON object in a type name and format number, and undoes that on reading.
 * Writing splices text without parsing it; reading parses the text and tests type before format,
 * so a record of the wrong type is reported as such whatever its format.
 */
#include "gralven/core/envelope.h"

#include <utility>

namespace gralven::core::persist {

namespace json = util::json;

json::Expected<std::string> envelope(std::string_view type_name, std::string_view extra,
                                     std::string_view fields) {
  if (fields.empty() || fields.front() != '{')
    return std::unexpected(
        json::JsonError(std::string(type_name) + " does not serialize to an object"));
  std::string out;
  // The fixed text takes 9 + 11 characters and the one-digit format 1 more, so 24 spare is enough.
  out.reserve(type_name.size() + extra.size() + fields.size() + 24);
  // Type names are plain identifiers, written without escaping.
  out += "{\"type\":\"";
  out += type_name;
  out += "\",\"format\":";
  out += std::to_string(kFormat);
  out += extra;
  // An empty object has no member to follow a comma; the general branch would end in ",}".
  if (fields == "{}") {
    out += '}';
  } else {
    // The comma takes the place of the record's opening brace, whose closing brace then ends the
    // envelope.
    out += ',';
    out += fields.substr(1);
  }
  return out;
}

json::Expected<json::Value> open(std::string_view type_name, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(json::JsonError("expected a JSON object"));

  const json::Value* type = doc.find("type");
  if (!type || !type->is_string() || type->as_string() != type_name)
    return std::unexpected(json::JsonError("expected a " + std::string(type_name) + ", found " +
                                           (type ? type->compact() : std::string("null"))));

  // Only a plain unsigned integer: 1.0, 1e0 and -1 are refused.
  const json::Value* format = doc.find("format");
  if (!format || format->kind() != json::Value::Kind::Unsigned)
    return std::unexpected(json::JsonError("missing or invalid format number"));
  // The kind test above must come first, since the number is read as unsigned here.
  if (format->as_unsigned() > kFormat)
    return std::unexpected(json::JsonError("format " + std::to_string(format->as_unsigned()) +
                                           " is newer than this gralven reads (up to " +
                                           std::to_string(kFormat) + "); upgrade gralven"));
  return doc.without({"type", "format"});
}

}  // namespace gralven::core::persist
