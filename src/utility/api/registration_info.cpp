// GET /api/registration: what the registration store holds, read without judging it.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/file_read.h"
#include "common/strict_json.h"
#include "shared/product_paths.h"
#include "utility/api/status_routes.h"

namespace bm::utility {
namespace {

// Formats a certificate time as, for example, "Mon, 01 Jan 2024 00:00:00 +0000". A null or
// unparsable time gives no value instead of an error.
std::optional<std::string> rfc2822(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  if (parts.tm_year < 0) return std::nullopt;  // before 1900
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // ASN1_TIME_to_tm fills the weekday; normalise through timegm to be sure of it.
  std::tm copy = parts;
  ::timegm(&copy);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and Jan.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[copy.tm_wday], parts.tm_mday,
                     kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// The contains() test must come before the const operator[], which has undefined behaviour for a
// missing key. Values that are not strings are reported as null.
nlohmann::ordered_json text_or_null(const nlohmann::json& store, const char* key) {
  if (store.is_object() && store.contains(key) && store[key].is_string()) return store[key];
  return nullptr;
}

}  // namespace

// Drops the PEM marker lines and joins the rest into one base64 text. Bad base64 or DER leaves
// both times empty; a single unreadable time leaves only its own half empty.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_cert_validity(std::string_view pem) {
  std::string base64;
  while (!pem.empty()) {
    auto newline = pem.find('\n');
    std::string_view line = pem.substr(0, newline);
    pem = newline == std::string_view::npos ? std::string_view() : pem.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    base64 += line;
  }
  auto der = base64_decode(base64);
  if (!der) return {};
  // d2i_X509 advances the pointer it is given, so it works on this separate one; the bytes stay
  // owned by `der`.
  auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der->size()));
  if (cert == nullptr) return {};
  // The get0 calls return pointers into the certificate, so both times are turned into strings
  // before X509_free.
  auto validity = std::make_pair(rfc2822(X509_get0_notBefore(cert)), rfc2822(X509_get0_notAfter(cert)));
  X509_free(cert);
  return validity;
}

// Replies 200 in every case: a store that cannot be read or parsed looks the same as no
// registration. All keys are set to null first, so the client finds the same keys in each reply,
// and ordered_json keeps them in this order when values are assigned later.
ApiReply get_registration(const ApiRequest&, const ApiContext& context) {
  nlohmann::ordered_json info;
  info["registered"] = false;
  for (const char* key : {"end_uuid", "end_name", "auth_manager_endpoint", "cert_valid_from", "cert_valid_to"})
    info[key] = nullptr;

  auto text = read_regular_file(context.registration_path(), shared::kMaxConfigFileBytes);
  if (!text) return json_reply(200, info);
  auto store = parse_strict_json(*text);
  if (!store) return json_reply(200, info);

  info["end_uuid"] = text_or_null(*store, "end_uuid");
  // Registration is judged by end_uuid alone; the other fields may be null while this is true.
  info["registered"] = info["end_uuid"].is_string();
  info["end_name"] = text_or_null(*store, "end_name");
  info["auth_manager_endpoint"] = text_or_null(*store, "auth_manager_endpoint");
  // The certificate text itself is not put in the reply, only the times read from it.
  if (auto pem = text_or_null(*store, "end_cert_pem"); pem.is_string()) {
    auto [from, to] = parse_cert_validity(pem.get<std::string>());
    if (from) info["cert_valid_from"] = *from;
    if (to) info["cert_valid_to"] = *to;
  }
  return json_reply(200, info);
}

}  // namespace bm::utility
