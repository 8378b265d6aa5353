// Throughput of the WebSocket bridge, both ways, through the built program and the relay stand-in:
// a WebSocket client speaking as the noVNC page does (binary messages of 10 KiB) to a TCP sink that
// the stand-in joins the tunnel to, then the sink sending a stream back to the client.
//
//   node bench/ws_bridge_throughput.mjs --handler BUILD/hv-handler \
//        --standin BUILD/tools/relay-standin/hv-relay-standin [--mib 256]

import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { fakeXdgOpen, log, options, startHandler, startStandin, tempDir, waitForFile } = await import(
  path.join(here, '..', 'tests', 'browser', 'harness.mjs'));

const opts = options(process.argv.slice(2), ['handler', 'standin']);
const MESSAGE = 10 * 1024;
const TOTAL = Number(opts.mib ?? 256) * 1024 * 1024;

// The far end of the tunnel: counts what arrives, and on request streams bytes back.
function startSink() {
  let socket = null;
  let received = 0;
  let waiter = null;
  let onConnection;
  const connected = new Promise((resolve) => { onConnection = resolve; });
  const server = net.createServer((s) => {
    socket = s;
    s.on('data', (chunk) => {
      received += chunk.length;
      if (waiter && received >= waiter.bytes) { waiter.resolve(); waiter = null; }
    });
    onConnection(s);
  });
  const port = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return {
    server,
    port,
    connected,
    received: (bytes) => new Promise((resolve) => {
      if (received >= bytes) resolve(); else waiter = { bytes, resolve };
    }),
    async send(total) {
      const chunk = Buffer.alloc(64 * 1024, 0x5a);
      for (let sent = 0; sent < total; sent += chunk.length) {
        if (!socket.write(chunk)) await new Promise((resolve) => socket.once('drain', resolve));
      }
    },
  };
}

// A WebSocket client as the page is one: upgrade, then masked binary frames out, frames counted in.
async function connectWebSocket(port) {
  const socket = net.connect({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.setNoDelay(true);
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(`GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
    `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`);
  let buffer = Buffer.alloc(0);
  await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString();
      buffer = buffer.subarray(end + 4);
      socket.off('data', onData);
      if (!head.startsWith('HTTP/1.1 101')) reject(new Error(`upgrade refused: ${head}`)); else resolve();
    };
    socket.on('data', onData);
  });

  let payloadBytes = 0;
  let waiter = null;
  let pending = buffer;
  const consume = () => {
    // Frames from the server are unmasked; count payload bytes of whole frames.
    for (;;) {
      if (pending.length < 2) return;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) { if (pending.length < 4) return; length = pending.readUInt16BE(2); at = 4; }
      else if (length === 127) { if (pending.length < 10) return; length = Number(pending.readBigUInt64BE(2)); at = 10; }
      if (pending.length < at + length) return;
      payloadBytes += length;
      pending = pending.subarray(at + length);
      if (waiter && payloadBytes >= waiter.bytes) { waiter.resolve(); waiter = null; }
    }
  };
  socket.on('data', (chunk) => { pending = pending.length ? Buffer.concat([pending, chunk]) : chunk; consume(); });
  consume();

  const mask = crypto.randomBytes(4);
  const payload = crypto.randomBytes(MESSAGE);
  const frame = Buffer.alloc(2 + 2 + 4 + MESSAGE);
  frame[0] = 0x82;
  frame[1] = 0x80 | 126;
  frame.writeUInt16BE(MESSAGE, 2);
  mask.copy(frame, 4);
  for (let i = 0; i < MESSAGE; i++) frame[8 + i] = payload[i] ^ mask[i % 4];

  return {
    async sendMessages(count) {
      for (let i = 0; i < count; i++) {
        if (!socket.write(frame)) await new Promise((resolve) => socket.once('drain', resolve));
      }
    },
    received: (bytes) => new Promise((resolve) => {
      if (payloadBytes >= bytes) resolve(); else waiter = { bytes, resolve };
    }),
    close: () => socket.destroy(),
  };
}

const mibPerSecond = (bytes, ms) => (bytes / (1024 * 1024)) / (ms / 1000);

const dir = tempDir('hv-bench-');
const sink = startSink();
const standin = await startStandin(opts.standin, dir, [`bench=vnc,target=127.0.0.1:${await sink.port}`]);
const { bin, urlFile } = fakeXdgOpen(dir);
const handler = startHandler(opts.handler, 'hv://bench', { ca: standin.ca, bin });
const url = await waitForFile(urlFile);
const port = Number(new URL(url).port);

const ws = await connectWebSocket(port);
await sink.connected;
// The bridge waits a moment after the handshake before pumping; warm the path up first.
await ws.sendMessages(16);
await sink.received(16 * MESSAGE);

const count = Math.floor(TOTAL / MESSAGE);
let start = performance.now();
await ws.sendMessages(count);
await sink.received((16 + count) * MESSAGE);
const up = mibPerSecond(count * MESSAGE, performance.now() - start);
log(`page -> relay: ${count} messages of ${MESSAGE} bytes, ${up.toFixed(1)} MiB/s`);

start = performance.now();
await sink.send(TOTAL);
await ws.received(TOTAL);
const down = mibPerSecond(TOTAL, performance.now() - start);
log(`relay -> page: ${TOTAL} bytes, ${down.toFixed(1)} MiB/s`);

ws.close();
const ended = await Promise.race([handler.exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
log('the program ended with', ended ? `status ${ended.code}` : 'nothing (still running)');
await handler.stop();
await standin.stop();
sink.server.close();
process.exit(0);
