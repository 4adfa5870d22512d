#pragma once
// The CONNECT stream of a session, after its first bytes: a HEADERS frame (the request
// at the server, the answer at the client), then DATA frames whose payloads together
// form a sequence of capsules.
#include <expected>
#include <variant>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/capsule.h"
#include "webtransport/http3_frame.h"
#include "webtransport/qpack.h"

namespace bm::webtransport {

struct DrainSession {
  bool operator==(const DrainSession&) const = default;
};

using ConnectStreamEvent = std::variant<HeaderFields, SessionClose, DrainSession>;

class ConnectStreamReader {
 public:
  std::expected<std::vector<ConnectStreamEvent>, ProtocolError> feed(ByteView data);

  // True when the stream may end here without cutting a frame or capsule in two.
  bool at_boundary() const { return frames_.at_boundary() && capsules_.at_boundary(); }

 private:
  FrameReader frames_;
  CapsuleReader capsules_;
  bool headers_seen_ = false;
};

}  // namespace bm::webtransport
