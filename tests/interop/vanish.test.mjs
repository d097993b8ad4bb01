// Requests to vanish (NIP-62) against the real server (VESK_BINARY_PATH)
// with nostr-tools: one naming this relay leaves only itself of the author,
// takes the author's held pull request out of purgatory and keeps the
// repository's archive; the author's events up to it are refused, also
// after a restart. One naming another relay is accepted and changes nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Relay } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { git, now, publish, query, waitFor } from './relay_helpers.mjs';
import { startServer, stopServer } from './server.mjs';

if (typeof WebSocket === 'undefined') throw new Error('run with NODE_OPTIONS=--experimental-websocket');

const ENV = { VESK_DATABASE_BACKEND: 'lmdb' };
const VANISHED = 'blocked: this pubkey has requested to vanish';
let server;
after(() => stopServer(server));

async function connect() {
  const relay = new Relay(`ws://${server.address}`);
  await relay.connect();
  return relay;
}

test('a request to vanish leaves only itself of the author, also after a restart', async () => {
  server = await startServer('vesk-vanish-', ENV);
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  const npub = npubEncode(pk);
  const other = generateSecretKey();
  const coordinate = `30617:${pk}:project`;
  let relay = await connect();
  const repoUrl = `http://${server.address}/${npub}/project.git`;

  const announcement = finalizeEvent({
    kind: 30617, content: '', created_at: now() - 20,
    tags: [['d', 'project'], ['clone', repoUrl], ['relays', `ws://${server.address}`]],
  }, sk);
  assert.equal((await publish(relay, announcement))[0], true);
  const work = join(server.dir, 'work');
  assert.equal((await git(server.dir, ['init', '-q', '-b', 'main', work], server.dir)).code, 0);
  assert.equal((await git(work, ['commit', '-q', '--allow-empty', '-m', 'first'], server.dir)).code, 0);
  const head = (await git(work, ['rev-parse', 'HEAD'], server.dir)).stdout.trim();
  const state = finalizeEvent({
    kind: 30618, content: '', created_at: now() - 19,
    tags: [['d', 'project'], ['refs/heads/main', head], ['HEAD', 'ref: refs/heads/main']],
  }, sk);
  assert.equal((await publish(relay, state))[0], true);
  const pushed = await git(work, ['push', repoUrl, 'main:main'], server.dir);
  assert.equal(pushed.code, 0, pushed.stderr);
  assert.equal((await waitFor(relay, { kinds: [30617], authors: [pk] }, 1)).length, 1, server.output);

  const issue = finalizeEvent({
    kind: 1621, content: 'broken', created_at: now() - 10, tags: [['a', coordinate], ['subject', 'bug']],
  }, other);
  const reply = finalizeEvent({
    kind: 1622, content: 'indeed', created_at: now() - 9, tags: [['e', issue.id], ['a', coordinate]],
  }, sk);
  for (const e of [issue, reply]) assert.deepEqual(await publish(relay, e), [true, ''], server.output);
  const heldPr = finalizeEvent({
    kind: 1618, content: '', created_at: now() - 8,
    tags: [['a', coordinate], ['c', 'b'.repeat(40)], ['subject', 'change']],
  }, sk);
  assert.equal((await publish(relay, heldPr))[0], true);

  const request = finalizeEvent({ kind: 62, content: '', created_at: now(), tags: [['relay', `ws://${server.address}`]] }, sk);
  assert.deepEqual(await publish(relay, request), [true, ''], server.output);
  assert.deepEqual((await query(relay, { authors: [pk] })).map((e) => e.id), [request.id]);
  assert.deepEqual(await query(relay, { kinds: [1621] }), [], 'the issue only the repository anchored');
  assert.equal(existsSync(join(server.dir, 'git', npub, 'project.git')), false);
  const archive = join(server.dir, 'git', '.archive', npub, `project-${request.created_at}.tar.gz`);
  assert.equal(existsSync(archive), true, server.output);

  const fresh = finalizeEvent({
    kind: 1622, content: 'again', created_at: request.created_at - 1, tags: [['e', issue.id], ['a', coordinate]],
  }, sk);
  for (const e of [fresh, announcement, heldPr]) assert.deepEqual(await publish(relay, e), [false, VANISHED]);

  relay.close();
  const dir = server.dir;
  const address = server.address;
  await stopServer(server, true);
  const saved = readFileSync(join(dir, 'git', 'purgatory-state.json'), 'utf8');
  assert.equal(saved.includes(heldPr.id), false, 'the held pull request left purgatory');
  // Back at the same address: the request names this relay by it, and a
  // relay started at another address is not the one it named.
  server = await startServer('vesk-vanish-', { ...ENV, VESK_BIND_ADDRESS: address }, dir);
  relay = await connect();
  for (const e of [fresh, announcement]) assert.deepEqual(await publish(relay, e), [false, VANISHED], server.output);
  assert.deepEqual((await query(relay, { authors: [pk] })).map((e) => e.id), [request.id]);

  // Naming another relay: stored, nothing changes, nothing is refused.
  const carol = generateSecretKey();
  const list = finalizeEvent({ kind: 10317, content: '', created_at: now() - 5, tags: [] }, carol);
  assert.deepEqual(await publish(relay, list), [true, '']);
  const elsewhere = finalizeEvent({
    kind: 62, content: '', created_at: now(), tags: [['relay', 'wss://relay.example.invalid']],
  }, carol);
  assert.deepEqual(await publish(relay, elsewhere), [true, '']);
  const ids = (await query(relay, { authors: [getPublicKey(carol)] })).map((e) => e.id).sort();
  assert.deepEqual(ids, [list.id, elsewhere.id].sort());
  const newer = finalizeEvent({ kind: 10317, content: '', created_at: now() - 1, tags: [] }, carol);
  assert.deepEqual(await publish(relay, newer), [true, '']);
  relay.close();
});
