#pragma once
// The per-run session token that lets the window (and only it) into the local API: how
// it is made, handed over in a token file, read back by the server and compared.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

// 32 bytes from the secure random source as 64 lower-case hex digits. Ends the process
// when the system has no random bytes to give.
std::string generate_session_token();

struct LoadedToken {
  std::string token;
  bool generated = false;
};

// No file: a fresh token (generated = true). A file: its trimmed content, at least 32
// bytes; the file is deleted once read.
Result<LoadedToken> load_auth_token(const std::optional<std::filesystem::path>& token_file);

// Creates "brindlemoors-end-utility-<64 hex>.token" exclusively, mode 0600, in
// `directory` (the per-user temporary directory when empty) holding exactly the token.
Result<std::filesystem::path> write_token_file(std::string_view token,
                                               const std::filesystem::path& directory = {});

// Equal length and equal bytes; the bytes are compared in time that does not depend on
// where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace bm::utility
