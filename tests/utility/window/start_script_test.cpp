#include "utility/window/start_script.h"


#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/elevation.h"
#include "support/temp_dir.h"

namespace bm::utility::gui {
namespace {

using bm::test::file_mode;
using bm::test::TempDir;
namespace fs = std::filesystem;

TEST(StartScript, shell_quoting_keeps_every_character_literal) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // A single quote can't appear inside single quotes, so each one closes the string, adds \' and
  // opens it again: /it's becomes '/it', \' and 's'. Empty text becomes '' so that it still counts
  // as an argument.
  const std::vector<Case> cases = {
      {"/usr/bin/x", "'/usr/bin/x'"},
      {"/a b/c", "'/a b/c'"},
      {"/it's", R"('/it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

TEST(StartScript, text_is_the_background_serve_command) {
  const ServeCommand command{"/opt/B M/utility", 50123, 4242, "/tmp/t'k.token"};
  EXPECT_EQ(start_script_text(command),
            "#!/bin/sh\n'/opt/B M/utility' serve --port 50123 --parent-pid 4242 --token-file '/tmp/t'\\''k.token' "
            "</dev/null >/dev/null 2>&1 &\n");

  // The launcher's desktop session goes to the server as options, each value taken literally.
  const ServeCommand with_session{
      "/u", 1, 2, "/t", {":0", std::nullopt, "/run/user/1000", "unix:path=/run/user/1000/bus", "/run/user/1000/xauth"}};
  EXPECT_EQ(start_script_text(with_session),
            "#!/bin/sh\n'/u' serve --port 1 --parent-pid 2 --token-file '/t' --display ':0' --xdg-runtime-dir "
            "'/run/user/1000' --dbus-session-bus-address 'unix:path=/run/user/1000/bus' --xauthority "
            "'/run/user/1000/xauth' </dev/null >/dev/null 2>&1 &\n");
}

// The shell runs the written script and the "server" receives its paths unchanged, however
// hostile their characters: a substitution the shell carried out would change them.
TEST(StartScript, shell_passes_hostile_paths_through_unchanged) {
  TempDir dir;
  const fs::path odd = dir / "it's $(touch pwned) `x` \\ \"q\"";
  fs::create_directory(odd);
  const fs::path record = dir / "argv";
  const fs::path executable = odd / "fake utility";
  dir.write(fs::relative(executable, dir.path()).string(),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".part'\nmv '" +
                record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(executable, fs::perms::owner_all);
  // Never created: the path is passed on only as text.
  const fs::path token_file = odd / "tok en;rm -rf x.token";

  const platform::DisplaySession session{"$(touch pwned):0", "w'a;y", "/r `x`", "unix:path=\"$HOME\"", "/a'$(id)"};
  // The executable lies in the oddly named directory as well, so the script can start it only if
  // that path is quoted correctly.
  auto script = StartScript::write(dir.path(), start_script_text({executable, 9, 77, token_file, session}));
  ASSERT_TRUE(script.has_value()) << script.error().message;
  ASSERT_TRUE(platform::run_script_as_administrator(platform::system_command_runner(), script->path()));

  // The script puts the server in the background and returns, so the record may appear after the
  // call above has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The substitutions must arrive as plain text: $(touch pwned):0 is still the display's value,
  // and $HOME has not been expanded.
  EXPECT_EQ(TempDir::read(record), "serve\n--port\n9\n--parent-pid\n77\n--token-file\n" + token_file.string() +
                                       "\n--display\n$(touch pwned):0\n--wayland-display\nw'a;y\n--xdg-runtime-dir\n/r `x`\n"
                                       "--dbus-session-bus-address\nunix:path=\"$HOME\"\n--xauthority\n/a'$(id)\n");
}

TEST(StartScript, lives_in_a_fresh_private_directory_that_goes_with_it) {
  TempDir parent;
  // Declared outside the block so that the path can still be checked once both scripts are
  // destroyed.
  fs::path directory;
  {
    auto script = StartScript::write(parent.path(), "#!/bin/sh\n");
    ASSERT_TRUE(script.has_value()) << script.error().message;
    directory = script->path().parent_path();
    EXPECT_EQ(directory.parent_path(), parent.path());
    EXPECT_EQ(script->path().filename(), kStartScriptName);
    EXPECT_EQ(file_mode(directory), 0700u);
    // The owner's execute bit is needed to run the script, and nobody else gets access.
    EXPECT_EQ(file_mode(script->path()), 0700u);
    EXPECT_EQ(TempDir::read(script->path()), "#!/bin/sh\n");

    // Made while the first script still exists, so both need a directory of their own under the
    // same parent.
    auto second = StartScript::write(parent.path(), "#!/bin/sh\n");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->path().parent_path(), directory);
  }
  EXPECT_FALSE(fs::exists(directory));
  // The parent itself stays, but both directories are gone from it.
  EXPECT_TRUE(parent.entries().empty());
}

TEST(StartScript, fails_when_no_directory_can_be_made) {
  TempDir parent;
  EXPECT_FALSE(StartScript::write(parent / "missing", "#!/bin/sh\n").has_value());
  // Here the parent exists but is a regular file, in which no directory can be created.
  parent.write("file", "");
  EXPECT_FALSE(StartScript::write(parent / "file", "#!/bin/sh\n").has_value());
}

}  // namespace
}  // namespace bm::utility::gui
