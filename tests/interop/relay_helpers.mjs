// What the end-to-end tests share: git runs, and publishing and querying
// over a nostr-tools relay connection.
import { execFile } from 'node:child_process';

// `git` with a HOME of its own and a fixed identity; never prompts.
export function git(cwd, args, home) {
  return new Promise((resolve) => {
    execFile('git', args, {
      cwd,
      env: {
        PATH: process.env.PATH, HOME: home, GIT_TERMINAL_PROMPT: '0',
        GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.invalid',
        GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.invalid',
      },
    }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

// Answer of the relay to one event: [ok, text].
export async function publish(relay, event) {
  return relay.publish(event).then((m) => [true, m], (e) => [false, e.message]);
}

// Stored events matching the filter, collected until EOSE.
export function query(relay, filter) {
  return new Promise((resolve, reject) => {
    const events = [];
    let done = false;
    const sub = relay.subscribe([filter], {
      onevent: (e) => events.push(e),
      oneose: () => {
        done = true;
        resolve(events);
        sub.close();
      },
      onclose: (reason) => {
        if (!done) reject(new Error(`subscription closed: ${reason}`));
      },
    });
  });
}

// Polls the relay until the filter matches `count` events (a push promotes
// held events after git has answered the client).
export async function waitFor(relay, filter, count) {
  let events = [];
  for (let i = 0; i < 100; i++) {
    events = await query(relay, filter);
    if (events.length >= count) return events;
    await new Promise((r) => setTimeout(r, 100));
  }
  return events;
}

export const now = () => Math.floor(Date.now() / 1000);
