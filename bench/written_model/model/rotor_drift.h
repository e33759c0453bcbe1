// rotor_drift as written by hand before it was generated (see renames.h): its header.
#pragma once

#include <stdint.h>

#include "model/block.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROTOR_DRIFT_NBLK 12
#define ROTOR_DRIFT_NLNK 10
#define ROTOR_DRIFT_NEVTS 1
// Model storage: states, then the link buffer, the event work area and one work slot per block.
#define ROTOR_DRIFT_Z_STATES 0
#define ROTOR_DRIFT_Z_OUTTB 3
#define ROTOR_DRIFT_Z_IWA 13
#define ROTOR_DRIFT_Z_WORK 15
#define ROTOR_DRIFT_NZ 27

extern double z[ROTOR_DRIFT_NZ];
extern double* rotor_drift_block_outtb;
extern int32_t* rotor_drift_iwa;
extern BlockRecord block_rotor_drift[ROTOR_DRIFT_NBLK];
// 1 for each block whose start call was made; the end pass calls only those.
extern int32_t startedblk[ROTOR_DRIFT_NBLK];

extern double RPAR1[8];
extern int NRPAR1;
extern int NTOTRPAR1;
extern const char* strRPAR1[6];
extern const char* strTyRPAR1[6];
extern int lenRPAR1[6];
extern int32_t IPAR1[9];
extern int NIPAR1;
extern int NTOTIPAR1;
extern const char* strIPAR1[5];
extern const char* strTyIPAR1[5];
extern int lenIPAR1[5];

// Event data; event numbers count from 1, element e - 1 belongs to event e.
extern int32_t totalnevprt;
extern int32_t pointi;
extern int32_t evtspt[ROTOR_DRIFT_NEVTS];
extern double tevts[ROTOR_DRIFT_NEVTS];
extern int32_t ordptr[ROTOR_DRIFT_NEVTS + 1];
extern int32_t clkptr[ROTOR_DRIFT_NBLK + 1];

double get_tsamp(void);

// Builds the block records and runs the start pass. Returns 0, or -1 when an allocation failed:
// the records are then incomplete and no block has been started.
int rotor_drift_init_blk(void);
int rotor_drift_rt_exec(BlockRecord* blk, double* z, double* t);
int rotor_drift_end(BlockRecord* blk, double* z, double* t);

int rotor_drift_init(BlockRecord* blk, double* z, double* t);
int rotor_drift_outtb(BlockRecord* blk, double* z, double* t);
int rotor_drift_initi(double* t, double* outtb, int32_t* iwa);
int rotor_drift_endi(double* t, double* outtb, int32_t* iwa);
int rotor_driftmain1(BlockRecord* blk, double* z, double* t);
int rotor_driftmain2(BlockRecord* blk, double* z, double* t);
int rotor_driftddoit1(double* z, double* t, double* outtb, int32_t* iwa);
int rotor_driftedoit1(double* t, double* outtb, int32_t* iwa, int32_t* kiwa);
int rotor_driftddoit2(double* z, double* t, double* outtb, int32_t* iwa);
void set_nevprt(int nevprt);
void rotor_drift_putevs(double* t, int32_t* evtnb, int32_t* ierr);

#ifdef __cplusplus
}
#endif
