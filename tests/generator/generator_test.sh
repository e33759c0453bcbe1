#!/usr/bin/env bash
# generator_test.sh DIALOSGEN CASES WORK MODELS
# Each bad/*.yaml begins with "# expect: LINE: TEXT": dialosgen must refuse it with exit status
# 1, a message that begins with "FILE:LINE: " and holds TEXT, and write nothing into its output
# folder. Each good/*.yaml must generate. The repository's model descriptions must check.
set -u
gen=$1 cases=$2 work=$3 models=$4
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
rm -rf "$work" && mkdir -p "$work"

for desc in "$cases"/bad/*.yaml; do
    name=$(basename "$desc" .yaml)
    expect=$(sed -n '1s/^# expect: //p' "$desc")
    [ -n "$expect" ] || { fail "$name: no '# expect:' line"; continue; }
    line=${expect%%: *}
    text=${expect#*: }
    out="$work/$name"
    mkdir -p "$out" && echo keep > "$out/earlier.txt"
    "$gen" "$desc" "$out" > "$work/$name.stdout" 2> "$work/$name.stderr"
    status=$?
    first=$(head -n 1 "$work/$name.stderr")
    [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
    [[ "$first" == "$desc:$line: "* ]] || fail "$name: message does not begin with $desc:$line: : $first"
    grep -qF -- "$text" "$work/$name.stderr" || fail "$name: message lacks '$text': $(cat "$work/$name.stderr")"
    [ ! -s "$work/$name.stdout" ] || fail "$name: printed on standard output"
    [ "$(ls "$out")" = "earlier.txt" ] || fail "$name: wrote into its output folder: $(ls "$out")"
    "$gen" --check "$desc" > /dev/null 2>&1 && fail "$name: --check took it"
done

# A loop closed through a unit delay generates, with the delay's initial state in the storage,
# and generating twice gives the same files.
out="$work/good"
if "$gen" "$cases/good/delay_loop.yaml" "$out/a" && "$gen" "$cases/good/delay_loop.yaml" "$out/b"; then
    diff -r "$out/a" "$out/b" > /dev/null || fail "delay_loop: two runs differ"
    h="$out/a/delay_loop.h"
    grep -q '^#define DELAY_LOOP_Z_X 1$' "$h" || fail "delay_loop: no DELAY_LOOP_Z_X 1 in $h"
    grep -q '^#define DELAY_LOOP_NZ 13$' "$h" || fail "delay_loop: storage is not 3 states + 3 links + 2 + 5 blocks"
    grep -q '^double z\[DELAY_LOOP_NZ\] = {0.0, 0.5, 0.0};' "$out/a/delay_loop_data.cpp" ||
        fail "delay_loop: the delay's initial state is not in the storage"
    # The step computes the sum before the scope and after the delay: delay (2), then the
    # summation (1); the receive (0) and the delay are ready first.
    order=$(grep -o '[a-z_0-9]*(&block_delay_loop\[[0-9]*\], FLAG_OUTPUTS)' "$out/a/delay_loop_sched.cpp" |
        sed 's/.*\[\([0-9]*\)\].*/\1/' | tr '\n' ' ')
    [ "$order" = "0 2 1 " ] || fail "delay_loop: output order '$order', not '0 2 1 '"
    grep -q 'void o_scope_X(BlockRecord\* block, int flag)' "$out/a/delay_loop_devices.cpp" ||
        fail "delay_loop: no scope wrapper"
    grep -q 'inp_mbx_receive_if_init(1, "IN", "0")' "$out/a/delay_loop_devices.cpp" ||
        fail "delay_loop: no mailbox wrapper"
    # The scope's channels are named after the signals wired to them, with their units.
    grep -q '{"X", 0, "x", ""},' "$out/a/delay_loop_table.cpp" &&
        grep -q '{"X", 1, "u", "m/s"},' "$out/a/delay_loop_table.cpp" ||
        fail "delay_loop: channel names"
else
    fail "delay_loop: did not generate"
fi

for desc in "$models"/*.yaml; do
    "$gen" --check "$desc" > /dev/null || fail "$(basename "$desc") does not check"
done

"$gen" > /dev/null 2>&1; [ $? -eq 2 ] || fail "no arguments: exit status is not 2"
"$gen" "$cases/nothing.yaml" "$work/none" 2> "$work/none.stderr"
[ $? -eq 1 ] && grep -q "nothing.yaml: cannot read it" "$work/none.stderr" || fail "a missing file"

[ "$failed" -eq 0 ] && echo "generator_test: all cases passed"
exit "$failed"
