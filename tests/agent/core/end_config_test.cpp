/*
 * Checks how the YAML file of an end becomes settings and which log lines get through. The table
 * tests write a small file into a directory of their own, load it with load_end_config,
 * load_logging_levels or load_edge_bearer and compare the outcome with the wanted values; where
 * notes matter, a CapturedLog is opened before the load. Logging levels outlive a test, so the
 * tests that change them set 2 again afterwards. The last tests call AGENT_LOG directly and look
 * at the layout and the clock text of the lines.
 */
#include "agent/core/end_config.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/support/captured_log.h"

namespace bm::agent {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory with one config file in it; LoggingLevels builds on the same
// setup.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates runs going on at the same time, the test name separates the tests
    // within one run.
    dir_ = fs::temp_directory_path() / ("bm-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opening truncates the file, so a loop can call this per case without leftovers from the case
  // before. Binary mode keeps the bytes as given. The temporary stream is closed at the end of its
  // statement, so the text is on disk before the path is handed to a loader.
  fs::path write(const std::string& text) {
    fs::path file = dir_ / "brindlemoors-end.yaml";
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  fs::path dir_;
};

std::string ip(Ipv4Address a) { return a.to_string(); }

TEST_F(ConfigFile, target_network_table) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> networks;  // "address/mask"
    std::string base;
    std::string dns;
    // Lines that must occur in the log. An empty list checks nothing; it does not demand a silent
    // load.
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"host bits kept", "TargetNetworks:\n  - 10.1.2.3/8\n", {"10.1.2.3/255.0.0.0"}, "10.1.2.3",
       "10.255.255.254",
       {"Target network: 10.1.2.3/8", "Pseudo network base address: 10.1.2.3",
        "DNS server address: 10.255.255.254"}},
      {"blanks shown untrimmed", "TargetNetworks:\n  - '  10.9.0.0/16 '\n", {"10.9.0.0/255.255.0.0"},
       "10.9.0.0", "10.9.255.254",
       {"Target network:   10.9.0.0/16 ", "Pseudo network base address: 10.9.0.0",
        "DNS server address: 10.9.255.254"}},
      {"prefix zero", "TargetNetworks: [10.0.0.0/0]\n", {"10.0.0.0/0.0.0.0"}, "10.0.0.0", "255.255.255.254", {}},
      {"prefix 32 wraps last octet", "TargetNetworks: [10.0.0.0/32]\n", {"10.0.0.0/255.255.255.255"},
       "10.0.0.0", "10.0.0.255", {}},
      {"plus and leading zeros in prefix", "TargetNetworks: ['10.0.0.0/+16', 10.1.0.0/016]\n",
       {"10.0.0.0/255.255.0.0", "10.1.0.0/255.255.0.0"}, "10.0.0.0", "10.0.255.254", {}},
      {"bad entry skipped", "TargetNetworks: [bad, 10.9.0.0/16]\n", {"10.9.0.0/255.255.0.0"}, "10.9.0.0",
       "10.9.255.254", {"Invalid CIDR notation: bad, skipping", "Target network: 10.9.0.0/16"}},
      {"only invalid entries", "TargetNetworks: [10.0.0.0/33, 10.0.0.0, 10.0.0.0/8/8, 10.0.0.0/-1, 10.021.0.0/16, 10.0.0.0 / 8]\n",
       {"172.21.0.0/255.255.0.0"}, "172.21.0.0", "172.21.255.254",
       {"Invalid CIDR notation: 10.0.0.0/33, skipping", "Invalid CIDR notation: 10.0.0.0, skipping",
        "Invalid CIDR notation: 10.0.0.0/8/8, skipping", "Invalid CIDR notation: 10.0.0.0/-1, skipping",
        "Invalid CIDR notation: 10.021.0.0/16, skipping", "Invalid CIDR notation: 10.0.0.0 / 8, skipping",
        "No valid TargetNetworks configured, using default 172.21.0.0/16"}},
      {"absent key", "Directory: /x\n", {"172.21.0.0/255.255.0.0"}, "172.21.0.0", "172.21.255.254",
       {"No valid TargetNetworks configured, using default 172.21.0.0/16"}},
      {"null key", "TargetNetworks: ~\n", {"172.21.0.0/255.255.0.0"}, "172.21.0.0", "172.21.255.254", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the load and anew per case, so a note from an earlier case cannot satisfy this
    // one.
    CapturedLog log;
    EndConfig config = load_end_config(write(c.yaml));
    std::vector<std::string> got;
    for (const auto& n : config.target_networks) got.push_back(ip(n.address) + "/" + ip(n.mask));
    // Compares order as well as content, which matters because the first network decides the base
    // and DNS addresses.
    EXPECT_EQ(got, c.networks);
    EXPECT_EQ(ip(config.base_address), c.base);
    EXPECT_EQ(ip(config.dns_server_address), c.dns);
    for (const auto& note : c.notes) EXPECT_TRUE(log.contains_line(note)) << note << "\n" << log.text();
  }
}

TEST_F(ConfigFile, unreadable_or_invalid_files_give_defaults_with_their_note) {
  struct Case {
    std::string name;
    // Without a value no file is written at all, which differs from the empty text of the "empty"
    // case.
    std::optional<std::string> yaml;
    std::string note_prefix;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Config file "},
      {"not utf-8", std::string("TargetNetworks: [\xff]\n"), "Config file "},
      {"empty", "", "Failed to parse "},
      {"only comments", "# nothing\n", "Failed to parse "},
      {"two documents", "TargetNetworks: [10.0.0.0/8]\n---\nx: 1\n", "Failed to parse "},
      {"top level list", "- 10.0.0.0/8\n", "Failed to parse "},
      {"scalar instead of list", "TargetNetworks: 10.0.0.0/8\n", "Failed to parse "},
      {"nested list", "TargetNetworks: [[10.0.0.0/8]]\n", "Failed to parse "},
      {"duplicate key", "TargetNetworks: [10.0.0.0/8]\nTargetNetworks: [10.1.0.0/16]\n", "Failed to parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "brindlemoors-end.yaml";
    // Clears the file of the previous case, so the missing case would hold at any place in the
    // table. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.yaml) write(*c.yaml);
    CapturedLog log;
    EndConfig config = load_end_config(file);
    EXPECT_EQ(config.target_networks, shared::default_end_config().target_networks);
    EXPECT_EQ(ip(config.base_address), "172.21.0.0");
    // Tests the start of the whole captured text, so the note has to be the first thing logged.
    EXPECT_TRUE(log.text().starts_with(c.note_prefix)) << log.text();
    EXPECT_NE(log.text().find("using defaults"), std::string::npos);
  }
}

// An unquoted 12 is a number in YAML, yet it does not spoil the list as a nested list does. It is
// read as the text "12", refused for want of a prefix, and the next entry becomes the base.
TEST_F(ConfigFile, numbers_in_the_list_are_taken_as_text) {
  CapturedLog log;
  EndConfig config = load_end_config(write("TargetNetworks: [12, 10.0.0.0/8]\n"));
  EXPECT_TRUE(log.contains_line("Invalid CIDR notation: 12, skipping"));
  EXPECT_EQ(ip(config.base_address), "10.0.0.0");
}

class LoggingLevels : public ConfigFile {
 protected:
  void SetUp() override {
    ConfigFile::SetUp();
    // Levels set by a test that ran earlier in this process would otherwise leak into this one;
    // TearDown does the same for the tests that follow.
    reset();
  }
  void TearDown() override {
    reset();
    ConfigFile::TearDown();
  }
  static void reset() {
    for (auto area : kAreas) level_setting(area) = 2;
  }
  // Reads the levels in the order of kAreas, which is the column order of the wanted vectors in
  // the table.
  static std::vector<int> levels() {
    std::vector<int> out;
    for (auto area : kAreas) out.push_back(level_setting(area));
    return out;
  }
  // Reordering these areas means reordering each wanted vector too, since the two are matched by
  // position.
  static constexpr LogArea kAreas[] = {LogArea::PacketHandler, LogArea::BaseWebTransport,
                                       LogArea::PseudoWebTransport, LogArea::ChannelSession,
                                       LogArea::SendBuffer};
};

TEST_F(LoggingLevels, table) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<int> want;  // PacketHandler, BaseWebTransport, PseudoWebTransport, ChannelSession, SendBuffer
  };
  // The section is applied whole or not at all. In "one out of range fails all" the valid
  // BaseWebTransport: 0 comes before SendBuffer: 300, and still both areas stay at 2. The bounds
  // show in 0 and 255 being taken, -1 and 300 refused. A null value or an unknown key is no
  // failure; it just leaves its area alone.
  const std::vector<Case> cases = {
      {"all five", "DebugLogging:\n  PacketHandler: 0\n  BaseWebTransport: 1\n  PseudoWebTransport: 3\n"
                   "  ChannelSession: 4\n  SendBuffer: 255\n",
       {0, 1, 3, 4, 255}},
      {"only one", "DebugLogging:\n  ChannelSession: 4\n", {2, 2, 2, 4, 2}},
      {"null value keeps level", "DebugLogging:\n  ChannelSession: ~\n  SendBuffer: 1\n", {2, 2, 2, 2, 1}},
      {"one out of range fails all", "DebugLogging:\n  BaseWebTransport: 0\n  SendBuffer: 300\n", {2, 2, 2, 2, 2}},
      {"negative fails all", "DebugLogging:\n  BaseWebTransport: -1\n", {2, 2, 2, 2, 2}},
      {"text fails all", "DebugLogging:\n  BaseWebTransport: high\n  SendBuffer: 1\n", {2, 2, 2, 2, 2}},
      {"quoted number fails all", "DebugLogging:\n  BaseWebTransport: '1'\n", {2, 2, 2, 2, 2}},
      {"list fails all", "DebugLogging:\n  BaseWebTransport: [1]\n", {2, 2, 2, 2, 2}},
      {"duplicate key fails all", "DebugLogging:\n  SendBuffer: 1\n  SendBuffer: 0\n", {2, 2, 2, 2, 2}},
      {"second document fails all", "DebugLogging:\n  SendBuffer: 1\n---\nx: 1\n", {2, 2, 2, 2, 2}},
      {"absent section", "TargetNetworks: [10.0.0.0/8]\n", {2, 2, 2, 2, 2}},
      {"unknown keys skipped", "DebugLogging:\n  Other: 9\n  SendBuffer: 1\n", {2, 2, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "only one" case would still see the 0, 1, 3 and 255 left by "all five".
    reset();
    load_logging_levels(write(c.yaml));
    EXPECT_EQ(levels(), c.want);
  }
}

TEST_F(ConfigFile, edge_bearer_is_a_printable_ascii_text_or_nothing) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> want;
  };
  // A space counts as printable, so "tok en" passes. Whatever is unfit, be it an empty text, a
  // list, a line break or a broken file, comes back as no value rather than as a shortened or
  // cleaned one.
  const std::vector<Case> cases = {
      {"plain token", "EdgeBearer: abc.DEF-123_~\n", "abc.DEF-123_~"},
      {"next to the other keys", "TargetNetworks: [10.0.0.0/8]\nEdgeBearer: 'tok en'\n", "tok en"},
      {"missing key", "TargetNetworks: [10.0.0.0/8]\n", std::nullopt},
      {"empty", "EdgeBearer: ''\n", std::nullopt},
      {"null", "EdgeBearer: ~\n", std::nullopt},
      {"a list", "EdgeBearer: [a]\n", std::nullopt},
      {"a line break would split the header", "EdgeBearer: \"a\\r\\nX-Injected: 1\"\n", std::nullopt},
      {"not ASCII", "EdgeBearer: \"t\u00e9\"\n", std::nullopt},
      {"not YAML", "EdgeBearer: [\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_edge_bearer(write(c.yaml)), c.want);
  }
  // A file that does not exist ends the same way as one without the key.
  EXPECT_EQ(load_edge_bearer(dir_ / "absent.yaml"), std::nullopt);
}

// Debug passes while the setting is below 2, Info below 3, Warn below 4 and Error below 5. So 0
// and 1 behave alike, and 5 silences the area completely.
TEST(LogGate, writes_a_level_only_below_its_threshold_and_never_formats_suppressed_lines) {
  struct Case {
    int setting;
    bool debug, info, warn, error;
  } cases[] = {
      {0, true, true, true, true},   {1, true, true, true, true},    {2, false, true, true, true},
      {3, false, false, true, true}, {4, false, false, false, true}, {5, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    level_setting(LogArea::SendBuffer) = static_cast<std::uint8_t>(c.setting);
    EXPECT_EQ(log_enabled(LogArea::SendBuffer, LogLevel::Debug), c.debug);
    EXPECT_EQ(log_enabled(LogArea::SendBuffer, LogLevel::Info), c.info);
    EXPECT_EQ(log_enabled(LogArea::SendBuffer, LogLevel::Warn), c.warn);
    EXPECT_EQ(log_enabled(LogArea::SendBuffer, LogLevel::Error), c.error);
  }
  level_setting(LogArea::SendBuffer) = 5;
  int evaluated = 0;
  // Counts its calls, so the test can tell a line that was dropped after its arguments were
  // computed from one whose arguments were not touched.
  auto costly = [&evaluated] { return ++evaluated; };
  CapturedLog log;
  // Relies on the macro testing the level before it evaluates its arguments; a plain function call
  // would run costly() first and leave evaluated at 1.
  AGENT_LOG(SendBuffer, Error, kDirNone, "value {}", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(log.text(), "");
  // No fixture resets the level here. The checks above are EXPECTs, which do not leave the test,
  // so this line is reached even when one of them fails.
  level_setting(LogArea::SendBuffer) = 2;
}

TEST(LogLine, has_time_area_level_direction_and_text) {
  CapturedLog log;
  // Needs BaseWebTransport at level 2 or lower, or the Info line would be dropped and the log stay
  // empty.
  AGENT_LOG(BaseWebTransport, Info, kDirInitiator, "Reconnecting to the Edge {}", "...");
  const std::string line = log.text();
  // [YYYY-MM-DD HH:MM:SS.mmm] = 25 characters
  ASSERT_GE(line.size(), 26u);
  // The digits change from run to run, so just the fixed characters are compared: the brackets at
  // 0 and 24, the blank between date and time at 11, the dot before the milliseconds at 20.
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[24], ']');
  EXPECT_EQ(line[11], ' ');
  EXPECT_EQ(line[20], '.');
  EXPECT_EQ(line.substr(25), " [BASE WEBTRANSPORT] [INFO] [-->] Reconnecting to the Edge ...\n");
}

// "YYYY-MM-DD HH:MM:SS" of a time, as a line shows it.
std::string local_second_text(std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  char text[32];
  // strftime returns the length without the terminator, here 19 characters, which becomes the
  // length of the string.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

// A logger that kept the time text of its first line and reused it for the second would fail here.
TEST(LogLine, shows_the_second_it_was_written_in_after_the_clock_moved_on) {
  CapturedLog log;
  const std::time_t first = std::time(nullptr);
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "first");
  // The second may turn while the line is being written, so the clock is read on both sides of the
  // call and either value is accepted.
  const std::time_t first_after = std::time(nullptr);
  // The next line goes out in a later second than the first.
  std::time_t second = first_after;
  while (second == first_after) second = std::time(nullptr);
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "second");
  const std::time_t second_after = std::time(nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Skips the opening bracket and takes the 19 characters up to the seconds, leaving out the
  // milliseconds.
  auto shown = [](const std::string& line) { return line.substr(1, 19); };
  EXPECT_TRUE(shown(lines[0]) == local_second_text(first) || shown(lines[0]) == local_second_text(first_after))
      << lines[0];
  EXPECT_TRUE(shown(lines[1]) == local_second_text(second) || shown(lines[1]) == local_second_text(second_after))
      << lines[1];
  EXPECT_NE(shown(lines[0]), shown(lines[1]));
}

}  // namespace
}  // namespace bm::agent
