// The arena heap holds mailbox buffers and large extended messages in flight. It is cut into
// shards; in each, chunks lie end to end with a small header, and allocation walks them
// first-fit under the shard's own lock, merging free neighbours on the way. An allocation tries
// the shards without waiting first and takes the first one free, so a program stopped while it
// holds one shard's lock costs the others nothing. Freeing takes no lock at all: the owner of a
// used chunk marks it free with one store, and the next allocation in that shard merges it.
// No one copies message bytes under a lock: an allocation hands out room, and its owner fills
// it afterwards.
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

// A chunk's user word is written by its owner (free) and by an allocator under the shard's lock
// (taken): one atomic word either way. Release on the owner's free: its last use of the room
// comes before the allocator's acquire that hands the room to someone else.
uint32_t used_of(Chunk* c) {
    return std::atomic_ref<uint32_t>(c->used).load(std::memory_order_acquire);
}
void set_used(Chunk* c, uint32_t tag) {
    std::atomic_ref<uint32_t>(c->used).store(tag, std::memory_order_release);
}

bool chunk_sane(uint64_t offset, uint64_t end, const Chunk* c) {
    return c->magic == kChunkMagic && c->size >= kAlign && c->size % kAlign == 0 &&
           c->size <= end - offset;
}

struct Shard {
    uint64_t begin;
    uint64_t end;
};
Shard shard(Arena* a, int i) {
    const uint64_t size = heap_shard_size(a);
    return {a->heap_offset + static_cast<uint64_t>(i) * size,
            a->heap_offset + static_cast<uint64_t>(i + 1) * size};
}

// Walks a shard's chain; with `repair`, damage is cut off: what follows becomes one free chunk.
bool walk(Arena* a, const Shard& sh, bool repair) {
    for (uint64_t off = sh.begin; off < sh.end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(off, sh.end, c)) {
            if (repair) {
                c->size = sh.end - off;
                set_used(c, 0);
                c->magic = kChunkMagic;
            }
            return false;
        }
        off += c->size;
    }
    return true;
}

// A shard's lock; a holder that died leaves the chain to be checked and cut. `wait` false tries
// once and gives up at once when another program holds it.
class ShardLock {
  public:
    ShardLock(Arena* a, int i, bool wait) : m_(&a->heap_locks[i]) {
        int r;
        if (wait) {
            timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += kHeapLockWaitS;
            r = pthread_mutex_timedlock(m_, &deadline);
        } else {
            r = pthread_mutex_trylock(m_);
        }
        if (r == EOWNERDEAD) {
            a->repairs.fetch_add(1, std::memory_order_relaxed);
            walk(a, shard(a, i), true);
            pthread_mutex_consistent(m_);
            r = 0;
        }
        held_ = r == 0;
    }
    ~ShardLock() {
        if (held_) pthread_mutex_unlock(m_);
    }
    bool held() const { return held_; }

  private:
    pthread_mutex_t* m_;
    bool held_;
};

// First fit in one shard, under its lock: 0 when no room there, kDamaged when its chain is.
constexpr uint64_t kDamaged = ~uint64_t{0};
uint64_t alloc_in(Arena* a, const Shard& sh, uint64_t need, uint32_t tag) {
    for (uint64_t off = sh.begin; off < sh.end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(off, sh.end, c)) return kDamaged;
        if (used_of(c) == 0) {
            while (off + c->size < sh.end) {
                Chunk* next = chunk_at(a, off + c->size);
                if (!chunk_sane(off + c->size, sh.end, next) || used_of(next) != 0) break;
                c->size += next->size;
            }
            if (c->size >= need) {
                if (c->size - need >= kMinSplit) {
                    Chunk* rest = chunk_at(a, off + need);
                    rest->size = c->size - need;
                    rest->magic = kChunkMagic;
                    set_used(rest, 0);
                    c->size = need;
                }
                set_used(c, tag);
                return off + sizeof(Chunk);
            }
        }
        off += c->size;
    }
    return 0;
}

}  // namespace

void heap_init(Arena* a) {
    for (int i = 0; i < kHeapShards; ++i) {
        const Shard sh = shard(a, i);
        Chunk* c = chunk_at(a, sh.begin);
        c->size = sh.end - sh.begin;
        c->used = 0;
        c->magic = kChunkMagic;
    }
}

uint64_t heap_alloc(Arena* a, uint64_t bytes, uint32_t tag) {
    if (tag == 0) return 0;
    if (!heap_layout_sane(a)) return 0;
    const uint64_t size = heap_shard_size(a);
    if (bytes == 0 || bytes > size) return 0;
    const uint64_t need = (bytes + sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
    // Programs start at shards of their own, so two of them rarely meet on one lock; a shard
    // that another holds is passed over, and waited for (bounded) only when no other had room.
    const int first = (my_proc() < 0 ? 0 : my_proc()) % kHeapShards;
    bool busy[kHeapShards] = {};
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < kHeapShards; ++k) {
            const int i = (first + k) % kHeapShards;
            if (pass == 1 && !busy[i]) continue;
            ShardLock lock(a, i, pass == 1);
            if (!lock.held()) {
                busy[i] = true;
                continue;
            }
            park(Park::HeapLock);
            const uint64_t got = alloc_in(a, shard(a, i), need, tag);
            if (got == kDamaged) {
                damaged("a heap chunk's header");
                continue;
            }
            if (got != 0) return got;
        }
    }
    return 0;
}

void heap_free(Arena* a, uint64_t offset) {
    if (offset == 0) return;
    // Only the owner frees its chunk, and nobody else writes the header of a used chunk: the
    // one store that marks it free needs no lock.
    Chunk* c = heap_chunk(a, offset);
    if (c == nullptr || used_of(c) == 0) return;
    set_used(c, 0);
}

bool heap_check(Arena* a, bool repair, int* busy_shards) {
    if (busy_shards != nullptr) *busy_shards = 0;
    if (!heap_layout_sane(a)) return false;
    bool sane = true;
    for (int i = 0; i < kHeapShards; ++i) {
        ShardLock lock(a, i, false);
        if (!lock.held()) {
            // Its holder may be in the middle of a change: the chain is looked at another time.
            if (busy_shards != nullptr) ++*busy_shards;
            continue;
        }
        sane = walk(a, shard(a, i), repair) && sane;
    }
    return sane;
}

uint64_t heap_in_use(Arena* a) {
    if (!heap_layout_sane(a)) return 0;
    uint64_t used = 0;
    for (int i = 0; i < kHeapShards; ++i) {
        ShardLock lock(a, i, false);
        if (!lock.held()) continue;
        const Shard sh = shard(a, i);
        for (uint64_t off = sh.begin; off < sh.end;) {
            Chunk* c = chunk_at(a, off);
            if (!chunk_sane(off, sh.end, c)) break;
            if (used_of(c) != 0) used += c->size;
            off += c->size;
        }
    }
    return used;
}

}  // namespace zuka::kernel
