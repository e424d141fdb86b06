#!/usr/bin/env node
// Lists the code points whose UTS #46 mapping differs between the system ICU
// and the mapping table of tr46 (whatwg-url's IDNA, installed by `npm ci` in
// url/tests/differential), for every code point ICU knows. That list is what
// uts46_newer_mapping() in url/src/idna.cpp applies before ICU. Not part of
// the build; redo it when Debian's ICU or the test data changes:
//
//   g++ url/tools/idna-delta/icu-mapping.cpp -o /tmp/icu-mapping $(pkg-config --cflags --libs icu-uc)
//   /tmp/icu-mapping > /tmp/icu-mapping.txt
//   node url/tools/idna-delta/compare.js /tmp/icu-mapping.txt
//
// Output: one JSON line per code point: [hex, ICU status, ICU mapping, tr46
// status, tr46 mapping]. Two rows are expected and not emulated: U+FFFD (ICU
// reports it as disallowed all the same) and any code point that only tr46
// deems valid (ICU cannot be made to accept it).
"use strict";
const fs = require("fs");
const path = require("path");
const tr46Dir = path.join(__dirname, "../../tests/differential/node_modules/tr46");
const table = require(path.join(tr46Dir, "lib/mappingTable.json"));
const { STATUS_MAPPING } = require(path.join(tr46Dir, "lib/statusMapping.js"));
const names = Object.fromEntries(Object.entries(STATUS_MAPPING).map(([k, v]) => [v, k]));

const tr = new Map();
for (const [range, status, mapping] of table) {
  const [a, b] = Array.isArray(range) ? range : [range, range];
  for (let c = a; c <= b; ++c) tr.set(c, [names[status], mapping]);
}
const hex = (s) => [...s].map((x) => x.codePointAt(0).toString(16));
for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
  if (!line) continue;
  const [cp, assigned, ...mapped] = line.split(" ");
  if (assigned !== "1") continue;
  const c = parseInt(cp, 16);
  const self = String.fromCodePoint(c);
  const icuMap = mapped.map((h) => String.fromCodePoint(parseInt(h, 16))).join("");
  let icu;
  if (icuMap === "\ufffd" && c !== 0xfffd) icu = ["disallowed"];
  else if (icuMap === "") icu = ["ignored"];
  else if (icuMap === self) icu = ["valid"];
  else icu = ["mapped", icuMap];
  let [status, m] = tr.get(c) || ["disallowed"];
  if (status === "deviation") status = "valid";  // non-transitional processing
  if (status === "mapped") m = m.normalize("NFC");
  if (status === icu[0] && (status !== "mapped" || m === icu[1])) continue;
  if (status === "mapped" && icu[0] === "valid" && m === self) continue;
  console.log(JSON.stringify([c.toString(16), icu[0], icu[1] ? hex(icu[1]) : "", status, m !== undefined ? hex(m) : ""]));
}
