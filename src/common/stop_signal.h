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
#include <variant>  // std::monostate

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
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

// One operation raced against a stop signal. Only the race's strand touches it.
struct Race {
  asio::cancellation_signal cancel;  // reaches the operation
  bool finished = false;             // the operation has completed
  bool stop_won = false;             // the signal stopped first, and cancelled it
};

// A race's wait on the signal: stop() cancels the operation, on the race's strand.
class RaceWaiter final : public Waiter {
 public:
  RaceWaiter(std::shared_ptr<Race> race, const asio::any_io_executor& strand)
      : race_(std::move(race)), work_(asio::prefer(strand, asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code) override {
    asio::post(work_, [race = std::move(race_)] {
      if (race->finished) return;
      race->stop_won = true;
      race->cancel.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  std::shared_ptr<Race> race_;
  asio::any_io_executor work_;  // keeps the executor from running out of work meanwhile
};

// Passes a cancellation of the racing task on to its operation.
struct ForwardCancellation {
  std::shared_ptr<Race> race;
  void operator()(asio::cancellation_type type) const {
    if (!race->finished) race->cancel.emit(type);
  }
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

  // Adds a waiter unless the signal has stopped; its place in the list, to withdraw it.
  std::optional<Waiters::iterator> enlist(std::unique_ptr<stop_detail::Waiter> waiter) const {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.load()) return std::nullopt;
    return state_->waiters.insert(state_->waiters.end(), std::move(waiter));
  }

  // Withdraws a waiter that stop() has not taken (it completes those itself).
  void withdraw(Waiters::iterator position) const {
    std::unique_ptr<stop_detail::Waiter> waiter;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.load()) return;
    waiter = std::move(*position);
    state_->waiters.erase(position);
  }

  // Runs on the race's strand. op runs as one task of its own whose cancellation slot
  // both the signal and a cancellation of this task (an outer race, a cancelled caller)
  // emit; no task waits on the signal, and an op that completes first simply withdraws
  // the race's wait.
  template <class T>
  static asio::awaitable<std::optional<Value<T>>> race(StopSignal signal, asio::awaitable<T> op) {
    auto strand = co_await asio::this_coro::executor;
    auto race = std::make_shared<stop_detail::Race>();
    auto position = signal.enlist(std::make_unique<stop_detail::RaceWaiter>(race, strand));
    if (!position) co_return std::nullopt;
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    // Cleared by the coroutine machinery once op has completed.
    if (outer.slot().is_connected()) outer.slot().template emplace<stop_detail::ForwardCancellation>(race);
    std::optional<Value<T>> value;
    std::exception_ptr error;
    try {
      // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
      auto running = asio::co_spawn(strand, optional_of(std::move(op)),
                                    asio::bind_cancellation_slot(race->cancel.slot(), asio::use_awaitable));
      value = co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    race->finished = true;
    signal.withdraw(*position);
    if (race->stop_won) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return value;
  }

  // A spawned task's value must have a default (an empty one for a failure).
  template <class T>
  static asio::awaitable<std::optional<Value<T>>> optional_of(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(op);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace bm
