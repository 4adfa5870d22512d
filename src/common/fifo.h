#pragma once
// A first-in, first-out queue over one vector. Unlike std::deque, an empty queue holds no
// allocation: a connection keeps a dozen queues that are almost always empty.
#include <cstddef>
#include <utility>
#include <vector>

namespace bm {

template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }

  void push_back(T item) { items_.push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }

  // Releases the front item at once; the room of taken items is reclaimed when the queue
  // empties, or once they are most of the vector, so a queue that never empties stays bounded.
  void pop_front() {
    items_[head_] = T{};
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAfter && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAfter = 16;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace bm
