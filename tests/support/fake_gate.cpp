/*
 * Each kernel call of the unit under test arrives in zuka_kernel_call, which copies the argument
 * block into a FakeCall, has answer() pick the result from the one global FakeKernel, and then
 * appends the call to the record. Tests steer the answers and read the record through
 * fake_kernel(). A reset comes first, since it clears both and reserves the record's storage.
 */
#include "support/fake_gate.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::testing {

namespace {

FakeKernel kernel;

// Up to this many calls fit the reserved storage; one more makes the vector grow, which allocates.
constexpr size_t kReserved = 2048;

// Keeps at most the 256 bytes that text holds; longer data is cut, and ntext tells how much was
// kept.
void keep_bytes(FakeCall& call, const void* data, long size) {
    if (data == nullptr || size <= 0) return;
    size_t n = std::min(static_cast<size_t>(size), sizeof call.text);
    memcpy(call.text, data, n);
    call.ntext = static_cast<int>(n);
}

long take_message(long buffer, long size) {
    // A message of another length stays at the front of the queue, and the caller gets the same
    // answer as for an empty inbox.
    if (kernel.inbox.empty() || static_cast<long>(kernel.inbox.front().size()) != size) {
        return ZUKA_EWOULDBLOCK;
    }
    memcpy(reinterpret_cast<void*>(buffer), kernel.inbox.front().data(), size);
    kernel.inbox.pop_front();
    return 0;
}

long answer(FakeCall& call) {
    const long* w = call.words;
    switch (call.service) {
        case ZS_GET_ADR:
            return kernel.taken_names.count(static_cast<uint32_t>(w[0])) ? 7 : 0;
        case ZS_TYPED_NAMED_MBX_INIT:
            if (kernel.refuse_mailboxes) return 0;
            kernel.taken_names.insert(static_cast<uint32_t>(w[0]));
            return kernel.next_handle++;
        case ZS_NAMED_MBX_CREATE: {
            const uint32_t name = static_cast<uint32_t>(w[0]);
            // Another program took the name after the caller found it free.
            if (kernel.taken_at_create.erase(name) != 0) kernel.taken_names.insert(name);
            // A name moved over from taken_at_create just above counts as taken here, so creation
            // answers 0 although an earlier look-up found the name free.
            if (kernel.refuse_mailboxes || kernel.taken_names.count(name) != 0) return 0;
            kernel.taken_names.insert(name);
            return kernel.next_handle++;
        }
        case ZS_MBX_SEND_IF:
        case ZS_MBX_OVRWR_SEND:
            keep_bytes(call, reinterpret_cast<const void*>(w[1]), w[2]);
            return 0;
        case ZS_MBX_RECEIVE_IF:
            return take_message(w[1], w[2]);
        case ZS_REMOTE_PORT: {
            if (w[1] != 0) return 0;  // a release
            if (kernel.port_answers.empty()) return kernel.port_default;
            long port = kernel.port_answers.front();
            kernel.port_answers.pop_front();
            return port;
        }
        case ZS_REMOTE_CALL: {
            const long* inner = reinterpret_cast<const long*>(w[2]);
            // The inner size is in bytes: with 8-byte longs, 24 gives three words, and no more
            // than the eight that inner holds are copied.
            call.ninner = static_cast<int>(
                std::min<long>(w[3] / static_cast<long>(sizeof(long)), std::size(call.inner)));
            std::copy(inner, inner + call.ninner, call.inner);
            // Only the low 18 bits choose the inner service; the bits above stay visible to tests
            // in words[0].
            switch (w[0] & ((1L << 18) - 1)) {
                case ZS_TYPED_NAMED_MBX_INIT:
                    return kernel.refuse_mailboxes ? 0 : kernel.next_handle++;
                case ZS_MBX_RECEIVE_IF:
                    return take_message(inner[1], inner[2]);
                case ZS_MBX_OVRWR_SEND:
                    keep_bytes(call, reinterpret_cast<const void*>(inner[1]), inner[2]);
                    return 0;
                default:
                    return 0;
            }
        }
        case ZS_ADDRESS_TO_NODE:
            keep_bytes(call, reinterpret_cast<const void*>(w[0]),
                       static_cast<long>(strlen(reinterpret_cast<const char*>(w[0]))));
            return static_cast<long>(kernel.address_node);
        default:
            return 0;
    }
}

}  // namespace

std::vector<FakeCall> FakeKernel::of(unsigned service) const {
    std::vector<FakeCall> found;
    for (const FakeCall& c : calls) {
        if (c.service == service) found.push_back(c);
    }
    return found;
}

FakeKernel& fake_kernel() {
    return kernel;
}
void reset_fake_kernel() {
    kernel = FakeKernel{};
    // Must follow the assignment, which replaces the vector and its reserved storage.
    kernel.calls.reserve(kReserved);
}

}  // namespace zuka::testing

// The gate of the units under test leads here.
extern "C" void zuka_kernel_call(unsigned long srq, long* block, long long* result) {
    using namespace zuka::testing;
    // Zeroed, so words the block does not fill read as 0.
    FakeCall call{};
    call.service = static_cast<unsigned>(ZUKA_SRQ_SERVICE(srq));
    call.nwords = static_cast<int>(
        std::min<size_t>(ZUKA_SRQ_BYTES(srq) / sizeof(long), std::size(call.words)));
    std::copy(block, block + call.nwords, call.words);
    *result = answer(call);
    // Recorded last, because answer() still fills in the inner words and the text.
    kernel.calls.push_back(call);
}
