#include "utility/api/http1_session.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace bm::utility {
namespace {

Http1Session* session_of(http_parser* parser) { return static_cast<Http1Session*>(parser->data); }

void trim_trailing_blanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
}

// Longer method names are left to the parser, which refuses them.
constexpr std::size_t kMaxMethodLength = 32;

bool is_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool parser_knows(std::string_view method) {
#define BM_KNOWN_METHOD(number, name, text) \
  if (method == #text) return true;
  HTTP_METHOD_MAP(BM_KNOWN_METHOD)
#undef BM_KNOWN_METHOD
  return false;
}

// The first transfer coding other than chunked: the server applies no other, so a body
// sent with one could only be misread.
std::optional<std::string> unapplied_transfer_coding(const RequestHead& head) {
  for (std::string_view value : head.all("transfer-encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty() && !same_text_ignoring_case(coding, "chunked")) return std::string(coding);
    }
  }
  return std::nullopt;
}

}  // namespace

const http_parser_settings Http1Session::kSettings = [] {
  http_parser_settings settings{};
  settings.on_message_begin = on_message_begin;
  settings.on_url = on_url;
  settings.on_header_field = on_header_field;
  settings.on_header_value = on_header_value;
  settings.on_headers_complete = on_headers_complete;
  settings.on_body = on_body;
  settings.on_message_complete = on_message_complete;
  return settings;
}();

Http1Session::Http1Session(const ApiContext& context, const std::vector<Route>& routes, const ServerLimits& limits)
    : context_(context), routes_(routes), limits_(limits) {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

int Http1Session::on_message_begin(http_parser* parser) {
  Http1Session* self = session_of(parser);
  self->phase_ = Phase::receiving;
  self->since_ = ServerClock::now();
  self->head_ = RequestHead{};
  self->header_value_last_ = false;
  return 0;
}

int Http1Session::on_url(http_parser* parser, const char* at, std::size_t length) {
  session_of(parser)->head_.target.append(at, length);
  return 0;
}

int Http1Session::on_header_field(http_parser* parser, const char* at, std::size_t length) {
  Http1Session* self = session_of(parser);
  auto& headers = self->head_.headers;
  if (headers.empty() || self->header_value_last_) headers.emplace_back();
  for (std::size_t i = 0; i < length; ++i)
    headers.back().first += static_cast<char>(std::tolower(static_cast<unsigned char>(at[i])));
  self->header_value_last_ = false;
  return 0;
}

int Http1Session::on_header_value(http_parser* parser, const char* at, std::size_t length) {
  Http1Session* self = session_of(parser);
  self->head_.headers.back().second.append(at, length);
  self->header_value_last_ = true;
  return 0;
}

int Http1Session::on_headers_complete(http_parser* parser) {
  Http1Session* self = session_of(parser);
  RequestHead& head = self->head_;
  for (auto& header : head.headers) trim_trailing_blanks(header.second);
  head.method = self->unknown_method_ ? *std::exchange(self->unknown_method_, std::nullopt)
                                      : http_method_str(static_cast<http_method>(parser->method));
  if (auto coding = unapplied_transfer_coding(head)) {
    self->refusal_ = ApiReply::text(501, "Not Implemented: transfer coding " + *coding);
    return -1;
  }
  bool chunked = (parser->flags & F_CHUNKED) != 0;
  bool has_length = parser->content_length != ULLONG_MAX;
  head.length_known = chunked || has_length;
  head.body_follows = chunked || (has_length && parser->content_length > 0);
  self->exchange_ = std::make_unique<ApiExchange>(self->context_, self->routes_, head);
  if (self->exchange_->next() == ApiExchange::Next::read_body) {
    if (self->exchange_->wants_continue()) self->output_ += "HTTP/1.1 100 Continue\r\n\r\n";
    return 0;
  }
  // Answered without its body: the connection ends after the reply, so the body's bytes
  // are never read as a request.
  if (head.body_follows) self->hand_over();
  return 0;
}

int Http1Session::on_body(http_parser* parser, const char* at, std::size_t length) {
  Http1Session* self = session_of(parser);
  if (!self->exchange_->feed(std::string_view(at, length))) self->hand_over();
  return 0;
}

int Http1Session::on_message_complete(http_parser* parser) {
  Http1Session* self = session_of(parser);
  // After an upgrade request (CONNECT, Upgrade:) the parser reads no more HTTP/1.1.
  if (!http_should_keep_alive(parser) || parser->upgrade) self->close_after_reply_ = true;
  if (self->exchange_) {
    self->ready_ = Ready{0, std::move(self->exchange_)};
    self->phase_ = Phase::handling;
  }
  http_parser_pause(parser, 1);
  return 0;
}

// The request goes to be run before its body was read to the end: nothing after it on
// this connection is parsed.
void Http1Session::hand_over() {
  ready_ = Ready{0, std::move(exchange_)};
  phase_ = Phase::handling;
  close_after_reply_ = true;
  http_parser_pause(&parser_, 1);
}

void Http1Session::refuse(const ApiReply& refusal) {
  output_ += http1_reply_head(refusal, true) + refusal.body;
  finished_ = true;
}

// The parser knows a fixed set of methods and fails on any other name. A request with
// another method is parsed as a GET under its own name, so that it meets the request
// check and the 404 as it does over HTTP/2. False while the name is still arriving.
bool Http1Session::stand_in_for_unknown_method() {
  if (phase_ != Phase::idle) return true;
  std::size_t start = pending_.find_first_not_of("\r\n");
  if (start == std::string::npos) return true;
  std::size_t end = std::min(pending_.find(' ', start), pending_.size());
  std::string_view name(pending_.data() + start, end - start);
  if (name.empty() || name.size() > kMaxMethodLength || !is_token(name)) return true;
  if (end == pending_.size()) return false;
  if (parser_knows(name)) return true;
  unknown_method_ = std::string(name);
  pending_.replace(start, name.size(), "GET");
  return true;
}

void Http1Session::parse() {
  if (pending_.empty() || phase_ == Phase::handling || finished_) return;
  unparsed_ = false;
  if (!stand_in_for_unknown_method()) return;
  std::size_t parsed = http_parser_execute(&parser_, &kSettings, pending_.data(), pending_.size());
  pending_.erase(0, parsed);
  auto error = HTTP_PARSER_ERRNO(&parser_);
  if (error != HPE_OK && error != HPE_PAUSED) refuse(refusal_.value_or(ApiReply::text(400, "Bad Request")));
}

void Http1Session::receive(std::string_view bytes) {
  // Bytes alone do not end the idle time (blank lines before a request are skipped):
  // a request's deadline starts with its first character.
  pending_.append(bytes);
  parse();
}

void Http1Session::input_ended() {
  if (phase_ == Phase::handling)
    close_after_reply_ = true;
  else
    finished_ = true;
}

// The next pipelined request is parsed only now, when the driver has room for its reply.
std::optional<ProtocolSession::Ready> Http1Session::take_ready() {
  if (!ready_) parse();
  if (ready_) handled_ = ready_->exchange->canceller();
  return std::exchange(ready_, std::nullopt);
}

void Http1Session::reply(std::int32_t, ApiReply reply) {
  handled_ = std::stop_source(std::nostopstate);
  output_ += http1_reply_head(reply, close_after_reply_);
  output_ += reply.body;
  if (close_after_reply_) {
    finished_ = true;
    return;
  }
  phase_ = Phase::idle;
  since_ = ServerClock::now();
  http_parser_pause(&parser_, 0);
  unparsed_ = !pending_.empty();
}

// A whole reply at a time: it is in memory already.
std::string Http1Session::take_output(std::size_t) { return std::exchange(output_, std::string()); }

ServerClock::time_point Http1Session::deadline() const {
  switch (phase_) {
    case Phase::idle: return since_ + limits_.idle_time;
    case Phase::receiving: return since_ + limits_.request_time;
    case Phase::handling: break;
  }
  return ServerClock::time_point::max();
}

}  // namespace bm::utility
