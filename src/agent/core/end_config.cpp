/*
 * Reads the agent's settings from the YAML configuration file. Each loader opens the file for
 * itself, so a defect that stops one need not stop the others. The target networks come from the
 * shared loader, with its notes sent to the console; the bearer is returned only if it can stand
 * in a header line; the logging levels are checked as a group and then stored in the settings that
 * level_setting hands out.
 */
#include "agent/core/end_config.h"

#include <array>
#include <charconv>
#include <set>

#include "agent/core/agent_log.h"
#include "common/file_read.h"
#include "shared/yaml_document.h"

namespace bm::agent {
namespace {

using shared::yaml_field;
using shared::yaml_is_null;

// An integer 0–255 written as a plain (unquoted) scalar; none for anything else.
std::optional<std::uint8_t> level_value(const YAML::Node& node) {
  // yaml-cpp tags a quoted scalar "!", so 3 is accepted and "3" in quotes is not.
  if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
  std::string_view text = node.Scalar();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "12x" stops early, "256" parses but exceeds 255, and
  // both give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 255)
    return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

EndConfig load_end_config(const std::filesystem::path& file) {
  return shared::load_end_config(file, [](std::string_view note) { console_line(note); });
}

std::optional<std::string> load_edge_bearer(const std::filesystem::path& file) {
  auto text = read_regular_file(file, shared::kMaxConfigFileBytes);
  if (!text) return std::nullopt;
  auto root = shared::load_yaml_mapping(*text, "struct YamlConfig");
  if (!root) return std::nullopt;
  YAML::Node value = yaml_field(*root, "EdgeBearer");
  if (!value.IsScalar() || value.Scalar().empty()) return std::nullopt;
  // The range test below works whether char is signed or not: a byte of 0x80 or more is either
  // negative, so below 0x20, or above 0x7e.
  const std::string& bearer = value.Scalar();
  // It goes into a header line of the control protocol: nothing that could end or split it.
  for (char c : bearer)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return bearer;
}

// Works in two passes, parsing all levels before storing any. With PacketHandler at 3 and
// SendBuffer at 300, the second is refused and the first is not applied either.
void load_logging_levels(const std::filesystem::path& file) {
  auto text = read_regular_file(file, shared::kMaxConfigFileBytes);
  if (!text) return;
  struct Setting {
    std::string_view key;
    LogArea area;
  };
  static constexpr std::array<Setting, 5> kSettings{{
      {"PacketHandler", LogArea::PacketHandler},
      {"BaseWebTransport", LogArea::BaseWebTransport},
      {"PseudoWebTransport", LogArea::PseudoWebTransport},
      {"ChannelSession", LogArea::ChannelSession},
      {"SendBuffer", LogArea::SendBuffer},
  }};
  auto root = shared::load_yaml_mapping(*text, "struct LoggingConfig");
  if (!root) return;
  YAML::Node debug = yaml_field(*root, "DebugLogging");
  if (yaml_is_null(debug) || !debug.IsMap()) return;
  // A key that appears twice under DebugLogging rejects the whole map, even if it names no known
  // area.
  std::set<std::string> seen;
  for (const auto& entry : debug)
    if (!seen.insert(entry.first.Scalar()).second) return;
  // Indexed in step with kSettings, so both sizes must change together.
  std::array<std::optional<std::uint8_t>, 5> values;
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    YAML::Node value = yaml_field(debug, kSettings[i].key);
    // An absent or null level is no defect; that area just keeps its current level.
    if (yaml_is_null(value)) continue;
    values[i] = level_value(value);
    if (!values[i]) return;
  }
  // Relaxed order is enough, as each level is a number of its own and publishes no other data.
  for (std::size_t i = 0; i < kSettings.size(); ++i)
    if (values[i]) level_setting(kSettings[i].area).store(*values[i], std::memory_order_relaxed);
}

}  // namespace bm::agent
