// Growing byte buffers for whole packages held in memory (a download, an extracted entry).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/thread.h"

namespace plumora {

// Room made from a size that a server or an archive claims is capped here; a larger body
// still arrives whole, the buffer just grows as it comes.
constexpr uint64_t MAX_CLAIMED_RESERVE_BYTES = 1ull << 30;

// Room for at least `capacity` bytes; the contents are kept. Large buffers ask the kernel for
// huge pages before their first write: faulting fresh memory in 4 KiB at a time is most of what
// a 100 MB download and its extraction would otherwise cost.
void reserve_buffer(std::string& buffer, size_t capacity);
// reserve_buffer for a size taken from outside input, capped at MAX_CLAIMED_RESERVE_BYTES.
void reserve_claimed(std::string& buffer, uint64_t claimed);
// Appends, growing the room geometrically through reserve_buffer.
void append_to_buffer(std::string& buffer, std::string_view bytes);

// Faults a large buffer's free room in on a helper thread, a bounded stretch ahead of the bytes
// that fill it, so that the thread filling it (a download, an extraction) does not also pay for
// first touches of fresh memory. Only a hint: it changes no byte and may do nothing. A claimed
// size that never arrives costs at most PREFAULT_AHEAD_BYTES of memory.
constexpr size_t PREFAULT_AHEAD_BYTES = 32u << 20;
struct BufferPrefault {
  std::atomic<uintptr_t> filled_to{0};  // the end of the bytes written so far
  std::atomic<bool> stop{false};
  Thread worker;
  ~BufferPrefault();
};
// Starts on the room after buffer's bytes; fill the buffer with append_prefaulted from then on.
void start_prefault(BufferPrefault& prefault, const std::string& buffer);
// append_to_buffer, with the helper kept ahead; a buffer that has to grow ends it first.
void append_prefaulted(BufferPrefault& prefault, std::string& buffer, std::string_view bytes);
// Ends the helper and waits for it.
void stop_prefault(BufferPrefault& prefault);

}  // namespace plumora
