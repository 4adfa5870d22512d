#pragma once
// Log lines carry outside text (paths, names from a server, system errors): a control
// character in it must not start a forged line or drive the terminal that shows the log.
// Control characters (below 0x20, and 0x7f) are written as "\xNN"; all else as it is.
#include <string_view>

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

}  // namespace bm
