// Synchronous messages between tasks of any program of the domain. A send is a rendezvous: it
// ends when the receiver has taken the message; an rpc ends with the receiver's return. Waiting
// senders queue at their receiver by priority, then arrival.
//
// Every exchange is guarded by the receiver's own lock only, so two programs talking never wait
// on a third. Message bytes are copied outside every lock: small extended messages travel inside
// the task slots, large ones in a heap chunk that the sender fills before it queues and the
// receiver empties after it has taken it.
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

void copy_out(uint8_t* dst, const void* src, int32_t n) {
    // A large message is copied in two halves, so a test can stop a program in the middle.
    const size_t half = static_cast<size_t>(n) / 2;
    memcpy(dst, src, half);
    park(Park::BulkCopy);
    memcpy(dst + half, static_cast<const uint8_t*>(src) + half, static_cast<size_t>(n) - half);
}

// Fills a message that only the calling task can see yet (its own `out`).
int64_t load_message(Arena* a, Message& m, const Outgoing& out) {
    free_message(a, m);
    if (!out.ext) {
        m.word = out.word;
        return 0;
    }
    m.ext = 1;
    m.size = out.size;
    if (out.size > kInlineMessage) {
        m.chunk = heap_alloc(a, static_cast<uint64_t>(out.size), kMessageTag);
        if (m.chunk == 0) return ZUKA_ENOSPC;
        copy_out(at(a, m.chunk), out.data, out.size);
    } else if (out.size > 0) {
        memcpy(m.bytes, out.data, static_cast<size_t>(out.size));
    }
    return 0;
}

// Hands a message from one slot to another under the receiver's lock: the header, and the bytes
// of a small one.
void move_message(Message& to, Message& from) {
    to.word = from.word;
    to.chunk = from.chunk;
    to.size = from.size;
    to.ext = from.ext;
    if (from.ext && from.chunk == 0 && from.size > 0 && from.size <= kInlineMessage)
        memcpy(to.bytes, from.bytes, static_cast<size_t>(from.size));
    from.chunk = 0;
    from.size = 0;
    from.ext = 0;
}

// A message's bytes: an extended message as sent, a word as the bytes of a machine word. A
// damaged size or chunk gives no bytes.
int32_t message_bytes(Arena* a, const Message& m, const uint8_t** bytes) {
    *bytes = nullptr;
    if (!m.ext) {
        *bytes = reinterpret_cast<const uint8_t*>(&m.word);
        return static_cast<int32_t>(sizeof(long));
    }
    if (m.size <= 0) return 0;
    if (m.chunk == 0) {
        if (m.size > kInlineMessage) return damaged("a message's size"), 0;
        *bytes = m.bytes;
        return m.size;
    }
    if (!heap_holds(a, m.chunk, static_cast<uint64_t>(m.size), kMessageTag))
        return damaged("a message"), 0;
    *bytes = at(a, m.chunk);
    return m.size;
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

// Copies a message into the caller's buffer (at most size bytes) and frees it. The message
// belongs to the calling task alone by now.
void deliver(Arena* a, Message& m, long* word, void* buf, int32_t size, int32_t* len) {
    if (word != nullptr) *word = message_word(a, m);
    if (buf != nullptr || len != nullptr) {
        const uint8_t* bytes = nullptr;
        int32_t n = message_bytes(a, m, &bytes);
        if (buf != nullptr && n > 0 && bytes != nullptr)
            memcpy(buf, bytes, static_cast<size_t>(n < size ? n : size));
        if (len != nullptr) *len = n;
    }
    free_message(a, m);
}

void withdraw_send(Arena* a, ObjSlot* self) {
    if (self->task.state == TaskState::SendQueued || self->task.state == TaskState::RpcQueued) {
        if (ObjSlot* receiver = lookup_any(a, self->task.blocked_on))
            unlink_sender(a, receiver, self);
    }
    // A taken rpc whose wait ends here just stops waiting: a late return finds no rpc.
}

void withdraw_receive(Arena*, ObjSlot* self) {
    // The exchange with that sender is given up: its late message must not be taken for the
    // start of a new one. Several clients may be given up before any of them sends again.
    TaskData& t = self->task;
    if (const uint32_t sender = t.filter) {
        bool kept = false;
        for (uint32_t& r : t.refused)
            kept = kept || r == sender;
        if (!kept) t.refused[t.refused_next++ % 4] = sender;
    }
    t.filter = 0;
}

// Whether this sender's exchange was given up; the mark goes with the sender's next message.
bool take_refusal(TaskData& receiver, uint32_t sender) {
    for (uint32_t& r : receiver.refused) {
        if (r == sender) {
            r = 0;
            return true;
        }
    }
    return false;
}

int64_t send_common(uint32_t target, const Outgoing& out, bool rpc, const ReplyTo& reply,
                    int64_t deadline) {
    if (out.ext && !sane_buffer(out.data, out.size)) return ZUKA_EINVAL;
    if (rpc && reply.data != nullptr && !sane_buffer(reply.data, reply.size)) return ZUKA_EINVAL;
    if (rpc && reply.data == nullptr && reply.word == nullptr && reply.size != 0)
        return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    ObjSlot* receiver = lookup(a, target, Kind::Task);
    if (receiver == nullptr) return ZUKA_EBADH;
    if (receiver == self) return ZUKA_EINVAL;
    const uint32_t self_h = handle_of(a, self);
    free_message(a, self->task.reply);
    if (int64_t r = load_message(a, self->task.out, out); r != 0) return r;
    self->task.reply_max = reply.data != nullptr ? reply.size : static_cast<int32_t>(sizeof(long));

    ObjLock lock(a, receiver);
    if (lock.error() != 0 || lookup(a, target, Kind::Task) != receiver) {
        free_message(a, self->task.out);
        return lock.error() != 0 ? lock.error() : ZUKA_EBADH;
    }
    if (take_refusal(receiver->task, self_h)) {
        if (out.ext) {
            lock.unlock();
            free_message(a, self->task.out);
            return ZUKA_ECANCELED;
        }
    }
    ObjSlot* woken = nullptr;
    if (receiver->task.state == TaskState::Receiving &&
        (receiver->task.filter == 0 || receiver->task.filter == self_h)) {
        // The receiver is there: hand the message over at once.
        move_message(receiver->task.in, self->task.out);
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
    self->task.blocked_on = target;
    self->task.partner = target;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    park(Park::TaskLock);
    lock.unlock();
    if (woken != nullptr) wake_now(woken);

    int64_t r = wait_woken(a, self, seq, deadline, withdraw_send, true);
    self->task.blocked_on = 0;
    if (r > 0 && rpc) deliver(a, self->task.reply, reply.word, reply.data, reply.size, nullptr);
    free_message(a, self->task.out);  // still ours only when it was never taken
    free_message(a, self->task.reply);
    return r;
}

// Starts an rpc as `task`, an idle task of the calling program, whose own thread finishes it; the
// wake count it finishes from, or an error. Everything that can fail comes before the task is
// taken out of its idle wait: until then its `out` and `reply` are not the starter's to touch.
int64_t rpc_for(uint32_t task, uint32_t target, const Outgoing& out, int32_t reply_max) {
    if (out.ext && !sane_buffer(out.data, out.size)) return ZUKA_EINVAL;
    if (reply_max < 0 || reply_max > kMaxMessage) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* t = lookup(a, task, Kind::Task);
    if (t == nullptr || owner_of(t) != my_proc()) return ZUKA_EBADH;
    if (t == current_task(a)) return ZUKA_EINVAL;
    ObjSlot* receiver = lookup(a, target, Kind::Task);
    if (receiver == nullptr) return ZUKA_EBADH;
    if (receiver == t) return ZUKA_EINVAL;
    Message m{};
    if (int64_t r = load_message(a, m, out); r != 0) return r;
    // The starter serves many tasks: it never waits on a receiver's lock (its holder may be
    // stopped), and a busy one leaves the rpc to the task's own thread.
    ObjLock lock(a, receiver, LockWait::Try);
    if (lock.error() != 0 || lookup(a, target, Kind::Task) != receiver) {
        lock.unlock();
        free_message(a, m);
        return lock.error() != 0 ? ZUKA_EBUSY : ZUKA_EBADH;
    }
    if (t->task.state.load() != TaskState::Idle) {
        lock.unlock();
        free_message(a, m);
        return ZUKA_EBUSY;  // its thread is not in its idle wait
    }
    // Refused before the task leaves its idle wait, which must never see it taken and given back.
    if (take_refusal(receiver->task, task) && out.ext) {
        lock.unlock();
        free_message(a, m);
        return ZUKA_ECANCELED;
    }
    TaskState idle = TaskState::Idle;
    if (!t->task.state.compare_exchange_strong(idle, TaskState::RpcQueued)) {
        lock.unlock();
        free_message(a, m);
        return ZUKA_EBUSY;  // its idle wait ran out this instant
    }
    free_message(a, t->task.reply);
    move_message(t->task.out, m);
    t->task.reply_max = reply_max;
    t->task.blocked_on = target;
    t->task.partner = target;
    ObjSlot* woken = nullptr;
    TaskState next = TaskState::RpcQueued;
    if (receiver->task.state == TaskState::Receiving &&
        (receiver->task.filter == 0 || receiver->task.filter == task)) {
        move_message(receiver->task.in, t->task.out);
        mark_woken(receiver, task);
        woken = receiver;
        next = TaskState::RpcReply;
    } else {
        enqueue_sender(a, receiver, t);
    }
    const uint32_t seq = t->task.wake.load(std::memory_order_relaxed);
    // The task's own thread reads what was written above when its wait ends, woken by the
    // partner's return from another program, which orders nothing between this program's
    // threads: this release, which its wait's loads of the state acquire, is what does. Nobody
    // else moves the state while the receiver is locked, but a deletion, which wins.
    TaskState queued = TaskState::RpcQueued;
    t->task.state.compare_exchange_strong(queued, next, std::memory_order_release,
                                          std::memory_order_relaxed);
    lock.unlock();
    if (woken != nullptr) wake_now(woken);
    return seq;
}

int64_t receive_common(uint32_t filter, long* word, void* buf, int32_t size, int32_t* len,
                       int64_t deadline) {
    if (!sane_buffer(buf, size)) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    if (filter != 0) {
        ObjSlot* from = lookup(a, filter, Kind::Task);
        if (from == nullptr) return ZUKA_EBADH;
        if (from == self) return ZUKA_EINVAL;
    }
    const uint32_t self_h = handle_of(a, self);
    ObjLock lock(a, self);
    if (lock.error() != 0) return lock.error();
    int n = 0;
    for (int32_t i = self->task.queue_head; i != kNone && n < kMaxObjects; ++n) {
        if (i < 0 || i >= kMaxObjects) {
            // A damaged link: the queue is laid again from its senders' states.
            rebuild_queue(a, self);
            return damaged("a sender queue's link");
        }
        ObjSlot* sender = &a->objects[i];
        const int32_t next = sender->task.queue_next;
        const uint32_t sender_h = handle_of(a, sender);
        if (filter != 0 && sender_h != filter) {
            i = next;
            continue;
        }
        unlink_sender(a, self, sender);
        move_message(self->task.in, sender->task.out);
        const bool wake_sender = sender->task.state == TaskState::SendQueued;
        if (wake_sender) {
            mark_woken(sender, self_h);
        } else {
            sender->task.state = TaskState::RpcReply;  // now it waits for this task's return
        }
        lock.unlock();
        if (wake_sender) wake_now(sender);
        deliver(a, self->task.in, word, buf, size, len);
        return sender_h;
    }
    self->task.state = TaskState::Receiving;
    self->task.filter = filter;
    self->task.partner = filter;
    self->task.blocked_on = self_h;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    lock.unlock();
    int64_t r = wait_woken(a, self, seq, deadline, withdraw_receive, filter != 0);
    self->task.blocked_on = 0;
    self->task.filter = 0;
    if (r > 0) deliver(a, self->task.in, word, buf, size, len);
    return r;
}

int64_t return_common(uint32_t target, const Outgoing& out) {
    if (out.ext && !sane_buffer(out.data, out.size)) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    ObjSlot* caller = lookup(a, target, Kind::Task);
    if (caller == nullptr) return ZUKA_EBADH;
    const uint32_t self_h = handle_of(a, self);
    // A large reply is copied into its chunk before the lock is taken.
    uint64_t chunk = 0;
    if (out.ext && out.size > kInlineMessage) {
        chunk = heap_alloc(a, static_cast<uint64_t>(out.size), kMessageTag);
        if (chunk == 0) return ZUKA_ENOSPC;
        copy_out(at(a, chunk), out.data, out.size);
    }
    ObjLock lock(a, self);  // the caller's wait for the return is under this task's lock
    if (lock.error() != 0) {
        heap_free(a, chunk);
        return lock.error();
    }
    if (lookup(a, target, Kind::Task) != caller || caller->task.state != TaskState::RpcReply ||
        caller->task.blocked_on != self_h) {
        lock.unlock();
        heap_free(a, chunk);
        return ZUKA_EINVAL;  // that task waits for no return from this one
    }
    Message& m = caller->task.reply;
    free_message(a, m);
    if (!out.ext) {
        m.word = out.word;
    } else {
        int32_t n = out.size < caller->task.reply_max ? out.size : caller->task.reply_max;
        if (n < 0) n = 0;
        m.ext = 1;
        m.size = n;
        m.chunk = chunk;
        if (chunk == 0 && n > 0) memcpy(m.bytes, out.data, static_cast<size_t>(n));
    }
    mark_woken(caller, self_h);
    lock.unlock();
    wake_now(caller);
    return target;
}

}  // namespace

void free_message(Arena* a, Message& m) {
    if (m.chunk != 0) heap_free(a, m.chunk);
    m.chunk = 0;
    m.size = 0;
    m.ext = 0;
    m.word = 0;
}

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

int64_t svc_rpc_for(const long* b) {
    return rpc_for(arg_u32(b, 0), arg_u32(b, 1), {false, b[2], nullptr, 0},
                   static_cast<int32_t>(sizeof(long)));
}

int64_t svc_rpcx_for(const long* b) {
    return rpc_for(arg_u32(b, 0), arg_u32(b, 1),
                   {true, 0, arg_ptr<const void>(b, 2), arg_i32(b, 3)}, arg_i32(b, 4));
}

int64_t svc_rpc_finish(const long* b) {
    const ReplyTo reply{arg_ptr<long>(b, 3), arg_ptr<void>(b, 4), arg_i32(b, 5)};
    if (reply.data != nullptr && !sane_buffer(reply.data, reply.size)) return ZUKA_EINVAL;
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    if (self->task.state.load() == TaskState::Idle) return ZUKA_EINVAL;  // nothing was started
    int64_t r =
        wait_woken(a, self, arg_u32(b, 0), deadline_after(arg_i64(b, 1)), withdraw_send, true);
    self->task.blocked_on = 0;
    if (r > 0) deliver(a, self->task.reply, reply.word, reply.data, reply.size, nullptr);
    free_message(a, self->task.out);  // still its own only when it was never taken
    free_message(a, self->task.reply);
    return r;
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
