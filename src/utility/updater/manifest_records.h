#pragma once
// Reading the manifest's records from JSON: each record is an object (or an array of
// its values in field order); unlisted keys are ignored, a listed key given twice or a
// required key missing is an error; in the product and package maps a repeated key
// keeps its last value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

struct PackageRecord {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ProductReleaseRecord {
  std::string version;
  std::map<std::string, PackageRecord> packages;
  std::optional<std::string> notes_url;
  bool security = false;
};

struct ManifestRecord {
  std::uint32_t format = 0;
  std::map<std::string, ProductReleaseRecord> products;
};

// The error is the JSON reader's text, naming the record ("struct Manifest", ...).
Result<ManifestRecord> read_manifest(std::string_view body);

}  // namespace bm::utility
