/*
 * Checks how the daemon's YAML configuration becomes a DaemonConfig, and how the resolver address
 * follows from the target networks. Most tests go through Loaded, which writes the text into a
 * fresh temporary directory and keeps the result of load_config beside it; resolver_address is
 * called directly. Accepted texts are compared by value, while refused ones are matched on a
 * fragment of the error message, so the wording around a fragment may change. Ownership, mode bits
 * and symbolic links are tried on real files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/daemon_config.h"
#include "shared/resolver_domains.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using bm::test::TempDir;

// Loads text as the configuration of a daemon installed in dir/bin.
struct Loaded {
  // Kept as a member so that a test can still build expected paths, such as dir / "bin", after the
  // load.
  TempDir dir;
  Result<DaemonConfig> config;
  // config has to start as some failure, because the file it is loaded from is only written in the
  // body.
  explicit Loaded(const std::string& text, std::optional<uid_t> owner = std::nullopt) : config(fail("")) {
    // The mode is then set explicitly, so that the umask of the test run cannot decide whether the
    // file is writable by its group.
    auto file = dir.write("brindlemoors-end.yaml", text);
    ::chmod(file.c_str(), 0644);
    // Nothing here creates bin or the program in it; the path only has to yield the expected
    // exe_directory.
    config = load_config(file, dir / "bin" / "brindlemoors-end-daemon", owner);
  }
};

// HOME is a placeholder that the accepting test swaps for a real directory. The rest has to start
// at column zero, or YAML would read it as part of Directory.
std::string with_home(const std::string& rest = "") { return "Directory:\n  HomeDirectory: HOME\n" + rest; }

// Loading does more than parse: it creates logs under the home directory with mode 0755, so the
// home has to be a real, writable place.
TEST(DaemonConfig, reads_the_records_with_their_defaults) {
  const std::vector<std::string> defaults = shared::default_resolver_domains();
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t generations;
    std::vector<std::string> domains;
  };
  // An absent or null value means the default, while an explicit 0 or empty list is kept:
  // `DnsResolverDomains: []` gives no domains, `~` gives the default list. 4294967295 is 2^32 - 1,
  // the last count that fits.
  const Case cases[] = {
      {"only the home directory", with_home(), 4, defaults},
      {"LogRotation without Generations", with_home("LogRotation: {}\n"), 4, defaults},
      {"LogRotation null", with_home("LogRotation:\n"), 4, defaults},
      {"Generations 0", with_home("LogRotation:\n  Generations: 0\n"), 0, defaults},
      {"Generations at the top of u32", with_home("LogRotation:\n  Generations: 4294967295\n"), 4294967295u, defaults},
      {"empty domain list", with_home("DnsResolverDomains: []\n"), 4, {}},
      {"null domains", with_home("DnsResolverDomains: ~\n"), 4, defaults},
      {"two domains", with_home("DnsResolverDomains: [a.test, b.test]\n"), 4, {"a.test", "b.test"}},
      {"unknown keys anywhere",
       "EdgeBearer: x\nDirectory:\n  HomeDirectory: HOME\n  Other: 1\nLogRotation:\n  Generations: 2\n  Keep: yes\n", 2,
       defaults},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::string text = c.text;
    // The search is case-sensitive, so it passes over HomeDirectory and finds the value. Each case
    // must contain HOME, because replace throws when find returns npos.
    text.replace(text.find("HOME"), 4, home.path().string());
    Loaded loaded(text);
    ASSERT_TRUE(loaded.config) << c.name << ": " << loaded.config.error().message;
    const DaemonConfig& config = *loaded.config;
    EXPECT_EQ(config.home_directory, home.path().string()) << c.name;
    EXPECT_EQ(config.exe_directory, loaded.dir / "bin") << c.name;
    EXPECT_EQ(config.logs_directory, home / "logs") << c.name;
    EXPECT_EQ(config.end_program_name, "brindlemoors-end") << c.name;
    EXPECT_EQ(config.log_generations, c.generations) << c.name;
    EXPECT_EQ(config.dns_resolver_domains, c.domains) << c.name;
    // No case sets TargetNetworks, so this is the address in the default network.
    EXPECT_EQ(config.dns_address, "172.21.255.254") << c.name;
    EXPECT_EQ(fs::status(home / "logs").permissions(), fs::perms(0755)) << c.name;
  }
}

TEST(DaemonConfig, refuses_unreadable_records_naming_the_key_or_record) {
  struct Case {
    std::string text;
    std::string want;  // part of the message
  };
  // The repeated Directory relies on with_home having written the first one. 4294967296 is one
  // past the largest count accepted above.
  const Case cases[] = {
      {"TargetNetworks: []\n", "missing field `Directory`"},
      {"Directory: {}\n", "missing field `HomeDirectory`"},
      {"Directory: /home\n", "struct DirectoryConfig"},
      {"Directory:\n  HomeDirectory: [a]\n", "HomeDirectory"},
      {with_home("Directory:\n  HomeDirectory: /other\n"), "duplicate field `Directory`"},
      {"Directory:\n  HomeDirectory: /a\n  HomeDirectory: /b\n", "duplicate field `HomeDirectory`"},
      {with_home("LogRotation: 4\n"), "struct LogRotationConfig"},
      {with_home("LogRotation:\n  Generations: -1\n"), "Generations"},
      {with_home("LogRotation:\n  Generations: 4294967296\n"), "Generations"},
      {with_home("LogRotation:\n  Generations: many\n"), "Generations"},
      {with_home("TargetNetworks: 172.21.0.0/16\n"), "TargetNetworks"},
      {with_home("DnsResolverDomains: [[a]]\n"), "DnsResolverDomains"},
      {"- a\n- b\n", "struct BrindleMoorsEndConfig"},
      {"", ""},
      {"Directory: [\n", ""},
  };
  for (const auto& c : cases) {
    Loaded loaded(c.text);
    ASSERT_FALSE(loaded.config) << c.text;
    EXPECT_NE(loaded.config.error().message.find(c.want), std::string::npos)
        << c.text << " -> " << loaded.config.error().message;
  }
}

TEST(DaemonConfig, resolver_address_is_the_agents_dns_address) {
  struct Case {
    std::vector<std::string> networks;
    std::string want;
  };
  const Case cases[] = {
      {{"172.21.0.0/16"}, "172.21.255.254"},
      {{" 10.8.1.9/24 "}, "10.8.1.254"},
      {{"192.168.5.7/32"}, "192.168.5.6"},
      {{"1.2.3.4/0"}, "255.255.255.254"},
      {{"10.0.0.0/8", "172.21.0.0/16"}, "10.255.255.254"},
      {{"+16"}, "172.21.255.254"},
      // Unusable first entries fall back as the agent does: the first valid entry, else
      // the agent's default network.
      {{"172.21.0.0", "10.9.0.0/16"}, "10.9.255.254"},
      {{"172.21.0.0/16/1"}, "172.21.255.254"},
      {{"172.21.0.0/33"}, "172.21.255.254"},
      {{"172.21.0.0/-1"}, "172.21.255.254"},
      {{}, "172.21.255.254"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver_address(c.networks), c.want) << (c.networks.empty() ? "(none)" : c.networks.front());
  }
}

TEST(DaemonConfig, file_must_belong_to_the_owner_and_be_writable_by_no_one_else) {
  TempDir home;
  const std::string text = "Directory:\n  HomeDirectory: " + home.path().string() + "\n";
  EXPECT_TRUE(Loaded(text, ::getuid()).config);
  {
    // The file belongs to the user running the test, so the next uid is a mismatch without needing
    // root to change the owner.
    Loaded other_owner(text, ::getuid() + 1);
    ASSERT_FALSE(other_owner.config);
    EXPECT_NE(other_owner.config.error().message.find("is not owned by"), std::string::npos);
  }
  // Loaded forces mode 0644, so the group-writable file has to be written and loaded by hand.
  TempDir dir;
  auto file = dir.write("brindlemoors-end.yaml", text);
  ::chmod(file.c_str(), 0664);
  auto writable = load_config(file, dir / "bin" / "daemon", ::getuid());
  ASSERT_FALSE(writable);
  EXPECT_NE(writable.error().message.find("can be written by group or others"), std::string::npos);
  ::chmod(file.c_str(), 0644);
  // The target is back at 0644 with valid text, so the link itself is the only reason left to
  // refuse. With no owner given, this also shows that the refusal does not depend on the ownership
  // check.
  fs::create_symlink(file, dir / "link.yaml");
  EXPECT_FALSE(load_config(dir / "link.yaml", dir / "bin" / "daemon", std::nullopt));
}

TEST(DaemonConfig, needs_the_daemons_own_directory_and_a_logs_directory) {
  TempDir home;
  const std::string text = "Directory:\n  HomeDirectory: " + home.path().string() + "\n";
  auto file = home.write("brindlemoors-end.yaml", text);
  // The executable path is passed as a Result, so a daemon that could not find its own path hands
  // the failure on and load_config refuses it.
  auto unknown = load_config(file, fail("no /proc"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("brindlemoors-end"), std::string::npos) << unknown.error().message;

  // A regular file under this name keeps the directory from being created. The name has to be free
  // for it, so the refused load above must not have created logs already.
  home.write("logs", "a file where the directory should be");
  auto blocked = load_config(file, home / "bin" / "daemon", std::nullopt);
  ASSERT_FALSE(blocked);
}

}  // namespace
}  // namespace bm::daemon
