#pragma once
// Reads the known fields of a URL query (form encoding: escapes decoded, "+" a blank).
// Unknown keys are ignored; a known key given twice, or a required key missing, is an
// error whose text names the field.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bm::utility {

struct QueryField {
  std::string_view name;
  bool required = false;
};

// The values of the fields that are present, by name.
Result<std::map<std::string, std::string, std::less<>>> read_query(std::string_view query,
                                                                   const std::vector<QueryField>& fields);

}  // namespace bm::utility
