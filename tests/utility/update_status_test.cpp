/*
 * Pins the exact JSON text of an install status and of an update status that nests one, so a
 * renamed, reordered or dropped key fails just as a wrong value does.
 */
#include "utility/updater/update_status.h"

#include <gtest/gtest.h>

namespace bm::utility {
namespace {

TEST(UpdateStatusJson, writes_every_key_in_field_order_with_null_for_absent_values) {
  EXPECT_EQ(to_json(InstallStatus{}).dump(), R"({"state":"idle","version":null,"error":null,"reboot_required":false})");

  // A failed check: only these two strings are set, so the other optionals must come out as null
  // and the flags as false.
  UpdateStatus failed;
  failed.current_version = "1.2.2";
  failed.error = "timed out contacting h";
  EXPECT_EQ(to_json(failed).dump(),
            R"({"current_version":"1.2.2","latest_version":null,"update_available":false,"security":false,)"
            R"("notes_url":null,"package_size":null,"error":"timed out contacting h",)"
            R"("install":{"state":"idle","version":null,"error":null,"reboot_required":false}})");

  UpdateStatus offered;
  offered.current_version = "1.2.2";
  offered.latest_version = "1.3.0";
  offered.update_available = true;
  // 1024 * 1024 * 1024 bytes, to be written as a plain integer without quotes, fraction or
  // exponent.
  offered.package_size = 1073741824;
  offered.install = InstallStatus{"failed", "1.3.0", "the installer exited with code 1", false};
  EXPECT_EQ(to_json(offered).dump(),
            R"({"current_version":"1.2.2","latest_version":"1.3.0","update_available":true,"security":false,)"
            R"("notes_url":null,"package_size":1073741824,"error":null,)"
            R"("install":{"state":"failed","version":"1.3.0","error":"the installer exited with code 1",)"
            R"("reboot_required":false}})");
}

}  // namespace
}  // namespace bm::utility
