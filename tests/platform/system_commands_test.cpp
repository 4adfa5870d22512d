// The argv of the system commands the utility runs, and their readers.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/document_opener.h"
#include "platform/hostname.h"
#include "platform/installer.h"
#include "support/recording_runner.h"

namespace bm::platform {
namespace {

using Argv = std::vector<std::string>;

// The path contains a space and must stay one argument, since the command is started from a list
// of words and not through a shell.
TEST(InstallerArgv, names_the_package_once_in_the_systems_own_form) {
  EXPECT_EQ(macos_installer_argv("/u/A b.pkg"), (Argv{"/usr/sbin/installer", "-pkg", "/u/A b.pkg", "-target", "/"}));
  EXPECT_EQ(debian_installer_argv("/u/A b.deb"), (Argv{"/usr/bin/dpkg", "--install", "/u/A b.deb"}));
  // These two lines hold for a Linux build, where the system's installer is the Debian one.
  EXPECT_EQ(system_installer_argv("/u/p.deb"), debian_installer_argv("/u/p.deb"));
  EXPECT_EQ(update_platform_key(), "linux");
}

TEST(OpenArgv, switches_to_the_window_user_only_when_the_caller_is_someone_else) {
  // A uid and gid that differ from each other, so that a mix-up of the two would show in the
  // commands.
  const DocumentUser user{501, 20};
  EXPECT_EQ(macos_open_argv("/A/m.html", user, false), (Argv{"/usr/bin/open", "/A/m.html"}));
  // launchctl asuser enters the user's session but does not change the uid, so sudo follows to do
  // that. The # tells sudo that 501 is a number and not a name.
  EXPECT_EQ(macos_open_argv("/A/m.html", user, true),
            (Argv{"/bin/launchctl", "asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/bin/open", "/A/m.html"}));
  EXPECT_EQ(linux_open_argv("/A/m.html", user, false), (Argv{"/usr/bin/xdg-open", "/A/m.html"}));
  // setpriv sets the uid and the gid and loads the user's supplementary groups, so none of the
  // caller's groups remain. The double dash ends its own options.
  EXPECT_EQ(linux_open_argv("/A/m.html", user, true),
            (Argv{"/usr/bin/setpriv", "--reuid=501", "--regid=20", "--init-groups", "--", "/usr/bin/xdg-open",
                  "/A/m.html"}));
}

TEST(OpenDocument, runs_the_opener_as_the_user_and_never_as_root) {
  test::RecordingRunner runner(ProcessOutput{});
  ASSERT_TRUE(open_document_as("/A/m.html", DocumentUser{4242, 4242}, {}, runner));
  // The last argument is worked out from the real caller, so the test also holds when it happens
  // to run as uid 4242.
  EXPECT_EQ(runner.argv(), linux_open_argv("/A/m.html", DocumentUser{4242, 4242}, ::geteuid() != 4242));

  test::RecordingRunner untouched(ProcessOutput{});
  // A document user with uid 0 is refused before anything is started, which the empty argv
  // confirms.
  auto refused = open_document_as("/A/m.html", DocumentUser{0, 0}, {}, untouched);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(untouched.argv().empty());
}

// The server's own environment (the elevation tool's, HOME=/root, no display) never
// reaches the opener: it gets the window user's account and checked session, and a
// failing opener is a failure with what it said.
TEST(OpenDocument, runs_in_the_users_session_and_reports_a_failure_with_its_reason) {
  const DisplaySession session{":7", std::nullopt, std::nullopt, std::nullopt};
  test::RecordingRunner runner(ProcessOutput{});
  ASSERT_TRUE(open_document_as("/A/m.html", DocumentUser{65534, 65534}, session, runner));
  ASSERT_TRUE(runner.options().environment.has_value());
  // The uid has a passwd entry, so the expected environment can be built by the same function and
  // compared as a whole.
  EXPECT_EQ(*runner.options().environment, session_environment(65534, session));
  const auto& environment = *runner.options().environment;
  EXPECT_NE(std::find(environment.begin(), environment.end(), "DISPLAY=:7"), environment.end());
  for (const auto& entry : environment) EXPECT_NE(entry, "HOME=/root");

  // Of the two lines on standard error only the last one reaches the message, so earlier noise
  // does not hide the reason.
  test::RecordingRunner failing(ProcessOutput{.exit_code = 3, .standard_error = "noise\nxdg-open: no method available\n"});
  auto failed = open_document_as("/A/m.html", DocumentUser{4242, 4242}, session, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the opener exited with code 3: xdg-open: no method available");
}

TEST(ProcessOwner, names_the_owner_of_a_running_process) {
  auto me = process_owner(::getpid());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->uid, ::geteuid());
  // This pid lies above the highest one Linux can assign, so no process can have it.
  EXPECT_FALSE(process_owner(999'999'999));
}

TEST(HostName, is_the_commands_trimmed_output_or_empty) {
  struct Case {
    const char* name;
    Result<ProcessOutput> answer;
    std::string want;
  };
  // A host name is optional information here, so each failure gives an empty string and not an
  // error. One invalid byte discards the whole output instead of being replaced, and a non-zero
  // exit code does not matter as long as a name was printed.
  const Case cases[] = {
      {"trimmed", ProcessOutput{.standard_output = "  my-mac.local \n"}, "my-mac.local"},
      {"exit status ignored", ProcessOutput{.exit_code = 1, .standard_output = "box\n"}, "box"},
      {"inner spaces kept", ProcessOutput{.standard_output = "a b\n"}, "a b"},
      {"not UTF-8", ProcessOutput{.standard_output = "bad\xff\n"}, ""},
      {"only white space", ProcessOutput{.standard_output = " \n"}, ""},
      {"cannot run", fail("no such file"), ""},
  };
  for (const auto& c : cases) {
    test::RecordingRunner runner(c.answer);
    EXPECT_EQ(host_name(runner), c.want) << c.name;
    EXPECT_EQ(runner.argv(), (Argv{"/bin/hostname"})) << c.name;
  }
}

}  // namespace
}  // namespace bm::platform
