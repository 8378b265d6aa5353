// The pieces a VNC link needs around the built program on one machine: a real VNC server showing a
// known picture, the relay stand-in granting a token for it, a stand-in `xdg-open` that hands the
// page's address to the test, and the program itself. Everything listens on loopback only.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    // SIGTERM lets Xvnc remove its display's lock files.
    try { child.kill('SIGTERM'); } catch { /* already gone */ }
  }
});

export function log(...items) {
  process.stdout.write(`[${new Date().toISOString()}] ${items.join(' ')}\n`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, limitMs = 10000) {
  const giveUp = Date.now() + limitMs;
  while (Date.now() < giveUp) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port });
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on 127.0.0.1:${port}`);
}

// Starts a child whose output lines are kept (and copied to `logFile` when given).
export function startChild(program, args, { env = process.env, logFile } = {}) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  const out = logFile ? fs.createWriteStream(logFile) : null;
  const lines = [];
  const listeners = new Set();
  for (const stream of [child.stdout, child.stderr]) {
    let partial = '';
    stream.on('data', (chunk) => {
      out?.write(chunk);
      partial += chunk.toString();
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const line of parts) {
        lines.push(line);
        for (const listener of listeners) listener(line);
      }
    });
  }
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal, at: Date.now() });
    });
  });
  child.once('error', (error) => lines.push(`spawn failed: ${error.message}`));
  return {
    child,
    lines,
    exited,
    // The first line (already seen or still to come) that `match` accepts.
    waitForLine(match, limitMs) {
      const seen = lines.find(match);
      if (seen !== undefined) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { listeners.delete(listener); reject(new Error('no matching line in time')); }, limitMs);
        const listener = (line) => {
          if (!match(line)) return;
          clearTimeout(timer);
          listeners.delete(listener);
          resolve(line);
        };
        listeners.add(listener);
        exited.then(() => { /* keep waiting for the timer: lines may still be flushing */ });
      });
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// A TigerVNC server on a free loopback port whose whole screen is `picture` (a PNG file).
export async function startVncServer(picture, { width = 320, height = 240 } = {}) {
  const port = await freePort();
  for (let display = 40; display < 100; display++) {
    if (fs.existsSync(`/tmp/.X${display}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${display}`)) continue;
    const server = startChild('Xvnc', [
      `:${display}`, '-rfbport', String(port), '-SecurityTypes', 'None', '-localhost',
      '-geometry', `${width}x${height}`, '-depth', '24', '-nolisten', 'tcp', '-AlwaysShared',
    ]);
    try {
      await Promise.race([waitForPort(port, 10000), server.exited.then(() => { throw new Error('Xvnc ended'); })]);
    } catch {
      await server.stop();
      continue;  // another server took the display first
    }
    // The picture becomes the root window's background; `display` answers 1 even when it worked.
    spawnSync('display', ['-window', 'root', picture], { env: { ...process.env, DISPLAY: `:${display}` } });
    return { port, display, stop: () => server.stop() };
  }
  throw new Error('no free X display for the VNC server');
}

// nginx serving `root` on a free loopback port, in a prefix of its own under `dir`: one process,
// no privileges, HTTP/1.1 with keep-alive as it ships.
export async function startNginx(dir, root, { logFile, keepaliveSeconds = 75 } = {}) {
  const prefix = path.join(dir, 'nginx');
  fs.mkdirSync(path.join(prefix, 'temp'), { recursive: true });
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const temp = (name) => `${name}_temp_path ${path.join(prefix, 'temp', name)};`;
    fs.writeFileSync(path.join(prefix, 'nginx.conf'), `
daemon off;
master_process off;
pid ${path.join(prefix, 'nginx.pid')};
error_log stderr notice;
events { worker_connections 256; }
http {
  types { text/html html; text/css css; text/javascript js; image/svg+xml svg; }
  access_log ${path.join(prefix, 'access.log')};
  ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n  ')}
  keepalive_timeout ${keepaliveSeconds}s;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:${port};
    root ${root};
  }
}
`);
    // Debian's nginx lives in /usr/sbin, which a user's search path may lack.
    const server = startChild(fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', 'stderr'], { logFile });
    try {
      await Promise.race([waitForPort(port, 10000), server.exited.then(() => { throw new Error('nginx ended'); })]);
      return { port, accessLog: path.join(prefix, 'access.log'), stop: () => server.stop() };
    } catch (error) {
      await server.stop();
      log('nginx did not start on port', port, `(${error.message}):`, server.lines.join(' | '));
    }
  }
  throw new Error('nginx did not start');
}

// Debian's Chromium, headless, driven by playwright-core from tests/browser/node_modules.
export async function launchChromium(profileDir, { viewport = { width: 800, height: 600 } } = {}) {
  let chromium;
  try {
    ({ chromium } = createRequire(import.meta.url)('playwright-core'));
  } catch {
    throw new Error('playwright-core is missing: run "npm ci" in tests/browser first');
  }
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
    viewport,
  });
}

// Left half one colour, right half another: a picture no blank or half-drawn canvas shows.
export function makePicture(file, left, right, { width = 320, height = 240 } = {}) {
  const made = spawnSync('convert', [
    '-size', `${width}x${height}`, `xc:${left}`, '-fill', right,
    '-draw', `rectangle ${width / 2},0 ${width - 1},${height - 1}`, file,
  ]);
  if (made.status !== 0) throw new Error(`convert failed: ${made.stderr}`);
}

// The relay endpoint ("host:port") the test build's program dials: ctest passes the build's own.
function relayEndpoint(which) {
  const endpoint = process.env[`HV_TEST_RELAY_${which}`];
  if (!endpoint) throw new Error(`HV_TEST_RELAY_${which} is not set: run the test through ctest`);
  return endpoint;
}

// The relay stand-in on the endpoints the test build's program dials, granting `tokens`.
export async function startStandin(standinExe, dir, tokens, { logFile, extraArgs = [] } = {}) {
  const certs = path.join(dir, 'certs');
  const made = spawnSync(standinExe, ['--make-certs', certs]);
  if (made.status !== 0) throw new Error(`making certificates failed: ${made.stderr}`);
  const args = [
    '--listen', `primary=${relayEndpoint('PRIMARY')}`, '--listen', `fallback=${relayEndpoint('FALLBACK')}`, '--certs', certs,
    ...tokens.flatMap((t) => ['--token', t]), ...extraArgs,
  ];
  // Another test may hold the relay ports for a while; the stand-in then ends with status 3.
  const giveUp = Date.now() + 60000;
  for (;;) {
    const standin = startChild(standinExe, args, { logFile });
    const outcome = await Promise.race([
      standin.waitForLine((line) => line === 'ready', 15000).then(() => 'ready', () => 'timeout'),
      standin.exited.then((e) => e),
    ]);
    if (outcome === 'ready') return { ...standin, ca: path.join(certs, 'ca.pem') };
    await standin.stop();
    if (outcome?.code !== 3 || Date.now() > giveUp) {
      throw new Error(`the relay stand-in did not get ready: ${standin.lines.join('\n')}`);
    }
    await sleep(500);
  }
}

// A directory holding an `xdg-open` that writes its argument to `urlFile` instead of opening it.
export function fakeXdgOpen(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const urlFile = path.join(dir, 'opened-url');
  const script = path.join(bin, 'xdg-open');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${urlFile}'\n`);
  fs.chmodSync(script, 0o755);
  return { bin, urlFile };
}

export async function waitForFile(file, limitMs = 20000) {
  const giveUp = Date.now() + limitMs;
  while (Date.now() < giveUp) {
    if (fs.existsSync(file)) {
      const text = fs.readFileSync(file, 'utf8').trim();
      if (text) return text.split('\n')[0];
    }
    await sleep(100);
  }
  throw new Error(`${file} was not written in time`);
}

// Runs the program on `link` headless: no display (boxes become stderr lines), the test CA
// trusted, and the stand-in `xdg-open` first on the search path.
export function startHandler(handlerExe, link, { ca, bin, logFile }) {
  const env = { ...process.env, SSL_CERT_FILE: ca, PATH: `${bin}:${process.env.PATH}` };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.SSL_CERT_DIR;
  return startChild(handlerExe, [link], { env, logFile });
}

// Named command-line options: --name value.
export function options(argv, required) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad option ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of required) {
    if (!(name in out)) throw new Error(`missing --${name}`);
  }
  return out;
}
