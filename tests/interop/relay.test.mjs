// NIP-01 conformance of our relay, driven by nostr-tools against the front
// door and relay-server layer (VESK_RELAY_SERVER, over an accept-all store):
// publishing and OK texts, REQ/EOSE/live, CLOSE, COUNT, replaceable and
// addressable replacement, limits, and bad input of every kind, each
// answered clearly while the session and the server go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Relay } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';

// nip77.js is not among the package's exports: loaded by path.
function findNip77() {
  let dir = dirname(fileURLToPath(import.meta.url));
  for (;;) {
    const candidate = join(dir, 'node_modules', 'nostr-tools', 'lib', 'esm', 'nip77.js');
    if (existsSync(candidate)) return candidate;
    const up = dirname(dir);
    if (up === dir) throw new Error('nostr-tools is not installed (run npm ci in tests/interop)');
    dir = up;
  }
}
const { Negentropy, NegentropyStorageVector } = await import(pathToFileURL(findNip77()).href);

const serverPath = process.env.VESK_RELAY_SERVER;
if (!serverPath) throw new Error('VESK_RELAY_SERVER must name the relay test server');
if (typeof WebSocket === 'undefined') throw new Error('run with NODE_OPTIONS=--experimental-websocket');

const LIMITS = { maxEventSize: 2000, maxMessageSize: 8192, maxSubscriptions: 3 };

let child;
let url;
before(async () => {
  child = spawn(
    serverPath,
    [
      '--max-event-size', String(LIMITS.maxEventSize),
      '--max-message-size', String(LIMITS.maxMessageSize),
      '--max-subscriptions', String(LIMITS.maxSubscriptions),
    ],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const line = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`relay server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  const m = /^listening (\d+)$/.exec(line);
  assert.ok(m, `unexpected first line: ${line}`);
  url = `ws://127.0.0.1:${m[1]}`;
});
after(() => child?.stdin.end());

const sk = generateSecretKey();
let clock = 1700000000;
function sign(kind, content = 'hello', tags = [], created_at = clock++) {
  return finalizeEvent({ kind, content, tags, created_at }, sk);
}

// Collects one subscription's stored events and then its live ones.
function collect(relay, filters) {
  const got = { stored: [], live: [], eose: false, closed: null };
  let eoseResolve;
  got.eosePromise = new Promise((r) => (eoseResolve = r));
  got.sub = relay.subscribe(filters, {
    onevent: (e) => (got.eose ? got.live : got.stored).push(e),
    oneose: () => {
      got.eose = true;
      eoseResolve();
    },
    onclose: (reason) => (got.closed = reason),
  });
  return got;
}

async function until(cond, what) {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A raw socket for what nostr-tools will not send.
async function raw() {
  const ws = new WebSocket(url);
  const inbox = [];
  const waiters = [];
  ws.onmessage = (m) => {
    const w = waiters.shift();
    if (w) w(JSON.parse(m.data));
    else inbox.push(JSON.parse(m.data));
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  return {
    ws,
    send: (text) => ws.send(text),
    next: () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiters.push(r))),
  };
}

test('publish, duplicate and the OK texts', async () => {
  const relay = await Relay.connect(url);
  const e = sign(1, 'first note');
  assert.equal(await relay.publish(e), '');
  const again = await relay.publish(e);
  assert.match(again, /^duplicate: /);

  const tampered = { ...sign(1, 'signed'), content: 'changed after signing' };
  await assert.rejects(relay.publish(tampered), /^Error: invalid: /);
  const badSig = sign(1, 'bad sig');
  badSig.sig = badSig.sig.slice(0, -2) + (badSig.sig.endsWith('00') ? '11' : '00');
  await assert.rejects(relay.publish(badSig), /^Error: invalid: /);
  relay.close();
});

test('REQ gives stored events, EOSE, then live events until CLOSE', async () => {
  const reader = await Relay.connect(url);
  const writer = await Relay.connect(url);
  const stored = sign(7, 'stored reaction');
  await writer.publish(stored);
  const got = collect(reader, [{ kinds: [7] }]);
  await got.eosePromise;
  assert.deepEqual(got.stored.map((e) => e.id), [stored.id]);

  const live = sign(7, 'live reaction');
  await writer.publish(live);
  await until(() => got.live.length === 1, 'the live event');
  assert.equal(got.live[0].id, live.id);

  got.sub.close();
  await writer.publish(sign(7, 'after close'));
  // COUNT on the same socket answers after anything already sent to it.
  assert.equal(await reader.count([{ kinds: [7] }]), 3);
  assert.equal(got.live.length, 1);
  reader.close();
  writer.close();
});

test('replaceable and addressable events keep only the newest version', async () => {
  const relay = await Relay.connect(url);
  const p1 = sign(0, '{"name":"one"}', [], 1700001000);
  const p2 = sign(0, '{"name":"two"}', [], 1700002000);
  await relay.publish(p1);
  await relay.publish(p2);
  await assert.rejects(relay.publish(sign(0, '{"name":"older"}', [], 1700000500)));
  const a1 = sign(30617, 'v1', [['d', 'repo']], 1700001000);
  const a2 = sign(30617, 'v2', [['d', 'repo']], 1700002000);
  const other = sign(30617, 'other', [['d', 'other']], 1700001500);
  for (const e of [a1, a2, other]) await relay.publish(e);

  const profiles = collect(relay, [{ kinds: [0] }]);
  await profiles.eosePromise;
  assert.deepEqual(profiles.stored.map((e) => e.id), [p2.id]);
  const repos = collect(relay, [{ kinds: [30617] }]);
  await repos.eosePromise;
  assert.deepEqual(repos.stored.map((e) => e.id), [a2.id, other.id]);
  relay.close();
});

test('limits: event size and open subscriptions', async () => {
  const relay = await Relay.connect(url);
  await assert.rejects(relay.publish(sign(1, 'x'.repeat(LIMITS.maxEventSize))), /^Error: invalid: event is \d+ bytes/);
  const subs = [];
  for (let i = 0; i < LIMITS.maxSubscriptions; i++) {
    const s = collect(relay, [{ kinds: [40000 + i] }]);
    await s.eosePromise;
    subs.push(s);
  }
  const over = collect(relay, [{ kinds: [1] }]);
  await until(() => over.closed !== null, 'CLOSED for one subscription too many');
  assert.match(over.closed, /^rate-limited: too many open subscriptions/);
  // Closing one makes room again.
  subs[0].sub.close();
  const again = collect(relay, [{ kinds: [1] }]);
  await again.eosePromise;
  relay.close();
});

test('bad JSON, unknown types and oversized messages get answers and the session goes on', async () => {
  const c = await raw();
  const cases = [
    ['not json', '["EVENT",', 'NOTICE', /^invalid: /],
    ['object', '{"type":"REQ"}', 'NOTICE', /^invalid: /],
    ['unknown type', '["PING"]', 'NOTICE', /^invalid: unknown message type PING/],
    ['oversized', '["REQ","s",{"search":"' + 'y'.repeat(LIMITS.maxMessageSize) + '"}]', 'NOTICE', /^invalid: message is larger/],
    ['empty subscription id', '["REQ","",{}]', 'CLOSED', /^invalid: subscription id/],
    ['bad filter', '["REQ","s",{"authors":["nothex"]}]', 'CLOSED', /^invalid: bad filter/],
    ['event without signature', '["EVENT",{"id":"' + '0'.repeat(64) + '"}]', 'OK', /^invalid: /],
  ];
  for (const [name, text, type, pattern] of cases) {
    c.send(text);
    const m = await c.next();
    assert.equal(m[0], type, name);
    assert.match(m[m.length - 1], pattern, name);
  }
  const e = sign(1, 'still here');
  c.send(JSON.stringify(['EVENT', e]));
  assert.deepEqual(await c.next(), ['OK', e.id, true, '']);
  c.ws.close();

  // The server keeps serving new clients.
  const relay = await Relay.connect(url);
  assert.ok((await relay.count([{ kinds: [1] }])) >= 2);
  relay.close();
});

test('NIP-77 over the relay: nostr-tools reconciles against the stored events', async () => {
  const relay = await Relay.connect(url);
  const mine = [];
  const theirs = [];
  for (let i = 0; i < 60; i++) {
    const e = sign(1111, 'neg ' + i, [], 1700100000 + i);
    if (i % 3 !== 0) {
      await relay.publish(e);
      theirs.push(e.id);
    }
    if (i % 3 !== 1) mine.push(e);
  }
  relay.close();
  const storage = new NegentropyStorageVector();
  for (const e of mine) storage.insert(e.created_at, e.id);
  storage.seal();
  const neg = new Negentropy(storage);
  const have = [];
  const need = [];
  const c = await raw();
  c.send(JSON.stringify(['NEG-OPEN', 'n', { kinds: [1111] }, neg.initiate()]));
  for (let round = 0; round < 50; round++) {
    const m = await c.next();
    assert.equal(m[0], 'NEG-MSG', JSON.stringify(m));
    const next = neg.reconcile(m[2], (id) => have.push(id), (id) => need.push(id));
    if (!next) break;
    c.send(JSON.stringify(['NEG-MSG', 'n', next]));
  }
  c.send(JSON.stringify(['NEG-CLOSE', 'n']));
  c.ws.close();
  const mineIds = new Set(mine.map((e) => e.id));
  const theirIds = new Set(theirs);
  assert.deepEqual([...new Set(have)].sort(), [...mineIds].filter((id) => !theirIds.has(id)).sort());
  assert.deepEqual([...new Set(need)].sort(), theirs.filter((id) => !mineIds.has(id)).sort());
});
