#!/usr/bin/env bash
# Installs the npm package gltf-validator (the glTF 2.0 reference validator, as a library)
# into the folder given, for the check of the compiled-in models. Without npm or the
# network the check skips with a message; this script then only warns.
set -uo pipefail
dest=${1:?usage: install_gltf_validator.sh <folder>}
version=2.0.0-dev.3.10
if [ -f "$dest/node_modules/gltf-validator/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dest/node_modules/gltf-validator/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "gltf-validator: npm not found; the model check will skip" >&2
  exit 0
fi
mkdir -p "$dest"
if ! npm install --prefix "$dest" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts \
     "gltf-validator@$version" >"$dest/npm.log" 2>&1; then
  echo "gltf-validator: npm install failed (see $dest/npm.log); the model check will skip" >&2
fi
exit 0
