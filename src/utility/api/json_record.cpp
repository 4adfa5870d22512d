/*
 * Reads a request body into a JSON object that holds every field of a spec. The body passes a
 * nesting check first, then the parser, which reports its keys to a callback that spots repeats.
 * An object is then matched by name and an array by position, and both ways check each value
 * through the same type test. The first failure ends the reading and is returned as an error, so a
 * caller never sees a half-filled record.
 */
#include "utility/api/json_record.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/json_depth.h"

namespace bm::utility {
namespace {

std::string type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // dump() adds the quotes and escapes, so a text holding a"b shows as "a\"b" in the message.
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // Signed and unsigned integers are separate types in the library and both end here.
    default: return fmt::format("integer `{}`", value.dump());
  }
}

// Texts go on to argument lists and files, where a NUL would cut them short.
Result<void> check_text(const nlohmann::json& value) {
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", type_name(value)));
  if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
    return fail("invalid value: a string holding a NUL character, expected a string without one");
  return {};
}

Result<nlohmann::json> typed_value(const nlohmann::json& value, FieldType type) {
  if (type == FieldType::Text) {
    if (auto text = check_text(value); !text) return std::unexpected(text.error());
    return value;
  }
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", type_name(value)));
  // An empty array passes; otherwise the first item that fails decides the error.
  for (const auto& item : value)
    if (auto text = check_text(item); !text) return std::unexpected(text.error());
  return value;
}

nlohmann::json default_value(FieldType type) {
  return type == FieldType::Text ? nlohmann::json("") : nlohmann::json::array();
}

// Matches values to fields by position. With four fields of which the first and third are
// required, `needed` becomes 3: two values are refused, three leave the last field at its default,
// and five are too many. The optional second field must then be given as well, since a position
// cannot be skipped.
Result<nlohmann::json> from_array(const nlohmann::json& values, const RecordSpec& spec) {
  std::size_t needed = 0;
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].required) needed = i + 1;
  if (values.size() < needed || values.size() > spec.fields.size())
    return fail(fmt::format("invalid length {}, expected {} with {} elements", values.size(), spec.struct_name,
                            spec.fields.size()));
  nlohmann::json record = nlohmann::json::object();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const auto& field = spec.fields[i];
    // Only optional fields at the end can be missing here, because the length check covered
    // everything up to the last required one.
    if (i >= values.size()) {
      record[field.name] = default_value(field.type);
      continue;
    }
    auto value = typed_value(values[i], field.type);
    if (!value) return value;
    record[field.name] = std::move(*value);
  }
  return record;
}

// Walks the spec rather than the object, so unknown keys are never looked at. A key present with
// null is not absent: it goes to the type check and is refused, even for an optional field.
Result<nlohmann::json> from_object(const nlohmann::json& object, const RecordSpec& spec) {
  nlohmann::json record = nlohmann::json::object();
  for (const auto& field : spec.fields) {
    auto it = object.find(field.name);
    if (it == object.end()) {
      if (field.required) return fail(fmt::format("missing field `{}`", field.name));
      record[field.name] = default_value(field.type);
      continue;
    }
    auto value = typed_value(*it, field.type);
    if (!value) return value;
    record[field.name] = std::move(*value);
  }
  return record;
}

}  // namespace

Result<nlohmann::json> read_json_record(std::string_view body, const RecordSpec& spec) {
  std::set<std::string, std::less<>> known;
  for (const auto& field : spec.fields) known.emplace(field.name);
  // The parser keeps only the last of two equal keys, so duplicates of known fields are
  // caught while it reads; keys of the top-level object are the only ones at depth 1.
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      // insert() reports false the second time a key is seen; the first such key is kept for the
      // message.
      if (known.contains(key) && !seen.insert(key).second) duplicate = key;
    }
    // Returning false would make the parser drop the value from the document.
    return true;
  };
  // Bodies come from the browser side: measured before anything recurses over them, and
  // every failure of the library (a number beyond a double included) is a refusal.
  if (auto shallow = check_json_depth(body); !shallow)
    return std::unexpected(shallow.error());
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body.begin(), body.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // Checked ahead of the field checks, so a repeated key is reported even when a required field is
  // missing too.
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  if (document.is_object()) return from_object(document, spec);
  if (document.is_array()) return from_array(document, spec);
  return fail(fmt::format("invalid type: {}, expected {}", type_name(document), spec.struct_name));
}

}  // namespace bm::utility
