/*
 * Alternates between a deadline check and one probe, so with a limit of 30 s a probe at exactly 30
 * s still counts and the next round gives up.
 */
#include "daemon/health_check.h"

#include <fmt/format.h>

namespace bm::daemon {

asio::awaitable<Result<void>> wait_for_ipc(SupervisorClock& clock, const HealthProbe& probe,
                                           std::string socket_path, std::chrono::seconds limit) {
  const auto start = clock.now();
  for (;;) {
    if (clock.now() - start > limit) {
      co_return fail(fmt::format("Timeout waiting for IPC socket {} after {}s", socket_path, limit.count()));
    }
    if (probe(socket_path)) co_return Result<void>{};
    co_await clock.sleep(kHealthRetry);
  }
}

}  // namespace bm::daemon
