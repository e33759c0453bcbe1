// The target runtime's shared state: settings read from the command line, the stop flags, the
// instrument registry and the free-name search that blocks use.
#pragma once

#include <stdint.h>

#include "runtime/version.h"

#ifdef __cplusplus
extern "C" {
#endif

// Settings: written by main before any thread starts, then only read.
extern int verbose;
extern int UseHRT;
extern int WaitToStart;
extern int InternTimer;
extern float FinalTime;
extern int CpuMap;
extern int stackinc;
extern int ClockTick;
extern const char* HostInterfaceTaskName;
extern const char* TargetMbxID;
extern const char* TargetLogMbxID;
extern const char* TargetLedMbxID;
extern const char* TargetMeterMbxID;
extern const char* TargetSynchronoscopeMbxID;

// Stop flags and run state, shared by the three tasks without locks; the runtime reads and
// writes them as single atomic accesses (runtime/shared.h), the signal handler included.
extern int endex;
extern int endBaseRate;
extern int endInterface;
extern int isRunning;

// Reads the command line into the settings (making standard output line-buffered and installing
// endme for SIGINT and SIGTERM first) and prints the settings report with -v. Returns -1 when the
// program goes on with rt_Main(*priority), otherwise the exit status: 0 after -V, 1 after option
// errors. -u prints the usage and exits 0.
int rt_parse_options(int argc, char** argv, int* priority);
void print_usage(void);

// SIGINT and SIGTERM handler: stays installed and raises the three stop flags.
void endme(int sig);
// A block whose set-up failed asks for an orderly stop with this.
void exit_on_error(void);

// Instrument registry.
#define ZUKA_REGISTRY_SIZE 100
#define ZUKA_INSTRUMENT_NAME 256

typedef struct {
    char name[ZUKA_INSTRUMENT_NAME];
    int32_t nchan;
} InstrumentEntry;

typedef struct {
    char name[ZUKA_INSTRUMENT_NAME];
    int32_t dim1;
    int32_t dim2;
} LogEntry;

extern InstrumentEntry zukaScope[ZUKA_REGISTRY_SIZE];
extern LogEntry zukaLogData[ZUKA_REGISTRY_SIZE];
extern InstrumentEntry zukaLed[ZUKA_REGISTRY_SIZE];
extern InstrumentEntry zukaMeter[ZUKA_REGISTRY_SIZE];

// name must hold the prefix plus 4 bytes; size is its length in bytes.
char* get_a_name(const char* root, char* name, unsigned size);
// Creates an object under the first free name root0, root1, ... (numbers below count, at most
// three digits): create gets each free candidate's encoded name and returns the object or 0.
// Another program may take the name between the look-up and the creation; the creation then
// fails with the name taken, and the search goes on with the next number. Returns the object, or
// 0: name (size bytes) then holds the last name tried, or is empty when root leaves no room for
// the digits.
uint32_t rt_create_under_free_name(const char* root, int count, char* name, unsigned size,
                                   uint32_t (*create)(uint32_t name, void* arg), void* arg);
int rtRegisterScope(const char* name, int nchan);
int rtRegisterLed(const char* name, int nchan);
int rtRegisterMeter(const char* name, int nchan);

#ifdef __cplusplus
}
#endif
