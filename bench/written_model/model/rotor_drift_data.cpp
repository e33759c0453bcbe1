// rotor_drift as written by hand before it was generated (see renames.h): data and set-up.
// 12 blocks, 10 links, 1 event; base period 0.1 s.
#include <stdlib.h>

#include "model/rotor_drift.h"

extern "C" {

// Holds 27 doubles in one array: states at 0 to 2, the ten link values at 3 to 12, the event work
// area at 13 and 14, and one work slot per block at 15 to 26. Static storage starts zeroed, so a
// work slot reads as null until something is stored there, and the update pass relies on that.
double z[ROTOR_DRIFT_NZ];
double* rotor_drift_block_outtb;
int32_t* rotor_drift_iwa;
BlockRecord block_rotor_drift[ROTOR_DRIFT_NBLK];
int32_t startedblk[ROTOR_DRIFT_NBLK];

/* Real parameters */
double RPAR1[8] = {
    0.1, 1.0, /* RPARAM[1]: amplitude, offset */
    0.1, 1.0, /* RPARAM[2]: amplitude, offset */
    1.0,      /* G.FDBK */
    1.0,      /* RPARAM[4] */
    1.0,      /* G.Noise.Output */
    1.0,      /* G.Noise.Plant */
};
// The lengths in lenRPAR1 must add up to NTOTRPAR1 (2 + 2 + 1 + 1 + 1 + 1 = 8), and names, types
// and lengths share one index. Adding or resizing a parameter also shifts the element offsets in
// rpptr.
int NRPAR1 = 6;
int NTOTRPAR1 = 8;
const char* strRPAR1[6] = {"RPARAM[1]", "RPARAM[2]",      "G.FDBK",
                           "RPARAM[4]", "G.Noise.Output", "G.Noise.Plant"};
const char* strTyRPAR1[6] = {"C_ZUKA_BLK", "C_ZUKA_BLK", "GAINBLK",
                             "GAINBLK",    "GAINBLK",    "GAINBLK"};
int lenRPAR1[6] = {2, 2, 1, 1, 1, 1};

/* Integer parameters */
int32_t IPAR1[9] = {
    69,  1, /* IPARAM[1]: seed, mode */
    123, 1, /* IPARAM[2]: seed, mode */
    1,   1, /* IPARAM[3]: signs */
    1,   1, /* IPARAM[4]: signs */
    1,      /* IPARAM[5] */
};
int NIPAR1 = 5;
int NTOTIPAR1 = 9;
const char* strIPAR1[5] = {"IPARAM[1]", "IPARAM[2]", "IPARAM[3]", "IPARAM[4]", "IPARAM[5]"};
const char* strTyIPAR1[5] = {"C_ZUKA_BLK", "C_ZUKA_BLK", "SUMMATION", "SUMMATION", "EVTGEN_f"};
int lenIPAR1[5] = {2, 2, 2, 2, 1};

/* Events */
int32_t totalnevprt = 0;
int32_t pointi = 0;
// Links the pending events: -1 marks an event that is not pending, 0 the last one in the list, and
// a positive value is the number of the next event.
int32_t evtspt[ROTOR_DRIFT_NEVTS] = {-1};
double tevts[ROTOR_DRIFT_NEVTS] = {0.0};
// Event e owns the entries from ordptr[e - 1] up to, but not including, ordptr[e]; for event 1
// that is 12 - 1 = 11 entries, blocks 0 to 10.
int32_t ordptr[ROTOR_DRIFT_NEVTS + 1] = {1, 12};
int32_t clkptr[ROTOR_DRIFT_NBLK + 1] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};

/* Blocks:  0 o_scope_TEST  1 noiseblk2  2 noiseblk  3 o_mbx_ovrwr_send_FDBK  4 i_mbx_rcvif_PLANT
            5-8 gainblk  9-10 summation  11 EVTGEN_f */
static const int32_t funtyp[ROTOR_DRIFT_NBLK] = {2004, 2004, 2004, 2004, 2004, 4, 4, 4, 4, 4, 4, 0};
// Offset tables with one extra entry: block k owns the range from [k] to [k + 1] - 1, and equal
// neighbours mean none. Here blocks 0, 3 and 4 get one state each, at z[0], z[1] and z[2].
static const int32_t zptr[ROTOR_DRIFT_NBLK + 1] = {0, 1, 1, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3};
static const int32_t inpptr[ROTOR_DRIFT_NBLK + 1] = {0, 2, 3, 4, 5, 5, 6, 7, 8, 9, 11, 13, 13};
// Link numbers count from 0. Block 9, for example, has inpptr 9 and 11, so it reads links 3 and 6,
// which outlnk assigns to blocks 8 and 4.
static const int32_t inplnk[13] = {1, 8, 1, 1, 9, 0, 4, 5, 2, 3, 6, 0, 7};
static const int32_t outptr[ROTOR_DRIFT_NBLK + 1] = {0, 0, 1, 2, 2, 4, 5, 6, 7, 8, 9, 10, 10};
static const int32_t outlnk[10] = {5, 2, 6, 1, 9, 0, 7, 3, 4, 8};
static const int32_t nevout[ROTOR_DRIFT_NBLK] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Element offsets into RPAR1, with -1 for no pointer; block 8 takes element 7, G.Noise.Plant.
static const int32_t rpptr[ROTOR_DRIFT_NBLK] = {-1, 0, 2, -1, -1, 4, 5, 6, 7, -1, -1, -1};
static const int32_t nrpar[ROTOR_DRIFT_NBLK] = {0, 2, 2, 0, 0, 1, 1, 1, 1, 0, 0, 0};
static const int32_t ipptr[ROTOR_DRIFT_NBLK] = {-1, 0, 2, -1, -1, -1, -1, -1, -1, 4, 6, -1};
static const int32_t nipar[ROTOR_DRIFT_NBLK] = {0, 2, 2, 0, 0, 0, 0, 0, 0, 2, 2, 1};

double get_tsamp(void) {
    return 0.1;
}

/* A zero-length request may be answered with null; only a non-empty one can fail. */
#define ALLOC_OR_FAIL(p, n, size) \
    if (((p) = (decltype(p))malloc((size_t)(n) * (size))) == NULL && (n) > 0) return -1
#define CALLOC_OR_FAIL(p, n, size) \
    if (((p) = (decltype(p))calloc((size_t)(n), (size))) == NULL && (n) > 0) return -1

int rotor_drift_init_blk(void) {
    double t = 0.0;
    int kf, i;
    BlockRecord* blk;

    rotor_drift_block_outtb = &z[ROTOR_DRIFT_Z_OUTTB];
    rotor_drift_iwa = (int32_t*)&z[ROTOR_DRIFT_Z_IWA];

    for (kf = 0; kf < ROTOR_DRIFT_NBLK; ++kf) {
        blk = &block_rotor_drift[kf];
        blk->function_type = funtyp[kf];
        blk->state_count = zptr[kf + 1] - zptr[kf];
        blk->real_param_count = nrpar[kf];
        blk->int_param_count = nipar[kf];
        blk->input_count = inpptr[kf + 1] - inpptr[kf];
        blk->output_count = outptr[kf + 1] - outptr[kf];
        blk->event_output_count = nevout[kf];
        blk->reserved_23 = 0;
        blk->reserved_25 = 0;
        blk->reserved_29 = 0;

        // A failed allocation leaves the function before the start pass, so on a first set-up
        // startedblk stays zero and the end pass calls no block.
        ALLOC_OR_FAIL(blk->input_sizes, blk->input_count, sizeof(int32_t));
        ALLOC_OR_FAIL(blk->inputs, blk->input_count, sizeof(double*));
        CALLOC_OR_FAIL(blk->event_outputs, blk->event_output_count, sizeof(double));
        for (i = 0; i < blk->input_count; ++i) {
            // Inputs and outputs point straight into the link buffer, so a value written by one
            // block is seen by its readers without copying; the call order in the schedule must
            // therefore follow the links.
            blk->inputs[i] = &rotor_drift_block_outtb[inplnk[inpptr[kf] + i]];
            blk->input_sizes[i] = 1;
        }

        ALLOC_OR_FAIL(blk->output_sizes, blk->output_count, sizeof(int32_t));
        ALLOC_OR_FAIL(blk->outputs, blk->output_count, sizeof(double*));
        for (i = 0; i < blk->output_count; ++i) {
            blk->outputs[i] = &rotor_drift_block_outtb[outlnk[outptr[kf] + i]];
            blk->output_sizes[i] = 1;
        }

        blk->state = &z[ROTOR_DRIFT_Z_STATES + zptr[kf]];
        // The record points into the live table, so a changed element is visible through it
        // without rebuilding the record.
        if (rpptr[kf] >= 0) blk->real_params = &RPAR1[rpptr[kf]];
        if (ipptr[kf] >= 0) blk->int_params = &IPAR1[ipptr[kf]];
        // The slot itself is a double in z, reused to hold one pointer.
        blk->work = (void**)&z[ROTOR_DRIFT_Z_WORK + kf];
    }

    // The start pass calls blocks through their records, so it has to wait until the loop has
    // filled them all.
    rotor_drift_init(block_rotor_drift, z, &t);
    return 0;
}

}  // extern "C"
