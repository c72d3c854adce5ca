// Checks glTF files with the reference validator (npm package gltf-validator): prints every
// message of severity error and fails when there is one. Exits 77 (a skip for CTest) when
// the package is not installed.
//   node validate_gltf.cjs <validator folder (node_modules)> <file>...
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, ...files] = process.argv.slice(2);
let validator;
try {
  validator = require(path.resolve(modules, 'gltf-validator'));
} catch (e) {
  console.log(`gltf-validator is not installed under ${modules}; skipping`);
  process.exit(77);
}

(async () => {
  let failed = false;
  for (const file of files) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)));
    const issues = report.issues;
    console.log(`${path.basename(file)}: ${issues.numErrors} errors, ${issues.numWarnings} warnings, ` +
                `${issues.numInfos} infos`);
    for (const m of issues.messages) {
      if (m.severity === 0) {
        console.log(`  ${m.code} at ${m.pointer || '-'}: ${m.message}`);
        failed = true;
      } else if (process.env.KORVATH_GLTF_VERBOSE) {
        console.log(`  (${m.severity}) ${m.code} at ${m.pointer || '-'}: ${m.message}`);
      }
    }
  }
  if (files.length === 0) {
    console.log('no files given');
    failed = true;
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log(`validator failed: ${e}`);
  process.exit(1);
});
