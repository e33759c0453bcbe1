// The arena heap holds mailbox buffers and large extended messages in flight. Chunks lie end to
// end, each with a small header; allocation walks them first-fit under the heap's own lock and
// merges free neighbours on the way. No one copies message bytes under that lock: an allocation
// hands out room, and its owner fills it afterwards.
#include <errno.h>
#include <string.h>

#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

constexpr uint64_t kAlign = kChunkAlign;
constexpr uint64_t kMinSplit = 64;
constexpr time_t kHeapLockWaitS = 2;

static_assert(sizeof(Chunk) == kAlign);

Chunk* chunk_at(Arena* a, uint64_t offset) {
    return reinterpret_cast<Chunk*>(at(a, offset));
}

uint64_t heap_end(Arena* a) {
    return a->heap_offset + (a->heap_size & ~(kAlign - 1));
}

bool chunk_sane(Arena* a, uint64_t offset, const Chunk* c) {
    return c->magic == kChunkMagic && c->size >= kAlign && c->size % kAlign == 0 &&
           c->size <= heap_end(a) - offset;
}

// The heap's lock; a holder that died leaves the chunk chain to be checked and cut.
class HeapLock {
  public:
    explicit HeapLock(Arena* a) : a_(a) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kHeapLockWaitS;
        int r = pthread_mutex_timedlock(&a->heap_lock, &deadline);
        if (r == EOWNERDEAD) {
            a->repairs.fetch_add(1, std::memory_order_relaxed);
            heap_walk(a, true);
            pthread_mutex_consistent(&a->heap_lock);
            r = 0;
        }
        held_ = r == 0;
    }
    ~HeapLock() {
        if (held_) pthread_mutex_unlock(&a_->heap_lock);
    }
    bool held() const { return held_; }
    static bool heap_walk(Arena* a, bool repair);

  private:
    Arena* a_;
    bool held_;
};

bool HeapLock::heap_walk(Arena* a, bool repair) {
    if (!heap_layout_sane(a)) return false;
    const uint64_t end = heap_end(a);
    for (uint64_t off = a->heap_offset; off < end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(a, off, c)) {
            if (repair) {
                // Cut the damage off: what follows becomes one free chunk again.
                c->size = end - off;
                c->used = 0;
                c->magic = kChunkMagic;
            }
            return false;
        }
        off += c->size;
    }
    return true;
}

}  // namespace

void heap_init(Arena* a) {
    Chunk* c = chunk_at(a, a->heap_offset);
    c->size = a->heap_size & ~(kAlign - 1);
    c->used = 0;
    c->magic = kChunkMagic;
}

uint64_t heap_alloc(Arena* a, uint64_t bytes, uint32_t tag) {
    if (tag == 0) return 0;
    if (!heap_layout_sane(a)) return 0;
    if (bytes == 0 || bytes > a->heap_size) return 0;
    HeapLock lock(a);
    if (!lock.held()) return 0;
    park(Park::HeapLock);
    const uint64_t need = (bytes + sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
    const uint64_t end = heap_end(a);
    for (uint64_t off = a->heap_offset; off < end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(a, off, c)) {
            damaged("a heap chunk's header");
            return 0;
        }
        if (c->used == 0) {
            while (off + c->size < end) {
                Chunk* next = chunk_at(a, off + c->size);
                if (!chunk_sane(a, off + c->size, next) || next->used != 0) break;
                c->size += next->size;
            }
            if (c->size >= need) {
                if (c->size - need >= kMinSplit) {
                    Chunk* rest = chunk_at(a, off + need);
                    rest->size = c->size - need;
                    rest->used = 0;
                    rest->magic = kChunkMagic;
                    c->size = need;
                }
                c->used = tag;
                return off + sizeof(Chunk);
            }
        }
        off += c->size;
    }
    return 0;
}

void heap_free(Arena* a, uint64_t offset) {
    if (offset == 0 || !heap_layout_sane(a)) return;
    if (offset < a->heap_offset + sizeof(Chunk) || offset >= heap_end(a)) return;
    HeapLock lock(a);
    if (!lock.held()) return;  // left in use: lost room, never a double use
    Chunk* c = chunk_at(a, offset - sizeof(Chunk));
    if (!chunk_sane(a, offset - sizeof(Chunk), c)) return;
    c->used = 0;
}

bool heap_check(Arena* a, bool repair) {
    HeapLock lock(a);
    if (!lock.held()) return false;
    return HeapLock::heap_walk(a, repair);
}

uint64_t heap_in_use(Arena* a) {
    HeapLock lock(a);
    if (!lock.held() || !heap_layout_sane(a)) return 0;
    uint64_t used = 0;
    const uint64_t end = heap_end(a);
    for (uint64_t off = a->heap_offset; off < end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(a, off, c)) break;
        if (c->used != 0) used += c->size;
        off += c->size;
    }
    return used;
}

}  // namespace zuka::kernel
