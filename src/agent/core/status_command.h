#pragma once
// `brindlemoors-end status`: reads the running agent's status document from its Unix
// socket and prints it pretty, keys sorted. A listener that is neither root nor this
// user is refused before anything is read.
#include <string_view>

#include "shared/product_paths.h"

namespace bm::agent {

// Prints the document or the failure and returns the process exit code.
int status_command(std::string_view socket_path = shared::kStatusSocketPath);

}  // namespace bm::agent
