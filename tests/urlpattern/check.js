// Holds the C++ URL pattern matcher against urlpattern-polyfill on the same table.
// Usage: node check.js PATH_TO_urlpattern_matches
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { URLPattern } = require('urlpattern-polyfill');

const tool = process.argv[2];
const table = JSON.parse(fs.readFileSync(path.join(__dirname, 'cases.json'), 'utf8'));
const own = JSON.parse(execFileSync(tool, ['--build-cases'], { encoding: 'utf8' }));
const cases = {
  patterns: [...table.patterns, ...own.patterns],
  addresses: [...table.addresses, ...own.addresses],
};
const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'urlpattern-')), 'cases.json');
fs.writeFileSync(file, JSON.stringify(cases));
const ours = JSON.parse(execFileSync(tool, ['--match', file], { encoding: 'utf8' }));

let compared = 0;
let matches = 0;
const mismatches = [];
cases.patterns.forEach((text, i) => {
  let pattern = null;
  try {
    pattern = new URLPattern(text);
  } catch (e) {}
  if ((pattern === null) !== (ours[i] === null)) {
    mismatches.push(`${text}: polyfill ${pattern ? 'compiles' : 'refuses'} it, ours ${ours[i] ? 'compiles' : 'refuses'} it`);
    return;
  }
  if (pattern === null) return;
  cases.addresses.forEach((address, j) => {
    let expected = false;
    try {
      expected = pattern.test(address);
    } catch (e) {}
    compared += 1;
    if (expected) matches += 1;
    if (expected !== ours[i][j]) mismatches.push(`${text} on ${address}: polyfill ${expected}, ours ${ours[i][j]}`);
  });
});
for (const line of mismatches) console.log(`MISMATCH ${line}`);
console.log(`${compared} pattern/address pairs compared, ${matches} matches, ${mismatches.length} mismatches`);
process.exit(mismatches.length === 0 && compared > 0 ? 0 : 1);
