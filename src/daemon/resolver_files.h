#pragma once
// Per-domain DNS resolver files: one file per domain in the resolver directory, naming
// the agent's DNS address, so the system sends queries for names under the domain there.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bm::daemon {

// "nameserver ADDRESS\n".
std::string resolver_file_text(std::string_view dns_address);

// A domain becomes a file name in the directory: not empty, not "." or "..", without "/"
// and without NUL or other control characters.
bool usable_resolver_domain(std::string_view domain);

class ResolverFiles {
 public:
  explicit ResolverFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Creates the directory and writes one file per usable domain, replacing what is
  // there; every problem is one ERROR line and the next domain is tried.
  void install(std::string_view dns_address, const std::vector<std::string>& domains) const;
  // Removes the file of each usable domain; a missing file is passed over silently.
  void remove(const std::vector<std::string>& domains) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace bm::daemon
