// Private mode of the real server (VESK_BINARY_PATH) driven by nostr-tools'
// own NIP-42 and NIP-98 code: a member authenticates and is served, a
// stranger is refused and dismissed, nothing is answered before AUTH, and
// git requests need a member's NIP-98 token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { Relay } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { startServer, stopServer } from './server.mjs';
import { getToken } from 'nostr-tools/nip98';

if (typeof WebSocket === 'undefined') throw new Error('run with NODE_OPTIONS=--experimental-websocket');

const memberSk = generateSecretKey();
const memberNpub = npubEncode(getPublicKey(memberSk));
let server;
let dir;
let address;

before(async () => {
  server = await startServer('vesk-private-', {
    VESK_DATABASE_BACKEND: 'memory',
    VESK_PRIVATE_MODE: 'true',
    VESK_PRIVATE_MEMBERS: memberNpub,
  });
  ({ dir, address } = server);
});

after(() => stopServer(server));

async function connected() {
  const relay = new Relay(`ws://${address}`);
  await relay.connect();
  // The challenge is the server's first message.
  for (let i = 0; i < 200 && !relay.challenge; i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(relay.challenge, 'no AUTH challenge arrived');
  return relay;
}

function closed(relay) {
  return new Promise((resolve) => {
    relay.onclose = resolve;
  });
}

test('a member authenticates and is then served by the relay', async () => {
  const relay = await connected();
  assert.equal(relay.challenge.length, 32);
  const okText = await relay.auth((t) => finalizeEvent(t, memberSk));
  assert.equal(okText, '');
  const eose = await new Promise((resolve) => {
    const sub = relay.subscribe([{ kinds: [0] }], {
      onevent: () => {},
      oneose: () => {
        resolve(true);
        sub.close();
      },
      onclose: (reason) => resolve(reason),
    });
  });
  assert.equal(eose, true);
  // Whatever the write policy decides, the session no longer asks for AUTH.
  const ev = finalizeEvent({ kind: 1, content: 'member note', tags: [], created_at: Math.floor(Date.now() / 1000) }, memberSk);
  const answer = await relay.publish(ev).then((m) => m, (e) => e.message);
  assert.ok(!String(answer).startsWith('auth-required'), answer);
  relay.close();
});

test('nothing is answered before AUTH but the refusals', async () => {
  const relay = await connected();
  const ev = finalizeEvent({ kind: 1, content: 'too early', tags: [], created_at: Math.floor(Date.now() / 1000) }, memberSk);
  await assert.rejects(relay.publish(ev), { message: 'auth-required: authenticate before publishing' });
  const reason = await new Promise((resolve) => {
    relay.subscribe([{ kinds: [1] }], { oneose: () => resolve('eose'), onclose: resolve });
  });
  assert.equal(reason, 'auth-required: authenticate before reading');
  relay.close();
});

test('a stranger is refused and the session is closed', async () => {
  const relay = await connected();
  const end = closed(relay);
  await assert.rejects(
    relay.auth((t) => finalizeEvent(t, generateSecretKey())),
    { message: 'restricted: authenticated pubkey is not whitelisted' },
  );
  await end;
});

function git(args, env = {}) {
  return new Promise((resolve) => {
    execFile('git', args, { cwd: dir, env: { PATH: process.env.PATH, HOME: dir, GIT_TERMINAL_PROMPT: '0', ...env } },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

test('git requests need a member token naming the repository with method GET', async () => {
  const repoUrl = `http://${address}/${memberNpub}/project.git`;
  const sign = (sk) => (t) => finalizeEvent(t, sk);
  const cases = [
    { name: 'no token', header: null, refused: true },
    { name: 'stranger', header: await getToken(repoUrl, 'GET', sign(generateSecretKey()), true), refused: true },
    { name: 'POST method tag', header: await getToken(repoUrl, 'POST', sign(memberSk), true), refused: true },
    { name: 'member', header: await getToken(repoUrl, 'GET', sign(memberSk), true), refused: false },
  ];
  // An expired token: signed by hand, two minutes old.
  const old = finalizeEvent({
    kind: 27235, content: '', created_at: Math.floor(Date.now() / 1000) - 120,
    tags: [['u', repoUrl], ['method', 'GET']],
  }, memberSk);
  cases.push({ name: 'expired', header: 'Nostr ' + Buffer.from(JSON.stringify(old)).toString('base64'), refused: true });

  for (const c of cases) {
    const res = await fetch(`${repoUrl}/info/refs?service=git-upload-pack`, {
      headers: c.header ? { Authorization: c.header } : {},
    });
    if (c.refused) {
      assert.equal(res.status, 401, c.name);
      assert.equal(res.headers.get('www-authenticate'), `Nostr realm="${address}", method="GET"`, c.name);
      assert.equal(await res.text(), '', c.name);
    } else {
      assert.notEqual(res.status, 401, c.name);
    }
    // The stock git client sends the same header on every request.
    const args = c.header ? ['-c', `http.extraHeader=Authorization: ${c.header}`] : [];
    const run = await git([...args, 'ls-remote', repoUrl]);
    if (c.refused) {
      assert.notEqual(run.code, 0, c.name);
      assert.match(run.stderr, /Authentication failed|401|could not read Username/, c.name);
    } else {
      assert.doesNotMatch(run.stderr, /Authentication failed|401/, c.name);
    }
  }
});

// A member's repository end to end with stock git: announced and stated over
// an authenticated session, pushed and then cloned with one NIP-98 header
// that nostr-tools built for the repository's address.
test('a member pushes and clones an accepted repository with a NIP-98 header', async () => {
  const repoUrl = `http://${address}/${memberNpub}/shared.git`;
  const header = await getToken(repoUrl, 'GET', (t) => finalizeEvent(t, memberSk), true);
  const auth = ['-c', `http.extraHeader=Authorization: ${header}`];
  const ident = {
    GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.invalid',
    GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.invalid',
  };
  const must = async (args) => {
    const r = await git(args, ident);
    assert.equal(r.code, 0, `git ${args.join(' ')}: ${r.stderr}\n${server.output}`);
    return r.stdout.trim();
  };

  await must(['init', '-q', '-b', 'main', 'member-work']);
  await must(['-C', 'member-work', 'commit', '-q', '--allow-empty', '-m', 'private work']);
  const tip = await must(['-C', 'member-work', 'rev-parse', 'HEAD']);

  const relay = await connected();
  await relay.auth((t) => finalizeEvent(t, memberSk));
  const now = Math.floor(Date.now() / 1000);
  const publish = (ev) => relay.publish(ev).then((m) => [true, m], (e) => [false, e.message]);
  const announced = await publish(finalizeEvent({
    kind: 30617, content: '', created_at: now - 10,
    tags: [['d', 'shared'], ['clone', repoUrl], ['relays', `ws://${address}`]],
  }, memberSk));
  assert.equal(announced[0], true, announced[1]);
  const stated = await publish(finalizeEvent({
    kind: 30618, content: '', created_at: now - 5,
    tags: [['d', 'shared'], ['refs/heads/main', tip], ['HEAD', 'ref: refs/heads/main']],
  }, memberSk));
  assert.equal(stated[0], true, stated[1]);
  relay.close();

  // Without the header the repository stays closed.
  const refused = await git(['ls-remote', repoUrl]);
  assert.notEqual(refused.code, 0);
  await must([...auth, '-C', 'member-work', 'push', repoUrl, 'main:main']);
  await must([...auth, 'clone', '-q', repoUrl, 'member-clone']);
  assert.equal(await must(['-C', 'member-clone', 'rev-parse', 'HEAD']), tip);
});
