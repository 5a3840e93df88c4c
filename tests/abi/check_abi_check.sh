#!/usr/bin/env bash
# scripts/abi-check against versions of a small fixture library: a changed
# struct and a removed export break the ABI, a const added to what a C
# parameter points to and an added export do not, and a break passes only
# with a new SONAME major number.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/abi-check
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # NAME SONAME [DEFINES...]
  local name=$1 soname=$2
  shift 2
  "$cc" -g -O1 -shared -fPIC "$@" -Wl,-soname,"$soname" -o "$work/$name.so" "$here/fixture.c"
}
build base libfixture.so.1
abidw --no-corpus-path "$work/base.so" >"$work/base.abi"

fail=0
# name soname defines expected-status
while read -r name soname defines expect; do
  build "$name" "$soname" ${defines//,/ }
  status=0
  "$check" "$work/$name.so" "$work/base.abi" >"$work/$name.out" 2>&1 || status=$?
  if [ "$status" -ne "$expect" ]; then
    echo "FAIL $name: status $status, expected $expect"
    cat "$work/$name.out"
    fail=1
  else
    echo "ok   $name: status $status"
  fi
done <<'CASES'
same            libfixture.so.1  -DNONE                         0
const_input     libfixture.so.1  -DCONST_INPUT                  0
added_export    libfixture.so.1  -DADDED_EXPORT                 0
changed_struct  libfixture.so.1  -DCHANGED_STRUCT               1
removed_export  libfixture.so.1  -DREMOVED_EXPORT               1
both_breaks     libfixture.so.1  -DCHANGED_STRUCT,-DCONST_INPUT 1
new_major       libfixture.so.2  -DREMOVED_EXPORT               0
other_library   libother.so.1    -DNONE                         2
CASES

# --update rewrites the baseline only when the check passes.
cp "$work/base.abi" "$work/kept.abi"
if "$check" --update "$work/removed_export.so" "$work/kept.abi" >/dev/null 2>&1; then
  echo "FAIL --update accepted a break"; fail=1
fi
cmp -s "$work/base.abi" "$work/kept.abi" || { echo "FAIL --update rewrote the baseline after a break"; fail=1; }
"$check" --update "$work/added_export.so" "$work/kept.abi" >/dev/null
grep -q "name='added'" "$work/kept.abi" || { echo "FAIL --update did not write the new baseline"; fail=1; }
exit $fail
