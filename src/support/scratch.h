// Working memory for big temporary arrays. On the virtual machines this runs
// on, faulting in fresh memory costs about 15 microseconds per 4 KiB page,
// more than most passes over it. Transparent huge pages cut the number of
// faults by 512, and a thread keeps its last block for its next arena.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessaro::support::scratch {

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes). Call
// before the memory is first touched; a refusal only costs speed.
void advise_huge(const void* p, std::size_t bytes);

// One block of memory, carved into arrays with take(). Blocks of at least
// kHugeFrom bytes are mapped in huge pages of their own; smaller ones come
// from the heap. When an arena ends, its thread keeps the block (up to
// kKeepAtMost bytes) for the next arena that fits in it.
class Arena {
 public:
  static constexpr std::size_t kHugeFrom = std::size_t{256} << 10;
  static constexpr std::size_t kKeepAtMost = std::size_t{4} << 20;

  // Room for arrays of `bytes` in all, plus the alignment of each take().
  explicit Arena(std::size_t bytes);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `count` values of T, not initialised. Throws std::bad_alloc when the
  // block is used up.
  template <class T>
  T* take(std::size_t count) {
    static_assert(alignof(T) <= kAlign, "arena arrays are aligned to 64 bytes at most");
    return static_cast<T*>(take_bytes(count * sizeof(T)));
  }

  // The size to ask for arrays of `bytes` in all, taken in `takes` parts.
  static std::size_t room(std::size_t bytes, std::size_t takes) { return bytes + takes * kAlign; }

  struct Block {
    std::byte* base = nullptr;
    std::size_t size = 0;
    bool mapped = false;  // from mmap, else from the heap
  };

 private:
  static constexpr std::size_t kAlign = 64;
  void* take_bytes(std::size_t bytes);

  Block block_;
  std::size_t used_ = 0;
};

}  // namespace tessaro::support::scratch
