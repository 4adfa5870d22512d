/*
 * Judges a JSON request body by its headers, then collects it chunk by chunk under one size limit.
 * BodyCollector::feed counts the raw bytes, passes them through the decoder if there is one, and
 * append_decoded adds the result to body_. The first refusal stays in refusal_ and blocks later
 * chunks. finish has to follow the last chunk, since it alone notices a compressed stream that was
 * cut short.
 */
#include "utility/api/body_reader.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace bm::utility {
namespace {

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

// Parameters go first, then blanks and case: "Application/JSON ; charset=utf-8" is compared as
// "application/json". A subtype of just "+json" is refused, as is a missing type before the slash.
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
    // At the default limit a declared 2097153 is refused and 2097152 passes. Text that is not
    // wholly a number, or overflows, decides nothing here; BodyCollector counts what arrives.
    if (error == std::errc() && end == text.data() + text.size() && length > limit)
      return ApiReply::text(
          413, fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", length, limit));
  }
  return std::nullopt;
}

BodyCollector::BodyCollector(ContentCoding coding, std::size_t limit)
    : coding_(coding), decoder_(make_content_decoder(coding)), limit_(limit) {}

BodyCollector::~BodyCollector() = default;

bool BodyCollector::append_decoded(std::string_view bytes) {
  // Checked before appending, so body_ never outgrows limit_; a piece that would cross it is
  // dropped whole.
  if (body_.size() + bytes.size() > limit_) {
    refusal_ = body_too_large(limit_);
    return false;
  }
  body_.append(bytes);
  return true;
}

bool BodyCollector::feed(std::string_view chunk) {
  if (refusal_) return false;
  received_ += chunk.size();
  if (received_ > limit_) {
    refusal_ = body_too_large(limit_);
    return false;
  }
  if (!decoder_) return append_decoded(chunk);
  auto decoded = decoder_->feed(chunk, [this](std::string_view bytes) { return append_decoded(bytes); });
  // A decoder stopped by its sink still reports success, so the 413 set by append_decoded is not
  // replaced by this 400.
  if (!decoded)
    refusal_ = ApiReply::text(
        400, fmt::format("Failed to decode the {} request body: {}", coding_name(coding_), decoded.error().message));
  return !refusal_;
}

std::optional<ApiReply> BodyCollector::finish() {
  if (refusal_) return refusal_;
  // An empty compressed body ends here too: no decoder is complete before it has seen a whole
  // stream.
  if (decoder_ && !decoder_->complete())
    refusal_ = ApiReply::text(
        400, fmt::format("Failed to decode the {} request body: the stream ends inside a frame", coding_name(coding_)));
  return refusal_;
}

}  // namespace bm::utility
