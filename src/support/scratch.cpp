/*
 * Gives each thread reusable working memory. A new arena takes over the block its thread has kept
 * if that is large enough, else it allocates one, and each take moves an offset forward through
 * it. When the arena ends, the larger of its own block and the kept one stays with the thread,
 * within the size limit, and the other is freed.
 */
#include "support/scratch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace tessaro::support::scratch {
namespace {

using Block = Arena::Block;

constexpr std::size_t kHugePage = std::size_t{1} << 21;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

Block allocate(std::size_t bytes) {
  Block b;
  if (bytes < Arena::kHugeFrom) {
    // aligned_alloc wants a size that is a multiple of the alignment; a request for 0 bytes
    // becomes 64.
    b.size = round_up(std::max<std::size_t>(bytes, 1), 64);
    b.base = static_cast<std::byte*>(std::aligned_alloc(64, b.size));
    if (!b.base) throw std::bad_alloc();
    return b;
  }
  // Map one huge page more than needed and keep the aligned middle, so every
  // page of the block can be a huge one.
  b.size = round_up(bytes, kHugePage);
  // A 300 KiB request rounds to 2 MiB, so 4 MiB are mapped and 2 MiB trimmed from the ends.
  void* map = ::mmap(nullptr, b.size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(map);
  const auto aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(map, aligned - start);
  const std::size_t tail = (start + b.size + kHugePage) - (aligned + b.size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + b.size), tail);
  b.base = reinterpret_cast<std::byte*>(aligned);
  b.mapped = true;
  advise_huge(b.base, b.size);
  return b;
}

void free_block(const Block& b) {
  if (b.mapped) {
    ::munmap(b.base, b.size);
  } else {
    std::free(b.base);
  }
}

// The block the thread's last arena left behind.
struct Kept {
  Block block;
  ~Kept() { free_block(block); }
};
thread_local Kept kept;

}  // namespace

void advise_huge(const void* p, std::size_t bytes) {
  const auto b = round_up(reinterpret_cast<std::uintptr_t>(p), kHugePage);
  const auto e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

Arena::Arena(std::size_t bytes) {
  if (kept.block.base && kept.block.size >= bytes) {
    // Emptying the slot keeps a second arena on this thread from getting the same block while this
    // one lives.
    block_ = std::exchange(kept.block, Block{});
  } else {
    block_ = allocate(bytes);
  }
}

Arena::~Arena() {
  if (block_.size <= kKeepAtMost && block_.size > kept.block.size) std::swap(kept.block, block_);
  if (block_.base) free_block(block_);
}

void* Arena::take_bytes(std::size_t bytes) {
  const std::size_t at = round_up(used_, kAlign);
  // Comparing with the space left, not adding to the offset, keeps a huge request from wrapping
  // around.
  if (at > block_.size || bytes > block_.size - at) throw std::bad_alloc();
  used_ = at + bytes;
  return block_.base + at;
}

}  // namespace tessaro::support::scratch
