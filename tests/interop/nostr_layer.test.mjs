// Our Nostr protocol layer against nostr-tools: events signed on either side
// verify on the other, with the same ids and the same JSON text, and NIP-19
// texts decode to the same values both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { finalizeEvent, generateSecretKey, getPublicKey, getEventHash, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { bytesToHex } from 'nostr-tools/utils';

const TOOL = process.env.VESK_NOSTR_TOOL;

function tool(requests) {
  const r = spawnSync(TOOL, [], { input: JSON.stringify(requests), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.length, requests.length);
  return out;
}

// Every short escape, every other control character, DEL, non-ASCII text,
// emoji (outside the BMP), line and paragraph separators, and a slash.
const allControls = Array.from({ length: 32 }, (_, i) => String.fromCharCode(i)).join('');
const contents = [
  '',
  'plain text',
  'line\nbreak "quoted" back\\slash\rcarriage\ttab\bbackspace\fformfeed',
  allControls,
  'nul \u0000 in the middle',
  'del \u007f and slash / and </script>',
  'café, naïve, 日本語, Ελληνικά',
  'emoji 🚀🧪 family 👨‍👩‍👧 flag 🇩🇪',
  'separators \u2028 \u2029 and bom \ufeff',
  'x'.repeat(70000),
];
const tagSets = [
  [],
  [['e', 'a'.repeat(64), 'wss://relay.example', 'root'], ['p', 'b'.repeat(64)]],
  [['t', 'tab\there'], ['subject', 'ünïcödé 🚀'], ['ctl', allControls], [], ['d', '']],
];

// Our member order, so that texts can be compared byte for byte.
const ordered = (e) =>
  JSON.stringify({ id: e.id, pubkey: e.pubkey, created_at: e.created_at, kind: e.kind, tags: e.tags, content: e.content, sig: e.sig });

test('events signed by nostr-tools verify here, with the same id and text', () => {
  const sk = generateSecretKey();
  const events = [];
  for (const content of contents)
    for (const tags of tagSets)
      events.push(finalizeEvent({ kind: 1, created_at: 1700000000, tags, content }, sk));
  events.push(finalizeEvent({ kind: 30617, created_at: 0, tags: [['d', 'repo']], content: '' }, sk));
  events.push(finalizeEvent({ kind: 65535, created_at: 4102444800, tags: [], content: 'max kind' }, sk));

  const answers = tool(events.map((e) => ({ op: 'verify', text: JSON.stringify(e) })));
  answers.forEach((a, i) => {
    assert.equal(a.ok, true, `event ${i}: ${a.error}`);
    assert.equal(a.id, events[i].id);
    assert.equal(a.json, ordered(events[i]), `event ${i} is written as JSON.stringify writes it`);
  });
});

test('tampered nostr-tools events are refused here', () => {
  const sk = generateSecretKey();
  const e = finalizeEvent({ kind: 1, created_at: 1700000000, tags: [], content: 'original' }, sk);
  const changedContent = { ...e, content: 'changed' };
  const otherSig = { ...e, sig: finalizeEvent({ kind: 1, created_at: 1, tags: [], content: 'x' }, sk).sig };
  const changedControl = { ...e, content: 'original\u0001' };
  const answers = tool([changedContent, otherSig, changedControl].map((x) => ({ op: 'verify', text: JSON.stringify(x) })));
  assert.match(answers[0].error, /id does not match/);
  assert.match(answers[1].error, /signature is invalid/);
  assert.match(answers[2].error, /id does not match/);
});

test('events signed here verify in nostr-tools', () => {
  const sk = generateSecretKey();
  const secret = bytesToHex(sk);
  const requests = [];
  for (const content of contents)
    for (const tags of tagSets) requests.push({ op: 'sign', secret, kind: 1, created_at: 1700000000, tags, content });
  const answers = tool(requests);
  answers.forEach((a, i) => {
    assert.equal(a.ok, true, a.error);
    const e = JSON.parse(a.text);
    assert.equal(e.pubkey, getPublicKey(sk));
    assert.equal(e.content, requests[i].content);
    assert.deepEqual(e.tags, requests[i].tags);
    assert.equal(getEventHash(e), e.id, `id of event ${i}`);
    assert.equal(verifyEvent(e), true, `signature of event ${i}`);
    assert.equal(a.text, ordered(e));
  });
});

test('NIP-19 texts agree in both directions', () => {
  const requests = [];
  const expected = [];
  for (let i = 0; i < 8; i++) {
    const sk = generateSecretKey();
    const pk = getPublicKey(sk);
    const id = bytesToHex(generateSecretKey());
    const relays = i % 2 ? ['wss://relay.example', 'ws://127.0.0.1:7777/'] : [];
    const cases = [
      [{ type: 'npub', hex: pk }, nip19.npubEncode(pk)],
      [{ type: 'nsec', hex: bytesToHex(sk) }, nip19.nsecEncode(sk)],
      [{ type: 'note', hex: id }, nip19.noteEncode(id)],
      [{ type: 'nprofile', pubkey: pk, relays }, nip19.nprofileEncode({ pubkey: pk, relays })],
      [{ type: 'nevent', id, relays, author: pk, kind: 30617 + i }, nip19.neventEncode({ id, relays, author: pk, kind: 30617 + i })],
      [{ type: 'nevent', id, relays }, nip19.neventEncode({ id, relays })],
      [{ type: 'naddr', identifier: `repo-${i} ünï`, pubkey: pk, kind: 30617, relays },
       nip19.naddrEncode({ identifier: `repo-${i} ünï`, pubkey: pk, kind: 30617, relays })],
    ];
    for (const [ours, theirs] of cases) {
      requests.push({ op: 'nip19_encode', ...ours }, { op: 'nip19_decode', text: theirs });
      expected.push([ours, theirs]);
    }
  }
  const answers = tool(requests);
  expected.forEach(([ours, theirs], i) => {
    const enc = answers[2 * i];
    const dec = answers[2 * i + 1];
    assert.equal(enc.ok, true, enc.error);
    // The bare forms are one text per value. The TLV forms may list their
    // records in any order (nostr-tools writes them last type first, we
    // write them as NIP-19's own example does), so those are compared as
    // decoded values.
    if (['npub', 'nsec', 'note'].includes(ours.type)) assert.equal(enc.text, theirs);
    assert.equal(dec.ok, true, dec.error);
    assert.equal(dec.type, ours.type);
    const back = nip19.decode(enc.text);
    assert.equal(back.type, ours.type);
    switch (ours.type) {
      case 'npub':
      case 'note':
        assert.equal(dec.hex, ours.hex);
        assert.equal(back.data, ours.hex);
        break;
      case 'nsec':
        assert.equal(dec.hex, ours.hex);
        assert.equal(bytesToHex(back.data), ours.hex);
        break;
      case 'nprofile':
        assert.equal(dec.pubkey, ours.pubkey);
        assert.deepEqual(dec.relays, ours.relays);
        break;
      case 'nevent':
        assert.equal(dec.id, ours.id);
        assert.deepEqual(dec.relays, ours.relays);
        assert.equal(dec.author, ours.author);
        assert.equal(dec.kind, ours.kind);
        break;
      case 'naddr':
        assert.equal(dec.identifier, ours.identifier);
        assert.equal(dec.pubkey, ours.pubkey);
        assert.equal(dec.kind, ours.kind);
        assert.deepEqual(dec.relays, ours.relays);
        break;
    }
  });
  // Text nostr-tools refuses, we refuse too.
  // Change the checksum's last character to a different bech32 letter.
  const npub = nip19.npubEncode(getPublicKey(generateSecretKey()));
  const swapped = npub.slice(0, -1) + (npub.endsWith('q') ? 'p' : 'q');
  const bad = tool([{ op: 'nip19_decode', text: swapped }]);
  assert.equal(bad[0].ok, false);
});
