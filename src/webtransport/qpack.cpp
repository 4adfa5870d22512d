/*
 * Turns a list of header fields into one QPACK section and back. Each call makes its own nghttp3
 * coder with a dynamic table capacity of 0 and frees it on return, so calls share no state and
 * sections can be coded in any order. Encoding joins the prefix and body buffers; decoding loops
 * over the section, collecting one field per emit until nghttp3 reports the end.
 */
#include "webtransport/qpack.h"

#include <memory>

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

namespace bm::webtransport {
namespace {

// The coders never see a stream: each section is coded on its own.
constexpr std::int64_t kAnyStream = 0;

struct EncoderDeleter {
  void operator()(nghttp3_qpack_encoder* encoder) const { nghttp3_qpack_encoder_del(encoder); }
};
struct DecoderDeleter {
  void operator()(nghttp3_qpack_decoder* decoder) const { nghttp3_qpack_decoder_del(decoder); }
};
struct StreamContextDeleter {
  void operator()(nghttp3_qpack_stream_context* context) const { nghttp3_qpack_stream_context_del(context); }
};

// An nghttp3_buf that frees what the coder allocated into it.
struct OwnedBuf {
  nghttp3_buf buf;
  OwnedBuf() { nghttp3_buf_init(&buf); }
  ~OwnedBuf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  OwnedBuf(const OwnedBuf&) = delete;
  OwnedBuf& operator=(const OwnedBuf&) = delete;
  ByteView view() const { return {buf.pos, nghttp3_buf_len(&buf)}; }
};

std::string rcbuf_text(nghttp3_rcbuf* rcbuf) {
  const nghttp3_vec vec = nghttp3_rcbuf_get_buf(rcbuf);
  return {reinterpret_cast<const char*>(vec.base), vec.len};
}

}  // namespace

Result<Bytes> encode_header_fields(const HeaderFields& fields) {
  nghttp3_qpack_encoder* raw = nullptr;
  if (int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0) {
    return fail(fmt::format("QPACK encoder: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter> encoder(raw);

  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& field : fields) {
    // Each entry borrows its strings from fields without copying, so fields must stay unchanged
    // until the encode call returns.
    nva.push_back(nghttp3_nv{
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data())),
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())), field.name.size(),
        field.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  OwnedBuf prefix, body, encoder_stream;
  if (int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix.buf, &body.buf, &encoder_stream.buf,
                                            kAnyStream, nva.data(), nva.size());
      rv != 0) {
    return fail(fmt::format("QPACK encoding failed: {}", nghttp3_strerror(rv)));
  }
  // The prefix comes first because a decoder needs its Required Insert Count before the field
  // lines. encoder_stream is dropped: with zero capacity the encoder has no table insertions to
  // announce.
  Bytes out;
  append(out, prefix.view());
  append(out, body.view());
  return out;
}

Result<HeaderFields> decode_header_fields(ByteView section) {
  nghttp3_qpack_decoder* raw_decoder = nullptr;
  if (int rv = nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, nghttp3_mem_default()); rv != 0) {
    return fail(fmt::format("QPACK decoder: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter> decoder(raw_decoder);
  nghttp3_qpack_stream_context* raw_context = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&raw_context, kAnyStream, nghttp3_mem_default()); rv != 0) {
    return fail(fmt::format("QPACK decoder: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDeleter> context(raw_context);

  HeaderFields fields;
  const std::uint8_t* pos = section.data();
  std::size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    // The last argument, 1, tells nghttp3 that no bytes follow these, as the whole section is in
    // hand. One call yields at most one field, so the loop resumes at the advanced pos.
    const nghttp3_ssize read =
        nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &nv, &flags, pos, left, 1);
    if (read < 0) {
      return fail(fmt::format("QPACK decoding failed: {}", nghttp3_strerror(static_cast<int>(read))));
    }
    pos += read;
    left -= static_cast<std::size_t>(read);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      fields.push_back({rcbuf_text(nv.name), rcbuf_text(nv.value)});
      // An emitted pair carries references that the caller must release, which is done only after
      // rcbuf_text has copied the bytes.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) return fields;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      return fail("QPACK header section refers to the dynamic table");
    }
    // No bytes consumed and nothing emitted means no progress, so another pass would loop forever.
    // A call that emits a field continues even if it read 0 bytes.
    if (read == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) return fail("QPACK header section is truncated");
  }
}

}  // namespace bm::webtransport
