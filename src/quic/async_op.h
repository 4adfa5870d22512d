#pragma once
// Internal: runs an operation on the endpoint's strand and completes the awaiting
// coroutine on its own executor. The operation receives a Completion to call once.
#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::quic {

template <class T>
using Completion = std::move_only_function<void(T)>;

template <class T, class Strand, class Operation>
asio::awaitable<T> run_on_strand(Strand strand, Operation operation) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [strand, operation = std::move(operation)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        Completion<T> done = [handler = std::move(handler), executor](T value) mutable {
          asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        };
        asio::post(strand, [operation = std::move(operation), done = std::move(done)]() mutable {
          operation(std::move(done));
        });
      };
  T result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_return result;
}

// Calls a completion once and leaves it empty.
template <class T, class V>
void complete(Completion<T>& done, V&& value) {
  if (!done) return;
  auto call = std::move(done);
  done = nullptr;
  call(T(std::forward<V>(value)));
}

}  // namespace bm::quic
