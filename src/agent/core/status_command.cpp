#include "agent/core/status_command.h"

#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "shared/status_client.h"

namespace bm::agent {

int status_command(std::string_view socket_path) {
  // One time limit for the whole exchange, the connection included.
  const shared::StatusDeadline deadline = shared::status_deadline();
  auto connection = shared::connect_status_socket(socket_path, deadline);
  if (!connection) {
    std::cerr << fmt::format("Failed to connect to running process ({}): {}\n", socket_path,
                             connection.error().message)
              << "Is the brindlemoors-end daemon running?\n"
              << "Error: " << connection.error().message << "\n";
    return 1;
  }
  auto text = shared::read_status_document(*connection, socket_path, deadline);
  if (!text) {
    std::cerr << "Error: " << text.error().message << "\n";
    return 1;
  }
  // The printer recurses: a listener's reply is measured before it is parsed and printed.
  if (auto shallow = check_json_depth(*text); !shallow) {
    std::cerr << fmt::format("Failed to parse status response: {}\n", shallow.error().message);
    return 1;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    // A reply that is not a status document is a failure, not a success.
    std::cerr << fmt::format("Failed to parse status response: {}\n", e.what());
    return 1;
  }
  std::cout << document.dump(2) << "\n";
  return 0;
}

}  // namespace bm::agent
