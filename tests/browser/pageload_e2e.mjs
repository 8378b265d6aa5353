// An http link to an ordinary page in headless Chromium: nginx serves a page of 30 subresources
// (10 stylesheets, 10 scripts, 10 images) over HTTP/1.1 keep-alive behind the relay stand-in, the
// program opens the link, and the test's Chromium loads it the way a browser does, over several
// connections at once. Every resource must arrive, every script run and the load event fire within
// seconds. nginx drops idle connections after a few seconds, as every web server does after a
// while: a reload well past that, and past a terminal link's grace, loads every resource again over
// new relay connections, and the link is still open after the browser has closed.
//
//   node pageload_e2e.mjs --handler BUILD/hv-handler --standin BUILD/.../hv-relay-standin \
//                         --artifacts BUILD/test/artifacts
// (HV_TEST_RELAY_PRIMARY and HV_TEST_RELAY_FALLBACK name the build's relay endpoints; ctest sets them.)

import fs from 'node:fs';
import path from 'node:path';

import {
  fakeXdgOpen, launchChromium, log, options, sleep, startHandler, startNginx, startStandin, tempDir,
  waitForFile,
} from './harness.mjs';

const opts = options(process.argv.slice(2), ['handler', 'standin', 'artifacts']);
const TOKEN = 'pageload-e2e-token';
const EACH = 10;                  // stylesheets, scripts and images each
const LOAD_LIMIT_MS = 20000;      // "within seconds", with room for a loaded machine and sanitizers
const KEEPALIVE_S = 2;            // nginx's idle keep-alive limit
const PAST_GRACE_MS = 6000;       // past nginx's limit and a terminal link's 3 s grace

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Some kilobytes of filler, so that each answer takes more than one packet.
const filler = (comment) => `${comment[0]} ${'filler '.repeat(400)}${comment[1]}\n`;

// The page and its resources. Each stylesheet sizes its own box, each script notes its number and
// each image has its own width, so the page itself can tell which of them arrived.
function writeSite(root) {
  const names = [];
  const write = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
    names.push(name);
  };
  const links = [];
  const boxes = [];
  const images = [];
  const scripts = [];
  for (let i = 0; i < EACH; i++) {
    write(`css/s${i}.css`, `#box${i} { width: ${i + 1}px; height: 1px; }\n${filler(['/*', '*/'])}`);
    write(`js/j${i}.js`, `(window.hvRan = window.hvRan || []).push(${i});\n${filler(['/*', '*/'])}`);
    write(`img/i${i}.svg`, `<svg xmlns="http://www.w3.org/2000/svg" width="${20 + i}" height="8">` +
      `<rect width="100%" height="100%" fill="#${(0x123456 * (i + 1) & 0xffffff).toString(16).padStart(6, '0')}"/>` +
      `${filler(['<!--', '-->'])}</svg>\n`);
    links.push(`<link rel="stylesheet" href="css/s${i}.css">`);
    boxes.push(`<div id="box${i}"></div>`);
    images.push(`<img id="img${i}" src="img/i${i}.svg" alt="">`);
    scripts.push(`<script src="js/j${i}.js"></script>`);
  }
  write('index.html', `<!doctype html>
<html><head><meta charset="utf-8"><title>thirty resources</title><link rel="icon" href="data:,">
${links.join('\n')}
</head><body>
${boxes.join('\n')}
${images.join('\n')}
${scripts.join('\n')}
</body></html>
`);
  return names;
}

// What the page itself shows has arrived: scripts that ran, stylesheets applied, images decoded.
function pageState(each) {
  const ran = new Set(window.hvRan ?? []);
  let styled = 0;
  let pictured = 0;
  for (let i = 0; i < each; i++) {
    const box = document.getElementById(`box${i}`);
    if (box && getComputedStyle(box).width === `${i + 1}px`) styled++;
    const img = document.getElementById(`img${i}`);
    if (img && img.complete && img.naturalWidth === 20 + i) pictured++;
  }
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    scriptsRan: ran.size, stylesApplied: styled, imagesShown: pictured,
    loadEventMs: nav && nav.loadEventStart > 0 ? Math.round(nav.loadEventStart) : null,
  };
}

async function main() {
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const dir = tempDir('hv-pageload-');
  const artifact = (name) => path.join(opts.artifacts, `pageload-${name}`);
  const site = path.join(dir, 'site');
  const names = writeSite(site);

  const nginx = await startNginx(dir, site, { logFile: artifact('nginx.log'), keepaliveSeconds: KEEPALIVE_S });
  log('nginx serves', names.length, 'files on port', nginx.port);
  const standin = await startStandin(opts.standin, dir, [`${TOKEN}=http,target=127.0.0.1:${nginx.port}`], {
    logFile: artifact('relay.log'),
  });
  let context;
  let handler;
  try {
    // The browser is up before the link is opened, as on a desktop where the user clicks the link.
    context = await launchChromium(path.join(dir, 'profile'));
    const { bin, urlFile } = fakeXdgOpen(dir);
    handler = startHandler(opts.handler, `hv://${TOKEN}`, { ca: standin.ca, bin, logFile: artifact('handler.log') });
    const url = await Promise.race([
      waitForFile(urlFile),
      handler.exited.then((e) => { throw new Error(`the program ended (${e.code}) before opening the page: ${handler.lines.join('\n')}`); }),
    ]);
    log('the program opened', url);
    check(/^http:\/\/127\.0\.0\.1:\d+$/.test(url), `unexpected page address ${url}`);

    const page = context.pages()[0] ?? await context.newPage();
    // The site's files as the browser's network layer saw them arrive whole, or fail.
    const finished = [];
    const failed = [];
    page.on('requestfinished', (request) => finished.push(request));
    page.on('requestfailed', (request) => failed.push(`${request.url()}: ${request.failure()?.errorText}`));

    const first = await loadPage(page, url, finished, failed, names, standin);
    fs.writeFileSync(artifact('figures.json'), `${JSON.stringify(first, null, 2)}\n`);

    // The user leaves the tab open; nginx has long closed the idle connections, and no connection
    // has been open for longer than a terminal link would wait. A reload loads it all again.
    await sleep(PAST_GRACE_MS);
    check(handler.child.exitCode === null, 'the web link ended while its page was still open');
    finished.length = 0;
    const reloaded = await loadPage(page, url, finished, failed, names, standin, { reload: true });
    check(reloaded.connections > first.connections,
      `the reload went over no new relay connection (${first.connections} before, ${reloaded.connections} after)`);

    // Closing the browser does not end the link at once: the page may be opened again from history.
    await context.close();
    context = null;
    const ended = await Promise.race([handler.exited, sleep(PAST_GRACE_MS).then(() => null)]);
    check(!ended, `the web link ended ${JSON.stringify(ended)} right after the browser closed`);
  } finally {
    await context?.close().catch(() => {});
    await handler?.stop();
    await standin.stop();
    await nginx.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Loads (or reloads) the page and checks that every resource arrived, every script ran, every style
// and image shows and the load event fired; returns the figures.
async function loadPage(page, url, finished, failed, names, standin, { reload = false } = {}) {
  let loadError = null;
  const load = reload ? page.reload({ waitUntil: 'load', timeout: LOAD_LIMIT_MS })
    : page.goto(url, { waitUntil: 'load', timeout: LOAD_LIMIT_MS });
  await load.catch((error) => { loadError = error; });
  const state = await page.evaluate(pageState, EACH);
  const arrived = new Set();
  for (const request of finished) {
    // A reload asks nginx whether each file changed: 304 is nginx's answer through the link too.
    const status = (await request.response())?.status();
    if (status === 200 || (reload && status === 304)) arrived.add(new URL(request.url()).pathname.slice(1) || 'index.html');
  }
  const figures = {
    reload, resources: arrived.size, of: names.length, ...state, connections: relayTunnels(standin),
    loadEventFired: !loadError,
  };
  log('page load:', JSON.stringify(figures));
  check(!loadError, `no load event within ${LOAD_LIMIT_MS / 1000} s: ${figures.resources} of ${names.length} ` +
    `resources arrived, ${state.scriptsRan} of ${EACH} scripts ran` + (failed.length ? `; failed: ${failed.join('; ')}` : ''));
  check(failed.length === 0, `requests failed: ${failed.join('; ')}`);
  const missing = names.filter((name) => !arrived.has(name));
  check(missing.length === 0, `never arrived: ${missing.join(' ')}`);
  check(state.scriptsRan === EACH && state.stylesApplied === EACH && state.imagesShown === EACH,
    `the page shows ${JSON.stringify(state)}, not all ${EACH} of each`);
  return figures;
}

// How many tunnel connections the relay has carried so far.
function relayTunnels(standin) {
  return standin.lines.filter((line) => / tunnel token=/.test(line)).length;
}

main().then(
  () => { log('PASS pageload'); process.exit(0); },
  (error) => { log('FAIL pageload', error.stack ?? error); process.exit(1); },
);
