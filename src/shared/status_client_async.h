#pragma once
// The status socket's client for an Asio loop: the same exchange as read_status_document
// (status_client.h) without ever blocking the loop. Connect, peer check and read to the
// end all run by one deadline, so a silent or stuck listener costs the loop nothing but a
// timer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/error.h"
#include "shared/status_client.h"

namespace bm::shared {

using StatusDocumentHandler = std::function<void(Result<std::string>)>;

inline constexpr std::string_view kStatusReadCancelled = "the status request was cancelled";

// Reads the status document as read_status_document does and hands the outcome to done,
// always through executor (never from within this call). A stop of `cancel` (from any
// thread) ends the exchange at once, its socket closed, with kStatusReadCancelled.
void async_read_status_document(const asio::any_io_executor& executor, std::string socket_path,
                                StatusDocumentHandler done,
                                std::chrono::milliseconds time_limit = kStatusTimeLimit,
                                std::size_t max_bytes = kMaxStatusBytes, std::stop_token cancel = {});

}  // namespace bm::shared
