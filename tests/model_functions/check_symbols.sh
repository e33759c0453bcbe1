#!/bin/sh
# The relocatable object rotor_driftc.o defines exactly the seven block functions of its set and
# needs nothing from outside but the model time, the device operations and the C library's random
# and math functions (sanitizer hooks aside).
# usage: check_symbols.sh NM OBJECT
set -eu
nm_tool=$1
object=$2

defined=$("$nm_tool" -g --defined-only "$object" | awk '{print $3}' | sort | tr '\n' ' ')
expected="i_mbx_rcvif_PLANT noiseblk noiseblk2 noiseblkv_c noiseblkv_c2 o_mbx_ovrwr_send_FDBK o_scope_TEST "
if [ "$defined" != "$expected" ]; then
    echo "defined: $defined"
    echo "expected: $expected"
    exit 1
fi

allowed=" get_dialos_time rand srand log sqrt sin cos"
allowed="$allowed out_zuka_scope_init out_zuka_scope_output out_zuka_scope_end"
allowed="$allowed out_mbx_ovrwr_send_init out_mbx_ovrwr_send_output out_mbx_ovrwr_send_end"
allowed="$allowed inp_mbx_receive_if_init inp_mbx_receive_if_input inp_mbx_receive_if_end "
status=0
for sym in $("$nm_tool" -u "$object" | awk '{print $2}'); do
    case "$sym" in
        __asan_* | __ubsan_* | __sanitizer_*) continue ;;
    esac
    case "$allowed" in
        *" $sym "*) ;;
        *) echo "unexpected outside need: $sym"; status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "rotor_driftc.o: 7 functions defined, outside needs as expected"
exit $status
