/*
 * Keeps the manager's state on disk: PEM pairs for a CA, two server certificates and a bootstrap
 * identity, plus state.json with the registered records. ensure_initialised has to run first,
 * because load, update, load_pair and issue_identity expect their files to exist and fail
 * otherwise. A change travels from update through load and from_json into an AmState, then through
 * the caller's callback, and back through to_json and write_text_file. Initialisation, updates and
 * CA rotation serialise on one lock file, while load, load_pair and issue_identity read without it
 * and rely on files being replaced by rename.
 */
#include "am_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "dev_pki.h"

namespace bm::dev {
namespace {

using nlohmann::json;

// Absent optionals are written as null rather than left out, because from_json looks up every key
// with at(), which throws on a missing one.
json to_json(const AmState& state) {
  json ends = json::array(), edges = json::array(), authorizations = json::array();
  for (const auto& e : state.ends) ends.push_back({{"uuid", e.uuid}, {"name", e.name}, {"dn", e.dn}});
  for (const auto& e : state.edges)
    edges.push_back({{"uuid", e.uuid}, {"name", e.name}, {"address_or_hostname", e.address_or_hostname}, {"port", e.port}});
  for (const auto& a : state.channel_authorizations) {
    json item{{"uuid", a.uuid}, {"client", a.client}, {"resource", a.resource}, {"protocol", a.protocol},
              {"destination_port", a.destination_port ? json(*a.destination_port) : json()},
              {"channel_name", a.channel_name ? json(*a.channel_name) : json()}};
    authorizations.push_back(std::move(item));
  }
  return json{{"ends", ends},
              {"edges", edges},
              {"channel_authorizations", authorizations},
              {"cert_lifetime_seconds", state.cert_lifetime_seconds}};
}

// The defaults in the record structs don't fill gaps here: a text without "cert_lifetime_seconds"
// or an edge's "port" throws instead of falling back to 365 days or 0. Missing keys and wrong
// types both throw types derived from json::exception, which parse_state turns into an error.
AmState from_json(const json& j) {
  AmState state;
  for (const auto& e : j.at("ends")) state.ends.push_back({e.at("uuid"), e.at("name"), e.at("dn")});
  for (const auto& e : j.at("edges"))
    state.edges.push_back({e.at("uuid"), e.at("name"), e.at("address_or_hostname"), e.at("port")});
  for (const auto& a : j.at("channel_authorizations")) {
    // Both optionals start empty and are set below when the stored value isn't null.
    AuthorizationRecord record{a.at("uuid"), a.at("client"), a.at("resource"), a.at("protocol"), {}, {}};
    if (!a.at("destination_port").is_null()) record.destination_port = a.at("destination_port").get<long long>();
    if (!a.at("channel_name").is_null()) record.channel_name = a.at("channel_name").get<std::string>();
    state.channel_authorizations.push_back(std::move(record));
  }
  state.cert_lifetime_seconds = j.at("cert_lifetime_seconds");
  return state;
}

// An exclusive lock that waits for its holder and ends when the descriptor closes. It is taken on
// a separate file because state.json is replaced by rename: a lock on state.json itself would stay
// with the old inode and no longer exclude a process that opens the new one. Copying is deleted,
// since a second destructor would close the same descriptor number again.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A certificate left alone by a failed key write makes the pair count as missing, so the next
// ensure_initialised makes both again. The key is readable by its owner alone.
Result<void> write_pair(const StateDirectory& dir, const std::string& name, const KeyPair& pair) {
  if (auto w = write_text_file(dir.path(name + "-cert.pem"), certificate_pem(*pair.cert), 0644); !w) return w;
  return write_text_file(dir.path(name + "-key.pem"), private_key_pem(*pair.key), 0600);
}

// Without an issuer the certificate is signed by its own new key. The issuer holds references, so
// the caller's CA pair has to outlive this call.
Result<KeyPair> make_key_pair(const CertificateSpec& spec, std::optional<Issuer> issuer) {
  PkeyPtr key = generate_ec_key();
  if (!key) return fail("Cannot generate a key: " + openssl_error_text());
  auto cert = issue_certificate(spec, *key, issuer);
  if (!cert) return std::unexpected(cert.error());
  return KeyPair{std::move(*cert), std::move(key)};
}

}  // namespace

// The pointer leads into `ends` and is invalid once that vector grows, shrinks or is destroyed;
// null means no such end.
const EndRecord* AmState::find_end(const std::string& uuid) const {
  for (const auto& end : ends)
    if (end.uuid == uuid) return &end;
  return nullptr;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot read {}: {}", path.string(), os_error_text(errno)));
  std::ostringstream text;
  // For an empty file this sets the failbit of `text`, yet str() still returns an empty string, so
  // an empty file reads as success.
  text << in.rdbuf();
  return text.str();
}

// Until the rename succeeds, the old file stays as it was, and a reader without the lock sees
// either the old text or the new one in full. The temporary file sits beside the target,
// "state.json.tmp" for "state.json", because rename is atomic only within one file system.
Result<void> write_text_file(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  auto temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("Cannot write {}: {}", temporary.string(), os_error_text(errno)));
  ::fchmod(fd, mode);
  // A short write counts as failure. The fsync comes before the rename so that a crash can't leave
  // the final name on contents that had not reached the disk.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved at once because close may overwrite errno; a failed rename later reports its own errno
  // instead.
  int error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(fmt::format("Cannot write {}: {}", path.string(), os_error_text(written ? errno : error)));
  return {};
}

// `make` runs unless both files exist, so a certificate without its key, or the reverse, leads to
// a fresh pair replacing both names. Contents and expiry are not examined.
Result<void> StateDirectory::make_pair_if_missing(const std::string& name,
                                                  const std::function<Result<KeyPair>()>& make) const {
  if (std::filesystem::exists(path(name + "-cert.pem")) && std::filesystem::exists(path(name + "-key.pem"))) return {};
  auto pair = make();
  if (!pair) return std::unexpected(pair.error());
  return write_pair(*this, name, *pair);
}

Result<void> StateDirectory::ensure_initialised(const std::vector<std::string>& server_addresses) const {
  std::error_code error;
  std::filesystem::create_directories(dir_, error);
  if (error) return fail(fmt::format("Cannot create {}: {}", dir_.string(), error.message()));
  // Held to the end of the function, so two processes starting on an empty directory don't both
  // make a CA. The calls below must not take this lock again: flock treats a second open of the
  // file as another holder and would wait forever.
  FileLock lock(path("state.lock"));
  auto ten_years = std::chrono::system_clock::now() + std::chrono::days(3650);

  CertificateSpec ca_spec;
  ca_spec.subject = {{"CN", "BrindleMoors Development CA"}};
  ca_spec.not_after = ten_years;
  ca_spec.is_ca = true;
  if (auto made = make_pair_if_missing(kCaPair, [&] { return make_key_pair(ca_spec, std::nullopt); }); !made) return made;
  // Read back from disk whether or not it was just made, so the server certificate is signed by
  // the CA that is stored.
  auto ca = load_pair(kCaPair);
  if (!ca) return std::unexpected(ca.error());

  CertificateSpec server;
  server.subject = {{"CN", "localhost"}};
  server.subject_alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& address : server_addresses) server.subject_alt_names += ",IP:" + address;
  server.server_auth = true;
  if (auto made = make_pair_if_missing(kServerPair, [&] { return make_key_pair(server, Issuer{*ca->cert, *ca->key}); });
      !made)
    return made;

  CertificateSpec self_signed;
  self_signed.subject = {{"CN", kSelfSignedServerName}};
  self_signed.subject_alt_names = std::string("DNS:") + kSelfSignedServerName;
  self_signed.server_auth = true;
  if (auto made = make_pair_if_missing(kSelfSignedServerPair, [&] { return make_key_pair(self_signed, std::nullopt); });
      !made)
    return made;

  CertificateSpec bootstrap;
  bootstrap.subject = {{"CN", kBootstrapCommonName}};
  bootstrap.not_after = ten_years;
  bootstrap.client_auth = true;
  if (auto made = make_pair_if_missing(kBootstrapPair, [&] { return make_key_pair(bootstrap, std::nullopt); }); !made)
    return made;

  if (!std::filesystem::exists(path(kStateFile))) return write_text_file(path(kStateFile), to_json(AmState{}).dump(2));
  return {};
}

Result<AmState> parse_state(const std::string& text, const std::string& origin) {
  try {
    return from_json(json::parse(text));
  } catch (const json::exception& e) {
    return fail(fmt::format("Damaged {}: {}", origin, e.what()));
  }
}

Result<AmState> StateDirectory::load() const {
  auto text = read_text_file(path(kStateFile));
  if (!text) return std::unexpected(text.error());
  return parse_state(*text, path(kStateFile).string());
}

// The load happens inside the lock, otherwise a change stored by another process between load and
// write would be lost. When `change` fails, nothing is written, so it may leave the AmState half
// changed. `change` must not call update, which would wait on the lock held here.
Result<void> StateDirectory::update(const std::function<Result<void>(AmState&)>& change) const {
  FileLock lock(path("state.lock"));
  if (!lock.held()) return fail("Cannot lock the state directory: " + os_error_text(errno));
  auto state = load();
  if (!state) return std::unexpected(state.error());
  if (auto changed = change(*state); !changed) return changed;
  return write_text_file(path(kStateFile), to_json(*state).dump(2));
}

Result<void> StateDirectory::rotate_ca() const {
  FileLock lock(path("state.lock"));
  if (!lock.held()) return fail("Cannot lock the state directory: " + os_error_text(errno));
  CertificateSpec spec;
  // Eight random hex digits keep the subject names of successive rotations apart.
  spec.subject = {{"CN", "BrindleMoors Development CA " + random_hex(4)}};
  spec.not_after = std::chrono::system_clock::now() + std::chrono::days(3650);
  spec.is_ca = true;
  auto pair = make_key_pair(spec, std::nullopt);
  if (!pair) return std::unexpected(pair.error());
  auto rotated = read_text_file(path(kRotatedCaFile));
  // Only the certificate is stored; its key is dropped with `pair`, so this CA can't sign anything
  // later. The newest comes first: after two rotations the file holds the second certificate, then
  // the first. On the first rotation there is no file to read and nothing is appended.
  return write_text_file(path(kRotatedCaFile), certificate_pem(*pair->cert) + (rotated ? *rotated : ""), 0644);
}

// The first certificate in the file is taken and further ones are ignored.
Result<KeyPair> StateDirectory::load_pair(const std::string& name) const {
  auto cert_text = read_text_file(path(name + "-cert.pem"));
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_text_file(path(name + "-key.pem"));
  if (!key_text) return std::unexpected(key_text.error());
  auto certs = read_pem_certificates(*cert_text);
  if (!certs || certs->empty()) return fail(fmt::format("No certificate in {}-cert.pem", name));
  auto key = read_pem_private_key(*key_text);
  if (!key) return std::unexpected(key.error());
  return KeyPair{std::move(certs->front()), std::move(*key)};
}

Result<KeyPair> StateDirectory::issue_identity(const std::string& uuid, long long lifetime_seconds) const {
  auto ca = load_pair(kCaPair);
  if (!ca) return std::unexpected(ca.error());
  auto now = std::chrono::system_clock::now();
  CertificateSpec spec;
  spec.subject = {{"CN", uuid}};
  spec.subject_alt_names = "DNS:" + uuid;
  // Starting an hour back tolerates a peer whose clock runs behind. The lifetime still counts from
  // now: 60 seconds gives a certificate valid from 3600 seconds ago until 60 seconds ahead.
  spec.not_before = now - std::chrono::hours(1);
  spec.not_after = now + std::chrono::seconds(lifetime_seconds);
  spec.server_auth = true;
  spec.client_auth = true;
  return make_key_pair(spec, Issuer{*ca->cert, *ca->key});
}

}  // namespace bm::dev
