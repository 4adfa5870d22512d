#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include "common/fd_write.h"

namespace bm {

namespace {

std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }
constexpr std::size_t kRandomSuffixLength = 6;  // as mkostemp's XXXXXX

// A temporary file in the target's directory. Unnamed (O_TMPFILE) where the file system
// supports it, so a writer killed before publish() leaves nothing; otherwise named after
// the target. Closed and, unless published, removed when it goes out of scope.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& directory, std::string prefix) {
#ifdef O_TMPFILE
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile(fd, "", directory, std::move(prefix));
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_error_text(errno));
#endif
    std::string pattern = (directory / (prefix + std::string(kRandomSuffixLength, 'X'))).string();
    int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0) return fail(os_error_text(errno));
    return TemporaryFile(named, pattern, directory, std::move(prefix));
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        name_(std::move(other.name_)),
        directory_(std::move(other.directory_)),
        prefix_(std::move(other.prefix_)) {
    other.name_.clear();
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  int fd() const { return fd_; }

  // Gives the complete content the target's name in one step, replacing the old file.
  Result<void> publish(const std::filesystem::path& target) {
    if (name_.empty()) {
      if (auto linked = link_unnamed(); !linked) return linked;
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(os_error_text(errno));
    if (::rename(name_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    name_.clear();
    return {};
  }

 private:
  TemporaryFile(int fd, std::string name, std::filesystem::path directory, std::string prefix)
      : fd_(fd), name_(std::move(name)), directory_(std::move(directory)), prefix_(std::move(prefix)) {}

  // A name is needed for rename, which alone replaces a file in one step; the file is
  // complete and flushed by now, and named only until the rename right after.
  Result<void> link_unnamed() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const std::string source = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string suffix;
      for (std::size_t i = 0; i < kRandomSuffixLength; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
      std::string name = (directory_ / (prefix_ + suffix)).string();
      if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
  }

  int fd_;
  std::string name_;  // empty while unnamed, and once published
  std::filesystem::path directory_;
  std::string prefix_;
};

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(saved));
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode, const std::optional<FileOwner>& owner) {
  const std::filesystem::path directory = directory_of(path);
  remove_stale_temporaries(path);
  auto temporary = TemporaryFile::create(directory, temporary_prefix(path));
  if (!temporary) return std::unexpected(temporary.error());

  // Before the mode: a change of owner may clear set-id bits.
  if (owner && ::fchown(temporary->fd(), owner->user, owner->group) != 0) return fail(os_error_text(errno));
  // fchmod is not filtered by the umask, so the mode is exactly what the caller asked.
  if (::fchmod(temporary->fd(), mode) != 0) return fail(os_error_text(errno));
  if (auto written = write_all_to_fd(temporary->fd(), content); !written) return written;
  if (::fsync(temporary->fd()) != 0) return fail(os_error_text(errno));
  if (auto published = temporary->publish(path); !published) return published;
  return sync_directory(directory);
}

Result<void> check_file_replaceable(const std::filesystem::path& path, std::size_t reserve_bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return fail("not a regular file");
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  auto temporary = TemporaryFile::create(directory_of(path), temporary_prefix(path));
  if (!temporary) return std::unexpected(temporary.error());
  const std::string block(4096, '\0');
  for (std::size_t left = reserve_bytes; left > 0;) {
    std::size_t n = std::min(left, block.size());
    if (auto written = write_all_to_fd(temporary->fd(), std::string_view(block).substr(0, n)); !written) return written;
    left -= n;
  }
  if (::fsync(temporary->fd()) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age) {
  const std::string prefix = temporary_prefix(path);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_of(path), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomSuffixLength) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    auto written = it->last_write_time(ignored);
    if (ignored || now - written < min_age) continue;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace bm
