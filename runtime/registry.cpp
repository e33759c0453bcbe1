// The instruments that the model's blocks offer to the host client, and the search for a free
// mailbox name under a per-kind prefix. Set-up fills the tables one block after the other in the
// base-rate task; the host interface task reads them without a lock while set-up may still be
// registering, so an entry is published whole by its count and never changes once taken.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "runtime/registry_private.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"
#include "zuka/zuka.h"

extern "C" {

InstrumentEntry zukaScope[ZUKA_REGISTRY_SIZE];
LogEntry zukaLogData[ZUKA_REGISTRY_SIZE];
InstrumentEntry zukaLed[ZUKA_REGISTRY_SIZE];
InstrumentEntry zukaMeter[ZUKA_REGISTRY_SIZE];

}  // extern "C"

namespace {

constexpr int kNameCandidates = 500;
// Task names count to 999, mailbox names to 499: three digits at most.
constexpr size_t kMaxDigits = 3;

// Of a longer name the entry keeps the first 255 characters; the rest of the field is NUL, so the
// host is told no stale bytes of an overwritten entry.
void store_name(char (&field)[ZUKA_INSTRUMENT_NAME], const char* name) {
    strncpy(field, name != nullptr ? name : "", sizeof field);
    field[sizeof field - 1] = '\0';
}

// An entry whose count is 0 is free, so a registration with count 0 is overwritten by the next.
// The name is written first and the count published after it (release), so the host task, which
// takes the count first (rt_read_instrument), sees a taken entry only with its whole name.
int register_instrument(InstrumentEntry (&table)[ZUKA_REGISTRY_SIZE], const char* name, int nchan) {
    for (InstrumentEntry& e : table) {
        if (e.nchan == 0) {
            store_name(e.name, name);
            rt_shared::publish(e.nchan, static_cast<int32_t>(nchan));
            return 0;
        }
    }
    return -1;
}

// The first number from `first` below `end` under which no object is registered, with the name
// written into name; -1 when none is free (name holds the last candidate) or when the root leaves
// no room for the digits (name is then empty).
int free_name(const char* root, int first, int end, char* name, unsigned size) {
    if (root == nullptr || name == nullptr) return -1;
    if (strlen(root) + kMaxDigits + 1 > size) {
        if (size > 0) name[0] = '\0';
        return -1;
    }
    for (int i = first; i < end; ++i) {
        snprintf(name, size, "%s%d", root, i);
        if (rt_get_adr(nam2num(name)) == 0) return i;
    }
    return -1;
}

}  // namespace

extern "C" {

int rtRegisterScope(const char* name, int nchan) {
    return register_instrument(zukaScope, name, nchan);
}
int rtRegisterLed(const char* name, int nchan) {
    return register_instrument(zukaLed, name, nchan);
}
int rtRegisterMeter(const char* name, int nchan) {
    return register_instrument(zukaMeter, name, nchan);
}

int rtRegisterLogData(const char* name, int dim1, int dim2) {
    for (LogEntry& e : zukaLogData) {
        if (e.dim1 == 0) {
            e.dim2 = dim2;
            store_name(e.name, name);
            rt_shared::publish(e.dim1, static_cast<int32_t>(dim1));
            return 0;
        }
    }
    return -1;
}

int rt_read_instrument(const InstrumentEntry* entry, InstrumentEntry* copy) {
    copy->nchan = rt_shared::acquire(entry->nchan);
    if (copy->nchan == 0) {
        copy->name[0] = '\0';
        return 0;
    }
    memcpy(copy->name, entry->name, sizeof copy->name);
    return 1;
}

int rt_read_log(const LogEntry* entry, LogEntry* copy) {
    copy->dim1 = rt_shared::acquire(entry->dim1);
    if (copy->dim1 == 0) {
        copy->dim2 = 0;
        copy->name[0] = '\0';
        return 0;
    }
    copy->dim2 = entry->dim2;
    memcpy(copy->name, entry->name, sizeof copy->name);
    return 1;
}

// The name found is not reserved: it stays free until the caller creates its object under it.
// A prefix that leaves no room for three digits is refused before the kernel is asked anything.
char* get_a_name(const char* root, char* name, unsigned size) {
    return free_name(root, 0, kNameCandidates, name, size) >= 0 ? name : nullptr;
}

uint32_t rt_create_under_free_name(const char* root, int count, char* name, unsigned size,
                                   uint32_t (*create)(uint32_t name, void* arg), void* arg) {
    for (int n = free_name(root, 0, count, name, size); n >= 0;
         n = free_name(root, n + 1, count, name, size)) {
        if (uint32_t made = create(nam2num(name), arg); made != 0) return made;
        // Taken since the look-up: another program won the race for this number.
        if (rt_get_adr(nam2num(name)) == 0) return 0;
    }
    return 0;
}

uint32_t get_an_id(const char* root) {
    char name[ZUKA_INSTRUMENT_NAME];
    if (get_a_name(root, name, sizeof name) == nullptr) return 0;
    return nam2num(name);
}

uint32_t udn2nl(double coded_address) {
    // Also keeps NaN and values beyond 64 bits away from the integer conversion.
    if (!(coded_address >= 1e9 && coded_address < 18446744073709551616.0)) return 0;
    uint64_t n = static_cast<uint64_t>(coded_address);
    uint64_t a = n / 1000000000u;
    uint64_t b = (n / 1000000u) % 1000u;
    uint64_t c = (n / 1000u) % 1000u;
    uint64_t d = n % 1000u;
    char dotted[96];
    snprintf(dotted, sizeof dotted, "%" PRIu64 ".%" PRIu64 ".%" PRIu64 ".%" PRIu64, a, b, c, d);
    return static_cast<uint32_t>(rt_address_to_node(dotted));
}

}  // extern "C"
