#pragma once
// Internal: waiting operations of an endpoint. An operation runs on the endpoint's
// strand and receives a Completion to call once; the awaiting coroutine resumes on its
// own executor.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "common/fifo.h"

namespace bm::quic {

template <class T>
using Completion = std::move_only_function<void(T)>;

// What a waiting operation does when its awaiting coroutine is cancelled (for example
// by an awaitable operator). Used only on the strand.
class CancelHook {
 public:
  CancelHook() : action_(std::make_shared<std::function<void()>>()) {}
  void set(std::function<void()> action) const { *action_ = std::move(action); }
  void fire() const {
    if (!*action_) return;
    auto action = std::move(*action_);
    *action_ = nullptr;
    action();
  }
  void clear() const { *action_ = nullptr; }

 private:
  std::shared_ptr<std::function<void()>> action_;
};

// Waiting operations of one kind, served first come, first served; a cancelled one
// leaves the queue.
template <class T>
class WaiterQueue {
 public:
  void push(Completion<T> done, const CancelHook& hook, T if_cancelled) {
    auto item = std::make_shared<Completion<T>>(std::move(done));
    items_.push_back(item);
    hook.set([weak = std::weak_ptr<Completion<T>>(item), value = std::move(if_cancelled)]() mutable {
      if (auto waiting = weak.lock(); waiting && *waiting) {
        auto call = std::move(*waiting);
        *waiting = nullptr;
        call(std::move(value));
      }
    });
  }
  bool empty() {
    while (!items_.empty() && !*items_.front()) items_.pop_front();
    return items_.empty();
  }
  // The first waiter still waiting; call only when not empty().
  Completion<T> pop() {
    empty();
    auto done = std::move(*items_.front());
    items_.pop_front();
    return done;
  }
  template <class V>
  void complete_all(const V& value) {
    while (!empty()) pop()(T(value));
  }

 private:
  Fifo<std::shared_ptr<Completion<T>>> items_;
};

// Runs `operation(done)` or, when it accepts one, `operation(done, hook)` on the
// endpoint's strand: in place when the caller already runs there, else by a post. The
// awaiting coroutine resumes through its own executor once the strand's work is done:
// in place when that executor allows it (the strand itself, or the loop the strand runs
// on), so a task that keeps using the endpoint stays on its thread.
template <class T, class Core, class Operation>
asio::awaitable<T> run_on_strand(std::shared_ptr<Core> core, Operation operation) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [core, operation = std::move(operation)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    CancelHook hook;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Core>(core), hook](asio::cancellation_type) {
        // Cancellation is emitted from inside someone else's completion: resume nobody here.
        if (auto owner = weak.lock()) owner->run([hook] { hook.fire(); });
      });
    }
    // Called on the strand; the cancellation hook is spent with it. The endpoint
    // outlives every completion it holds.
    Completion<T> done = [owner = core.get(), handler = std::move(handler), executor, hook,
                          slot](T value) mutable {
      hook.clear();
      owner->defer([handler = std::move(handler), executor, slot, value = std::move(value)]() mutable {
        asio::dispatch(executor, [handler = std::move(handler), value = std::move(value), slot]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(std::move(value));
        });
      });
    };
    auto start = [operation = std::move(operation), done = std::move(done), hook]() mutable {
      if constexpr (std::is_invocable_v<Operation&, Completion<T>, CancelHook>) {
        operation(std::move(done), hook);
      } else {
        operation(std::move(done));
      }
    };
    // The initiation may not resume its own caller: an operation that completes at once
    // is resumed by a later turn of the strand.
    core->initiate(std::move(start));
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
