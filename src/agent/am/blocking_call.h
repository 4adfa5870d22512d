#pragma once
// Runs blocking work (an HTTPS exchange with the Authorization Manager, a probe) on a
// thread of its own and resumes the awaiting coroutine on its executor with the
// result, so the event loop's threads never wait on the network.
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {

// `work` must not return void. What it references must outlive the call, which the
// awaiting coroutine's frame does.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> blocking_call(Work work) {
  using R = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<R>);
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&work, executor](auto handler) {
        // The guard keeps the loop alive until the result has been handed back.
        std::thread([work = std::move(work), handler = std::move(handler),
                     guard = asio::make_work_guard(executor)]() mutable {
          R result = work();
          auto target = guard.get_executor();
          asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          guard.reset();
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace bm::agent
