/*
 * Keeps one small file per domain, named after the domain, all with the same content. The
 * supervisor installs them after the first spawn and removes them at shutdown from the same domain
 * list. Both directions skip names that usable_resolver_domain rejects, so neither leaves the
 * directory.
 */
#include "daemon/resolver_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "daemon/daemon_log.h"
#include "daemon/log_file.h"

namespace bm::daemon {

namespace {
// The system resolver reads these files as another user.
constexpr mode_t kResolverFileMode = 0644;
}  // namespace

std::string resolver_file_text(std::string_view dns_address) { return fmt::format("nameserver {}\n", dns_address); }

bool usable_resolver_domain(std::string_view domain) {
  if (domain.empty() || domain == "." || domain == "..") return false;
  for (char c : domain) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; the cast
    // keeps them accepted.
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

void ResolverFiles::install(std::string_view dns_address, const std::vector<std::string>& domains) const {
  // Without the directory no file can be written, so one error line stands for all domains.
  if (auto created = make_directories(directory_); !created) {
    supervisor_log().error("Failed to create {}/: {}", directory_.string(), created.error().message);
    return;
  }
  const std::string content = resolver_file_text(dns_address);
  for (const auto& domain : domains) {
    if (!usable_resolver_domain(domain)) continue;
    const auto file = directory_ / domain;
    // Written to a fresh temporary file and renamed over the name: a symlink planted at
    // the name is replaced, never written through.
    if (auto written = write_file_atomically(file, content, kResolverFileMode); !written) {
      supervisor_log().error("Failed to write {}: {}", file.string(), written.error().message);
      continue;
    }
    supervisor_log().info("Installed DNS resolver: {} -> {}", domain, dns_address);
  }
}

void ResolverFiles::remove(const std::vector<std::string>& domains) const {
  for (const auto& domain : domains) {
    if (!usable_resolver_domain(domain)) continue;
    const auto file = directory_ / domain;
    struct stat info {};
    // lstat finds a dangling symlink too, and unlink then drops the link and not its target. A
    // name that is already gone is no error, so remove() may run when nothing was installed.
    if (::lstat(file.c_str(), &info) != 0) continue;
    if (::unlink(file.c_str()) != 0) {
      supervisor_log().error("Failed to remove {}: {}", file.string(), os_error_text(errno));
      continue;
    }
    supervisor_log().info("Removed DNS resolver: {}", domain);
  }
}

}  // namespace bm::daemon
