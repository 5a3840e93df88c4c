#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and runs the installed tools
# from there, without the build or source tree: orvactl must find the
# installed library through its run path, orva-sim its fakes. Runs inside the
# network lab with two hosts: orva-sim plays station 33 on host 1.
set -euo pipefail
build=$1
work=$(mktemp -d)
sim=
cleanup() {
  if [[ -n $sim ]]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin=$work/prefix/bin
readelf -d "$bin/orvactl" | grep -q 'RUNPATH.*\$ORIGIN/\.\./lib' ||
  { echo "installed orvactl has no run path to ../lib" >&2; exit 1; }
cd "$work"
env -u LD_LIBRARY_PATH "$bin/orvactl" --help >/dev/null
env -u LD_LIBRARY_PATH "$work/prefix/sbin/orvad" --version >/dev/null ||
  { echo "installed orvad does not start" >&2; exit 1; }
env -u LD_LIBRARY_PATH "$work/prefix/sbin/orvad" --check-config \
  --config "$work/prefix/share/doc/orvasdk/examples/site.toml" >/dev/null ||
  { echo "installed orvad does not take the installed example site" >&2; exit 1; }
[[ -f $work/prefix/lib/systemd/system/orvad.service && -f $work/prefix/share/man/man8/orvad.8.gz ]] ||
  { echo "orvad's unit or man page is not installed" >&2; exit 1; }

echo "device 33 zod3 $ORVA_LAB_IP_1 version=installed-sim" >site.conf
env -u ORVA_FAKES ip netns exec "$ORVA_LAB_NS_1" env ORVA_LAB_NS="$ORVA_LAB_NS_1" \
  "$bin/orva-sim" --config site.conf --local-only --record audio --duration 30 >sim.log 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q "orva-sim ready" sim.log && break; sleep 0.05; done
grep -q "orva-sim ready" sim.log || { cat sim.log >&2; exit 1; }
out=$(env -u LD_LIBRARY_PATH "$bin/orvactl" --config site.conf version 33)
[[ $out == *installed-sim* ]] || { echo "unexpected: $out" >&2; exit 1; }
"$bin/orva-sim" --config site.conf inject 33 fault 2 >/dev/null
echo "installed orvactl and orva-sim work: $out"
