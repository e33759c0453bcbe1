// A fake kernel behind the gate, for tests that must see what a unit asks the kernel (the service
// and every word of the argument block, inner blocks of remote calls included) and make the
// kernel answer as a test needs: a name taken, a mailbox refused, a node that grants no port.
// Link zuka/calls.cpp and fake_gate.cpp instead of the kernel.
#pragma once

#include <stdint.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace zuka::testing {

// Plain data, kept in storage reserved in advance: recording a call allocates nothing, so tests
// can count the allocations of the code under test.
struct FakeCall {
    unsigned service;
    int nwords;
    long words[8];
    int ninner;
    long inner[8];  // rt_remote_call: the inner argument block
    int ntext;
    char text[256];  // rt_address_to_node: the dotted text; sends: the bytes sent

    std::string bytes() const { return std::string(text, static_cast<size_t>(ntext)); }
};

struct FakeKernel {
    std::vector<FakeCall> calls;
    std::set<uint32_t> taken_names;      // rt_get_adr finds an object under these; a named
                                         // mailbox init adds its name
    std::set<uint32_t> taken_at_create;  // free to a look-up, but taken by another program
                                         // when an exclusive creation comes
    bool refuse_mailboxes = false;       // named mailbox init and creation answer 0
    uint32_t next_handle = 0x100;
    std::deque<long> port_answers;  // rt_remote_port requests, in order; then port_default
    long port_default = -6;         // "no such node"
    std::deque<std::string> inbox;  // messages a receive may take, oldest first
    unsigned long address_node = 0x0201A8C0;

    std::vector<FakeCall> of(unsigned service) const;
};

FakeKernel& fake_kernel();
// Clears the record and the answers; calls made from now on are recorded without allocating.
void reset_fake_kernel();

}  // namespace zuka::testing
