#!/usr/bin/env node
// Differential check of weburl (through url-check) against the reference
// implementation of the URL Standard, npm's whatwg-url (a dev dependency of
// this folder: `npm ci` here first).
//
// Inputs: this project's table (tests/cases.json), the inputs of the URL
// Standard's test data when present, and a corpus of mutations of both,
// generated deterministically (fixed seed). For each [input, base] the href,
// or failure (texts are weburl's own, so only "failed" is compared), must
// agree.
//
// Two divergences are known and counted apart:
// - the test data this project follows (web-platform-tests at the commit in
//   shared/testdata/README.md) strips the spaces that end an opaque path
//   before "?" or "#", while whatwg-url 16 follows the later standard and
//   keeps them, the last as "%20";
// - whatwg-url's authority state walks its buffer by code point count but
//   indexes it by UTF-16 unit, so credentials holding a code point above
//   U+FFFF come out wrong there ("💩b@h" gives "%F0%9F%92%A9%EF%BF%BD@h"):
//   such a case counts as known when everything but the credentials agrees.
//
// Exit status: 0 agreement, 1 disagreement or error, 77 (skip) when
// node_modules is absent.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");

function arg(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

let whatwg;
try {
  whatwg = require(require.resolve("whatwg-url", { paths: [__dirname] }));
} catch {
  console.log(`SKIP: whatwg-url is not installed; run \`npm ci\` in ${__dirname}`);
  process.exit(77);
}

const urlCheck = arg("url-check");
const casesFile = arg("cases");
// QUVEX_TESTDATA_DIR points one run at another data folder, as for the gtest cases.
const testdataFile = process.env.QUVEX_TESTDATA_DIR
  ? path.join(process.env.QUVEX_TESTDATA_DIR, "url", "urltestdata.json")
  : arg("testdata");
const corpusSize = Number(arg("corpus") || 30000);
if (!urlCheck || !casesFile) {
  console.error("usage: differential.js --url-check PATH --cases cases.json [--testdata urltestdata.json] [--corpus N]");
  process.exit(1);
}

// Seeds: [input, base] pairs.
const seeds = [];
for (const c of JSON.parse(fs.readFileSync(casesFile, "utf8"))) {
  if (typeof c === "object") seeds.push([c.input, c.base]);
}
const tableCount = seeds.length;
if (testdataFile && fs.existsSync(testdataFile)) {
  for (const c of JSON.parse(fs.readFileSync(testdataFile, "utf8"))) {
    if (typeof c === "object") seeds.push([c.input, c.base]);
  }
} else if (process.env.CI) {
  // CI has the shared data; without it the run would silently lose those seeds.
  console.error(`test data absent: ${testdataFile} (the URL Standard's parsing data; from the shared/testdata folder beside the clone) - CI is set, so this fails`);
  process.exit(1);
} else {
  console.log(`note: no URL test data at ${testdataFile}; table and corpus only`);
}

// Deterministic corpus: mulberry32 with a fixed seed.
let state = 0x5eed1234;
function random() {
  state = (state + 0x6d2b79f5) | 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (a) => a[Math.floor(random() * a.length)];
const tokens = [
  "/", "\\", "?", "#", "@", ":", "[", "]", ".", "..", "./", "../", "%", "%2e", "%2E", "%2e%2E", "%41", "%00",
  "%ff", "%zz", "%25", " ", "  ", "\t", "\n", "\r", "\u0000", "\u001f", "\u007f", "0", "1", "9", "0x", "0X1f",
  "08", "255", "256", "65535", "65536", "4294967296", "::", ":1", "1.2.3.4", "[::1]", "xn--", "xn--fa-hia",
  "XN--", "a", "Z", "-", "_", "~", "'", "\"", "<", ">", "^", "`", "{", "}", "|", ";", "=", "+", ",", "&", "$",
  "!", "(", "*", "C:", "c|", "C:/", "file:", "file://", "http:", "https://", "ws:", "sc:", "sc://", "//",
  "localhost", "ß", "ä", "é", "Ω", "д", "中", "💩", "\u00ad", "\u200c", "\u200d", "\u0301", "\uff0e", "\u3002",
  "\uff21", "\u05d0", "\u0627", "\u0661", "\u094d", "\ufffd",
];
const bases = [null];
for (const [input, base] of seeds) {
  if (base !== null && !bases.includes(base)) bases.push(base);
  if (bases.length > 60) break;
}
function mutate(cps) {
  const out = cps.slice();
  const n = 1 + Math.floor(random() * 3);
  for (let k = 0; k < n; ++k) {
    const at = Math.floor(random() * (out.length + 1));
    switch (Math.floor(random() * 6)) {
      case 0: out.splice(at, 0, ...Array.from(pick(tokens))); break;
      case 1: out.splice(at, 1 + Math.floor(random() * 3)); break;
      case 2: out.splice(at, 1, ...Array.from(pick(tokens))); break;
      case 3: { const len = Math.floor(random() * 8); out.splice(at, 0, ...out.slice(at, at + len)); break; }
      case 4: { const other = Array.from(pick(seeds)[0]); out.splice(at, out.length, ...other.slice(Math.floor(random() * (other.length + 1)))); break; }
      default: if (out[at]) out[at] = random() < 0.5 ? out[at].toUpperCase() : out[at].toLowerCase(); break;
    }
  }
  return out.join("");
}
const cases = seeds.slice();
while (cases.length < seeds.length + corpusSize) {
  const [input, base] = pick(seeds);
  const r = random();
  cases.push([mutate(Array.from(input)), r < 0.5 ? base : pick(bases)]);
}

// The reference.
function reference(input, base) {
  let baseURL = null;
  if (base !== null) {
    baseURL = whatwg.basicURLParse(base);
    if (baseURL === null) return { failure: true };
  }
  const url = whatwg.basicURLParse(input, { baseURL });
  if (url === null) return { failure: true };
  return { href: whatwg.serializeURL(url), url };
}

// The known divergence: the opaque path without its trailing spaces.
function strippedOpaque(url) {
  if (typeof url.path !== "string" || (url.query === null && url.fragment === null)) return null;
  let p = url.path;
  if (!p.endsWith("%20")) return null;
  p = p.slice(0, -3).replace(/ +$/u, "");
  let href = `${url.scheme}:${p}`;
  if (url.query !== null) href += `?${url.query}`;
  if (url.fragment !== null) href += `#${url.fragment}`;
  return href;
}

const run = spawnSync(urlCheck, [], {
  input: cases.map((c) => JSON.stringify(c)).join("\n") + "\n",
  maxBuffer: 1 << 30,
});
if (run.status !== 0) {
  console.error(`url-check failed: status ${run.status}, ${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.toString("utf8").split("\n");
if (lines[lines.length - 1] === "") lines.pop();
if (lines.length !== cases.length) {
  console.error(`url-check wrote ${lines.length} lines for ${cases.length} inputs`);
  process.exit(1);
}

// The credentials bug: an astral code point in the input, and the two URLs
// equal but for username and password.
function credentialsBug(input, ours, theirsURL) {
  if (!/[\u{10000}-\u{10FFFF}]/u.test(input) || !input.includes("@")) return false;
  const o = whatwg.basicURLParse(ours);
  if (o === null) return false;
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  return o.scheme === theirsURL.scheme && same(o.host, theirsURL.host) && o.port === theirsURL.port &&
    same(o.path, theirsURL.path) && o.query === theirsURL.query && o.fragment === theirsURL.fragment;
}

let agree = 0, known = 0, knownCredentials = 0, failures = 0;
const problems = [];
cases.forEach(([input, base], i) => {
  const ours = JSON.parse(lines[i]);
  const theirs = reference(input, base);
  if (typeof ours === "object" && ours !== null && ours.error) {
    problems.push({ input, base, ours, theirs: theirs.href ?? "failure" });
    return;
  }
  const oursFailed = typeof ours !== "string";
  if (oursFailed && theirs.failure) { ++agree; ++failures; return; }
  if (!oursFailed && ours === theirs.href) { ++agree; return; }
  if (!oursFailed && theirs.url && ours === strippedOpaque(theirs.url)) { ++known; return; }
  if (!oursFailed && theirs.url && credentialsBug(input, ours, theirs.url)) { ++knownCredentials; return; }
  problems.push({ input, base, ours, theirs: theirs.href ?? "failure", table: i < tableCount });
});

console.log(`inputs: ${cases.length} (${tableCount} from the table, ${seeds.length - tableCount} from the test data, ${corpusSize} generated)`);
console.log(`agree: ${agree} (${failures} failures on both sides); known divergences: opaque-path trailing spaces ${known}, whatwg-url's astral credentials ${knownCredentials}`);
for (const p of problems.slice(0, 40)) console.log(`DISAGREE ${JSON.stringify(p)}`);
console.log(`${agree + known + knownCredentials} passed, ${problems.length} failed`);
process.exit(problems.length ? 1 : 0);
