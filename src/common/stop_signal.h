#pragma once
// A stop signal shared by every task of one scope (for example an edge session): once
// stopped it stays stopped, every task waiting on it wakes, and work raced against it
// with until_stopped is cancelled. Copies share the signal; stop() is safe from any
// thread. Header-only; users link bm_asio.
#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm {

namespace stop_detail {

// A wait on a stop signal, of any handler type, so that one list holds them all.
struct Waiter {
  virtual ~Waiter() = default;
  // Hands the handler to its executor with the given outcome.
  virtual void complete(std::error_code error) = 0;
};

template <class Handler, class Executor>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler handler, const Executor& fallback)
      : handler_(std::move(handler)),
        // Keeps the handler's executor from running out of work while the wait lasts,
        // as a pending socket or timer operation would.
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code error) override {
    asio::post(work_, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, Executor>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

}  // namespace stop_detail

class StopSignal {
 public:
  // void becomes std::monostate so that until_stopped always has a value to give.
  template <class T>
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit StopSignal(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  void stop() const {
    std::list<std::unique_ptr<stop_detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped.exchange(true)) return;
      woken.swap(state_->waiters);
    }
    for (auto& waiter : woken) waiter->complete({});
  }
  bool stopped() const { return state_->stopped.load(); }

  // Completes once the signal is stopped; a cancelled wait simply ends.
  asio::awaitable<void> wait() const {
    if (stopped()) co_return;
    // Named, not temporaries: g++ 12 destroys a temporary in a co_await twice.
    Enlist enlist{state_};
    auto waited = asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&,
                                       void(std::error_code)>(std::move(enlist),
                                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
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
  using Waiters = std::list<std::unique_ptr<stop_detail::Waiter>>;

  // Many tasks of a scope wait on its one signal at once, and every race that ends
  // withdraws a wait: the waits sit in a list that gives each its own place, so a wait is
  // withdrawn without looking at the others.
  struct State {
    explicit State(const asio::any_io_executor& fallback) : executor(fallback) {}
    asio::any_io_executor executor;  // for handlers that name none
    std::mutex mutex;
    std::atomic<bool> stopped{false};  // written under the mutex
    Waiters waiters;
  };

  // Withdraws one wait when its operation is cancelled. Cancellation of one operation is
  // signalled from one strand at a time, so `done` needs no lock.
  struct Withdraw {
    std::shared_ptr<State> state;
    Waiters::iterator position;
    bool done = false;
    void operator()(asio::cancellation_type type) {
      if (done || type == asio::cancellation_type::none) return;
      std::unique_ptr<stop_detail::Waiter> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped.load()) return;  // stop() has it, and completes it
        waiter = std::move(*position);
        state->waiters.erase(position);
      }
      done = true;
      waiter->complete(asio::error::operation_aborted);
    }
  };

  struct Enlist {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_unique<stop_detail::HandlerWaiter<Handler, asio::any_io_executor>>(std::move(handler),
                                                                                                 state->executor);
      std::unique_lock lock(state->mutex);
      if (state->stopped.load()) {
        lock.unlock();
        waiter->complete({});
        return;
      }
      auto position = state->waiters.insert(state->waiters.end(), std::move(waiter));
      // Under the lock: stop() cannot complete the wait before its withdrawal is in place.
      if (slot.is_connected()) slot.template emplace<Withdraw>(state, position);
    }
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
