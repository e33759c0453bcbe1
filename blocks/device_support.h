// What the device blocks share: taking and finding records in the device tables, the refusal of a
// set-up, and the road to a mailbox on this machine or on a remote node.
#pragma once

#include <stdint.h>

#include "blocks/devices.h"

namespace zuka::blocks {

// Service codes of the mailbox operations, as a remote node runs them.
constexpr unsigned kRemoteMbxInit = 77;
constexpr unsigned kRemoteMbxDelete = 78;
constexpr unsigned kRemoteMbxReceiveIf = 86;
constexpr unsigned kRemoteMbxOvrwrSend = 90;
// Transfer words: which inner word points at data that travels, and which word is its length.
constexpr unsigned long kTransferNone = 0;
constexpr unsigned long kTransferToCaller = 0x00D00000UL;  // the answer fills the buffer
constexpr unsigned long kTransferToNode = 0xD0UL;          // the buffer goes to the node

// Bounded, so that a node that never answers cannot hold the program's start-up for good.
constexpr int kPortRequests = 10;
constexpr long kPortRequestPauseNs = 10 * 1000 * 1000;

// The most channels of a mailbox block: its message is built on the stack of the base-rate task.
constexpr int kMaxMbxChannels = 512;

// Prints "Cannot set up KIND: WHAT" on standard error, asks the runtime to stop and returns -1.
int refuse_setup(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when text fits a record's text field.
bool fits_field(const char* text);
void set_field(char (&field)[ZUKA_DEV_TEXT], const char* text);

// The record of a handed-out index, or null: operations on any other index do nothing.
DevRecord* handed_out(DevRecord* table, int count, int index);

// Where a mailbox block's mailbox lives. node 0 is this machine.
struct MailboxRoute {
    uint32_t node;
    int32_t port;
};

// The route that a mailbox block's record was set up with.
inline MailboxRoute route_of(const DevRecord& rec) {
    return MailboxRoute{rec.node, rec.node_port};
}

// Resolves an address text ("0" = this machine) and, for a remote node, obtains a port. On
// failure prints why, asks the runtime to stop and returns false.
bool open_route(const char* kind, const char* name, const char* address, MailboxRoute* route);
void close_route(const MailboxRoute& route);

// Creates or obtains the named mailbox of `size` bytes (one message) where the route leads; 0 when
// it could not be had.
ZukaMbx open_mailbox(const MailboxRoute& route, const char* name, int size);
// Ends this program's use of the mailbox; a null handle never reaches the kernel.
void close_mailbox(const MailboxRoute& route, ZukaMbx mbx);

// The checks of a mailbox block's set-up that need no kernel, made before a record is taken so
// that a refused set-up leaves the table as it was: 0, or -1 after the refusal.
int check_mailbox_setup(const char* kind, int nchan, int taken, const char* table_kind,
                        const char* name, const char* address);
// Fills a mailbox block's record and obtains its one-message mailbox where the route leads. A
// mailbox that cannot be had is reported and stops the runtime; the record keeps a null handle.
void open_mailbox_record(DevRecord& rec, const char* kind, int nchan, const char* name,
                         const char* address, const MailboxRoute& route);

// One mailbox service on a remote node: the inner block's words travel with the call.
long remote_mbx_call(const MailboxRoute& route, unsigned code, unsigned long transfer, long* inner,
                     int words);

}  // namespace zuka::blocks
