#pragma once
// Order-insensitive list equality: both lists are stably sorted by a key (so elements
// sharing a key keep their list order) and compared pair by pair.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bm {

template <class T, class KeyOf>
bool equal_sorted_by(const std::vector<T>& a, const std::vector<T>& b, KeyOf key_of) {
  if (a.size() != b.size()) return false;
  auto sorted = [&key_of](const std::vector<T>& list) {
    std::vector<const T*> out;
    out.reserve(list.size());
    for (const auto& element : list) out.push_back(&element);
    std::stable_sort(out.begin(), out.end(), [&key_of](const T* x, const T* y) { return key_of(*x) < key_of(*y); });
    return out;
  };
  auto sa = sorted(a);
  auto sb = sorted(b);
  for (std::size_t i = 0; i < sa.size(); ++i)
    if (!(*sa[i] == *sb[i])) return false;
  return true;
}

}  // namespace bm
