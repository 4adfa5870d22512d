#pragma once
// Writes a whole buffer to a descriptor, going on after short writes and interruptions.
#include <string_view>

#include "common/error.h"

namespace bm {

// The error is the system's text of the first failed write.
Result<void> write_all_to_fd(int fd, std::string_view data);

}  // namespace bm
