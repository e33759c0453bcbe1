// The arena heap holds mailbox buffers and extended messages in flight. Chunks lie end to end,
// each with a small header; allocation walks them first-fit and merges free neighbours on the way,
// so a program that dies between two writes leaves at worst one chunk marked in use.
#include <string.h>

#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

constexpr uint32_t kChunkMagic = 0x43484E4Bu;
constexpr uint64_t kAlign = 16;
constexpr uint64_t kMinSplit = 64;

struct Chunk {
    uint64_t size;  // header included
    uint32_t used;
    uint32_t magic;
};
static_assert(sizeof(Chunk) == kAlign);

Chunk* chunk_at(Arena* a, uint64_t offset) {
    return reinterpret_cast<Chunk*>(at(a, offset));
}

bool chunk_sane(Arena* a, uint64_t offset, const Chunk* c) {
    uint64_t end = a->heap_offset + a->heap_size;
    return c->magic == kChunkMagic && c->size >= kAlign && c->size % kAlign == 0 &&
           c->size <= end - offset;
}

}  // namespace

void heap_init(Arena* a) {
    Chunk* c = chunk_at(a, a->heap_offset);
    c->size = a->heap_size & ~(kAlign - 1);
    c->used = 0;
    c->magic = kChunkMagic;
}

uint64_t heap_alloc(Arena* a, uint64_t bytes) {
    if (bytes == 0 || bytes > a->heap_size) return 0;
    const uint64_t need = (bytes + sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
    const uint64_t end = a->heap_offset + (a->heap_size & ~(kAlign - 1));
    for (uint64_t off = a->heap_offset; off < end;) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(a, off, c)) return 0;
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
                c->used = 1;
                return off + sizeof(Chunk);
            }
        }
        off += c->size;
    }
    return 0;
}

void heap_free(Arena* a, uint64_t offset) {
    if (offset < a->heap_offset + sizeof(Chunk) || offset >= a->heap_offset + a->heap_size) return;
    Chunk* c = chunk_at(a, offset - sizeof(Chunk));
    if (c->magic != kChunkMagic) return;
    c->used = 0;
}

bool heap_check(Arena* a) {
    const uint64_t end = a->heap_offset + (a->heap_size & ~(kAlign - 1));
    uint64_t off = a->heap_offset;
    while (off < end) {
        Chunk* c = chunk_at(a, off);
        if (!chunk_sane(a, off, c)) {
            // Cut the damage off: what follows becomes one free chunk again.
            c->size = end - off;
            c->used = 0;
            c->magic = kChunkMagic;
            return false;
        }
        off += c->size;
    }
    return true;
}

}  // namespace zuka::kernel
