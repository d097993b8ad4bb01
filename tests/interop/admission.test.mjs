// The admission road of the real server (VESK_BINARY_PATH) over a real
// WebSocket with nostr-tools: a repository announcement and its first state
// event are held until the repository's git data exists, a stock git push
// brings the commits, and from then on a state event whose commits the
// maintainer's repository already holds is applied at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Relay } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { git as runGit, now, publish, query, waitFor } from './relay_helpers.mjs';
import { startServer, stopServer } from './server.mjs';

if (typeof WebSocket === 'undefined') throw new Error('run with NODE_OPTIONS=--experimental-websocket');

const HELD = 'purgatory: won\'t be served until git data arrives';

let server;
let dir;
let address;

before(async () => {
  server = await startServer('vesk-admission-', {
    // The LMDB store, as a default installation runs.
    VESK_DATABASE_BACKEND: 'lmdb',
  });
  ({ dir, address } = server);
});

after(() => stopServer(server));

function git(cwd, args) {
  return runGit(cwd, args, dir);
}

async function gitOk(cwd, args) {
  const r = await git(cwd, args);
  assert.equal(r.code, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

// The refs the server advertises for a repository, as { name: oid }.
async function remoteRefs(url) {
  const out = await gitOk(dir, ['ls-remote', url]);
  const refs = {};
  for (const line of out.split('\n').filter(Boolean)) {
    const [oid, name] = line.split('\t');
    refs[name] = oid;
  }
  return refs;
}


test('announcement and state are held until git data exists, then a state is applied at once', async () => {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  const npub = npubEncode(pk);
  const repoUrl = `http://${address}/${npub}/project.git`;
  const relay = new Relay(`ws://${address}`);
  await relay.connect();

  // An orphan discussion event: nothing accepted references it yet.
  const early = finalizeEvent({
    kind: 1621, content: 'issue', created_at: now(),
    tags: [['a', `30617:${pk}:project`]],
  }, sk);
  assert.deepEqual(await publish(relay, early),
    [false, 'restricted: Event event must reference an accepted repository or accepted event']);

  const announcement = finalizeEvent({
    kind: 30617, content: '', created_at: now() - 10,
    tags: [['d', 'project'], ['name', 'project'], ['clone', repoUrl], ['relays', `ws://${address}`]],
  }, sk);
  assert.deepEqual(await publish(relay, announcement), [true, HELD]);
  assert.deepEqual(await query(relay, { kinds: [30617], authors: [pk] }), [], 'a held announcement is not served');
  // Its repository exists at once, empty.
  assert.deepEqual(await remoteRefs(repoUrl), {});

  // A local repository with two commits; the state names the first.
  const work = join(dir, 'work');
  await gitOk(dir, ['init', '-q', '-b', 'main', work]);
  await gitOk(work, ['commit', '-q', '--allow-empty', '-m', 'first']);
  const first = await gitOk(work, ['rev-parse', 'HEAD']);

  const state = finalizeEvent({
    kind: 30618, content: '', created_at: now() - 5,
    tags: [['d', 'project'], ['refs/heads/main', first], ['HEAD', 'ref: refs/heads/main']],
  }, sk);
  assert.deepEqual(await publish(relay, state), [true, HELD]);
  assert.deepEqual(await publish(relay, state), [true, 'duplicate: in purgatory']);
  assert.deepEqual(await query(relay, { kinds: [30618], authors: [pk] }), [], 'a held state is not served');

  // The push the held state authorises brings the git data: both held
  // events are promoted and served.
  const pushed = await git(work, ['push', repoUrl, 'main:main']);
  assert.equal(pushed.code, 0, pushed.stderr);
  const announced = await waitFor(relay, { kinds: [30617], authors: [pk] }, 1);
  assert.deepEqual(announced.map((e) => e.id), [announcement.id], server.output);
  const states = await waitFor(relay, { kinds: [30618], authors: [pk] }, 1);
  assert.deepEqual(states.map((e) => e.id), [state.id]);
  assert.equal((await remoteRefs(repoUrl))['refs/heads/main'], first);

  // The discussion event now references an accepted repository.
  assert.deepEqual(await publish(relay, early), [true, '']);

  // A newer state whose commit the maintainer's repository holds is applied
  // and accepted at once: a new branch at the pushed commit.
  const next = finalizeEvent({
    kind: 30618, content: '', created_at: now(),
    tags: [['d', 'project'], ['refs/heads/main', first], ['refs/heads/release', first], ['HEAD', 'ref: refs/heads/main']],
  }, sk);
  assert.deepEqual(await publish(relay, next), [true, '']);
  const refs = await remoteRefs(repoUrl);
  assert.equal(refs['refs/heads/release'], first);
  assert.equal(refs['refs/heads/main'], first);
  assert.deepEqual((await query(relay, { kinds: [30618], authors: [pk] })).map((e) => e.id), [next.id]);

  // A state naming a commit nobody has is held again.
  const missing = 'f'.repeat(40);
  const ahead = finalizeEvent({
    kind: 30618, content: '', created_at: now() + 1,
    tags: [['d', 'project'], ['refs/heads/main', missing], ['HEAD', 'ref: refs/heads/main']],
  }, sk);
  assert.deepEqual(await publish(relay, ahead), [true, HELD]);
  assert.equal((await remoteRefs(repoUrl))['refs/heads/main'], first);

  relay.close();
});

test('a state event of a key no announcement lists is refused', async () => {
  const owner = generateSecretKey();
  const stranger = generateSecretKey();
  const npub = npubEncode(getPublicKey(owner));
  const relay = new Relay(`ws://${address}`);
  await relay.connect();
  const announcement = finalizeEvent({
    kind: 30617, content: '', created_at: now(),
    tags: [['d', 'other'], ['clone', `http://${address}/${npub}/other.git`], ['relays', `ws://${address}`]],
  }, owner);
  assert.deepEqual(await publish(relay, announcement), [true, HELD]);
  const cases = [
    { name: 'stranger', sk: stranger, d: 'other', answer: 'restricted: author not authorized for this repository' },
    { name: 'no announcement', sk: owner, d: 'nothing', answer: 'invalid: no announcement exists for this repository' },
  ];
  for (const c of cases) {
    const state = finalizeEvent({
      kind: 30618, content: '', created_at: now(),
      tags: [['d', c.d], ['refs/heads/main', 'a'.repeat(40)]],
    }, c.sk);
    assert.deepEqual(await publish(relay, state), [false, c.answer], c.name);
  }
  // An announcement that does not list this service is refused.
  const elsewhere = finalizeEvent({
    kind: 30617, content: '', created_at: now(),
    tags: [['d', 'away'], ['clone', 'https://git.example.invalid/x/away.git'], ['relays', 'wss://relay.example.invalid']],
  }, owner);
  const [ok, text] = await publish(relay, elsewhere);
  assert.equal(ok, false);
  assert.match(text, /^invalid: /);
  relay.close();
});

test('deletion requests and requests to vanish delete what they cover and refuse later copies', async () => {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  const relay = new Relay(`ws://${address}`);
  await relay.connect();
  const list = finalizeEvent({ kind: 10317, content: '', created_at: now() - 20, tags: [] }, sk);
  assert.deepEqual(await publish(relay, list), [true, '']);
  assert.deepEqual((await query(relay, { kinds: [10317], authors: [pk] })).map((e) => e.id), [list.id]);

  const deletion = finalizeEvent({ kind: 5, content: '', created_at: now() - 10, tags: [['e', list.id]] }, sk);
  assert.deepEqual(await publish(relay, deletion), [true, '']);
  assert.deepEqual(await query(relay, { kinds: [10317], authors: [pk] }), []);
  assert.deepEqual((await query(relay, { kinds: [5], authors: [pk] })).map((e) => e.id), [deletion.id]);
  assert.deepEqual(await publish(relay, list), [false, 'blocked: this event is deleted']);

  // A held announcement goes too, and its copies are refused.
  const announcement = finalizeEvent({
    kind: 30617, content: '', created_at: now() - 10,
    tags: [['d', 'gone'], ['clone', `http://${address}/${npubEncode(pk)}/gone.git`], ['relays', `ws://${address}`]],
  }, sk);
  assert.deepEqual(await publish(relay, announcement), [true, HELD]);
  const byCoordinate = finalizeEvent({
    kind: 5, content: '', created_at: now() - 5, tags: [['a', `30617:${pk}:gone`]],
  }, sk);
  assert.deepEqual(await publish(relay, byCoordinate), [true, '']);
  assert.deepEqual(await publish(relay, announcement), [false, 'blocked: this event is deleted']);

  const later = finalizeEvent({ kind: 1, content: 'later', created_at: now() - 1, tags: [] }, sk);
  const cases = [
    // Requests not naming this relay are stored without action.
    { name: 'no relay tag', tags: [], answer: [true, ''] },
    { name: 'another relay', tags: [['relay', 'wss://relay.example.invalid']], answer: [true, ''] },
    { name: 'this relay', tags: [['relay', `ws://${address}`]], answer: [true, ''] },
  ];
  for (const c of cases) {
    const vanish = finalizeEvent({ kind: 62, content: '', created_at: now(), tags: c.tags }, sk);
    assert.deepEqual(await publish(relay, vanish), c.answer, c.name);
  }
  assert.deepEqual(await query(relay, { kinds: [5], authors: [pk] }), [], 'earlier events of the author are gone');
  assert.deepEqual(await publish(relay, later), [false, 'blocked: this pubkey has requested to vanish']);
  relay.close();
});
