#pragma once
// A stop signal shared by every task of one scope (for example an edge session): once
// stopped it stays stopped, every task waiting on it wakes, and work raced against it
// with until_stopped is cancelled. Copies share the signal; stop() is safe from any
// thread. Header-only; users link bm_asio.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm {

class StopSignal {
 public:
  // void becomes std::monostate so that until_stopped always has a value to give.
  template <class T>
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit StopSignal(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  void stop() const {
    if (state_->stopped.exchange(true)) return;
    // Closing a channel that only ever has receivers completes every waiting receive,
    // and every later one at once.
    state_->channel.close();
  }
  bool stopped() const { return state_->stopped.load(); }

  // Completes once the signal is stopped; a cancelled wait simply ends.
  asio::awaitable<void> wait() const {
    if (stopped()) co_return;
    auto state = state_;
    co_await state->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }

  // Runs op until it completes or the signal stops, whichever comes first; none when the
  // signal won (op was cancelled) or was already stopped (op never started). An
  // exception of op is rethrown unless the signal won.
  template <class T>
  asio::awaitable<std::optional<Value<T>>> until_stopped(asio::awaitable<T> op) const {
    if (stopped()) co_return std::nullopt;
    // Cancelling an operation is not safe while another thread runs it: the race, the
    // work inside it and the cancellation all run on one strand (the caller's when it has
    // one, so that nested races share it).
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (executor.target_type() == typeid(Strand)) co_return co_await race(*this, std::move(op));
    co_return co_await asio::co_spawn(asio::make_strand(executor), race(*this, std::move(op)), asio::use_awaitable);
  }

 private:
  using Strand = asio::strand<asio::any_io_executor>;

  struct State {
    explicit State(const asio::any_io_executor& executor) : channel(executor) {}
    std::atomic<bool> stopped{false};
    asio::experimental::concurrent_channel<void(std::error_code, bool)> channel;  // nothing is ever sent
  };

  template <class T>
  struct Outcome {
    std::optional<Value<T>> value;
    std::exception_ptr error;
  };

  template <class T>
  static asio::awaitable<std::optional<Value<T>>> race(StopSignal signal, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    // op must not end with an exception inside the race: a failed branch would leave the
    // race waiting for the signal. Its outcome is carried out as a value instead.
    auto outcome = co_await (capture(std::move(op)) || signal.wait());
    if (outcome.index() == 1) co_return std::nullopt;
    auto& result = std::get<0>(outcome);
    if (result.error) std::rethrow_exception(result.error);
    co_return std::move(*result.value);
  }

  template <class T>
  static asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    Outcome<T> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        outcome.value.emplace();
      } else {
        outcome.value.emplace(co_await std::move(op));
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    co_return outcome;
  }

  std::shared_ptr<State> state_;
};

}  // namespace bm
