#include "lib/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace plumora {

namespace {

// Below a few huge pages the advice buys nothing.
constexpr size_t HUGE_PAGE_ADVICE_MIN_BYTES = 8u << 20;

uintptr_t page_size() {
  return static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
}

// Only a hint: where the kernel has no huge pages to give, the buffer simply stays as it is.
void advise_huge_pages(const char* data, size_t size) {
#ifdef MADV_HUGEPAGE
  const uintptr_t page = page_size();
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Whole pages of the buffer's room past its bytes.
std::pair<uintptr_t, uintptr_t> room_pages(const std::string& buffer) {
  const uintptr_t page = page_size();
  const auto at = reinterpret_cast<uintptr_t>(buffer.data());
  return {(at + buffer.size() + page - 1) & ~(page - 1), (at + buffer.capacity()) & ~(page - 1)};
}

// Steps small enough that the helper keeps just ahead of a fast writer.
constexpr uintptr_t PREFAULT_STEP_BYTES = 4u << 20;

void prefault_pages(const std::atomic<bool>& stop, std::atomic<uintptr_t>& filled_to,
                    uintptr_t begin, uintptr_t end) {
#ifdef MADV_POPULATE_WRITE
  uintptr_t at = begin;
  while (at < end && !stop.load(std::memory_order_acquire)) {
    uintptr_t filled = filled_to.load(std::memory_order_acquire);
    uintptr_t limit =
        filled >= end || end - filled <= PREFAULT_AHEAD_BYTES ? end : filled + PREFAULT_AHEAD_BYTES;
    if (at >= limit) {
      filled_to.wait(filled, std::memory_order_acquire);
      continue;
    }
    uintptr_t step = std::min(limit - at, PREFAULT_STEP_BYTES);
    // Faults the pages in as a write would, without writing: the filler's bytes are safe.
    if (::madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) return;
    at += step;
  }
#else
  (void)stop;
  (void)filled_to;
  (void)begin;
  (void)end;
#endif
}

void note_filled(BufferPrefault& prefault, const std::string& buffer) {
  prefault.filled_to.store(reinterpret_cast<uintptr_t>(buffer.data()) + buffer.size(),
                           std::memory_order_release);
  prefault.filled_to.notify_one();
}

}  // namespace

BufferPrefault::~BufferPrefault() {
  stop_prefault(*this);
}

void start_prefault(BufferPrefault& prefault, const std::string& buffer) {
  auto [begin, end] = room_pages(buffer);
  if (end <= begin || end - begin < HUGE_PAGE_ADVICE_MIN_BYTES || prefault.worker.joinable()) {
    return;
  }
  note_filled(prefault, buffer);
  prefault.stop.store(false);
  // Named copies: a lambda cannot capture structured bindings under every compiler the project
  // builds with.
  auto worker = start_thread({"prefault"}, [&prefault, from = begin, to = end] {
    prefault_pages(prefault.stop, prefault.filled_to, from, to);
  });
  // No thread to spare: the filler faults its pages in itself.
  if (worker) prefault.worker = std::move(*worker);
}

void append_prefaulted(BufferPrefault& prefault, std::string& buffer, std::string_view bytes) {
  // The helper works on the current block, which growing would free.
  if (buffer.size() + bytes.size() > buffer.capacity()) stop_prefault(prefault);
  append_to_buffer(buffer, bytes);
  if (prefault.worker.joinable()) note_filled(prefault, buffer);
}

void stop_prefault(BufferPrefault& prefault) {
  if (!prefault.worker.joinable()) return;
  prefault.stop.store(true, std::memory_order_release);
  prefault.filled_to.store(UINTPTR_MAX, std::memory_order_release);
  prefault.filled_to.notify_all();
  prefault.worker.join();
}

void reserve_buffer(std::string& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  if (capacity < HUGE_PAGE_ADVICE_MIN_BYTES) {
    buffer.reserve(capacity);
    return;
  }
  // A fresh block, advised before the old contents are copied into it.
  std::string larger;
  larger.reserve(capacity);
  advise_huge_pages(larger.data(), larger.capacity());
  larger.append(buffer);
  buffer.swap(larger);
}

void reserve_claimed(std::string& buffer, uint64_t claimed) {
  reserve_buffer(buffer, static_cast<size_t>(std::min(claimed, MAX_CLAIMED_RESERVE_BYTES)));
}

void append_to_buffer(std::string& buffer, std::string_view bytes) {
  size_t needed = buffer.size() + bytes.size();
  if (needed > buffer.capacity()) {
    reserve_buffer(buffer, std::max(needed, buffer.capacity() * 2));
  }
  buffer.append(bytes);
}

}  // namespace plumora
