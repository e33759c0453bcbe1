// The device tables and what the device blocks share. Every operation runs in the base-rate task,
// one block after the other, so the tables and counters take no lock.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "blocks/device_support.h"
#include "runtime/rtmain.h"

extern "C" {

// No end call gives a slot back, so an index stays bound to its record for the whole run. Scopes
// and mailbox senders share this table and its limit of 40.
DevRecord outDevStr[ZUKA_DEV_TABLE];
int pout_cnt = 0;
DevRecord inpDevStr[ZUKA_DEV_TABLE];
int pinp_cnt = 0;

}  // extern "C"

namespace zuka::blocks {

// The -1 lets a set-up refuse and leave in one return statement. The caller must still leave by
// itself, since the stop is only requested here.
int refuse_setup(const char* kind, const char* fmt, ...) {
    fprintf(stderr, "Cannot set up %s: ", kind);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit_on_error();
    return -1;
}

bool fits_field(const char* text) {
    return text != nullptr && strlen(text) < ZUKA_DEV_TEXT;
}

// Text longer than 19 characters is cut without notice, so a caller that needs all of it checks
// with fits_field first.
void set_field(char (&field)[ZUKA_DEV_TEXT], const char* text) {
    snprintf(field, sizeof field, "%s", text);
}

DevRecord* handed_out(DevRecord* table, int count, int index) {
    if (index < 0 || index >= count || index >= ZUKA_DEV_TABLE) return nullptr;
    return &table[index];
}

namespace {

// One request and at most nine repeats, 10 ms apart: a node that keeps refusing costs up to 90 ms
// of pauses besides the calls themselves.
long request_port(uint32_t node, uint32_t id) {
    long port = rt_remote_port(node, 0, id);
    // An invalid request stays invalid, and a node that did not answer within the call's time-out
    // has had its time: asking again cannot help.
    for (int attempt = 1;
         attempt < kPortRequests && port <= 0 && port != ZUKA_EINVAL && port != ZUKA_ETIMEDOUT;
         ++attempt) {
        struct timespec pause = {0, kPortRequestPauseNs};
        nanosleep(&pause, nullptr);
        port = rt_remote_port(node, 0, id);
    }
    return port;
}

}  // namespace

bool open_route(const char* kind, const char* name, const char* address, MailboxRoute* route) {
    route->node = 0;
    route->port = 0;
    if (strcmp(address, "0") == 0) return true;
    struct in_addr parsed;
    if (inet_aton(address, &parsed) == 0 || parsed.s_addr == 0) {
        refuse_setup(kind, "node address \"%s\" is not a dotted IPv4 address", address);
        return false;
    }
    long port = request_port(parsed.s_addr, nam2num(name));
    if (port <= 0) {
        refuse_setup(kind, "node %s granted no port for mailbox %s: %s (result %ld)", address, name,
                     zuka_error_text(port), port);
        return false;
    }
    // Written only once a port is granted, so a failed call leaves node 0 and port 0, for which
    // close_route does nothing.
    route->node = parsed.s_addr;
    route->port = static_cast<int32_t>(port);
    return true;
}

void close_route(const MailboxRoute& route) {
    if (route.node != 0 && route.port > 0) rt_remote_port(route.node, route.port, 0);
}

long remote_mbx_call(const MailboxRoute& route, unsigned code, unsigned long transfer, long* inner,
                     int words) {
    // The port sits above bit 17 and the service code below it: port 2 with code 77 gives 2 x
    // 262144 + 77 = 524365.
    unsigned long word = (static_cast<unsigned long>(route.port) << 18) | code;
    return rt_remote_call(word, transfer, inner, words * static_cast<int>(sizeof(long)));
}

ZukaMbx open_mailbox(const MailboxRoute& route, const char* name, int size) {
    uint32_t id = nam2num(name);
    if (route.node == 0) return rt_typed_named_mbx_init(id, size, ZUKA_MBX_FIFO);
    long inner[] = {static_cast<long>(id), size, ZUKA_MBX_FIFO};
    long handle = remote_mbx_call(route, kRemoteMbxInit, kTransferNone, inner, 3);
    // A result of zero or below becomes the null handle, so callers test for one value.
    return handle > 0 ? static_cast<ZukaMbx>(handle) : 0;
}

// For a remote mailbox this must run before close_route, because the delete request still travels
// over the route's port.
void close_mailbox(const MailboxRoute& route, ZukaMbx mbx) {
    if (mbx == 0) return;
    if (route.node == 0) {
        rt_named_mbx_delete(mbx);
        return;
    }
    long inner[] = {static_cast<long>(mbx)};
    remote_mbx_call(route, kRemoteMbxDelete, kTransferNone, inner, 1);
}

int check_mailbox_setup(const char* kind, int nchan, int taken, const char* table_kind,
                        const char* name, const char* address) {
    if (nchan < 1 || nchan > kMaxMbxChannels) {
        return refuse_setup(kind, "%d channels (1 to %d allowed)", nchan, kMaxMbxChannels);
    }
    if (taken >= ZUKA_DEV_TABLE) {
        return refuse_setup(kind, "all %d %s devices are taken", ZUKA_DEV_TABLE, table_kind);
    }
    // A null text fails this test as well, which is why the message replaces it with an empty one.
    if (!fits_field(name)) {
        return refuse_setup(kind, "mailbox name \"%s\" is longer than %d characters",
                            name != nullptr ? name : "", ZUKA_DEV_TEXT - 1);
    }
    if (!fits_field(address)) {
        return refuse_setup(kind, "node address \"%s\" is longer than %d characters",
                            address != nullptr ? address : "", ZUKA_DEV_TEXT - 1);
    }
    return 0;
}

void open_mailbox_record(DevRecord& rec, const char* kind, int nchan, const char* name,
                         const char* address, const MailboxRoute& route) {
    rec.nchan = nchan;
    set_field(rec.mbx_name, name);
    set_field(rec.node_text, address);
    set_field(rec.kind, kind);
    rec.mbx = open_mailbox(route, name, nchan * static_cast<int>(sizeof(double)));
    if (rec.mbx == 0) {
        fprintf(stderr, "Error in getting %s mailbox address\n", name);
        exit_on_error();
    }
    // Stored even when no mailbox was had, so that the end call can still hand the port back.
    rec.node = route.node;
    rec.node_port = route.port;
}

}  // namespace zuka::blocks
