/*
 * Splits an endpoint URL into host and port with curl's URL parser, and joins endpoints and paths
 * into request URLs by plain concatenation, without parsing them.
 */
#include "agent/am/endpoint_url.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace bm::agent {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies a string curl allocated and frees it; null gives an empty string.
std::string take(char* text) {
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

}  // namespace

Result<EndpointAddress> endpoint_address(std::string_view endpoint) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  std::string text(endpoint);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME))
    return fail(curl_url_strerror(rc));
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    curl_free(host);
    return fail("No host in URL");
  }
  EndpointAddress address{take(host), 443};
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK) {
    std::string digits = take(port);
    std::from_chars(digits.data(), digits.data() + digits.size(), address.port);
  }
  return address;
}

std::string trimmed_url(std::string_view endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return untrimmed_url(endpoint, path);
}

std::string untrimmed_url(std::string_view endpoint, std::string_view path) {
  std::string url(endpoint);
  url += path;
  return url;
}

}  // namespace bm::agent
