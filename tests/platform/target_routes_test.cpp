/*
 * Checks the commands that send a target network to the loopback address and the lines reported
 * about them. The builders turn a network and mask into an argv with matching success and failure
 * texts, and those for macOS can be tested here because they only build data. The last test runs
 * the Linux command through a scripted runner and reads the outcome from a recorded report.
 */
#include "platform/target_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/macos/route_commands.h"
#include "support/recorded_report.h"
#include "support/scripted_runner.h"

namespace bm::platform {
namespace {

using agent::test::RecordedReport;
using agent::test::ScriptedRunner;

// Takes only addresses that parse, because the results are dereferenced without a check.
Ipv4Range range(const char* network, const char* mask) {
  return {*Ipv4Address::parse(network), *Ipv4Address::parse(mask)};
}

TEST(TargetRoutes, prefix_counts_the_bits_of_the_mask) {
  struct Case {
    const char* mask;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"255.255.0.0", 16}, {"0.0.0.0", 0}, {"255.255.255.255", 32},
                                         {"255.0.255.0", 16}, {"255.255.255.128", 25}}) {
    EXPECT_EQ(prefix_length(*Ipv4Address::parse(c.mask)), c.want) << c.mask;
  }
}

TEST(TargetRoutes, commands_of_each_system) {
  struct Case {
    std::string name;
    RouteCommand command;
    std::vector<std::string> argv;
    std::string success;
  };
  const std::vector<Case> cases = {
      {"macOS", macos_route_add_command(range("172.21.0.0", "255.255.0.0")),
       {"/sbin/route", "add", "172.21.0.0/16", "127.0.0.1"}, "route add 172.21.0.0/16 127.0.0.1 succeeded"},
      {"macOS keeps host bits", macos_route_add_command(range("10.1.2.3", "255.0.0.0")),
       {"/sbin/route", "add", "10.1.2.3/8", "127.0.0.1"}, "route add 10.1.2.3/8 127.0.0.1 succeeded"},
      {"Linux", target_route_command(range("172.21.0.0", "255.255.0.0")),
       {"/usr/sbin/ip", "route", "replace", "172.21.0.0/16", "dev", "lo", "src", "127.0.0.1"},
       "ip route replace 172.21.0.0/16 dev lo src 127.0.0.1 succeeded"},
      {"Linux clears host bits", target_route_command(range("10.1.2.3", "255.0.0.0")),
       {"/usr/sbin/ip", "route", "replace", "10.0.0.0/8", "dev", "lo", "src", "127.0.0.1"},
       "ip route replace 10.0.0.0/8 dev lo src 127.0.0.1 succeeded"},
      {"macOS removal", macos_route_delete_command(range("172.21.0.0", "255.255.0.0")),
       {"/sbin/route", "delete", "172.21.0.0/16", "127.0.0.1"}, "route delete 172.21.0.0/16 127.0.0.1 succeeded"},
      {"Linux removal of its own route only", target_route_delete_command(range("10.1.2.3", "255.0.0.0")),
       {"/usr/sbin/ip", "route", "del", "10.0.0.0/8", "dev", "lo"}, "ip route del 10.0.0.0/8 dev lo succeeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.argv, c.argv) << c.name;
    EXPECT_EQ(c.command.success_text, c.success) << c.name;
  }
}

// The lines written when a route command cannot be started or fails, per system.
TEST(TargetRoutes, failure_lines_of_each_system) {
  struct Case {
    std::string name;
    RouteCommand command;
    std::string not_started;
    std::string failed;
  };
  // The same reason goes into both texts, so only the wording tells a command that never started
  // from one that was refused.
  const std::vector<Case> cases = {
      {"macOS", macos_route_add_command(range("172.21.0.0", "255.255.0.0")),
       "Failed to execute route add: Permission denied", "route add failed: Permission denied"},
      {"macOS removal", macos_route_delete_command(range("172.21.0.0", "255.255.0.0")),
       "Failed to execute route delete: Permission denied", "route delete failed: Permission denied"},
      {"Linux", target_route_command(range("172.21.0.0", "255.255.0.0")),
       "Failed to execute ip route replace: Permission denied", "ip route replace failed: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.not_started_line("Permission denied"), c.not_started) << c.name;
    EXPECT_EQ(c.command.failed_line("Permission denied"), c.failed) << c.name;
  }
}

TEST(TargetRoutes, outcome_of_the_route_command_is_reported) {
  struct Case {
    std::string name;
    Result<ProcessOutput> outcome;
    std::string want;
  };
  // The report gets an error line with the command's standard error when the exit code is not
  // zero, here 2. The invalid byte in it becomes U+FFFD, so the line is valid UTF-8.
  const std::vector<Case> cases = {
      {"cannot start", fail("No such file or directory (os error 2)"),
       "ERROR Failed to execute ip route replace: No such file or directory (os error 2)"},
      {"refused, invalid UTF-8 replaced", ProcessOutput{2, 0, "", "File exists \xff"},
       "ERROR ip route replace failed: File exists \xEF\xBF\xBD"},
      {"succeeds", ProcessOutput{0, 0, "", ""}, "INFO ip route replace 172.21.0.0/16 dev lo src 127.0.0.1 succeeded"},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner(c.outcome);
    RecordedReport report;
    add_target_route(runner, range("172.21.0.0", "255.255.0.0"), report);
    // Exactly one run is required before it is read by index, which also shows that a failed
    // command is not tried again.
    ASSERT_EQ(runner.runs.size(), 1u) << c.name;
    EXPECT_EQ(runner.runs[0], target_route_command(range("172.21.0.0", "255.255.0.0")).argv) << c.name;
    // The whole list is compared, so each outcome must write one line and no more.
    EXPECT_EQ(report.lines, std::vector<std::string>{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace bm::platform
