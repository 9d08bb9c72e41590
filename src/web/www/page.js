// The station's own page: the plant at a glance, values with quality,
// trends, events and line traffic, read from the gateway's documents once a
// second (only those of the view shown), and commands sent as the output
// form. Plain script, no build step: the board serves it as it is.
'use strict';

var KINDS = ['DI', 'AI', 'CN', 'DO', 'AO'];
var state = {
  view: 'plant',
  objects: null,          // names, addresses, devices (objects.json)
  values: null,           // the last values.json
  events: [],             // every event seen, oldest first
  eventHandle: 'all',     // the query handle of the event document
  eventPage: 0,
  trends: [],             // [{k, i, label, unit, points}]
  chart: null,
  traffic: {channel: '', after: 0, frozen: false, rows: []},
  pending: null           // the command waiting for its confirmation
};

function $(id) { return document.getElementById(id); }
function el(tag, text, cls) {
  var e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function cell(row, text, cls) { var td = el('td', text, cls); row.appendChild(td); return td; }
function pad(n, w) { n = String(n); while (n.length < (w || 2)) n = '0' + n; return n; }
function timeText(ms) {
  if (!ms) return '';
  var d = new Date(ms);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
         pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}
function tag(text, cls) { return '<span class="tag ' + cls + '">' + text + '</span>'; }

function get(url, type) {
  return fetch(url, {cache: 'no-store', credentials: 'same-origin'}).then(function (r) {
    if (!r.ok) { var e = new Error('HTTP ' + r.status); e.status = r.status; throw e; }
    return type === 'text' ? r.text() : r.json();
  });
}
function answered(ok) {
  var l = $('link');
  l.className = ok ? 'good' : 'bad';
  l.textContent = ok ? 'online' : 'no answer';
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
function showPlant(p) {
  $('clock').textContent = timeText(p.now);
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
function valueText(kind, v) {
  if (kind === 'DI' || kind === 'DO') return ['indeterminate', 'off', 'on', 'faulty'][v & 3] || String(v);
  return String(v);
}
function fillDevices(select) {
  var seen = {};
  KINDS.forEach(function (k) { state.objects[k].forEach(function (o) { if (o.d) seen[o.d] = 1; }); });
  Object.keys(seen).sort().forEach(function (d) { select.appendChild(el('option', d)); });
}
function buildObjects() {
  var body = $('objects').tBodies[0];
  body.textContent = '';
  KINDS.forEach(function (k) {
    state.objects[k].forEach(function (o, i) {
      var row = body.insertRow(-1);
      row.dataset.kind = k;
      row.dataset.index = i;
      row.dataset.search = (o.n + ' ' + o.a + ' ' + o.l).toLowerCase();
      row.dataset.device = o.d;
      cell(row, k);
      cell(row, o.n);
      cell(row, o.a);
      cell(row, o.d ? o.d + (o.l ? ' (' + o.l + ')' : '') : '');
      cell(row, '', 'value');
      cell(row, o.u || '', 'unit');
      cell(row, '', 'quality');
      cell(row, '', 'changed');
      var act = cell(row, '', 'act');
      if (k === 'AI' || k === 'CN') {
        var b = el('button', 'trend', 'trend');
        b.onclick = function () { openTrend(k, i); };
        act.appendChild(b);
      } else if ((k === 'DO' || k === 'AO') && state.objects.outputs) {
        commandControls(act, k, i, o);
      }
    });
  });
  filterObjects();
}
// A row's quality words ('' while good) decide the quality filter: 'any'
// shows every row that is not good, a word the rows that carry it.
function filterObjects() {
  var dev = $('vDevice').value, kind = $('vKind').value, text = $('vText').value.toLowerCase();
  var q = $('vQuality').value;
  Array.prototype.forEach.call($('objects').tBodies[0].rows, function (r) {
    var words = r.dataset.quality || '';
    var show = (!dev || r.dataset.device === dev) && (!kind || r.dataset.kind === kind) &&
               (!text || r.dataset.search.indexOf(text) >= 0) &&
               (!q || (q === 'any' ? words !== '' : words.split(',').indexOf(q) >= 0));
    r.style.display = show ? '' : 'none';
  });
}
function fillQualities() {
  QUALITY.forEach(function (q) { $('vQuality').appendChild(el('option', q[1])); });
}
function showValues(v) {
  state.values = v;
  var rows = $('objects').tBodies[0].rows;
  for (var n = 0; n < rows.length; n++) {
    var r = rows[n], k = r.dataset.kind, i = +r.dataset.index, e = (v[k] || [])[i];
    if (!e) continue;
    if (k === 'DO' || k === 'AO') {
      r.cells[4].textContent = e[1] ? valueText(k, e[0]) : '';
      r.cells[6].textContent = e[1] ? e[1] + ': ' + (e[2] || 'awaiting confirmation') : '';
      continue;
    }
    r.cells[4].textContent = valueText(k, e[0]);
    r.cells[6].innerHTML = quality(e[1]);
    r.cells[7].textContent = timeText(e[2]);
    r.dataset.quality = qualityWords(e[1]).join(',');
  }
  if ($('vQuality').value) filterObjects();
  followCommand(v);
}

// ---- commands ----
function commandControls(td, kind, i, o) {
  var input;
  if (kind === 'AO') { input = el('input'); input.type = 'number'; input.step = 'any'; td.appendChild(input); }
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
        b.onclick = function () { send(a, v); };
        td.appendChild(b);
      });
    });
  } else {
    actions.forEach(function (a) {
      var b = el('button', a, 'cmd');
      b.dataset.action = a;
      b.onclick = function () { send(a); };
      td.appendChild(b);
    });
  }
}
function say(text, cls) { var c = $('command'); c.textContent = text; c.className = 'note ' + (cls || ''); }
function sendCommand(kind, i, o, action, value) {
  say(kind + ' ' + o.a + ' ' + action + ' ' + value + ': sending');
  get('/qv7token.xml', 'text').then(function (xml) {
    var doc = new DOMParser().parseFromString(xml, 'text/xml');
    var token = doc.getElementsByTagName('qv7token')[0];
    token = token && token.firstChild ? token.firstChild.nodeValue : '';
    var body = new URLSearchParams({value: value, addressUp: o.a, action: action, token: token, type: kind, id: i});
    return fetch('/', {method: 'POST', body: body, credentials: 'same-origin'});
  }).then(function (r) {
    if (r.status === 200) {
      var now = state.values && (state.values[kind] || [])[i];
      state.pending = {kind: kind, i: i, action: action, text: kind + ' ' + o.a + ' ' + action + ' ' + value,
                       before: now ? now.join('|') : '', seen: false, polls: 0};
      say(state.pending.text + ': sent, awaiting confirmation');
    } else {
      say(kind + ' ' + o.a + ' ' + action + ' ' + value + ': refused (' + r.status +
          (r.status === 403 ? ', commands need the login' : '') + ')', 'refused');
    }
  }).catch(function (e) {
    say(kind + ' ' + o.a + ' ' + action + ': refused (' + (e.status || e.message) +
        (e.status === 401 || e.status === 403 ? ', commands need the login' : '') + ')', 'refused');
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
function followCommand(v) {
  var p = state.pending;
  if (!p) return;
  var e = (v[p.kind] || [])[p.i];
  if (!e) return;
  // The answer of an earlier, same command is not this one's: wait until the
  // output shows this command awaiting its answer, or shows another answer
  // (a few polls at most, for a device that answers within one).
  if (!p.seen && e.join('|') === p.before && ++p.polls < 5) return;
  if (!e[2] || e[1] !== p.action) { p.seen = p.seen || e[1] === p.action; return; }
  var positive = !/NACK/.test(e[2]);
  say(p.text + ': ' + e[2] + ' \u2013 a 104 centre gets ' + (AS_CENTRE[e[2]] || e[2]), positive ? 'confirmed' : 'refused');
  if (/done|select|NACK/.test(e[2])) state.pending = null;
}

// ---- trends ----
function openTrend(k, i) {
  var o = state.objects[k][i];
  if (!state.trends.some(function (t) { return t.k === k && t.i === i; }))
    state.trends.push({k: k, i: i, label: (o.n || k + ' ' + o.a) + (o.u ? ' [' + o.u + ']' : ''), unit: o.u || '',
                       points: []});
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
    x.onclick = function () { state.trends.splice(n, 1); listTrends(); drawTrends(); };
    s.appendChild(x);
    list.appendChild(s);
  });
}
function pollTrends() {
  return Promise.all(state.trends.map(function (t) {
    return get('/trend.json?k=' + t.k + '&i=' + t.i).then(function (d) { t.points = d.points; });
  })).then(drawTrends);
}
function drawTrends() {
  $('chart').dataset.points = state.trends.map(function (t) { return t.points.length; }).join(',');
  if (!state.trends.length || typeof Dygraph === 'undefined') {
    if (state.chart) { state.chart.destroy(); state.chart = null; }
    return;
  }
  // One row per time any series has a sample; each series steps from its
  // last sample (null elsewhere, connected).
  var times = {};
  state.trends.forEach(function (t) { t.points.forEach(function (p) { times[p[0]] = 1; }); });
  var keys = Object.keys(times).map(Number).sort(function (a, b) { return a - b; });
  var now = Date.now();
  if (keys.length && keys[keys.length - 1] < now) keys.push(now);
  var rows = keys.map(function (ms) {
    var row = [new Date(ms)];
    state.trends.forEach(function (t) {
      var v = null;
      for (var n = 0; n < t.points.length && t.points[n][0] <= ms; n++) v = t.points[n][1];
      row.push(v);
    });
    return row;
  });
  if (!rows.length) return;
  var labels = ['time'].concat(state.trends.map(function (t) { return t.label; }));
  // The value axis names the units of the trends it shows.
  var units = [];
  state.trends.forEach(function (t) { if (t.unit && units.indexOf(t.unit) < 0) units.push(t.unit); });
  var options = {labels: labels, stepPlot: true, connectSeparatedPoints: true, legend: 'always',
                 drawPoints: true, ylabel: units.join(', ')};
  if (state.chart && state.chart.getLabels().length === labels.length) {
    options.file = rows;
    state.chart.updateOptions(options);
  } else {
    if (state.chart) state.chart.destroy();
    state.chart = new Dygraph($('chart'), rows, options);
  }
}

// ---- events ----
function eventFlags(e) {
  var q = [];
  if (e.getAttribute('isInvalid') === 'true') q.push('invalid');
  if (e.getAttribute('isNotTopical') === 'true') q.push('not topical');
  if (e.getAttribute('isOverflow') === 'true') q.push('overflow');
  return q.join(' ');
}
var MONTHS = {Jan: 0, Feb: 1, Mar: 2, Apr: 3, May: 4, Jun: 5, Jul: 6, Aug: 7, Sep: 8, Oct: 9, Nov: 10, Dec: 11};
// "2026-Dec-14 11:52:00.123456" (UTC, or local with its zone) as ms.
function eventTime(text) {
  var m = /^(\d{4})-(\w{3}|\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(\.\d+)?/.exec(text || '');
  if (!m) return 0;
  var month = MONTHS[m[2]] !== undefined ? MONTHS[m[2]] : +m[2] - 1;
  return Date.UTC(+m[1], month, +m[3], +m[4], +m[5], +m[6], m[7] ? Math.floor(+m[7] * 1000) : 0);
}
function byAddress(kind, address) {
  var list = state.objects ? state.objects[kind] : [];
  for (var n = 0; n < list.length; n++) if (list[n].a === address) return list[n];
  return null;
}
function pollEvents() {
  return get('/qv7event.xml?qh=' + state.eventHandle, 'text').then(function (xml) {
    var doc = new DOMParser().parseFromString(xml, 'text/xml');
    var entries = doc.getElementsByTagName('entry');
    for (var n = 0; n < entries.length; n++) {
      var e = entries[n], kind = e.getAttribute('type'), o = byAddress(kind, e.getAttribute('addressUp'));
      state.events.push({id: +e.getAttribute('id'), kind: kind, address: e.getAttribute('addressUp'),
                         time: e.getAttribute('timestamp'), ms: eventTime(e.getAttribute('timestamp')),
                         value: e.textContent, quality: eventFlags(e), name: o ? o.n : '', device: o ? o.d : ''});
    }
    if (state.events.length > 10240) state.events.splice(0, state.events.length - 10240);
    var qh = doc.getElementsByTagName('queryHandle')[0];
    if (qh) state.eventHandle = qh.textContent;
    if (entries.length && state.view === 'events') showEvents();
  });
}
function filteredEvents() {
  var from = $('eFrom').value ? Date.parse($('eFrom').value + 'Z') : 0;
  var to = $('eTo').value ? Date.parse($('eTo').value + 'Z') : Infinity;
  var dev = $('eDevice').value, kind = $('eKind').value, text = $('eText').value.toLowerCase();
  return state.events.filter(function (e) {
    return e.ms >= from && e.ms <= to && (!dev || e.device === dev) && (!kind || e.kind === kind) &&
           (!text || (e.name + ' ' + e.address + ' ' + e.value + ' ' + e.quality).toLowerCase().indexOf(text) >= 0);
  });
}
var PAGE = 50;
function showEvents() {
  var list = filteredEvents().reverse();
  var pages = Math.max(1, Math.ceil(list.length / PAGE));
  state.eventPage = Math.min(state.eventPage, pages - 1);
  var body = $('eventList').tBodies[0];
  body.textContent = '';
  list.slice(state.eventPage * PAGE, (state.eventPage + 1) * PAGE).forEach(function (e) {
    var r = body.insertRow(-1);
    [e.id, e.time, e.kind, e.name, e.address, e.device, e.value, e.quality].forEach(function (t) { cell(r, t); });
  });
  $('ePage').textContent = 'page ' + (state.eventPage + 1) + ' of ' + pages + ' (' + list.length + ' events)';
}
function csvField(t) { t = String(t); return /[",\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t; }
function exportCsv() {
  var lines = ['id,time,kind,name,address,device,value,quality'];
  filteredEvents().forEach(function (e) {
    lines.push([e.id, e.time, e.kind, e.name, e.address, e.device, e.value, e.quality].map(csvField).join(','));
  });
  var a = el('a');
  a.href = URL.createObjectURL(new Blob([lines.join('\r\n') + '\r\n'], {type: 'text/csv'}));
  a.download = 'kavex-events.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// ---- traffic ----
function pollTraffic() {
  var t = state.traffic;
  if (t.frozen || !t.channel) return Promise.resolve();
  return get('/traffic.json?ch=' + encodeURIComponent(t.channel) + '&after=' + t.after).then(function (d) {
    $('tNote').textContent = '';
    t.after = d.last;
    t.rows = t.rows.concat(d.frames).slice(-200);
    var body = $('frames').tBodies[0];
    body.textContent = '';
    t.rows.slice().reverse().forEach(function (f) {
      var r = body.insertRow(-1);
      r.className = f.dir;
      var ms = f.t % 1000;
      cell(r, timeText(f.t) + '.' + pad(ms, 3));
      cell(r, f.dir === 'in' ? '\u2190 in' : '\u2192 out');
      cell(r, f.meaning.split('; ').join('\n'), 'meaning');
      cell(r, f.hex + (f.length > 255 ? ' \u2026 (' + f.length + ' bytes)' : ''), 'hex');
    });
  }).catch(function (e) {
    if (e.status === 403) $('tNote').textContent = 'The traffic is shown only behind the login.';
    else throw e;
  });
}

// ---- views and the poll ----
function showView(name) {
  state.view = name;
  Array.prototype.forEach.call(document.querySelectorAll('.view'), function (v) {
    v.classList.toggle('on', v.id === name);
  });
  Array.prototype.forEach.call(document.querySelectorAll('#tabs button'), function (b) {
    b.classList.toggle('on', b.dataset.view === name);
  });
  if (name === 'events') showEvents();
  if (name === 'trends' && state.chart) state.chart.resize();
  tick();
}
var busy = false;
function tick() {
  if (busy) return;
  busy = true;
  var work = [pollEvents()];
  if (state.view === 'plant' || !$('tChannel').options.length) work.push(get('/plant.json').then(function (p) {
    if (!$('tChannel').options.length)
      p.channels.forEach(function (c) {
        var o = el('option', c.id + (c.protocol ? ' ' + c.protocol : ''));
        o.value = c.id;
        $('tChannel').appendChild(o);
      });
    if (!state.traffic.channel && p.channels.length) state.traffic.channel = $('tChannel').value;
    showPlant(p);
  }));
  if (state.view === 'values') work.push(get('/values.json').then(showValues));
  if (state.view === 'trends') work.push(pollTrends());
  if (state.view === 'traffic') work.push(pollTraffic());
  Promise.all(work).then(function () { answered(true); }, function () { answered(false); })
    .then(function () { busy = false; });
}

function start() {
  Array.prototype.forEach.call(document.querySelectorAll('#tabs button'), function (b) {
    b.onclick = function () { showView(b.dataset.view); };
  });
  ['vDevice', 'vKind', 'vQuality', 'vText'].forEach(function (id) { $(id).oninput = filterObjects; });
  fillQualities();
  ['eFrom', 'eTo', 'eDevice', 'eKind', 'eText'].forEach(function (id) {
    $(id).oninput = function () { state.eventPage = 0; showEvents(); };
  });
  $('ePrev').onclick = function () { state.eventPage = Math.max(0, state.eventPage - 1); showEvents(); };
  $('eNext').onclick = function () { state.eventPage++; showEvents(); };
  $('eCsv').onclick = exportCsv;
  $('tChannel').onchange = function () {
    state.traffic = {channel: $('tChannel').value, after: 0, frozen: false, rows: []};
    $('tFreeze').textContent = 'Freeze';
    pollTraffic();
  };
  $('tFreeze').onclick = function () {
    state.traffic.frozen = !state.traffic.frozen;
    $('tFreeze').textContent = state.traffic.frozen ? 'Resume' : 'Freeze';
  };
  get('/objects.json').then(function (o) {
    state.objects = o;
    fillDevices($('vDevice'));
    fillDevices($('eDevice'));
    buildObjects();
    tick();
  }, function () { answered(false); });
  setInterval(tick, 1000);
}
start();
