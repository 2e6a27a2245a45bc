#!/usr/bin/env node
// Fills in and submits a form in headless chromium, as a reader would, and
// says where the browser landed and what it asked for on the way: the
// gateway's GET forms must reach the origin through the gateway.
//
//   node gateway_form.mjs URL FIELD-SELECTOR TEXT
//
// Prints one JSON object: {url, status, title, requests}. Only loopback is
// ever reached (the browser's set-up is the probe's).
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { chromiumArgs, findChromium, isLoopbackUrl } from './probe.mjs';

const [url, field, text] = process.argv.slice(2);
if (!url || !field || text === undefined || !isLoopbackUrl(url)) {
  process.stderr.write('usage: node gateway_form.mjs LOOPBACK-URL FIELD-SELECTOR TEXT\n');
  process.exit(2);
}
const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'quendra-form-'));
const browser = await puppeteer.launch({
  executablePath: findChromium(), ignoreDefaultArgs: true, args: chromiumArgs(userDataDir),
  pipe: true, headless: true,
});
try {
  const page = await browser.newPage();
  const requests = [];
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.isInterceptResolutionHandled()) return;
    requests.push(req.url());
    if (isLoopbackUrl(req.url())) req.continue(); else req.abort('blockedbyclient');
  });
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await page.type(field, text);
  const [resp] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load', timeout: 30000 }),
    page.keyboard.press('Enter'),
  ]);
  process.stdout.write(JSON.stringify({ url: page.url(), status: resp ? resp.status() : 0,
    title: await page.title(), requests }) + '\n');
} finally {
  await browser.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
