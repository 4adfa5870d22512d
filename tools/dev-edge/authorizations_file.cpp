#include "authorizations_file.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

namespace bm::devedge {

namespace {

// File times have whole seconds here and a clock coarser than the one that reads them:
// a version is trusted unchanged only once its last change is this much older than the
// read, so a rewrite of the same size within the same second is never missed.
constexpr std::time_t kTimeGrain = 2;

std::filesystem::path state_file(const std::string& path) {
  if (std::filesystem::is_directory(path)) return std::filesystem::path(path) / dev::kStateFile;
  return path;
}

Result<dev::AmState> read_state(const std::filesystem::path& file) {
  auto text = dev::read_text_file(file);
  if (!text) return std::unexpected(text.error());
  return dev::parse_state(*text, file.string());
}

}  // namespace

Result<const dev::AmState*> AuthorizationsFile::current() {
  auto file = state_file(path_);
  // A file that cannot be looked at has no known version: it is read, and the read says
  // what is wrong with it, as it always did.
  std::optional<Version> version;
  if (struct stat info {}; ::stat(file.c_str(), &info) == 0)
    version = Version{info.st_dev, info.st_ino, info.st_size, info.st_mtime, info.st_ctime};
  if (version && parsed_ && parsed_->version == version &&
      std::max(version->modified, version->changed) + kTimeGrain <= parsed_->read_at)
    return &parsed_->state;
  // Taken before the read: a change during it is newer than the read and shows next time.
  auto read_at = std::time(nullptr);
  auto state = read_state(file);
  if (!state) {
    parsed_.reset();
    return std::unexpected(state.error());
  }
  parsed_ = Parsed{version, read_at, std::move(*state)};
  return &parsed_->state;
}

}  // namespace bm::devedge
