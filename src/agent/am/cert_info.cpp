/*
 * Turns a DER certificate into a JSON description a person can read, and that JSON into text.
 * parse_cert_info_json parses the certificate once and fills the members through the helpers above
 * it; only a failed parse is an error, while a name or time that cannot be read becomes a
 * placeholder such as "(none)" or "unknown". Some helpers pass on raw certificate bytes, so
 * cert_info_text has to cope with invalid UTF-8.
 */
#include "agent/am/cert_info.h"

#include <array>
#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "common/utf8.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

std::string dotted_oid(const ASN1_OBJECT* obj) {
  char text[128];
  // The last argument asks for the numeric form even for known identifiers. OBJ_obj2txt returns
  // the length the full text needs, which can exceed the buffer, so a 200-character result is cut
  // to the 127 characters that were stored.
  int length = OBJ_obj2txt(text, sizeof text, obj, 1);
  return length > 0 ? std::string(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1))
                    : std::string();
}

// A view into the value, valid only while the certificate structure lives; the explicit length
// keeps embedded zero bytes.
std::string_view raw_text(const ASN1_STRING* value) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
          static_cast<std::size_t>(ASN1_STRING_length(value))};
}

std::string signature_algorithm_name(const X509& cert) {
  struct Known {
    std::string_view oid, name;
  };
  static constexpr std::array<Known, 10> known{{
      {"1.2.840.113549.1.1.5", "SHA-1 with RSA"},
      {"1.2.840.113549.1.1.11", "SHA-256 with RSA"},
      {"1.2.840.113549.1.1.12", "SHA-384 with RSA"},
      {"1.2.840.113549.1.1.13", "SHA-512 with RSA"},
      {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
      {"1.2.840.10045.4.3.2", "ECDSA with SHA-256"},
      {"1.2.840.10045.4.3.3", "ECDSA with SHA-384"},
      {"1.2.840.10045.4.3.4", "ECDSA with SHA-512"},
      {"1.3.101.112", "Ed25519"},
      {"1.3.101.113", "Ed448"},
  }};
  const X509_ALGOR* algorithm = nullptr;
  // The pointers obtained here belong to the certificate and must not be freed.
  X509_get0_signature(nullptr, &algorithm, &cert);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, algorithm);
  std::string oid = dotted_oid(obj);
  for (const auto& k : known)
    if (k.oid == oid) return std::string(k.name);
  return oid;
}

std::string common_name(const X509_NAME* subject) {
  // Starting from -1 finds the first common name; later ones are ignored.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "(none)";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
      if (is_valid_utf8(raw_text(value))) return std::string(raw_text(value));
      break;
    default:
      break;
  }
  return "(none)";
}

// A text attribute as UTF-8; any other value as '#' and the hex of its bytes.
std::string attribute_value(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
      unsigned char* utf8 = nullptr;
      int length = ASN1_STRING_to_UTF8(&utf8, value);
      // Leaves the switch, so text that cannot be converted is shown as hex like a non-text value;
      // bytes 05 00 give "#0500".
      if (length < 0) break;
      std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
      // OpenSSL allocated the buffer, so it is freed once the string holds a copy.
      OPENSSL_free(utf8);
      return text;
    }
    default:
      break;
  }
  std::string hex = "#";
  for (unsigned char c : raw_text(value)) hex += fmt::format("{:02x}", c);
  return hex;
}

// "C=JP, O=Example + OU=Lab, CN=name": attributes of one relative name joined by
// " + ", relative names by ", ", in certificate order.
std::string name_text(const X509_NAME* name) {
  std::string out;
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Attributes of one relative name share a set number: sets 0, 1, 1, 2 are joined with ", ",
    // then " + ", then ", ".
    int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    int nid = OBJ_obj2nid(type);
    // An attribute type without a NID has no short name, so its dotted OID stands in.
    out += nid == NID_undef ? dotted_oid(type) : std::string(OBJ_nid2sn(nid));
    out += '=';
    out += attribute_value(X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

std::string general_name_text(const GENERAL_NAME* name) {
  switch (name->type) {
    case GEN_DNS:
      return fmt::format("DNSName({})", raw_text(name->d.dNSName));
    case GEN_EMAIL:
      return fmt::format("RFC822Name({})", raw_text(name->d.rfc822Name));
    case GEN_URI:
      return fmt::format("URI({})", raw_text(name->d.uniformResourceIdentifier));
    case GEN_IPADD: {
      auto bytes = raw_text(name->d.iPAddress);
      return fmt::format("IPAddress({})",
                         colon_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, false));
    }
    case GEN_DIRNAME:
      return fmt::format("DirectoryName({})", name_text(name->d.directoryName));
    case GEN_RID:
      return fmt::format("RegisteredID({})", dotted_oid(name->d.registeredID));
    case GEN_OTHERNAME:
      return fmt::format("OtherName({}, [...])", dotted_oid(name->d.otherName->type_id));
    case GEN_X400:
      return "X400Address(<unparsed>)";
    case GEN_EDIPARTY:
      return "EDIPartyName(<unparsed>)";
    default:
      return "";
  }
}

nlohmann::json subject_alternative_names(const X509& cert) {
  nlohmann::json san = nlohmann::json::array();
  // Null when the extension is absent, repeated or undecodable; each of these gives an empty
  // array. The decoded list is ours to free.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return san;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) san.push_back(general_name_text(sk_GENERAL_NAME_value(names, i)));
  GENERAL_NAMES_free(names);
  return san;
}

// RFC 2822 form, "Tue, 01 Jul 2025 10:52:37 +0000"; certificate times are UTC.
std::string rfc2822_time(const ASN1_TIME* time) {
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Null is tested first because ASN1_TIME_to_tm would take it as the current time. A negative
  // tm_year is a year before 1900.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1 || tm.tm_year < 0) return "unknown";
  // ASN1_TIME_to_tm leaves the week day unset; a round trip through time_t sets it.
  std::time_t seconds = timegm(&tm);
  if (!gmtime_r(&seconds, &tm)) return "unknown";
  // tm_year 125, tm_mon 6 and tm_wday 2 give 2025, "Jul" and "Tue"; the tables keep the names
  // English whatever the locale.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// The fingerprint is taken over der as given; pem is copied without being compared with it.
Result<nlohmann::json> parse_cert_info_json(std::span<const std::uint8_t> der, std::string_view pem) {
  auto cert = parse_der_certificate(der);
  if (!cert) return std::unexpected(cert.error());
  return nlohmann::json{
      {"common_name", common_name(X509_get_subject_name(cert->get()))},
      {"hash_algorithm", signature_algorithm_name(**cert)},
      {"issuer", name_text(X509_get_issuer_name(cert->get()))},
      {"pem", std::string(pem)},
      {"san", subject_alternative_names(**cert)},
      {"sha256_fingerprint", colon_hex(sha256(der), true)},
      {"valid_from", rfc2822_time(X509_get0_notBefore(cert->get()))},
      {"valid_to", rfc2822_time(X509_get0_notAfter(cert->get()))},
  };
}

std::string cert_info_text(const nlohmann::json& cert_info) {
  // The replace handler matters: the default one throws on invalid UTF-8, which raw alternative
  // names can contain.
  return cert_info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bm::agent
