#pragma once
// Where the product keeps its files and how its service job is named, per platform.
// Tests never change these: the code that uses them takes the path as a parameter.
#include <cstddef>
#include <string_view>

namespace bm::shared {

#ifdef __APPLE__
inline constexpr std::string_view kHomeDirectory = "/Library/Application Support/BrindleMoors End";
inline constexpr std::string_view kDaemonJobFile =
    "/Library/LaunchDaemons/com.vantorel.brindlemoors.end.plist";
#else
inline constexpr std::string_view kHomeDirectory = "/var/lib/brindlemoors-end";
inline constexpr std::string_view kDaemonJobFile = "/lib/systemd/system/brindlemoors-end.service";
#endif

inline constexpr std::string_view kStatusSocketPath = "/tmp/brindlemoors-end.sock";
inline constexpr std::string_view kConfigFileName = "brindlemoors-end.yaml";
inline constexpr std::string_view kRegistrationFileName = "registration.json";
inline constexpr std::string_view kDaemonJobLabel = "com.vantorel.brindlemoors.end";
inline constexpr std::string_view kSystemdUnitName = "brindlemoors-end.service";
inline constexpr std::string_view kAgentProgramName = "brindlemoors-end";
inline constexpr std::string_view kDaemonProgramName = "brindlemoors-end-daemon";
inline constexpr std::string_view kUtilityProgramName = "brindlemoors-end-utility";

// Files of the home directory are small; anything bigger is refused unread.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

}  // namespace bm::shared
