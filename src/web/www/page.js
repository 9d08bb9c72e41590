// The station's own page: the plant at a glance, values with quality,
// trends, events and line traffic, read from the gateway's documents once a
// second (only those of the view shown), and commands sent as the output
// form. Plain script, no build step: the board serves it as it is.
//
// Sized for a plant of 65,535 objects: the values document sends only what
// changed since the version the page holds, the tables draw only the rows in
// view, and the event history comes by pages.
'use strict';

var KINDS = ['DI', 'AI', 'CN', 'DO', 'AO'];
var ROW_H = 31;            // the height of a row of the values table (page.css)
var EVENT_PAGE = 50;       // events per page of the events table
var EVENTS_HELD = 20480;   // events the page keeps (twice what the gateway holds)
var state = {
  view: 'plant',
  objects: null,          // the page's flags from the objects' list: outputs, login
  // The objects and their readings are held as columns (typed arrays and a
  // few long strings), never as one small object per object: at 65,535
  // objects the collector then has a few dozen large arrays to trace
  // instead of some 200,000 small ones, and its pauses no longer fall into
  // the operator's scrolling and typing.
  rows: emptyRows(),      // the rows in the order they came: kind number, index
  cols: {},               // kind -> its objects' columns (objectColumns)
  slices: [],             // the objects' slices: their names and filter texts
  devices: [],            // the devices' names, each once (the list's head)
  units: [''],            // the units' texts, each once; 0 is none
  readings: {},           // kind -> an input kind's readings as columns (inputReadings)
  vals: {DO: [], AO: []}, // each output's reading: [value, command, answer, commands stored]
  version: 0, epoch: '',  // of the values the page holds
  shown: [],              // the positions of the rows the filters let through
  drawn: '',              // what the table shows now (first row, rows, filter)
  events: [],             // events held, oldest first
  eventHandle: '',        // the id of the newest event held
  firstHeld: 0,           // the oldest event the gateway still holds
  eventPage: 0,
  eventsShown: 0,         // when the events table was last drawn
  eventFilter: null,      // the events the filters let through, kept (filteredEvents)
  eventsLost: 0,          // events the gateway lost before the page took them
  utc: false,             // event times in UTC rather than the browser's zone
  trends: [],             // [{k, i, label, unit, points}]
  chart: null,
  traffic: {channel: '', after: 0, from: 0, frozen: false, rows: []},
  pending: null,          // the command waiting for its confirmation
  clockOffset: null,      // the gateway's clock minus the browser's
  timing: {update: [], filter: [], slices: [],  // main-thread ms of the last updates and filters
           start: {script: performance.now()}}   // when the page's start reached each step (ms)
};
function started(step) { if (state.timing.start[step] === undefined) state.timing.start[step] = performance.now(); }

function $(id) { return document.getElementById(id); }
function el(tag, text, cls) {
  var e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function cell(row, text, cls) { var td = el('td', text, cls); row.appendChild(td); return td; }
function pad(n, w) { n = String(n); while (n.length < (w || 2)) n = '0' + n; return n; }
// A time in the browser's zone (or UTC when asked): "2026-12-14 12:52:00".
function timeText(ms, utc) {
  if (!ms) return '';
  var d = new Date(ms);
  if (utc) return d.toISOString().slice(0, 19).replace('T', ' ');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
         pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}
// The browser's zone as the page names it: "Europe/Berlin (UTC+01:00)".
// The zone's name is read once: making a date format is costly, and the
// header's clock and the events view name the zone every second.
var zoneName = null;
function zoneText() {
  if (zoneName === null) {
    try { zoneName = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { zoneName = ''; }
  }
  var name = zoneName;
  var off = -new Date().getTimezoneOffset();
  var sign = off < 0 ? '-' : '+';
  off = Math.abs(off);
  var utc = 'UTC' + sign + pad(Math.floor(off / 60)) + ':' + pad(off % 60);
  return name ? name + ' (' + utc + ')' : utc;
}
function tag(text, cls) { return '<span class="tag ' + cls + '">' + text + '</span>'; }
function mark(name, ms) {
  var list = state.timing[name];
  list.push(ms);
  if (list.length > 200) list.shift();
}

// A document with a validator (the objects' list) is kept by the browser
// and asked for again with it; the others are fetched anew every time.
function get(url, type, kept) {
  return fetch(url, {cache: kept ? 'no-cache' : 'no-store', credentials: 'same-origin'}).then(function (r) {
    if (!r.ok) { var e = new Error('HTTP ' + r.status); e.status = r.status; throw e; }
    return type === 'text' ? r.text() : r.json();
  });
}
function answered(ok) {
  var l = $('link');
  l.className = ok ? 'good' : 'bad';
  l.textContent = ok ? 'online' : 'no answer';
}
// The header's clock runs on the gateway's time in every view.
function gatewayTime(ms) { if (ms) state.clockOffset = ms - Date.now(); }
function showClock() {
  if (state.clockOffset === null) return;
  $('clock').textContent = timeText(Date.now() + state.clockOffset) + ' ' + (state.utc ? 'UTC' : zoneText());
}

// ---- plant ----
// A centre's connections: the one with data transfer and since when, then
// the others open on its ports, standing by (main and standby front-ends).
function transferTags(c, d) {
  var t = d.transfer, tags = [];
  if (t) tags.push(tag('data transfer ' + (t.peer || 'port ' + (t.port + 1)) + ' since ' + timeText(t.since), 'good'));
  (c.links || []).forEach(function (l, n) {
    if (l.open && (!t || n !== t.port)) tags.push(tag('standby ' + (l.peer || 'port ' + (n + 1)), 'grey'));
  });
  return tags.join('');
}
// The pair of gateways this box is a side of: its role, and the operator's
// force (the same order a centre gives with a single command).
function showPair(pair) {
  $('pair').hidden = !pair;
  if (!pair) return;
  $('pairState').innerHTML = 'side ' + pair.side + ' ' +
      tag(pair.role, pair.role === 'active' ? 'good' : 'grey') + ' ' +
      (pair.partnerRefused ? tag('partner refused: another plant or version', 'bad') :
          tag(pair.partnerHeard ? 'partner heard' : 'partner not heard', pair.partnerHeard ? 'good' : 'bad')) +
      (pair.force ? ' ' + tag('forced: side ' + pair.force, 'warn') : '');
  // The control for whom the page offers commands (the operator's login).
  var commands = !!(state.objects && state.objects.outputs);
  ['pairA', 'pairB', 'pairRelease'].forEach(function (id) { $(id).hidden = !commands; });
}
function sendPairOrder(value) {
  var note = $('pairNote');
  note.textContent = 'pair ' + value + ': sending';
  get('/qv7token.xml', 'text').then(function (xml) {
    var doc = new DOMParser().parseFromString(xml, 'text/xml');
    var token = doc.getElementsByTagName('qv7token')[0];
    token = token && token.firstChild ? token.firstChild.nodeValue : '';
    var body = new URLSearchParams({type: 'PAIR', value: value, token: token});
    return fetch('/', {method: 'POST', body: body, credentials: 'same-origin'});
  }).then(function (r) {
    note.textContent = 'pair ' + value + ': ' + (r.status === 200 ? 'taken' :
        'refused (' + r.status + (r.status === 403 ? ', orders need the operator\'s login' :
                                  r.status === 409 ? ', the partner is not heard' : '') + ')');
  }).catch(function (e) {
    note.textContent = 'pair ' + value + ': refused (' + (e.status || e.message) + ')';
  });
}
function showPlant(p) {
  gatewayTime(p.now);
  showPair(p.pair);
  var body = $('channels').tBodies[0];
  body.textContent = '';
  var devices = $('devices').tBodies[0];
  devices.textContent = '';
  var backlog = {};
  p.centres.forEach(function (c) { backlog[c.channel + '/' + c.device] = c; });
  p.channels.forEach(function (c) {
    var row = body.insertRow(-1);
    row.dataset.channel = c.id;
    cell(row, c.comment ? c.id + ' (' + c.comment + ')' : c.id);
    cell(row, c.protocol);
    cell(row, c.role);
    var st = cell(row, '');
    if (c.internal) st.innerHTML = tag('internal', 'grey');
    else if (c.removed > 0) st.innerHTML = tag('device removed', 'bad');
    else if (c.connected) st.innerHTML = tag(c.role === 'master' ? 'line open' : 'connected', 'good');
    else st.innerHTML = tag(c.role === 'master' ? 'line closed' : 'no peer', c.role === 'master' ? 'bad' : 'grey');
    cell(row, c.framesIn + ' / ' + c.framesOut);
    cell(row, c.bytesIn + ' / ' + c.bytesOut);
    cell(row, c.timeouts);
    cell(row, c.retries);
    c.devices.forEach(function (d) {
      var r = devices.insertRow(-1);
      r.dataset.device = d.id;
      cell(r, c.id);
      cell(r, d.comment || d.id);
      // The web server takes events too, but is no centre.
      var b = d.type === 'Webserver' ? null : backlog[c.id + '/' + d.id];
      cell(r, d.master ? 'device' : b ? 'centre' : 'server');
      var link = cell(r, '', 'linkstate');
      if (d.master && d.removed) link.innerHTML = tag('removed since ' + timeText(d.since), 'bad');
      else if (d.master && c.internal) link.innerHTML = tag('internal', 'grey');
      else if (d.master) link.innerHTML = c.connected ? tag('polled', 'good') : tag('no line', 'bad');
      else if (b) link.innerHTML = c.connected ? transferTags(c, d) || tag('centre connected', 'good') : tag('no centre', 'grey');
      else link.innerHTML = c.connected ? tag('client connected', 'good') : tag('listening', 'grey');
      cell(r, d.timeouts);
      cell(r, b ? b.backlog + (b.lost ? ' (' + b.lost + ' lost)' : '') : '');
    });
  });
}

// ---- values ----
// The quality bits of values.json: each one's word and colour.
var QUALITY = [[1, 'invalid', 'bad'], [2, 'not topical', 'warn'], [4, 'overflow', 'warn'],
               [8, 'substituted', 'warn'], [16, 'blocked', 'warn']];
function qualityWords(bits) {
  return QUALITY.filter(function (q) { return bits & q[0]; }).map(function (q) { return q[1]; });
}
function quality(bits) {
  var q = QUALITY.filter(function (q) { return bits & q[0]; }).map(function (q) { return tag(q[1], q[2]); });
  return q.length ? q.join('') : tag('good', 'good');
}
// One wording of a state in every view: a double-point state as the
// values show it, in the events too.
var STATES = ['indeterminate', 'off', 'on', 'faulty'];
function valueText(kind, v) {
  // A value the gateway could not give as a number comes as null (held as
  // NaN in the readings' columns).
  if (v !== v) v = null;
  if (kind === 'DI' || kind === 'DO') return STATES[v & 3] || String(v);
  return String(v);
}
// ---- the objects as columns ----
// The rows: row n is object rows.index[n] of kind KINDS[rows.kind[n]];
// length counts the rows taken so far (the arrays are sized for all).
function emptyRows() { return {length: 0, kind: new Uint8Array(0), index: new Uint32Array(0)}; }
// One kind's objects: an address and a device's address (label) as a
// number where it is one (NaN where not: its text is in aText / lText),
// the device and the unit as numbers into state.devices and state.units,
// select-before-operate as a flag, the slice that holds the name (its
// number + 1, 0 while not taken) and the object's row (-1 while none).
function objectColumns(count) {
  var c = {count: count, a: new Float64Array(count), aText: {}, l: new Float64Array(count), lText: {},
           d: new Uint16Array(count), u: new Uint16Array(count), s: new Uint8Array(count),
           slice: new Uint16Array(count), row: new Int32Array(count)};
  c.row.fill(-1);
  return c;
}
function addressText(c, i) { var a = c.a[i]; return a === a ? String(a) : c.aText[i] || ''; }
function labelText(c, i) { var l = c.l[i]; return l === l ? String(l) : c.lText[i] || ''; }
// The name of object i of kind k: read from its slice's one string.
function objectName(k, i) {
  var c = state.cols[k], s = c && i < c.count && c.slice[i] ? state.slices[c.slice[i] - 1] : null;
  if (!s) return '';
  var j = i - s.from;
  return s.names.substring(s.nameAt[j], s.nameAt[j + 1] - 1);
}
function deviceName(c, i) { return c.d[i] ? state.devices[c.d[i] - 1] : ''; }
// An object as the views that show one at a time read it (a row drawn, a
// trend, an alarm, a command): {n, a, l, d, u, s}; null while not taken.
function objectOf(k, i) {
  var c = state.cols[k];
  if (!c || !(i >= 0 && i < c.count) || !c.slice[i]) return null;
  var o = {n: objectName(k, i), a: addressText(c, i), l: labelText(c, i), d: deviceName(c, i)};
  if (c.u[i]) o.u = state.units[c.u[i]];
  if (c.s[i]) o.s = true;
  return o;
}
// A unit's number in state.units, taken once per text.
var unitNumbers = new Map();
function unitNumber(text) {
  var n = unitNumbers.get(text);
  if (n === undefined) { n = state.units.length; state.units.push(text); unitNumbers.set(text, n); }
  return n;
}
// One slice of objects (a line of the objects' list) into the columns: the
// names joined into one string with each one's start; the slice's rows
// follow the rows taken before. Its text for the text filter is made when
// a filter first reads it or in idle time (sliceText), not on the way to
// the first rows.
function takeSlice(d) {
  var k = d.k, c = state.cols[k], names = d.n, count = names.length, u = d.u, rows = state.rows;
  if (!c) return;
  var nameAt = new Uint32Array(count + 1);
  var slice = {k: k, from: d.from, count: count, first: rows.length, names: names.join('\n'), nameAt: nameAt,
               text: null, textAt: null};
  var number = state.slices.push(slice), at = 0;
  for (var n = 0; n < count; n++) {
    var i = d.from + n, a = d.a[n], l = d.l[n];
    if (typeof a === 'number') c.a[i] = a;
    else { c.a[i] = NaN; c.aText[i] = String(a); }
    if (typeof l === 'number') c.l[i] = l;
    else { c.l[i] = NaN; if (l) c.lText[i] = String(l); }
    c.d[i] = d.d[n] || 0;
    c.u[i] = u && u[n] ? unitNumber(u[n]) : 0;
    c.s[i] = 0;
    c.slice[i] = number;
    c.row[i] = rows.length;
    rows.kind[rows.length] = KINDS.indexOf(k);
    rows.index[rows.length] = i;
    rows.length++;
    nameAt[n] = at;
    at += names[n].length + 1;
  }
  nameAt[count] = at;
  (d.s || []).forEach(function (i) { if (i >= 0 && i < c.count) c.s[i] = 1; });
}
// A slice's text for the text filter: each row's name, address and device
// address in lower case, joined into one string with each row's start.
function sliceText(s) {
  if (s.text !== null) return s.text;
  var c = state.cols[s.k], texts = new Array(s.count), textAt = new Uint32Array(s.count + 1), length = 0;
  for (var n = 0; n < s.count; n++) {
    var i = s.from + n;
    // Lower case row by row: a few letters' lower case is longer.
    texts[n] = (s.names.substring(s.nameAt[n], s.nameAt[n + 1] - 1) + ' ' + addressText(c, i) + ' ' +
                labelText(c, i)).toLowerCase();
    textAt[n] = length;
    length += texts[n].length + 1;
  }
  textAt[s.count] = length;
  s.textAt = textAt;
  s.text = texts.join('\n');
  return s.text;
}
// The slices' texts in the browser's idle time once the objects are in,
// so the first text typed finds them made.
function sliceTexts() {
  var n = 0;
  idleSlices(function () {
    var end = Math.min(state.slices.length, n + 1);
    for (; n < end; n++) sliceText(state.slices[n]);
    return n < state.slices.length;
  });
}
// The devices of the objects, each once, as options of both device
// filters.
function fillDevices() {
  var seen = new Uint8Array(state.devices.length + 1);
  KINDS.forEach(function (k) {
    var c = state.cols[k];
    if (c) for (var i = 0; i < c.count; i++) seen[c.d[i]] = 1;
  });
  var names = state.devices.filter(function (d, n) { return seen[n + 1] && d; }).sort();
  names = names.filter(function (d, n) { return names.indexOf(d) === n; });
  ['vDevice', 'eDevice'].forEach(function (id) {
    var select = $(id), list = document.createDocumentFragment();
    names.forEach(function (d) { list.appendChild(el('option', d)); });
    select.appendChild(list);
  });
}
// The rows whose filter text holds q (lower case, not empty), as marks by
// row: each slice's text is searched whole, a hit marking the row it
// starts in. Kept for the text, and added to as slices come.
function textMarks(q) {
  var kept = state.textMarks, rows = state.rows;
  if (!kept || kept.q !== q || kept.marks.length !== rows.kind.length)
    kept = state.textMarks = {q: q, slices: 0, marks: new Uint8Array(rows.kind.length)};
  for (; kept.slices < state.slices.length; kept.slices++) {
    var s = state.slices[kept.slices], t = sliceText(s), at = s.textAt, j = 0;
    for (var hit = t.indexOf(q); hit >= 0 && j < s.count;) {
      while (at[j + 1] <= hit) j++;
      kept.marks[s.first + j] = 1;
      hit = t.indexOf(q, at[j + 1]);
    }
  }
  return kept.marks;
}
// Work that can wait (the filter texts, the index by address, the events'
// names) runs in the browser's idle time: chunks of IDLE_CHUNK while the
// idle period lasts, so a frame, a keystroke or a poll's answer never waits
// behind it; on a page never idle, one chunk at least every IDLE_WAIT ms.
// step() does one chunk and answers whether there is more.
var IDLE_CHUNK = 1000, IDLE_WAIT = 200;
function idleSlices(step) {
  var run = function (deadline) {
    var more = step();
    while (more && deadline && deadline.timeRemaining() > 2) more = step();
    if (more) later(run);
  };
  var later = window.requestIdleCallback ? function (f) { requestIdleCallback(f, {timeout: IDLE_WAIT}); }
                                         : function (f) { setTimeout(f, 0); };
  later(run);
}
// The objects come as columns in slices (/objects.json?form=columns): a
// JSON array written one member a line, its head (the flags, each kind's
// count, the devices' names) first, then up to 2,048 objects of one kind a
// line. The page takes one line a task as the lines come, and draws the
// rows of each: the first rows show before the rest has come or been parsed.
// The page's first requests, started by the document's head before the
// style sheet and this script have come (index.html): each is taken once.
function early(name) {
  var asked = window.kavexEarly && window.kavexEarly[name];
  if (asked) window.kavexEarly[name] = null;
  return asked || null;
}
// Each line goes on as it came, its bytes (or its text where the browser
// reads no stream): a line is decoded only when it is taken (lineText), so
// an answer that came whole costs the first task its first two lines, not
// a decode and a split of the whole list.
function objectLines(onLine) {
  var asked = early('objects') ||
              fetch('/objects.json?form=columns', {cache: 'no-cache', credentials: 'same-origin'});
  return asked.then(function (r) {
    started('objectsAnswer');
    if (!r.ok) { var e = new Error('HTTP ' + r.status); e.status = r.status; throw e; }
    if (!r.body || !r.body.getReader || typeof TextDecoder === 'undefined')
      return r.text().then(function (text) { text.split('\n').forEach(onLine); });
    var reader = r.body.getReader(), rest = null;
    var read = function () {
      return reader.read().then(function (part) {
        if (part.done) { if (rest) onLine(rest); return; }
        var bytes = part.value, from = 0;
        if (rest) {
          var joined = new Uint8Array(rest.length + bytes.length);
          joined.set(rest);
          joined.set(bytes, rest.length);
          bytes = joined;
        }
        // A line ends at its newline byte, which no UTF-8 sequence holds.
        for (var end = bytes.indexOf(10); end >= 0; end = bytes.indexOf(10, from)) {
          onLine(bytes.subarray(from, end));
          from = end + 1;
        }
        rest = from < bytes.length ? bytes.slice(from) : null;
        return read();
      });
    };
    return read();
  });
}
// A line of the objects' list as JSON text: decoded from its bytes, the
// array's brackets and the comma after a member taken off ('' for none).
var lineDecoder = typeof TextDecoder === 'undefined' ? null : new TextDecoder();
function lineText(line) {
  if (typeof line !== 'string') line = lineDecoder.decode(line);
  line = line.trim();
  if (line.charAt(line.length - 1) === ',') line = line.slice(0, -1);
  if (line.charAt(0) === '[') line = line.slice(1);
  return line === ']' ? '' : line;
}
var FIRST_VALUES_WAIT = 1500;  // ms the objects' slices wait for the first values
function loadObjects() {
  var lines = [], head = null, ended = false, pending = false, parsed = 0, built = 0;
  state.objectsDone = false;
  return new Promise(function (resolve, reject) {
    var finish = function () {
      if (!head) { reject(new Error('no objects')); return; }
      state.objectsDone = true;
      state.timing.load = {parse: parsed, build: built};
      if (!state.filterParts) filterObjects();
      resolve();
    };
    var take = function () {
      var t0 = performance.now(), line = lineText(lines.shift()), d;
      if (!line) { next(); return; }
      try { d = JSON.parse(line); } catch (e) { reject(e); return; }
      var t1 = performance.now();
      parsed += t1 - t0;
      if (!head) {
        head = d;
        state.objects = {outputs: d.outputs, login: d.login};
        state.devices = d.devices || [];
        var total = 0;
        KINDS.forEach(function (k, n) {
          state.cols[k] = objectColumns(d.counts[n] || 0);
          total += d.counts[n] || 0;
        });
        state.rows = {length: 0, kind: new Uint8Array(total), index: new Uint32Array(total)};
        state.slices = [];
        state.textMarks = null;
      } else {
        var from = state.rows.length;
        takeSlice(d);
        addedRows(from);
        started('firstSlice');
      }
      built += performance.now() - t1;
      mark('slices', performance.now() - t0);
      next();
    };
    var next = function () {
      // The head and the first slice in one task: the first rows at once.
      if (lines.length && state.rows.length === 0) { take(); return; }
      // Then the first readings before the other slices: the rows drawn
      // show their values as soon as the gateway's answer is in, not after
      // the main thread has worked through the rest of the list (bounded,
      // should the answer not come).
      if (lines.length && !state.firstValuesIn && !state.objectsHeld) {
        state.objectsHeld = true;
        var resume = function () {
          if (state.holdingObjects !== resume) return;
          state.holdingObjects = null;
          setTimeout(take, 0);
        };
        state.holdingObjects = resume;
        setTimeout(resume, FIRST_VALUES_WAIT);
        return;
      }
      if (lines.length) { setTimeout(take, 0); return; }
      pending = false;
      if (ended) finish();
    };
    objectLines(function (line) {
      lines.push(line);
      if (pending) return;
      pending = true;
      // Until the first rows are drawn a line is taken as it comes, not
      // in a task queued behind the other answers of the page's start;
      // a line that comes after them waits for the first readings as
      // those already there do (a list that came whole is split a line at
      // a time, so its third line comes here).
      next();
    }).then(function () {
      ended = true;
      if (!pending) finish();
    }, reject);
  });
}
// The rows the filters let through; the quality filter reads each row's
// reading: 'any' every row that is not good, a word the rows that carry it.
// The test of the filters as they are set now, of a row's position.
function rowFilter() {
  var dev = $('vDevice').value, kind = $('vKind').value, text = $('vText').value.toLowerCase();
  var q = $('vQuality').value, bit = 0;
  QUALITY.forEach(function (x) { if (x[1] === q) bit = x[0]; });
  var rows = state.rows, cols = state.cols, readings = state.readings;
  var kindNumber = kind ? KINDS.indexOf(kind) : -1;
  // A device by its number in the list's head (one no object names: none).
  var device = dev ? state.devices.indexOf(dev) + 1 || 0x10000 : 0;
  var marks = text ? textMarks(text) : null;
  return function (pos) {
    var k = rows.kind[pos];
    if (kindNumber >= 0 && k !== kindNumber) return false;
    var i = rows.index[pos];
    if (device && cols[KINDS[k]].d[i] !== device) return false;
    if (marks && !marks[pos]) return false;
    if (q) {
      if (k > 2) return false;
      var r = readings[KINDS[k]], bits = r && i < r.count && r.has[i] ? r.q[i] : 0;
      if (q === 'any' ? !bits : !(bits & bit)) return false;
    }
    return true;
  };
}
// A filter changed. Typing on in the text (the new text holds the old one)
// with the other filters as they were can only narrow what is shown: only
// the rows shown are judged again; any other change judges every row.
function filterObjects() {
  var t0 = performance.now();
  var dev = $('vDevice').value, kind = $('vKind').value, text = $('vText').value.toLowerCase();
  var q = $('vQuality').value;
  var test = rowFilter();
  var rows = state.rows, shown = [], n;
  var was = state.filterParts;
  var narrower = was && was.rows === rows.length && was.dev === dev && was.kind === kind && was.q === q &&
                 text.indexOf(was.text) >= 0 && state.inShown && state.inShown.length === rows.length;
  var marks = narrower ? state.inShown : new Uint8Array(rows.length);
  if (narrower) {
    var before = state.shown;
    for (n = 0; n < before.length; n++) {
      if (test(before[n])) shown.push(before[n]);
      else marks[before[n]] = 0;
    }
  } else {
    for (n = 0; n < rows.length; n++) {
      if (test(n)) { shown.push(n); marks[n] = 1; }
    }
  }
  state.inShown = marks;
  state.filterParts = {dev: dev, kind: kind, text: text, q: q, rows: rows.length};
  state.shown = shown;
  state.filterKey = [dev, kind, text, q].join('\u0001');
  drawObjects(true);
  mark('filter', performance.now() - t0);
}
// Rows added at the end (the objects' slices as they come): only they are
// judged, with the filters as they were; a filter changed since judges all.
function addedRows(from) {
  var was = state.filterParts, rows = state.rows;
  var same = was && was.dev === $('vDevice').value && was.kind === $('vKind').value &&
             was.text === $('vText').value.toLowerCase() && was.q === $('vQuality').value &&
             was.rows === from && state.inShown && state.inShown.length === from;
  if (!same) { filterObjects(); return; }
  var test = rowFilter(), marks = new Uint8Array(rows.length);
  marks.set(state.inShown);
  for (var n = from; n < rows.length; n++) if (test(n)) { state.shown.push(n); marks[n] = 1; }
  state.inShown = marks;
  was.rows = rows.length;
  drawObjects(false);
}
// The rows shown again from their marks, after readings moved rows in or
// out of the quality filter.
function shownFromMarks() {
  var marks = state.inShown, shown = [];
  for (var n = 0; n < marks.length; n++) if (marks[n]) shown.push(n);
  state.shown = shown;
  drawObjects(true);
}
// Draws the rows in view of the scrolled table (and a few more); the rows
// already drawn keep their elements, so a focused button keeps its focus.
// The two spacers above and below stay; only their heights change, and a
// row is made only as it comes into view: a frame of scrolling moves a few
// rows and writes two heights.
var drawnRows = new Map();  // position in rows -> the row's element, in order
var spacers = null;
function spacerHeight(s, px) {
  if (s.px !== px) { s.px = px; s.style.height = px + 'px'; }
}
function drawObjects(changed) {
  // The table is drawn only while it is shown (opening the values view
  // draws it): the objects' slices taken on another view make no rows and
  // make the browser lay out nothing.
  if (state.view !== 'values') { state.drawn = ''; return; }
  var box = $('vScroll');
  var total = state.shown.length;
  if (!state.boxHeight) state.boxHeight = box.clientHeight;
  var height = state.boxHeight || 600;
  var first = Math.max(0, Math.floor(box.scrollTop / ROW_H) - 5);
  var count = Math.ceil(height / ROW_H) + 10;
  var last = Math.min(total, first + count);
  var key = first + '/' + last + '/' + state.filterKey + '/' + total;
  var body = $('objects').tBodies[0];
  if (!spacers) {
    spacers = [el('tr', null, 'spacer'), el('tr', null, 'spacer')];
    body.appendChild(spacers[0]);
    body.appendChild(spacers[1]);
  }
  if (changed || key !== state.drawn) {
    state.drawn = key;
    var wanted = new Map();
    for (var n = first; n < last; n++) {
      var at = state.shown[n];
      wanted.set(at, drawnRows.get(at) || null);
    }
    // Rows leave and come; those that stay are not moved when the order
    // holds (a moved element would lose its focus). An input's row that
    // leaves is kept for one that comes: scrolling then makes no elements
    // for the collector.
    drawnRows.forEach(function (tr, at) {
      if (wanted.has(at)) return;
      tr.remove();
      var pool = rowPool[tr.dataset.kind];
      if (pool && pool.length < ROW_POOL) pool.push(tr);
    });
    wanted.forEach(function (tr, at) { if (!tr) wanted.set(at, objectRow(at)); });
    var next = spacers[0].nextSibling;
    wanted.forEach(function (tr) {
      if (tr === next) { next = next.nextSibling; return; }
      body.insertBefore(tr, next);
    });
    drawnRows = wanted;
    spacerHeight(spacers[0], first * ROW_H);
    spacerHeight(spacers[1], (total - last) * ROW_H);
    var counted = total + ' of ' + state.rows.length + ' objects';
    if ($('vCount').textContent !== counted) $('vCount').textContent = counted;
    // The rows' height as drawn (the font, a phone's layout) sets the
    // spacers: measured once rows are there.
    var drawnRow = wanted.size ? wanted.values().next().value : null;
    var h = drawnRow && !state.rowMeasured ? drawnRow.getBoundingClientRect().height : 0;
    if (h > 0) {
      state.rowMeasured = true;
      if (Math.abs(h - ROW_H) > 0.5) { ROW_H = h; drawObjects(true); return; }
    }
  }
  drawnRows.forEach(fillRow);
}
// Rows of inputs that left the view, by kind, for rows that come.
var rowPool = {DI: [], AI: [], CN: []}, ROW_POOL = 200;
function setText(c, text) { if (c.textContent !== text) c.textContent = text; }
// A trend button opens the trend of its row's object.
function trendClick() {
  var row = this.parentNode.parentNode;
  openTrend(row.dataset.kind, +row.dataset.index);
}
function objectRow(at) {
  var k = KINDS[state.rows.kind[at]], i = state.rows.index[at], o = objectOf(k, i);
  var pooled = rowPool[k] && rowPool[k].pop();
  if (pooled) {
    // The cells of the reading keep what they show (fillRow writes what
    // differs); the object's own cells are written anew.
    pooled.dataset.row = at;
    pooled.dataset.index = i;
    pooled.dataset.device = o.d;
    var c = pooled.cells;
    setText(c[1], o.n);
    setText(c[2], o.a);
    setText(c[3], o.d ? o.d + (o.l ? ' (' + o.l + ')' : '') : '');
    setText(c[5], o.u || '');
    var button = c[8].firstChild;
    if (button) button.setAttribute('aria-label', 'trend of ' + (o.n || k + ' ' + o.a));
    return pooled;
  }
  var row = el('tr', null, 'obj');
  row.dataset.row = at;
  row.dataset.kind = k;
  row.dataset.index = i;
  row.dataset.device = o.d;
  cell(row, k, 'c-kind');
  cell(row, o.n, 'name');
  cell(row, o.a, 'c-addr');
  cell(row, o.d ? o.d + (o.l ? ' (' + o.l + ')' : '') : '', 'c-dev');
  cell(row, '', 'value');
  cell(row, o.u || '', 'unit');
  cell(row, '', 'quality');
  cell(row, '', 'changed');
  var act = cell(row, '', 'act');
  if (k === 'AI' || k === 'CN') {
    var b = el('button', 'trend', 'trend');
    b.setAttribute('aria-label', 'trend of ' + (o.n || k + ' ' + o.a));
    b.onclick = trendClick;
    act.appendChild(b);
  } else if ((k === 'DO' || k === 'AO') && state.objects.outputs) {
    commandControls(act, k, i, o);
  }
  return row;
}
function fillRow(row) {
  var k = row.dataset.kind, i = +row.dataset.index;
  var text = '', q = '', changed = '', bits = 0;
  if (k === 'DO' || k === 'AO') {
    var e = state.vals[k][i];
    if (e && e[1]) {
      text = valueText(k, e[0]);
      q = e[1] + ': ' + (e[2] || 'awaiting confirmation');
    }
  } else {
    var r = state.readings[k];
    if (r && i < r.count && r.has[i]) {
      bits = r.q[i];
      text = valueText(k, r.v[i]);
      q = quality(bits);
      changed = timeText(r.t[i], state.utc);
    }
  }
  // What each cell holds is kept on the row: a cell is written only when
  // its text differs, and the document is never read back.
  var c = row.cells, was = row.shownTexts || (row.shownTexts = ['', '', '']);
  if (was[0] !== text) { was[0] = text; c[4].textContent = text; }
  if (was[1] !== q) {
    was[1] = q;
    if (k === 'DO' || k === 'AO') c[6].textContent = q;
    else { c[6].innerHTML = q; row.dataset.quality = qualityWords(bits).join(','); }
  }
  if (was[2] !== changed) { was[2] = changed; c[7].textContent = changed; }
}
// An input kind's readings as columns: the value (NaN: none given), the
// quality bits, the time of the last change in ms (0: none) and whether a
// reading came at all, grown to hold index last.
function inputReadings(k, last) {
  var r = state.readings[k];
  if (r && last < r.count) return r;
  var count = Math.max(last + 1, state.cols[k] ? state.cols[k].count : 0, r ? r.count * 2 : 0);
  var grown = {count: count, v: new Float64Array(count), q: new Uint16Array(count), t: new Float64Array(count),
               has: new Uint8Array(count)};
  if (r) { grown.v.set(r.v); grown.q.set(r.q); grown.t.set(r.t); grown.has.set(r.has); }
  state.readings[k] = grown;
  return grown;
}
// An object's reading as one list, for the few that read one at a time:
// an input's [value, quality bits, time of change], an output's [value,
// command, answer, commands stored]; undefined while none came.
function readingOf(k, i) {
  if (k === 'DO' || k === 'AO') return state.vals[k][i];
  var r = state.readings[k];
  if (!r || !(i >= 0 && i < r.count) || !r.has[i]) return undefined;
  return [r.v[i] === r.v[i] ? r.v[i] : null, r.q[i], r.t[i]];
}
// Takes what changed since the version held: each kind's changes come as
// columns (values.json): "i" each index as the step from the one before,
// "v" the value, an input's quality bits "q" and time of change "t" (the
// step from the time before), an output's command "c", answer "r" and
// count of stored commands "n". A large answer (the first, or a burst of
// changes) is taken in slices of VALUES_SLICE, each a task of its own, so
// the operator's typing and scrolling come between them; the version held
// moves once the whole answer is taken. With a quality filter set, only
// the changed rows are judged again.
var VALUES_SLICE = 4000, VALUES_CHUNK = 500, VALUES_MS = 10;
function takeValues(text) {
  var t0 = performance.now();
  var v = JSON.parse(text);
  gatewayTime(v.now);
  if (v.all) {
    state.vals = {DO: [], AO: []};
    KINDS.forEach(function (k) { if (state.readings[k]) state.readings[k].has.fill(0); });
  }
  var work = [];
  KINDS.forEach(function (k) {
    var c = v[k];
    if (!c || !c.i || !c.i.length) return;
    // The answer's last index: the indexes come as steps from the one before.
    var last = 0;
    for (var n = 0; n < c.i.length; n++) last += c.i[n];
    work.push({k: k, c: c, n: 0, at: 0, time: 0, last: last});
  });
  var any = work.length > 0, moved = false;
  return new Promise(function (resolve) {
    var slice = function (t0) {
      var judge = !!$('vQuality').value && !!state.inShown && state.inShown.length === state.rows.length;
      var test = judge ? rowFilter() : null;
      // A slice ends after VALUES_SLICE changes or once it has run
      // VALUES_MS (a loaded machine runs it slower), checked every
      // VALUES_CHUNK changes (at least one chunk a slice).
      for (var left = VALUES_SLICE; work.length && left > 0 &&
                                    (left === VALUES_SLICE || performance.now() - t0 < VALUES_MS);) {
        var w = work[0], k = w.k, c = w.c, cols = state.cols[k], rowOf = cols ? cols.row : null;
        var output = k === 'DO' || k === 'AO', into = output ? state.vals[k] : null;
        var end = Math.min(c.i.length, w.n + Math.min(left, VALUES_CHUNK));
        left -= end - w.n;
        // An input's reading goes into its kind's columns (grown to hold
        // the last index of the answer).
        var r = output ? null : inputReadings(k, w.last);
        for (var n = w.n; n < end; n++) {
          var at = w.at += c.i[n];
          if (output) {
            // A reading held is written over, not replaced.
            var e = into[at];
            if (e) { e[0] = c.v[n]; e[1] = c.c[n]; e[2] = c.r[n]; e[3] = c.n[n]; }
            else into[at] = [c.v[n], c.c[n], c.r[n], c.n[n]];
          } else {
            w.time += c.t[n];
            var value = c.v[n];
            r.v[at] = value === null ? NaN : value;
            r.q[at] = c.q[n];
            r.t[at] = w.time;
            r.has[at] = 1;
          }
          if (judge && rowOf && at < rowOf.length) {
            var pos = rowOf[at];
            if (pos < 0) continue;
            var pass = test(pos) ? 1 : 0;
            if (pass !== state.inShown[pos]) { state.inShown[pos] = pass; moved = true; }
          }
        }
        w.n = end;
        if (w.n === c.i.length) work.shift();
      }
      if (!state.firstValuesIn) {
        started('firstValues');
        state.firstValuesIn = true;
        if (state.holdingObjects) state.holdingObjects();
      }
      if (work.length) {
        // The first readings show in the rows drawn as they come.
        if (v.all) drawObjects(false);
        mark('update', performance.now() - t0);
        setTimeout(function () { slice(performance.now()); }, 0);
        return;
      }
      // The first rows' readings (first=N) carry no version: the page then
      // asks for everything as before.
      if (v.v !== undefined) {
        state.version = v.v;
        state.epoch = v.e;
      }
      // Every reading anew: only a quality filter reads them to choose rows.
      if (v.all && state.rows.length && $('vQuality').value) filterObjects();
      else if (moved) shownFromMarks();
      else if (any) drawObjects(false);
      followCommand();
      mark('update', performance.now() - t0);
      resolve();
    };
    slice(t0);
  });
}
// The page's first values: each kind's first FIRST_VALUES objects first
// (a few reads at the gateway, where the whole answer reads every object
// of the plant), so the first rows show their readings while the whole
// answer is made; then everything.
var FIRST_VALUES = 64;
function pollValues() {
  var first = Promise.resolve();
  if (!state.firstValuesAsked) {
    state.firstValuesAsked = true;
    // The document's head asked for them and reads their text (index.html).
    first = (early('first') || get('/values.json?first=' + FIRST_VALUES, 'text')).then(takeValues, function () {});
  }
  // Read as text and parsed in takeValues, so the update's time counts
  // the parse.
  return first.then(function () {
    return get('/values.json?since=' + state.version + '&e=' + encodeURIComponent(state.epoch), 'text');
  }).then(takeValues);
}

// ---- commands ----
// Each output's buttons: select and execute for one that selects before it
// operates (the gateway refuses an execute without its select), execute
// alone for the others. Each button names its object for a screen reader.
function commandControls(td, kind, i, o) {
  var input;
  var label = o.n || kind + ' ' + o.a;
  if (kind === 'AO') {
    input = el('input');
    input.type = 'number';
    input.step = 'any';
    input.setAttribute('aria-label', 'set-point of ' + label);
    td.appendChild(input);
  }
  var send = function (action, value) {
    sendCommand(kind, i, o, action, value !== undefined ? value : input.value);
  };
  var actions = o.s ? ['select', 'execute'] : ['execute'];
  if (kind === 'DO') {
    ['on', 'off'].forEach(function (v) {
      actions.forEach(function (a) {
        var b = el('button', (o.s ? a + ' ' : '') + v, 'cmd');
        b.dataset.action = a;
        b.dataset.value = v;
        b.setAttribute('aria-label', a + ' ' + v + ': ' + label);
        b.onclick = function () { send(a, v); };
        td.appendChild(b);
      });
    });
  } else {
    actions.forEach(function (a) {
      var b = el('button', a, 'cmd');
      b.dataset.action = a;
      b.setAttribute('aria-label', a + ': ' + label);
      b.onclick = function () { send(a); };
      td.appendChild(b);
    });
  }
}
function say(text, cls) { var c = $('command'); c.textContent = text; c.className = 'note ' + (cls || ''); }
function sendCommand(kind, i, o, action, value) {
  var text = kind + ' ' + o.a + ' ' + action + ' ' + value;
  // The output's count of stored commands before the command leaves: its
  // answer can only come with a higher count. A poll may bring the answer
  // before the command's own request is answered (the gateway answers its
  // requests in any order).
  var now = state.vals[kind][i], before = now && now[3] !== undefined ? now[3] : -1;
  say(text + ': sending');
  get('/qv7token.xml', 'text').then(function (xml) {
    var doc = new DOMParser().parseFromString(xml, 'text/xml');
    var token = doc.getElementsByTagName('qv7token')[0];
    token = token && token.firstChild ? token.firstChild.nodeValue : '';
    var body = new URLSearchParams({value: value, addressUp: o.a, action: action, token: token, type: kind, id: i});
    return fetch('/', {method: 'POST', body: body, credentials: 'same-origin'});
  }).then(function (r) {
    if (r.status === 200) {
      state.pending = {kind: kind, i: i, action: action, text: text, before: before};
      say(text + ': sent, awaiting confirmation');
      followCommand();
    } else {
      say(kind + ' ' + o.a + ' ' + action + ' ' + value + ': refused (' + r.status +
          (r.status === 403 ? ', commands need the operator\'s login' : '') + ')', 'refused');
    }
  }).catch(function (e) {
    say(kind + ' ' + o.a + ' ' + action + ': refused (' + (e.status || e.message) +
        (e.status === 401 || e.status === 403 ? ', commands need the operator\'s login' : '') + ')', 'refused');
  });
}
// The answer as a 104 centre gets it: the activation confirmation (cause 7)
// of a select or execute, then the device's result as the activation
// termination (cause 10); NACK as the negative form.
var AS_CENTRE = {
  'select OK': 'activation confirmation (cot 7), positive',
  'select NACK': 'activation confirmation (cot 7), negative',
  'exec OK': 'activation confirmation (cot 7), positive',
  'exec NACK': 'activation confirmation (cot 7), negative',
  'exec done OK': 'activation termination (cot 10), positive',
  'exec done NACK': 'activation termination (cot 10), negative'
};
// Called on each poll of the values and when the command's own request is
// answered.
function followCommand() {
  var p = state.pending;
  if (!p) return;
  var e = state.vals[p.kind][p.i];
  if (!e) return;
  // The answer of an earlier command (the same one, repeated, reads the
  // same) is not this one's: the output's count of stored commands tells
  // when this command was stored, and its answer is shown at once.
  if (!(e[3] > p.before)) return;
  if (!e[2] || e[1] !== p.action) return;
  var positive = !/NACK/.test(e[2]);
  say(p.text + ': ' + e[2] + ' \u2013 a 104 centre gets ' + (AS_CENTRE[e[2]] || e[2]), positive ? 'confirmed' : 'refused');
  if (/done|select|NACK/.test(e[2])) state.pending = null;
}

// ---- trends ----
// The open trends outlive a reload of the page.
function keepTrends() {
  try {
    localStorage.setItem('kavex.trends', JSON.stringify(state.trends.map(function (t) { return [t.k, t.i]; })));
  } catch (e) { /* private mode: not kept */ }
}
function addTrend(k, i) {
  var o = objectOf(k, i);
  if (!o || state.trends.some(function (t) { return t.k === k && t.i === i; })) return;
  state.trends.push({k: k, i: i, label: (o.n || k + ' ' + o.a) + (o.u ? ' [' + o.u + ']' : ''), unit: o.u || '',
                     points: []});
}
function openTrend(k, i) {
  addTrend(k, i);
  keepTrends();
  showView('trends');
  listTrends();
  pollTrends();
}
function listTrends() {
  var list = $('trendList');
  list.textContent = '';
  state.trends.forEach(function (t, n) {
    var s = el('span', t.label + ' ');
    var x = el('button', '\u00d7');
    x.setAttribute('aria-label', 'close the trend of ' + t.label);
    x.onclick = function () { state.trends.splice(n, 1); keepTrends(); listTrends(); drawTrends(); };
    s.appendChild(x);
    list.appendChild(s);
  });
}
function pollTrends() {
  return Promise.all(state.trends.map(function (t) {
    return get('/trend.json?k=' + t.k + '&i=' + t.i).then(function (d) { t.points = d.points; });
  })).then(drawTrends);
}
// The chart library (dygraphs, from the system's JavaScript libraries) is
// fetched when a trend is first shown, so the first load stays small.
function chartLibrary() {
  if (state.chartLib) return state.chartLib;
  state.chartLib = new Promise(function (resolve) {
    var css = el('link');
    css.rel = 'stylesheet';
    css.href = '/javascript/dygraphs/dygraph.min.css';
    document.head.appendChild(css);
    var s = el('script');
    s.src = '/javascript/dygraphs/dygraph.min.js';
    s.onload = s.onerror = function () { resolve(typeof Dygraph !== 'undefined'); };
    document.head.appendChild(s);
  });
  return state.chartLib;
}
function drawTrends() {
  if (typeof Dygraph === 'undefined' && state.trends.length) return chartLibrary().then(drawChart);
  return drawChart();
}
// One value axis per unit: the first unit on the left, the second on the
// right; trends of a third unit share the left one, and the note says so.
function drawChart() {
  $('chart').dataset.points = state.trends.map(function (t) { return t.points.length; }).join(',');
  if (typeof Dygraph === 'undefined') {
    if (!state.trends.length) return;
    $('chartNote').textContent = 'The chart library (dygraphs, Debian package libjs-dygraphs) is not installed ' +
                                 'on the gateway: trends cannot be drawn. Values and events are not affected.';
    return;
  }
  if (!state.trends.length) {
    if (state.chart) { state.chart.destroy(); state.chart = null; }
    $('chartNote').textContent = '';
    return;
  }
  // One row per time any series has a sample; each series steps from its
  // last sample (null elsewhere, connected).
  var times = {};
  state.trends.forEach(function (t) { t.points.forEach(function (p) { times[p[0]] = 1; }); });
  var keys = Object.keys(times).map(Number).sort(function (a, b) { return a - b; });
  var now = Date.now() + (state.clockOffset || 0);
  if (keys.length && keys[keys.length - 1] < now) keys.push(now);
  var at = state.trends.map(function () { return 0; });
  var rows = keys.map(function (ms) {
    var row = [new Date(ms)];
    state.trends.forEach(function (t, s) {
      var n = at[s];
      while (n < t.points.length && t.points[n][0] <= ms) n++;
      at[s] = n;
      row.push(n > 0 ? t.points[n - 1][1] : null);
    });
    return row;
  });
  if (!rows.length) return;
  var labels = ['time'].concat(state.trends.map(function (t) { return t.label; }));
  var units = [];
  state.trends.forEach(function (t) { if (units.indexOf(t.unit) < 0) units.push(t.unit); });
  var series = {};
  state.trends.forEach(function (t) { if (units.length > 1 && t.unit === units[1]) series[t.label] = {axis: 'y2'}; });
  // A null sample (not topical, invalid) leaves a gap until the next good one.
  var options = {labels: labels, stepPlot: true, connectSeparatedPoints: false, legend: 'always',
                 drawPoints: true, ylabel: units.length > 2 ? units.filter(function (u, n) { return n !== 1; }).join(', ')
                                                            : units[0],
                 y2label: units.length > 1 ? units[1] : undefined, series: series,
                 axes: units.length > 1 ? {y2: {independentTicks: true}} : {}};
  $('chartNote').textContent = units.length > 2 ? 'More than two units: the left axis carries ' + options.ylabel + '.' : '';
  if (state.chart && state.chart.getLabels().length === labels.length) {
    options.file = rows;
    state.chart.updateOptions(options);
  } else {
    if (state.chart) state.chart.destroy();
    state.chart = new Dygraph($('chart'), rows, options);
  }
}

// ---- alarms ----
function showAlarmCount(n) {
  var b = $('alarmCount');
  b.textContent = n + (n === 1 ? ' alarm' : ' alarms') + ' to acknowledge';
  b.className = n > 0 ? 'bad' : 'grey';
}
function pollAlarms() {
  if (state.view !== 'alarms')
    return get('/alarms.json?count=1').then(function (d) { showAlarmCount(d.unacknowledged); });
  return get('/alarms.json').then(function (d) {
    showAlarmCount(d.unacknowledged);
    $('aRules').textContent = d.rules ? '' : 'The plant marks no input to alarm (the web server\'s Alarms).';
    // Events the page's road lost (a flood beyond what the gateway holds):
    // the alarms were judged against the present values since.
    var lost = $('aLost');
    var said = d.lost ? d.lost + ' event' + (d.lost === 1 ? ' was' : 's were') + ' lost at the gateway before this ' +
                        'page could take them (its event store overflowed): every alarm was judged against the ' +
                        'present values at ' + timeText(d.judged, state.utc) + (state.utc ? ' UTC' : '') : '';
    lost.hidden = !d.lost;
    if (lost.textContent !== said) lost.textContent = said;
    var body = $('alarmList').tBodies[0];
    var rows = document.createDocumentFragment();
    d.alarms.forEach(function (a) {
      var o = objectOf(a.kind, a.i);
      var r = el('tr', null, a.acked ? '' : 'unacked');
      r.dataset.alarm = a.id;
      cell(r, a.id);
      cell(r, timeText(a.raised, state.utc));
      cell(r, o ? o.n || a.kind + ' ' + a.a : a.kind + ' ' + a.a);
      cell(r, a.rule);
      cell(r, a.kind === 'DI' ? valueText('DI', a.value) : a.value);
      var cleared = cell(r, a.cleared ? timeText(a.cleared, state.utc) : '');
      if (!a.cleared) cleared.innerHTML = tag('active', 'bad');
      cell(r, a.acked ? a.by + ', ' + timeText(a.acked, state.utc) : '');
      var act = cell(r, '', 'act');
      if (!a.acked) {
        var b = el('button', 'acknowledge', 'ack');
        b.setAttribute('aria-label', 'acknowledge alarm ' + a.id + ': ' + a.rule);
        b.onclick = function () { acknowledge(a.id); };
        act.appendChild(b);
      }
      rows.appendChild(r);
    });
    // The list is drawn again only when it changed, so a focused button
    // keeps its focus.
    var key = JSON.stringify(d.alarms);
    if (key !== state.alarmKey) {
      state.alarmKey = key;
      body.textContent = '';
      body.appendChild(rows);
    }
  });
}
function acknowledge(id) {
  $('aNote').textContent = 'alarm ' + id + ': acknowledging';
  get('/qv7token.xml', 'text').then(function (xml) {
    var doc = new DOMParser().parseFromString(xml, 'text/xml');
    var token = doc.getElementsByTagName('qv7token')[0];
    token = token && token.firstChild ? token.firstChild.nodeValue : '';
    var body = new URLSearchParams({type: 'ALARM', action: 'acknowledge', id: id, token: token});
    return fetch('/', {method: 'POST', body: body, credentials: 'same-origin'});
  }).then(function (r) {
    $('aNote').textContent = 'alarm ' + id + (r.status === 200 ? ': acknowledged'
      : ': refused (' + r.status + (r.status === 403 ? ', acknowledging needs the operator\'s login' : '') + ')');
    state.alarmKey = '';
    return pollAlarms();
  });
}

// ---- events ----
function eventFlags(a) {
  var q = [];
  if (a.isInvalid === 'true') q.push('invalid');
  if (a.isNotTopical === 'true') q.push('not topical');
  if (a.isOverflow === 'true') q.push('overflow');
  return q.join(' ');
}
var MONTHS = {Jan: 0, Feb: 1, Mar: 2, Apr: 3, May: 4, Jun: 5, Jul: 6, Aug: 7, Sep: 8, Oct: 9, Nov: 10, Dec: 11};
// "2026-Dec-14 11:52:00.123456" (UTC: the gateway's event times) as ms.
function eventTime(text) {
  var m = /^(\d{4})-(\w{3}|\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(\.\d+)?/.exec(text || '');
  if (!m) return 0;
  var month = MONTHS[m[2]] !== undefined ? MONTHS[m[2]] : +m[2] - 1;
  return Date.UTC(+m[1], month, +m[3], +m[4], +m[5], +m[6], m[7] ? Math.floor(+m[7] * 1000) : 0);
}
// The objects by kind and address, built once the objects are known, in
// the browser's idle time (idleSlices): each kind's map from the address
// (a number where it is a plain one, else its text) to the object's index.
var byAddressIndex = null;
function addressKey(text) {
  return /^(0|[1-9][0-9]{0,14})$/.test(text) ? +text : text;
}
function indexAddresses(done) {
  var index = {}, k = 0, n = 0;
  KINDS.forEach(function (kind) { index[kind] = new Map(); });
  idleSlices(function () {
    for (var left = IDLE_CHUNK; left > 0 && k < KINDS.length; left--) {
      var c = state.cols[KINDS[k]];
      if (!c || n >= c.count) { k++; n = 0; continue; }
      var a = c.a[n];
      if (c.slice[n]) index[KINDS[k]].set(a === a && a >= 0 && a % 1 === 0 && a < 1e15 ? a : addressKey(addressText(c, n)), n);
      n++;
    }
    if (k < KINDS.length) return true;
    byAddressIndex = index;
    done();
    return false;
  });
}
// The object of that kind and address: its name and device, or null.
function byAddress(kind, address) {
  var index = byAddressIndex && byAddressIndex[kind];
  var i = index ? index.get(addressKey(String(address))) : undefined;
  if (i === undefined) return null;
  var c = state.cols[kind];
  return {n: objectName(kind, i), d: deviceName(c, i)};
}
// Events taken before the objects were known (the first polls run while
// the objects are still on their way) get their names once they are, in
// the browser's idle time.
function nameEvents() {
  var list = state.events.slice(), from = 0;
  idleSlices(function () {
    var end = Math.min(list.length, from + IDLE_CHUNK);
    for (; from < end; from++) {
      var e = list[from];
      if (e.name) continue;
      var o = byAddress(e.kind, e.address);
      if (o) { e.name = o.n || ''; e.device = o.d || ''; namedEvent(e); }
    }
    if (from < list.length) return true;
    state.eventFilter = null;
    if (state.view === 'events') showEvents();
    return false;
  });
}
// A page of events is read from its text: the gateway writes each event
// as one <entry> element, its attributes in double quotes and its texts
// with the five XML escapes, so a scan finds them without an XML document
// per answer (each page's document left thousands of nodes for the
// collector to trace and release while the events came).
var XML_ESCAPES = {amp: '&', lt: '<', gt: '>', quot: '"', apos: '\''};
function xmlText(t) {
  return t.indexOf('&') < 0 ? t : t.replace(/&(\w+);/g, function (m, name) {
    return XML_ESCAPES[name] !== undefined ? XML_ESCAPES[name] : m;
  });
}
function xmlElement(xml, name) {
  var m = new RegExp('<' + name + '>([^<]*)</' + name + '>').exec(xml);
  return m ? xmlText(m[1]) : null;
}
function readEvents(xml) {
  var entry = /<entry\b([^>]*)>([^<]*)<\/entry>/g, list = [], m;
  while ((m = entry.exec(xml)) !== null) {
    var a = {}, attr = /(\w+)="([^"]*)"/g, f;
    while ((f = attr.exec(m[1])) !== null) a[f[1]] = xmlText(f[2]);
    var kind = a.type, o = byAddress(kind, a.addressUp), raw = xmlText(m[2]);
    list.push(namedEvent({id: +a.id, kind: kind, address: a.addressUp, ms: eventTime(a.timestamp),
                          value: kind === 'DI' ? valueText(kind, +raw) : raw, quality: eventFlags(a),
                          name: o ? o.n || '' : '', device: o ? o.d || '' : ''}));
  }
  var qh = xmlElement(xml, 'queryHandle'), first = xmlElement(xml, 'firstId'), lost = xmlElement(xml, 'lost');
  return {list: list, handle: qh !== null ? qh : '', first: first !== null ? +first : 0,
          lost: lost !== null ? +lost : null};
}
// An event's text as the text filter reads it, set once per event (and
// again when it gets its name).
function namedEvent(e) {
  e.search = (e.name + ' ' + e.address + ' ' + e.value + ' ' + e.quality).toLowerCase();
  return e;
}
// The events the gateway lost before the web server took them (its event
// store overflowed under a flood): the events view says its history lacks
// them.
function showLost(lost) {
  if (lost === null || lost === undefined) return;
  state.eventsLost = lost;
  var note = $('eLost');
  note.hidden = !lost;
  var text = lost ? lost + ' event' + (lost === 1 ? ' was' : 's were') + ' lost at the gateway before this page ' +
                    'could take them (its event store overflowed): the list below lacks them' : '';
  if (note.textContent !== text) note.textContent = text;
}
// The newest page first; then what came after, by pages of at most 250:
// a page that comes full asks for the next one at once, as a task of its
// own, so a burst of events is taken in small steps that never hold the
// main thread for long.
var EVENTS_ASKED = 250;
// While the operator reads an older page, no new events are taken: they
// would move the page read and push the oldest events, the page's own
// among them, out of what the page holds. The gateway keeps them; they are
// taken once the operator is back on the newest page.
function pollEvents() {
  if (state.eventsBusy || (state.eventPage > 0 && state.eventHandle !== '')) return Promise.resolve();
  state.eventsBusy = true;
  return eventPage().then(function (more) {
    state.eventsBusy = false;
    // Outside the events view one page a second is enough; the view
    // catches up when shown.
    if (more && state.view === 'events') setTimeout(pollEvents, 0);
  }, function (e) {
    state.eventsBusy = false;
    throw e;
  });
}
function eventPage() {
  var t0;
  var url = '/qv7event.xml?n=' + EVENTS_ASKED + (state.eventHandle === '' ? '' : '&qh=' + state.eventHandle);
  return get(url, 'text').then(function (xml) {
    t0 = performance.now();
    var d = readEvents(xml);
    // A gateway started anew counts from 1 again: its history replaces ours.
    if (state.eventHandle !== '' && +d.handle < +state.eventHandle) {
      state.events = [];
      state.eventFilter = null;
      state.eventHandle = '';
      return true;
    }
    var first = state.eventHandle === '';
    // An answer that comes once the operator reads an older page is asked
    // for again when the operator is back on the newest.
    if (!first && state.eventPage > 0) return false;
    state.firstHeld = d.first;
    state.eventHandle = d.handle;
    showLost(d.lost);
    var more = !first && d.list.length === EVENTS_ASKED;
    if (d.list.length) {
      for (var n = 0; n < d.list.length; n++) state.events.push(d.list[n]);
      if (state.events.length > EVENTS_HELD) state.events.splice(0, state.events.length - EVENTS_HELD);
      // While catching up, the table is drawn again four times a second.
      if (state.view === 'events' && (!more || performance.now() - state.eventsShown > 250)) showEvents();
    }
    mark('update', performance.now() - t0);
    return more;
  });
}
// An older page, when the operator pages past what the page holds.
function olderEvents() {
  var oldest = state.events.length ? state.events[0].id : +state.eventHandle + 1;
  if (oldest <= state.firstHeld || oldest <= 1) return Promise.resolve(false);
  return get('/qv7event.xml?n=1000&before=' + oldest, 'text').then(function (xml) {
    var d = readEvents(xml);
    state.firstHeld = d.first;
    showLost(d.lost);
    state.events = d.list.concat(state.events);
    return d.list.length > 0;
  });
}
// A typed time is the browser's (or UTC, when the page shows UTC).
function typedTime(value, none) {
  if (!value) return none;
  var ms = state.utc ? Date.parse(value + 'Z') : new Date(value).getTime();
  return isNaN(ms) ? none : ms;
}
// The end of the typed time: a time typed to the second (the field's step;
// it drops ":00" seconds) takes in the whole of that second, one typed to
// the millisecond that millisecond.
function typedEnd(value) {
  var start = typedTime(value, Infinity);
  return start === Infinity ? Infinity : start + (/\.\d/.test(value) ? 1 : 1000);
}
// The events the filters let through, oldest first. The list is kept
// for the filters as they are: events taken since are judged alone and
// added, those the page no longer holds leave from its front; anything
// else (a filter changed, older events paged in, a gateway started anew)
// judges every event again.
function filteredEvents() {
  var from = typedTime($('eFrom').value, 0), to = typedEnd($('eTo').value);
  var dev = $('eDevice').value, kind = $('eKind').value, text = $('eText').value.toLowerCase();
  var q = $('eQuality').value;
  var key = [from, to, dev, kind, text, q].join('\u0001');
  var test = function (e) {
    return e.ms >= from && e.ms < to && (!dev || e.device === dev) && (!kind || e.kind === kind) &&
           (!q || (q === 'good' ? e.quality === '' : q === 'any' ? e.quality !== '' : e.quality.indexOf(q) >= 0)) &&
           (!text || e.search.indexOf(text) >= 0);
  };
  var events = state.events, kept = state.eventFilter;
  var oldest = events.length ? events[0].id : 0, newest = events.length ? events[events.length - 1].id : 0;
  if (!kept || kept.key !== key || oldest < kept.oldest || newest < kept.newest) {
    kept = state.eventFilter = {key: key, list: events.filter(test), oldest: oldest, newest: newest};
    return kept.list;
  }
  // Gone from the front.
  var gone = 0;
  while (gone < kept.list.length && kept.list[gone].id < oldest) gone++;
  if (gone) kept.list.splice(0, gone);
  // Taken since.
  var at = events.length;
  while (at > 0 && events[at - 1].id > kept.newest) at--;
  for (; at < events.length; at++) if (test(events[at])) kept.list.push(events[at]);
  kept.oldest = oldest;
  kept.newest = newest;
  return kept.list;
}
function showEvents() {
  var t0 = performance.now();
  state.eventsShown = t0;
  var list = filteredEvents();
  var pages = Math.max(1, Math.ceil(list.length / EVENT_PAGE));
  state.eventPage = Math.min(state.eventPage, pages - 1);
  var body = $('eventList').tBodies[0];
  // The newest first: the page's events counted from the list's end. The
  // table's rows are kept and only the texts that differ are written, so a
  // new page of events makes no new elements.
  var top = list.length - 1 - state.eventPage * EVENT_PAGE, shown = 0;
  for (var n = top; n >= 0 && n > top - EVENT_PAGE; n--, shown++) {
    var e = list[n], r = body.rows[shown];
    if (!r) { r = el('tr'); for (var c = 0; c < 8; c++) cell(r, ''); body.appendChild(r); }
    var texts = [e.id, timeText(e.ms, state.utc), e.kind, e.name, e.address, e.device, e.value, e.quality];
    for (var t = 0; t < 8; t++) {
      var text = String(texts[t]);
      if (r.cells[t].textContent !== text) r.cells[t].textContent = text;
    }
  }
  while (body.rows.length > shown) body.deleteRow(-1);
  var older = state.events.length && state.events[0].id > Math.max(1, state.firstHeld);
  $('ePage').textContent = 'page ' + (state.eventPage + 1) + ' of ' + pages + ' (' + list.length + ' events' +
                           (older ? ', older ones at the gateway' : '') +
                           (state.eventPage > 0 ? '; new ones shown from the first page' : '') + ')';
  $('eZone').textContent = state.utc ? 'UTC' : zoneText();
  mark('filter', performance.now() - t0);
}
function nextEventPage() {
  var list = filteredEvents();
  if ((state.eventPage + 1) * EVENT_PAGE < list.length) { state.eventPage++; showEvents(); return; }
  olderEvents().then(function (more) { if (more) state.eventPage++; showEvents(); });
}
function csvField(t) { t = String(t); return /[",\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t; }
function exportCsv() {
  var lines = ['id,time,kind,name,address,device,value,quality'];
  filteredEvents().forEach(function (e) {
    lines.push([e.id, timeText(e.ms, true) + 'Z', e.kind, e.name, e.address, e.device, e.value, e.quality]
      .map(csvField).join(','));
  });
  var a = el('a');
  a.href = URL.createObjectURL(new Blob([lines.join('\r\n') + '\r\n'], {type: 'text/csv'}));
  a.download = 'kavex-events.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// ---- traffic ----
function exportLink() {
  var t = state.traffic;
  $('tExport').href = '/traffic.pcapng?ch=' + encodeURIComponent(t.channel) + '&after=' + t.from;
}
function pollTraffic() {
  var t = state.traffic;
  if (t.frozen || !t.channel) return Promise.resolve();
  return get('/traffic.json?ch=' + encodeURIComponent(t.channel) + '&after=' + t.after).then(function (d) {
    // An answer that comes after a freeze (or a change of line) is left
    // for the next poll: a frozen view never moves.
    if (t.frozen || state.traffic !== t) return;
    // What the recorder overwrote before the view took it, and what an
    // answer passed over (it brings the newest 200), are counted: the view
    // (and the export, in its file's comment, the overwritten ones) says
    // what it lacks.
    t.lost = (t.lost || 0) + (d.overwritten || 0);
    t.skipped = (t.skipped || 0) + (d.skipped || 0);
    var lacks = [];
    if (t.lost) lacks.push(t.lost + ' overwritten in the recorder before the view took them (it keeps each port\'s ' +
                           'newest 512)');
    if (t.skipped) lacks.push(t.skipped + ' passed over (each look brings the newest 200)');
    $('tNote').textContent = lacks.length ? t.lost + t.skipped + ' reads and writes of this line are not shown: ' +
                                            lacks.join(', ') : '';
    t.after = d.last;
    t.rows = t.rows.concat(d.frames).slice(-200);
    var body = $('frames').tBodies[0];
    body.textContent = '';
    t.rows.slice().reverse().forEach(function (f) {
      var r = body.insertRow(-1);
      r.className = f.dir;
      var ms = f.t % 1000;
      cell(r, timeText(f.t, state.utc) + '.' + pad(ms, 3));
      cell(r, f.dir === 'in' ? '\u2190 in' : '\u2192 out');
      cell(r, f.meaning.split('; ').join('\n'), 'meaning');
      cell(r, f.hex + (f.length > 255 ? ' \u2026 (' + f.length + ' bytes)' : ''), 'hex');
    });
  }).catch(function (e) {
    if (e.status === 403) $('tNote').textContent = 'The traffic is shown only to the operator\'s login.';
    else throw e;
  });
}
// Clear: the rows go, and the export starts after what was shown.
function clearTraffic() {
  var t = state.traffic;
  t.rows = [];
  t.lost = 0;
  t.skipped = 0;
  t.from = t.after;
  $('frames').tBodies[0].textContent = '';
  exportLink();
}

// ---- views and the poll ----
function showView(name) {
  state.view = name;
  Array.prototype.forEach.call(document.querySelectorAll('.view'), function (v) {
    v.classList.toggle('on', v.id === name);
  });
  Array.prototype.forEach.call(document.querySelectorAll('#tabs button'), function (b) {
    var on = b.dataset.view === name;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  });
  if (name === 'events') { showEvents(); setTimeout(pollEvents, 0); }
  if (name === 'values') drawObjects(true);
  if (name === 'trends') { listTrends(); if (state.chart) state.chart.resize(); drawTrends(); }
  tick();
}
var busy = false;
function tick() {
  showClock();
  if (busy) return;
  busy = true;
  var work = [pollEvents()];
  if (state.view === 'plant' || !$('tChannel').options.length) work.push(get('/plant.json').then(function (p) {
    if (!$('tChannel').options.length) {
      p.channels.forEach(function (c) {
        var o = el('option', c.id + (c.protocol ? ' ' + c.protocol : ''));
        o.value = c.id;
        $('tChannel').appendChild(o);
      });
      if (!state.traffic.channel && p.channels.length) state.traffic.channel = $('tChannel').value;
      exportLink();
    }
    showPlant(p);
  }));
  if (state.view === 'values' || state.pending || state.clockOffset === null) work.push(pollValues());
  if (state.view === 'trends') work.push(pollTrends());
  if (state.view === 'traffic') work.push(pollTraffic());
  work.push(pollAlarms());
  Promise.all(work).then(function () { answered(true); }, function () { answered(false); })
    .then(function () { busy = false; showClock(); });
}
// The tabs as a tab list: the arrow keys move between them.
function tabKeys(e) {
  var tabs = Array.prototype.slice.call(document.querySelectorAll('#tabs button'));
  var n = tabs.indexOf(document.activeElement);
  if (n < 0) return;
  var to = e.key === 'ArrowRight' ? (n + 1) % tabs.length : e.key === 'ArrowLeft' ? (n + tabs.length - 1) % tabs.length
                                                                                   : -1;
  if (to < 0) return;
  e.preventDefault();
  tabs[to].focus();
  showView(tabs[to].dataset.view);
}

function start() {
  Array.prototype.forEach.call(document.querySelectorAll('#tabs button'), function (b) {
    b.onclick = function () { showView(b.dataset.view); };
  });
  $('tabs').addEventListener('keydown', tabKeys);
  ['vDevice', 'vKind', 'vQuality', 'vText'].forEach(function (id) { $(id).oninput = filterObjects; });
  QUALITY.forEach(function (q) { $('vQuality').appendChild(el('option', q[1])); });
  var scrolling = false;
  $('vScroll').addEventListener('scroll', function () {
    if (scrolling) return;
    scrolling = true;
    requestAnimationFrame(function () { scrolling = false; drawObjects(false); });
  });
  ['eFrom', 'eTo', 'eDevice', 'eKind', 'eQuality', 'eText'].forEach(function (id) {
    $(id).oninput = function () { state.eventPage = 0; showEvents(); };
  });
  $('eUtc').onchange = function () {
    state.utc = $('eUtc').checked;
    showEvents();
    drawObjects(true);
    showClock();
  };
  $('ePrev').onclick = function () { state.eventPage = Math.max(0, state.eventPage - 1); showEvents(); };
  $('eNext').onclick = nextEventPage;
  $('eCsv').onclick = exportCsv;
  $('tChannel').onchange = function () {
    state.traffic = {channel: $('tChannel').value, after: 0, from: 0, frozen: false, rows: []};
    $('tFreeze').textContent = 'Freeze';
    exportLink();
    pollTraffic();
  };
  $('tFreeze').onclick = function () {
    state.traffic.frozen = !state.traffic.frozen;
    $('tFreeze').textContent = state.traffic.frozen ? 'Resume' : 'Freeze';
  };
  $('tClear').onclick = clearTraffic;
  $('alarmCount').onclick = function () { showView('alarms'); };
  $('pairA').onclick = function () { sendPairOrder('a'); };
  $('pairB').onclick = function () { sendPairOrder('b'); };
  $('pairRelease').onclick = function () { sendPairOrder('release'); };
  window.addEventListener('resize', function () { state.rowMeasured = false; state.boxHeight = 0; drawObjects(true); });
  $('eZone').textContent = zoneText();
  loadObjects().then(function () {
    // The events' names and the device filters' options after the rows
    // are drawn, each in tasks of their own.
    setTimeout(function () { indexAddresses(nameEvents); }, 0);
    setTimeout(fillDevices, 0);
    setTimeout(sliceTexts, 0);
    var kept = [];
    try { kept = JSON.parse(localStorage.getItem('kavex.trends') || '[]'); } catch (e) { kept = []; }
    kept.forEach(function (t) { addTrend(t[0], t[1]); });
    tick();
  }, function () { answered(false); });
  // The values, events and plant are asked for while the objects come.
  tick();
  setInterval(tick, 1000);
}
// The page's state for tools that look inside it (the page's tests): the
// rows and readings one at a time, as lists and objects made on asking.
state.row = function (n) {
  if (!(n >= 0 && n < state.rows.length)) return undefined;
  var k = KINDS[state.rows.kind[n]], i = state.rows.index[n];
  return {k: k, i: i, o: objectOf(k, i)};
};
state.object = objectOf;
state.reading = readingOf;
window.kavexPage = state;
start();
