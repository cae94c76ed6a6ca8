'use strict';
// Starting Debian's Chromium through Playwright's library, for the page
// tests and the grid's bench alike: the same program, found the same way,
// started headless with the same flags on a fresh profile.

const fs = require('node:fs');
const path = require('node:path');

// Exit status of a run that cannot take place here (no browser, no library).
const SKIP = 77;

// The library, or null when it is not installed (npm ci in tests/page).
function playwright() {
  try {
    return require('playwright-core');
  } catch (error) {
    return null;
  }
}

// CHROMIUM, else chromium or chromium-browser on PATH; null when none is.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (error) { /* next */ }
    }
  }
  return null;
}

// Playwright starts each browser on a fresh profile of its own (a
// temporary --user-data-dir) and adds --no-sandbox itself.
function launch(chromium, executable) {
  return chromium.launch({
    executablePath: executable,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
}

module.exports = {SKIP, playwright, findChromium, launch};
