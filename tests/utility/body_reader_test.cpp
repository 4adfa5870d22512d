// The JSON body reader: content types, size limits, strict records and compressed
// bodies, through a real serve process; and the decoder's cap on its own.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>

#include <fmt/format.h>

#include "utility/api/body_reader.h"
#include "utility/api/json_record.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

using utility::kJsonBodyLimit;

// The reply that shows the reader accepted the body: the route's own check.
const std::string kAccepted = R"({"success":false,"error":"auth_manager_endpoint is required"})";

std::string gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 31 are 15, the largest window, plus 16, which asks for a gzip header and
  // trailer instead of zlib's.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound counts zlib's smaller wrapper, so 64 more bytes leave room for gzip's. With that
  // much space a single deflate call with Z_FINISH completes the stream.
  std::string out(compressBound(data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // size goes in as the room in out and comes back as the number of bytes written, which the
  // resize below relies on.
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// `total` zero bytes as one zstd frame, made in pieces so the test itself stays small.
std::string zstd_bomb(std::size_t total) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  // A window log of 20 is a 1 MiB window, so the frame itself asks little of the decoder and the
  // size of its output is what gets tested.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // Works in steps of 1 MiB, so a total that is not a multiple is rounded up; 1 GiB takes 1024
  // rounds over the same block of zeros.
  for (std::size_t done = 0; done < total; done += zeros.size()) {
    ZSTD_inBuffer input{zeros.data(), zeros.size(), 0};
    // The last block carries the end directive, which closes the frame. Ending earlier would
    // produce several frames.
    ZSTD_EndDirective mode = done + zeros.size() >= total ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t left;
    // One call may fill the 64 KiB buffer before it is done. While continuing, the loop runs until
    // the input is consumed; at the end, it runs until zstd reports nothing left to flush.
    do {
      ZSTD_outBuffer output{buffer, sizeof buffer, 0};
      left = ZSTD_compressStream2(context, &output, &input, mode);
      out.append(buffer, output.pos);
    } while (mode == ZSTD_e_end ? left != 0 : input.pos < input.size);
  }
  ZSTD_freeCCtx(context);
  return out;
}

// Reads the highest resident memory the process has reached so far, or -1 when the line is not
// found. For "VmHWM:    5124 kB", stol skips the blanks after the six-character label and stops at
// the unit, giving 5124.
long peak_memory_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class BodyReaderTest : public ServeSuite {
 protected:
  // A failed exchange is recorded as a test failure and an empty reply is returned, so the
  // caller's own checks still run and name the case.
  HttpReply post(const std::string& headers, const std::string& body) {
    auto reply = http_exchange(server_->port(), server_->request("POST", "/api/init", headers, body));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(HttpReply{});
  }
};

TEST_F(BodyReaderTest, reads_json_bodies_by_the_rules) {
  const std::string json = "Content-Type: application/json\r\n";
  // The empty endpoint passes the reader but not the route, so an accepted body also ends in
  // status 400. The reply's text, not its status, tells acceptance from refusal.
  const std::string empty_endpoint = R"({"auth_manager_endpoint":""})";
  struct Case {
    std::string name, headers, body;
    int want_status;
    std::string want_body;
  };
  // The order of fields matters for the array form, which carries no names. Unknown keys may even
  // repeat, while a repeated known key is an error. The nesting case has 100000 levels against a
  // limit of 64. In the last case 3 MiB of spaces shrink far below the limit when compressed, so
  // the 413 must come from counting decoded bytes: 3145728 against 2097152.
  const std::vector<Case> cases = {
      {"no content type", "", empty_endpoint, 400, "Content type error"},
      {"text content type", "Content-Type: text/plain\r\n", empty_endpoint, 400, "Content type error"},
      {"json with charset", "Content-Type: application/json; charset=utf-8\r\n", empty_endpoint, 400, kAccepted},
      {"+json suffix", "Content-Type: application/vnd.example+json\r\n", empty_endpoint, 400, kAccepted},
      {"array in field order", json, R"(["", "name", "code"])", 400, kAccepted},
      {"array too long", json, R"(["", "", "", ""])", 400,
       "Json deserialize error: invalid length 4, expected struct InitRequest with 3 elements"},
      {"unknown keys ignored", json, R"({"auth_manager_endpoint":"","x":1,"x":2})", 400, kAccepted},
      {"duplicate key", json, R"({"auth_manager_endpoint":"","auth_manager_endpoint":""})", 400,
       "Json deserialize error: duplicate field `auth_manager_endpoint`"},
      {"missing key", json, R"({"end_name":"x"})", 400, "Json deserialize error: missing field `auth_manager_endpoint`"},
      {"wrong type", json, R"({"auth_manager_endpoint":5})", 400,
       "Json deserialize error: invalid type: integer `5`, expected a string"},
      {"number beyond a double", json, R"({"auth_manager_endpoint":"","n":1e999})", 400,
       "Json deserialize error: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"nested too deep", json, std::string(100000, '[') + std::string(100000, ']'), 400,
       "Json deserialize error: JSON nested deeper than 64 levels"},
      {"gzip", json + "Content-Encoding: gzip\r\n", gzip(empty_endpoint), 400, kAccepted},
      {"br", json + "Content-Encoding: br\r\n", brotli(empty_endpoint), 400, kAccepted},
      {"zstd", json + "Content-Encoding: zstd\r\n", zstd(empty_endpoint), 400, kAccepted},
      {"truncated zstd", json + "Content-Encoding: zstd\r\n", zstd(empty_endpoint).substr(0, 12), 400,
       "Failed to decode the zstd request body: the stream ends inside a frame"},
      {"gzip growing past the limit", json + "Content-Encoding: gzip\r\n", gzip(std::string(3 << 20, ' ')), 413,
       "JSON payload has exceeded limit (2097152 bytes)."},
  };
  for (const auto& c : cases) {
    HttpReply reply = post(c.headers, c.body);
    EXPECT_EQ(reply.status, c.want_status) << c.name;
    EXPECT_EQ(reply.body, c.want_body) << c.name;
  }
}

// Covers the two ways a body can be too large. With a declared length the reply names that length;
// with chunks the total is not known beforehand, so the reply gives just the limit.
TEST_F(BodyReaderTest, refuses_bodies_over_the_limit) {
  const std::string body(kJsonBodyLimit + 1, ' ');
  HttpReply declared = post("Content-Type: application/json\r\n", body);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");

  // Written out by hand because a chunked request has no Content-Length; it carries the server's
  // token in the cookie itself.
  std::string chunked = "POST /api/init HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: brindlemoors_end_utility_token=" +
                        server_->token() + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 2097153 bytes make 32 chunks of 65536 and a last one of a single byte, which is the byte
  // that crosses the limit.
  for (std::size_t sent = 0; sent < body.size(); sent += 65536) {
    std::size_t n = std::min<std::size_t>(65536, body.size() - sent);
    // Chunk sizes are in hexadecimal: 65536 is sent as 10000.
    chunked += fmt::format("{:x}\r\n{}\r\n", n, body.substr(sent, n));
  }
  // A chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  auto grown = http_exchange(server_->port(), chunked);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413);
  EXPECT_EQ(grown->body, "JSON payload has exceeded limit (2097152 bytes).");

  // Exactly at the limit is read (and then judged as JSON).
  std::string at_limit = R"({"auth_manager_endpoint":""})";
  // Blanks after a JSON value are allowed, so 2097124 of them bring the 28-byte object to exactly
  // 2097152 bytes without changing its meaning.
  at_limit += std::string(kJsonBodyLimit - at_limit.size(), ' ');
  EXPECT_EQ(post("Content-Type: application/json\r\n", at_limit).body, kAccepted);
}

TEST_F(BodyReaderTest, zstd_bomb_is_refused_with_flat_memory) {
  const std::size_t decoded = std::size_t(1) << 30;
  std::string bomb = zstd_bomb(decoded);
  // The compressed body must itself be under the limit, or the refusal would not show that decoded
  // bytes are counted.
  ASSERT_LT(bomb.size(), kJsonBodyLimit);
  // The peak does not fall when memory is released, so a buffer that was allocated and freed while
  // the request was handled still shows in the second reading.
  long before = peak_memory_kib(server_->process().pid());
  HttpReply reply = post("Content-Type: application/json\r\nContent-Encoding: zstd\r\n", bomb);
  long after = peak_memory_kib(server_->process().pid());
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "JSON payload has exceeded limit (2097152 bytes).");
  // Rules out -1, the answer when the peak could not be read, which would make the difference
  // below meaningless.
  ASSERT_GT(before, 0);
  // The body may hold at most the limit; the decoder's window is bounded too.
  EXPECT_LT(after - before, 16 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
  std::printf("zstd bomb: %zu compressed bytes for %zu decoded; server peak %ld KiB -> %ld KiB\n", bomb.size(),
              decoded, before, after);
}

TEST(BodyCollector, decodes_zstd_fed_in_small_pieces) {
  const std::string text = R"({"target_networks":["10.0.0.0/8"]})";
  std::string packed = zstd(text);
  utility::BodyCollector collector(utility::ContentCoding::zstd);
  // Single bytes split the frame header and blocks at every possible place, so the collector has
  // to keep its decoding state between calls.
  for (char c : packed) ASSERT_TRUE(collector.feed(std::string_view(&c, 1)));
  // A false result means that finish() has no refusal to report.
  EXPECT_FALSE(collector.finish());
  EXPECT_EQ(collector.body(), text);
}

TEST(BodyCollector, refuses_a_frame_that_asks_for_a_huge_window) {
  // Streamed without a known size, the frame keeps the window it was given.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // A window log of 27 asks the decoder for 128 MiB, although the data is just 64 KiB.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  std::string data(1 << 16, 'x');
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // Starting with continue matters: if the first call already ended the frame, zstd would know the
  // whole size and shrink the window to fit it.
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // Ends the frame without further input, repeating until zstd has flushed everything.
  while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) != 0) {
  }
  out.resize(output.pos);
  ZSTD_freeCCtx(context);
  utility::BodyCollector collector(utility::ContentCoding::zstd);
  // The refusal comes while feeding, before finish(). Its status is 400, unlike the 413 for a body
  // that decodes to too many bytes.
  EXPECT_FALSE(collector.feed(out));
  ASSERT_TRUE(collector.refusal());
  EXPECT_EQ(collector.refusal()->status, 400);
}

TEST(JsonContentType, accepts_json_media_types_only) {
  struct Case {
    std::string type;
    bool json;
  };
  // Case and parameters such as a charset do not matter. A +json suffix needs a name before it, so
  // "application/+json" fails, and the subtype must match to its end, so "application/jsonx" fails
  // too.
  for (const auto& c : std::vector<Case>{{"application/json", true},
                                         {"Application/JSON", true},
                                         {"application/json; charset=utf-8", true},
                                         {"application/ld+json", true},
                                         {"text/json", true},
                                         {"application/+json", false},
                                         {"application/jsonx", false},
                                         {"json", false},
                                         {"", false}})
    EXPECT_EQ(utility::is_json_content_type(c.type), c.json) << c.type;
}

TEST(JsonRecord, reads_lists_of_texts) {
  // The first text is the name that errors show for the whole record, as in the scalar case below;
  // a wrong list element is reported by its own type instead.
  utility::RecordSpec spec{"struct AdvancedConfig", {{"target_networks", utility::FieldType::TextList, true}}};
  auto ok = utility::read_json_record(R"({"target_networks":["a","b"]})", spec);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["target_networks"], nlohmann::json::array({"a", "b"}));
  auto mixed = utility::read_json_record(R"({"target_networks":["a",1]})", spec);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "invalid type: integer `1`, expected a string");
  auto scalar = utility::read_json_record(R"("x")", spec);
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, "invalid type: string \"x\", expected struct AdvancedConfig");
  // A nested object's keys are not the record's: the same name twice there is fine.
  EXPECT_TRUE(utility::read_json_record(R"({"x":{"target_networks":1,"target_networks":2},"target_networks":[]})", spec));
}

}  // namespace
}  // namespace bm::test
