// Event checks, through the global script object.
const { event, core } = window.__SHELL__;
const results = {};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const expect = (name, got, want) => { results[name] = { pass: same(got, want), got, want }; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, ms = 5000) {
  for (let t = 0; t < ms && !test(); t += 20) await sleep(20);
}

async function main() {
  const ticks = [];
  const stopTicks = await event.listen('tick', (e) => ticks.push(e.payload.n));
  await core.invoke('emit_burst', { event: 'tick', count: 100 });
  await until(() => ticks.length >= 100);
  await sleep(200);
  expect('100 native events in order', ticks, Array.from({ length: 100 }, (_, i) => i));

  await stopTicks();
  await core.invoke('emit_burst', { event: 'tick', count: 5 });
  await sleep(500);
  expect('no events after unlisten', ticks.length, 100);

  const pongs = [];
  const pings = [];
  await event.listen('native-pong', (e) => pongs.push(e.payload));
  await event.listen('page-ping', (e) => pings.push(e.payload));
  await event.emit('page-ping', { v: 42 });
  await until(() => pongs.length && pings.length);
  expect('page emit reaches native listener', pongs, [{ v: 42 }]);
  expect('page emit reaches pages', pings, [{ v: 42 }]);

  const targeted = [];
  await event.listen('aimed', (e) => targeted.push(e.payload));
  await event.emitTo('other', 'aimed', 'not for us');
  await event.emitTo('main', 'aimed', 'for us');
  await until(() => targeted.length);
  await sleep(200);
  expect('emit_to by label', targeted, ['for us']);

  const once = [];
  await event.once('single', (e) => once.push(e.payload));
  await event.emit('single', 1);
  await event.emit('single', 2);
  await sleep(300);
  expect('once', once, [1]);

  const bad = await event.emit('bad name', null).then(() => 'resolved', (e) => String(e));
  expect('invalid event name rejected', bad.startsWith('invalid event name'), true);

  await core.invoke('report', { results });
  await core.invoke('finish', { code: 4 });
}
main().catch((e) => core.invoke('report', { results: { 'page script': { pass: false, got: String(e) } } }));
