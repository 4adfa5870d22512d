#include "utility/api/body_reader.h"

#include <zstd.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace bm::utility {
namespace {

// Frames that ask for a larger window than this are refused instead of making the
// decoder allocate it: a body of at most 2 MiB never needs more.
constexpr int kZstdWindowLogMax = 23;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
  auto slash = media.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

ApiReply body_too_large(std::size_t limit) {
  return ApiReply::text(413, fmt::format("JSON payload has exceeded limit ({} bytes).", limit));
}

std::optional<ApiReply> check_json_body_headers(std::optional<std::string_view> content_type,
                                                std::optional<std::string_view> content_length,
                                                std::size_t limit) {
  if (!content_type || !is_json_content_type(*content_type)) return ApiReply::text(400, "Content type error");
  if (content_length) {
    std::string_view text = trim(*content_length);
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc() && end == text.data() + text.size() && length > limit)
      return ApiReply::text(
          413, fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", length, limit));
  }
  return std::nullopt;
}

struct BodyCollector::ZstdStream {
  ZSTD_DStream* stream = ZSTD_createDStream();
  bool frame_complete = false;  // the last call ended a frame
  ~ZstdStream() { ZSTD_freeDStream(stream); }
};

BodyCollector::BodyCollector(bool zstd, std::size_t limit) : limit_(limit) {
  if (!zstd) return;
  zstd_ = std::make_unique<ZstdStream>();
  ZSTD_DCtx_setParameter(zstd_->stream, ZSTD_d_windowLogMax, kZstdWindowLogMax);
}

BodyCollector::~BodyCollector() = default;

bool BodyCollector::append_decoded(std::string_view bytes) {
  if (body_.size() + bytes.size() > limit_) {
    refusal_ = body_too_large(limit_);
    return false;
  }
  body_.append(bytes);
  return true;
}

bool BodyCollector::feed_zstd(std::string_view chunk) {
  ZSTD_inBuffer input{chunk.data(), chunk.size(), 0};
  char buffer[16384];
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer, sizeof buffer, 0};
    std::size_t rc = ZSTD_decompressStream(zstd_->stream, &output, &input);
    if (ZSTD_isError(rc)) {
      refusal_ = ApiReply::text(400, fmt::format("Failed to decode the zstd request body: {}", ZSTD_getErrorName(rc)));
      return false;
    }
    zstd_->frame_complete = rc == 0;
    if (!append_decoded(std::string_view(buffer, output.pos))) return false;
    // A full output buffer may leave decoded bytes inside the stream: drain them too.
    while (output.pos == output.size && rc != 0) {
      output = ZSTD_outBuffer{buffer, sizeof buffer, 0};
      ZSTD_inBuffer none{nullptr, 0, 0};
      rc = ZSTD_decompressStream(zstd_->stream, &output, &none);
      if (ZSTD_isError(rc)) {
        refusal_ = ApiReply::text(400, fmt::format("Failed to decode the zstd request body: {}", ZSTD_getErrorName(rc)));
        return false;
      }
      zstd_->frame_complete = rc == 0;
      if (!append_decoded(std::string_view(buffer, output.pos))) return false;
    }
  }
  return true;
}

bool BodyCollector::feed(std::string_view chunk) {
  if (refusal_) return false;
  received_ += chunk.size();
  if (received_ > limit_) {
    refusal_ = body_too_large(limit_);
    return false;
  }
  return zstd_ ? feed_zstd(chunk) : append_decoded(chunk);
}

std::optional<ApiReply> BodyCollector::finish() {
  if (refusal_) return refusal_;
  if (zstd_ && !zstd_->frame_complete) {
    refusal_ = ApiReply::text(400, "Failed to decode the zstd request body: the stream ends inside a frame");
  }
  return refusal_;
}

}  // namespace bm::utility
