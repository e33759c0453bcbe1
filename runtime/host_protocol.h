// The records that the host interface and its clients exchange. Integers and reals are
// little-endian; a text field holds NUL-terminated text, NUL-padded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RT_HOST_TEXT 256
#define RT_HOST_VALUE_SLOTS 30
// A registry table's size: instrument indexes at or above it name no entry.
#define RT_HOST_INSTRUMENTS 100
// The final reply of a change batch ("d"): applied, or refused. A count below 0 or above the
// model's element count, or one that came short, changes nothing; a records message that holds
// fewer whole records than the count announced applies the whole ones it holds and is refused.
#define RT_HOST_BATCH_APPLIED 1
#define RT_HOST_BATCH_REFUSED (-1)
// The final reply of one change ("p"): applied (also to an index that names no element), or
// refused with nothing changed, when its index or its value came short.
#define RT_HOST_CHANGE_APPLIED 1
#define RT_HOST_CHANGE_REFUSED (-1)

// One element of a parameter, as "c" and "g" send it; the header record of "c" has only the
// model name, rows and cols.
typedef struct {
    char model[RT_HOST_TEXT];
    char block[RT_HOST_TEXT];    // "BLOCKTYPE#PARAMETER"
    char element[RT_HOST_TEXT];  // "Value[j]", j counted from 0 within the parameter
    int32_t rows;
    int32_t cols;
    int32_t reserved_a;
    int32_t reserved_b;
    double value[RT_HOST_VALUE_SLOTS];  // slot 0 holds the element's value
} RtParamRecord;

// The name and unit of one scope channel, as "n" sends it. "n" is this system's own request: its
// reply word is the number of records (-1 from a target that does not know it), then each
// exchange sends a record's index (int32) and brings that record (zeros for an index that names
// none). Channel counts from 0.
#define RT_HOST_CHANNEL_SCOPE 64
#define RT_HOST_CHANNEL_NAME 64
#define RT_HOST_CHANNEL_UNIT 32
// At most this many records: a model's table beyond it is not told.
#define RT_HOST_CHANNEL_RECORDS 4096
typedef struct {
    char scope[RT_HOST_CHANNEL_SCOPE];
    char name[RT_HOST_CHANNEL_NAME];
    char unit[RT_HOST_CHANNEL_UNIT];
    int32_t channel;
    int32_t reserved;
} RtChannelRecord;

// One change of a "d" batch.
typedef struct {
    int32_t index;  // flat element index
    int32_t unused;
    double value;
} RtChangeRecord;

#ifdef __cplusplus
}
// The same bytes on the 32-bit and the 64-bit machine (a double aligns to 4 within a struct on
// the one, to 8 on the other): every field has a fixed width at a fixed offset.
static_assert(sizeof(RtParamRecord) == 1024);
static_assert(offsetof(RtParamRecord, block) == 256 && offsetof(RtParamRecord, element) == 512 &&
              offsetof(RtParamRecord, rows) == 768 && offsetof(RtParamRecord, cols) == 772 &&
              offsetof(RtParamRecord, reserved_a) == 776 &&
              offsetof(RtParamRecord, reserved_b) == 780 && offsetof(RtParamRecord, value) == 784);
static_assert(sizeof(RtChangeRecord) == 16 && offsetof(RtChangeRecord, value) == 8);
static_assert(sizeof(RtChannelRecord) == 168 && offsetof(RtChannelRecord, name) == 64 &&
              offsetof(RtChannelRecord, unit) == 128 && offsetof(RtChannelRecord, channel) == 160);
#endif
