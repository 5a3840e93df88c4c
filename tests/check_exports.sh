#!/usr/bin/env bash
# Every export of the public interface is in the shared object's dynamic
# symbol table, and nothing else named Orva_ is; every export carries the
# version node ORVASDK_1.0, and the library's internals stay local.
set -euo pipefail
lib=$1
header=$2
want=$(grep -o 'ORVA_EXPORT [a-z ]*Orva_[A-Za-z]*' "$header" | grep -o 'Orva_[A-Za-z]*' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sed 's/@.*//' | grep '^Orva_' | sort -u)
if [ "$want" != "$have" ]; then
  diff <(echo "$want") <(echo "$have") || true
  echo "exports differ from the header" >&2
  exit 1
fi
echo "$(echo "$want" | wc -l) exports present"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = liborvasdk.so.1 ] || { echo "SONAME is $soname" >&2; exit 1; }

# Each defined symbol but the version node itself is NAME@@ORVASDK_1.0.
unversioned=$(nm -D --defined-only "$lib" | awk '$2 != "A" && $3 !~ /@@ORVASDK_1\.0$/ {print $3}')
if [ -n "$unversioned" ]; then
  echo "exports outside ORVASDK_1.0:" >&2
  echo "$unversioned" >&2
  exit 1
fi

# Template instances of the standard library, the global application
# object and the kit's and protocol's free helpers are not part of the
# interface.
leaked=$(nm -DC --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; print }' | sed 's/^ *//' |
  grep -E '^(std::|typeinfo (name )?for std::|vtable for std::|g_app|ConvertIPToDWORD|createThread|EncodeCmdPacket|ReportAllStations|MultiCastSleep)' || true)
if [ -n "$leaked" ]; then
  echo "internal symbols exported:" >&2
  echo "$leaked" >&2
  exit 1
fi
# The classes and the codec and filter functions stay exported.
demangled=$(nm -DC --defined-only "$lib")
for name in 'CZRUDP::OpenSocket(int)@@ORVASDK_1.0' 'vtable for CPlayer@@ORVASDK_1.0' \
            'adpcm_coder(short*, char*, int, adpcm_state*, int)@@ORVASDK_1.0' \
            'fa_resample_filter_init(int, int, float, int, int)@@ORVASDK_1.0'; do
  grep -qF " $name" <<<"$demangled" || { echo "$name is not exported" >&2; exit 1; }
done
echo "$(nm -D --defined-only "$lib" | grep -c '@@ORVASDK_1.0') symbols in ORVASDK_1.0"
