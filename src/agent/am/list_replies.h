#pragma once
// The Authorization Manager's edge and channel-authorization list replies, turned into
// EdgeInfo and ChannelAuthorization values. A body that is not JSON or lacks its array
// is a failed retrieval; an element with a missing, mistyped or out-of-range value is
// skipped with a WARN line naming it, and the others are kept.
#include <string_view>
#include <vector>

#include "agent/model/channel_authorization.h"
#include "agent/model/edge_info.h"
#include "common/error.h"

namespace bm::agent {

Result<std::vector<EdgeInfo>> parse_edges_response(std::string_view body);
Result<std::vector<ChannelAuthorization>> parse_channel_authorizations_response(std::string_view body);

bool channel_authorizations_equal(const std::vector<ChannelAuthorization>& a,
                                  const std::vector<ChannelAuthorization>& b);

}  // namespace bm::agent
