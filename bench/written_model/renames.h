// The rotor_drift model code as it was written by hand before it was generated, kept as the
// baseline of the generated step. Its globals and entries take other names, so that both models
// live in one benchmark program; the block functions and devices they call are shared.
#pragma once
#define z written_z
#define rotor_drift_block_outtb written_rotor_drift_block_outtb
#define rotor_drift_iwa written_rotor_drift_iwa
#define block_rotor_drift written_block_rotor_drift
#define startedblk written_startedblk
#define RPAR1 written_RPAR1
#define NRPAR1 written_NRPAR1
#define NTOTRPAR1 written_NTOTRPAR1
#define strRPAR1 written_strRPAR1
#define strTyRPAR1 written_strTyRPAR1
#define lenRPAR1 written_lenRPAR1
#define IPAR1 written_IPAR1
#define NIPAR1 written_NIPAR1
#define NTOTIPAR1 written_NTOTIPAR1
#define strIPAR1 written_strIPAR1
#define strTyIPAR1 written_strTyIPAR1
#define lenIPAR1 written_lenIPAR1
#define totalnevprt written_totalnevprt
#define pointi written_pointi
#define evtspt written_evtspt
#define tevts written_tevts
#define ordptr written_ordptr
#define clkptr written_clkptr
#define get_tsamp written_get_tsamp
#define rotor_drift_init_blk written_rotor_drift_init_blk
#define rotor_drift_rt_exec written_rotor_drift_rt_exec
#define rotor_drift_end written_rotor_drift_end
#define rotor_drift_init written_rotor_drift_init
#define rotor_drift_outtb written_rotor_drift_outtb
#define rotor_drift_initi written_rotor_drift_initi
#define rotor_drift_endi written_rotor_drift_endi
#define rotor_driftmain1 written_rotor_driftmain1
#define rotor_driftmain2 written_rotor_driftmain2
#define rotor_driftddoit1 written_rotor_driftddoit1
#define rotor_driftedoit1 written_rotor_driftedoit1
#define rotor_driftddoit2 written_rotor_driftddoit2
#define set_nevprt written_set_nevprt
#define rotor_drift_putevs written_rotor_drift_putevs
