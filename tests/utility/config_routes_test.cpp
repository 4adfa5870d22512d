// GET and PUT /api/config over a private home directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "shared/yaml_document.h"
#include "utility/api/config_routes.h"
#include "utility/support/api_fixture.h"

namespace bm::test {
namespace {

// Each test gets a fresh fixture with its own home directory, and the configuration file is
// written there directly. A test can therefore set up any text, even text that PUT would refuse,
// before it calls the route.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs against a server
  // that is not ready. The directory is created here because write_config opens a stream, and a
  // stream does not create missing parent directories.
  void SetUp() override {
    ASSERT_TRUE(api_.ready());
    std::filesystem::create_directories(api_.home());
  }
  std::filesystem::path config() const { return api_.home() / "brindlemoors-end.yaml"; }
  // The stream is a temporary, so it is closed and its text flushed at the end of the statement.
  // The route called next sees the whole file. Opening it also truncates, so earlier content never
  // remains behind a shorter text.
  void write_config(const std::string& text) const { std::ofstream(config()) << text; }
  // The inner pair becomes a JSON object with one key, and the vector becomes an array. An empty
  // vector is sent as [], which is how the empty list case reaches the route.
  HttpReply put(const std::vector<std::string>& networks) {
    return api_.call("PUT", "/api/config", nlohmann::json({{"target_networks", networks}}).dump());
  }

  ApiFixture api_{utility::ApiContext{}};
};

TEST(TargetNetworkCheck, names_the_first_broken_part) {
  struct Case {
    std::string entry, error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", ""},
      {"10.1.2.3/8", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/08", ""},
      {"0.0.0.0/0", ""},
      {"10.0.0.0", "Invalid CIDR notation: 10.0.0.0"},
      {"10.0.0.0/8/1", "Invalid CIDR notation: 10.0.0.0/8/1"},
      {"010.0.0.0/8", "Invalid IP address in: 010.0.0.0/8"},
      {" 10.0.0.0/8", "Invalid IP address in:  10.0.0.0/8"},
      {"10.0.0/8", "Invalid IP address in: 10.0.0/8"},
      {"256.0.0.0/8", "Invalid IP address in: 256.0.0.0/8"},
      {"10.0.0.0/33", "Invalid prefix length in: 10.0.0.0/33"},
      {"10.0.0.0/", "Invalid prefix length in: 10.0.0.0/"},
      {"10.0.0.0/-1", "Invalid prefix length in: 10.0.0.0/-1"},
      {"10.0.0.0/256", "Invalid prefix length in: 10.0.0.0/256"},
      {"10.0.0.0/+", "Invalid prefix length in: 10.0.0.0/+"},
      {"10.0.0.0/8 ", "Invalid prefix length in: 10.0.0.0/8 "},
  };
  // An accepted entry yields no error, and value_or turns that into the empty text used in the
  // table.
  for (const auto& c : cases) EXPECT_EQ(utility::target_network_error(c.entry).value_or(""), c.error) << c.entry;
}

// GET answers 200 in each of these cases. A list is returned as it stands, even when it is empty
// or holds entries that PUT would refuse. The default takes over when there is no list to read:
// the file is missing or malformed, the value is null or a plain scalar, or the top level is not a
// mapping.
TEST_F(ConfigRoutesTest, get_reads_the_list_or_the_default) {
  struct Case {
    std::string name;
    // No value means that the file does not exist, which is a different case from a file with
    // empty text.
    std::optional<std::string> file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, R"({"target_networks":["172.21.0.0/16"]})"},
      {"empty list", "TargetNetworks: []\n", R"({"target_networks":[]})"},
      {"entries PUT would refuse", "TargetNetworks: [bad, 10.0.0.0/99]\n", R"({"target_networks":["bad","10.0.0.0/99"]})"},
      {"null", "TargetNetworks: ~\n", R"({"target_networks":["172.21.0.0/16"]})"},
      {"not a list", "TargetNetworks: 10.0.0.0/8\n", R"({"target_networks":["172.21.0.0/16"]})"},
      {"not YAML", "TargetNetworks: [\n", R"({"target_networks":["172.21.0.0/16"]})"},
      {"top level list", "- a\n", R"({"target_networks":["172.21.0.0/16"]})"},
  };
  for (const auto& c : cases) {
    // The cases share one home, so the file of the case before must go first, or a case without a
    // file would read it. Removing a file that does not exist is not an error.
    std::filesystem::remove(config());
    if (c.file) write_config(*c.file);
    HttpReply reply = api_.call("GET", "/api/config");
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.want) << c.name;
  }
}

TEST_F(ConfigRoutesTest, put_refuses_bad_lists_and_leaves_the_file) {
  const std::string before = "TargetNetworks:\n  - 10.9.0.0/16\n";
  struct Case {
    std::vector<std::string> networks;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "At least one target network is required"},
      {{"10.0.0.0/8", "10.0.0.0"}, "Invalid CIDR notation: 10.0.0.0"},
      {{"010.0.0.0/8"}, "Invalid IP address in: 010.0.0.0/8"},
      {{"10.0.0.0/33"}, "Invalid prefix length in: 10.0.0.0/33"},
  };
  for (const auto& c : cases) {
    write_config(before);
    HttpReply reply = put(c.networks);
    EXPECT_EQ(reply.status, 400);
    // ordered_json keeps the keys in the order given. Plain nlohmann::json sorts them, which would
    // put "error" before "success" and not match the body.
    EXPECT_EQ(reply.body, nlohmann::ordered_json({{"success", false}, {"error", c.error}}).dump());
    EXPECT_EQ(TempDir::read(config()), before);
  }
}

// The key being changed stands between others here, so the test shows that its value is replaced
// in place instead of being removed and appended at the end.
TEST_F(ConfigRoutesTest, put_keeps_other_keys_in_order) {
  write_config(
      "# comment\nDirectory: /var/lib/x\nLogRotation:\n  Keep: 4\nDnsResolverDomains: [a.example]\n"
      "TargetNetworks:\n  - 1.0.0.0/8\nDebugLogging: {Base: 1}\n");
  // Both entries use spellings that the check accepts but that are not the usual form. They must
  // be stored and returned as sent, not normalised to /8.
  HttpReply reply = put({"10.0.0.0/+8", "10.1.2.3/08"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"success":true,"message":"Configuration saved. Restart the daemon for changes to take effect."})");
  std::string text = TempDir::read(config());
  auto at = [&](const std::string& key) { return text.find(key); };
  EXPECT_LT(at("Directory:"), at("LogRotation:"));
  EXPECT_LT(at("LogRotation:"), at("DnsResolverDomains:"));
  EXPECT_LT(at("DnsResolverDomains:"), at("TargetNetworks:"));
  EXPECT_LT(at("TargetNetworks:"), at("DebugLogging:"));
  EXPECT_NE(text.find("TargetNetworks:\n  - 10.0.0.0/+8\n  - 10.1.2.3/08\n"), std::string::npos) << text;
  EXPECT_EQ(api_.call("GET", "/api/config").body, R"({"target_networks":["10.0.0.0/+8","10.1.2.3/08"]})");
  struct stat info {};
  ASSERT_EQ(::stat(config().c_str(), &info), 0);
  // The stream creates the file with 0666 less the umask, which gives 0644 under the common umask
  // 022. Saving must leave that mode on the file.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ConfigRoutesTest, put_adds_the_key_last_or_makes_a_new_file) {
  write_config("Directory: /d\n");
  EXPECT_EQ(put({"10.0.0.0/8"}).status, 200);
  EXPECT_EQ(TempDir::read(config()), "Directory: /d\nTargetNetworks:\n  - 10.0.0.0/8\n");
  // Both texts hold no YAML node at all. They count as an empty mapping, not as an unreadable
  // file, and the comment is not carried over.
  for (std::string nothing : {"", "# only a comment\n\n"}) {
    write_config(nothing);
    EXPECT_EQ(put({"10.0.0.0/8"}).status, 200);
    EXPECT_EQ(TempDir::read(config()), "TargetNetworks:\n  - 10.0.0.0/8\n");
  }
  // With the home itself gone, PUT has to create the directory as well as the file.
  std::filesystem::remove_all(api_.home());
  EXPECT_EQ(put({"10.0.0.0/8"}).status, 200);
  EXPECT_EQ(TempDir::read(config()), "TargetNetworks:\n  - 10.0.0.0/8\n");
}

// The texts are an unclosed list, a top level that is not a mapping, and a repeated key. GET falls
// back to the default for the first two, but PUT must stop with 500: writing a new file over them
// would lose whatever the user had there.
TEST_F(ConfigRoutesTest, put_never_replaces_a_file_it_cannot_read) {
  for (std::string text : {"TargetNetworks: [\n", "- a\n- b\n", "A: 1\nA: 2\n"}) {
    write_config(text);
    HttpReply reply = put({"10.0.0.0/8"});
    EXPECT_EQ(reply.status, 500) << text;
    EXPECT_NE(reply.body.find("Failed to read config: "), std::string::npos) << reply.body;
    EXPECT_EQ(TempDir::read(config()), text);
  }
}

// Quoted values are strings; written plain, "0123" would read as a number and "yes" as a
// boolean.
TEST_F(ConfigRoutesTest, put_keeps_what_each_value_reads_as) {
  write_config(
      "HomeDirectory: \"0123\"\nFlag: \"yes\"\nCount: \"1e3\"\nNothing: \"~\"\nEmpty: \"\"\nOff: 'off'\n"
      "Negative: \"-5\"\nPlain: 0123\nText: \"plain text\"\nList: [\"true\", \"null\", x]\n"
      "\"42\": key\nAnchored: &a \"0x1F\"\nAgain: *a\nTagged: !!str 12\nTargetNetworks: [1.0.0.0/8]\n");
  ASSERT_EQ(put({"10.0.0.0/8"}).status, 200);
  // Quotes stay where the plain form would read as another type, and "plain text" loses them
  // because it is a string either way. Plain 0123 must stay plain, since quoting it would turn it
  // into a string. Layout may change: single quotes become double, the inline list becomes a
  // block, the anchor a is renamed 1, and !!str is written as its full tag.
  EXPECT_EQ(TempDir::read(config()),
            "HomeDirectory: \"0123\"\nFlag: \"yes\"\nCount: \"1e3\"\nNothing: \"~\"\nEmpty: \"\"\nOff: \"off\"\n"
            "Negative: \"-5\"\nPlain: 0123\nText: plain text\nList:\n  - \"true\"\n  - \"null\"\n  - x\n"
            "\"42\": key\nAnchored: &1 \"0x1F\"\nAgain: *1\nTagged: !<tag:yaml.org,2002:str> 12\n"
            "TargetNetworks:\n  - 10.0.0.0/8\n");
}

// A node's tags, keys and scalars, whatever its layout (plain or quoted strings alike).
std::string shape(const YAML::Node& node) {
  // The tags "?" and "!" are what yaml-cpp gives to plain and quoted nodes without a tag of their
  // own, so both are dropped. As an example, "a: [x]" becomes "((a):((x),),)".
  std::string out = (node.Tag() == "?" || node.Tag() == "!" ? "" : node.Tag()) + "(";
  if (node.IsScalar()) out += node.Scalar();
  // Iterating a mapping yields key and value pairs, while iterating a sequence yields the nodes
  // themselves. A scalar or null yields nothing, so null comes out as "()".
  for (const auto& item : node)
    out += node.IsMap() ? shape(item.first) + ":" + shape(item.second) + "," : shape(item) + ",";
  return out + ")";
}

// What the file holds besides TargetNetworks, as a reader sees it.
std::string kept_content(const std::string& text) {
  auto root = shared::load_yaml_mapping(text, "struct YamlConfig");
  // A parse failure becomes part of the compared text, so a mismatch prints the reader's message.
  if (!root) return "unreadable: " + root.error().message;
  root->remove("TargetNetworks");
  return shape(*root);
}

// Whatever the writer writes must read back the same, through every reader's checks; what
// it cannot write so is refused and the file left as it was.
TEST_F(ConfigRoutesTest, put_writes_what_reads_back_the_same_or_nothing) {
  // When saved is false, the file can be read but its content cannot be written back unchanged.
  struct Case {
    std::string name, file;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"block scalar holding many brackets", "A: |\n  " + std::string(40, '[') + "\nTargetNetworks: [1.0.0.0/8]\n", true},
      {"folded scalar holding many braces", "A: >\n  " + std::string(40, '{') + "\n  x\n", true},
      {"tagged collection as a key", "? !t [a, b]\n: c\n", true},
      {"anchored collection as a key", "? &k [a, b]\n: c\nD: *k\n", true},
      {"tagged mapping as a key", "? !t {a: b}\n: c\n", true},
      {"control bytes", "A: \"a\\x01b\\x1Fc\\x7F\"\nB: \"\\e\\0\"\n", true},
      {"lone carriage returns", "A: \"a\\rb\\r\"\nB: \"\\r\"\n", true},
      {"line and paragraph separators", "A: \"a\\Lb\\Pc\"\n", true},
      {"next line escape", "A: \"a\\Nb\"\n", false},
      {"no-break space escape", "A: \"a\\_b\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.file);
    HttpReply reply = put({"10.0.0.0/8"});
    std::string after = TempDir::read(config());
    // A refusal here carries the serialize message, not the read message of the tests above,
    // because the file was parsed and the failure came later. The old bytes must still be there.
    if (!c.saved) {
      EXPECT_EQ(reply.status, 500);
      EXPECT_NE(reply.body.find("Failed to serialize config: "), std::string::npos) << reply.body;
      EXPECT_EQ(after, c.file);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(kept_content(after), kept_content(c.file)) << after;
    EXPECT_EQ(api_.call("GET", "/api/config").body, R"({"target_networks":["10.0.0.0/8"]})") << after;
    // The second PUT takes the output of the first as its input, so what the writer produced must
    // itself be readable and must survive another round.
    EXPECT_EQ(put({"10.1.0.0/16"}).status, 200) << after;
    EXPECT_EQ(kept_content(TempDir::read(config())), kept_content(c.file));
  }
}

TEST_F(ConfigRoutesTest, put_keeps_the_file_mode_and_owner) {
  write_config("Directory: /d\n");
  // 0600 differs from the 0644 that a newly created file would usually get, so the check below
  // fails if saving replaces the file without copying its mode.
  ASSERT_EQ(::chmod(config().c_str(), 0600), 0);
  // Only root may give a file to another user, so the owner is set, and later checked, only when
  // the test runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(config().c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(put({"10.0.0.0/8"}).status, 200);
  struct stat info {};
  ASSERT_EQ(::stat(config().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  EXPECT_EQ(TempDir::read(config()), "Directory: /d\nTargetNetworks:\n  - 10.0.0.0/8\n");
}

TEST_F(ConfigRoutesTest, a_file_that_is_not_utf8_is_never_read_or_replaced) {
  // The byte 0xFF cannot occur in UTF-8. It sits at the end of an otherwise good entry, which
  // shows that the whole file is refused and not just that entry.
  const std::string text = "TargetNetworks:\n  - 10.0.0.0/8\xff\n";
  write_config(text);
  EXPECT_EQ(api_.call("GET", "/api/config").body, R"({"target_networks":["172.21.0.0/16"]})");
  HttpReply reply = put({"10.0.0.0/8"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, nlohmann::ordered_json({{"success", false},
                                                {"error", "Failed to read config: the file is not valid UTF-8; it was "
                                                          "left unchanged"}})
                            .dump());
  EXPECT_EQ(TempDir::read(config()), text);
}

TEST_F(ConfigRoutesTest, put_reports_an_unwritable_home) {
  if (::geteuid() == 0) {
    // Root writes through permission bits: an unwritable home is a path below a file.
    std::filesystem::remove_all(api_.home());
    std::ofstream(api_.home()) << "a file";
  } else {
    ::chmod(api_.home().c_str(), 0555);
  }
  HttpReply reply = put({"10.0.0.0/8"});
  EXPECT_EQ(reply.status, 500);
  // Only the start of the error is compared, because the system's reason differs between the two
  // ways of making the home unwritable.
  EXPECT_NE(reply.body.find(R"("error":"Failed to write config: )"), std::string::npos) << reply.body;
  ::chmod(api_.home().c_str(), 0755);
}

}  // namespace
}  // namespace bm::test
