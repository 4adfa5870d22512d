#pragma once
// A SHA-256 digest fed piece by piece, for data too large to hold whole.
#include <memory>
#include <string>
#include <string_view>

namespace bm {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm
