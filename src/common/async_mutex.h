#pragma once
// A mutex for coroutines: waiting for it suspends the task instead of blocking a
// thread of the runtime. It is a one-slot channel: holding the lock is having put the
// token in the slot; a second locker waits until the holder takes it out again.
// Header-only; users link bm_asio.
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace bm {

class AsyncMutex {
 public:
  // Releases the lock when destroyed; move-only.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { release(); }

    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Waits until the lock is free. Throws when the waiting task is cancelled.
  asio::awaitable<Lock> lock() {
    // A free lock is taken at once: waiting on the slot would cost a trip through the
    // loop for every lock, and most locks are never contended.
    if (slot_.try_send()) co_return Lock(this);
    auto [ec] = co_await slot_.async_send(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec);
    co_return Lock(this);
  }

  // Takes the lock only when nobody holds it.
  std::optional<Lock> try_lock() {
    if (!slot_.try_send()) return std::nullopt;
    return Lock(this);
  }

 private:
  void unlock() { slot_.try_receive([](auto&&...) {}); }

  asio::experimental::concurrent_channel<void()> slot_;
};

// A value that is only reached through its AsyncMutex.
template <class T>
class AsyncGuarded {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Locked(AsyncMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Lock lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(const asio::any_io_executor& executor, Args&&... args)
      : mutex_(executor), value_(std::forward<Args>(args)...) {}

  asio::awaitable<Locked> lock() { co_return Locked(co_await mutex_.lock(), &value_); }

  std::optional<Locked> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Locked(std::move(*lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// The usual way to share a guarded value between tasks.
template <class T, class... Args>
std::shared_ptr<AsyncGuarded<T>> make_async_guarded(const asio::any_io_executor& executor, Args&&... args) {
  return std::make_shared<AsyncGuarded<T>>(executor, std::forward<Args>(args)...);
}

}  // namespace bm
