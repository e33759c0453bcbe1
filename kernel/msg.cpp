// Synchronous messages between tasks of any program of the domain. A send is a rendezvous: it
// ends when the receiver has taken the message; an rpc ends with the receiver's return. Waiting
// senders queue at their receiver by priority, then arrival. The bytes of an extended message
// travel in an arena heap chunk, owned first by the sender, then by whoever holds the message.
#include <string.h>

#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

struct Outgoing {
    bool ext;
    int64_t word;
    const void* data;
    int32_t size;
};

// Where an rpc's reply goes in the caller's memory.
struct ReplyTo {
    long* word;  // plain rpc
    void* data;  // extended rpc
    int32_t size;
};

bool sane_buffer(const void* p, int32_t size) {
    return size >= 0 && size <= kMaxMessage && (p != nullptr || size == 0);
}

void free_message(Arena* a, Message& m) {
    heap_free(a, m.chunk);
    m = Message{};
}

int64_t load_message(Arena* a, Message& m, const Outgoing& out) {
    m = Message{};
    if (!out.ext) {
        m.word = out.word;
        return 0;
    }
    m.ext = 1;
    m.size = out.size;
    if (out.size > 0) {
        m.chunk = heap_alloc(a, static_cast<uint64_t>(out.size));
        if (m.chunk == 0) return ZUKA_ENOSPC;
        memcpy(at(a, m.chunk), out.data, static_cast<size_t>(out.size));
    }
    return 0;
}

// A message's bytes: an extended message as sent, a word as the bytes of a machine word.
int32_t message_bytes(Arena* a, const Message& m, const uint8_t** bytes) {
    if (m.ext) {
        *bytes = m.chunk != 0 ? at(a, m.chunk) : nullptr;
        return m.size;
    }
    *bytes = reinterpret_cast<const uint8_t*>(&m.word);
    return static_cast<int32_t>(sizeof(long));
}

long message_word(Arena* a, const Message& m) {
    if (!m.ext) return static_cast<long>(m.word);
    long word = 0;
    const uint8_t* bytes = nullptr;
    int32_t n = message_bytes(a, m, &bytes);
    if (n > static_cast<int32_t>(sizeof word)) n = sizeof word;
    if (n > 0) memcpy(&word, bytes, static_cast<size_t>(n));
    return word;
}

// Copies a message into the caller's buffer (at most size bytes) and frees it.
void deliver(Arena* a, Message& m, long* word, void* buf, int32_t size, int32_t* len) {
    if (word != nullptr) *word = message_word(a, m);
    if (buf != nullptr || len != nullptr) {
        const uint8_t* bytes = nullptr;
        int32_t n = message_bytes(a, m, &bytes);
        if (buf != nullptr && n > 0) memcpy(buf, bytes, static_cast<size_t>(n < size ? n : size));
        if (len != nullptr) *len = n;
    }
    free_message(a, m);
}

void withdraw_send(Arena* a, ObjSlot* self) {
    if (self->task.state == TaskState::SendQueued || self->task.state == TaskState::RpcQueued)
        unlink_sender(a, self);
    // A taken rpc whose wait ends here just stops waiting: a late return finds no rpc.
}

void withdraw_receive(Arena*, ObjSlot* self) {
    // The exchange with that sender is given up: its late message must not be taken for the
    // start of a new one.
    self->task.refused = self->task.filter;
    self->task.filter = 0;
}

int64_t send_common(uint32_t target, const Outgoing& out, bool rpc, const ReplyTo& reply,
                    int64_t deadline) {
    if (out.ext && !sane_buffer(out.data, out.size)) return ZUKA_EINVAL;
    if (rpc && reply.data != nullptr && !sane_buffer(reply.data, reply.size)) return ZUKA_EINVAL;
    if (rpc && reply.data == nullptr && reply.word == nullptr && reply.size != 0)
        return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    ObjSlot* receiver = lookup(a, target, Kind::Task);
    if (receiver == nullptr) return ZUKA_EBADH;
    if (receiver == self) return ZUKA_EINVAL;
    const uint32_t self_h = handle_of(a, self);
    if (receiver->task.refused == self_h) {
        receiver->task.refused = 0;
        if (out.ext) return ZUKA_ECANCELED;
    }
    free_message(a, self->task.reply);
    if (int64_t r = load_message(a, self->task.out, out); r != 0) return r;
    self->task.reply_max = reply.data != nullptr ? reply.size : static_cast<int32_t>(sizeof(long));

    ObjSlot* woken = nullptr;
    if (receiver->task.state == TaskState::Receiving &&
        (receiver->task.filter == 0 || receiver->task.filter == self_h)) {
        // The receiver is there: hand the message over at once.
        receiver->task.in = self->task.out;
        self->task.out = Message{};
        mark_woken(receiver, self_h);
        woken = receiver;
        if (!rpc) {
            lock.unlock();
            wake_now(woken);
            return target;
        }
        self->task.state = TaskState::RpcReply;
    } else {
        self->task.state = rpc ? TaskState::RpcQueued : TaskState::SendQueued;
        enqueue_sender(a, receiver, self);
    }
    self->task.partner = target;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    lock.unlock();
    if (woken != nullptr) wake_now(woken);

    int64_t r = wait_woken(a, self, seq, deadline, withdraw_send);
    // A word and its reply need no heap: deliver without the lock, as the waker wrote them
    // before it woke us.
    if (self->task.out.chunk == 0 && self->task.reply.chunk == 0) {
        if (r > 0 && rpc) deliver(a, self->task.reply, reply.word, reply.data, reply.size, nullptr);
        self->task.reply = Message{};
        return r;
    }
    Locked again(a);
    if (r > 0 && rpc) deliver(a, self->task.reply, reply.word, reply.data, reply.size, nullptr);
    free_message(a, self->task.out);  // still ours only when it was never taken
    free_message(a, self->task.reply);
    return r;
}

int64_t receive_common(uint32_t filter, long* word, void* buf, int32_t size, int32_t* len,
                       int64_t deadline) {
    if (!sane_buffer(buf, size)) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    if (filter != 0) {
        ObjSlot* from = lookup(a, filter, Kind::Task);
        if (from == nullptr) return ZUKA_EBADH;
        if (from == self) return ZUKA_EINVAL;
    }
    const uint32_t self_h = handle_of(a, self);
    for (int32_t i = self->task.queue_head; i != kNone; i = a->objects[i].task.queue_next) {
        ObjSlot* sender = &a->objects[i];
        const uint32_t sender_h = handle_of(a, sender);
        if (filter != 0 && sender_h != filter) continue;
        unlink_sender(a, sender);
        self->task.in = sender->task.out;
        sender->task.out = Message{};
        bool wake_sender = sender->task.state == TaskState::SendQueued;
        if (wake_sender) {
            mark_woken(sender, self_h);
        } else {
            sender->task.state = TaskState::RpcReply;  // now it waits for this task's return
        }
        deliver(a, self->task.in, word, buf, size, len);
        lock.unlock();
        if (wake_sender) wake_now(sender);
        return sender_h;
    }
    self->task.state = TaskState::Receiving;
    self->task.filter = filter;
    self->task.partner = filter;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    lock.unlock();
    int64_t r = wait_woken(a, self, seq, deadline, withdraw_receive);
    self->task.filter = 0;
    if (r > 0 && self->task.in.chunk == 0) {
        deliver(a, self->task.in, word, buf, size, len);
    } else if (r > 0) {
        Locked again(a);
        deliver(a, self->task.in, word, buf, size, len);
    }
    return r;
}

int64_t return_common(uint32_t target, const Outgoing& out) {
    if (out.ext && !sane_buffer(out.data, out.size)) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    ObjSlot* caller = lookup(a, target, Kind::Task);
    if (caller == nullptr) return ZUKA_EBADH;
    const uint32_t self_h = handle_of(a, self);
    if (caller->task.state != TaskState::RpcReply || caller->task.partner != self_h)
        return ZUKA_EINVAL;  // that task waits for no return from this one
    Outgoing trimmed = out;
    if (out.ext && trimmed.size > caller->task.reply_max) trimmed.size = caller->task.reply_max;
    int64_t r = load_message(a, caller->task.reply, trimmed);
    mark_woken(caller, r == 0 ? static_cast<int64_t>(self_h) : r);
    lock.unlock();
    wake_now(caller);
    return r == 0 ? static_cast<int64_t>(target) : r;
}

}  // namespace

int64_t svc_send(const long* b) {
    return send_common(arg_u32(b, 0), {false, b[1], nullptr, 0}, false, {}, kForever);
}

int64_t svc_rpc(const long* b) {
    return send_common(arg_u32(b, 0), {false, b[1], nullptr, 0}, true,
                       {arg_ptr<long>(b, 2), nullptr, 0}, kForever);
}

int64_t svc_rpc_timed(const long* b) {
    return send_common(arg_u32(b, 0), {false, b[1], nullptr, 0}, true,
                       {arg_ptr<long>(b, 2), nullptr, 0}, deadline_after(arg_i64(b, 3)));
}

int64_t svc_rpcx(const long* b) {
    return send_common(arg_u32(b, 0), {true, 0, arg_ptr<const void>(b, 1), arg_i32(b, 3)}, true,
                       {nullptr, arg_ptr<void>(b, 2), arg_i32(b, 4)}, kForever);
}

int64_t svc_rpcx_timed(const long* b) {
    return send_common(arg_u32(b, 0), {true, 0, arg_ptr<const void>(b, 1), arg_i32(b, 3)}, true,
                       {nullptr, arg_ptr<void>(b, 2), arg_i32(b, 4)},
                       deadline_after(arg_i64(b, 5)));
}

int64_t svc_receive(const long* b) {
    return receive_common(arg_u32(b, 0), arg_ptr<long>(b, 1), nullptr, 0, nullptr, kForever);
}

int64_t svc_receive_timed(const long* b) {
    return receive_common(arg_u32(b, 0), arg_ptr<long>(b, 1), nullptr, 0, nullptr,
                          deadline_after(arg_i64(b, 2)));
}

int64_t svc_receivex(const long* b) {
    return receive_common(arg_u32(b, 0), nullptr, arg_ptr<void>(b, 1), arg_i32(b, 2),
                          arg_ptr<int32_t>(b, 3), kForever);
}

int64_t svc_receivex_timed(const long* b) {
    return receive_common(arg_u32(b, 0), nullptr, arg_ptr<void>(b, 1), arg_i32(b, 2),
                          arg_ptr<int32_t>(b, 3), deadline_after(arg_i64(b, 4)));
}

int64_t svc_return(const long* b) {
    return return_common(arg_u32(b, 0), {false, b[1], nullptr, 0});
}

int64_t svc_returnx(const long* b) {
    return return_common(arg_u32(b, 0), {true, 0, arg_ptr<const void>(b, 1), arg_i32(b, 2)});
}

}  // namespace zuka::kernel
