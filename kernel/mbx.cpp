// Named mailboxes: byte queues of a fixed capacity in the arena heap. Sends and receives move
// whole messages or nothing; the overwrite-send makes room by dropping the oldest bytes, so the
// newest message is always stored. The three of them are hot paths: lock, copy, unlock.
#include <string.h>

#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

void put_bytes(Arena* a, MbxData& m, const uint8_t* src, uint32_t n) {
    uint8_t* buf = at(a, m.buffer);
    uint32_t tail = m.head + m.count;
    if (tail >= m.capacity) tail -= m.capacity;
    uint32_t first = m.capacity - tail < n ? m.capacity - tail : n;
    memcpy(buf + tail, src, first);
    memcpy(buf, src + first, n - first);
    m.count += n;  // only after the bytes are in: a crash mid-copy leaves the old state
}

void take_bytes(Arena* a, MbxData& m, uint8_t* dst, uint32_t n) {
    const uint8_t* buf = at(a, m.buffer);
    uint32_t first = m.capacity - m.head < n ? m.capacity - m.head : n;
    if (dst != nullptr) {
        memcpy(dst, buf + m.head, first);
        memcpy(dst + first, buf, n - first);
    }
    m.head = (m.head + n) % m.capacity;
    m.count -= n;
}

// Runs a data operation on the mailbox of block b under the lock, after the checks it needs: a
// live mailbox, a buffer, and a size that fits the capacity.
template <class Operation>
int64_t with_message(const long* b, Operation op) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    const int32_t size = arg_i32(b, 2);
    uint8_t* buf = arg_ptr<uint8_t>(b, 1);
    if (size <= 0 || static_cast<uint32_t>(size) > s->mbx.capacity || buf == nullptr)
        return ZUKA_EINVAL;
    return op(a, s->mbx, static_cast<uint32_t>(size), buf);
}

}  // namespace

void drop_mbx_user(Arena* a, ObjSlot* s, int proc) {
    MbxData& m = s->mbx;
    if (m.refs[proc] == 0) return;
    m.refs[proc] = 0;
    for (uint16_t r : m.refs)
        if (r != 0) return;
    heap_free(a, m.buffer);
    release_slot(s);
}

namespace {

int64_t mbx_open(const long* b, bool exclusive) {
    const uint32_t name = arg_u32(b, 0);
    const int32_t size = arg_i32(b, 1);
    const int32_t type = arg_i32(b, 2);
    Arena* a = arena();
    if (a == nullptr || !valid_name(name) || size <= 0 || size > kMaxMessage || type < 0 ||
        type > 7)
        return 0;
    Locked lock(a);
    reap_dead(a);
    ObjSlot* s = find_by_name(a, name);
    if (s != nullptr) {
        if (exclusive) return 0;
        // The same name and capacity give every program the same mailbox; a mailbox of another
        // capacity under that name could never carry this program's messages.
        if (s->kind != Kind::Mbx || s->mbx.capacity != static_cast<uint32_t>(size)) return 0;
        if (s->mbx.refs[my_proc()] == UINT16_MAX) return 0;
        ++s->mbx.refs[my_proc()];
        return handle_of(a, s);
    }
    uint64_t buffer = heap_alloc(a, static_cast<uint64_t>(size));
    if (buffer == 0) return 0;
    s = new_object(a, Kind::Mbx, name);
    if (s == nullptr) {
        heap_free(a, buffer);
        return 0;
    }
    s->mbx.buffer = buffer;
    s->mbx.capacity = static_cast<uint32_t>(size);
    s->mbx.type = type;
    s->mbx.refs[my_proc()] = 1;
    return handle_of(a, s);
}

}  // namespace

int64_t svc_mbx_init(const long* b) {
    return mbx_open(b, false);
}

int64_t svc_mbx_create(const long* b) {
    return mbx_open(b, true);
}

int64_t svc_mbx_delete(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    reap_dead(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    MbxData& m = s->mbx;
    // Only a program that opened the mailbox gives up a use of it.
    if (m.refs[my_proc()] == 0) return ZUKA_EBADH;
    if (m.refs[my_proc()] == 1) {
        drop_mbx_user(a, s, my_proc());
    } else {
        --m.refs[my_proc()];
    }
    return 0;
}

int64_t svc_mbx_send_if(const long* b) {
    return with_message(b, [](Arena* a, MbxData& m, uint32_t n, uint8_t* buf) -> int64_t {
        if (m.capacity - m.count < n) return n;  // no room for all of it: nothing is stored
        put_bytes(a, m, buf, n);
        return 0;
    });
}

int64_t svc_mbx_receive_if(const long* b) {
    return with_message(b, [](Arena* a, MbxData& m, uint32_t n, uint8_t* buf) -> int64_t {
        if (m.count < n) return n;  // no whole message: nothing is taken
        take_bytes(a, m, buf, n);
        return 0;
    });
}

int64_t svc_mbx_ovrwr_send(const long* b) {
    return with_message(b, [](Arena* a, MbxData& m, uint32_t n, uint8_t* buf) -> int64_t {
        if (m.capacity - m.count < n) take_bytes(a, m, nullptr, n - (m.capacity - m.count));
        put_bytes(a, m, buf, n);
        return 0;
    });
}

int64_t svc_mbx_info(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    if (int* capacity = arg_ptr<int>(b, 1)) *capacity = static_cast<int>(s->mbx.capacity);
    if (int* held = arg_ptr<int>(b, 2)) *held = static_cast<int>(s->mbx.count);
    return 0;
}

}  // namespace zuka::kernel
