#pragma once
// Strict reading of a JSON request body into a record: one object (or an array holding
// the values in field order), every required field present, no known field twice,
// values of the declared type; unknown keys are ignored.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace bm::utility {

enum class FieldType { Text, TextList };

struct RecordField {
  std::string_view name;
  FieldType type = FieldType::Text;
  bool required = false;
};

struct RecordSpec {
  std::string_view struct_name;  // as messages name it: "struct InitRequest"
  std::vector<RecordField> fields;
};

// An object holding every field of the spec; absent optional fields hold "" or [].
Result<nlohmann::json> read_json_record(std::string_view body, const RecordSpec& spec);

}  // namespace bm::utility
