#!/usr/bin/env node
// What a screen reader gets from each page: Debian's chromium loads it
// headless, and the probe reads the full accessibility tree (CDP) and runs
// axe-core's WCAG 2.x A/AA rules in it.  Only loopback is ever reached.
//
//   node probe.mjs [options] URL...        (or --list FILE, one URL a line)
//
//   --jobs N         pages loaded at once in tabs of one browser (default 4)
//   --timeout MS     per page, load and checks together (default 30000)
//   --no-axe         skip axe-core
//   --axe-skip IDS   leave out these axe rules (comma-separated)
//   --no-text        leave the read-out text out of the result
//   --width PX       the window's width (overflow_x: how far the page reaches
//                    past it)
//   --media F=V,...  emulated media features (prefers-color-scheme=dark,
//                    forced-colors=active, prefers-contrast=more)
//   --keyboard       after the other checks, Tab, Enter, Tab: what has the
//                    focus each time (the skip link, and where it leads)
//   --scripts        let the pages' own scripts run (off by default, so the
//                    tree is the markup's, not what a script made of it)
//   --bypass-csp     ignore the pages' Content-Security-Policy (a sandbox
//                    would keep the probe's own checks from running)
//   --jsonl          one JSON line per page as it finishes, in place of one
//                    JSON document at the end
//
// The browser is $QUENDRA_CHROMIUM, else chromium or chromium-browser on PATH.
// Exit status: 0 when every page was probed, 1 when one failed, 2 on usage.

import { mkdtempSync, readFileSync, rmSync, accessSync, constants } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// Landmark roles as chromium reports them; region and form count only when
// named, as assistive technology lists them only then.
const LANDMARKS = ['banner', 'navigation', 'main', 'complementary', 'contentinfo', 'search'];
const NAMED_LANDMARKS = ['region', 'form'];
const FIELD_ROLES = new Set(['textbox', 'searchbox', 'combobox', 'checkbox', 'radio', 'listbox',
  'spinbutton', 'slider', 'switch', 'textField', 'TextField']);
// Nodes whose name is not read as text of its own (it repeats the children's).
const NO_TEXT_ROLES = new Set(['InlineTextBox', 'LineBreak', 'RootWebArea', 'WebArea']);

export function isLoopbackUrl(u) {
  let url;
  try { url = new URL(u); } catch { return false; }
  if (url.protocol === 'data:' || url.protocol === 'blob:' || url.href === 'about:blank') return true;
  if (!['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol)) return false;
  const h = url.hostname.toLowerCase();
  return h === 'localhost' || h === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

export function findChromium() {
  const env = process.env.QUENDRA_CHROMIUM;
  if (env) return env;
  for (const dir of (process.env.PATH || '/usr/bin').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir || '.', name);
      try { accessSync(p, constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return null;
}

export function chromiumArgs(userDataDir) {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--no-default-browser-check', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps',
    '--disable-extensions', '--disable-breakpad', '--disable-crash-reporter',
    '--disable-client-side-phishing-detection', '--disable-domain-reliability',
    '--disable-dev-shm-usage', '--disable-background-timer-throttling',
    '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
    '--disable-hang-monitor', '--metrics-recording-only', '--password-store=basic',
    '--use-mock-keychain', '--mute-audio', '--hide-scrollbars',
    '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,' +
      'AutofillServerCommunication,CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions',
    '--force-webrtc-ip-handling-policy=disable_non_proxied_udp',
    // Names resolve to nothing but loopback; what still gets past (an address
    // literal, a websocket) goes to a proxy that nobody answers, since only
    // loopback bypasses a proxy.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*, EXCLUDE [::1]',
    '--proxy-server=http://127.0.0.1:9',
    `--user-data-dir=${userDataDir}`,
    '--remote-debugging-pipe',
  ];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

function axValue(v) {
  return v && v.value !== undefined ? v.value : undefined;
}

function property(node, name) {
  for (const p of node.properties || []) if (p.name === name) return axValue(p.value);
  return undefined;
}

// Nodes in reading order: depth first from the root, through ignored nodes
// too, since their children may still be read.  The browser's own controls
// of a video or audio element are left out: they come and go with the
// media's loading, and no page markup makes them.
const MEDIA_ROLES = new Set(['video', 'audio', 'Video', 'Audio']);

function documentOrder(nodes) {
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const roots = nodes.filter((n) => !n.parentId || !byId.has(n.parentId));
  const out = [];
  const seen = new Set();
  const stack = roots.reverse();
  while (stack.length) {
    const n = stack.pop();
    if (seen.has(n.nodeId)) continue;
    seen.add(n.nodeId);
    out.push(n);
    if (MEDIA_ROLES.has(String(axValue(n.role) || ''))) continue;
    const kids = (n.childIds || []).map((id) => byId.get(id)).filter(Boolean);
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
  }
  return out;
}

// The reader's view of one page, from CDP's full accessibility tree.
export function summarise(nodes, withText) {
  const landmarks = {};
  const landmarkList = [];
  const links = [];
  const buttons = [];
  const fields = [];
  const images = [];
  const headings = [];
  const tables = { count: 0, named: 0, columnheaders: 0, rowheaders: 0 };
  // Each list item with the lists it is in: what a screen reader announces
  // as the depth of a nested list.
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const listItems = [];
  let media = 0;
  const text = [];
  for (const n of documentOrder(nodes)) {
    if (n.ignored) continue;
    const role = String(axValue(n.role) || '');
    const name = String(axValue(n.name) || '').replace(/\s+/g, ' ').trim();
    if (LANDMARKS.includes(role) || (NAMED_LANDMARKS.includes(role) && name)) {
      landmarks[role] = (landmarks[role] || 0) + 1;
      landmarkList.push({ role, name });
    }
    if (role === 'link') links.push(name);
    else if (role === 'button' || role === 'PopUpButton') buttons.push(name);
    else if (role === 'image' || role === 'img') images.push(name);
    else if (role === 'heading') headings.push({ level: property(n, 'level') || 0, name });
    else if (role === 'table') { tables.count++; if (name) tables.named++; }
    else if (role === 'listitem') {
      let depth = 0;
      for (let p = byId.get(n.parentId); p; p = byId.get(p.parentId))
        if (String(axValue(p.role) || '') === 'list') depth++;
      listItems.push({ depth, name });
    }
    else if (role === 'columnheader') tables.columnheaders++;
    else if (role === 'rowheader') tables.rowheaders++;
    else if (MEDIA_ROLES.has(role)) media++;
    if (FIELD_ROLES.has(role)) {
      fields.push({ role, name, required: property(n, 'required') === true,
        invalid: property(n, 'invalid') || 'false' });
    }
    if (withText && name && !NO_TEXT_ROLES.has(role)) text.push(name);
  }
  const named = (a) => a.filter((s) => s).length;
  return {
    landmarks,
    landmark_list: landmarkList,
    links: { named: named(links), unnamed: links.length - named(links), names: links },
    buttons: { named: named(buttons), unnamed: buttons.length - named(buttons), names: buttons },
    images: { named: named(images), unnamed: images.length - named(images) },
    fields,
    required: fields.filter((f) => f.required).length,
    headings,
    tables,
    list_items: listItems,
    media,
    ...(withText ? { text } : {}),
  };
}

// Same-page links (a skip link, say) whose target is not in the page.
function brokenFragments() {
  const out = [];
  for (const a of document.querySelectorAll('a[href^="#"]')) {
    let id = a.getAttribute('href').slice(1);
    try { id = decodeURIComponent(id); } catch { /* as written */ }
    // "#top" needs no target: it goes to the start of the page.
    if (id && id.toLowerCase() !== 'top' && !document.getElementById(id) && !document.getElementsByName(id).length) {
      out.push(a.getAttribute('href'));
    }
  }
  return out;
}

// The links a keyboard reader passes before the main content (the first
// main element or role main, else the first h1): following a skip link
// among the page's first three links where there is one (the links up to
// it, then those between where it leads and the content), else all the
// links before the content in page order. null: no main content found.
function linksToContent() {
  const content = document.querySelector('main, [role="main"]') || document.querySelector('h1');
  if (!content) return null;
  const links = [...document.querySelectorAll('a[href]')];
  const before = (a, b) => !!(b.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_PRECEDING);
  for (let i = 0; i < Math.min(3, links.length); i++) {
    const href = links[i].getAttribute('href') || '';
    if (!href.startsWith('#') || href.length < 2) continue;
    let id = href.slice(1);
    try { id = decodeURIComponent(id); } catch { /* as written */ }
    const target = document.getElementById(id) || document.getElementsByName(id)[0];
    if (!target || target === links[i]) continue;
    if (!before(links[i], target)) continue;
    const between = links.filter((a) => before(target, a) && before(a, content) && !target.contains(a));
    return i + 1 + between.length;
  }
  return links.filter((a) => before(a, content)).length;
}

// What each image shows after the load: the URL the browser chose among
// its src and srcset (and its picture's sources), and its width, 0 for a
// picture that did not load.
function imageLoads() {
  return [...document.images].slice(0, 50).map((img) => ({
    alt: img.alt, src: img.currentSrc, width: img.complete ? img.naturalWidth : 0,
  }));
}

// A keyboard reader's first steps: what the first Tab reaches, then, once
// Enter follows it, what has the focus and where the next Tab lands (inside
// or after the element the followed link names, or not).
async function keyboardWalk(page) {
  const describe = () => {
    const a = document.activeElement;
    const hash = location.hash.slice(1);
    const target = hash && (document.getElementById(hash) || document.getElementsByName(hash)[0]);
    const after = !!(target && a && a !== document.body &&
      (target === a || target.contains(a) ||
       (target.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING)));
    return {
      tag: a ? a.tagName.toLowerCase() : '', id: (a && a.id) || '',
      text: a ? String(a.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 80) : '',
      hash, after_target: after,
      in_main: !!(a && a.closest && a.closest('main, [role="main"]')),
    };
  };
  await page.keyboard.press('Tab');
  const first = await page.evaluate(describe);
  await page.keyboard.press('Enter');
  await new Promise((r) => setTimeout(r, 100));
  const followed = await page.evaluate(describe);
  await page.keyboard.press('Tab');
  const next = await page.evaluate(describe);
  const positive = await page.evaluate(() =>
    [...document.querySelectorAll('[tabindex]')].filter((e) => e.tabIndex > 0).length);
  return { first, followed, next, positive_tabindex: positive };
}

async function runAxe(page, skip) {
  await page.evaluate(AXE_SOURCE);
  const res = await page.evaluate(async (tags, skip) => {
    const rules = {};
    for (const id of skip) rules[id] = { enabled: false };
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, {
      runOnly: { type: 'tag', values: tags }, rules, resultTypes: ['violations'],
      iframes: false, selectors: false, elementRef: false, performanceTimer: false,
    });
    const out = {};
    for (const v of r.violations) out[v.id] = v.nodes.length;
    return out;
  }, AXE_TAGS, skip);
  return res;
}

async function probePage(browser, url, opts) {
  const started = Date.now();
  const page = await browser.newPage();
  const blocked = [];
  try {
    await page.setJavaScriptEnabled(opts.scripts);
    // A page under a sandbox policy runs none of the probe's own checks.
    if (opts.bypassCsp) await page.setBypassCSP(true);
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      if (req.isInterceptResolutionHandled()) return;
      if (isLoopbackUrl(req.url())) req.continue();
      else { if (blocked.length < 20) blocked.push(req.url().slice(0, 200)); req.abort('blockedbyclient'); }
    });
    if (opts.width) await page.setViewport({ width: opts.width, height: 800 });
    // Through CDP itself: puppeteer's own call knows fewer features
    // (forced-colors, prefers-contrast) than chromium emulates.
    if (opts.media.length) {
      const media = await page.createCDPSession();
      await media.send('Emulation.setEmulatedMedia', { media: '', features: opts.media });
    }
    const work = (async () => {
      // The page and whatever loopback resources it has; the rest is refused.
      const resp = await page.goto(url, { waitUntil: 'load', timeout: opts.timeout });
      const cdp = await page.createCDPSession();
      await cdp.send('Accessibility.enable');
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      await cdp.detach();
      const result = { url, status: resp ? resp.status() : 0,
        content_type: resp ? (resp.headers()['content-type'] || '') : '',
        ...summarise(nodes, opts.text) };
      // The probe's own checks are scripts: scripting comes back once the
      // page has been parsed and loaded without its own.
      if (!opts.scripts) await page.setJavaScriptEnabled(true);
      result.broken_fragments = await page.evaluate(brokenFragments);
      result.image_loads = await page.evaluate(imageLoads);
      result.links_to_content = await page.evaluate(linksToContent);
      // How far the page reaches past the window's width (sideways scrolling).
      result.overflow_x = await page.evaluate(() =>
        Math.max(0, document.documentElement.scrollWidth - document.documentElement.clientWidth));
      if (opts.axe) result.axe = await runAxe(page, opts.axeSkip);
      if (opts.keyboard) result.keyboard = await keyboardWalk(page);
      return result;
    })();
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${opts.timeout} ms`)), opts.timeout);
    });
    try {
      const result = await Promise.race([work, timeout]);
      result.blocked = blocked;
      result.ms = Date.now() - started;
      return result;
    } finally {
      clearTimeout(timer);
      work.catch(() => {});
    }
  } catch (e) {
    return { url, error: String(e && e.message ? e.message : e).split('\n')[0], blocked,
      ms: Date.now() - started };
  } finally {
    await page.close().catch(() => {});
  }
}

export async function probe(urls, options = {}) {
  const opts = { jobs: 4, timeout: 30000, axe: true, axeSkip: [], text: true, scripts: false, media: [],
    onResult: null, ...options };
  for (const u of urls) {
    if (!isLoopbackUrl(u) || u.startsWith('data:') || u.startsWith('blob:')) {
      throw new Error(`not a loopback http URL: ${u}`);
    }
  }
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found (install Debian\'s chromium or set QUENDRA_CHROMIUM)');
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'quendra-probe-'));
  const browser = await puppeteer.launch({
    executablePath, ignoreDefaultArgs: true, args: chromiumArgs(userDataDir), pipe: true,
    headless: true, protocolTimeout: Math.max(60000, opts.timeout * 2),
    handleSIGINT: true, handleSIGTERM: true, handleSIGHUP: true,
  });
  const results = new Array(urls.length);
  try {
    const version = await browser.version();
    let next = 0;
    const worker = async () => {
      while (next < urls.length) {
        const i = next++;
        results[i] = await probePage(browser, urls[i], opts);
        if (opts.onResult) opts.onResult(results[i], i);
      }
    };
    await Promise.all(Array.from({ length: Math.max(1, Math.min(opts.jobs, urls.length)) }, worker));
    return { browser: version, axe: axeVersion(), axe_tags: AXE_TAGS, axe_skipped: opts.axeSkip,
      pages: results };
  } finally {
    await browser.close().catch(() => {});
    rmSync(userDataDir, { recursive: true, force: true });
  }
}

function axeVersion() {
  return require('axe-core/package.json').version;
}

function usage(msg) {
  if (msg) process.stderr.write(`probe: ${msg}\n`);
  process.stderr.write('usage: node probe.mjs [--jobs N] [--timeout MS] [--no-axe] [--no-text] ' +
    '[--axe-skip IDS] [--scripts] [--bypass-csp] [--keyboard] [--width PX] [--media F=V,...] [--jsonl] [--list FILE] URL...\n');
  process.exit(2);
}

async function main(argv) {
  const opts = { media: [] };
  const urls = [];
  let jsonl = false;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--jobs') opts.jobs = parseInt(argv[++i], 10);
    else if (a === '--timeout') opts.timeout = parseInt(argv[++i], 10);
    else if (a === '--no-axe') opts.axe = false;
    else if (a === '--axe-skip') opts.axeSkip = (argv[++i] || '').split(',').filter((x) => x);
    else if (a === '--no-text') opts.text = false;
    else if (a === '--scripts') opts.scripts = true;
    else if (a === '--bypass-csp') opts.bypassCsp = true;
    else if (a === '--keyboard') opts.keyboard = true;
    else if (a === '--width') opts.width = parseInt(argv[++i], 10);
    else if (a === '--media') {
      // name=value,...: prefers-color-scheme=dark, forced-colors=active
      for (const kv of (argv[++i] || '').split(',').filter((x) => x)) {
        const [name, value] = kv.split('=');
        opts.media.push({ name, value });
      }
    }
    else if (a === '--jsonl') jsonl = true;
    else if (a === '--list') {
      const f = argv[++i];
      if (!f) usage('--list needs a file');
      for (const line of readFileSync(f === '-' ? 0 : f, 'utf8').split('\n')) {
        if (line.trim()) urls.push(line.trim());
      }
    } else if (a === '-h' || a === '--help') usage();
    else if (a.startsWith('-')) usage(`unknown option ${a}`);
    else urls.push(a);
  }
  if (!urls.length) usage('no URL');
  if ((opts.jobs !== undefined && !(opts.jobs > 0)) || (opts.timeout !== undefined && !(opts.timeout > 0))) {
    usage('--jobs and --timeout take a positive number');
  }
  if (jsonl) opts.onResult = (r) => process.stdout.write(JSON.stringify(r) + '\n');
  let out;
  try {
    out = await probe(urls, opts);
  } catch (e) {
    process.stderr.write(`probe: ${e.message}\n`);
    process.exit(1);
  }
  if (!jsonl) process.stdout.write(JSON.stringify(out) + '\n');
  process.exitCode = out.pages.some((p) => p.error) ? 1 : 0;
}

if (import.meta.url === `file://${process.argv[1]}` ||
    (process.argv[1] && path.resolve(process.argv[1]) === new URL(import.meta.url).pathname)) {
  main(process.argv.slice(2));
}
