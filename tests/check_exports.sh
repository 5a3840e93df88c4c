#!/usr/bin/env bash
# Every export of the public interface is in the shared object's dynamic
# symbol table, and nothing else named Orva_ is.
set -euo pipefail
lib=$1
header=$2
want=$(grep -o 'ORVA_EXPORT [a-z ]*Orva_[A-Za-z]*' "$header" | grep -o 'Orva_[A-Za-z]*' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | grep '^Orva_' | sort -u)
if [ "$want" != "$have" ]; then
  diff <(echo "$want") <(echo "$have") || true
  echo "exports differ from the header" >&2
  exit 1
fi
echo "$(echo "$want" | wc -l) exports present"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = liborvasdk.so.1 ] || { echo "SONAME is $soname" >&2; exit 1; }
