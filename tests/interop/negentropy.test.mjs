// nostr-tools' NIP-77 client reconciling against our server sessions, which
// run in a small C++ program (VESK_NEGENTROPY_HARNESS) driven over stdin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// nip77.js is not among the package's exports, so it is loaded by path from
// the nearest node_modules.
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

const harnessPath = process.env.VESK_NEGENTROPY_HARNESS;
if (!harnessPath) throw new Error('VESK_NEGENTROPY_HARNESS must name the negentropy harness program');

class Harness {
  constructor() {
    this.child = spawn(harnessPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    this.lines = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
  }
  send(text) {
    this.child.stdin.write(text);
  }
  request(line) {
    this.send(line + '\n');
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }
  load(items) {
    const chunks = ['clear\n'];
    for (const it of items) chunks.push(`add ${it.created_at} ${it.id}\n`);
    this.send(chunks.join(''));
  }
  close() {
    this.child.stdin.end();
  }
}

// Sets are drawn from a seeded generator; a failure names the seed, and
// VESK_NEGENTROPY_SEED replays it.
const seed = Number(process.env.VESK_NEGENTROPY_SEED ?? Date.now() % 2 ** 31) >>> 0;
let state = seed || 1;
function next32() {
  state ^= state << 13;
  state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state;
}
function randomId() {
  let hex = '';
  for (let i = 0; i < 8; i++) hex += next32().toString(16).padStart(8, '0');
  return hex;
}

// `shared` items on both sides plus items only one side has; timestamps
// crowd into a narrow window so many items share one.
function makeSets(shared, clientOnly, serverOnly) {
  const window = Math.max(Math.floor((shared + clientOnly + serverOnly) / 8), 1);
  const item = () => ({
    created_at: 1700000000 + (next32() % window),
    id: randomId(),
  });
  const s = { client: [], server: [], clientOnly: [], serverOnly: [] };
  for (let i = 0; i < shared; i++) {
    const it = item();
    s.client.push(it);
    s.server.push(it);
  }
  for (let i = 0; i < clientOnly; i++) {
    const it = item();
    s.client.push(it);
    s.clientOnly.push(it.id);
  }
  for (let i = 0; i < serverOnly; i++) {
    const it = item();
    s.server.push(it);
    s.serverOnly.push(it.id);
  }
  s.clientOnly.sort();
  s.serverOnly.sort();
  return s;
}

async function reconcileAgainstHarness(harness, sets, { clientFrameLimit, serverFrameLimit = 0 } = {}) {
  harness.send(`limit ${serverFrameLimit}\n`);
  harness.load(sets.server);
  const storage = new NegentropyStorageVector();
  for (const it of sets.client) storage.insert(it.created_at, it.id);
  storage.seal();
  const neg = clientFrameLimit ? new Negentropy(storage, clientFrameLimit) : new Negentropy(storage);
  const have = [];
  const need = [];
  let reply = await harness.request('open ' + neg.initiate());
  let rounds = 0;
  for (;;) {
    assert.match(reply, /^msg [0-9a-f]*$/, `server answered: ${reply}`);
    const next = neg.reconcile(reply.slice(4), (id) => have.push(id), (id) => need.push(id));
    rounds++;
    if (!next) break;
    assert.ok(rounds < 5000, 'reconciliation does not converge');
    if (serverFrameLimit) assert.ok(reply.length - 4 <= serverFrameLimit, 'answer longer than the frame limit');
    reply = await harness.request('msg ' + next);
  }
  // A side that cuts a message short may re-open ranges the client had
  // settled, so the client can learn an id twice; compare sets.
  return { have: [...new Set(have)].sort(), need: [...new Set(need)].sort(), rounds };
}

function sameIds(got, want, what) {
  if (got.length === want.length && got.every((v, i) => v === want[i])) return;
  const wantSet = new Set(want);
  const gotSet = new Set(got);
  const missing = want.filter((v) => !gotSet.has(v));
  const extra = got.filter((v) => !wantSet.has(v));
  assert.fail(
    `${what}: got ${got.length}, want ${want.length}; ${missing.length} missing, ${extra.length} unexpected ` +
      `(VESK_NEGENTROPY_SEED=${seed})`,
  );
}

const cases = [
  ['both empty', 0, 0, 0],
  ['empty client, one at the relay', 0, 0, 1],
  ['one at the client, empty relay', 0, 1, 0],
  ['one item, equal', 1, 0, 0],
  ['one item each, different', 0, 1, 1],
  ['1000 equal', 1000, 0, 0],
  ['1000, one missing each way', 999, 1, 1],
  ['1000, many each way', 600, 200, 200],
  ['empty client, 1000 at the relay', 0, 0, 1000],
  ['100000 equal', 100000, 0, 0],
  ['100000, one missing each way', 99999, 1, 1],
  ['100000, many each way', 80000, 10000, 10000],
];

test('nostr-tools reconciles against our server sessions', async (t) => {
  t.diagnostic(`VESK_NEGENTROPY_SEED=${seed}`);
  const harness = new Harness();
  try {
    for (const [name, shared, clientOnly, serverOnly] of cases) {
      await t.test(name, async () => {
        const sets = makeSets(shared, clientOnly, serverOnly);
        const r = await reconcileAgainstHarness(harness, sets);
        sameIds(r.have, sets.clientOnly, 'have');
        sameIds(r.need, sets.serverOnly, 'need');
        if (clientOnly === 0 && serverOnly === 0) assert.equal(r.rounds, 1);
      });
    }

    await t.test('answers stay within a small server frame limit', async () => {
      const sets = makeSets(2000, 500, 500);
      const r = await reconcileAgainstHarness(harness, sets, { serverFrameLimit: 8192 });
      sameIds(r.have, sets.clientOnly, 'have');
      sameIds(r.need, sets.serverOnly, 'need');
      assert.ok(r.rounds > 1);
    });

    await t.test('a client at its smallest frame limit', async () => {
      const sets = makeSets(5000, 800, 800);
      const r = await reconcileAgainstHarness(harness, sets, { clientFrameLimit: 4096 });
      sameIds(r.have, sets.clientOnly, 'have');
      sameIds(r.need, sets.serverOnly, 'need');
    });

    await t.test('a malformed message is refused with an invalid: reason', async () => {
      harness.load([]);
      assert.match(await harness.request('open 61zz'), /^err invalid: /);
      assert.match(await harness.request('open 6100'), /^err invalid: /);
    });
  } finally {
    harness.close();
  }
});
