#!/usr/bin/env bash
# Packs the uPlot version kept in third_party/uplot from the npm registry again, checks the
# package's integrity against the one recorded there and that the kept files are the
# package's own, byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=third_party/uplot
version=$(sed -n 's/^# uPlot //p' "$dir/README.md")
integrity=$(grep -o 'sha512-[A-Za-z0-9+/=]*' "$dir/README.md")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "uplot@$version" >/dev/null)
packed=$(printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$work/uplot-$version.tgz" | base64 -w0)")
[ "$packed" = "$integrity" ] || { echo "check-uplot: integrity $packed, not $integrity" >&2; exit 1; }
tar -xzf "$work/uplot-$version.tgz" -C "$work"
cmp "$work/package/LICENSE" "$dir/LICENSE"
cmp "$work/package/dist/uPlot.iife.min.js" "$dir/uPlot.iife.min.js"
cmp "$work/package/dist/uPlot.min.css" "$dir/uPlot.min.css"
echo "check-uplot: uplot@$version as packed"
