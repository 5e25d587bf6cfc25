// Holds the address table of the URL parser's unit tests against Node's built-in WHATWG URL: a
// row with host and href is what new URL() gives for its input, a row without them is an input
// that new URL() refuses.
// Usage: node check_urls.js PATH_TO_url_cases.json
'use strict';
const fs = require('fs');

const rows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mismatches = [];
for (const row of rows) {
  let url = null;
  try {
    url = new URL(row.input);
  } catch (e) {}
  const shown = JSON.stringify(row.input);
  if (row.host === undefined) {
    if (url !== null) mismatches.push(`${shown}: the table refuses it, Node gives ${url.href}`);
    continue;
  }
  if (url === null) {
    mismatches.push(`${shown}: the table gives ${row.href}, Node refuses it`);
  } else if (url.hostname !== row.host || url.href !== row.href) {
    mismatches.push(`${shown}: the table gives ${row.host} ${row.href}, Node ${url.hostname} ${url.href}`);
  }
}
for (const line of mismatches) console.log(`MISMATCH ${line}`);
console.log(`${rows.length} addresses compared, ${mismatches.length} mismatches`);
process.exit(mismatches.length === 0 && rows.length > 0 ? 0 : 1);
