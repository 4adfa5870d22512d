#include "common/pem.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace bm {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string last_openssl_error() {
  unsigned long code = ERR_peek_last_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

std::string pem_block_text(std::string_view name, const Der& der) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::string label(name);
  PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* out = nullptr;
  long size = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<std::size_t>(size));
}

}  // namespace

struct PemReader::Bio {
  std::string text;  // the BIO reads from this copy
  BioPtr bio{nullptr, &BIO_free};
};

PemReader::PemReader(std::string_view text) : bio_(std::make_unique<Bio>()) {
  bio_->text.assign(text);
  bio_->bio.reset(BIO_new_mem_buf(bio_->text.data(), static_cast<int>(bio_->text.size())));
}

PemReader::~PemReader() = default;

Result<std::optional<PemBlock>> PemReader::next() {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ERR_clear_error();
  if (PEM_read_bio_ex(bio_->bio.get(), &name, &header, &data, &length, PEM_FLAG_ONLY_B64) != 1) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemBlock>{};
    }
    return fail(last_openssl_error());
  }
  PemBlock block{name, Der(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  OPENSSL_free(data);
  return block;
}

std::string PemReader::rest() {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio_->bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<PrivateKey::Form> private_key_form(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return PrivateKey::Form::Pkcs1Rsa;
  if (label == "PRIVATE KEY") return PrivateKey::Form::Pkcs8;
  if (label == "EC PRIVATE KEY") return PrivateKey::Form::Sec1Ec;
  return std::nullopt;
}

Result<std::vector<Der>> load_certificates(std::string_view pem) {
  PemReader reader(pem);
  std::vector<Der> certificates;
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) return certificates;
    if ((*block)->label == "CERTIFICATE") certificates.push_back(std::move((*block)->data));
  }
}

Result<PrivateKey> load_private_key(std::string_view pem) {
  PemReader reader(pem);
  auto block = reader.next();
  if (!block) return std::unexpected(block.error());
  if (!*block) return fail("no PEM block found");
  auto form = private_key_form((*block)->label);
  if (!form) return fail("unsupported key type");
  return PrivateKey{*form, std::move((*block)->data)};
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
