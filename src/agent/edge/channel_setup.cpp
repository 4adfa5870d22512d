/*
 * Forwards each step of opening a channel to the free function of the same name, adding the
 * handles and, on the initiator's side, the preparations kept here. The coroutines read these
 * members through the object, so it must outlive them.
 */
#include "agent/edge/channel_setup.h"

#include "agent/edge/initiator_setup.h"
#include "agent/edge/responder_setup.h"

namespace bm::agent {

asio::awaitable<void> ChannelSetup::handle_open_channel_request(std::string message) {
  // The qualification is needed: inside the class the plain name finds the member function, which
  // hides the free one.
  co_await bm::agent::handle_open_channel_request(handles_, std::move(message));
}

asio::awaitable<void> ChannelSetup::handle_open_channel_response(std::string message) {
  // Uses the same preparations as prepare_initiator, so both calls must go to one ChannelSetup.
  co_await bm::agent::handle_open_channel_response(handles_, preparations_, std::move(message));
}

asio::awaitable<void> ChannelSetup::prepare_initiator(ChannelSession session, StopSignal request_written) {
  // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
  auto preparing = bm::agent::prepare_initiator(handles_, preparations_, std::move(session), std::move(request_written));
  co_await std::move(preparing);
}

asio::awaitable<void> ChannelSetup::handle_pseudo_webtransport_server_connection(webtransport::Session session) {
  co_await bm::agent::handle_pseudo_webtransport_server_connection(handles_, std::move(session));
}

}  // namespace bm::agent
