#!/bin/sh
# A block-function set's relocatable object defines exactly the functions of its set and needs
# nothing from outside but what the set is allowed to call (sanitizer hooks aside).
# usage: check_symbols.sh NM OBJECT "DEFINED..." "ALLOWED..."
set -eu
nm_tool=$1
object=$2
expected="$(echo $3 | tr ' ' '\n' | sort | tr '\n' ' ')"
allowed=" $4 "

# A 32-bit x86 object carries the compiler's position-independence helpers as well.
defined=$("$nm_tool" -g --defined-only "$object" | awk '{print $3}' | grep -v '^__x86\.get_pc_thunk\.' |
    sort | tr '\n' ' ')
if [ "$defined" != "$expected" ]; then
    echo "defined: $defined"
    echo "expected: $expected"
    exit 1
fi

status=0
for sym in $("$nm_tool" -u "$object" | awk '{print $2}'); do
    case "$sym" in
        __asan_* | __ubsan_* | __sanitizer_* | _GLOBAL_OFFSET_TABLE_) continue ;;
    esac
    case "$allowed" in
        *" $sym "*) ;;
        *) echo "unexpected outside need: $sym"; status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "$(basename "$object"): $(echo $expected | wc -w) functions defined, outside needs as expected"
exit $status
