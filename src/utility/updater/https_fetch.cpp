/*
 * Performs one blocking GET with libcurl and reports how it ended. A Transfer record is handed to
 * curl and comes back in every callback: the header callback accepts or refuses the status, the
 * body callback feeds the sink, and the progress callback enforces the time limits. A callback
 * that ends the transfer first records the reason in the shared outcome and sets stopped_by_us,
 * which lets https_get tell a deliberate stop from a curl error.
 */
#include "utility/updater/https_fetch.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace bm::utility {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Borrows the caller's limits and sink, so it must not outlive the https_get call. last_data
// begins at the start time, so the pause limit also covers connecting and waiting for the headers;
// started has to be declared before it.
struct Transfer {
  CURL* curl = nullptr;
  const FetchLimits* limits = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  Clock::time_point started = Clock::now();
  Clock::time_point last_data = started;
  FetchOutcome outcome;
  bool stopped_by_us = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * count);
  // curl delivers one header line per call; the blank line closes a header block, and only then is
  // the status judged.
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return size * count;  // an interim answer; the real one follows
  t->outcome.status = status;
  // Returning 0 for a non-empty line makes curl abort, so the body of a refused answer never
  // reaches the sink.
  if (status < 200 || status > 299) {
    t->outcome.end = FetchOutcome::End::refused_status;
    t->stopped_by_us = true;
    return 0;
  }
  t->outcome.head_received = true;
  t->last_data = Clock::now();
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  // Stamped before the sink runs, so time spent inside the sink counts towards the pause limit.
  t->last_data = Clock::now();
  if (!(*t->sink)(std::string_view(data, size * count))) {
    t->outcome.end = FetchOutcome::End::sink_stopped;
    t->stopped_by_us = true;
    return 0;
  }
  return size * count;
}

// Called about once a second even while nothing arrives, so both limits are watched here.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  auto now = Clock::now();
  // If both limits have passed by the same call, the whole-exchange limit wins and the outcome is
  // timed_out.
  if (t->limits->whole && now - t->started >= *t->limits->whole) {
    t->outcome.end = FetchOutcome::End::timed_out;
  } else if (t->limits->pause && now - t->last_data >= *t->limits->pause) {
    t->outcome.end = FetchOutcome::End::stalled;
  } else {
    return 0;
  }
  t->stopped_by_us = true;
  return 1;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FetchOutcome client_failure(const std::string& text) {
  FetchOutcome out;
  out.error = text;
  out.client_failed = true;
  return out;
}

}  // namespace

FetchOutcome https_get(const HttpsClientSettings& settings, const std::string& url, const FetchLimits& limits,
                       const std::function<bool(std::string_view)>& sink) {
  global_init();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return client_failure("curl_easy_init failed");
  Transfer t;
  t.curl = curl.get();
  t.limits = &limits;
  t.sink = &sink;
  char error[CURL_ERROR_SIZE] = {};

  CURLcode set = CURLE_OK;
  // The first failing option is remembered and the later ones are skipped, so one check after the
  // list is enough. curl_easy_setopt is variadic and converts nothing, hence the L suffixes and
  // the casts.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl.get(), option, value);
  };
  opt(CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) {
    opt(CURLOPT_CAINFO, settings.ca_file->c_str());
    // Clears the default certificate directory, so that it is not consulted beside the given file.
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
  opt(CURLOPT_USERAGENT, settings.user_agent.c_str());
  opt(CURLOPT_ERRORBUFFER, error);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is 0; without it neither time limit would
  // work.
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  if (set != CURLE_OK) return client_failure(curl_easy_strerror(set));

  CURLcode done = curl_easy_perform(curl.get());
  // Must precede the test of done: a stop by a callback also comes back as a curl error, and the
  // recorded reason would be overwritten with failed.
  if (t.stopped_by_us) return t.outcome;
  if (done != CURLE_OK) {
    t.outcome.end = FetchOutcome::End::failed;
    t.outcome.error = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(done));
    return t.outcome;
  }
  t.outcome.end = FetchOutcome::End::complete;
  return t.outcome;
}

}  // namespace bm::utility
