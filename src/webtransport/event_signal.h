#pragma once
// A one-time event that any number of tasks, on any threads, can wait for. Once fired,
// waiting returns at once.
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::webtransport {

class EventSignal {
 public:
  explicit EventSignal(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Wakes every waiter through its own executor: in place when the caller already runs
  // there. A task woken by work on its own strand (a session request waiting for the
  // peer's SETTINGS, say) then goes on in the same turn, and what it sends leaves with
  // what that turn sends instead of a hand-off later.
  void fire() {
    Waiters woken;
    {
      std::lock_guard lock(state_->mutex);
      if (std::exchange(state_->fired, true)) return;
      woken.swap(state_->waiters);
    }
    for (auto& waiter : woken) waiter->wake();
  }

  asio::awaitable<void> wait() {
    if (fired()) co_return;
    // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
    auto waited = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Enlist{state_}, asio::use_awaitable);
    co_await std::move(waited);
  }

 private:
  bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;   // the event fired
    virtual void abort() = 0;  // the wait was cancelled: never resumed inside the cancellation
  };

  template <class Handler>
  class HandlerWaiter final : public Waiter {
   public:
    HandlerWaiter(Handler handler, const asio::any_io_executor& fallback)
        : handler_(std::move(handler)),
          slot_(asio::get_associated_cancellation_slot(handler_)),
          // Keeps the handler's executor from running out of work while the wait lasts.
          work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                             asio::execution::outstanding_work.tracked)) {}

    void wake() override { asio::dispatch(work_, completion()); }
    void abort() override { asio::post(work_, completion()); }

   private:
    auto completion() {
      return [handler = std::move(handler_), slot = slot_]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)();
      };
    }

    Handler handler_;
    asio::associated_cancellation_slot_t<Handler> slot_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::any_io_executor>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
  };

  using Waiters = std::list<std::unique_ptr<Waiter>>;

  struct State {
    explicit State(const asio::any_io_executor& fallback) : executor(fallback) {}
    asio::any_io_executor executor;  // for handlers that name none
    std::mutex mutex;
    bool fired = false;
    Waiters waiters;
  };

  // Takes a cancelled wait off the list, unless fire() has it already.
  struct Withdraw {
    std::shared_ptr<State> state;
    Waiters::iterator position;
    bool done = false;  // cancellation of one wait comes from one strand at a time
    void operator()(asio::cancellation_type type) {
      if (done || type == asio::cancellation_type::none) return;
      std::unique_ptr<Waiter> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->fired) return;
        waiter = std::move(*position);
        state->waiters.erase(position);
      }
      done = true;
      waiter->abort();
    }
  };

  struct Enlist {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler), state->executor);
      std::unique_lock lock(state->mutex);
      if (state->fired) {
        lock.unlock();
        // Inside the initiation: the waiting task resumes on a later turn, not here.
        waiter->abort();
        return;
      }
      auto position = state->waiters.insert(state->waiters.end(), std::move(waiter));
      // Under the lock: fire() cannot take the wait before its withdrawal is in place.
      if (slot.is_connected()) slot.template emplace<Withdraw>(state, position);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace bm::webtransport
