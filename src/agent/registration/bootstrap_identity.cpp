/*
 * Loads the certificate and key texts used for registering, checking the key file's type and mode
 * before either file is read. The contents are not parsed here, so malformed PEM passes through.
 */
#include "agent/registration/bootstrap_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file_read.h"

namespace bm::agent {

Result<BootstrapIdentity> load_bootstrap_identity(const std::filesystem::path& directory) {
  const auto key_path = directory / kBootstrapKeyFile;
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) return fail(fmt::format("{}: {}", key_path.string(), os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", key_path.string()));
  // The mask keeps the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused. Owner bits are not tested, so 0400 passes too.
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("{} is accessible by group or others (mode {:o}); it must be 0600", key_path.string(),
                            st.st_mode & 0777));
  auto cert = read_regular_file(directory / kBootstrapCertFile, kBootstrapFileMaxBytes);
  if (!cert) return fail(fmt::format("{}: {}", (directory / kBootstrapCertFile).string(), cert.error().message));
  auto key = read_regular_file(key_path, kBootstrapFileMaxBytes);
  if (!key) return fail(fmt::format("{}: {}", key_path.string(), key.error().message));
  return BootstrapIdentity{std::move(*cert), std::move(*key)};
}

}  // namespace bm::agent
