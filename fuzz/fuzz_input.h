#pragma once
// Helpers shared by the fuzz targets: the input as bytes or text, cut into the pieces a
// stream reader would receive, or written to a file for readers that take a path.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace bm::fuzz {

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the input into pieces whose sizes come from the input itself (its first byte), so
// the fuzzer also explores how a reader copes with data split at any point.
template <typename Feed>
void in_pieces(std::span<const std::uint8_t> input, Feed feed) {
  if (input.empty()) return;
  const std::size_t piece = 1 + input[0] % 61;
  input = input.subspan(1);
  for (std::size_t at = 0; at < input.size(); at += piece) feed(input.subspan(at, std::min(piece, input.size() - at)));
}

// Feeds the input in pieces to a reader of records (HTTP/3 frames, capsules) and hands
// each complete record to take, until the reader fails as a connection would be closed.
template <typename Reader, typename Take>
void read_records(std::span<const std::uint8_t> input, Reader& reader, Take take) {
  bool failed = false;
  in_pieces(input, [&](std::span<const std::uint8_t> piece) {
    if (failed) return;
    reader.feed(piece);
    for (;;) {
      auto record = reader.next();
      if (!record) {
        failed = true;
        return;
      }
      if (!*record) return;
      take(**record);
    }
  });
}

// One file per process in a private directory, rewritten for each input.
class InputFile {
 public:
  explicit InputFile(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              ("bm-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name))) {}
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& write(std::string_view content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace bm::fuzz
