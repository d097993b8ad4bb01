// Deletion requests (NIP-09) against the real server (VESK_BINARY_PATH)
// with nostr-tools: a deleted issue is refused when it comes back, also
// after a restart, another author's event cannot be deleted, and deleting
// the announcement by its coordinate takes the repository and the
// discussion it anchored, leaving the repository's archive.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Relay } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { git, now, publish, query, waitFor } from './relay_helpers.mjs';
import { startServer, stopServer } from './server.mjs';

if (typeof WebSocket === 'undefined') throw new Error('run with NODE_OPTIONS=--experimental-websocket');

const ENV = { VESK_DATABASE_BACKEND: 'lmdb' };
const DELETED = 'blocked: this event is deleted';
let server;
after(() => stopServer(server));

async function connect() {
  const relay = new Relay(`ws://${server.address}`);
  await relay.connect();
  return relay;
}

test('deleted events stay refused, and an announcement takes its discussion', async () => {
  server = await startServer('vesk-deletion-', ENV);
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  const npub = npubEncode(pk);
  const other = generateSecretKey();
  const coordinate = `30617:${pk}:project`;
  let relay = await connect();
  const repoUrl = `http://${server.address}/${npub}/project.git`;

  // A repository whose announcement and state are promoted by the push.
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
  const second = finalizeEvent({
    kind: 1621, content: 'also', created_at: now() - 8, tags: [['a', coordinate], ['subject', 'two']],
  }, other);
  for (const e of [issue, reply, second]) assert.deepEqual(await publish(relay, e), [true, ''], server.output);

  // Another author's event is not the requester's to delete.
  const foreign = finalizeEvent({ kind: 5, content: '', created_at: now(), tags: [['e', issue.id]] }, sk);
  assert.deepEqual(await publish(relay, foreign),
    [false, 'invalid: cannot delete event authored by another pubkey']);

  const byId = finalizeEvent({ kind: 5, content: '', created_at: now(), tags: [['e', issue.id]] }, other);
  assert.deepEqual(await publish(relay, byId), [true, '']);
  assert.deepEqual((await query(relay, { ids: [issue.id] })), []);
  assert.deepEqual(await publish(relay, issue), [false, DELETED]);

  // The request outlives a restart.
  relay.close();
  const dir = server.dir;
  await stopServer(server, true);
  server = await startServer('vesk-deletion-', ENV, dir);
  relay = await connect();
  assert.deepEqual(await publish(relay, issue), [false, DELETED], server.output);

  // The announcement by its coordinate: the repository is archived and
  // goes, with the discussion that only it anchored.
  const byCoordinate = finalizeEvent({ kind: 5, content: '', created_at: now(), tags: [['a', coordinate]] }, sk);
  assert.deepEqual(await publish(relay, byCoordinate), [true, ''], server.output);
  assert.deepEqual(await query(relay, { kinds: [30617], authors: [pk] }), []);
  assert.deepEqual((await query(relay, { kinds: [1621, 1622] })).map((e) => e.id), []);
  assert.equal(existsSync(join(dir, 'git', npub, 'project.git')), false);
  const archive = join(dir, 'git', '.archive', npub, `project-${byCoordinate.created_at}.tar.gz`);
  assert.equal(existsSync(archive), true, server.output);
  assert.deepEqual(await publish(relay, announcement), [false, DELETED]);
  relay.close();
});
