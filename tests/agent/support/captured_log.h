#pragma once
// Captures agent log and console lines for the life of the object.
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/agent_log.h"

namespace bm::agent {

class CapturedLog {
 public:
  CapturedLog() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_ += line;
    });
  }
  ~CapturedLog() { set_log_sink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines without their "[time] " prefix when they carry one.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& line : lines()) out.push_back(line.size() > 26 && line[0] == '[' && line[24] == ']' ? line.substr(26) : line);
    return out;
  }
  bool contains_line(const std::string& wanted) const {
    for (const auto& m : messages())
      if (m == wanted) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace bm::agent
