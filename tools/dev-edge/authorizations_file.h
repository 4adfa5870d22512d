#pragma once
// The channel authorizations the relay checks open requests against: a dev-auth-manager
// state directory or a file in the form of its state.json. The file is parsed again only
// when it changed, so an open request costs a stat instead of a read and a parse, and
// authorizations added while the relay runs still take effect at the next request.
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

#include "am_state.h"
#include "common/error.h"

namespace bm::devedge {

class AuthorizationsFile {
 public:
  explicit AuthorizationsFile(std::string path) : path_(std::move(path)) {}

  // The authorizations as the file holds them now; the error of reading it when it is
  // missing or damaged (nothing is kept from an earlier read then). The reference stays
  // valid until the next call.
  Result<const dev::AmState*> current();

 private:
  // What tells one version of the file from another.
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t modified = 0;
    std::time_t changed = 0;
    bool operator==(const Version&) const = default;
  };
  struct Parsed {
    std::optional<Version> version;
    std::time_t read_at = 0;
    dev::AmState state;
  };

  std::string path_;
  std::optional<Parsed> parsed_;
};

}  // namespace bm::devedge
