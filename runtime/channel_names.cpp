// A model that does not name its scopes' channels links this table, which names none. It stands
// in a file of its own: where the weak definition is in sight, the compiler may take its value
// for the model's.
#include "runtime/model_table.h"

extern "C" __attribute__((weak))
const RtChannelName rt_channel_names[] = {{nullptr, 0, nullptr, nullptr}};
