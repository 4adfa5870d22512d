#include "common/error.h"

#include <cstring>
#include <fmt/format.h>

namespace bm {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace bm
