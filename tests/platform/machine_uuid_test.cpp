/*
 * Checks how the machine's UUID is obtained on macOS and on Linux. The macOS part feeds prepared
 * ioreg output to the parser, directly and through a recording runner. The Linux part is compiled
 * only there and reads two files from a temporary directory in place of the system's own. In both
 * parts a missing or unusable source must give an error, not an empty UUID.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/macos/machine_uuid_commands.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#ifdef __linux__
#include "platform/linux/machine_uuid_linux.h"
#endif

namespace bm::platform {
namespace {

TEST(MachineUuid, ioreg_runs_by_absolute_path_with_an_empty_environment) {
  ProcessOutput printed;
  printed.exit_code = 1;  // not examined
  printed.standard_output = "    \"IOPlatformUUID\" = \"ABC\"\n";
  // The answer has exit code 1 but a usable line, so success here shows that only the output
  // decides.
  test::RecordingRunner runner(printed);
  auto uuid = machine_uuid_from_ioreg(runner);
  ASSERT_TRUE(uuid) << uuid.error().message;
  EXPECT_EQ(*uuid, "ABC");
  EXPECT_EQ(runner.argv(), (std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
  // The option must be set to an empty list; an option left unset would not compare equal.
  EXPECT_EQ(runner.options().environment, std::vector<std::string>{});

  test::RecordingRunner missing(fail("No such file or directory (os error 2)"));
  auto failed = machine_uuid_from_ioreg(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to run ioreg: No such file or directory (os error 2)");
}

TEST(MachineUuid, reads_the_platform_uuid_from_ioreg_output) {
  const std::string uuid = "564D1A2B-3C4D-5E6F-7A8B-9C0D1E2F3A4B";
  struct Case {
    std::string name;
    std::string output;
    std::string want;  // value, or the error text when `found` is false
    bool found = true;
  };
  // The value is what follows the third double quote, up to the next quote or the line end. In the
  // line with = x there are only two quotes, so reading moves on and finds B below. Spaces inside
  // the value are kept, and an invalid byte becomes the three bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"typical output",
       "+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000219>\n    {\n"
       "      \"IOPlatformSerialNumber\" = \"C02XXXX\"\n      \"IOPlatformUUID\" = \"" + uuid + "\"\n    }\n",
       uuid},
      {"line without quotes is skipped for the next one",
       "IOPlatformUUID unknown\n  \"IOPlatformUUID\" = \"" + uuid + "\"\n", uuid},
      {"line with too few pieces is skipped", "\"IOPlatformUUID\" = x\n\"IOPlatformUUID\" = \"B\"\n", "B"},
      {"windows line ends", "  \"IOPlatformUUID\" = \"" + uuid + "\"\r\n  \"other\" = \"1\"\r\n", uuid},
      {"value runs to the line end without a closing quote", "\"IOPlatformUUID\" = \"ABC \n", "ABC "},
      {"value kept as printed", "\"IOPlatformUUID\" = \" abc-def \"\n", " abc-def "},
      {"last line without a line feed", "\"IOPlatformUUID\" = \"" + uuid + "\"", uuid},
      {"invalid UTF-8 replaced", "\"IOPlatformUUID\" = \"A\xff\"\n", "A\xEF\xBF\xBD"},
      {"no such line", "+-o Root  <class IORegistryEntry>\n", "IOPlatformUUID not found", false},
      {"empty output", "", "IOPlatformUUID not found", false},
  };
  for (const auto& c : cases) {
    auto got = parse_ioreg_platform_uuid(c.output);
    // This stops the test on a mismatch, because the next line reads either the value or the error
    // depending on what was found.
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    EXPECT_EQ(c.found ? *got : got.error().message, c.want) << c.name;
  }
}

#ifdef __linux__
TEST(MachineUuid, linux_uses_the_product_uuid_else_the_machine_id) {
  struct Case {
    std::string name;
    std::optional<std::string> product_uuid;  // file content, nullopt when missing
    std::optional<std::string> machine_id;
    std::string want;  // empty: an error is expected
  };
  // A product UUID is used as written, without its line feed; a file holding only a line feed
  // counts as empty and the machine id takes over. The 32 hex digits of a machine id are grouped
  // 8-4-4-4-12, and the malformed case has only 31.
  const std::vector<Case> cases = {
      {"product uuid", "4C4C4544-0042-3510-8052-B4C04F4E3732\n", "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
       "4C4C4544-0042-3510-8052-B4C04F4E3732"},
      {"machine id when no product uuid", std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"machine id when the product uuid is empty", "\n", "3d1219c7c4c5404aaa1f6d2a48adfda4",
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"malformed machine id", std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfda\n", ""},
      {"neither file", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A file is written only when the case gives content, so nullopt leaves the path truly
    // missing.
    if (c.product_uuid) dir.write("product_uuid", *c.product_uuid);
    if (c.machine_id) dir.write("machine-id", *c.machine_id);
    auto got = machine_uuid_from_files(dir / "product_uuid", dir / "machine-id");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The machine id is the last source tried, so the error has to name its path.
      EXPECT_NE(got.error().message.find((dir / "machine-id").string()), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}
#endif

}  // namespace
}  // namespace bm::platform
