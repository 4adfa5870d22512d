#pragma once
// HTTP/1.1 on one connection: requests are parsed as they arrive (several may come in
// one write) and answered one after another, in order. While a request is handled
// nothing further is read, and the next request is parsed only when the driver takes it,
// so a pipelining client is held back by its own socket and by the replies it leaves
// unread.
#include <http_parser.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utility/api/protocol_session.h"
#include "utility/api/reply_fields.h"
#include "utility/api/server_limits.h"

namespace bm::utility {

class Http1Session final : public ProtocolSession {
 public:
  Http1Session(const ApiContext& context, const std::vector<Route>& routes, const ServerLimits& limits);

  void receive(std::string_view bytes) override;
  void input_ended() override;
  std::optional<Ready> take_ready() override;
  void reply(std::int32_t stream, ApiReply reply) override;
  std::string take_output(std::size_t wanted) override;
  // Not while pipelined bytes wait to be parsed: their end is not the connection's end.
  bool wants_input() const override { return phase_ != Phase::handling && !finished_ && !unparsed_; }
  void cancel_all() override { handled_.request_stop(); }
  bool finished() const override { return finished_; }
  ServerClock::time_point deadline() const override;
  bool displaceable() const override { return phase_ != Phase::handling; }

 private:
  enum class Phase { idle, receiving, handling };

  static int on_message_begin(http_parser* parser);
  static int on_url(http_parser* parser, const char* at, std::size_t length);
  static int on_header_field(http_parser* parser, const char* at, std::size_t length);
  static int on_header_value(http_parser* parser, const char* at, std::size_t length);
  static int on_headers_complete(http_parser* parser);
  static int on_body(http_parser* parser, const char* at, std::size_t length);
  static int on_message_complete(http_parser* parser);
  static const http_parser_settings kSettings;

  void parse();
  bool stand_in_for_unknown_method();
  void hand_over();
  void refuse(const ApiReply& refusal);

  const ApiContext& context_;
  const std::vector<Route>& routes_;
  const ServerLimits& limits_;
  http_parser parser_{};
  std::string pending_;  // received, not yet parsed
  bool unparsed_ = false;  // pending_ has not been parsed since the last reply
  Phase phase_ = Phase::idle;
  ServerClock::time_point since_ = ServerClock::now();  // start of the idle time or the request
  RequestHead head_;
  bool header_value_last_ = false;
  std::unique_ptr<ApiExchange> exchange_;
  std::optional<Ready> ready_;
  std::stop_source handled_{std::nostopstate};  // cancels the request being handled
  std::optional<std::string> unknown_method_;   // the real name of a stood-in method
  std::optional<ApiReply> refusal_;             // why the head was refused, when it was
  bool close_after_reply_ = false;
  bool finished_ = false;
  std::string output_;
};

}  // namespace bm::utility
