/*
 * Parses the manifest text into a JSON document and turns it into typed records, stopping at the
 * first error. While the parser runs, DuplicateKeys follows its events and notes each repeated key
 * under the path of its object. Reader then walks the finished document, building the same paths,
 * and asks DuplicateKeys about the fields it wants. The read_ functions nest as manifest, release,
 * package, each handing its child the child's path, so the two ways of building a path must stay
 * in step.
 */
#include "utility/updater/manifest_records.h"

#include <limits>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bm::utility {
namespace {

using nlohmann::json;

// Paths name a place in the document: object keys and array indexes joined by a
// separator that JSON text never needs to write raw.
constexpr char kPathSeparator = '\x1f';
// Differs from the path separator so that a noted key cannot be mistaken for a step deeper into
// the document.
constexpr char kKeySeparator = '\x1e';

// Keys met twice inside one object, by the object's path. The DOM keeps only the last
// value of a repeated key, so the repetition is noted while parsing.
class DuplicateKeys {
 public:
  // Keeps one frame for each open container, pushed at its start and popped at its end, so the
  // stack mirrors the parser's position. Returning true tells the parser to keep the value; this
  // callback observes and filters nothing.
  bool on_event(json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{event == json::parse_event_t::object_start});
        break;
      case json::parse_event_t::key: on_key(parsed.get<std::string>()); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Pop first: the closed container counts as one element of its parent, so element_done
        // must find the parent on top.
        frames_.pop_back();
        element_done();
        break;
      case json::parse_event_t::value: element_done(); break;
    }
    return true;
  }

  bool repeated(const std::string& object_path, std::string_view key) const {
    return found_.contains(object_path + kKeySeparator + std::string(key));
  }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string label;  // objects: the current member's key
    std::size_t index = 0;  // arrays: the current element's index
  };

  // The label is set even for a repeated key, since the paths of containers inside the new value
  // are built from it.
  void on_key(const std::string& key) {
    Frame& top = frames_.back();
    top.label = key;
    if (top.keys.insert(key).second) return;
    std::string path = current_path();
    // A later value replaces the earlier one whole: repetitions noted inside the earlier
    // value no longer exist in the document.
    std::string replaced = path + kPathSeparator + key;
    // The separator after the replaced path keeps siblings apart: repeating `end` clears entries
    // below `end` but leaves those below `end2`. If `products` comes twice and the first one held
    // a doubled `version`, that entry goes and just the repetition of `products` remains.
    std::erase_if(found_, [&](const std::string& entry) {
      return entry.starts_with(replaced + kKeySeparator) || entry.starts_with(replaced + kPathSeparator);
    });
    found_.insert(path + kKeySeparator + key);
  }

  // Objects advance through on_key instead, and after the outermost value closes there is no frame
  // left to advance.
  void element_done() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  // The path of the innermost open container.
  std::string current_path() const {
    std::string path;
    // The last frame is left out because its label names a member inside the container, not the
    // container itself. The root's path is therefore empty, and an object that is the second
    // element of an array under key `a` has the path of `a` followed by 1.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      path += kPathSeparator;
      path += frames_[i].object ? frames_[i].label : std::to_string(frames_[i].index);
    }
    return path;
  }

  std::vector<Frame> frames_;
  std::set<std::string> found_;
};

// The position in a Field table is also the field's index in the result of Reader::fields and its
// place when the record is written as an array.
struct Field {
  std::string_view name;
  bool required;
};

std::string child_path(const std::string& path, std::string_view label) {
  return path + kPathSeparator + std::string(label);
}

// The value points into the parsed document, so a Located must not outlive it.
struct Located {
  const json* value = nullptr;  // nullptr when the field is absent
  std::string path;
};

// Holds a reference to the DuplicateKeys, which must outlive it; read_manifest keeps both as
// locals.
class Reader {
 public:
  explicit Reader(const DuplicateKeys& duplicates) : duplicates_(duplicates) {}

  // The record's fields in declaration order, from an object or an array of values.
  Result<std::vector<Located>> fields(const json& node, const std::string& path, std::string_view record,
                                      std::span<const Field> wanted) const {
    // Entries start with a null value, which is how an absent optional field reaches the caller;
    // required ones are non-null on success.
    std::vector<Located> out(wanted.size());
    if (node.is_object()) {
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string key(wanted[i].name);
        // Asked for wanted names only, so a repeated key that no record lists passes unnoticed. It
        // comes before the lookup because the document shows just the last value.
        if (duplicates_.repeated(path, key)) return fail(fmt::format("duplicate field `{}`", key));
        if (auto it = node.find(key); it != node.end()) out[i] = {&*it, child_path(path, key)};
        else if (wanted[i].required) return fail(fmt::format("missing field `{}`", key));
      }
      return out;
    }
    if (node.is_array()) {
      bool too_short = false;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i < node.size()) out[i] = {&node[i], child_path(path, std::to_string(i))};
        else if (wanted[i].required) too_short = true;
      }
      // Optional fields may be dropped from the end only. A release may have 2 to 4 values, while
      // a manifest needs all 3, since its optional second field stands before a required third.
      if (too_short || node.size() > wanted.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", node.size(), record,
                                wanted.size()));
      return out;
    }
    return fail(fmt::format("invalid type: {}, expected {}", node.type_name(), record));
  }

 private:
  const DuplicateKeys& duplicates_;
};

// Dereferences the value unchecked, so call it for required fields or after a null test, as
// optional_text_of does.
Result<std::string> text_of(const Located& field, std::string_view name) {
  if (!field.value->is_string())
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", field.value->type_name(), name));
  return field.value->get<std::string>();
}

Result<std::optional<std::string>> optional_text_of(const Located& field, std::string_view name) {
  // An absent field and an explicit null both give an empty optional.
  if (field.value == nullptr || field.value->is_null()) return std::optional<std::string>();
  auto text = text_of(field, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::uint64_t> unsigned_of(const Located& field, std::string_view name, std::uint64_t max) {
  const json& v = *field.value;
  // Negative numbers and anything written with a fraction are refused, even 5.0. An integer too
  // large for 64 bits is parsed as floating point and fails the same test.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
    return fail(fmt::format("invalid value: {}, expected an unsigned integer of at most {} for `{}`",
                            v.dump(), max, name));
  return v.get<std::uint64_t>();
}

// Keep the order of these tables in step with the numeric indexes used by the read_ functions
// below.
constexpr Field kPackageFields[] = {{"url", true}, {"sha256", true}, {"size", true}};
constexpr Field kReleaseFields[] = {{"version", true}, {"packages", true}, {"notes_url", false}, {"security", false}};
constexpr Field kManifestFields[] = {{"format", true}, {"released_at", false}, {"products", true}};

Result<PackageRecord> read_package(const Reader& reader, const json& node, const std::string& path) {
  auto f = reader.fields(node, path, "struct Package", kPackageFields);
  if (!f) return std::unexpected(f.error());
  PackageRecord out;
  auto url = text_of((*f)[0], "url");
  if (!url) return std::unexpected(url.error());
  auto sha256 = text_of((*f)[1], "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto size = unsigned_of((*f)[2], "size", std::numeric_limits<std::uint64_t>::max());
  if (!size) return std::unexpected(size.error());
  return PackageRecord{std::move(*url), std::move(*sha256), *size};
}

// A map from key to record; a repeated key has already kept its last value.
template <class Record, class ReadOne>
Result<std::map<std::string, Record>> read_map(const Located& field, std::string_view name, ReadOne read_one) {
  if (!field.value->is_object())
    return fail(fmt::format("invalid type: {}, expected a map for `{}`", field.value->type_name(), name));
  std::map<std::string, Record> out;
  // DuplicateKeys is not consulted for the map's own keys, but the child path is passed on so that
  // repetitions inside each record are still found.
  for (const auto& [key, value] : field.value->items()) {
    auto record = read_one(value, child_path(field.path, key));
    if (!record) return std::unexpected(record.error());
    out.emplace(key, std::move(*record));
  }
  return out;
}

Result<ProductReleaseRecord> read_release(const Reader& reader, const json& node, const std::string& path) {
  auto f = reader.fields(node, path, "struct ProductRelease", kReleaseFields);
  if (!f) return std::unexpected(f.error());
  ProductReleaseRecord out;
  auto version = text_of((*f)[0], "version");
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  auto packages = read_map<PackageRecord>((*f)[1], "packages", [&](const json& value, const std::string& at) {
    return read_package(reader, value, at);
  });
  if (!packages) return std::unexpected(packages.error());
  out.packages = std::move(*packages);
  auto notes = optional_text_of((*f)[2], "notes_url");
  if (!notes) return std::unexpected(notes.error());
  out.notes_url = std::move(*notes);
  // Unlike `notes_url`, an explicit null is refused here; an absent field leaves the default of
  // false.
  if (const json* security = (*f)[3].value) {
    if (!security->is_boolean())
      return fail(fmt::format("invalid type: {}, expected a boolean for `security`", security->type_name()));
    out.security = security->get<bool>();
  }
  return out;
}

}  // namespace

Result<ManifestRecord> read_manifest(std::string_view body) {
  DuplicateKeys duplicates;
  json document;
  try {
    // The duplicates are complete only once parse returns, so the Reader is used after it.
    document = json::parse(body, [&](int, json::parse_event_t event, json& parsed) {
      return duplicates.on_event(event, parsed);
    });
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  Reader reader(duplicates);
  // The empty path matches what current_path gives for the root object.
  auto f = reader.fields(document, "", "struct Manifest", kManifestFields);
  if (!f) return std::unexpected(f.error());
  ManifestRecord out;
  auto format = unsigned_of((*f)[0], "format", std::numeric_limits<std::uint32_t>::max());
  if (!format) return std::unexpected(format.error());
  // The cast loses nothing, as unsigned_of has already capped the value at the 32-bit maximum.
  out.format = static_cast<std::uint32_t>(*format);
  // Checked for type and then dropped: a number here fails the whole manifest, although no record
  // keeps the field.
  if (auto released_at = optional_text_of((*f)[1], "released_at"); !released_at)
    return std::unexpected(released_at.error());
  auto products = read_map<ProductReleaseRecord>((*f)[2], "products", [&](const json& value, const std::string& at) {
    return read_release(reader, value, at);
  });
  if (!products) return std::unexpected(products.error());
  out.products = std::move(*products);
  return out;
}

}  // namespace bm::utility
