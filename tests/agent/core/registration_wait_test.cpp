/*
 * Checks when read_registration reports a registration as complete: registration.json must hold
 * both the end UUID and the endpoint, and the UUID must be a text. Each table case writes its own
 * file, if it has one, into a new directory and asks a new AgentServices from there. The second
 * test keeps one AgentServices while the file appears, so an answer remembered from the first call
 * would fail it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent_services.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

// Run mode reads registration.json from the working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(RegistrationWait, ends_once_the_store_holds_an_end_uuid_and_an_endpoint) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"no store", std::nullopt, false},
      {"only an accepted certificate", R"({"accepted_server_cert_pem": "A"})", false},
      {"end uuid without endpoint", R"({"end_uuid": "u-1"})", false},
      {"end uuid is not a text", R"({"end_uuid": 5, "auth_manager_endpoint": "https://am"})", false},
      {"registered", R"({"end_uuid": "u-1", "auth_manager_endpoint": "https://am"})", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.content) dir.write("registration.json", *c.content);
    // Declared after dir, so it is destroyed first: the process is back in its old working
    // directory before dir goes.
    InDirectory in(dir.path());
    AgentServices services;
    EXPECT_EQ(services.read_registration(), c.registered) << c.name;
  }
}

TEST(RegistrationWait, reads_the_store_afresh_at_every_poll) {
  test::TempDir dir;
  InDirectory in(dir.path());
  AgentServices services;
  EXPECT_FALSE(services.read_registration());
  dir.write("registration.json", R"({"end_uuid": "u-1", "auth_manager_endpoint": "https://am"})");
  EXPECT_TRUE(services.read_registration());
}

}  // namespace
}  // namespace bm::agent
