// A VNC link end to end in headless Chromium: the program serves noVNC, the page's WebSocket is
// bridged through the relay stand-in to a real VNC server, and the canvas shows the server's screen.
// Then, by --case:
//   close   closing the tab ends the program with status 0, once the moment a reload would take is past;
//   reload  reloading the tab brings the picture back over a new bridge, and closing it then ends the program;
//   idle    a still screen and an idle user end the bridge 60 to 65 seconds after the last data, and the
//           program a moment later;
//   input   what the user types on the page reaches a program on the VNC server's screen, and text put
//           into the page's clipboard panel becomes the VNC server's clipboard.
//
//   node novnc_e2e.mjs --case close --handler BUILD/hv-handler --standin BUILD/.../hv-relay-standin \
//                      --artifacts BUILD/test/artifacts
// (HV_TEST_RELAY_PRIMARY and HV_TEST_RELAY_FALLBACK name the build's relay endpoints; ctest sets them.)

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  fakeXdgOpen, launchChromium, log, makePicture, options, sleep, startChild, startHandler, startStandin, startVncServer,
  tempDir, waitForFile,
} from './harness.mjs';

const opts = options(process.argv.slice(2), ['case', 'handler', 'standin', 'artifacts']);
const LEFT = { css: '#ff8800', rgb: [255, 136, 0] };
const RIGHT = { css: '#0044cc', rgb: [0, 68, 204] };
const TOKEN = 'vnc-e2e-token';
const RELOAD_GRACE_MS = 5000;  // how long the program waits for a reloaded page's new WebSocket

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Records, inside the page, when its WebSocket last carried data either way. The page checks its
// socket's prototype for the native members, so the socket stays a native one.
function watchWebSocketData() {
  const Native = window.WebSocket;
  window.__hvLastData = 0;
  const nativeSend = Native.prototype.send;
  Native.prototype.send = function send(data) {
    window.__hvLastData = Date.now();
    return nativeSend.call(this, data);
  };
  function WebSocket(...args) {
    const socket = new Native(...args);
    socket.addEventListener('message', () => { window.__hvLastData = Date.now(); });
    return socket;
  }
  WebSocket.prototype = Native.prototype;
  for (const name of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) WebSocket[name] = Native[name];
  window.WebSocket = WebSocket;
}

// The colour of the screenshot `png` at each point, decoded by the browser itself.
async function screenshotPixels(page, png, points) {
  return page.evaluate(async ({ base64, points }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    return points.map(([x, y]) => Array.from(context.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)));
  }, { base64: png.toString('base64'), points });
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 24);

// Waits until the noVNC canvas shows the VNC server's picture; keeps the screenshot.
async function waitForPicture(page, screenshotFile) {
  const giveUp = Date.now() + 30000;
  let last = 'no canvas yet';
  while (Date.now() < giveUp) {
    const box = await page.evaluate(() => {
      // The screen's canvas is the largest one on the page.
      let best = null;
      for (const canvas of document.querySelectorAll('canvas')) {
        const r = canvas.getBoundingClientRect();
        if (r.width * r.height > 0 && (!best || r.width * r.height > best.width * best.height)) {
          best = { x: r.x, y: r.y, width: r.width, height: r.height };
        }
      }
      return best;
    });
    if (box) {
      const png = await page.screenshot({ path: screenshotFile });
      const points = [
        [box.x + box.width * 0.25, box.y + box.height * 0.5],
        [box.x + box.width * 0.75, box.y + box.height * 0.5],
      ];
      const [left, right] = await screenshotPixels(page, png, points);
      if (near(left, LEFT.rgb) && near(right, RIGHT.rgb)) return;
      last = `canvas ${JSON.stringify(box)} shows ${JSON.stringify(left)} and ${JSON.stringify(right)}`;
    }
    await sleep(250);
  }
  throw new Error(`the page never showed the VNC screen: ${last}`);
}

async function main() {
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const dir = tempDir('hv-novnc-');
  const artifact = (name) => path.join(opts.artifacts, `novnc-${opts.case}-${name}`);

  const picture = path.join(dir, 'screen.png');
  makePicture(picture, LEFT.css, RIGHT.css);
  const vnc = await startVncServer(picture);
  log('VNC server on display', `:${vnc.display}`, 'port', vnc.port);

  const standin = await startStandin(opts.standin, dir, [`${TOKEN}=vnc,target=127.0.0.1:${vnc.port}`], {
    logFile: artifact('relay.log'),
  });
  const { bin, urlFile } = fakeXdgOpen(dir);
  const handler = startHandler(opts.handler, `hv://${TOKEN}`, { ca: standin.ca, bin, logFile: artifact('handler.log') });

  const url = await Promise.race([
    waitForFile(urlFile),
    handler.exited.then((e) => { throw new Error(`the program ended (${e.code}) before opening the page: ${handler.lines.join('\n')}`); }),
  ]);
  log('the program opened', url);
  check(/^http:\/\/127\.0\.0\.1:\d+\/?$/.test(url), `unexpected page address ${url}`);

  const context = await launchChromium(path.join(dir, 'profile'));
  try {
    await context.addInitScript(watchWebSocketData);
    const page = context.pages()[0] ?? await context.newPage();
    page.on('console', (message) => log('page console:', message.text()));
    await page.goto(url);
    await waitForPicture(page, artifact('screen.png'));
    log('the canvas shows the VNC screen; screenshot in', artifact('screen.png'));
    check(handler.child.exitCode === null, 'the program ended while the page was connected');

    if (opts.case === 'close' || opts.case === 'reload') {
      if (opts.case === 'reload') {
        // People reload a remote screen that looks stuck: the session goes on.
        await page.reload();
        await waitForPicture(page, artifact('reloaded.png'));
        log('the reloaded page shows the VNC screen again; screenshot in', artifact('reloaded.png'));
        check(bridges(standin) === 2, `the relay saw ${bridges(standin)} bridges, not 2`);
        await sleep(RELOAD_GRACE_MS + 1000);
        check(handler.child.exitCode === null, 'the program ended while the reloaded page was connected');
      }
      const closedAt = Date.now();
      await page.close({ runBeforeUnload: true });
      const ended = await Promise.race([handler.exited, sleep(15000).then(() => null)]);
      check(ended, 'the program still runs 15 s after the tab closed');
      check(ended.code === 0, `the program ended with ${JSON.stringify(ended)} instead of status 0`);
      const after = (ended.at - closedAt) / 1000;
      log(`closing the tab ended the program with status 0 after ${after.toFixed(1)} s`);
      check(after >= RELOAD_GRACE_MS / 1000 - 0.5, `the program ended ${after.toFixed(1)} s after the tab closed, ` +
        'before a reload could have come');
    } else if (opts.case === 'idle') {
      const ended = await Promise.race([handler.exited, sleep(90000).then(() => null)]);
      check(ended, 'the program still runs 90 s after the page went idle');
      check(ended.code === 0, `the program ended with ${JSON.stringify(ended)} instead of status 0`);
      const lastData = await page.evaluate(() => window.__hvLastData);
      const idle = (ended.at - lastData) / 1000;
      log(`the program ended ${idle.toFixed(1)} s after the last data`);
      // The bridge counts from the moment it forwarded the data, a little before the page saw it;
      // the program follows once no bridge has pumped for the reload's moment.
      check(lastData > 0, 'the page never saw data');
      const low = 60 + RELOAD_GRACE_MS / 1000;
      check(idle >= low - 0.5 && idle <= low + 6.5,
        `ended ${idle.toFixed(1)} s after the last data, not within ${low} to ${low + 5} s`);
      // The bridge closed the WebSocket in order: the page says it is disconnected and offers to
      // connect again, which fails now that the program has ended.
      await page.waitForSelector('#noVNC_connect_button', { state: 'visible', timeout: 10000 });
      await page.screenshot({ path: artifact('after-idle.png') });
      log('after the idle end the page offers to connect again; screenshot in', artifact('after-idle.png'));
    } else if (opts.case === 'input') {
      await typeAndPaste(page, vnc.display, dir);
    } else {
      throw new Error(`unknown case ${opts.case}`);
    }
  } finally {
    await context.close().catch(() => {});
    await handler.stop();
    await standin.stop();
    await vnc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Polls `probe` until it returns something, for at most `limitMs`.
async function poll(probe, limitMs, what) {
  const giveUp = Date.now() + limitMs;
  for (;;) {
    const got = probe();
    if (got) return got;
    if (Date.now() > giveUp) throw new Error(`${what} within ${limitMs / 1000} s`);
    await sleep(200);
  }
}

// Keys typed on the page go to a terminal on the VNC server's screen, which writes the line it gets
// to a file; text put into the page's clipboard panel becomes the server's clipboard.
async function typeAndPaste(page, display, dir) {
  const env = { ...process.env, DISPLAY: `:${display}` };
  const typed = path.join(dir, 'typed.txt');
  // No window manager: the keyboard follows the pointer, so the terminal covers the whole screen.
  const terminal = startChild('xterm', ['-geometry', '80x30+0+0', '-e', 'sh', '-c', `cat > ${typed}`], { env });
  try {
    await poll(() => spawnSync('xdotool', ['search', '--class', 'xterm'], { env }).stdout?.toString().trim(), 10000,
      'the terminal never appeared on the VNC screen');
    const canvas = page.locator('canvas').first();
    await canvas.click();  // the page takes the keyboard once its screen has been clicked
    const line = 'typed on the page 1.6';
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
    const got = await poll(() => fs.existsSync(typed) && fs.readFileSync(typed, 'utf8'), 10000,
      'the typed line never reached the terminal on the VNC screen');
    check(got === `${line}\n`, `the terminal got ${JSON.stringify(got)}, not ${JSON.stringify(line)}`);
    log('the line typed on the page reached the terminal on the VNC screen');

    const text = 'clipboard from the page: café';
    await page.click('#noVNC_control_bar_handle');
    await page.click('#noVNC_clipboard_button');
    await page.fill('#noVNC_clipboard_text', text);
    await page.locator('#noVNC_clipboard_text').blur();  // the panel sends its text when it changes
    const clipboard = await poll(() => {
      const out = spawnSync('timeout', ['5', 'xclip', '-o', '-selection', 'clipboard'], { env });
      return out.status === 0 && out.stdout.toString() === text ? text : '';
    }, 10000, 'the clipboard panel\'s text never became the VNC server\'s clipboard');
    log('the clipboard panel\'s text became the VNC server\'s clipboard:', clipboard);
    await page.screenshot({ path: path.join(opts.artifacts, 'novnc-input-screen.png') });
  } finally {
    await terminal.stop();
  }
}

// How many bridges the relay has carried so far.
function bridges(standin) {
  return standin.lines.filter((line) => / tunnel token=/.test(line)).length;
}

main().then(
  () => { log('PASS', opts.case); process.exit(0); },
  (error) => { log('FAIL', opts.case, error.stack ?? error); process.exit(1); },
);
