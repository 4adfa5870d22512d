#include "utility/api/session_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/file_read.h"

namespace bm::utility {
namespace {

std::string random_hex_32() {
  auto bytes = random_bytes(32);
  if (!bytes) {
    std::fputs("Failed to generate a random token\n", stderr);
    std::abort();
  }
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::filesystem::path user_temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

}  // namespace

// A token is 64 characters; the file is read only when it is a small regular file, so a
// link to a device or a FIFO in its place can neither block the server nor fill memory.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::string generate_session_token() { return random_hex_32(); }

Result<LoadedToken> load_auth_token(const std::optional<std::filesystem::path>& token_file) {
  if (!token_file) return LoadedToken{generate_session_token(), true};
  auto content = read_regular_file(*token_file, kMaxTokenFileBytes);
  if (!content)
    return fail(fmt::format("Failed to read token file '{}': {}", token_file->string(), content.error().message));
  ::unlink(token_file->c_str());
  std::string_view token = trimmed(*content);
  if (token.size() < 32)
    return fail(fmt::format("Token file '{}' does not contain a valid token", token_file->string()));
  return LoadedToken{std::string(token), false};
}

Result<std::filesystem::path> write_token_file(std::string_view token, const std::filesystem::path& directory) {
  std::filesystem::path dir = directory.empty() ? user_temporary_directory() : directory;
  std::filesystem::path path = dir / fmt::format("brindlemoors-end-utility-{}.token", random_hex_32());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  std::string_view rest = token;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return path;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace bm::utility
