/*
 * Turns nghttp2's callbacks into requests for the driver, and the driver's replies back into
 * frames. Bytes given to receive() run the callbacks, which gather a head and body in the stream's
 * entry in streams_ and move the finished exchange to ready_. The driver takes it from there with
 * take_ready() and answers with reply() under the same stream id. The reply's frames are made
 * later, inside take_output(), which reads the body kept in the stream's entry. That entry lives
 * until nghttp2 closes the stream, so a reply may find it gone.
 */
#include "utility/api/http2_session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utility/api/reply_fields.h"

namespace bm::utility {
namespace {

// A request's header block beyond this is refused (the stream is reset).
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Input is not read while more frames than this wait to be sent. Above nghttp2's own
// limit on queued acknowledgements (1,000), so that a flood of those ends the connection.
constexpr std::size_t kMaxQueuedFrames = 2048;

Http2Session* session_of(void* self) { return static_cast<Http2Session*>(self); }

// HTTP/2 requires lower-case field names; a peer treats a reply with capitals in them as
// malformed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result only points into both strings, so they must stay alive and unmoved until it has been
// submitted. With no flags set, nghttp2 makes its own copies then. The casts are there because the
// struct's pointers are not const.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// nghttp2 keeps `this` as the user pointer for its callbacks, so the object must stay at one
// address. The session copies the callback table, which can therefore be deleted at once. The
// settings are only queued here and go out with the first take_output().
Http2Session::Http2Session(const ApiContext& context, const std::vector<Route>& routes, const ServerLimits& limits)
    : context_(context), routes_(routes), limits_(limits) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.streams_per_connection},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

// A map's entries do not move when others are added or erased, so the pointer holds until this
// stream is erased.
Http2Session::Stream* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  // Only a request's first header block opens an entry; trailers arrive under another category and
  // find the one already there.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    session_of(self)->streams_[frame->hd.stream_id].started = ServerClock::now();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                            const uint8_t* value, size_t value_length, uint8_t, void* self) {
  Stream* stream = session_of(self)->find(frame->hd.stream_id);
  if (stream == nullptr || stream->exchange || stream->handed_over) return 0;  // trailers are not read
  // HTTP/2 counts 32 bytes on top of each field's name and value: a 10-byte name with a 20-byte
  // value adds 62. Many tiny fields thus reach the limit too.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view key(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  // Pseudo-headers go to their own places. Others, such as :scheme, match no branch and are
  // dropped, so none shows up among the ordinary headers.
  if (key == ":method") {
    stream->head.method = std::move(text);
  } else if (key == ":path") {
    stream->head.target = std::move(text);
  } else if (key == ":authority") {
    stream->authority = std::move(text);
  } else if (!key.starts_with(':')) {
    stream->head.headers.emplace_back(std::string(key), std::move(text));
  }
  return 0;
}

// nghttp2 calls this for HEADERS once the whole block is in, after on_header has seen its fields.
// The end of a body can come on a DATA frame or on trailers, so both are checked. A request
// already handed over is not handed over again.
int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  Http2Session* session = session_of(self);
  Stream* stream = session->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    session->head_complete(frame->hd.stream_id, *stream, end_stream);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    stream->request_complete = true;
    if (!stream->handed_over) session->hand_over(frame->hd.stream_id, *stream);
  }
  return 0;
}

// The authority stands for the Host header; a Host header that says otherwise makes two.
void Http2Session::head_complete(std::int32_t id, Stream& stream, bool end_stream) {
  RequestHead& head = stream.head;
  if (stream.authority) {
    // With authority "a:80", a Host of "a:80" is replaced and one entry remains, while a Host of
    // "b" stays beside it and makes two. Without any Host header the test holds as well, and the
    // authority is simply added.
    auto hosts = head.all("host");
    bool same = std::all_of(hosts.begin(), hosts.end(), [&](std::string_view h) { return h == *stream.authority; });
    if (same) std::erase_if(head.headers, [](const auto& header) { return header.first == "host"; });
    head.headers.emplace(head.headers.begin(), "host", *stream.authority);
  }
  head.body_follows = !end_stream;
  // Frames mark where the body ends, so its end is known even without a Content-Length.
  head.length_known = true;
  stream.request_complete = end_stream;
  stream.exchange = std::make_unique<ApiExchange>(context_, routes_, head);
  // Answered without its body, or with all of it in: run now. The rest of an unread body
  // is taken and dropped (a reset could cost the client the reply); a client that never
  // ends it loses the connection at the reply's write time.
  if (stream.exchange->next() != ApiExchange::Next::read_body || end_stream) hand_over(id, stream);
}

// Moving the exchange out leaves the pointer empty, so a second call for the same stream does
// nothing. The canceller has to be taken before that move; it is what lets a reset reach the
// request later.
void Http2Session::hand_over(std::int32_t id, Stream& stream) {
  if (!stream.exchange) return;  // the head never completed
  stream.handed_over = true;
  stream.cancel = stream.exchange->canceller();
  ready_.push_back(Ready{id, std::move(stream.exchange)});
}

// A false from feed() means the exchange wants no more of the body, so the request is run at once.
// Chunks that come after that are dropped by the test on handed_over.
int Http2Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                                void* self) {
  Http2Session* session = session_of(self);
  Stream* stream = session->find(stream_id);
  if (stream == nullptr || stream->handed_over || !stream->exchange) return 0;
  if (!stream->exchange->feed(std::string_view(reinterpret_cast<const char*>(data), length)))
    session->hand_over(stream_id, *stream);
  return 0;
}

// Closed by a reset or once its reply is sent. Closed before its reply, the client
// reset it: work still running for it is cancelled, and a request not yet run is dropped.
int Http2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
  Http2Session* session = session_of(self);
  if (Stream* stream = session->find(stream_id); stream != nullptr && !stream->replied) stream->cancel.request_stop();
  // Removed from the queue before the entry is erased, so the driver is not given a request whose
  // stream is gone. If it has already taken the request, reply() finds no entry and returns.
  std::erase_if(session->ready_, [stream_id](const Ready& ready) { return ready.stream == stream_id; });
  session->streams_.erase(stream_id);
  // The idle time runs from the close of the last stream, not from the last bytes received.
  if (session->streams_.empty()) session->idle_since_ = ServerClock::now();
  return 0;
}

// Called by nghttp2 while it builds DATA frames, with as much room as the frame and flow control
// allow. A body of 40,000 bytes asked for 16,384 at a time goes out as 16,384, 16,384 and 7,232,
// the last with the end flag set.
ssize_t Http2Session::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* self) {
  Stream* stream = session_of(self)->find(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(length, stream->body.size() - stream->sent);
  std::memcpy(buffer, stream->body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The callbacks run inside this call, so new requests are in ready_ when it returns.
void Http2Session::receive(std::string_view bytes) {
  auto consumed = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (consumed < 0) broken_ = true;  // a broken connection or a flood; nghttp2 may have queued a GOAWAY
}

std::optional<ProtocolSession::Ready> Http2Session::take_ready() {
  if (ready_.empty()) return std::nullopt;
  Ready ready = std::move(ready_.front());
  ready_.pop_front();
  return ready;
}

void Http2Session::reply(std::int32_t id, ApiReply reply) {
  Stream* stream = find(id);
  if (stream == nullptr) return;  // reset by the client meanwhile
  stream->replied = ServerClock::now();
  // The status comes first because pseudo-headers must precede the ordinary fields.
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(reply.status)}};
  for (auto& [name, value] : reply_fields(reply)) fields.emplace_back(lower(name), std::move(value));
  // The body is moved only after reply_fields() has seen the whole reply. It has to live in the
  // stream because read_body() fetches it after this call has returned.
  stream->body = std::move(reply.body);
  // Built in a second pass, once `fields` has stopped growing: growth would move the strings that
  // these entries point into.
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  // Without a provider the header frame itself ends the stream, so read_body() is not called for
  // an empty body.
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), stream->body.empty() ? nullptr : &provider);
}

std::string Http2Session::take_output(std::size_t wanted) {
  std::string output;
  // The bound is checked between pieces, so the output can exceed `wanted` by part of the last
  // one. Each piece is copied because nghttp2 keeps it valid only until the next call.
  while (output.size() < wanted) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return output;
}

bool Http2Session::wants_input() const {
  return !finished() && !input_ended_ && nghttp2_session_get_outbound_queue_size(session_) < kMaxQueuedFrames;
}

// Streams already answered are left alone, so their replies can still go out. For a request not
// yet handed over the stop source has no state, and the call does nothing.
void Http2Session::cancel_all() {
  for (auto& [id, stream] : streams_)
    if (!stream.replied) stream.cancel.request_stop();
}

// After the peer's half-close, once every request it made is answered.
bool Http2Session::finished() const {
  // The order matters: a broken connection ends even with output waiting, while otherwise queued
  // frames are sent first. After the peer's half-close, a request that was not handed over can no
  // longer be completed and does not hold the connection open.
  if (broken_) return true;
  if (nghttp2_session_want_write(session_) != 0) return false;
  if (nghttp2_session_want_read(session_) == 0) return true;
  return input_ended_ && std::none_of(streams_.begin(), streams_.end(),
                                      [](const auto& entry) { return entry.second.handed_over; });
}

// The earliest limit among the streams wins: with a request time of 30 seconds and requests begun
// at 0 and 10, both still arriving, the deadline is 30. A stream whose request is being handled
// sets no limit, so if there are only such streams the result is the maximum.
ServerClock::time_point Http2Session::deadline() const {
  if (streams_.empty()) return idle_since_ + limits_.idle_time;
  auto deadline = ServerClock::time_point::max();
  for (const auto& [id, stream] : streams_) {
    if (!stream.handed_over) deadline = std::min(deadline, stream.started + limits_.request_time);
    // A reply the client's flow control never lets out.
    if (stream.replied) deadline = std::min(deadline, *stream.replied + limits_.write_time);
  }
  return deadline;
}

// Work taken on but not yet answered protects the connection. Idle ones, those still receiving and
// those only sending replies may be displaced.
bool Http2Session::displaceable() const {
  return std::none_of(streams_.begin(), streams_.end(),
                      [](const auto& entry) { return entry.second.handed_over && !entry.second.replied; });
}

}  // namespace bm::utility
