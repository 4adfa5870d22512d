// One read of a BPF device: the walk over its capture records.
#include "platform/bpf_records.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bm::platform::Ipv4Range ranges[] = {{bm::Ipv4Address{{172, 21, 0, 0}}, bm::Ipv4Address{{255, 255, 0, 0}}},
                                                   {bm::Ipv4Address{{0, 0, 0, 0}}, bm::Ipv4Address{{0, 0, 0, 0}}}};
  const auto buffered = bm::fuzz::bytes(data, size);
  for (std::size_t offset = 0;;) {
    auto record = bm::platform::next_target_record(buffered, offset, ranges);
    if (!record) break;
    // The packet must end inside the buffer, and the next offset must grow without passing the
    // buffer's end. That growth is what ends this loop: a record at offset 40 whose next offset is
    // also 40 would be read again forever.
    if (record->packet_offset + record->packet_length > buffered.size() || record->next_offset <= offset ||
        record->next_offset > buffered.size())
      __builtin_trap();
    offset = record->next_offset;
  }
  return 0;
}
