'use strict';
// The page in a real browser: Debian's Chromium driven through Playwright's
// library, against `webapi-host serve` on a copy of the sample share (plus a
// large folder and a file that vanishes) on 127.0.0.1. Every test watches
// the console and the network: a script error, a console error or a
// request that fails is a failure unless the test expects it.
//
// Environment: WEBAPI_HOST (the built program), SAMPLE_SHARE, PAGE_OUTPUT
// (the folder for screenshots), CHROMIUM (default: chromium on PATH).
// Exit status 77 (skipped) when Chromium cannot start or the library is not
// installed (npm ci in tests/page, as scripts/test.sh does).

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

const {SKIP, playwright, findChromium, launch} = require('./chromium.js');
const library = playwright();
if (!library) {
  console.log('SKIP: playwright-core is not installed; run `npm ci` in tests/page (scripts/test.sh does)');
  process.exit(SKIP);
}
const {chromium} = library;

const HOST = process.env.WEBAPI_HOST;
const SAMPLE = process.env.SAMPLE_SHARE;
const OUTPUT = process.env.PAGE_OUTPUT || path.join(os.tmpdir(), 'page-screenshots');
const TOKEN = 'page-test-token-7';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------- The share and the server ----------

// An MP3 with an ID3v2.4 tag of its own (UTF-8 text frames) in place of
// the one it had.
function taggedSong(mp3, frames) {
  const syncsafe = (n) => Buffer.from([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f]);
  let audio = mp3;
  if (audio.subarray(0, 3).toString('latin1') === 'ID3') {
    const size = (audio[6] << 21) | (audio[7] << 14) | (audio[8] << 7) | audio[9];
    audio = audio.subarray(10 + size + (audio[5] & 0x10 ? 10 : 0));
  }
  const body = Buffer.concat(Object.entries(frames).map(([id, text]) => {
    const value = Buffer.concat([Buffer.from([3]), Buffer.from(text, 'utf8')]);
    return Buffer.concat([Buffer.from(id, 'latin1'), syncsafe(value.length), Buffer.from([0, 0]), value]);
  }));
  return Buffer.concat([Buffer.from('ID3', 'latin1'), Buffer.from([4, 0, 0]), syncsafe(body.length), body, audio]);
}

function makeShare() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'page-share-'));
  fs.cpSync(SAMPLE, root, {recursive: true});
  const many = path.join(root, 'many');
  fs.mkdirSync(path.join(many, 'sub'), {recursive: true});
  // Sizes grow with the number, so that size order is name order.
  for (let i = 1; i <= 1205; i++) fs.writeFileSync(path.join(many, `file ${i}.txt`), 'x'.repeat(i));
  fs.mkdirSync(path.join(root, 'gone'));
  fs.writeFileSync(path.join(root, 'gone', 'vanishing.txt'), 'soon gone');
  // Songs of a folder without a cover.jpg: the Cover API is asked once.
  fs.mkdirSync(path.join(root, 'tapes'));
  for (const n of [1, 2, 3]) fs.copyFileSync(path.join(SAMPLE, 'songs', 'Harbour Lights.mp3'), path.join(root, 'tapes', `tape ${n}.mp3`));
  // Songs that say who plays them, for the filters and the details.
  fs.mkdirSync(path.join(root, 'jukebox'));
  const song = fs.readFileSync(path.join(SAMPLE, 'songs', 'Harbour Lights.mp3'));
  for (const [name, artist] of [['quay one', 'Quay Band'], ['quay two', 'Quay Band'], ['quay three', 'Café Trio']]) {
    fs.writeFileSync(path.join(root, 'jukebox', name + '.mp3'),
        taggedSong(song, {TIT2: name, TPE1: artist, TALB: 'Live at the Quay'}));
  }
  // Two documents for the viewer to step between, the second to vanish.
  fs.mkdirSync(path.join(root, 'gone', 'steps'));
  fs.writeFileSync(path.join(root, 'gone', 'steps', 'a.txt'), 'stays');
  // A link out of the share.
  fs.symlinkSync('/etc', path.join(root, 'gone', 'outside'));
  // A name that is not UTF-8: shown with U+FFFD, not openable.
  fs.writeFileSync(Buffer.concat([Buffer.from(path.join(root, 'gone') + '/bad-'), Buffer.from([0xff]), Buffer.from('.txt')]), 'x');
  return root;
}

// The server runs with the test accounts (nss_wrapper), so that as root
// the indexer has its own account: PAGE_SERVER_ENV is NAME=VALUE|...
function serverEnvironment() {
  const env = Object.assign({}, process.env);
  for (const pair of (process.env.PAGE_SERVER_ENV || '').split('|').filter(Boolean)) {
    const at = pair.indexOf('=');
    env[pair.slice(0, at)] = pair.slice(at + 1);
  }
  return env;
}

async function startServer(root, state, tls) {
  fs.mkdirSync(state, {recursive: true});
  const tokenFile = path.join(state, 'token');
  fs.writeFileSync(tokenFile, TOKEN + '\n');
  // The cache's own account must reach it: a folder of its own in /tmp,
  // made by serve (not inside our 0700 one).
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'page-cache-'));
  fs.rmdirSync(cache);
  const index = cache.replace('page-cache-', 'page-index-');
  const server = childProcess.spawn(HOST, [
    'serve', '--root', root, '--listen', '127.0.0.1:0', '--token-file', tokenFile,
    '--workers', '3', '--thumbnail-cache', cache, '--search-index', index,
    '--access-log', path.join(state, 'access.log'),
    ...(tls ? ['--self-signed', '--state-dir', path.join(state, 'tls-state')] : []),
    // As root serve would sign the machine's accounts in: serve our own.
    ...(process.getuid() === 0 ? ['--user', os.userInfo().username] : []),
  ], {stdio: ['ignore', 'pipe', 'pipe'], env: serverEnvironment()});
  let stderr = '';
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('serve printed no address: ' + stderr)), 15000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n')) { clearTimeout(timer); resolve(line.trim()); }
    });
    server.on('exit', (code) => reject(new Error('serve ended (' + code + '): ' + stderr)));
  });
  server.removeAllListeners('exit');
  return {process: server, address, cache, index, accessLog: path.join(state, 'access.log'), base: address.replace(/\/\?token=.*$/, ''), stderr: () => stderr};
}

// ---------- Watching a page ----------

// Collects what went wrong on a page; `expected` lists URL parts whose
// error answers the test asks for.
function watch(page, expected = []) {
  const problems = [];
  const allowed = (url) => expected.some((part) => url.includes(part));
  page.on('pageerror', (error) => problems.push('script error: ' + error.message));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const url = (message.location() || {}).url || '';
    if (allowed(url) || expected.some((part) => message.text().includes(part))) return;
    problems.push('console error: ' + message.text() + ' (' + url + ')');
  });
  page.on('requestfailed', (request) => {
    // A search made stale by a newer one, a media element's spare request
    // and a download handed to the browser are aborted on purpose.
    const failure = request.failure() ? request.failure().errorText : '';
    if (failure === 'net::ERR_ABORTED' || allowed(request.url())) return;
    problems.push('request failed: ' + request.url() + ' ' + failure);
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !allowed(response.url())) {
      problems.push('HTTP ' + response.status() + ': ' + response.url());
    }
  });
  return problems;
}

const DESKTOP = {width: 1280, height: 800};
const PHONE = {width: 390, height: 844};

async function shoot(page, name) {
  await page.screenshot({path: path.join(OUTPUT, name + '.png'), fullPage: true});
}

async function ready(page) {
  await page.waitForSelector('body[data-state=ready][data-thumbnails=done]');
}

async function names(page) {
  return page.$$eval('#results .item .open', (nodes) => nodes.map((node) => node.dataset.path.split('/').pop()));
}

// ---------- The tests ----------

// A test marked {tls: true} runs once more against a server over HTTPS.
const tests = [];
const test = (name, flags, body) => {
  if (typeof flags === 'function') [flags, body] = [{}, flags];
  tests.push({name, body, tls: !!flags.tls});
};

test('without the token, / is a page that says how to get in', async ({newContext, server}) => {
  const context = await newContext();
  const page = await context.newPage();
  const problems = watch(page, ['/']);
  const response = await page.goto(server.base + '/');
  assert.equal(response.status(), 401);
  assert.match(await page.textContent('h1'), /access token/);
  assert.match(await page.textContent('body'), /--token-file/);
  await shoot(page, 'token-page-desktop');
  await page.setViewportSize(PHONE);
  await shoot(page, 'token-page-phone');
  await context.close();
  // The 401 itself is the point here; nothing else may fail.
  assert.deepEqual(problems.filter((problem) => !formAnswer(problem)), []);
});

test('the token leaves the address; the cookie carries it from then on', {tls: true}, async ({newContext, server}) => {
  const context = await newContext();
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address + '#/photos');
  await ready(page);
  assert.equal(page.url(), server.base + '/#/photos');
  await page.reload();
  await ready(page);
  assert.deepEqual(await names(page), ['harbour.jpg', 'portrait-rotated.jpg']);
  await context.close();
  assert.deepEqual(problems, []);
});

test('every folder of the sample share shows its thumbnails and covers', async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address);
  await ready(page);
  await shoot(page, 'root-desktop');
  const cases = [
    ['/pictures', 3], ['/photos', 2], ['/music', 1], ['/music/Night Drive', 3],
    ['/Fotos für Oma', 1], ['/videos', 1], ['/songs', 1], ['/papers', 1], ['/phone', 1],
  ];
  for (const [folder, pictures] of cases) {
    await page.evaluate((hash) => { location.hash = hash; }, '#' + encodeURI(folder));
    await page.waitForFunction((want) => document.title.startsWith(want), folder.split('/').pop());
    await ready(page);
    const loaded = await page.getAttribute('body', 'data-thumbnails-loaded');
    const failed = await page.getAttribute('body', 'data-thumbnails-failed');
    assert.deepEqual([folder, loaded, failed], [folder, String(pictures), '0']);
    assert.equal(await page.title(), folder.split('/').pop() + ' – Share');
  }
  await page.evaluate(() => { location.hash = '#/pictures'; });
  await page.waitForFunction(() => document.title.startsWith('pictures'));
  await ready(page);
  await shoot(page, 'pictures-desktop');
  await context.close();
  assert.deepEqual(problems, []);
});

test('a reload of a grid asks for no thumbnail; a changed picture is asked for anew', {tls: true}, async ({newContext, server, root}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page, ['grid-mark-']);
  const folder = path.join(root, 'gone', 'grid-reload');
  fs.mkdirSync(folder, {recursive: true});
  for (const name of ['a.jpg', 'b.jpg']) fs.copyFileSync(path.join(SAMPLE, 'photos', 'harbour.jpg'), path.join(folder, name));
  // The thumbnails of the folder the server was asked for since the last
  // call: a marker request (refused: no such folder) is logged after them,
  // so none is still on its way.
  let seen = 0;
  let marks = 0;
  const asked = async () => {
    const mark = 'grid-mark-' + ++marks;
    await page.evaluate((url) => fetch(url).catch(() => {}), '/list?path=' + mark);
    const deadline = Date.now() + 10000;
    let lines = [];
    for (;;) {
      lines = fs.existsSync(server.accessLog) ? fs.readFileSync(server.accessLog, 'utf8').split('\n') : [];
      if (lines.some((line) => line.includes(mark))) break;
      assert.ok(Date.now() < deadline, 'the access log never showed ' + mark);
      await sleep(50);
    }
    const thumbnails = lines.filter((line) => line.includes('File.Thumbnail') && line.includes('grid-reload'));
    const fresh = thumbnails.slice(seen);
    seen = thumbnails.length;
    return fresh.map((line) => line.includes('b.jpg') ? 'b' : 'a').sort();
  };
  await page.goto(server.address);
  await ready(page);
  await page.goto(server.base + '/#/gone/grid-reload');
  await ready(page);
  assert.equal(await page.getAttribute('body', 'data-thumbnails-loaded'), '2');
  assert.deepEqual(await asked(), ['a', 'b']);
  await page.reload();
  await ready(page);
  assert.equal(await page.getAttribute('body', 'data-thumbnails-loaded'), '2');
  assert.deepEqual(await asked(), []);
  // A touched file has a new stamp in the listing, so a new address.
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(path.join(folder, 'b.jpg'), later, later);
  await page.reload();
  await ready(page);
  assert.deepEqual(await asked(), ['b']);
  await context.close();
  assert.deepEqual(problems, []);
});

test('a large folder sorts naturally, pages, filters, and the list view is remembered', async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address + '#/many');
  await ready(page);
  let shown = await names(page);
  assert.deepEqual(shown.slice(0, 4), ['sub', 'file 1.txt', 'file 2.txt', 'file 3.txt']);
  assert.equal(shown.indexOf('file 10.txt'), shown.indexOf('file 9.txt') + 1);
  assert.equal(shown.length, 1000);
  assert.match(await page.textContent('#more'), /206 more/);
  await page.click('#more');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 1206);
  shown = await names(page);
  assert.equal(shown.at(-1), 'file 1205.txt');

  await page.check('#results .item:has(.open[data-path="/many/file 1.txt"]) input.select');
  await page.check('#results .item:has(.open[data-path="/many/file 120.txt"]) input.select');
  assert.equal(await page.textContent('#selected-count'), '2 selected');
  await page.fill('#filter', 'FILE 120');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 7);
  assert.match(await page.textContent('#status'), /7 of 1,206 shown/);
  // What the filter hides leaves the selection.
  assert.equal(await page.textContent('#selected-count'), '1 selected');
  await page.click('#select-none');
  await page.fill('#filter', '');

  await page.click('#as-list');
  await page.click('#table th[data-sort=size] button');
  await page.waitForSelector('#table th[data-sort=size][aria-sort=descending]');
  await ready(page);
  shown = await names(page);
  assert.deepEqual(shown.slice(0, 3), ['sub', 'file 1205.txt', 'file 1204.txt']);
  assert.equal(await page.getAttribute('#table th[data-sort=name]', 'aria-sort'), 'none');
  // The view and the order outlive the page.
  await page.reload();
  await ready(page);
  assert.equal(await page.isVisible('#table'), true);
  assert.equal(await page.getAttribute('#table th[data-sort=size]', 'aria-sort'), 'descending');
  assert.deepEqual((await names(page)).slice(0, 2), ['sub', 'file 1205.txt']);
  await page.click('#table th[data-sort=name] button');
  await page.waitForSelector('#table th[data-sort=name][aria-sort=ascending]');
  await ready(page);
  await page.evaluate(() => { location.hash = '#/music/Night%20Drive'; });
  await page.waitForFunction(() => document.title.startsWith('Night Drive'));
  await ready(page);
  await shoot(page, 'list-desktop');
  await page.setViewportSize(PHONE);
  await shoot(page, 'list-phone');
  await context.close();
  assert.deepEqual(problems, []);
});

test('a photo opens in the viewer, the arrow key steps to the next, Escape closes', {tls: true}, async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address + '#/photos');
  await ready(page);
  await page.click('#results .open[data-path="/photos/harbour.jpg"]');
  await page.waitForSelector('#viewer[open] #viewer-stage img[data-state=original]');
  assert.equal(await page.getAttribute('#viewer-stage', 'data-path'), '/photos/harbour.jpg');
  assert.match(await page.textContent('#viewer-meta'), /1 of 2/);
  await shoot(page, 'viewer-desktop');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('#viewer-stage[data-path="/photos/portrait-rotated.jpg"] img[data-state=original]');
  // The large thumbnail is turned as the camera was held.
  const size = await page.$eval('#viewer-stage img', (img) => [img.naturalWidth, img.naturalHeight]);
  assert.ok(size[1] > size[0], 'portrait: ' + size);
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector('#viewer-stage[data-path="/photos/harbour.jpg"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer:not([open])', {state: 'attached'});
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path), '/photos/harbour.jpg');
  await page.setViewportSize(PHONE);
  await page.click('#results .open[data-path="/photos/portrait-rotated.jpg"]');
  await page.waitForSelector('#viewer[open] #viewer-stage img[data-state=original]');
  await shoot(page, 'viewer-phone');
  await context.close();
  assert.deepEqual(problems, []);
});

test('the viewer asks first: a file gone since the listing is a sentence, not an error page', {tls: true}, async ({newContext, server, root}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page, ['path=%2Fgone%2Fsteps%2Fb.txt']);
  const gone = path.join(root, 'gone', 'steps', 'b.txt');
  fs.writeFileSync(gone, 'soon gone');
  await page.goto(server.address + '#/gone/steps');
  await ready(page);
  fs.unlinkSync(gone);
  // Opened at once, and stepped onto from another file.
  for (const from of ['/gone/steps/b.txt', '/gone/steps/a.txt']) {
    await page.click(`#results .open[data-path="${from}"]`);
    if (from.endsWith('a.txt')) {
      await page.waitForSelector('#viewer-stage[data-state=shown] iframe.document');
      await page.keyboard.press('ArrowRight');
    }
    await page.waitForSelector('#viewer-stage[data-path="/gone/steps/b.txt"][data-state=refused]');
    assert.equal(await page.textContent('#viewer-error .sentence'), 'This file does not exist (any more).');
    assert.match(await page.textContent('#viewer-error .code'), /error 1002/);
    assert.equal(await page.$('#viewer-stage iframe'), null);
    if (from.endsWith('b.txt')) {
      await shoot(page, 'viewer-refused-desktop');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#viewer:not([open])', {state: 'attached'});
    }
  }
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector('#viewer-stage[data-path="/gone/steps/a.txt"][data-state=shown] iframe.document');
  assert.equal(await page.textContent('#viewer-error'), '');
  await context.close();
  assert.deepEqual(problems, []);
});

// Touches as a phone's screen sends them, through the browser's own input
// (each point {x, y}; one list a moment).
async function touches(page, frames) {
  const cdp = await page.context().newCDPSession(page);
  const points = (list) => list.map(([x, y], id) => ({x, y, id}));
  await cdp.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: points(frames[0])});
  for (const frame of frames.slice(1)) {
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchMove', touchPoints: points(frame)});
  }
  await cdp.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
  await cdp.detach();
}

const swipe = (from, to) => [0, 0.25, 0.5, 0.75, 1].map((t) =>
  [[from[0] + (to[0] - from[0]) * t, from[1] + (to[1] - from[1]) * t]]);

test('on a phone the viewer steps by swipes and buttons, zooms by pinching, closes by a swipe down', async ({newContext, server}) => {
  const context = await newContext({viewport: PHONE, hasTouch: true, isMobile: true});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address + '#/photos');
  await ready(page);
  await page.tap('#results .open[data-path="/photos/harbour.jpg"]');
  await page.waitForSelector('#viewer-stage[data-path="/photos/harbour.jpg"] img[data-state=original]');
  for (const button of ['#viewer-prev', '#viewer-next', '#viewer-close']) {
    const box = await page.locator(button).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width && box.width >= 24, button + ' ' + JSON.stringify(box));
  }
  await shoot(page, 'viewer-phone-touch');
  const middle = [PHONE.width / 2, PHONE.height / 2];
  await touches(page, swipe([300, middle[1]], [80, middle[1] + 10]));
  await page.waitForSelector('#viewer-stage[data-path="/photos/portrait-rotated.jpg"]');
  await touches(page, swipe([80, middle[1]], [300, middle[1]]));
  await page.waitForSelector('#viewer-stage[data-path="/photos/harbour.jpg"] img[data-state=original]');
  await page.tap('#viewer-next');
  await page.waitForSelector('#viewer-stage[data-path="/photos/portrait-rotated.jpg"] img[data-state]');
  await page.tap('#viewer-prev');
  await page.waitForSelector('#viewer-stage[data-path="/photos/harbour.jpg"] img[data-state=original]');
  // Two fingers apart: the picture grows; at that size a swipe moves it
  // instead of stepping; pinched back it steps again.
  const [x, y] = middle;
  await touches(page, [0, 1, 2, 3, 4].map((i) => [[x - 30 - 25 * i, y], [x + 30 + 25 * i, y]]));
  const zoom = Number(await page.getAttribute('#viewer-stage img', 'data-zoom'));
  assert.ok(zoom > 2.5, 'zoom ' + zoom);
  await touches(page, swipe([300, y], [100, y]));
  assert.equal(await page.getAttribute('#viewer-stage', 'data-path'), '/photos/harbour.jpg');
  assert.match(await page.$eval('#viewer-stage img', (img) => img.style.transform), /translate\(-200px/);
  await shoot(page, 'viewer-phone-zoomed');
  await touches(page, [0, 1, 2, 3, 4].map((i) => [[x - 130 + 25 * i, y], [x + 130 - 25 * i, y]]));
  assert.equal(await page.getAttribute('#viewer-stage img', 'data-zoom'), '1.00');
  await touches(page, swipe([x, 200], [x + 10, 500]));
  await page.waitForSelector('#viewer:not([open])', {state: 'attached'});
  await context.close();
  assert.deepEqual(problems, []);
});

test('a video plays in the browser and seeks through ranges', {tls: true}, async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page);
  const ranges = [];
  page.on('response', async (response) => {
    if (!response.url().includes('/view?')) return;
    const range = await response.request().headerValue('range');
    ranges.push([range, response.status()]);
  });
  await page.goto(server.address + '#/videos');
  await ready(page);
  await page.click('#results .open[data-path="/videos/harbour-walk.mp4"]');
  await page.waitForSelector('#viewer[open] #viewer-stage video');
  await page.waitForFunction(() => document.querySelector('#viewer-stage video').readyState >= 1, null, {timeout: 10000});
  const seeked = await page.$eval('#viewer-stage video', (video) => new Promise((resolve) => {
    video.muted = true;
    video.addEventListener('seeked', () => resolve(video.currentTime), {once: true});
    video.play().catch(() => {});
    video.currentTime = video.duration / 2;
  }));
  assert.ok(seeked > 0, 'seeked to ' + seeked);
  assert.ok(ranges.some(([range, status]) => range && range.startsWith('bytes=') && status === 206),
            'a ranged answer: ' + JSON.stringify(ranges));
  assert.equal(await page.textContent('#viewer-error'), '');
  await shoot(page, 'video-desktop');
  await context.close();
  assert.deepEqual(problems, []);
});

test('a download saves the file; a refused one says why and saves nothing', {tls: true}, async ({newContext, server, root}) => {
  const context = await newContext({viewport: DESKTOP, acceptDownloads: true});
  const page = await context.newPage();
  const problems = watch(page, ['QELD.Quarn.File&', 'path=%2Fnothing', 'path=%2Fgone%2Foutside', 'path=%2Fgone%2Ffolder']);
  await page.goto(server.address + '#/documents');
  await ready(page);
  const [saved] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#results .item:has(.open[data-path="/documents/notes.txt"]) .download'),
  ]);
  assert.equal(saved.suggestedFilename(), 'notes.txt');
  assert.equal(fs.readFileSync(await saved.path(), 'utf8'),
               fs.readFileSync(path.join(root, 'documents', 'notes.txt'), 'utf8'));

  // The selection: a bar with its count, and a zip of what it holds.
  await page.evaluate(() => { location.hash = '#/photos'; });
  await page.waitForFunction(() => document.title.startsWith('photos'));
  await ready(page);
  assert.equal(await page.isVisible('#selection'), false);
  await page.check('#results .item:has(.open[data-path="/photos/harbour.jpg"]) input.select');
  assert.equal(await page.textContent('#selected-count'), '1 selected');
  await page.click('#select-all');
  assert.equal(await page.textContent('#selected-count'), '2 selected');
  await shoot(page, 'selection-desktop');
  const [zip] = await Promise.all([page.waitForEvent('download'), page.click('#download-selected')]);
  assert.equal(zip.suggestedFilename(), 'photos.zip');
  assert.equal(fs.readFileSync(await zip.path()).subarray(0, 2).toString(), 'PK');
  await page.click('#select-none');
  assert.equal(await page.isVisible('#selection'), false);

  fs.writeFileSync(path.join(root, 'gone', 'vanishing.txt'), 'soon gone');
  fs.mkdirSync(path.join(root, 'gone', 'folder'), {recursive: true});
  await page.evaluate(() => { location.hash = '#/gone'; });
  await page.waitForFunction(() => document.title.startsWith('gone'));
  await ready(page);
  const bad = '#results .item.invalid';
  assert.equal(await page.textContent(bad + ' .name'), 'bad-\ufffd.txt');
  assert.equal(await page.isDisabled(bad + ' .open'), true);
  assert.equal(await page.isDisabled(bad + ' .download'), true);
  assert.equal(await page.isDisabled(bad + ' input.select'), true);
  fs.unlinkSync(path.join(root, 'gone', 'vanishing.txt'));
  let downloads = 0;
  page.on('download', () => downloads++);
  await page.click('#results .item:has(.open[data-path="/gone/vanishing.txt"]) .download');
  await page.waitForSelector('#error .sentence');
  assert.equal(await page.textContent('#error .sentence'),
               'Cannot download vanishing.txt: This file does not exist (any more).');
  assert.match(await page.textContent('#error .code'), /error 1002/);
  await shoot(page, 'refused-download-desktop');
  // A folder's refusal speaks of a folder.
  fs.rmdirSync(path.join(root, 'gone', 'folder'));
  await page.click('#results .item:has(.open[data-path="/gone/folder"]) .download');
  await page.waitForFunction(() => (document.querySelector('#error .sentence') || {textContent: ''}).textContent.includes('folder:'));
  assert.equal(await page.textContent('#error .sentence'),
               'Cannot download folder: This folder does not exist.');
  await sleep(300);
  assert.equal(downloads, 0);
  // A listing's refusals are sentences too, the old entries cleared.
  for (const [hash, words, code] of [
    ['#/nothing', 'This folder does not exist.', 1002],
    ['#/gone/outside', 'This link leads outside the shared folder.', 1004],
  ]) {
    await page.evaluate((to) => { location.hash = to; }, hash);
    await page.waitForFunction((want) => {
      const alert = document.querySelector('#error .sentence');
      return alert && alert.textContent === want;
    }, words);
    assert.match(await page.textContent('#error .code'), new RegExp('error ' + code));
    assert.equal(await page.$$eval('#results .item', (items) => items.length), 0);
    assert.equal(await page.isVisible('#empty'), false);
  }
  await context.close();
  assert.deepEqual(problems, []);
});

test('keyboard only: / searches, Tab and Enter open folders and files, focus stays in place', async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address);
  await ready(page);
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  const focused = () => page.evaluate(() => document.activeElement.dataset.path || document.activeElement.id);
  let steps = 0;
  while ((await focused()) !== '/music' && steps++ < 40) await page.keyboard.press('Tab');
  assert.equal(await focused(), '/music');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(ring, 'none');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.dataset.path === '/music/Night Drive');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.dataset.path === '/music/Night Drive/01 Intro.flac');
  await ready(page);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#viewer[open] #viewer-stage audio');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('#viewer-stage[data-path="/music/Night Drive/02 Outro.flac"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer:not([open])', {state: 'attached'});
  // The dialog's close event, which puts the focus back, comes a task later.
  await page.waitForFunction(() => document.activeElement.dataset.path === '/music/Night Drive/02 Outro.flac');
  // Back to the parent: the focus is on the folder we came out of.
  await page.goBack();
  await page.waitForFunction(() => document.activeElement.dataset.path === '/music/Night Drive');
  await context.close();
  assert.deepEqual(problems, []);
});

// Search needs the /search route; a server without it gets these skipped.
async function searchAvailable(page) {
  return page.evaluate(async () => {
    const response = await fetch('/search?q=harb');
    try {
      return (await response.json()).success === true;
    } catch (error) {
      return false;
    }
  });
}

test('search as you type: hits with thumbnails, categories, the address, no stale answer', {tls: true}, async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  const problems = watch(page, ['QELD.Quarn.File.Cover']);
  await page.goto(server.address);
  await ready(page);
  if (!(await searchAvailable(page))) {
    await context.close();
    return 'skipped: this server has no /search route';
  }
  // The songs of a folder without a cover ask for it once between them.
  const covers = [];
  page.on('request', (request) => {
    if (request.url().includes('File.Cover')) covers.push(decodeURIComponent(request.url()));
  });
  await page.fill('#search', 'tape');
  await page.waitForFunction(() => document.querySelectorAll('#results .item img[data-state=loaded]').length === 3);
  assert.equal(covers.filter((url) => url.includes('/tapes/')).length, 1, covers.join('\n'));
  await page.fill('#search', '');
  await page.waitForFunction(() => document.title === 'Share');
  await ready(page);
  await page.click('#search');
  await page.keyboard.type('harb', {delay: 40});
  await page.waitForSelector('#results .open[data-path="/photos/harbour.jpg"] img[data-state=loaded]');
  await ready(page);
  assert.match(page.url(), /#\/\?q=harb$/);
  assert.equal(await page.title(), '“harb” – Search the share');
  assert.equal(await page.getAttribute('#chips .chip[data-category=""]', 'aria-pressed'), 'true');
  await shoot(page, 'search-desktop');
  await page.click('#chips .chip[data-category=image]');
  await page.waitForSelector('#chips .chip[data-category=image][aria-pressed=true]');
  await ready(page);
  const kinds = await page.$$eval('#results .item .preview', (nodes) => nodes.map((node) => node.className));
  assert.ok(kinds.length > 0 && kinds.every((kind) => kind.includes('kind-image')), kinds.join());
  assert.match(page.url(), /category=image/);
  await page.goBack();
  await page.waitForSelector('#chips .chip[data-category=""][aria-pressed=true]');
  // Other asks the server for the files in none of the four: the folder
  // "sub" matches the word but is not one, and is not counted.
  await page.fill('#search', 'sub');
  await page.waitForSelector('#results .open[data-path="/many/sub"]');
  const asked = [];
  page.on('request', (request) => { if (request.url().includes('/search?')) asked.push(request.url()); });
  await page.click('#chips .chip[data-category=other]');
  await page.waitForSelector('#chips .chip[data-category=other][aria-pressed=true]');
  await ready(page);
  assert.equal(await page.$$eval('#results .item', (items) => items.length), 0);
  assert.equal(await page.textContent('#chips .chip[data-category=other] .count'), '0');
  assert.equal(asked.length, 1, asked.join());
  assert.match(asked[0], /category=other/);
  await page.click('#chips .chip[data-category=""]');
  await page.waitForSelector('#chips .chip[data-category=""][aria-pressed=true]');
  // A newer query wins even when the older answer comes later.
  // (Held back in the page itself: intercepting a request that the page
  // then aborts is not safe in every Chromium.)
  await page.evaluate(() => {
    const real = window.fetch;
    window.fetch = (url, options) => {
      const answer = real(url, options);
      if (!String(url).includes('q=zz&')) return answer;
      return answer.then((response) => new Promise((resolve) => setTimeout(() => resolve(response), 700)));
    };
  });
  await page.fill('#search', 'zz');
  await sleep(400);
  await page.fill('#search', 'harbour');
  await page.waitForSelector('#results .open[data-path="/photos/harbour.jpg"]');
  await sleep(600);
  assert.ok((await names(page)).includes('harbour.jpg'));
  await page.setViewportSize(PHONE);
  await ready(page);
  await shoot(page, 'search-phone');
  await page.setViewportSize(DESKTOP);
  // "More results" pages on; a hit's folder opens that folder.
  await page.fill('#search', 'file 1');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 50);
  await ready(page);
  assert.match(await page.textContent('#status'), /results for “file 1”/);
  await page.click('#more');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 100);
  const paths = await page.$$eval('#results .item .open', (nodes) => nodes.map((node) => node.dataset.path));
  assert.equal(new Set(paths).size, 100);
  await page.click('#results .item:first-child a.in');
  await page.waitForFunction(() => document.title === 'many – Share');
  await ready(page);
  assert.equal(await page.inputValue('#search'), '');
  // Back from a search typed in a folder: the box, focused still, says
  // what the address says, and typing on starts afresh.
  await page.click('#search');
  await page.keyboard.type('harbour');
  await page.waitForSelector('#results .open[data-path="/photos/harbour.jpg"]');
  await page.goBack();
  await page.waitForFunction(() => document.title === 'many – Share');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  assert.equal(await page.inputValue('#search'), '');
  await page.keyboard.type('leaf');
  await page.waitForFunction(() => location.hash === '#/many?q=leaf');
  // From a folder, the search may look in it alone.
  await page.fill('#search', 'harbour');
  await page.waitForSelector('#results .open[data-path="/photos/harbour.jpg"]');
  await page.click('#chips .chip[data-scope=folder]');
  await page.waitForSelector('#chips .chip[data-scope=folder][aria-pressed=true]');
  await ready(page);
  assert.match(page.url(), /#\/many\?q=harbour&in=folder$/);
  assert.equal(await page.$$eval('#results .item', (items) => items.length), 0);
  await page.fill('#search', 'file 120');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length > 0);
  await ready(page);
  const inside = await page.$$eval('#results .item .open', (nodes) => nodes.map((node) => node.dataset.path));
  assert.ok(inside.every((hit) => hit.startsWith('/many/')), inside.join());
  await context.close();
  assert.deepEqual(problems, []);
});

test('filters beside the chips, the search help, and each hit\'s details from its file', {tls: true}, async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP});
  const page = await context.newPage();
  // The songs hold no picture: their covers and thumbnails are refused.
  const problems = watch(page, ['QELD.Quarn.File.Cover', 'File.Thumbnail&version=1&method=get&full_path=%2Fjukebox']);
  await page.goto(server.address);
  await ready(page);
  if (!(await searchAvailable(page))) {
    await context.close();
    return 'skipped: this server has no /search route';
  }
  // The text decoders read the songs' tags in the background.
  const deadline = Date.now() + 30000;
  for (;;) {
    const artists = await page.evaluate(async () => {
      const answer = await (await fetch('/search?q=quay&facets=1')).json();
      return answer.success ? answer.data.facets.artists.length : -1;
    });
    if (artists === 2) break;
    assert.ok(Date.now() < deadline, 'the tags were not read within 30 s');
    await sleep(200);
  }
  await page.fill('#search', 'quay');
  await page.waitForSelector('#results .open[data-path="/jukebox/quay one.mp3"]');
  await ready(page);
  // A song's artist, album and length under its name.
  const details = await page.textContent('#results .item:has(.open[data-path="/jukebox/quay one.mp3"]) .details');
  assert.equal(details, 'Quay Band · Live at the Quay · 0:02');
  // The facets' artists, with their counts, beside the chips.
  assert.equal(await page.isVisible('#filters'), true);
  const artists = await page.$$eval('#filter-artist option', (options) => options.map((option) => option.textContent));
  assert.deepEqual(artists, ['Any artist', 'Quay Band (2)', 'Café Trio (1)']);
  assert.equal(await page.isVisible('#filter-camera-label'), false);
  await page.selectOption('#filter-artist', 'Quay Band');
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 2);
  await ready(page);
  assert.match(page.url(), /q=quay&artist=Quay\+Band$/);
  assert.equal(await page.inputValue('#search'), 'quay');
  assert.match(await page.textContent('#status'), /^2 results/);
  // A filter alone is something to search for, and the chips keep it.
  await page.fill('#search', '');
  await page.waitForFunction(() => location.hash === '#/?artist=Quay+Band');
  await ready(page);
  assert.equal(await page.$$eval('#results .item', (items) => items.length), 2);
  await page.click('#chips .chip[data-category=audio]');
  await page.waitForFunction(() => location.hash === '#/?category=audio&artist=Quay+Band');
  await ready(page);
  assert.equal(await page.$$eval('#results .item', (items) => items.length), 2);
  await page.fill('#search', 'quay');
  await page.waitForFunction(() => /q=quay/.test(location.hash));
  await ready(page);
  await page.selectOption('#filter-size', 'large');
  await page.waitForFunction(() => /size=large/.test(location.hash));
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 0);
  await ready(page);
  await page.click('#filter-clear');
  await page.waitForFunction(() => location.hash === '#/?q=quay&category=audio');
  // The address changes before the new answer is drawn: wait for its hits.
  await page.waitForFunction(() => document.querySelectorAll('#results .item').length === 3);
  await ready(page);
  // Every hit was written this year, the year the facets count it in.
  const year = String(new Date().getFullYear());
  await page.selectOption('#filter-year', year);
  await page.waitForFunction((y) => location.hash.endsWith('year=' + y), year);
  await ready(page);
  assert.equal(await page.$$eval('#results .item', (items) => items.length), 3);
  await shoot(page, 'filters-desktop');
  // The viewer's details: the song's tags, in the page's words.
  await page.click('#results .open[data-path="/jukebox/quay three.mp3"]');
  await page.waitForSelector('#viewer-stage[data-state=shown]');
  assert.equal(await page.isVisible('#viewer-details'), true);
  await page.click('#viewer-details summary');
  const shown = await page.$$eval('#viewer-properties dt', (terms) =>
    terms.map((term) => term.textContent + ': ' + term.nextElementSibling.textContent));
  assert.deepEqual(shown.filter((line) => /^(Title|Artist|Album|Length)/.test(line)),
      ['Title: quay three', 'Artist: Café Trio', 'Album: Live at the Quay', 'Length: 0:02']);
  await shoot(page, 'viewer-details');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('viewer').open);
  // Opened from its folder, a file's details are asked for by themselves.
  await page.evaluate(() => { location.hash = '#/jukebox'; });
  await page.waitForSelector('#results .open[data-path="/jukebox/quay one.mp3"]');
  await ready(page);
  await page.click('#results .open[data-path="/jukebox/quay one.mp3"]');
  await page.waitForSelector('#viewer-details:not([hidden])');
  assert.equal(await page.textContent('#viewer-properties dt[data-key=artist] + dd'), 'Quay Band');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('viewer').open);
  await page.evaluate(() => { location.hash = '#/?q=quay&category=audio'; });
  await page.waitForSelector('#results .open[data-path="/jukebox/quay one.mp3"]');
  await ready(page);
  // The help: opened from the keyboard, closed by Escape, the focus back
  // on what opened it.
  await page.focus('#help summary');
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#help-fields'), true);
  assert.ok((await page.textContent('#help-fields')).includes('size:>10MB'));
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#help-fields'), false);
  assert.equal(await page.evaluate(() => document.activeElement.closest('#help') !== null), true);
  // At phone width the filters wrap rather than push the page sideways.
  await page.setViewportSize(PHONE);
  await ready(page);
  assert.ok(await page.evaluate((width) => document.documentElement.scrollWidth <= width, PHONE.width));
  await shoot(page, 'filters-phone');
  await context.close();
  assert.deepEqual(problems, []);
});

test('settings: a theme remembered, the developers\' console at ?dev; tiles wrap; a checkbox\'s ring shows', async ({newContext, server}) => {
  const context = await newContext({viewport: DESKTOP, colorScheme: 'light'});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address);
  await ready(page);
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  assert.equal(await page.isVisible('#console'), false);
  await page.click('#settings summary');
  await shoot(page, 'settings-desktop');
  await page.selectOption('#theme', 'dark');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.notEqual(await background(), light);
  await page.reload();
  await ready(page);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await shoot(page, 'root-desktop-dark-chosen');
  await page.click('#settings summary');
  await page.selectOption('#theme', '');
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  assert.equal(await background(), light);
  // A click elsewhere folds the settings away.
  await page.click('#heading', {force: true});
  assert.equal(await page.isVisible('#settings .panel'), false);
  // A tile's name takes two lines rather than being cut.
  const cut = await page.$eval('#results .tile:has(.open[data-path="/Fotos für Oma"]) .name',
      (name) => [name.scrollHeight - name.clientHeight, name.scrollWidth - name.clientWidth]);
  assert.deepEqual(cut, [0, 0]);
  // The keyboard's ring on a checkbox: a solid line with a halo.
  const focused = () => page.evaluate(() => document.activeElement.className);
  await page.focus('#results .open[data-path="/documents"]');
  let steps = 0;
  while (!(await focused()).includes('select') && steps++ < 10) await page.keyboard.press('Shift+Tab');
  await sleep(200);  // its fade in
  const ring = await page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return [style.outlineStyle, parseFloat(style.outlineWidth), style.boxShadow !== 'none', style.opacity];
  });
  assert.deepEqual(ring, ['solid', 3, true, '1']);
  await page.click('#settings summary');
  await Promise.all([page.waitForNavigation(), page.click('#dev-link')]);
  await ready(page);
  assert.equal(await page.isVisible('#console'), true);
  await context.close();
  assert.deepEqual(problems, []);
});

// ---------- Languages ----------

// The catalogs as the page loads them.
function loadCatalogs() {
  const vm = require('node:vm');
  const dir = path.join(__dirname, '..', '..', 'host', 'front', 'page', 'lang');
  const sandbox = {self: {}};
  for (const file of fs.readdirSync(dir).sort()) {
    vm.runInNewContext(fs.readFileSync(path.join(dir, file), 'utf8'), sandbox, {filename: file});
  }
  return sandbox.self.CATALOGS;
}
const CATALOGS = loadCatalogs();
const LANGUAGES = ['en', 'de', 'fr', 'es', 'zh-CN'];

const forms = (message) => (typeof message === 'string' ? [message] : Object.values(message));
const placeholders = (text) => (text.match(/\{\w+\}/g) || []).filter((p) => p !== '{n}').sort().join();

test('every catalog has every key, its plural forms and the same parameters', async () => {
  assert.deepEqual(Object.keys(CATALOGS).sort(), [...LANGUAGES].sort());
  const keys = Object.keys(CATALOGS.en).sort();
  for (const language of LANGUAGES) {
    const catalog = CATALOGS[language];
    assert.deepEqual(Object.keys(catalog).sort(), keys, language);
    const rules = new Intl.PluralRules(language);
    const needed = new Set(['other', rules.select(1), rules.select(2)]);
    for (const key of keys) {
      const english = CATALOGS.en[key];
      const message = catalog[key];
      assert.equal(typeof message, typeof english, language + ' ' + key);
      if (typeof message === 'object') {
        for (const form of needed) assert.ok(form in message, `${language} ${key} lacks "${form}"`);
      }
      for (const form of forms(message)) {
        assert.ok(form.trim().length > 0, language + ' ' + key);
        assert.equal(placeholders(form), placeholders(forms(english)[0]), `${language} ${key}: ${form}`);
      }
    }
  }
});

// Every text of a page: its text nodes, the words of its attributes and its
// title; the names of the languages in the chooser are each in their own.
async function pageTexts(page) {
  return page.evaluate(() => {
    const out = [document.title];
    const foreign = (node) => node.closest('[lang]') !== document.documentElement;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || foreign(parent) || parent.closest('script, style, textarea, #call-result')) continue;
      if (node.textContent.trim()) out.push(node.textContent.trim());
    }
    for (const node of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
      if (foreign(node)) continue;
      for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
        const value = node.getAttribute(name);
        if (value && value.trim()) out.push(value.trim());
      }
    }
    return out;
  });
}

// The texts among `texts` that are another language's words: a message
// of another catalog (its parameters standing for anything) that is not
// also one of this language's, or a key itself.
function foreignTexts(texts, language) {
  const own = new Set(Object.values(CATALOGS[language]).flatMap(forms));
  const patterns = [];
  for (const other of LANGUAGES.filter((code) => code !== language)) {
    for (const message of Object.values(CATALOGS[other]).flatMap(forms)) {
      const words = message.replace(/\{\w+\}/g, '');
      // A message of parameters and punctuation alone says nothing.
      if (own.has(message) || (words.match(/\p{L}/gu) || []).length < 3 && !/\p{Script=Han}{2}/u.test(words)) continue;
      const source = message.split(/\{\w+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.+');
      patterns.push([other, message, new RegExp('^' + source + '$', 'u')]);
    }
  }
  const keys = new Set(Object.keys(CATALOGS.en));
  const found = [];
  for (const text of texts) {
    if (keys.has(text)) found.push('a key: ' + text);
    for (const [other, message, pattern] of patterns) {
      if (pattern.test(text)) found.push(`${other} "${message}": ${text}`);
    }
  }
  return found;
}

// Decimal sizes and medium dates in each language's own form.
const FORMS = {
  'en': [/^6\.8 kB · [A-Z][a-z]{2} \d{1,2}, \d{4}$/],
  'de': [/^6,8 kB · \d{2}\.\d{2}\.\d{4}$/],
  'fr': [/^6,8 ko · \d{1,2} \S+ \d{4}$/],
  'es': [/^6,8 kB · \d{1,2} \S+ \d{4}$/],
  'zh-CN': [/^6\.8 kB · \d{4}年\d{1,2}月\d{1,2}日$/],
};

test('each language: the browser\'s own, or the one chosen; no word of another; its dates and sizes', async ({newContext, server}) => {
  for (const language of LANGUAGES) {
    const context = await newContext({viewport: DESKTOP, locale: language});
    const page = await context.newPage();
    const problems = watch(page, ['path=%2Fnothing', 'QELD.Quarn.File.Cover']);
    const texts = [];
    const look = async () => { texts.push(...await pageTexts(page)); };
    await page.goto(server.address + '#/photos');
    await ready(page);
    assert.equal(await page.getAttribute('html', 'lang'), language);
    const meta = await page.textContent('#results .item:has(.open[data-path="/photos/portrait-rotated.jpg"]) .meta');
    assert.match(meta.replace(/\u202f|\u00a0/g, ' '), FORMS[language][0], language + ': ' + meta);
    await page.click('#settings summary');
    await look();
    await page.click('#as-list');
    await page.check('#results .item:has(.open[data-path="/photos/harbour.jpg"]) input.select');
    await look();
    await page.click('#results .open[data-path="/photos/harbour.jpg"]');
    await page.waitForSelector('#viewer-stage[data-state=shown]');
    await look();
    await page.keyboard.press('Escape');
    await page.evaluate(() => { location.hash = '#/nothing'; });
    await page.waitForSelector('#error .sentence');
    await look();
    await page.evaluate(() => { location.hash = '#/?q=harb'; });
    await page.waitForSelector('#results .open[data-path="/photos/harbour.jpg"]');
    await ready(page);
    await look();
    await shoot(page, 'search-' + language);
    // The longer words of some languages still fit a phone.
    await page.setViewportSize(PHONE);
    await page.click('#results .open[data-path="/photos/harbour.jpg"]');
    await page.waitForSelector('#viewer-stage[data-state=shown]');
    await shoot(page, 'viewer-phone-' + language);
    const title = await page.locator('#viewer-name').boundingBox();
    assert.ok(title.width > PHONE.width / 2, language + ': the name is ' + title.width + ' px wide');
    await page.keyboard.press('Escape');
    assert.ok(await page.evaluate((width) => document.documentElement.scrollWidth <= width, PHONE.width), language);
    await shoot(page, 'search-phone-' + language);
    assert.deepEqual(foreignTexts(texts, language), [], language);
    await context.close();
    assert.deepEqual(problems, []);
  }
  // A choice in the page outlives it, and the token page follows it by its
  // cookie alone.
  const context = await newContext({viewport: DESKTOP, locale: 'en-US'});
  const page = await context.newPage();
  const problems = watch(page, ['/']);
  await page.goto(server.address);
  await ready(page);
  await page.click('#settings summary');
  await Promise.all([page.waitForNavigation(), page.selectOption('#language', 'fr')]);
  await ready(page);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await page.textContent('#home span'), 'Partage');
  const cookie = (await context.cookies()).find((entry) => entry.name === 'share_language');
  assert.equal(cookie && cookie.value, 'fr');
  const stranger = await newContext({viewport: DESKTOP, locale: 'en-US'});
  await stranger.addCookies([cookie]);
  const tokenPage = await stranger.newPage();
  const strangerProblems = watch(tokenPage, ['/']);
  await tokenPage.goto(server.base + '/');
  await tokenPage.waitForFunction(() => document.documentElement.lang === 'fr');
  assert.match(await tokenPage.textContent('h1'), /jeton d’accès/);
  assert.match(await tokenPage.textContent('body'), /--token-file FILE/);
  assert.deepEqual(foreignTexts(await pageTexts(tokenPage), 'fr'), []);
  await shoot(tokenPage, 'token-page-fr');
  await stranger.close();
  // Back to the browser's language.
  await page.click('#settings summary');
  await Promise.all([page.waitForNavigation(), page.selectOption('#language', '')]);
  await ready(page);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  await context.close();
  assert.deepEqual(problems.filter((problem) => !problem.includes('401')), []);
  assert.deepEqual(strangerProblems.filter((problem) => !problem.includes('401')), []);
});

test('the phone layout: two columns, search on its own line', async ({newContext, server}) => {
  const context = await newContext({viewport: PHONE, colorScheme: 'dark', hasTouch: true, isMobile: true});
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.address + '#/pictures');
  await ready(page);
  const columns = await page.$eval('#grid', (grid) => getComputedStyle(grid).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 2);
  const search = await page.$eval('#search-form', (form) => form.getBoundingClientRect().width);
  assert.ok(search > PHONE.width * 0.85, 'search width ' + search);
  await shoot(page, 'pictures-phone-dark');
  await page.goto(server.address + '#/');
  await ready(page);
  await shoot(page, 'root-phone-dark');
  await context.close();
  assert.deepEqual(problems, []);
});

// ---------- Running ----------

// ---------- Signing in ----------

const SIGN_IN_USER = 'quarnuser';
const SIGN_IN_PASSWORD = 'page-pass-5';

// A PAM service of the test's own, or null where it cannot be had.
function signInSetup(state) {
  const wrapper = process.env.PAGE_PAM_WRAPPER;
  const matrix = process.env.PAGE_PAM_MATRIX;
  if (process.getuid() !== 0 || !wrapper || !matrix ||
      !fs.existsSync(wrapper) || !fs.existsSync(matrix)) {
    return null;
  }
  // Every process the server execs loads the wrapper, each under its own
  // account, and the wrapper reads the services' folder as that account:
  // it lives outside the test's private state, and only root reads the
  // passwords.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-pam-'));
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync(path.join(dir, 'services'), {mode: 0o755});
  const passdb = path.join(dir, 'passdb');
  fs.writeFileSync(passdb, `${SIGN_IN_USER}:${SIGN_IN_PASSWORD}:page-test\n`, {mode: 0o600});
  fs.writeFileSync(path.join(dir, 'services', 'page-test'),
      `auth required ${matrix} passdb=${passdb}\naccount required ${matrix} passdb=${passdb}\n`);
  return {wrapper, services: path.join(dir, 'services'), state: dir};
}

async function startSignInServer(root, setup) {
  // The share's folder was made for root alone; the account signed in
  // reads it as any other user would.
  fs.chmodSync(root, 0o755);
  const env = serverEnvironment();
  env.LD_PRELOAD = [env.LD_PRELOAD, setup.wrapper].filter(Boolean).join(':');
  env.PAM_WRAPPER = '1';
  env.PAM_WRAPPER_SERVICE_DIR = setup.services;
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'page-cache-'));
  fs.rmdirSync(cache);
  const index = cache.replace('page-cache-', 'page-index-');
  const server = childProcess.spawn(HOST, [
    'serve', '--login', '--pam-service', 'page-test', '--root', root,
    '--listen', '127.0.0.1:0', '--workers', '2', '--thumbnail-cache', cache,
    '--search-index', index,
  ], {stdio: ['ignore', 'pipe', 'pipe'], env});
  let stderr = '';
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('serve printed no address: ' + stderr)), 15000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) { clearTimeout(timer); resolve(out.split('\n')[0].trim()); }
    });
    server.on('exit', (code) => reject(new Error('serve ended (' + code + '): ' + stderr)));
  });
  server.removeAllListeners('exit');
  return {process: server, address, cache, index, root, base: address.replace(/\/$/, ''), stderr: () => stderr};
}

async function signInTest(browser, server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // The form itself comes with 401 (at / before the sign-in and after the
  // sign-out), and so does the wrong password below.
  const expected = ['/login'];
  const problems = watch(page, expected);
  const formAnswer = (problem) => problem === 'HTTP 401: ' + server.base + '/' ||
      problem.endsWith('(' + server.base + '/)') || problem.endsWith('(' + server.base + '/#/photos)');
  await page.goto(server.base + '/');
  await page.waitForSelector('form#sign-in');
  await page.fill('#user', SIGN_IN_USER);
  await page.fill('#password', 'wrong');
  await page.click('form#sign-in button');
  await page.waitForFunction(() => document.getElementById('message').textContent.length > 0);
  assert.match(await page.textContent('#message'), /not right/);
  await page.fill('#password', SIGN_IN_PASSWORD);
  await page.click('form#sign-in button');
  await page.waitForSelector('#account:not([hidden])');
  assert.equal(await page.textContent('#account-name'), SIGN_IN_USER);
  await ready(page);
  await shoot(page, 'signed-in');
  // Browse as that account.
  await page.click('#results .open[data-path="/documents"]');
  await page.waitForSelector('#results .open[data-path="/documents/notes.txt"]');
  // A document found by its words shows where, the words marked, and the
  // snippet is text, never markup. The answer is the route's own shape,
  // given here so the test does not wait on the text decoders, which run
  // at idle priority (the server side is tested in the serve tests).
  await page.route('**/search?*', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({success: true, data: {
      query: 'office', total: 1, total_exact: true, complete: true, live: true,
      counts: {document: 1, audio: 0, video: 0, image: 0},
      hits: [{path: '/documents/notes.txt', name: 'notes.txt', name_valid: true,
        folder: '/documents', type: 'file', category: 'document', size: 60,
        mtime: 1700000000, match: 'content',
        snippet: 'call the harbour office <b>now</b>', marks: [[17, 23]]}],
    }}),
  }));
  await page.fill('#search', 'office');
  await page.waitForSelector('#results .snippet mark');
  assert.equal(await page.textContent('#results .snippet mark'), 'office');
  assert.equal(await page.textContent('#results .snippet'), 'call the harbour office <b>now</b>');
  assert.equal(await page.$('#results .snippet b'), null);
  await shoot(page, 'snippet');
  await page.unroute('**/search?*');
  // A file the account may not read: the viewer says so in words.
  const secret = path.join(server.root, 'documents', 'private.txt');
  fs.writeFileSync(secret, 'root only', {mode: 0o600});
  expected.push('path=%2Fdocuments%2Fprivate.txt');
  try {
    await page.fill('#search', '');
    await page.waitForSelector('#results .open[data-path="/documents/private.txt"]');
    await page.click('#results .open[data-path="/documents/private.txt"]');
    await page.waitForSelector('#viewer-stage[data-state=refused]');
    assert.equal(await page.textContent('#viewer-error .sentence'), 'You may not read this file.');
    assert.match(await page.textContent('#viewer-error .code'), /error 1003/);
    await page.keyboard.press('Escape');
  } finally {
    fs.unlinkSync(secret);
  }
  // The session ends elsewhere (signed out in another tab): the next click
  // leads back to the form, which keeps the address and returns to it.
  const other = await context.newPage();
  await other.goto(server.base + '/');
  await other.waitForSelector('#account:not([hidden])');
  await other.click('#account button');
  await other.waitForSelector('form#sign-in');
  await other.close();
  expected.push('/list?');
  await page.evaluate(() => { location.hash = '#/photos'; });
  await page.waitForSelector('form#sign-in');
  assert.equal(new URL(page.url()).hash, '#/photos');
  assert.match(await page.textContent('.hint'), /session has ended/);
  await shoot(page, 'session-ended');
  await page.fill('#user', SIGN_IN_USER);
  await page.fill('#password', SIGN_IN_PASSWORD);
  await page.click('form#sign-in button');
  await page.waitForSelector('#account:not([hidden])');
  await ready(page);
  assert.equal(new URL(page.url()).hash, '#/photos');
  assert.deepEqual(await names(page), ['harbour.jpg', 'portrait-rotated.jpg']);
  // Signing out ends the session: the form again, and the old cookie is
  // worth nothing.
  await page.click('#account button');
  await page.waitForSelector('form#sign-in');
  const after = await context.request.get(server.base + '/session');
  assert.equal(after.status(), 401);
  assert.deepEqual(problems.filter((problem) => !formAnswer(problem)), []);
  await context.close();
  // The form in the browser's language.
  const german = await browser.newContext({locale: 'de-DE'});
  const form = await german.newPage();
  await form.goto(server.base + '/');
  await form.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(await form.textContent('h1'), 'Anmelden');
  assert.deepEqual(foreignTexts(await pageTexts(form), 'de'), []);
  await shoot(form, 'sign-in-de');
  await german.close();
}

async function main() {
  const executable = findChromium();
  if (!executable) {
    console.log('SKIP: Chromium is not installed (apt-get install chromium); the page is not tested');
    process.exit(SKIP);
  }
  let browser;
  try {
    browser = await launch(chromium, executable);
  } catch (error) {
    console.log('SKIP: Chromium cannot start here: ' + error.message.split('\n')[0]);
    process.exit(SKIP);
  }
  let closing = false;
  browser.on('disconnected', () => { if (!closing) console.log('the browser ended unexpectedly'); });
  fs.mkdirSync(OUTPUT, {recursive: true});
  const root = makeShare();
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'page-state-'));
  let failed = 0;
  const only = process.argv[2] ? new RegExp(process.argv[2]) : null;
  const servers = [];
  for (const tls of [false, true]) {
    const server = await startServer(root, tls ? path.join(state, 'tls') : state, tls);
    servers.push(server);
    const newContext = (options) => browser.newContext(Object.assign({ignoreHTTPSErrors: tls}, options));
    for (const {name, body, tls: again} of tests) {
      if ((only && !only.test(name)) || (tls && !again)) continue;
      const label = name + (tls ? ' (over TLS)' : '');
      const started = Date.now();
      try {
        const note = await body({newContext, server, root});
        console.log((note ? 'ok (' + note + ')' : 'ok') + ' - ' + label + ' [' + (Date.now() - started) + ' ms]');
      } catch (error) {
        failed++;
        console.log('FAILED - ' + label + '\n  ' + String(error.stack || error).split('\n').slice(0, 8).join('\n  '));
      }
    }
    server.process.kill('SIGTERM');
    await new Promise((resolve) => server.process.on('exit', resolve));
    if (failed) console.log('server stderr:\n' + server.stderr());
  }
  // Signing in with an account of the machine, through a PAM stack of the
  // test's own (pam_wrapper with pam_matrix); as root only, since the
  // server then acts for each account.
  const signIn = signInSetup(state);
  if (signIn && (!only || only.test('sign in'))) {
    const started = Date.now();
    let server = null;
    try {
      server = await startSignInServer(root, signIn);
      servers.push(server);
      await signInTest(browser, server);
      console.log('ok - sign in, browse, a document hit with its snippet, sign out [' + (Date.now() - started) + ' ms]');
    } catch (error) {
      failed++;
      console.log('FAILED - sign in\n  ' + String(error.stack || error).split('\n').slice(0, 8).join('\n  '));
      if (server) console.log('server stderr:\n' + server.stderr());
    }
    if (server) {
      server.process.kill('SIGTERM');
      await new Promise((resolve) => server.process.on('exit', resolve));
    }
  } else if (!signIn) {
    console.log('skipped - sign in (needs root and pam_wrapper: PAGE_PAM_WRAPPER, PAGE_PAM_MATRIX)');
  }
  closing = true;
  await browser.close().catch(() => {});
  for (const dir of [root, state, ...(signIn ? [signIn.state] : []), ...servers.flatMap((server) => [server.cache, server.index])]) {
    fs.rmSync(dir, {recursive: true, force: true});
  }
  console.log('screenshots: ' + OUTPUT);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.log('FAILED: ' + (error.stack || error));
  process.exit(1);
});
