#!/usr/bin/env bash
# bench/summary.awk over three runs of ratio lines: goals as ceilings and floors, figures without
# a goal, placements side by side judged in the better one, and the figures that move between runs
# with their causes.
set -euo pipefail
awk_file=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # expect WHAT OUTPUT LINE-PATTERN
    if ! grep -qE -- "$3" <<<"$2"; then
        echo "FAILED: $1: no line matches '$3' in:"
        echo "$2"
        failures=$((failures + 1))
    fi
}
# run 1, 2, 3
printf '%s\n' 'ratio rpc@1cpu 0.90 goal 1.5 min 0.8 max 1.0' 'ratio rpc@2cpu 2.00 goal 1.5' \
    'ratio lossless 1000 goal >=1000' 'ratio handover 74 goal info' 'ratio steady 1.00 goal 1.2' \
    'ratio jumpy 1.00 goal 2' 'ratio fast 1500 goal >=1000' >"$dir/ratios-01.txt"
printf '%s\n' 'ratio rpc@1cpu 0.95 goal 1.5' 'ratio rpc@2cpu 2.10 goal 1.5' \
    'ratio lossless 500 goal >=1000' 'ratio handover 80 goal info' 'ratio steady 1.10 goal 1.2' \
    'ratio jumpy 1.30 goal 2' 'ratio fast 1600 goal >=1000' >"$dir/ratios-02.txt"
printf '%s\n' 'ratio rpc@1cpu 1.00 goal 1.5 min 0.9 max 1.1' 'ratio rpc@2cpu 2.00 goal 1.5' \
    'ratio lossless 2000 goal >=1000' 'ratio handover 70 goal info' 'ratio steady 1.05 goal 1.2' \
    'ratio jumpy 1.00 goal 2' 'ratio fast 1550 goal >=1000' >"$dir/ratios-03.txt"
summary=$(awk -f "$awk_file" -v mode=summary "$dir"/ratios-*.txt)
expect "a ceiling met" "$summary" '^rpc@1cpu +0.90 +0.95 +1.00 +0.95 +5% +1.5 +yes$'
expect "a ceiling missed" "$summary" '^rpc@2cpu .* 2 +5% +1.5 +NO$'
expect "a floor met at its median" "$summary" '^lossless +1000 +500 +2000 +1000 +100% +>=1000 +yes +moves$'
expect "a floor met above it" "$summary" '^fast .* 1550 +3% +>=1000 +yes$'
expect "no goal" "$summary" '^handover .* 74 .* info +-$'
expect "within 15 % holds still" "$summary" '^steady .* 1.05 +5% +1.2 +yes$'
expect "beyond 15 % moves" "$summary" '^jumpy .* 30% +2 +yes +moves$'
report=$(awk -f "$awk_file" -v mode=report "$dir"/ratios-*.txt)
expect "every figure with its runs" "$report" '^\| rpc@1cpu \| 1.5 \| 0.95 \| yes \| 0.90 \| 0.95 \| 1.00 \| 5 % \| 0.9-1.1 \|$'
expect "placements side by side, met in the better" "$report" '^\| rpc \| 1.5 \| 0.95 \| 2 \| yes \|$'
expect "a figure of one placement is no row of the placements" "$report" '^\| jumpy \| 2 \| 1 \| yes \|'
if grep -qE '^\| (steady|lossless) \| [^|]+ \| [0-9.]+ \| [0-9.-]+ \| (yes|NO) \|$' <<<"$report"; then
    echo "FAILED: a figure without placements is listed among the placements"
    failures=$((failures + 1))
fi
# The moving figures, each with its known cause (named without its placement) or none known.
printf '%s\n' '# a comment' 'jumpy: the host wakes it late' 'steady: never moves' >"$dir/why.txt"
why=$(awk -f "$awk_file" -v mode=summary -v why="$dir/why.txt" "$dir"/ratios-*.txt)
expect "a moving figure with its cause" "$why" '^  jumpy \(30 %\): the host wakes it late$'
expect "a moving figure without one" "$why" '^  lossless \(100 %\): no cause known'
if grep -q '^  steady' <<<"$why"; then
    echo "FAILED: a figure that holds still is listed as moving"
    failures=$((failures + 1))
fi
report=$(awk -f "$awk_file" -v mode=report -v why="$dir/why.txt" "$dir"/ratios-*.txt)
expect "the report's list of moving figures" "$report" '^- jumpy \(30 % from the median\): the host wakes it late$'
# A single run: the lines as they came, nothing moves.
one=$(awk -f "$awk_file" -v mode=summary -v why="$dir/why.txt" "$dir/ratios-02.txt")
expect "one run, a floor missed" "$one" '^lossless +500 +500 +0% +>=1000 +NO$'
if grep -q 'move more than' <<<"$one"; then
    echo "FAILED: one run lists moving figures"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "bench summary: all cases hold"
exit "$failures"
