/*
 * Turns PEM text into DER bytes with their labels, and back, through in-memory OpenSSL BIOs. Both
 * loaders pull blocks from one reader, which tells the end of the text from a malformed block; the
 * certificate loader goes on to the end, the key loader stops after one. The label alone decides a
 * key's form, as the DER is not parsed here.
 */
#include "common/pem.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace bm {
namespace {

struct PemBlock {
  std::string name;
  Der data;
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Takes the newest entry of the thread's error queue as text, then empties the queue so it cannot
// colour a later call.
std::string last_openssl_error() {
  unsigned long code = ERR_peek_last_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The next block, nullopt at the end of the text, or the reader's error.
Result<std::optional<PemBlock>> read_block(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Drops errors left by earlier OpenSSL calls on this thread, since the code examined below must
  // come from this read.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    unsigned long code = ERR_peek_last_error();
    // No further BEGIN line is how the reader reports the end, so text without any block also
    // lands here and is not an error.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemBlock>{};
    }
    return fail(last_openssl_error());
  }
  // Copies the label and bytes, because OpenSSL allocated the originals and they are freed next.
  PemBlock block{name, Der(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::string pem_block_text(std::string_view name, const Der& der) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::string label(name);
  PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* out = nullptr;
  long size = BIO_get_mem_data(bio.get(), &out);
  // The pointer refers to memory the BIO owns, so the text is copied before the BIO is freed on
  // return.
  return std::string(out, static_cast<std::size_t>(size));
}

}  // namespace

Result<std::vector<Der>> load_certificates(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::vector<Der> certificates;
  for (;;) {
    auto block = read_block(bio.get());
    if (!block) return std::unexpected(block.error());
    // The outer result holds a read error, the inner optional the end of the text.
    if (!*block) return certificates;
    if ((*block)->name == "CERTIFICATE") certificates.push_back(std::move((*block)->data));
  }
}

Result<PrivateKey> load_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  auto block = read_block(bio.get());
  if (!block) return std::unexpected(block.error());
  if (!*block) return fail("no PEM block found");
  const std::string& name = (*block)->name;
  PrivateKey key;
  if (name == "RSA PRIVATE KEY") {
    key.form = PrivateKey::Form::Pkcs1Rsa;
  } else if (name == "PRIVATE KEY") {
    key.form = PrivateKey::Form::Pkcs8;
  } else if (name == "EC PRIVATE KEY") {
    key.form = PrivateKey::Form::Sec1Ec;
  } else {
    return fail("unsupported key type");
  }
  key.der = std::move((*block)->data);
  return key;
}

std::string pem_text(const PrivateKey& key) {
  switch (key.form) {
    case PrivateKey::Form::Pkcs1Rsa: return pem_block_text("RSA PRIVATE KEY", key.der);
    case PrivateKey::Form::Sec1Ec: return pem_block_text("EC PRIVATE KEY", key.der);
    case PrivateKey::Form::Pkcs8: break;
  }
  return pem_block_text("PRIVATE KEY", key.der);
}

std::string certificate_pem_text(const Der& der) { return pem_block_text("CERTIFICATE", der); }

}  // namespace bm
