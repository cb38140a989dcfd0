// Renders report pages in headless Chromium and prints, as one JSON line, what the
// browser made of each: its title, every section's heading and table cells as
// rendered (innerText), the computed styles the page sets, the script errors and the
// URLs it requested. The browser is driven over its DevTools pipe (fds 3 and 4,
// messages ended by NUL), so no port is opened; a screenshot of each page is kept.
//
//   node ReportBrowser.mjs <profile folder> <page.html> <screenshot.png> [<page> <png> ...]
//
// Exits 2 when the browser does not answer within the time-out.

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const kTimeoutMs = 60000;
const [profile, ...rest] = process.argv.slice(2);
const pages = [];
for (let i = 0; i + 1 < rest.length; i += 2) pages.push({ path: rest[i], screenshot: rest[i + 1] });

const args = [
  '--headless', '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--no-first-run',
  '--no-default-browser-check', '--disable-gpu', '--disable-extensions', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--disable-breakpad',
  '--hide-scrollbars', '--mute-audio', '--window-size=1200,900', 'about:blank',
];
// Chromium's sandbox refuses to start as root (the CI machine).
if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');

const browser = spawn(process.env.ZQ_TEST_CHROMIUM || 'chromium', args,
                      { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let browserLog = '';
browser.stderr.on('data', (chunk) => { browserLog += chunk; });
const timer = setTimeout(() => fail(`no answer from the browser within ${kTimeoutMs} ms`), kTimeoutMs);
browser.on('error', (error) => fail(`the browser did not start: ${error.message}`));
const exited = new Promise((resolve) => browser.on('exit', resolve));
let closing = false;
browser.on('exit', (code, signal) => { if (!closing) fail(`the browser ended (${code ?? signal})`); });

let done = false;
function fail(message) {
  if (done) return;
  done = true;
  process.stderr.write(`${message}\n${browserLog.slice(-4000)}\n`);
  browser.kill('SIGKILL');
  process.exit(2);
}

// --- the DevTools protocol over the pipe -------------------------------------------
let nextId = 1;
const waiting = new Map();
const listeners = [];
let pending = Buffer.alloc(0);
browser.stdio[4].on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(0)) >= 0) {
    const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
    pending = pending.subarray(end + 1);
    if (message.id !== undefined && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method) {
      for (const listener of listeners) listener(message);
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  browser.stdio[3].write(JSON.stringify(message) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}
function nextEvent(method, sessionId) {
  return new Promise((resolve) => {
    const listener = (message) => {
      if (message.method === method && message.sessionId === sessionId) {
        listeners.splice(listeners.indexOf(listener), 1);
        resolve(message.params);
      }
    };
    listeners.push(listener);
  });
}

// Run in the page: what the browser rendered.
function snapshot() {
  const style = (element) => {
    if (!element) return null;
    const s = getComputedStyle(element);
    return {
      color: s.color, backgroundColor: s.backgroundColor, textAlign: s.textAlign, fontFamily: s.fontFamily,
      fontSize: s.fontSize, borderTopWidth: s.borderTopWidth, borderTopStyle: s.borderTopStyle,
      borderTopColor: s.borderTopColor, marginTop: s.marginTop, marginBottom: s.marginBottom,
    };
  };
  const sections = [...document.querySelectorAll('h2')].map((heading) => {
    const table = heading.parentElement.querySelector('table');
    return {
      heading: heading.innerText,
      rows: table ? [...table.rows].map((row) => [...row.cells].map((cell) => (cell.tagName === 'TH' ? '#' : '') +
                                                                     cell.innerText)) : null,
    };
  });
  const properties = document.querySelector('table');
  const statistics = document.querySelectorAll('table')[2];
  const bodyRow = (table, index) => table && table.tBodies[0] ? table.tBodies[0].rows[index] : null;
  const cell = (row, index) => (row ? row.cells[index] : null);
  return {
    title: document.title,
    sections,
    elementsOfText: document.querySelectorAll('b').length,
    styles: {
      table: style(statistics),
      block: style(statistics && statistics.parentElement),
      heading: style(document.querySelector('h2')),
      header: style(statistics && statistics.querySelector('th')),
      firstCell: style(cell(bodyRow(statistics, 0), 0)),
      otherCell: style(cell(bodyRow(statistics, 0), 1)),
      oddRow: style(bodyRow(statistics, 0)),
      evenRow: style(bodyRow(statistics, 1)),
      propertyValue: style(cell(bodyRow(properties, 0), 1)),
    },
  };
}

async function render(page) {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const requests = [];
  const errors = [];
  listeners.push((message) => {
    if (message.sessionId !== sessionId) return;
    if (message.method === 'Network.requestWillBeSent') requests.push(message.params.request.url);
    if (message.method === 'Runtime.exceptionThrown') errors.push(message.params.exceptionDetails.exception?.description ?? message.params.exceptionDetails.text);
  });
  await send('Network.enable', {}, sessionId);
  await send('Runtime.enable', {}, sessionId);
  await send('Page.enable', {}, sessionId);
  const loaded = nextEvent('Page.loadEventFired', sessionId);
  const url = pathToFileURL(page.path).href;
  await send('Page.navigate', { url }, sessionId);
  await loaded;
  const evaluated = await send('Runtime.evaluate', { expression: `(${snapshot.toString()})()`, returnByValue: true },
                               sessionId);
  if (evaluated.exceptionDetails) throw new Error(JSON.stringify(evaluated.exceptionDetails));
  const shot = await send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true }, sessionId);
  writeFileSync(page.screenshot, Buffer.from(shot.data, 'base64'));
  await send('Target.closeTarget', { targetId });
  return { url, ...evaluated.result.value, errors, requests };
}

try {
  const results = [];
  for (const page of pages) results.push(await render(page));
  process.stdout.write(JSON.stringify(results) + '\n');
  // The browser's own end, so that none of its processes stays; the time-out still holds.
  closing = true;
  send('Browser.close').catch(() => {});
  await exited;
  done = true;
  clearTimeout(timer);
} catch (error) {
  fail(`rendering failed: ${error.stack || error}`);
}
