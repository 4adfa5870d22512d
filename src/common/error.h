#pragma once
// Errors are values: an operation returns its result or an Error whose message a
// person can read. Callers decide whether to log it, exit or answer HTTP.
#include <expected>
#include <string>
#include <utility>

namespace bm {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The operating system's description of errno, then " (os error N)".
std::string os_error_text(int errnum);

}  // namespace bm
