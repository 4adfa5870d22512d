#pragma once
// An Ed25519 key pair made for one test, signing manifests as a release would.
#include <memory>
#include <string>
#include <string_view>

namespace bm::utility::test {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // DER SubjectPublicKeyInfo in Base64: the form a build is given.
  const std::string& public_key_base64() const { return public_key_base64_; }
  // The 64 raw signature bytes of manifest.json.sig.
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_key_base64_;
};

}  // namespace bm::utility::test
