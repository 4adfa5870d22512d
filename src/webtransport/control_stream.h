#pragma once
// The peer's control stream: its SETTINGS must come first and only once; GOAWAY tells
// which requests it will still serve; frames that belong on request streams are errors.
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/http3_frame.h"
#include "webtransport/settings.h"

namespace bm::webtransport {

struct Goaway {
  std::uint64_t id = 0;
  bool operator==(const Goaway&) const = default;
};

using ControlEvent = std::variant<Settings, Goaway>;

class ControlStreamReader {
 public:
  std::expected<std::vector<ControlEvent>, ProtocolError> feed(ByteView data);

 private:
  FrameReader frames_;
  bool settings_seen_ = false;
};

}  // namespace bm::webtransport
