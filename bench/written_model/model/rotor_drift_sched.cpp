// rotor_drift as written by hand before it was generated (see renames.h): its schedule.
// Event 1 (the event generator, block 11) fires at every step and activates blocks 0 to 10.
#include "blocks/math/math_blocks.h"
#include "model/rotor_drift.h"
#include "model_functions/rotor_driftc.h"
#include "runtime/model_table.h"

extern "C" {

// Relies on rotor_drift_init_blk having set the link buffer and event area pointers, since it
// passes those globals on and ignores its record argument.
int rotor_drift_init(BlockRecord*, double*, double* t) {
    rotor_drift_initi(t, rotor_drift_block_outtb, rotor_drift_iwa);
    rotor_drift_outtb(block_rotor_drift, z, t);
    return 0;
}

// Computes nothing: until the first output pass the links keep what storage and the start calls
// left in them.
int rotor_drift_outtb(BlockRecord*, double*, double*) {
    return 0;
}

// The order matters: set_nevprt names the event that the output pass takes up, and the output pass
// leaves both the link values and the list of handled events that the update pass reads. Without a
// number of at least 1, the output pass would index tevts at -1.
int rotor_drift_rt_exec(BlockRecord* blk, double* z, double* t) {
    set_nevprt(1);
    rotor_driftmain1(blk, z, t);
    rotor_driftmain2(blk, z, t);
    return 0;
}

int rotor_drift_end(BlockRecord*, double* z, double* t) {
    rotor_drift_endi(t, &z[ROTOR_DRIFT_Z_OUTTB], (int32_t*)&z[ROTOR_DRIFT_Z_IWA]);
    return 0;
}

// Takes an event number counted from 1; the next output pass makes it the head of the event list,
// replacing whatever pointi held.
void set_nevprt(int nevprt) {
    totalnevprt = nevprt;
}

/* Start pass */
int rotor_drift_initi(double*, double*, int32_t*) {
    // The flag is raised before the call, so the end pass also reaches a block whose start call
    // did not succeed. Block results are not examined here. Activation is 0 because no event
    // triggers a start or end call. Block 11 gets no call in any pass: its event is supplied by
    // set_nevprt.
    startedblk[0] = 1;
    block_rotor_drift[0].activation = 0;
    o_scope_TEST(&block_rotor_drift[0], FLAG_START);
    startedblk[1] = 1;
    block_rotor_drift[1].activation = 0;
    noiseblk2(&block_rotor_drift[1], FLAG_START);
    startedblk[2] = 1;
    block_rotor_drift[2].activation = 0;
    noiseblk(&block_rotor_drift[2], FLAG_START);
    startedblk[3] = 1;
    block_rotor_drift[3].activation = 0;
    o_mbx_ovrwr_send_FDBK(&block_rotor_drift[3], FLAG_START);
    startedblk[4] = 1;
    block_rotor_drift[4].activation = 0;
    i_mbx_rcvif_PLANT(&block_rotor_drift[4], FLAG_START);
    startedblk[5] = 1;
    block_rotor_drift[5].activation = 0;
    gainblk(&block_rotor_drift[5], FLAG_START);
    startedblk[6] = 1;
    block_rotor_drift[6].activation = 0;
    gainblk(&block_rotor_drift[6], FLAG_START);
    startedblk[7] = 1;
    block_rotor_drift[7].activation = 0;
    gainblk(&block_rotor_drift[7], FLAG_START);
    startedblk[8] = 1;
    block_rotor_drift[8].activation = 0;
    gainblk(&block_rotor_drift[8], FLAG_START);
    startedblk[9] = 1;
    block_rotor_drift[9].activation = 0;
    summation(&block_rotor_drift[9], FLAG_START);
    startedblk[10] = 1;
    block_rotor_drift[10].activation = 0;
    summation(&block_rotor_drift[10], FLAG_START);
    return 0;
}

/* End pass: only blocks whose start call was made, so that a set-up that stopped on a failed
   allocation never hands a block the records it did not get. */
int rotor_drift_endi(double*, double*, int32_t*) {
    // The flags are not cleared afterwards, so a second end pass would call every started block
    // again.
    if (startedblk[0]) {
        block_rotor_drift[0].activation = 0;
        o_scope_TEST(&block_rotor_drift[0], FLAG_END);
    }
    if (startedblk[1]) {
        block_rotor_drift[1].activation = 0;
        noiseblk2(&block_rotor_drift[1], FLAG_END);
    }
    if (startedblk[2]) {
        block_rotor_drift[2].activation = 0;
        noiseblk(&block_rotor_drift[2], FLAG_END);
    }
    if (startedblk[3]) {
        block_rotor_drift[3].activation = 0;
        o_mbx_ovrwr_send_FDBK(&block_rotor_drift[3], FLAG_END);
    }
    if (startedblk[4]) {
        block_rotor_drift[4].activation = 0;
        i_mbx_rcvif_PLANT(&block_rotor_drift[4], FLAG_END);
    }
    if (startedblk[5]) {
        block_rotor_drift[5].activation = 0;
        gainblk(&block_rotor_drift[5], FLAG_END);
    }
    if (startedblk[6]) {
        block_rotor_drift[6].activation = 0;
        gainblk(&block_rotor_drift[6], FLAG_END);
    }
    if (startedblk[7]) {
        block_rotor_drift[7].activation = 0;
        gainblk(&block_rotor_drift[7], FLAG_END);
    }
    if (startedblk[8]) {
        block_rotor_drift[8].activation = 0;
        gainblk(&block_rotor_drift[8], FLAG_END);
    }
    if (startedblk[9]) {
        block_rotor_drift[9].activation = 0;
        summation(&block_rotor_drift[9], FLAG_END);
    }
    if (startedblk[10]) {
        block_rotor_drift[10].activation = 0;
        summation(&block_rotor_drift[10], FLAG_END);
    }
    return 0;
}

int rotor_driftmain1(BlockRecord*, double* z, double* t) {
    rotor_driftddoit1(z, t, &z[ROTOR_DRIFT_Z_OUTTB], (int32_t*)&z[ROTOR_DRIFT_Z_IWA]);
    return 0;
}

int rotor_driftmain2(BlockRecord*, double* z, double* t) {
    rotor_driftddoit2(z, t, &z[ROTOR_DRIFT_Z_OUTTB], (int32_t*)&z[ROTOR_DRIFT_Z_IWA]);
    return 0;
}

/* Output part of a step */
int rotor_driftddoit1(double*, double* t, double* outtb, int32_t* iwa) {
    int32_t kiwa = 0;
    // Puts the event number from set_nevprt at the head of the list; the 1-based number becomes
    // index 0 in tevts for event 1.
    pointi = totalnevprt;
    tevts[pointi - 1] = *t;
    rotor_driftedoit1(t, outtb, iwa, &kiwa);
    // The count sits just behind the event numbers. After a normal step iwa[0] is 1, the event,
    // and iwa[1] is 1, the count, which is how the update pass knows what to run.
    iwa[ROTOR_DRIFT_NEVTS] = kiwa;
    return 0;
}

// Handles only the event at the head of the list: it unlinks the event, records it for the update
// pass and calls the output functions of its blocks.
int rotor_driftedoit1(double*, double*, int32_t* iwa, int32_t* kiwa) {
    int32_t kever = pointi;
    // The successor has to be read before the entry is reset to -1, or the rest of the list would
    // be lost.
    pointi = evtspt[kever - 1];
    evtspt[kever - 1] = -1;
    // An event with an empty block range is not recorded, so the update pass skips it as well. For
    // event 1 the bounds are 12 and 1, so it goes on.
    if (ordptr[kever] == ordptr[kever - 1]) return 0;
    ++*kiwa;
    iwa[*kiwa - 1] = kever;
    if (kever == 1) {
        // Sources run first, then each block after the writers of its inputs; a block moved ahead
        // of its writer would use the previous step's value. Blocks 0 and 3 are absent because
        // they have no outputs and act only in the update pass.
        block_rotor_drift[2].activation = 1;
        noiseblk(&block_rotor_drift[2], FLAG_OUTPUTS);
        block_rotor_drift[4].activation = 1;
        i_mbx_rcvif_PLANT(&block_rotor_drift[4], FLAG_OUTPUTS);
        block_rotor_drift[1].activation = 1;
        noiseblk2(&block_rotor_drift[1], FLAG_OUTPUTS);
        block_rotor_drift[8].activation = 1;
        gainblk(&block_rotor_drift[8], FLAG_OUTPUTS);
        block_rotor_drift[7].activation = 1;
        gainblk(&block_rotor_drift[7], FLAG_OUTPUTS);
        // Needs link 3 from gain block 8 and link 6 from mailbox block 4. Its sum goes to link 4,
        // which block 6 scales into link 0 for blocks 5 and 10.
        block_rotor_drift[9].activation = 3;
        summation(&block_rotor_drift[9], FLAG_OUTPUTS);
        block_rotor_drift[6].activation = 1;
        gainblk(&block_rotor_drift[6], FLAG_OUTPUTS);
        // Writes link 9, the feedback value that block 3 reads in the update pass.
        block_rotor_drift[5].activation = 1;
        gainblk(&block_rotor_drift[5], FLAG_OUTPUTS);
        // Comes last because it combines link 0 from block 6 with link 7 from block 7; the result,
        // link 8, is the second scope input.
        block_rotor_drift[10].activation = 3;
        summation(&block_rotor_drift[10], FLAG_OUTPUTS);
    }
    return 0;
}

/* A block takes part in the update pass when it owns state or has something in its work slot. */
#define HAS_UPDATE(k)                                                               \
    (block_rotor_drift[k].state_count + block_rotor_drift[k].aux_state_count > 0 || \
     *block_rotor_drift[k].work != NULL)

/* Update part of a step */
int rotor_driftddoit2(double*, double*, double*, int32_t* iwa) {
    int32_t kiwa;
    // Runs once per event recorded by the output pass; with a count of 0 no block is updated.
    for (kiwa = 0; kiwa < iwa[ROTOR_DRIFT_NEVTS]; ++kiwa) {
        if (iwa[kiwa] == 1) {
            // The noise, gain and summation blocks are given no state at set-up, so the check
            // normally passes for them only if their work slot is filled. It is evaluated at every
            // step, so a slot filled later counts from then on.
            if (HAS_UPDATE(2)) {
                block_rotor_drift[2].activation = 1;
                noiseblk(&block_rotor_drift[2], FLAG_UPDATE);
            }
            // Set-up gives this block one state, z[2], which is enough to pass the check even with
            // an empty work slot.
            if (HAS_UPDATE(4)) {
                block_rotor_drift[4].activation = 1;
                i_mbx_rcvif_PLANT(&block_rotor_drift[4], FLAG_UPDATE);
            }
            if (HAS_UPDATE(1)) {
                block_rotor_drift[1].activation = 1;
                noiseblk2(&block_rotor_drift[1], FLAG_UPDATE);
            }
            if (HAS_UPDATE(8)) {
                block_rotor_drift[8].activation = 1;
                gainblk(&block_rotor_drift[8], FLAG_UPDATE);
            }
            if (HAS_UPDATE(7)) {
                block_rotor_drift[7].activation = 1;
                gainblk(&block_rotor_drift[7], FLAG_UPDATE);
            }
            if (HAS_UPDATE(9)) {
                block_rotor_drift[9].activation = 3;
                summation(&block_rotor_drift[9], FLAG_UPDATE);
            }
            if (HAS_UPDATE(6)) {
                block_rotor_drift[6].activation = 1;
                gainblk(&block_rotor_drift[6], FLAG_UPDATE);
            }
            if (HAS_UPDATE(5)) {
                block_rotor_drift[5].activation = 1;
                gainblk(&block_rotor_drift[5], FLAG_UPDATE);
            }
            if (HAS_UPDATE(10)) {
                block_rotor_drift[10].activation = 3;
                summation(&block_rotor_drift[10], FLAG_UPDATE);
            }
            // The two sinks follow the other blocks. This one reads links 1 and 8, both written in
            // this step's output pass, so the sample belongs to the current step.
            if (HAS_UPDATE(0)) {
                block_rotor_drift[0].activation = 1;
                o_scope_TEST(&block_rotor_drift[0], FLAG_UPDATE);
            }
            // Reads link 9, computed by gain block 5 in the output pass.
            if (HAS_UPDATE(3)) {
                block_rotor_drift[3].activation = 1;
                o_mbx_ovrwr_send_FDBK(&block_rotor_drift[3], FLAG_UPDATE);
            }
        }
    }
    return 0;
}

/* Schedules event *evtnb at time *t; *ierr is 1 when it is already pending. */
void rotor_drift_putevs(double* t, int32_t* evtnb, int32_t* ierr) {
    *ierr = 0;
    // A pending event keeps its earlier time; the request is refused and the list stays as it was.
    if (evtspt[*evtnb - 1] != -1) {
        *ierr = 1;
        return;
    }
    // Marks the event as pending and last in the list. From the initial state, scheduling event 1
    // sets evtspt[0] to 0 and pointi to 1, so a second request before the next step gets *ierr =
    // 1.
    evtspt[*evtnb - 1] = 0;
    tevts[*evtnb - 1] = *t;
    if (pointi == 0) {
        pointi = *evtnb;
        return;
    }
    // The new event goes in front of the old head without comparing times, so the list order is
    // not a time order.
    evtspt[*evtnb - 1] = pointi;
    pointi = *evtnb;
}

}  // extern "C"
