// Drives Debian's chromium (headless, through its DevTools protocol) over
// the station's page of a running gateway, as an operator would use it.
// The gateway and its 104 centre are started by the calling test; this
// script starts and stops the Modbus device itself, so it can switch it off.
//
//   node page-test.js <phase>      phase: open (no web user: read-only)
//                                         login (a web user and password)
//                                         watch (keeps the plant view open)
//                                         scale (a plant grown to 65,535 objects)
//                                         scale-figures (the same, measured)
//                                         commands (a command terminal, below)
//                                         alarms (the alarms view, asked, below)
//
// Environment: KAVEX_URL, KAVEX_DEVICE (program), KAVEX_DEVICE_PORT,
// KAVEX_PROFILE (fresh profile directory), KAVEX_SHOTS (screenshot folder),
// KAVEX_USER and KAVEX_PASSWORD (login phase), KAVEX_WATCH_SECONDS;
// KAVEX_OBJECTS, KAVEX_EVENTS and KAVEX_WATCH_MS (the scale phases).
// Every wait is on an event or a condition of the page, never a sleep.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const {spawn, spawnSync} = require('child_process');
const puppeteer = require('puppeteer-core');

const phase = process.argv[2];
const env = process.env;
const url = env.KAVEX_URL;
const shots = env.KAVEX_SHOTS;
const MODBUS_DEVICE = 'prot_2_0';

let device = null;
function startDevice() {
  const d = spawn(env.KAVEX_DEVICE, [env.KAVEX_DEVICE_PORT, '1'], {stdio: ['ignore', 'pipe', 'inherit']});
  device = d;
  return new Promise((resolve, reject) => {
    let text = '';
    d.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('Modbus TCP device on')) resolve();
    });
    d.on('exit', () => {
      // A device that ended is none to stop.
      if (device === d) device = null;
      reject(new Error('device ended: ' + text));
    });
  });
}
function stopDevice() {
  const d = device;
  device = null;
  if (!d || d.exitCode !== null || d.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => { d.on('exit', resolve); d.kill('SIGKILL'); });
}

// Each step is bounded as a whole: one that waits longer than any of its
// waits allows ends the driver with the step's name, long before the
// calling test's own limit.
const STEP_LIMIT_MS = 120000;
let stepTimer = null;
function step(text, limitMs = STEP_LIMIT_MS) {
  console.log('== ' + text);
  clearTimeout(stepTimer);
  stepTimer = setTimeout(() => {
    console.error('the step "' + text + '" did not end in ' + limitMs / 1000 + ' s');
    if (device) device.kill('SIGKILL');
    process.exit(1);
  }, limitMs);
  stepTimer.unref();
}
async function shot(page, name) {
  if (shots) await page.screenshot({path: path.join(shots, name + '.png')});
}
async function tab(page, name) {
  await page.click('#tabs button[data-view="' + name + '"]');
  await page.waitForSelector('#' + name + '.view.on');
}
// Waits until the gateway reports the device removed (or back), asking it
// directly every 100 ms, then until the page shows it: answers how long the
// page took after the gateway.
async function pageFollowsGateway(page, removed, shown) {
  await page.waitForFunction(async (id, wanted) => {
    const p = await (await fetch('/plant.json', {cache: 'no-store'})).json();
    return p.channels.some((c) => c.devices.some((d) => d.id === id && d.removed === wanted));
  }, {polling: 100, timeout: 60000}, MODBUS_DEVICE, removed);
  const atGateway = Date.now();
  await page.waitForFunction((id, text) => {
    const cell = document.querySelector('#devices tr[data-device="' + id + '"] .linkstate');
    return cell && cell.textContent.indexOf(text) >= 0;
  }, {timeout: 30000, polling: 'mutation'}, MODBUS_DEVICE, shown);
  return Date.now() - atGateway;
}
// The page's link cell of the Modbus device.
function linkText(id) {
  const cell = document.querySelector('#devices tr[data-device="' + id + '"] .linkstate');
  return cell ? cell.textContent : '';
}

// The index of the object of that kind and name, from the page's own rows
// (the table draws only the rows in view).
async function rowOf(page, kind, name) {
  return page.evaluate((k, n) => {
    const p = window.kavexPage;
    for (let at = 0; at < p.rows.length; ++at) {
      const r = p.row(at);
      if (r.k === k && r.o.n === n) return r.i;
    }
    return -1;
  }, kind, name);
}
// Filters the values to a text, so the rows it names are drawn.
async function reveal(page, text) {
  await page.$eval('#vText', (i, t) => { i.value = t; i.dispatchEvent(new Event('input')); }, text);
}
// The drawn rows of the values table as name -> cells' texts.
async function drawnRows(page) {
  return page.$$eval('#objects tbody tr.obj', (rows) => rows.map((r) => ({
    kind: r.dataset.kind, name: r.querySelector('.name').textContent, value: r.querySelector('.value').textContent,
    unit: r.querySelector('.unit').textContent, quality: r.querySelector('.quality').textContent})));
}
async function command(page, kind, name, action, value) {
  const index = await rowOf(page, kind, name);
  assert(index >= 0, kind + ' ' + name + ' has no row');
  await reveal(page, name);
  const selector = '#objects tr[data-kind="' + kind + '"][data-index="' + index + '"] button.cmd[data-action="' +
                   action + '"]' + (value ? '[data-value="' + value + '"]' : '');
  await page.waitForSelector(selector, {timeout: 10000});
  await page.$eval('#command', (c) => { c.textContent = ''; });
  await page.click(selector);
}
// Lets a request go on. The handler is in place before requests are held,
// so it also sees requests while none are: those need nothing.
function pass(request) {
  try {
    Promise.resolve(request.continue()).catch(() => {});
  } catch (e) {
    // Not held: nothing to let go on.
  }
}
// A promise bounded in time: it rejects with the text after ms.
function bounded(promise, ms, text) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(text)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
// Clicks the element the selector names at the moment of the click, inside
// the page: a list drawn anew between finding a button and clicking it
// (the alarms, as one comes or goes) leaves no stale element to click.
async function clickNow(page, selector, timeout = 10000) {
  await page.waitForFunction((s) => {
    const e = document.querySelector(s);
    if (!e || !e.isConnected || e.disabled) return false;
    e.click();
    return true;
  }, {timeout: timeout}, selector);
}
// Tab until the focused element passes the test (keyboard only).
async function tabTo(page, test, arg, limit = 80) {
  for (let n = 0; n < limit; ++n) {
    if (await page.evaluate(test, arg)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('no focus reached by ' + limit + ' tabs: ' + test);
}
// The export of a line's traffic, fetched by the page as its link names
// it, written to a file; tshark reads it with the dissectors it picks by
// port: every frame decoded, no expert warning or error, nothing malformed,
// nothing on its error output. Answers the frames it decoded.
async function judgeExport(page, field) {
  const href = await page.$eval('#tExport', (a) => a.href);
  const b64 = await page.evaluate(async (h) => {
    const r = await fetch(h);
    if (!r.ok) return 'HTTP ' + r.status;
    const bytes = new Uint8Array(await r.arrayBuffer());
    let text = '';
    for (let n = 0; n < bytes.length; n += 8192) text += String.fromCharCode.apply(null, bytes.subarray(n, n + 8192));
    return btoa(text);
  }, href);
  assert(!b64.startsWith('HTTP'), href + ': ' + b64);
  const file = path.join(env.KAVEX_PROFILE, 'export-' + field + '.pcapng');
  fs.writeFileSync(file, Buffer.from(b64, 'base64'));
  const run = spawnSync('tshark', ['-n', '-r', file, '-T', 'fields', '-e', field, '-e', '_ws.expert.severity',
                                   '-e', '_ws.malformed'], {encoding: 'utf8'});
  const err = run.stderr.split('\n').filter((l) => l && !/Running as user "root"/.test(l));
  assert.deepStrictEqual(err, [], 'tshark said: ' + err.join('\n'));
  const lines = run.stdout.split('\n').filter((l) => l);
  const frames = lines.filter((l) => l.split('\t')[0] !== '').length;
  const bad = lines.filter((l) => /6291456|8388608/.test(l) || l.split('\t')[2]);
  assert.deepStrictEqual(bad, [], 'warnings or malformed in ' + file);
  return frames;
}
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// axe-core over the view shown: the critical and serious findings.
async function axeFindings(page, view) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await window.axe.run(document, {resultTypes: ['violations']}))
    .violations.map((v) => ({id: v.id, impact: v.impact, nodes: v.nodes.length,
                             at: v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')})));
  console.log('axe ' + view + ': ' + (found.length ? found.map((v) => v.impact + ' ' + v.id + ' x' + v.nodes +
                                                                        ' (' + v.at + ')').join(', ') : 'none'));
  return found.filter((v) => v.impact === 'critical' || v.impact === 'serious');
}

function commandNote(wanted) {
  return document.querySelector('#command').textContent.indexOf(wanted) >= 0;
}
// Keeps, in the page, every text the command note showed and each output's
// reading the values polls brought, with the time: a wait for a note that
// does not come prints what came instead.
async function recordCommands(page) {
  await page.evaluate(() => {
    if (window.noteHistory) return;
    const start = performance.now();
    const at = () => Math.round(performance.now() - start);
    window.noteHistory = [];
    const note = document.querySelector('#command');
    new MutationObserver(() => window.noteHistory.push(at() + ' ' + note.textContent))
      .observe(note, {childList: true, characterData: true, subtree: true});
    window.outputHistory = [];
    const seen = {};
    setInterval(() => {
      const p = window.kavexPage;
      ['DO', 'AO'].forEach((k) => (p.vals[k] || []).forEach((e, i) => {
        const text = JSON.stringify(e);
        if (seen[k + i] !== undefined && seen[k + i] !== text) window.outputHistory.push(at() + ' ' + k + ' ' + i + ' ' + text);
        seen[k + i] = text;
      }));
    }, 50);
  });
}
// Waits for the command note to read the wanted text; when it does not, the
// error holds what the note read meanwhile, the outputs' readings, the
// command the page awaits and where the focus is.
async function waitNote(page, wanted, timeout = 20000) {
  try {
    await page.waitForFunction(commandNote, {timeout: timeout}, wanted);
  } catch (e) {
    const seen = await page.evaluate(() => {
      const p = window.kavexPage, f = document.activeElement;
      return {note: document.querySelector('#command').textContent, notes: window.noteHistory || [],
              outputs: window.outputHistory || [], pending: p.pending, version: p.version, view: p.view,
              focus: f ? f.outerHTML.slice(0, 200) : null};
    }).catch((x) => 'the page could not be read: ' + x.message);
    throw new Error('the command note did not read "' + wanted + '" in ' + timeout / 1000 + ' s; it showed ' +
                    JSON.stringify(seen, null, 1));
  }
}

// Debian's chromium, headless, on the profile the caller gave; each call
// of the DevTools protocol may take protocolTimeout ms.
function launchBrowser(protocolTimeout) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    protocolTimeout: protocolTimeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--disable-dev-shm-usage', '--user-data-dir=' + env.KAVEX_PROFILE],
  });
}

async function main() {
  if (phase === 'commands') return commandTerminal();
  if (phase === 'alarms') return alarmView();
  step('chromium starts, the Modbus device starts, the page loads');
  const browser = await launchBrowser(300000);
  const page = await browser.newPage();
  await page.setViewport({width: 1000, height: 640});
  // Far from UTC, so a time read in the wrong zone misses by half a day.
  await page.emulateTimezone('Pacific/Auckland');
  page.on('pageerror', (e) => { console.log('page error: ' + e.message); process.exitCode = 1; });
  // The page names its icon, so the browser asks for no /favicon.ico (a 404
  // on every load).
  page.on('request', (r) => {
    if (/\/favicon\.ico$/.test(r.url())) { console.log('the browser asked for ' + r.url()); process.exitCode = 1; }
  });
  if (phase !== 'open') await page.authenticate({username: env.KAVEX_USER, password: env.KAVEX_PASSWORD});
  await startDevice();
  try {
    await page.goto(url, {waitUntil: 'load'});
    if (phase === 'open') await readOnly(page);
    else if (phase === 'login') await withLogin(page, browser);
    else if (phase === 'watch') await watch(page);
    else if (phase === 'scale') await scale(page);
    else if (phase === 'scale-figures') await scaleFigures(page);
  } finally {
    await browser.close();
    if (device) await stopDevice();
  }
}

async function readOnly(page) {
  step('the plant: the Modbus device is polled, the centre connected');
  await page.waitForFunction(linkText, {timeout: 30000}, MODBUS_DEVICE).catch(() => {});
  await page.waitForFunction((id) => {
    const cell = document.querySelector('#devices tr[data-device="' + id + '"] .linkstate');
    return cell && cell.textContent === 'polled';
  }, {timeout: 30000}, MODBUS_DEVICE);
  // The centre started data transfer on its one connection.
  await page.waitForFunction(() => /data transfer 127\.0\.0\.1:\d+ since \d{4}-/.test(
    document.querySelector('#devices').textContent), {timeout: 20000});
  await shot(page, 'plant');

  step('the device switched off shows as removed, and back');
  await stopDevice();
  // The page polls every second, so it shows a change within about two;
  // its wait only catches a page that stopped following (a loaded machine
  // stretches the figure, which the printed line reports).
  const off = await pageFollowsGateway(page, true, 'removed since');
  console.log('removed shown ' + off + ' ms after the gateway');
  await startDevice();
  const on = await pageFollowsGateway(page, false, 'polled');
  console.log('polled shown ' + on + ' ms after the gateway');

  step('values with quality, filtered by text');
  await tab(page, 'values');
  await page.waitForFunction(() => {
    const q = document.querySelectorAll('#objects td.quality');
    return q.length > 0 && Array.prototype.some.call(q, (c) => c.textContent === 'good');
  }, {timeout: 10000});
  await page.type('#vText', 'register 0');
  const shown = (await drawnRows(page)).map((r) => r.name);
  assert(shown.length >= 2 && shown.every((n) => /register 0/.test(n)), 'filter shows ' + shown);
  await shot(page, 'values');
  // Each value with the unit its plant gives it, none where it gives none.
  const unitOf = async (name) => {
    await reveal(page, name);
    const rows = (await drawnRows(page)).filter((r) => r.name === name);
    assert(rows.length === 1, name + ': ' + rows.length + ' rows');
    return rows[0].unit;
  };
  assert.strictEqual(await unitOf('Input register 0 (seconds)'), 's');
  assert.strictEqual(await unitOf('Generator: triangle wave'), '%');
  assert.strictEqual(await unitOf('Holding register 0'), '');
  await reveal(page, '');

  step('the quality filter: the device switched off, its values not topical, and back');
  await page.select('#vQuality', 'not topical');
  const notTopical = async () => (await drawnRows(page)).map((r) => r.name + '|' + r.quality);
  const noneShown = () => document.querySelectorAll('#objects tbody tr.obj').length === 0;
  await page.waitForFunction(noneShown, {timeout: 60000});
  await stopDevice();
  // The device's objects go not topical one after the other, each as its
  // own read fails: wait for the holding register among the rows let through.
  await page.waitForFunction(() => {
    const p = window.kavexPage;
    return p.shown.some((n) => p.row(n).o.n === 'Holding register 0');
  }, {timeout: 60000});
  await page.waitForFunction(() => document.querySelectorAll('#objects tbody tr.obj').length >= 5, {timeout: 60000});
  const stale = await notTopical();
  assert(stale.every((r) => r.includes('not topical')), 'not topical: ' + stale);
  assert(!stale.some((r) => r.startsWith('Generator:')), 'the generator is not the device: ' + stale);
  await startDevice();
  await page.waitForFunction(noneShown, {timeout: 60000});
  await page.select('#vQuality', '');

  step('a trend gains points as the value moves; a second one overlays it');
  const seconds = await rowOf(page, 'AI', 'Input register 0 (seconds)');
  const wave = await rowOf(page, 'AI', 'Generator: triangle wave');
  assert(seconds >= 0 && wave >= 0);
  await reveal(page, 'Input register 0 (seconds)');
  await page.click('#objects tr[data-kind="AI"][data-index="' + seconds + '"] button.trend');
  await page.waitForFunction(() => (document.querySelector('#chart').dataset.points || '') !== '', {timeout: 10000});
  const first = +(await page.$eval('#chart', (c) => c.dataset.points.split(',')[0]));
  await page.waitForFunction((n) => +(document.querySelector('#chart').dataset.points || '').split(',')[0] >= n + 2,
                             {timeout: 30000}, first);
  // The value axis names the unit.
  await page.waitForFunction(() => (document.querySelector('#chart .dygraph-ylabel') || {}).textContent === 's',
                             {timeout: 10000});
  await tab(page, 'values');
  await reveal(page, 'Generator: triangle wave');
  await page.click('#objects tr[data-kind="AI"][data-index="' + wave + '"] button.trend');
  await page.waitForFunction(() => (document.querySelector('#chart').dataset.points || '').split(',').length === 2 &&
                             document.querySelectorAll('#chart canvas').length > 0, {timeout: 10000});
  await page.waitForFunction(() => +(document.querySelector('#chart').dataset.points || '').split(',')[1] >= 2,
                             {timeout: 30000});
  // One axis per unit: seconds on the left, percent on the right.
  const axis = await page.$eval('#chart .dygraph-ylabel', (l) => l.textContent);
  assert.strictEqual(axis, 's', 'the left axis reads ' + axis);
  await page.waitForSelector('#chart .dygraph-y2label', {timeout: 10000});
  const axis2 = await page.$eval('#chart .dygraph-y2label', (l) => l.textContent);
  assert.strictEqual(axis2, '%', 'the right axis reads ' + axis2);
  // The open trends outlive a reload. Its objects come late, after the
  // page's first events (a slow gateway or line): those events get their
  // names once the objects come.
  let objectsHeld = null, heldObjects;
  const objectsAsked = new Promise((resolve) => { heldObjects = resolve; });
  const holdObjects = (request) => {
    if (request.interceptResolutionState().action === 'disabled') return;
    if (!objectsHeld && request.url().includes('/objects.json')) {
      objectsHeld = request;
      heldObjects();
      return;
    }
    pass(request);
  };
  page.on('request', holdObjects);
  await page.setRequestInterception(true);
  const eventsFirst = page.waitForResponse((r) => r.url().includes('/qv7event.xml'), {timeout: 20000});
  await page.reload({waitUntil: 'load'});
  await bounded(objectsAsked, 20000, 'the reloaded page did not ask for its objects');
  await eventsFirst;
  await objectsHeld.continue();
  await page.waitForFunction(() => window.kavexPage.rows.length > 0, {timeout: 20000});
  await page.setRequestInterception(false);
  page.off('request', holdObjects);
  // The names come in tasks of their own once every object is in.
  const unnamedEvents = () => {
    const p = window.kavexPage;
    return p.events.filter((e) => {
      let o = null;
      for (let i = 0; !o && p.cols[e.kind] && i < p.cols[e.kind].count; ++i) {
        const x = p.object(e.kind, i);
        if (x && x.a === e.address) o = x;
      }
      return o && o.n && e.name !== o.n;
    }).map((e) => e.id + ' ' + e.kind + ' ' + e.address);
  };
  await page.waitForFunction((source) => new Function('return ' + source)()().length === 0,
                             {timeout: 20000}, unnamedEvents.toString()).catch(() => {});
  const unnamed = await page.evaluate(unnamedEvents);
  assert.deepStrictEqual(unnamed, [], 'events without their object\'s name');
  await tab(page, 'trends');
  await page.waitForFunction(() => (document.querySelector('#chart').dataset.points || '').split(',').length === 2 &&
                             document.querySelectorAll('#chart canvas').length > 0, {timeout: 10000});
  const legend = await page.$eval('#chart', (c) => c.textContent);
  assert(legend.includes('Generator: triangle wave [%]'), 'the legend reads ' + legend);
  await shot(page, 'trends');

  step('the events: a filter narrows them, a new event appears, the CSV holds the filtered ones');
  await tab(page, 'events');
  await page.waitForFunction(() => document.querySelectorAll('#eventList tbody tr').length > 5, {timeout: 20000});
  const count = () => page.$eval('#ePage', (p) => +/\((\d+) events/.exec(p.textContent)[1]);
  const all = await count();
  await page.select('#eKind', 'AI');
  await page.type('#eText', 'seconds');
  // The view shows the filtered events (a poll's answer may draw it between).
  await page.waitForFunction(() => {
    const rows = Array.from(document.querySelectorAll('#eventList tbody tr'));
    return rows.length > 0 && rows.every((r) => r.cells[2].textContent === 'AI');
  }, {timeout: 10000}).catch(() => {});
  const kinds = await page.$$eval('#eventList tbody tr', (rows) => rows.map((r) => r.cells[2].textContent +
                                                                                    '|' + r.cells[3].textContent));
  const narrowed = await count();
  assert(narrowed > 0 && narrowed < all, 'filter left ' + narrowed + ' of ' + all);
  assert(kinds.every((k) => k === 'AI|Input register 0 (seconds)'), 'filtered rows ' + kinds);
  // The time range, typed in the browser's zone (the driver runs the page
  // at UTC+13): from an hour ago every event of the last minutes is left,
  // from an hour ahead none; with UTC ticked, the same times typed in UTC.
  const typed = (offsetMs, utc) => page.$eval('#eFrom', (i, o, u) => {
    const d = new Date(Date.now() + o);
    i.value = (u ? d : new Date(d.getTime() - d.getTimezoneOffset() * 60000)).toISOString().slice(0, 19);
    i.dispatchEvent(new Event('input'));
  }, offsetMs, utc);
  assert.strictEqual(await page.evaluate(() => new Date().getTimezoneOffset() !== 0), true, 'the page runs at UTC');
  assert(/Pacific\/Auckland/.test(await page.$eval('#eZone', (z) => z.textContent)), 'the zone is not shown');
  await typed(-3600000, false);
  assert((await count()) >= narrowed, 'from an hour ago in the browser\'s zone');
  await typed(3600000, false);
  assert.strictEqual(await count(), 0);
  await page.click('#eUtc');
  assert.strictEqual(await page.$eval('#eZone', (z) => z.textContent), 'UTC');
  await typed(-3600000, true);
  assert((await count()) >= narrowed, 'from an hour ago in UTC');
  await page.click('#eUtc');
  // "to" takes in the whole typed second: from and to the second of a
  // listed event (one off a whole second) still list it.
  const second = await page.evaluate(() => {
    const listed = (x) => x.kind === 'AI' && x.ms % 1000 !== 0 &&
                          (x.name + ' ' + x.address).toLowerCase().includes('seconds');
    const e = window.kavexPage.events.find(listed);
    if (!e) return null;
    const d = new Date(e.ms - e.ms % 1000);
    const text = new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    for (const id of ['eFrom', 'eTo']) {
      const i = document.getElementById(id);
      i.value = text;
      i.dispatchEvent(new Event('input'));
    }
    return {text: text, ms: e.ms};
  });
  assert(second !== null, 'no listed event off a whole second');
  assert((await count()) >= 1, 'the event at ' + second.ms + ' is left out by from = to = ' + second.text);
  await page.$eval('#eTo', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  await page.$eval('#eFrom', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  // A new event of that object shows within a second of the gateway's.
  await page.waitForFunction((n) => +(/\((\d+) events/.exec(document.querySelector('#ePage').textContent) || [0, 0])[1] > n,
                             {timeout: 10000}, narrowed);
  const client = await page.browser().target().createCDPSession();
  const downloads = fs.mkdtempSync(path.join(env.KAVEX_PROFILE, 'csv-'));
  await client.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads, eventsEnabled: true});
  // The file is read once chromium says the download ended.
  const downloaded = new Promise((resolve, reject) => client.on('Browser.downloadProgress', (e) => {
    if (e.state === 'completed') resolve();
    else if (e.state === 'canceled') reject(new Error('the CSV download was canceled'));
  }));
  await page.click('#eCsv');
  await bounded(downloaded, 20000, 'the CSV was not downloaded in 20 s');
  const csv = fs.readFileSync(path.join(downloads, 'kavex-events.csv'), 'utf8');
  const lines = csv.trim().split('\r\n');
  assert.strictEqual(lines[0], 'id,time,kind,name,address,device,value,quality');
  assert(lines.length > 1 && lines.slice(1).every((l) => l.split(',')[2] === 'AI'), csv);
  await shot(page, 'events');
  // A digital input's state reads as the values read it: off or on.
  await page.select('#eKind', 'DI');
  await page.$eval('#eText', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  await page.waitForFunction(() => document.querySelectorAll('#eventList tbody tr').length > 0, {timeout: 20000});
  const states = await page.$$eval('#eventList tbody tr', (rows) => rows.map((r) => r.cells[6].textContent));
  assert(states.every((v) => v === 'on' || v === 'off'), 'digital states read ' + states);
  await page.select('#eKind', '');

  step('the events the gateway lost before the page took them are counted above the list');
  // The demo's gateway loses none under its load: one answer is made to
  // say what a flooded gateway says (7 lost, nothing new), the next real
  // one takes the marker back to the gateway's own count.
  let told = false;
  const tellLost = (request) => {
    if (request.interceptResolutionState().action === 'disabled') return;
    const asked = /\/qv7event\.xml\?n=\d+&qh=(\d+)$/.exec(request.url());
    if (!told && asked) {
      told = true;
      request.respond({status: 200, contentType: 'text/xml', body: '<?xml version="1.0" encoding="UTF-8"?>' +
        '<qv7event><queryHandle>' + asked[1] + '</queryHandle><firstId>1</firstId><lost>7</lost>' +
        '<timestamp>2026-Jan-01 00:00:00 UTC</timestamp></qv7event>'});
      return;
    }
    pass(request);
  };
  page.on('request', tellLost);
  await page.setRequestInterception(true);
  await page.waitForFunction(() => !document.querySelector('#eLost').hidden, {timeout: 20000});
  const lostSaid = await page.$eval('#eLost', (n) => n.textContent);
  assert(/^7 events were lost at the gateway before this page could take them/.test(lostSaid), lostSaid);
  await page.setRequestInterception(false);
  page.off('request', tellLost);
  await page.waitForFunction((n) => {
    const note = document.querySelector('#eLost');
    return note.hidden ? n === 0 : note.textContent.startsWith(n + ' event');
  }, {timeout: 20000}, await page.evaluate(async () => {
    const xml = await (await fetch('/qv7event.xml?n=1', {cache: 'no-store'})).text();
    return +/<lost>(\d+)</.exec(xml)[1];
  }));

  step('without the login: an alarm cannot be acknowledged');
  await tab(page, 'alarms');
  await clickNow(page, '#alarmList button.ack', 20000);
  await page.waitForFunction(() => document.querySelector('#aNote').textContent.includes('refused (403'),
                             {timeout: 10000});

  step('without the login: a command is refused, the traffic not shown');
  await tab(page, 'values');
  await recordCommands(page);
  await command(page, 'DO', 'Coil 101', 'execute', 'on');
  await waitNote(page, 'refused (403', 10000);
  await tab(page, 'traffic');
  await page.waitForFunction(() => document.querySelector('#tNote').textContent.includes('only to the operator'),
                             {timeout: 10000});
}

async function withLogin(page, browser) {
  step('the first load, then a reload with the files cached');
  const load = await firstLoad(browser);
  console.log('FIGURE first-load-bytes ' + load.first);
  console.log('FIGURE reload-bytes ' + load.again + ' (' + load.files.join(', ') + ')');
  assert(load.first <= 100 * 1024, 'the first load moved ' + load.first + ' bytes');
  assert(load.files.length > 0 && load.files.every((f) => / (304|cached)$/.test(f)), 'reloaded files: ' + load.files);

  step('with the login: a selecting output is selected, then executed, and confirmed');
  await tab(page, 'values');
  await recordCommands(page);
  await page.waitForFunction(() => document.querySelectorAll('#objects button.cmd').length > 0, {timeout: 20000});
  // With the keyboard only: tab to the filter, type the name, tab to the
  // select button, Enter; then to the execute button, Enter.
  const coil = await rowOf(page, 'DO', 'Coil 100');
  await tabTo(page, () => document.activeElement && document.activeElement.id === 'vText');
  await page.keyboard.type('Coil 100');
  const focused = (wanted) => {
    const e = document.activeElement;
    return !!e && e.matches('#objects tr[data-kind="DO"][data-index="' + wanted.i + '"] button.cmd[data-action="' +
                            wanted.a + '"][data-value="on"]');
  };
  // The select's own request is answered only after a poll of the values
  // has brought the device's answer (the gateway answers its requests in
  // any order): the note shows it as soon as the page takes the request's
  // answer, with no poll after it.
  await page.evaluate((i) => {
    const real = window.fetch;
    window.fetch = function (url, init) {
      const sent = real.apply(this, arguments);
      if (!init || init.method !== 'POST') return sent;
      window.fetch = real;
      const then = (window.kavexPage.vals.DO[i] || []).join('|');
      return sent.then((answer) => new Promise((resolve) => {
        const since = Date.now();
        const held = setInterval(() => {
          const e = window.kavexPage.vals.DO[i];
          if (!(e && e[2] && e.join('|') !== then) && Date.now() - since < 30000) return;
          clearInterval(held);
          resolve(answer);
          // After the page's handling of the answer, before any other task.
          setTimeout(() => { window.noteWhenAnswered = document.querySelector('#command').textContent; }, 0);
        }, 20);
      }));
    };
  }, coil);
  await page.$eval('#command', (c) => { c.textContent = ''; });
  await tabTo(page, focused, {i: coil, a: 'select'});
  await page.keyboard.press('Enter');
  await waitNote(page, 'select OK');
  await page.waitForFunction(() => window.noteWhenAnswered !== undefined, {timeout: 20000});
  const whenAnswered = await page.evaluate(() => window.noteWhenAnswered);
  assert(/select OK/.test(whenAnswered), 'the note when the select\'s request was answered: ' + whenAnswered);
  // The rows drawn again each second keep the focus where it was.
  await page.waitForResponse((r) => r.url().includes('/values.json'), {timeout: 20000});
  assert(await page.evaluate(focused, {i: coil, a: 'select'}), 'the focus left the select button');
  await page.$eval('#command', (c) => { c.textContent = ''; });
  await tabTo(page, focused, {i: coil, a: 'execute'});
  await page.keyboard.press('Enter');
  await waitNote(page, 'exec done OK');
  step('an output that does not select is executed at once');
  await command(page, 'DO', 'Coil 101', 'execute', 'on');
  await waitNote(page, 'exec done OK');
  // The same command again reads the same once done: its answer is shown
  // with the values that bring it (the output's count of stored commands
  // tells it from the one before), not some polls later.
  const coil101 = await rowOf(page, 'DO', 'Coil 101');
  const storedBefore = await page.evaluate((i) => (window.kavexPage.vals.DO[i] || [])[3], coil101);
  assert(storedBefore > 0, 'the output counts no stored command: ' + storedBefore);
  await command(page, 'DO', 'Coil 101', 'execute', 'on');
  const repeated = await page.waitForFunction((i, n) => {
    const e = window.kavexPage.vals.DO[i];
    return e && e[3] > n && /exec done/.test(e[2]) ? document.querySelector('#command').textContent : false;
  }, {timeout: 20000, polling: 'mutation'}, coil101, storedBefore);
  const noteRepeated = await repeated.jsonValue();
  assert(/exec done OK/.test(noteRepeated), 'the repeated command\'s note with its answer in: ' + noteRepeated);
  // The device took it: its coil reads back on.
  const readBack = await rowOf(page, 'DI', 'Coil 101 (read back)');
  await reveal(page, 'coil 10');
  await page.waitForFunction((i) => {
    const r = document.querySelector('#objects tr[data-kind="DI"][data-index="' + i + '"]');
    return r && r.querySelector('.value').textContent === 'on';
  }, {timeout: 20000}, readBack);
  await page.setViewport({width: 1240, height: 400});
  await page.$$eval('.scroll', (all) => all.forEach((e) => { e.scrollLeft = 0; }));
  await shot(page, 'command');
  await page.setViewport({width: 1000, height: 640});

  step('the traffic view shows the frames of a poll, and freezes');
  await tab(page, 'traffic');
  await page.select('#tChannel', 'chan_2');
  await page.waitForFunction(() => {
    const rows = Array.from(document.querySelectorAll('#frames tbody tr'));
    return rows.some((r) => r.className === 'out' && /fc 3 read holding registers/.test(r.cells[2].textContent)) &&
           rows.some((r) => r.className === 'in' && /fc 3 read holding registers \d+ bytes/.test(r.cells[2].textContent));
  }, {timeout: 20000});
  await page.waitForFunction(() => document.querySelectorAll('#frames tbody tr').length >= 8, {timeout: 20000});
  // The freeze comes while a poll of the traffic is under way: its answer,
  // held until after the click, must not move the frozen view.
  // The handler is in place before requests are held, and stays until they
  // no longer are: a request held with no handler would never be answered.
  let release, heldOne;
  const held = new Promise((resolve) => { heldOne = resolve; });
  const hold = (request) => {
    if (request.interceptResolutionState().action === 'disabled') return;
    if (!release && request.url().includes('/traffic.json')) {
      release = () => request.continue();
      heldOne();
      return;
    }
    pass(request);
  };
  page.on('request', hold);
  await page.setRequestInterception(true);
  await bounded(held, 20000, 'no poll of the traffic while requests were held');
  const beforeFreeze = await page.$eval('#frames tbody', (b) => b.textContent);
  await page.click('#tFreeze');
  const answered = page.waitForResponse((r) => r.url().includes('/traffic.json'), {timeout: 10000});
  release();
  await answered;
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  await page.setRequestInterception(false);
  page.off('request', hold);
  const frozen = await page.$eval('#frames tbody', (b) => b.textContent);
  assert.strictEqual(frozen, beforeFreeze, 'an answer that came after the freeze moved the frozen view');
  const lastSeen = await page.evaluate(async () => (await (await fetch('/traffic.json?ch=chan_2&after=0')).json()).last);
  // The line goes on: new frames at the gateway, none on the frozen page.
  await page.waitForFunction(async (n) => (await (await fetch('/traffic.json?ch=chan_2&after=0')).json()).last > n + 4,
                             {timeout: 20000, polling: 200}, lastSeen);
  await page.waitForResponse((r) => r.url().endsWith('/plant.json') || r.url().includes('qv7event'), {timeout: 5000})
    .catch(() => {});
  assert.strictEqual(await page.$eval('#frames tbody', (b) => b.textContent), frozen);
  await shot(page, 'traffic');
  step('the Modbus line exported as pcapng: tshark reads it with its own dissector');
  const modbusFrames = await judgeExport(page, 'mbtcp.trans_id');
  console.log('exported Modbus frames: ' + modbusFrames);
  assert(modbusFrames >= 4, 'tshark decoded ' + modbusFrames + ' Modbus frames');
  // Clear: the rows go and the export starts after them.
  await page.click('#tClear');
  assert.strictEqual(await page.$eval('#frames tbody', (b) => b.children.length), 0);
  assert(/&after=[1-9]\d*$/.test(await page.$eval('#tExport', (a) => a.href)), 'the export starts after the clear');

  step('the 104 centre line decodes too');
  await page.click('#tFreeze');
  await page.select('#tChannel', 'chan_1');
  // The export is judged by at least two frames: wait until the view holds
  // two (the line may have just started again, its first frame alone in).
  await page.waitForFunction(() => {
    const rows = Array.from(document.querySelectorAll('#frames tbody tr'));
    return rows.length >= 2 && rows.some(
      (r) => /^(I\(\d+,\d+\) \w+_1 cot \d+|S\(\d+\)|U TESTFR)/.test(r.cells[2].textContent));
  }, {timeout: 30000});
  await shot(page, 'traffic-104');
  const iecFrames = await judgeExport(page, 'iec60870_104.type');
  console.log('exported IEC 104 frames: ' + iecFrames);
  assert(iecFrames >= 2, 'tshark decoded ' + iecFrames + ' IEC 104 frames');

  step('an alarm: the generator\'s input raises it, the operator acknowledges it');
  await page.waitForFunction(() => /^[1-9]\d* alarms? to/.test(document.querySelector('#alarmCount').textContent),
                             {timeout: 20000});
  await page.click('#alarmCount');
  await page.waitForSelector('#alarms.view.on');
  await page.waitForSelector('#alarmList button.ack', {timeout: 10000});
  const alarm = await page.$eval('#alarmList button.ack', (b) => b.closest('tr').dataset.alarm);
  await clickNow(page, '#alarmList tr[data-alarm="' + alarm + '"] button.ack');
  await page.waitForFunction((id) => {
    const r = document.querySelector('#alarmList tr[data-alarm="' + id + '"]');
    return r && /^operator, \d{4}-/.test(r.cells[6].textContent);
  }, {timeout: 10000}, alarm);
  const metrics = await page.evaluate(async () => (await fetch('/metrics')).text());
  assert(/\nkavexgw_web_alarms_unacknowledged \d+\n/.test(metrics), 'no alarm count in /metrics');
  await shot(page, 'alarms');

  step('axe-core over every view: no critical or serious finding');
  let findings = [];
  for (const view of ['plant', 'values', 'trends', 'alarms', 'events', 'traffic']) {
    await tab(page, view);
    findings = findings.concat(await axeFindings(page, view));
  }
  assert.deepStrictEqual(findings, [], 'axe found ' + JSON.stringify(findings));

  step('at phone width (375 px): the value and quality in view');
  await page.setViewport({width: 375, height: 740, isMobile: true});
  await tab(page, 'plant');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert(overflow <= 0, 'the page is ' + overflow + ' px wider than the phone');
  await shot(page, 'phone');
  await tab(page, 'values');
  await reveal(page, 'register');
  const edges = await page.$$eval('#objects tbody tr.obj', (rows) => rows.slice(0, 5).map((r) => [
    r.querySelector('.value').getBoundingClientRect().right, r.querySelector('.quality').getBoundingClientRect().right]));
  assert(edges.length > 0 && edges.every(([v, q]) => v <= 375 && q <= 375), 'value and quality end at ' + edges);
  await shot(page, 'phone-values');
}

// The document a first load's answer counts as: its path, the first rows'
// readings (values.json?first=N) one of their own beside the whole values.
function loadDocument(url) {
  const where = url.replace(/^https?:\/\/[^/]+/, '');
  return where.split('?')[0] + (/[?&]first=/.test(where) ? '?first' : '');
}
// What the first load of the page moves (bytes on the wire, as chromium
// counts them), until its first values are shown; then a reload, with the
// files cached.
async function firstLoad(browser) {
  // A context of its own: nothing cached from the pages before.
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.authenticate({username: env.KAVEX_USER, password: env.KAVEX_PASSWORD});
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  // Each document counts until its first answer: the polls that follow on
  // a machine slow to show the first values are no part of the load.
  let bytes = 0;
  const seen = [];
  const asked = new Map();
  const answered = new Set();
  cdp.on('Network.responseReceived', (e) => {
    const where = e.response.url.replace(/^https?:\/\/[^/]+/, '');
    asked.set(e.requestId, {path: loadDocument(where), status: e.response.status});
    seen.push(where + ' ' + (e.response.fromDiskCache || e.response.fromMemoryCache ? 'cached' : e.response.status));
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = asked.get(e.requestId);
    if (r && answered.has(r.path)) return;
    bytes += e.encodedDataLength;
    if (r && r.status !== 401) answered.add(r.path);
  });
  await page.goto(url, {waitUntil: 'load'});
  await page.waitForFunction(() => window.kavexPage.rows.length > 0 && window.kavexPage.objectsDone !== false &&
                             window.kavexPage.clockOffset !== null &&
                             document.querySelectorAll('#channels tbody tr').length > 0, {timeout: 20000});
  const first = bytes;
  bytes = 0;
  seen.length = 0;
  answered.clear();
  await page.reload({waitUntil: 'load'});
  await page.waitForFunction(() => window.kavexPage.rows.length > 0 && window.kavexPage.objectsDone !== false &&
                             window.kavexPage.clockOffset !== null,
                             {timeout: 20000});
  // The files (the page itself is asked for anew on a reload).
  const files = seen.filter((s) => /\.(html|js|css) /.test(s));
  await context.close();
  return {first: first, again: bytes, files: files};
}

// With KAVEX_TRACE=1, what each long task of the work was made of: chromium's
// trace of the work (its timeline events), each task over 50 ms on a
// renderer's main thread printed with the time of what ran inside it (the
// script's functions by name and line, the collector, style, layout,
// paint). Without it, the work alone.
async function traced(page, name, work) {
  if (env.KAVEX_TRACE !== '1') return work();
  await page.tracing.start({categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8',
                                         'blink.user_timing']});
  const result = await work();
  const trace = JSON.parse(Buffer.from(await page.tracing.stop()).toString('utf8'));
  const events = trace.traceEvents || trace;
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' &&
                                            e.args.name === 'CrRendererMain').map((e) => e.pid + '/' + e.tid));
  const onMain = events.filter((e) => e.ph === 'X' && main.has(e.pid + '/' + e.tid));
  const tasks = onMain.filter((e) => e.name === 'RunTask' && e.dur > 50000);
  // The processor time of the long tasks, as a figure of its own: what the
  // page and the browser did, without the time the machine did not run them.
  const slug = name.replace(/^the /, '').replace(/[^a-z]+/g, '-').replace(/-$/, '');
  figure(slug + '-long-tasks-cpu-ms', figures(tasks.filter((t) => t.tdur !== undefined).map((t) => t.tdur / 1000)));
  // The collector's pauses on the main thread, full (mark-compact) and
  // young-generation ones apart: each one's processor time (its wall time
  // where the trace gives none).
  for (const [kind, names] of [['major-gc', ['MajorGC', 'V8.GCFinalizeMC', 'V8.GCFinalizeMCReduceMemory']],
                               ['minor-gc', ['MinorGC', 'V8.GCScavenger']]]) {
    const pauses = onMain.filter((e) => names.includes(e.name));
    // A pause traced as a begin and an end: one event of its whole time.
    const open = [];
    for (const e of events) {
      if (!main.has(e.pid + '/' + e.tid) || !names.includes(e.name)) continue;
      if (e.ph === 'B') open.push(e);
      if (e.ph === 'E' && open.length) {
        const b = open.pop();
        pauses.push({name: b.name, ts: b.ts, dur: e.ts - b.ts,
                     tdur: b.tts !== undefined && e.tts !== undefined ? e.tts - b.tts : undefined});
      }
    }
    // Nested events of one pause (a finalization inside a MajorGC) count once.
    const outer = pauses.filter((e) => !pauses.some((o) => o !== e && o.ts <= e.ts && o.ts + o.dur >= e.ts + e.dur &&
                                                         (o.ts !== e.ts || o.dur !== e.dur || o.name < e.name)));
    figure(slug + '-' + kind + '-cpu-ms', figures(outer.map((e) => (e.tdur !== undefined ? e.tdur : e.dur) / 1000)));
  }
  // The script heap each full collection found and left (MB): what it had
  // to trace, and the size its next one is paced by.
  // (A pause traced as a begin and an end carries one size on each.)
  const mb = (b) => (b / 1048576).toFixed(1);
  const heaps = events.filter((e) => main.has(e.pid + '/' + e.tid) && e.name === 'MajorGC' && e.args &&
                                     (e.args.usedHeapSizeBefore !== undefined || e.args.usedHeapSizeAfter !== undefined))
    .map((e) => (e.args.usedHeapSizeBefore !== undefined ? mb(e.args.usedHeapSizeBefore) : '') + '->' +
                (e.args.usedHeapSizeAfter !== undefined ? mb(e.args.usedHeapSizeAfter) : ''));
  if (heaps.length) console.log('full collections while ' + name + ' (heap MB before->after): ' + heaps.join(', '));
  for (const task of tasks) {
    const parts = {};
    for (const e of onMain) {
      if (e === task || e.ts < task.ts || e.ts + (e.dur || 0) > task.ts + task.dur) continue;
      let key = null;
      if (e.name === 'FunctionCall') {
        const d = (e.args && e.args.data) || {};
        key = 'script ' + (d.functionName || '(anonymous)') + ' ' + String(d.url || '').split('/').pop() + ':' +
              d.lineNumber;
      } else if (/GC|Layout|UpdateLayoutTree|Paint|ParseHTML|EvaluateScript|Composite|HitTest|Decode/.test(e.name)) {
        key = e.name;
      }
      if (key) parts[key] = (parts[key] || 0) + e.dur / 1000;
    }
    const listed = Object.entries(parts).sort((a, b) => b[1] - a[1]).slice(0, 8)
      .map(([k, ms]) => k + ' ' + ms.toFixed(1)).join(', ');
    // The thread's own time in the task beside its wall time: on a loaded
    // machine a task is often long because the thread was not run.
    const cpu = task.tdur !== undefined ? ' (' + (task.tdur / 1000).toFixed(1) + ' ms on the processor)' : '';
    console.log('LONG TASK while ' + name + ': ' + (task.dur / 1000).toFixed(1) + ' ms' + cpu + ': ' + listed);
  }
  return result;
}

// Figures of a list of milliseconds: count, median, 95th percentile, max.
function figures(list) {
  const sorted = list.slice().sort((a, b) => a - b);
  const at = (q) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0;
  return {n: sorted.length, median: +at(0.5).toFixed(1), p95: +at(0.95).toFixed(1),
          max: +(sorted.length ? sorted[sorted.length - 1] : 0).toFixed(1),
          sum: +sorted.reduce((a, b) => a + b, 0).toFixed(1)};
}
function figure(name, f) { console.log('FIGURE ' + name + ' ' + JSON.stringify(f)); }
// How long the main thread is busy with a change of a filter: the input's
// handler and the layout it causes, measured in the page.
// Each change is timed three times from the same filter before it, and
// the least counts: on a loaded machine the others include the time the
// browser was not run at all.
async function timedFilter(page, id, value) {
  return page.evaluate((i, v) => {
    const e = document.getElementById(i);
    const was = e.value;
    let least = Infinity;
    for (let n = 0; n < 3; ++n) {
      if (n > 0) {
        e.value = was;
        e.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
      }
      const t0 = performance.now();
      e.value = v;
      e.dispatchEvent(new Event('input'));
      void document.body.offsetHeight;
      least = Math.min(least, performance.now() - t0);
    }
    return least;
  }, id, value);
}
// Watches the page for a while (a measurement over a set time, like the
// watch phase's): the time of each update (the handler of a
// poll's answer: values, events) and every long task (over 50 ms) of the
// main thread, as chromium reports them.
async function watchUpdates(page, ms) {
  await page.evaluate(() => {
    window.kavexPage.timing.update = [];
    window.longTasks = [];
  });
  await new Promise((resolve) => setTimeout(resolve, ms));
  return page.evaluate(() => ({update: window.kavexPage.timing.update.slice(), long: window.longTasks.slice()}));
}

// The plant the calling program grew (KAVEX_OBJECTS objects, 65,535 unless
// it says otherwise) and the events its gateway takes before the events are
// looked at (KAVEX_EVENTS, 100,000 unless it says otherwise).
const SCALE_OBJECTS = +(env.KAVEX_OBJECTS || 65535);
const SCALE_EVENTS = +(env.KAVEX_EVENTS || 100000);

// Waits until the page holds every object of the plant, then opens the
// values with their first readings drawn.
async function scaleObjects(page) {
  step('the objects: ' + SCALE_OBJECTS, 300000);
  await page.waitForFunction((n) => window.kavexPage.rows.length >= n, {timeout: 180000, polling: 500}, SCALE_OBJECTS);
  const objects = await page.evaluate(() => window.kavexPage.rows.length);
  console.log('objects ' + objects);
  assert.strictEqual(objects, SCALE_OBJECTS);
  await tab(page, 'values');
  await page.waitForFunction(() => window.kavexPage.version > 0 && document.querySelectorAll('#objects tr.obj').length > 0,
                             {timeout: 60000});
}
// Waits until the gateway's web server has taken the events, the events
// shown; it prints how far it is every tenth of the way.
async function takeEvents(page) {
  step('the events, until the gateway has taken ' + SCALE_EVENTS, 1000000);
  await tab(page, 'events');
  const since = Date.now();
  for (let last = -1; ;) {
    const handle = await page.evaluate(() => +window.kavexPage.eventHandle);
    if (handle >= SCALE_EVENTS) break;
    if (Math.floor(handle * 10 / SCALE_EVENTS) !== last) {
      last = Math.floor(handle * 10 / SCALE_EVENTS);
      console.log('events at the gateway: ' + handle + ' after ' + Math.round((Date.now() - since) / 1000) + ' s');
    }
    assert(Date.now() - since < 900000, 'the gateway took ' + handle + ' events in 15 minutes');
    await page.waitForResponse((r) => r.url().includes('/qv7event.xml'), {timeout: 60000});
  }
  console.log('events at the gateway: ' + await page.evaluate(() => window.kavexPage.eventHandle));
}
// Sets a filter of the values and checks in the same turn of the page what
// it let through: every object the test (a function of the row's kind,
// object and reading, as source text) takes, none other, the count shown
// and the rows drawn among them. Answers how many it let through.
async function checkValuesFilter(page, id, value, test) {
  const seen = await page.evaluate((i, v, source) => {
    const p = window.kavexPage, take = new Function('k', 'o', 'e', 'return ' + source);
    const e = document.getElementById(i);
    e.value = v;
    e.dispatchEvent(new Event('input'));
    const wanted = [];
    for (let n = 0; n < p.rows.length; ++n) {
      const r = p.row(n);
      if (take(r.k, r.o, p.reading(r.k, r.i))) wanted.push(n);
    }
    const drawn = Array.from(document.querySelectorAll('#objects tbody tr.obj')).map((r) => +r.dataset.row);
    return {wanted: wanted.length, shown: p.shown.length, same: wanted.every((n, at) => p.shown[at] === n),
            count: document.getElementById('vCount').textContent,
            stray: drawn.filter((n) => wanted.indexOf(n) < 0).slice(0, 5), drawn: drawn.length};
  }, id, value, test);
  const said = id + ' = "' + value + '": ' + JSON.stringify(seen);
  assert(seen.shown === seen.wanted && seen.same, said);
  assert.strictEqual(seen.count, seen.wanted + ' of ' + SCALE_OBJECTS + ' objects', said);
  assert.deepStrictEqual(seen.stray, [], said);
  assert(seen.wanted === 0 ? seen.drawn === 0 : seen.drawn > 0, said);
  return seen.wanted;
}
// The same for the events: the count the page names, the rows of its first
// page (the newest), each read from its cells.
async function checkEventsFilter(page, id, value, test) {
  const seen = await page.evaluate((i, v, source) => {
    const p = window.kavexPage, take = new Function('kind', 'text', 'quality', 'return ' + source);
    const e = document.getElementById(i);
    e.value = v;
    e.dispatchEvent(new Event('input'));
    const wanted = p.events.filter((x) => take(x.kind, (x.name + ' ' + x.address + ' ' + x.value + ' ' + x.quality)
      .toLowerCase(), x.quality)).length;
    const rows = Array.from(document.querySelectorAll('#eventList tbody tr'));
    const stray = rows.filter((r) => !take(r.cells[2].textContent, [3, 4, 6, 7].map((c) => r.cells[c].textContent)
      .join(' ').toLowerCase(), r.cells[7].textContent)).map((r) => r.textContent);
    return {wanted: wanted, named: +(/\((\d+) events/.exec(document.getElementById('ePage').textContent) || [0, -1])[1],
            drawn: rows.length, stray: stray.slice(0, 5)};
  }, id, value, test);
  const said = id + ' = "' + value + '": ' + JSON.stringify(seen);
  assert.strictEqual(seen.named, seen.wanted, said);
  assert.strictEqual(seen.drawn, Math.min(seen.wanted, 50), said);
  assert.deepStrictEqual(seen.stray, [], said);
  return seen.wanted;
}

// The page over a plant of 65,535 objects whose generated part changes
// every 2 s, until the gateway's web server has taken 100,000 events: it
// shows every object and event the filters let through and none other,
// follows the changes and pages back through the events. How fast it does
// so is the page benchmark's (scaleFigures below, bench/bench_page.cpp).
async function scale(page) {
  await scaleObjects(page);
  step('the objects\' list read in pieces of any size');
  // The page splits the list's bytes into lines itself: pieces cut inside
  // a line and inside a character of several bytes give the same lines as
  // the whole text split at its newlines.
  const pieces = await page.evaluate(async () => {
    const whole = new Uint8Array(await (await fetch('/objects.json?form=columns', {credentials: 'same-origin'})).arrayBuffer());
    const wide = new TextEncoder().encode('[{"n":["\u00e4\u20ac\ud83d\ude00 pump"]},\n{"n":["x"]}\n]');
    const read = (bytes, sizes) => {
      let at = 0, n = 0;
      const stream = new ReadableStream({pull(c) {
        if (at >= bytes.length) { c.close(); return; }
        const size = sizes[n++ % sizes.length];
        c.enqueue(bytes.slice(at, at + size));
        at += size;
      }});
      window.kavexEarly = {objects: Promise.resolve(new Response(stream))};
      const got = [];
      return objectLines((line) => got.push(lineText(line))).then(() => {
        // (A newline at the end leaves an empty last piece in the split.)
        const want = new TextDecoder().decode(bytes).split('\n').map(lineText).filter((l) => l);
        return {lines: want.length, same: JSON.stringify(got.filter((l) => l)) === JSON.stringify(want)};
      });
    };
    return [await read(wide, [1]), await read(wide, [2, 3]), await read(whole, [1, 2, 3, 5, 4093, 65539])];
  });
  console.log('pieces: ' + JSON.stringify(pieces));
  for (const p of pieces) assert.ok(p.same && p.lines >= 2, JSON.stringify(pieces));
  step('values open while the generated objects change');
  // The generated objects change every 2 s: the rows in view take their
  // new readings.
  await page.$eval('#vText', (i) => { i.value = 'load 1'; i.dispatchEvent(new Event('input')); });
  const drawnValues = () => Array.from(document.querySelectorAll('#objects tbody tr.obj'))
    .map((r) => r.querySelector('.name').textContent + '=' + r.querySelector('.value').textContent).join(';');
  const valuesThen = await page.evaluate(drawnValues);
  await page.waitForFunction((then, source) => new Function('return ' + source)()() !== then,
                             {timeout: 60000}, valuesThen, drawnValues.toString());
  await shot(page, 'scale-values');

  step('filters over 65,535 objects');
  // Every filter lets through exactly the objects it names, drawn.
  const textFilter = (t) => '(o.n + " " + o.a + " " + o.l).toLowerCase().indexOf(' + JSON.stringify(t) + ') >= 0';
  for (const text of ['load 1234', 'load', 'station point 6', 'nothing like this', '']) {
    const n = await checkValuesFilter(page, 'vText', text, textFilter(text));
    if (text === 'load') assert.strictEqual(n, 20000, 'the generated objects');
    if (text === 'nothing like this') assert.strictEqual(n, 0);
    if (text === '') assert.strictEqual(n, SCALE_OBJECTS);
  }
  for (const kind of ['AI', 'DI', 'CN', '']) {
    const n = await checkValuesFilter(page, 'vKind', kind, kind ? 'k === ' + JSON.stringify(kind) : 'true');
    assert(n > 0, 'kind ' + kind);
  }
  // The device filter: every object of the generated device, by the name
  // the gateway gives it.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#vDevice option'))
    .some((o) => o.value === 'Generated load'), {timeout: 20000});
  assert.strictEqual(await checkValuesFilter(page, 'vDevice', 'Generated load', 'o.d === "Generated load"'), 20000,
                     'the generated device\'s objects');
  await checkValuesFilter(page, 'vDevice', '', 'true');
  // Quality: an output has none; 'any' is every reading with a quality bit.
  await checkValuesFilter(page, 'vQuality', 'any', 'k !== "DO" && k !== "AO" && !!e && e[1] !== 0');
  await checkValuesFilter(page, 'vQuality', 'not topical', 'k !== "DO" && k !== "AO" && !!e && (e[1] & 2) !== 0');
  await checkValuesFilter(page, 'vQuality', '', 'true');
  step('typing into the filter');
  await page.type('#vText', 'load 4242');
  await page.waitForFunction(() => {
    const rows = Array.from(document.querySelectorAll('#objects tbody tr.obj .name')).map((c) => c.textContent);
    return rows.length === 1 && rows[0] === 'Load 4242';
  }, {timeout: 30000});
  await page.$eval('#vText', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  step('scrolling through the table');
  // The rows drawn are those at the place scrolled to.
  for (const f of [0.25, 0.5, 0.9, 0.1]) {
    const at = await page.$eval('#vScroll', (box, frac) => new Promise((resolve) => {
      box.scrollTop = box.scrollHeight * frac;
      box.dispatchEvent(new Event('scroll'));
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const rows = Array.from(box.querySelectorAll('tr.obj'));
        const top = box.getBoundingClientRect().top;
        const inView = rows.find((r) => r.getBoundingClientRect().bottom > top);
        // Each row drawn shows its own object (a row element is reused for
        // another object as the view moves): the grown plant names its
        // objects "Load N" at 200000 + N and "Station point N" at 300000 + N.
        const wrong = rows.map((r) => [r.querySelector('.name').textContent, r.querySelector('.c-addr').textContent,
                                       window.kavexPage.row(+r.dataset.row)])
          .filter(([name, address, row]) => {
            const m = /^(Load|Station point) (\d+)$/.exec(name);
            const plant = m ? String((m[1] === 'Load' ? 200000 : 300000) + +m[2]) : address;
            return address !== plant || !row || row.o.n !== name || row.o.a !== address;
          }).map(([name, address]) => name + ' at ' + address);
        resolve({first: inView ? +inView.dataset.row : -1, drawn: rows.length, total: window.kavexPage.shown.length,
                 wrong: wrong.slice(0, 5)});
      }));
    }), f);
    const said = 'scrolled to ' + f + ': ' + JSON.stringify(at);
    assert(at.drawn > 0 && Math.abs(at.first - f * at.total) < 0.01 * at.total, said);
    assert.deepStrictEqual(at.wrong, [], said);
  }

  await takeEvents(page);
  // New events come in while the events are shown.
  const newest = await page.evaluate(() => window.kavexPage.events[window.kavexPage.events.length - 1].id);
  await page.waitForFunction((id) => window.kavexPage.events[window.kavexPage.events.length - 1].id > id &&
                             +document.querySelector('#eventList tbody tr').cells[0].textContent > id,
                             {timeout: 60000}, newest);
  const eventText = (t) => 'text.indexOf(' + JSON.stringify(t) + ') >= 0';
  for (const text of ['load 12', 'on', 'nothing like this', '']) await checkEventsFilter(page, 'eText', text, eventText(text));
  // The generator writes a step's changes kind by kind (its digital inputs,
  // then its analog inputs, then its counters), and a page that falls
  // behind skips what the gateway no longer holds: on a loaded machine what
  // the page holds can miss one kind. Each kind's filter is exact
  // whatever it holds, and at least two kinds are there.
  const byKind = {};
  for (const kind of ['AI', 'DI', 'CN', '']) {
    byKind[kind] = await checkEventsFilter(page, 'eKind', kind, kind ? 'kind === ' + JSON.stringify(kind) : 'true');
  }
  const kindsHeld = ['AI', 'DI', 'CN'].filter((k) => byKind[k] > 0);
  assert(kindsHeld.length >= 2, 'events of two kinds at least: ' + JSON.stringify(byKind));
  assert(byKind[''] > 0, 'events: ' + JSON.stringify(byKind));
  await checkEventsFilter(page, 'eQuality', 'any', 'quality !== ""');
  await checkEventsFilter(page, 'eQuality', '', 'true');
  const held = await page.evaluate(() => window.kavexPage.events.length);
  console.log('events held by the page: ' + held);
  // The flood (10,000 changes a second) is more than the web server takes:
  // the events it lost unread are counted above the list, never more than
  // the gateway counts after.
  const marker = await page.evaluate(() => {
    const n = document.querySelector('#eLost');
    return n.hidden ? '' : n.textContent;
  });
  console.log('lost marker: ' + marker);
  const shownLost = +(/^(\d+) events were lost at the gateway/.exec(marker) || [0, 0])[1];
  const gatewayLost = await page.evaluate(async () =>
    +/<lost>(\d+)</.exec(await (await fetch('/qv7event.xml?n=1', {cache: 'no-store'})).text())[1]);
  assert(shownLost > 0 && shownLost <= gatewayLost, 'the marker says "' + marker + '", the gateway ' + gatewayLost);
  await shot(page, 'scale-events');
  step('older pages, back to the oldest the gateway can give', 400000);
  // A page opened now holds only the newest events (the page open since the
  // start may hold all there is): it pages back, a thousand a step, past
  // the gateway's memory (its newest 10,241; ids leave gaps, so the page
  // counts the events it holds) or to the oldest the gateway can give,
  // whichever comes first (at this rate of events the journal may hold
  // fewer of the web server's events than its memory does).
  await page.reload({waitUntil: 'load'});
  await page.waitForFunction(() => window.kavexPage.rows.length >= 65535, {timeout: 180000, polling: 500});
  await tab(page, 'events');
  await page.waitForFunction(() => window.kavexPage.events.length > 0 &&
                             document.querySelectorAll('#eventList tbody tr').length > 0, {timeout: 60000});
  const more = () => page.evaluate(() => {
    const p = window.kavexPage;
    return p.events.length < 10241 && p.events[0].id > Math.max(1, p.firstHeld);
  });
  // Each answer is the newest 1,000 below the page's oldest, in order, or
  // all the gateway still gives below it. At this rate of events the
  // journal drops its oldest segment every few seconds, so the page's
  // oldest can fall out of it between two pages: the gateway then answers
  // none, with the oldest it can give (firstId) above the page's oldest, and
  // the page shows that it holds the oldest there is.
  const pageState = () => page.evaluate(() => {
    const p = window.kavexPage;
    return {events: p.events.length, oldest: p.events.length ? p.events[0].id : null, firstHeld: p.firstHeld,
            eventPage: p.eventPage, eventHandle: p.eventHandle, note: document.querySelector('#ePage').textContent};
  });
  let shown = null;  // the last answer that brought events
  for (let n = 0, answered = 0; n < 20 && (answered === 0 || await more()); ++n, ++answered) {
    // At the view's last page, the "older page" control asks the gateway.
    await page.evaluate(() => { window.kavexPage.eventPage = 1e9; });
    const older = page.waitForResponse((r) => r.url().includes('before='), {timeout: 60000});
    await page.click('#eNext');
    const answer = await older;
    assert(answer.status() === 200, 'older page: ' + answer.status());
    const before = +new URL(answer.url()).searchParams.get('before');
    const text = await answer.text();
    const ids = [...text.matchAll(/<entry id="(\d+)"/g)].map((m) => +m[1]);
    const firstId = +(/<firstId>(\d+)</.exec(text) || [0, 0])[1];
    const said = 'older page: ' + ids.length + ' events, ' + ids[0] + '..' + ids[ids.length - 1] + ' before ' + before +
                 ', the journal from ' + firstId;
    assert(ids.every((id, i) => id < before && (i === 0 || id > ids[i - 1])), said);
    if (ids.length === 0) {
      // Nothing is left below the page's oldest: the page says so.
      assert(firstId >= before, said);
      await page.waitForFunction(() => {
        const p = window.kavexPage;
        return p.events[0].id <= Math.max(1, p.firstHeld) &&
               !/older ones at the gateway/.test(document.querySelector('#ePage').textContent);
      }, {timeout: 20000}).catch(async (e) => {
        console.log(said + '; the page: ' + JSON.stringify(await pageState()));
        throw e;
      });
      console.log(said + ': the page holds the oldest the gateway gives');
      break;
    }
    shown = {ids: ids, before: before, said: said};
    // The page takes the answer before it is asked for the next.
    await page.waitForFunction((b) => window.kavexPage.events[0].id < b, {timeout: 20000}, before).catch(async (e) => {
      console.log(said + '; the page: ' + JSON.stringify(await pageState()));
      throw e;
    });
  }
  console.log('events held after paging back: ' + await page.evaluate(() => window.kavexPage.events.length));
  // The last answer that brought events: a full page, or all the gateway
  // still gave below the page's oldest.
  assert(shown !== null, 'no older page brought events');
  console.log(shown.said);
  assert(shown.ids.length === 1000 || !(await more()), shown.said);
  const before = shown.before;
  // On purpose, where the paging did not meet it: the page's oldest falls
  // out of the journal while its request for an older page is held; the
  // gateway answers none, and the page shows it holds the oldest there is.
  if (await page.evaluate(() => window.kavexPage.events[0].id > Math.max(1, window.kavexPage.firstHeld))) {
    let heldOlder = null, askedOlder;
    const asked = new Promise((resolve) => { askedOlder = resolve; });
    const holdOlder = (request) => {
      if (request.interceptResolutionState().action === 'disabled') return;
      if (!heldOlder && request.url().includes('before=')) {
        heldOlder = request;
        askedOlder();
        return;
      }
      pass(request);
    };
    page.on('request', holdOlder);
    await page.setRequestInterception(true);
    await page.evaluate(() => { window.kavexPage.eventPage = 1e9; });
    const older = page.waitForResponse((r) => r.url().includes('before='), {timeout: 120000});
    await page.click('#eNext');
    await bounded(asked, 20000, 'the older page was not asked for');
    const oldest = +new URL(heldOlder.url()).searchParams.get('before');
    await page.waitForFunction(async (b) =>
      +(/<firstId>(\d+)</.exec(await (await fetch('/qv7event.xml?n=1')).text()) || [0, 0])[1] > b,
    {timeout: 90000, polling: 500}, oldest);
    await heldOlder.continue();
    const text = await (await older).text();
    const count = [...text.matchAll(/<entry id="/g)].length;
    const firstId = +(/<firstId>(\d+)</.exec(text) || [0, 0])[1];
    const said = 'older page held until the journal dropped its events: ' + count + ' events before ' + oldest +
                 ', the journal from ' + firstId;
    assert(count === 0 && firstId > oldest, said);
    await page.waitForFunction(() => {
      const p = window.kavexPage;
      return p.events[0].id <= Math.max(1, p.firstHeld) &&
             !/older ones at the gateway/.test(document.querySelector('#ePage').textContent);
    }, {timeout: 20000}).catch(async (e) => {
      console.log(said + '; the page: ' + JSON.stringify(await pageState()));
      throw e;
    });
    await page.setRequestInterception(false);
    page.off('request', holdOlder);
    console.log(said + ': the page holds the oldest the gateway gives');
  }
  // The operator sees that page, and it stays while new events come at the
  // gateway; back on the first page, the new ones come. The view counts its
  // pages of 50 from the newest: its last page ends with the oldest event
  // the last answer brought and holds as many of that answer's events as it
  // has room for. An answer of fewer events than that page's rows (the
  // journal dropped the rest) has newer events above it on the page.
  const drawnIds = () => Array.from(document.querySelectorAll('#eventList tbody tr'))
    .map((r) => +r.cells[0].textContent);
  await page.waitForFunction((b, oldest, brought, source) => {
    const ids = new Function('return ' + source)()();
    const at = /^page (\d+) of (\d+) /.exec(document.querySelector('#ePage').textContent);
    return ids.length > 0 && ids[ids.length - 1] === oldest && !!at && at[1] === at[2] &&
           ids.filter((id) => id < b).length === Math.min(brought, ids.length);
  }, {timeout: 10000}, before, shown.ids[0], shown.ids.length, drawnIds.toString()).catch(async (e) => {
    console.log(shown.said + '; the page: ' + JSON.stringify(await pageState()) + ', its rows ' +
                JSON.stringify(await page.evaluate(drawnIds)));
    throw e;
  });
  const olderShown = await page.$eval('#eventList tbody', (b) => b.textContent);
  const handleThen = await page.evaluate(() => +window.kavexPage.eventHandle);
  const gatewayThen = await page.evaluate(async () =>
    +/<queryHandle>(\d+)</.exec(await (await fetch('/qv7event.xml?n=1')).text())[1]);
  await page.waitForFunction(async (h) =>
    +/<queryHandle>(\d+)</.exec(await (await fetch('/qv7event.xml?n=1')).text())[1] > h + 1000,
  {timeout: 30000, polling: 500}, gatewayThen);
  for (let n = 0; n < 2; ++n) await page.waitForResponse((r) => r.url().includes('/alarms.json'), {timeout: 10000});
  assert.strictEqual(await page.$eval('#eventList tbody', (b) => b.textContent), olderShown,
                     'the older page moved as new events came');
  await page.$eval('#eText', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  await page.waitForFunction((h) => +window.kavexPage.eventHandle > h, {timeout: 20000}, handleThen);
  step('the plant view');
  await tab(page, 'plant');
  await page.waitForFunction(() => document.querySelectorAll('#channels tbody tr').length > 0, {timeout: 30000});
}

// The figures of the page at plant scale, for the page benchmark
// (bench/bench_page.cpp), which judges them: the main thread's time per
// update, per filter and per keystroke, and chromium's long tasks, over
// the plant the benchmark grew. Each line "FIGURE name {n, median, p95, max}".
async function scaleFigures(page) {
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.longTasks.push(e.duration)))
      .observe({type: 'longtask'});
  });
  await scaleObjects(page);
  step('the first load at this scale, in a fresh browser context');
  const load = await scaleFirstLoad(page.browser());
  figure('first-load-kb', figures([load.bytes / 1024]));
  figure('first-rows-ms', figures([load.rowsMs]));
  figure('first-all-ms', figures([load.allMs]));
  figure('load-long-tasks-ms', figures(load.longTasks));
  const watchMs = +(env.KAVEX_WATCH_MS || 10000);
  step('values open while the generated objects change');
  const values = await traced(page, 'the values are shown', () => watchUpdates(page, watchMs));
  figure('values-update-ms', figures(values.update));
  figure('values-long-tasks-ms', figures(values.long));
  step('filters over the objects');
  const filters = [];
  for (const text of ['load 1234', 'load', 'station point 6', 'nothing like this', '']) filters.push(await timedFilter(page, 'vText', text));
  for (const kind of ['AI', 'DI', 'CN', '']) filters.push(await timedFilter(page, 'vKind', kind));
  for (const q of ['any', 'not topical', '']) filters.push(await timedFilter(page, 'vQuality', q));
  figure('values-filter-ms', figures(filters));
  step('typing into the filter');
  await page.evaluate(() => { window.longTasks = []; });
  const typed = [];
  await traced(page, 'typing', async () => {
    for (const ch of 'load 4242') {
      const t0 = Date.now();
      await page.type('#vText', ch);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      typed.push(Date.now() - t0);
    }
  });
  figure('keystroke-to-frame-ms', figures(typed));
  figure('typing-long-tasks-ms', figures(await page.evaluate(() => window.longTasks.slice())));
  await page.$eval('#vText', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  step('scrolling through the table');
  // Scrolling as a wheel does, 120 px (a notch) a frame, then as a drag
  // of the scroll bar does, a screen a frame, each 120 frames while the
  // values go on changing. Each is a figure: the first is judged.
  for (const [name, step] of [['scrolling', 120], ['paging', 0]]) {
    await page.evaluate(() => { window.longTasks = []; });
    await traced(page, name, () => page.$eval('#vScroll', (box, by) => new Promise((resolve) => {
      let n = 0;
      const next = () => {
        box.scrollTop += by || box.clientHeight;
        if (++n < 120) requestAnimationFrame(next);
        else resolve();
      };
      requestAnimationFrame(next);
    }), step));
    figure(name + '-long-tasks-ms', figures(await page.evaluate(() => window.longTasks.slice())));
  }
  const scrolls = [];
  for (const f of [0.25, 0.5, 0.9, 0.1]) {
    scrolls.push(await page.$eval('#vScroll', (box, frac) => {
      const t0 = performance.now();
      box.scrollTop = box.scrollHeight * frac;
      window.kavexPage.drawn = '';
      box.dispatchEvent(new Event('scroll'));
      return new Promise((r) => requestAnimationFrame(() => { void document.body.offsetHeight; r(performance.now() - t0); }));
    }, f));
  }
  figure('scroll-draw-ms', figures(scrolls));
  await takeEvents(page);
  const events = await traced(page, 'the events are shown', () => watchUpdates(page, watchMs));
  figure('events-update-ms', figures(events.update));
  figure('events-long-tasks-ms', figures(events.long));
  const eventFilters = [];
  for (const text of ['load 12', 'on', 'nothing like this', '']) eventFilters.push(await timedFilter(page, 'eText', text));
  for (const kind of ['AI', 'DI', '']) eventFilters.push(await timedFilter(page, 'eKind', kind));
  eventFilters.push(await timedFilter(page, 'eQuality', 'any'));
  eventFilters.push(await timedFilter(page, 'eQuality', ''));
  figure('events-filter-ms', figures(eventFilters));
  console.log('lost marker: ' + await page.evaluate(() => {
    const n = document.querySelector('#eLost');
    return !n ? '(no marker)' : n.hidden ? '(none)' : n.textContent;
  }));
  step('the plant view');
  await tab(page, 'plant');
  const plant = await watchUpdates(page, Math.min(watchMs, 5000));
  figure('plant-long-tasks-ms', figures(plant.long));
}

// The first load of the page at plant scale: bytes on the wire (as
// chromium counts them, each document until its first answer) until every
// object is known and the first values are taken, and the time from the
// first byte of the page to its values' first rows drawn.
async function scaleFirstLoad(browser) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.authenticate({username: env.KAVEX_USER, password: env.KAVEX_PASSWORD});
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  let bytes = 0;
  const asked = new Map();
  const answered = new Set();
  cdp.on('Network.responseReceived', (e) => {
    asked.set(e.requestId, {path: loadDocument(e.response.url),
                            status: e.response.status});
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = asked.get(e.requestId);
    if (r && answered.has(r.path)) return;
    bytes += e.encodedDataLength;
    if (r && r.status !== 401) answered.add(r.path);
  });
  // The values view is the one opened (the page keeps no view across a
  // load): the driver opens it at the first script of the document.
  await page.evaluateOnNewDocument(() => {
    // The long tasks of the load, from the document's start.
    window.loadLongTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.loadLongTasks.push(e.duration)))
      .observe({type: 'longtask', buffered: true});
    document.addEventListener('DOMContentLoaded', () => {
      const b = document.querySelector('#tabs button[data-view="values"]');
      if (b) b.click();
    });
  });
  const times = await traced(page, 'the page loads', async () => {
    await page.goto(url, {waitUntil: 'load'});
    return page.evaluate((total) => new Promise((resolve) => {
    const from = performance.getEntriesByType('navigation')[0].responseStart;
    const at = {};
    const seen = () => {
      const p = window.kavexPage, now = Math.round(performance.now() - from);
      const cell = document.querySelector('#objects tbody tr.obj .value');
      if (!at.objects && p.objectsDone !== false && p.rows.length >= total) at.objects = now;
      if (!at.values && p.version > 0) at.values = now;
      if (!at.rows && cell) at.rows = now;
      // The first rows drawn with their values: the page is of use.
      if (!at.drawn && cell && cell.textContent !== '') at.drawn = now;
      if (at.objects && at.values && at.drawn) {
        at.all = now;
        resolve(at);
      } else {
        requestAnimationFrame(seen);
      }
    };
    seen();
  }), SCALE_OBJECTS);
  });
  console.log('first load, ms from the first byte: ' + JSON.stringify(times) + '; the objects taken: ' +
              JSON.stringify(await page.evaluate(() => window.kavexPage.timing.load)));
  // The page's own steps on the way (a page that records them): its script
  // run, the objects' answer, the first slice drawn, the first values taken.
  console.log('first load, the page\'s steps (ms from the first byte): ' + JSON.stringify(await page.evaluate(() => {
    const from = performance.getEntriesByType('navigation')[0].responseStart, steps = {};
    const start = (window.kavexPage.timing || {}).start || {};
    Object.keys(start).forEach((k) => { steps[k] = Math.round(start[k] - from); });
    return steps;
  })));
  const rowsMs = times.drawn;
  const allMs = times.all;
  const loadTasks = await page.evaluate(() => window.loadLongTasks.slice());
  const loaded = bytes;
  // Where the time went: each document's answer, from the page's first byte.
  console.log('first load: ' + JSON.stringify(await page.evaluate(() => {
    const from = performance.getEntriesByType('navigation')[0].responseStart;
    const at = {};
    performance.getEntriesByType('resource').forEach((r) => {
      // (In the page: the driver's loadDocument is not there.)
      const name = r.name.replace(/^https?:\/\/[^/]+/, '').split('?')[0] + (/[?&]first=/.test(r.name) ? '?first' : '');
      if (!(name in at)) at[name] = [Math.round(r.requestStart - from), Math.round(r.responseStart - from),
                                     Math.round(r.responseEnd - from)];
    });
    return at;
  })));
  await context.close();
  return {bytes: loaded, rowsMs: rowsMs, allMs: allMs, longTasks: loadTasks};
}

async function watch(page) {
  await page.waitForFunction(linkText, {timeout: 30000}, MODBUS_DEVICE);
  // A measurement over a set time: the one timer of this driver.
  console.log('WATCHING');
  await new Promise((resolve) => setTimeout(resolve, 1000 * +(env.KAVEX_WATCH_SECONDS || 60)));
  console.log('WATCHED');
}

// The page's command request as a script sends it, in chromium: a terminal
// that the calling test asks one line at a time on its standard input, and
// that answers each with one line "ANSWER <json>" (its other lines are its
// own). Two sessions of the operator, each a browser context of its own,
// logged in with digest, on a document of the gateway's origin.
//   {"op": "send", "session": 0 or 1, "body": "<the form's fields>", "token": "fresh" | "stale" | "<text>"}
//     asks /qv7token.xml for the session's token and POSTs the fields with it
//     to / ("stale": the token before the last the session asked for; another
//     text: sent as it is) -> {"status": <the HTTP status>}
//   {"op": "states", "session": 0 or 1} -> {"text": <the object states document>}
// It ends at the end of its input.
async function commandTerminal() {
  const readline = require('readline');
  const browser = await launchBrowser(60000);
  try {
    const sessions = [];
    for (const context of [browser.defaultBrowserContext(), await browser.createBrowserContext()]) {
      const page = await context.newPage();
      page.on('pageerror', (e) => { console.log('page error: ' + e.message); process.exitCode = 1; });
      await page.authenticate({username: env.KAVEX_USER, password: env.KAVEX_PASSWORD});
      const answer = await page.goto(url + 'qv7token.xml', {waitUntil: 'load'});
      assert.strictEqual(answer.status(), 200, 'the session\'s first document');
      sessions.push(page);
    }
    console.log('READY');
    for await (const line of readline.createInterface({input: process.stdin})) {
      const ask = JSON.parse(line);
      const page = sessions[ask.session || 0];
      let answer = null;
      if (ask.op === 'send') {
        answer = await page.evaluate(async (body, token) => {
          // The token as the docs' shell function reads it.
          const next = async () => {
            const xml = await (await fetch('/qv7token.xml', {cache: 'no-store'})).text();
            const m = /<qv7token>([0-9A-F]*)</.exec(xml);
            return m ? m[1] : '';
          };
          let sent = token;
          if (token === 'fresh') {
            sent = await next();
          } else if (token === 'stale') {
            sent = await next();
            await next();
          }
          const r = await fetch('/', {method: 'POST', credentials: 'same-origin', cache: 'no-store',
                                      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
                                      body: body + '&token=' + sent});
          return {status: r.status};
        }, ask.body, ask.token);
      } else if (ask.op === 'states') {
        answer = {text: await page.evaluate(async () =>
          (await fetch('/qv7event.xml?gi=true&qh=0', {cache: 'no-store'})).text())};
      } else {
        throw new Error('no such request: ' + line);
      }
      console.log('ANSWER ' + JSON.stringify(answer));
    }
  } finally {
    await browser.close();
  }
}

// The alarms view, asked from outside (phase "alarms"): the page opened on
// its alarms view; each line on the input asks what the view shows now and
// is answered with one line "ANSWER <json>": its rows (rule, value, the
// cleared cell) and its note on lost events ("" while hidden).
async function alarmView() {
  const readline = require('readline');
  const browser = await launchBrowser(60000);
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => { console.log('page error: ' + e.message); process.exitCode = 1; });
    await page.goto(url, {waitUntil: 'load'});
    await tab(page, 'alarms');
    console.log('READY');
    for await (const line of readline.createInterface({input: process.stdin})) {
      if (JSON.parse(line).op !== 'view') throw new Error('no such request: ' + line);
      const answer = await page.evaluate(() => {
        const note = document.querySelector('#aLost');
        return {
          rows: Array.from(document.querySelectorAll('#alarmList tbody tr')).map((r) => ({
            rule: r.cells[3].textContent, value: r.cells[4].textContent, cleared: r.cells[5].textContent})),
          lost: note.hidden ? '' : note.textContent,
        };
      });
      console.log('ANSWER ' + JSON.stringify(answer));
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
