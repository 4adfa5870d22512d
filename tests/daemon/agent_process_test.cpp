#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/agent_process.h"

namespace bm::daemon {
namespace {

TEST(AgentProcess, environment_keeps_only_locale_time_zone_and_ca_settings) {
  const char* daemon_environment[] = {"PATH=/home/user/bin:/usr/bin", "LD_PRELOAD=/tmp/evil.so", "TZ=UTC",
                                      "SSL_CERT_FILE=/etc/ca.pem",   "HOME=/root",               "LANGUAGE=x",
                                      "LANG=C.UTF-8",                nullptr};
  EXPECT_EQ(agent_environment(daemon_environment, "/var/lib/brindlemoors-end"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/lib/brindlemoors-end",
                                      "TZ=UTC", "SSL_CERT_FILE=/etc/ca.pem", "LANG=C.UTF-8"}));
}

TEST(AgentProcess, exit_status_text) {
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9");
}

}  // namespace
}  // namespace bm::daemon
