/*
 * Gets the manifest and its detached signature from the update host, checks one against the other,
 * then has select_update judge what is offered. fetch_update runs these steps in a fixed order and
 * stops at the first failure: body, signature, verification, evaluation. Both downloads go through
 * fetch_small, which turns the ways an exchange can end into one error text.
 */
#include "utility/updater/manifest_fetch.h"

#include <fmt/format.h>

#include "common/http_status.h"
#include "utility/updater/manifest_signature.h"

namespace bm::utility {
namespace {

// A GET of a small document, held in memory and refused once it would pass the limit.
// The whole exchange, body included, has one time limit.
Result<std::string> fetch_small(const UpdateSettings& settings, const std::string& url, std::size_t limit) {
  std::string body;
  auto sink = [&](std::string_view piece) {
    // Tested before appending, so the held text stays within the limit; a body of exactly limit
    // bytes still passes.
    if (body.size() + piece.size() > limit) return false;
    body.append(piece);
    return true;
  };
  FetchOutcome got =
      https_get(updater_client_settings(settings), url, FetchLimits{settings.manifest_time_limit, std::nullopt}, sink);
  using End = FetchOutcome::End;
  switch (got.end) {
    case End::complete: return body;
    case End::refused_status: return fail(fmt::format("{} returned {}", url, http_status_text(got.status)));
    case End::sink_stopped: return fail(fmt::format("{} is larger than expected", url));
    case End::timed_out:
    case End::stalled: return fail(fmt::format("timed out contacting {}", settings.update_host));
    case End::failed: break;
  }
  if (got.client_failed) return fail(fmt::format("failed to build the HTTP client: {}", got.error));
  // Without a response head the host was not reached; past this point the body broke off midway.
  if (!got.head_received) return fail(fmt::format("failed to contact {}: {}", settings.update_host, got.error));
  return fail(fmt::format("download failed: {}", got.error));
}

}  // namespace

HttpsClientSettings updater_client_settings(const UpdateSettings& settings) {
  return HttpsClientSettings{fmt::format("{}-utility/{}", kProductKey, settings.current_version), settings.ca_file,
                             settings.connect_limit};
}

std::string manifest_url(const UpdateSettings& settings) {
  return fmt::format("https://{}/update/{}/manifest.json", settings.update_host, kProductKey);
}

Result<CheckResult> fetch_update(const UpdateSettings& settings, const std::string& baseline_version) {
  const std::string url = manifest_url(settings);
  auto body = fetch_small(settings, url, settings.manifest_size_limit);
  if (!body) return std::unexpected(body.error());
  // The signature's own length is the limit here: a 65th byte stops the fetch, while a shorter
  // answer gets through and is refused by verify_manifest_signature.
  auto signature = fetch_small(settings, url + ".sig", kEd25519SignatureSize);
  if (!signature) return fail(fmt::format("the manifest signature cannot be fetched: {}", signature.error().message));
  // Must come before select_update, so that no byte of the body is parsed as JSON until the
  // signature has verified.
  if (auto verified = verify_manifest_signature(*body, *signature, settings.public_key_base64); !verified)
    return std::unexpected(verified.error());
  return select_update(*body, baseline_version, settings.platform_key, settings.update_host);
}

}  // namespace bm::utility
