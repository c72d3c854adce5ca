#!/usr/bin/env bash
# Installs the npm package @mapbox/mvt-fixtures (vector tiles, valid and invalid) into the
# folder given, for the vector-tile decoder's outside check. Without npm or the network the
# test skips with a message; this script then only warns.
set -uo pipefail
dest=${1:?usage: install_mvt_fixtures.sh <folder>}
version=4.0.0
if [ -f "$dest/node_modules/@mapbox/mvt-fixtures/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dest/node_modules/@mapbox/mvt-fixtures/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "mvt-fixtures: npm not found; the decoder's fixture test will skip" >&2
  exit 0
fi
mkdir -p "$dest"
if ! npm install --prefix "$dest" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts \
     "@mapbox/mvt-fixtures@$version" >"$dest/npm.log" 2>&1; then
  echo "mvt-fixtures: npm install failed (see $dest/npm.log); the decoder's fixture test will skip" >&2
fi
exit 0
