// What the test pages share. Results leave the page only through a request to the
// test's loopback server: the page cannot write to the program's output.
export const { invoke } = window.__SHELL_INTERNALS__;
export const params = new URLSearchParams(location.search);

// A call's outcome, or 'pending' when it has not settled within `ms`.
export const settle = (promise, ms = 15000) => Promise.race([
  promise.then((v) => ({ s: 'resolved', v }), (e) => ({ s: 'rejected', v: e })),
  new Promise((r) => setTimeout(() => r({ s: 'pending' }), ms)),
]);

export function checker() {
  const results = {};
  const expect = (name, got, want) => {
    results[name] = { pass: JSON.stringify(got) === JSON.stringify(want), got, want };
  };
  return { results, expect };
}

// The test's servers, by port: http://127.0.0.1:PORT.
export const server = (name) => `http://127.0.0.1:${params.get(name)}`;

export async function report(body) {
  await fetch(`${server('report')}/report`, { method: 'POST', mode: 'no-cors', body: JSON.stringify(body) });
}

// Runs the page's checks; a script failure is a result too.
export async function run(checks) {
  const { results, expect } = checker();
  try {
    await checks(expect);
  } catch (e) {
    results['page script'] = { pass: false, got: String(e && e.stack ? e.stack : e) };
  }
  await report(results);
}
