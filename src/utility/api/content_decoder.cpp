/*
 * Turns a Content-Encoding value into a coding and a coding into a streaming decoder built on
 * zlib, brotli or zstd. Each decoder keeps its library's state between feed calls, so a body may
 * be split at any byte, and hands output to the sink in pieces held in a stack buffer. A sink that
 * returns false ends the call without an error, leaving the caller to remember why it stopped.
 * After the last chunk, complete tells a finished stream from one cut short.
 */
#include "utility/api/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>

namespace bm::utility {
namespace {

// Frames that ask for a larger window than this are refused instead of making the
// decoder allocate it: a body of at most 2 MiB never needs more.
constexpr int kZstdWindowLogMax = 23;
// Small pieces let a sink with a limit stop a stream that expands greatly after at most 16384
// bytes too many.
constexpr std::size_t kPiece = 16384;

// Serves both gzip and deflate. A constructor cannot return a Result, so a failed start is kept in
// ok_ and reported by feed.
class ZlibDecoder final : public ContentDecoder {
 public:
  // 15 + 32: a zlib or a gzip header, told apart by the decoder, as for both names.
  ZlibDecoder() { ok_ = inflateInit2(&stream_, 15 + 32) == Z_OK; }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  Result<void> feed(std::string_view bytes, const Sink& sink) override {
    if (!ok_) return fail("the decoder could not start");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    char out[kPiece];
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = sizeof out;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible and is not fatal. Other codes are,
      // including a request for a preset dictionary, for which zlib may leave msg null.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(stream_.msg != nullptr ? stream_.msg : "invalid data");
      ended_ = rc == Z_STREAM_END;
      std::size_t produced = sizeof out - stream_.avail_out;
      if (produced > 0 && !sink(std::string_view(out, produced))) return {};
      // Nothing was read or written, so another round with the same input would loop forever.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    // ended_ outlives the call: bytes fed in a later chunk skip the loop above and are refused
    // here as well.
    if (ended_ && stream_.avail_in > 0) return fail("data after the end of the stream");
    return {};
  }
  bool complete() const override { return ended_; }

 private:
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Result<void> feed(std::string_view bytes, const Sink& sink) override {
    auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t available_in = bytes.size();
    // Goes round again only when the decoder needs more output room; each round starts with an
    // empty buffer.
    for (;;) {
      uint8_t out[kPiece];
      uint8_t* next_out = out;
      std::size_t available_out = sizeof out;
      auto rc = BrotliDecoderDecompressStream(state_, &available_in, &next_in, &available_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR)
        return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      std::size_t produced = sizeof out - available_out;
      if (produced > 0 && !sink(std::string_view(reinterpret_cast<char*>(out), produced))) return {};
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        if (available_in > 0) return fail("data after the end of the stream");
        return {};
      }
      // The decoder has taken the whole chunk by now and keeps any unfinished part itself, so the
      // caller need not feed it again.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return {};
    }
  }
  bool complete() const override { return BrotliDecoderIsFinished(state_) == BROTLI_TRUE; }

 private:
  BrotliDecoderState* state_;
};

// Accepts several frames back to back: input left after one frame starts the next. The body is
// complete only if the last frame begun was also finished.
class ZstdDecoder final : public ContentDecoder {
 public:
  // The member initializer has already created stream_, and zstd's DStream and DCtx are the same
  // type, so the parameter can be set on it directly.
  ZstdDecoder() { ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLogMax); }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Result<void> feed(std::string_view bytes, const Sink& sink) override {
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    char out[kPiece];
    // A full output buffer may leave decoded bytes inside the stream: drain them too.
    bool full = false;
    while (input.pos < input.size || full) {
      ZSTD_outBuffer output{out, sizeof out, 0};
      std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      // zstd returns 0 once a frame is decoded and fully flushed, otherwise a hint of the input it
      // wants next. A second frame begun after a whole one therefore sets this back to false.
      frame_complete_ = rc == 0;
      // The rc test matters when a frame's output ends exactly at 16384 bytes: one more call
      // without input would return a nonzero hint and clear frame_complete_.
      full = output.pos == output.size && rc != 0;
      if (output.pos > 0 && !sink(std::string_view(out, output.pos))) return {};
    }
    return {};
  }
  bool complete() const override { return frame_complete_; }

 private:
  ZSTD_DStream* stream_ = ZSTD_createDStream();
  bool frame_complete_ = false;
};

}  // namespace

// Blanks and case are ignored, so " X-GZIP " gives gzip, and an empty value means identity. The
// value is compared whole: a list such as "gzip, br" gives nullopt.
std::optional<ContentCoding> content_coding(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string name;
  for (char c : value) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || name == "identity") return ContentCoding::identity;
  if (name == "gzip" || name == "x-gzip") return ContentCoding::gzip;
  if (name == "deflate") return ContentCoding::deflate;
  if (name == "br") return ContentCoding::br;
  if (name == "zstd") return ContentCoding::zstd;
  return std::nullopt;
}

// For identity the null pointer is a valid answer, not a failure: BodyCollector then appends the
// bytes as they come.
std::unique_ptr<ContentDecoder> make_content_decoder(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::identity: return nullptr;
    case ContentCoding::gzip:
    case ContentCoding::deflate: return std::make_unique<ZlibDecoder>();
    case ContentCoding::br: return std::make_unique<BrotliDecoder>();
    case ContentCoding::zstd: return std::make_unique<ZstdDecoder>();
  }
  return nullptr;
}

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::identity: return "identity";
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::deflate: return "deflate";
    case ContentCoding::br: return "br";
    case ContentCoding::zstd: return "zstd";
  }
  return "";
}

}  // namespace bm::utility
