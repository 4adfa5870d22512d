#pragma once
// Log lines carry outside text (paths, names from a server, system errors): a control
// character in it must not start a forged line or drive the terminal that shows the log,
// and a text of megabytes must not make a line of megabytes.
// Control characters (below 0x20, and 0x7f) are written as "\xNN"; all else as it is.
// A text longer than kShownTextBytes shows its first bytes and its length.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace bm {

// Appends `text` to `out` (a std::string or an fmt::memory_buffer) with its control
// characters escaped.
template <class Buffer>
void append_printable(Buffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* at = run; at != end; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x20 && byte != 0x7f) continue;
    out.append(run, at);
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escaped, escaped + sizeof escaped);
    run = at + 1;
  }
  out.append(run, end);
}

// Longer than any valid name, host name (253) or UUID a log line shows.
inline constexpr std::size_t kShownTextBytes = 256;

// What a log line shows of `text`: all of it up to kShownTextBytes, else its first bytes
// (whole UTF-8 characters) and "... (N bytes)".
struct ShownText {
  std::string_view text;
};

// The start `shown` keeps of the text (all of it when it is short enough).
inline std::string_view shown_start(std::string_view text) {
  if (text.size() <= kShownTextBytes) return text;
  std::size_t cut = kShownTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

// "... (N bytes)" after a cut start; nothing for a text shown whole.
inline std::string shown_rest(std::string_view text) {
  return text.size() <= kShownTextBytes ? std::string() : fmt::format("... ({} bytes)", text.size());
}

inline std::string shown_text(std::string_view text) {
  return std::string(shown_start(text)) + shown_rest(text);
}

// Formats arguments for a log line: every text among them (std::string, string_view, C
// string) as `shown` gives it, everything else as it is.
template <class T>
decltype(auto) shown_argument(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    return ShownText{std::string_view(value)};
  } else {
    return (value);
  }
}

template <class... Args>
void format_shown_to(fmt::memory_buffer& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::vformat_to(std::back_inserter(out), fmt::string_view(format), fmt::make_format_args(shown_argument(args)...));
}

template <class... Args>
std::string format_shown(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer out;
  format_shown_to(out, format, std::forward<Args>(args)...);
  return fmt::to_string(out);
}

}  // namespace bm

// Keeps the format specs of a text (`{:?}`, widths): the cut start is formatted as the
// text would be, its length note follows.
template <>
struct fmt::formatter<bm::ShownText> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const bm::ShownText& shown, Context& context) const -> decltype(context.out()) {
    auto out = fmt::formatter<fmt::string_view>::format(bm::shown_start(shown.text), context);
    const std::string rest = bm::shown_rest(shown.text);
    return std::copy(rest.begin(), rest.end(), out);
  }
};
