#pragma once
// The JSON body reader of the local API: the content-type and size rules, and the
// collection of a body fed in chunks, decoded as a stream when it was sent compressed
// (gzip, deflate, br, zstd), with a hard cap on both the bytes received and the bytes
// decoded, so a small compressed body can never grow past the limit in memory.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utility/api/api_reply.h"
#include "utility/api/content_decoder.h"

namespace bm::utility {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// A JSON media type: subtype "json" or a "+json" suffix, parameters ignored.
bool is_json_content_type(std::string_view content_type);

// The refusal decided by the headers alone (content type, declared length), if any.
std::optional<ApiReply> check_json_body_headers(std::optional<std::string_view> content_type,
                                                std::optional<std::string_view> content_length,
                                                std::size_t limit = kJsonBodyLimit);

// The refusal of a body that grew beyond the limit.
ApiReply body_too_large(std::size_t limit = kJsonBodyLimit);

class BodyCollector {
 public:
  // coding: how the bytes fed are encoded.
  explicit BodyCollector(ContentCoding coding, std::size_t limit = kJsonBodyLimit);
  ~BodyCollector();
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  // False once the body is refused; the caller stops reading then.
  bool feed(std::string_view chunk);
  // The whole decoded body, or the refusal to send.
  std::optional<ApiReply> refusal() const { return refusal_; }
  std::optional<ApiReply> finish();
  const std::string& body() const { return body_; }

 private:
  bool append_decoded(std::string_view bytes);

  ContentCoding coding_;
  std::unique_ptr<ContentDecoder> decoder_;
  std::size_t limit_;
  std::size_t received_ = 0;
  std::string body_;
  std::optional<ApiReply> refusal_;
};

}  // namespace bm::utility
