/*
 * Checks how the config path is picked out of the arguments.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/command_line.h"

namespace bm::daemon {
namespace {

TEST(DaemonCommandLine, takes_the_last_config_with_a_value) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> want;
  };
  // A --config at the end has no value and leaves the earlier one in force. The word after
  // --config is taken as it is, even when it is --config again.
  const Case cases[] = {
      {{"--config", "/a.yaml"}, "/a.yaml"},
      {{"-v", "--config", "/first.yaml", "--config", "/second.yaml"}, "/second.yaml"},
      {{"--config", "/a.yaml", "--config"}, "/a.yaml"},
      {{"--config"}, std::nullopt},
      {{}, std::nullopt},
      {{"--config=/a.yaml"}, std::nullopt},
      {{"--config", "--config"}, "--config"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_path_from_arguments(c.arguments), c.want);
}

}  // namespace
}  // namespace bm::daemon
