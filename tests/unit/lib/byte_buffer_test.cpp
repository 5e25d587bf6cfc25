// Growing package buffers: the bytes must come out exactly as appended whatever the room, the
// helper that faults the room in ahead, or a claimed size that is a lie.
#include "lib/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace plumora {
namespace {

// Deterministic bytes, different at every offset within a piece and between pieces.
std::string piece(size_t index, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + index * 7) & 0xff);
  return out;
}

// How much of the buffer's room is backed by memory.
uint64_t resident_room_bytes(const std::string& buffer) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data()) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity();
  std::vector<unsigned char> pages((end - begin + page - 1) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()), 0);
  uint64_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

TEST(ByteBuffer, AppendedBytesComeOutWhole) {
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    uint64_t claimed;  // 0: no reservation
    size_t pieces;
    size_t piece_size;
  } cases[] = {
      {"no claim, grows", 0, 40, MiB / 2 + 3},
      {"exact claim", 24 * MiB, 24, MiB},
      {"claim too small: grows past the prefaulted room", 12 * MiB, 30, MiB + 1},
      {"claim larger than the body", 64 * MiB, 10, MiB},
      {"small pieces", 9 * MiB, 9 * 64, 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    std::string buffer;
    if (c.claimed) reserve_claimed(buffer, c.claimed);
    {
      BufferPrefault prefault;
      start_prefault(prefault, buffer);
      for (size_t i = 0; i < c.pieces; ++i) {
        std::string p = piece(i, c.piece_size);
        append_prefaulted(prefault, buffer, p);
        expected += p;
      }
    }
    ASSERT_EQ(buffer.size(), expected.size());
    EXPECT_TRUE(buffer == expected);
  }
}

TEST(ByteBuffer, ReservationKeepsTheContents) {
  std::string buffer = "head";
  reserve_buffer(buffer, 16u << 20);
  EXPECT_EQ(buffer, "head");
  EXPECT_GE(buffer.capacity(), 16u << 20);
  reserve_buffer(buffer, 10);  // never shrinks
  EXPECT_GE(buffer.capacity(), 16u << 20);
}

TEST(ByteBuffer, LyingClaimCostsNoMoreThanTheHelpersLead) {
  // A claim of a petabyte is capped, and the room is only address space until bytes arrive: the
  // helper stays at most PREFAULT_AHEAD_BYTES ahead of them.
  constexpr size_t MiB = 1u << 20;
  std::string buffer;
  reserve_claimed(buffer, 1ull << 50);
  EXPECT_EQ(buffer.capacity(), MAX_CLAIMED_RESERVE_BYTES);
  BufferPrefault prefault;
  start_prefault(prefault, buffer);
  // Bytes made as they are appended give a helper without a bound time to run far ahead.
  for (size_t i = 0; i < 128; ++i) append_prefaulted(prefault, buffer, piece(i, MiB));
  uint64_t resident = resident_room_bytes(buffer);
  EXPECT_LT(resident, 128 * MiB + PREFAULT_AHEAD_BYTES + 8 * MiB) << resident / MiB << " MiB";
  EXPECT_EQ(buffer.size(), 128 * MiB);
}

}  // namespace
}  // namespace plumora
