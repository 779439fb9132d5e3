#!/usr/bin/env node
// Stands in for the user's browser during `dalvo --sign-in`: opens the URL it is given in
// Debian's chromium, checks the sign-in page, presses its button, follows the redirect back to
// the program and checks the page it answers with. Exits non-zero with the reason otherwise.
// KORVEL_BROWSER_RESULT names a file that receives "ok" or the reason, for a test to read.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

async function main(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(url);
    const heading = await page.getByRole('heading', { level: 1 }).textContent();
    if (heading !== 'Sign in on this computer')
      throw new Error(`unexpected heading: ${heading}`);
    const [response] = await Promise.all([
      page.waitForNavigation({ url: /\/callback\?/ }),
      page.getByRole('button', { name: 'Sign in' }).click(),
    ]);
    const text = await page.locator('body').innerText();
    console.error(`browser: ${response ? response.status() : 'no response'} ${text.trim()}`);
    if (!response || response.status() !== 200 || !/close this/i.test(text))
      throw new Error('the program did not answer with its closing page');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

function report(text) {
  if (process.env.KORVEL_BROWSER_RESULT)
    fs.writeFileSync(process.env.KORVEL_BROWSER_RESULT, text);
}

main(process.argv[2]).then(() => report('ok'), (error) => {
  console.error(`browser: ${error.message}`);
  report(error.message || 'failed');
  process.exit(1);
});
