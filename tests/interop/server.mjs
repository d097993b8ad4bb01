// The real server (VESK_BINARY_PATH) for the end-to-end tests: started in a
// temporary folder on 127.0.0.1 with a port of the system's choosing and no
// relay lists that would reach other hosts, and stopped with SIGTERM.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.env.VESK_BINARY_PATH;
if (!binary) throw new Error('VESK_BINARY_PATH must name the vesk-quorl binary');

// Resolves once the server logs its address; `output` keeps all it printed.
// With `reuseDir`, a restart over the data another run left there.
export async function startServer(prefix, env, reuseDir) {
  const dir = reuseDir ?? mkdtempSync(join(tmpdir(), prefix));
  // setpriv (util-linux) makes the server end with this process however it
  // ends: a test killed at its timeout leaves no server behind.
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', binary, 'serve'], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      // A sanitized run collects the server's reports too.
      ...Object.fromEntries(
        ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'].filter((k) => process.env[k]).map((k) => [k, process.env[k]]),
      ),
      VESK_BIND_ADDRESS: '127.0.0.1:0',
      // Empty: the service address becomes the bound address, so clone and
      // relay URLs name this server with its real port.
      VESK_DOMAIN: '',
      VESK_GIT_DATA_PATH: join(dir, 'git'),
      VESK_RELAY_DATA_PATH: join(dir, 'relay'),
      VESK_USER_INDEX_RELAYS: '',
      VESK_SYNC_PLUS_FALLBACK_RELAYS: '',
      ...env,
    },
  });
  const server = { dir, child, address: '', output: '' };
  server.address = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      server.output += chunk;
      const m = /Starting HTTP server on (\S+)/.exec(server.output);
      if (m) resolve(m[1]);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}:\n${server.output}`)));
  });
  return server;
}

// With `keepDir`, the data stays for a restart.
export async function stopServer(server, keepDir = false) {
  if (!server) return;
  if (server.child.exitCode === null) {
    const exited = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill('SIGTERM');
    await exited;
  }
  if (!keepDir) rmSync(server.dir, { recursive: true, force: true });
}
