#pragma once
// Streaming decoders for the content encodings a request body may carry (gzip, deflate,
// br, zstd). Each hands its output to a sink in pieces, so the caller can stop a body that
// decodes past its limit before it grows in memory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

enum class ContentCoding { identity, gzip, deflate, br, zstd };

// The coding named by a Content-Encoding value ("" and "identity" mean none), or nothing
// for a coding this server does not decode.
std::optional<ContentCoding> content_coding(std::string_view header_value);

class ContentDecoder {
 public:
  // Returns false to stop decoding.
  using Sink = std::function<bool(std::string_view)>;

  virtual ~ContentDecoder() = default;
  // Decodes a piece of the body; an error is a body that cannot be decoded. A false from
  // the sink ends the call early without an error.
  virtual Result<void> feed(std::string_view bytes, const Sink& sink) = 0;
  // Whether the bytes fed so far end a whole encoded stream.
  virtual bool complete() const = 0;
};

// A decoder for `coding`; nullptr for identity.
std::unique_ptr<ContentDecoder> make_content_decoder(ContentCoding coding);

// The name used in decoding errors.
std::string_view coding_name(ContentCoding coding);

}  // namespace bm::utility
