#pragma once
// Turns on DEBUG lines of every agent log area for the life of the object.
#include <array>
#include <cstdint>

#include "agent/base/agent_log.h"

namespace bm::agent {

class DebugLogging {
 public:
  DebugLogging() {
    for (std::size_t i = 0; i < kAreas.size(); ++i) saved_[i] = level_setting(kAreas[i]).exchange(0);
  }
  ~DebugLogging() {
    for (std::size_t i = 0; i < kAreas.size(); ++i) level_setting(kAreas[i]).store(saved_[i]);
  }
  DebugLogging(const DebugLogging&) = delete;
  DebugLogging& operator=(const DebugLogging&) = delete;

 private:
  static constexpr std::array kAreas{LogArea::PacketHandler, LogArea::BaseWebTransport, LogArea::PseudoWebTransport,
                                     LogArea::ChannelSession, LogArea::SendBuffer};
  std::array<std::uint8_t, kAreas.size()> saved_{};
};

}  // namespace bm::agent
