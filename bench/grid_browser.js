'use strict';
// A grid of thumbnails in Chromium: the first load on a fresh profile (an
// empty cache), then reloads of the same page, each timed until every
// picture of the grid has arrived and decoded. Driven through Playwright's
// library, as the page tests are.
//
//   node grid_browser.js URL SELECTOR COUNT RELOADS
//
// SELECTOR picks the grid's pictures; the load is done once COUNT of them
// have loaded (none failed). The viewport is tall enough for every picture
// to be in view, so lazy ones load at once. Prints "cold MS" and one
// "reload MS" line a reload. Exit status 77 when Chromium or the library
// is missing, 1 when a picture fails or the grid does not fill in 120 s.
// Environment: CHROMIUM (default: chromium on PATH), NODE_PATH for the
// library (tests/page/node_modules).

const {SKIP, playwright, findChromium, launch} =
  require('../tests/page/chromium.js');

const library = playwright();
if (!library) {
  console.error('playwright-core is not installed (npm ci in tests/page)');
  process.exit(SKIP);
}
const {chromium} = library;

// Resolves once `count` pictures matching `selector` have loaded; rejects
// when one failed.
async function filled(page, selector, count) {
  await page.waitForFunction(([selector, count]) => {
    const images = Array.from(document.querySelectorAll(selector));
    if (images.some((img) => img.complete && img.naturalWidth === 0 && img.currentSrc)) {
      throw new Error('a picture failed: ' + images.find((img) => img.complete && img.naturalWidth === 0).currentSrc);
    }
    return images.filter((img) => img.complete && img.naturalWidth > 0).length >= count;
  }, [selector, count], {polling: 'raf', timeout: 120000});
}

async function main() {
  const [url, selector, countText, reloadsText] = process.argv.slice(2);
  const count = Number(countText);
  const reloads = Number(reloadsText || '0');
  if (!url || !selector || !(count > 0)) {
    console.error('usage: node grid_browser.js URL SELECTOR COUNT RELOADS');
    process.exit(2);
  }
  const executable = findChromium();
  if (!executable) {
    console.error('no chromium on PATH');
    process.exit(SKIP);
  }
  let browser;
  try {
    browser = await launch(chromium, executable);
  } catch (error) {
    console.error('Chromium cannot start here: ' + error.message.split('\n')[0]);
    process.exit(SKIP);
  }
  try {
    // A context of its own: a fresh profile, its cache empty.
    const context = await browser.newContext({
      ignoreHTTPSErrors: true, viewport: {width: 1600, height: 6000}});
    const page = await context.newPage();
    let start = performance.now();
    await page.goto(url);
    await filled(page, selector, count);
    console.log('cold ' + (performance.now() - start).toFixed(1));
    for (let i = 0; i < reloads; i++) {
      start = performance.now();
      await page.reload();
      await filled(page, selector, count);
      console.log('reload ' + (performance.now() - start).toFixed(1));
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message.split('\n')[0]);
  process.exit(1);
});
