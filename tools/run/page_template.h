// The run page's markup, style and script. The page is kPageHead, the shared
// style, kPageBody, the recorded run as <script id="run-data"
// type="application/json">, the shared scripts (page_shared.h) and
// kPageScript.
#pragma once

namespace animrun {

// Holds the fixed text of a browser page that replays a recorded animation run, split where the
// run's data and the shared parts are inserted. This first piece leaves the head element open,
// because kPageBody begins with more style and only then closes the head. The script runs as soon
// as it is parsed and looks elements up by id, so the markup, the JSON and the shared AnimSkeleton
// and AnimGraph must already precede it, and renaming an id means changing style, markup and
// script together. The title here stands only until the script replaces it with the run's own.
inline constexpr char kPageHead[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>animctrl-run</title>
)PAGE";

// After the shared style (page_shared.h): the page's own style, which may
// refine it, and the markup.
inline constexpr char kPageBody[] = R"PAGE(<style>
main { flex: 1; min-height: 0; display: grid; gap: 10px; padding: 0 16px;
  grid-template-columns: minmax(0, 1fr) minmax(0, 1fr) 280px; }
#stage { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; overflow: hidden;
  position: relative; display: flex; flex-direction: column; min-height: 0; }
#diagram { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; }
#panel { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 10px 12px;
  overflow: auto; min-height: 0; }
#params { width: 100%; border-collapse: collapse; }
#params td { padding: 1px 0; }
#params td:last-child { text-align: right; font-variant-numeric: tabular-nums; }
#events-now { list-style: none; margin: 0; padding: 0; }
#events-now li { padding: 1px 0; overflow-wrap: anywhere; }
.chip { display: inline-block; min-width: 9px; height: 9px; border-radius: 2px; margin-right: 6px; }
#controls { display: flex; align-items: center; gap: 8px; padding: 8px 16px 4px; flex-wrap: wrap; }
#slider { flex: 1; min-width: 120px; accent-color: var(--accent); }
#frame-box { font-variant-numeric: tabular-nums; min-width: 120px; text-align: right; color: var(--dim); }
#timeline-box { position: relative; margin: 4px 16px 12px; background: var(--panel);
  border: 1px solid var(--line); border-radius: 8px; padding: 6px 0; flex: 0 0 auto; }
#timeline { display: block; width: 100%; cursor: crosshair; }
#tip { position: absolute; pointer-events: none; background: #0d0f12ee; border: 1px solid var(--line);
  border-radius: 5px; padding: 4px 7px; font-size: 12px; white-space: pre; display: none; z-index: 2; }
@media (max-width: 1180px) {
  main { grid-template-columns: minmax(0, 1.2fr) minmax(0, 1fr); }
  #panel { display: none; }
}
/* Narrow screens: one column that scrolls; the controls and the timeline
   follow the skeleton, the diagram and the frame panel come last. */
@media (max-width: 760px) {
  body { height: auto; }
  main { display: contents; }
  header { order: 0; } #stage { order: 1; margin: 0 10px; } #controls { order: 2; padding: 8px 10px 4px; }
  #timeline-box { order: 3; margin: 4px 10px 10px; } #panel { order: 4; display: block; margin: 0 10px 10px; }
  #diagram { order: 5; margin: 0 10px 10px; height: 120vw; }
  #view { flex: none; height: 62vw; }
  #viewbar .hint { display: none; }
}
.empty { color: var(--dim); }
#selftest-result { order: 9; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0 16px; }
</style>
</head>
<body>
<header><h1 id="title">animctrl-run</h1><span id="subtitle"></span></header>
<main>
  <section id="stage">
    <svg id="view" viewBox="0 0 800 520" xmlns="http://www.w3.org/2000/svg" aria-label="skeleton"></svg>
    <div id="viewbar">
      <button data-view="front">Front</button>
      <button data-view="side">Side</button>
      <button data-view="three">3/4</button>
      <button data-view="top">Top</button>
      <label id="follow-box" hidden><input type="checkbox" id="follow" checked> ground follows root motion</label>
      <label><input type="checkbox" id="show-axes" checked> joint axes</label>
      <span class="hint">drag to rotate &middot; wheel to zoom &middot; double-click to reset</span>
    </div>
  </section>
  <section id="diagram"></section>
  <aside id="panel">
    <div class="row"><span class="k">Frame</span><span class="v" id="frame-label">0</span></div>
    <div class="row"><span class="k">Time</span><span class="v" id="time-label"></span></div>
    <div class="row"><span class="k">State</span><span class="v" id="state-label"></span></div>
    <div id="inner"></div>
    <div class="row"><span class="k">Level of detail</span><span class="v" id="lod-label"></span></div>
    <div class="row"><span class="k">Nodes evaluated</span><span class="v" id="active-label"></span></div>
    <h2>Parameters</h2>
    <table id="params"></table>
    <h2>Events this frame</h2>
    <ul id="events-now"></ul>
  </aside>
</main>
<section id="controls">
  <button id="play" title="Play or pause (space)">&#9654; Play</button>
  <button id="back" title="Previous frame (left arrow)">&#9664;</button>
  <button id="fwd" title="Next frame (right arrow)">&#9654;</button>
  <input type="range" id="slider" min="0" max="0" value="0" step="1" aria-label="frame">
  <span id="frame-box"></span>
  <select id="speed" title="Playback speed">
    <option value="0.1">0.1&times;</option><option value="0.25">0.25&times;</option>
    <option value="0.5">0.5&times;</option><option value="1" selected>1&times;</option>
    <option value="2">2&times;</option><option value="4">4&times;</option>
  </select>
  <label><input type="checkbox" id="loop" checked> loop</label>
</section>
<section id="timeline-box"><canvas id="timeline" height="100"></canvas><div id="tip"></div></section>
<pre id="selftest-result" hidden></pre>
)PAGE";

// The error listener comes before the JSON parse, so a failure there still shows in the result
// box. Tables indexed by frame are built once; show() clamps the frame and redraws skeleton,
// panel, timeline and diagram from them. drawBase() must run before show() and again on resize: it
// sets the width frameX() uses and paints the rows that drawTimeline() copies beneath the cursor.
// tick() carries leftover time: with a dt of 10 ms, 25 ms at normal speed advances two frames and
// keeps 5 ms, and looping from frame 8 of 10 wraps to 0. Frame 0 is labelled one dt, not zero.
inline constexpr char kPageScript[] = R"PAGE(<script>
(function () {
'use strict';
var resultBox = document.getElementById('selftest-result');
var selftest = /[?&]selftest=1\b/.test(location.search);
window.addEventListener('error', function (e) {
  resultBox.setAttribute('data-status', 'fail');
  resultBox.textContent = 'FAIL script error: ' + (e.message || e);
  resultBox.hidden = false;
});

var D = JSON.parse(document.getElementById('run-data').textContent);
var N = Math.max(0, D.frames | 0);
var B = D.bones.length;
var $ = function (id) { return document.getElementById(id); };

// ---- Derived data --------------------------------------------------------
var KIND_COLORS = {
  sm_transition: '#c792ea', clip_start: '#7ee787', clip_end: '#f2cc60', clip_tag: '#6cb6ff',
  clip_records: '#ffa657', clip_u16: '#a5d6ff', clip_u32: '#79c0ff', clip_text: '#ff9bce',
  transition_finished: '#56d4dd', other: '#8b949e'
};
var STATE_COLORS = ['#3d6fb6', '#b65d3d', '#3da37a', '#9b59b6', '#c0a23d', '#3d9bb6', '#b63d6f',
  '#6f8f3d'];
var PARAM_COLORS = ['#6cb6ff', '#ffa657', '#7ee787', '#ff9bce', '#f2cc60', '#c792ea', '#56d4dd'];

function stateName(id) {
  var n = D.stateNames[String(id)];
  return id === 0 ? '(none)' : (n ? n + ' (' + id + ')' : String(id));
}
function stateColor(id) {
  var ids = Object.keys(D.stateNames).map(Number).sort(function (a, b) { return a - b; });
  var i = ids.indexOf(id);
  return i < 0 ? '#444' : STATE_COLORS[i % STATE_COLORS.length];
}
var stateAt = new Array(N);
D.states.forEach(function (s) { for (var f = s[0]; f <= s[1] && f < N; f++) stateAt[f] = s[2]; });

var eventsAt = [];
for (var i = 0; i < N; i++) eventsAt.push([]);
D.events.forEach(function (e) { if (e.f >= 0 && e.f < N) eventsAt[e.f].push(e); });

// Inner states of each embedded state machine, from its switch events:
// segments [first frame, last frame, name].
var machines = [];
(function () {
  var byNode = {};
  D.events.forEach(function (e) {
    if (e.t !== 3) return;
    var m = byNode[e.n];
    if (!m) {
      m = byNode[e.n] = { node: e.n, name: e.nn ? e.nn + ' (' + e.n + ')' : 'machine ' + e.n,
        segs: [[0, e.f - 1, e.a || '?']] };
      machines.push(m);
    }
    m.segs[m.segs.length - 1][1] = e.f - 1;
    m.segs.push([e.f, N - 1, e.b || '?']);
  });
  machines.forEach(function (m) { m.segs = m.segs.filter(function (s) { return s[1] >= s[0]; }); });
})();
function innerAt(m, f) {
  for (var k = 0; k < m.segs.length; k++) if (f >= m.segs[k][0] && f <= m.segs[k][1]) return m.segs[k][2];
  return '';
}

var kinds = [];
D.events.forEach(function (e) { if (kinds.indexOf(e.k) < 0) kinds.push(e.k); });
var KIND_ORDER = ['sm_transition', 'transition_finished', 'clip_start', 'clip_end', 'clip_tag',
  'clip_text', 'clip_u16', 'clip_u32', 'clip_records', 'other'];
kinds.sort(function (a, b) { return KIND_ORDER.indexOf(a) - KIND_ORDER.indexOf(b); });

var paramOffsets = [];
(function () {
  var o = 0;
  D.params.widths.forEach(function (w) { paramOffsets.push(o); o += w; });
})();

var hasRoot = D.rootMotion.length === N * 3 && N > 0;
function rootAt(f) {
  return hasRoot ? [D.rootMotion[3 * f], D.rootMotion[3 * f + 1], D.rootMotion[3 * f + 2]] : [0, 0, 0];
}

// Bounds of the skeleton over the whole run (model space).
var lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
D.positions.forEach(function (row) {
  for (var k = 0; k + 2 < row.length; k += 3) {
    for (var c = 0; c < 3; c++) {
      var v = row[k + c];
      if (v === null || !isFinite(v)) continue;
      if (v < lo[c]) lo[c] = v;
      if (v > hi[c]) hi[c] = v;
    }
  }
});

// ---- View ------------------------------------------------------------------
var frame = 0;
var skeleton = AnimSkeleton($('view'), D.bones, { lo: lo, hi: hi });
var boneEls = skeleton.boneEls;
var rotations = D.rotations || [];

function drawSkeleton(f) {
  var ground = hasRoot && $('follow').checked ? [rootAt(f)[0], rootAt(f)[2]] : null;
  skeleton.axes = $('show-axes').checked;
  skeleton.draw(D.positions[f] || [], D.valid[f] || '', rotations[f] || null, ground,
    stateName(stateAt[f] || 0));
}

// ---- Graph diagram, driven by the recorded views ------------------------------
var graphView = D.graph ? AnimGraph($('diagram'), D.graph, D.params.names) : null;
if (!graphView) $('diagram').innerHTML = '<span class="empty">no graph recorded</span>';
// The state a cross-fade running at frame f comes from: the state before
// the last switch at or before f.
function fadeFrom(f) {
  for (var k = 0; k < D.states.length; k++) {
    var s = D.states[k];
    if (f >= s[0] && f <= s[1]) return k > 0 ? D.states[k - 1][2] : 0;
  }
  return 0;
}
function drawDiagram(f) {
  var v = (D.views || [])[f];
  if (graphView && v) graphView.update(v, v.x ? fadeFrom(f) : 0);
}

function num(v) {
  if (v === null || v === undefined) return '\u2013';
  return Number.isInteger(v) ? String(v) : v.toFixed(3);
}

function drawPanel(f) {
  $('frame-label').textContent = String(f);
  $('frame-box').textContent = 'frame ' + f + ' / ' + Math.max(0, N - 1);
  $('time-label').textContent = ((f + 1) * D.dt / 1000).toFixed(3) + ' s';
  $('state-label').textContent = stateName(stateAt[f] || 0);
  $('lod-label').textContent = D.lod[f] !== undefined ? String(D.lod[f]) : '\u2013';
  $('active-label').textContent = D.active[f] !== undefined ? String(D.active[f]) : '\u2013';
  var inner = $('inner');
  inner.textContent = '';
  machines.forEach(function (m) {
    var row = document.createElement('div');
    row.className = 'row';
    row.innerHTML = '<span class="k"></span><span class="v"></span>';
    row.firstChild.textContent = m.name;
    row.lastChild.textContent = innerAt(m, f);
    inner.appendChild(row);
  });
  var table = $('params');
  table.textContent = '';
  var values = D.params.values[f] || [];
  D.params.names.forEach(function (name, i) {
    var tr = document.createElement('tr');
    var a = document.createElement('td'), b = document.createElement('td');
    a.textContent = name;
    var w = D.params.widths[i], o = paramOffsets[i];
    var parts = [];
    for (var k = 0; k < w; k++) parts.push(num(values[o + k]));
    b.textContent = w > 1 ? '(' + parts.join(', ') + ')' : parts[0];
    tr.appendChild(a); tr.appendChild(b);
    table.appendChild(tr);
  });
  if (!D.params.names.length) table.innerHTML = '<tr><td class="empty">none</td></tr>';
  var list = $('events-now');
  list.textContent = '';
  eventsAt[f].forEach(function (e) {
    var li = document.createElement('li');
    var chip = document.createElement('span');
    chip.className = 'chip';
    chip.style.background = KIND_COLORS[e.k] || KIND_COLORS.other;
    li.appendChild(chip);
    li.appendChild(document.createTextNode(e.k + ': ' + e.l));
    list.appendChild(li);
  });
  if (!eventsAt[f].length) list.innerHTML = '<li class="empty">none</li>';
}

// ---- Timeline ----------------------------------------------------------------
var tl = $('timeline'), tctx = tl.getContext('2d');
var base = document.createElement('canvas');
var GUTTER = 132, rows = [], tlWidth = 0, tlHeight = 0;

function frameX(f) { return GUTTER + (f + 0.5) * (tlWidth - GUTTER - 10) / Math.max(1, N); }
function xFrame(x) {
  var f = Math.floor((x - GUTTER) * Math.max(1, N) / Math.max(1, tlWidth - GUTTER - 10));
  return Math.max(0, Math.min(N - 1, f));
}

function layoutRows() {
  rows = [{ kind: 'state', label: 'state', h: 24 }];
  machines.forEach(function (m) { rows.push({ kind: 'machine', label: m.name, h: 20, m: m }); });
  var lods = D.lod.some(function (l) { return l !== D.lod[0]; });
  if (lods) rows.push({ kind: 'lod', label: 'level of detail', h: 14 });
  kinds.forEach(function (k) { rows.push({ kind: 'events', label: k.replace('_', ' '), h: 15, k: k }); });
  var scalars = [];
  D.params.names.forEach(function (n, i) { if (D.params.widths[i] === 1) scalars.push(i); });
  if (scalars.length && N > 0) rows.push({ kind: 'params', label: 'parameters', h: 26 + 16 * scalars.length, p: scalars });
  // On a window of whole-page layout the timeline takes at most about a
  // third of its height: rows shrink (down to 60 %) before the page would
  // push the timeline below the window.
  // The parameter curves keep their height (their labels sit at fixed places).
  var natural = 6, fixed = 0;
  rows.forEach(function (r) { natural += r.h + 4; if (r.kind === 'params') fixed += r.h; });
  var k = 1;
  if (window.innerWidth > 760 && natural > fixed) {
    k = Math.max(0.6, Math.min(1, (0.34 * window.innerHeight - fixed) / (natural - fixed)));
  }
  var y = 4;
  rows.forEach(function (r) {
    if (r.kind !== 'params') r.h = Math.round(r.h * k);
    r.y = y; y += r.h + 4;
  });
  tlHeight = y + 2;
}

function drawBase() {
  var dpr = window.devicePixelRatio || 1;
  tlWidth = Math.max(300, tl.clientWidth || tl.parentNode.clientWidth || 800);
  layoutRows();
  base.width = tl.width = Math.round(tlWidth * dpr);
  base.height = tl.height = Math.round(tlHeight * dpr);
  tl.style.height = tlHeight + 'px';
  var c = base.getContext('2d');
  c.setTransform(dpr, 0, 0, dpr, 0, 0);
  c.fillStyle = '#1c2027';
  c.fillRect(0, 0, tlWidth, tlHeight);
  c.font = '12px system-ui, sans-serif';
  c.textBaseline = 'middle';
  var seg = function (r, a, b, color, text) {
    var x0 = frameX(a) - 0.5 * (tlWidth - GUTTER - 10) / Math.max(1, N);
    var x1 = frameX(b) + 0.5 * (tlWidth - GUTTER - 10) / Math.max(1, N);
    c.fillStyle = color;
    c.fillRect(x0, r.y, Math.max(1, x1 - x0), r.h);
    if (text && x1 - x0 > 30) {
      c.save();
      c.beginPath(); c.rect(x0, r.y, x1 - x0, r.h); c.clip();
      c.fillStyle = '#fff';
      c.fillText(text, x0 + 5, r.y + r.h / 2);
      c.restore();
    }
    return x0;
  };
  rows.forEach(function (r) {
    c.fillStyle = '#8a93a0';
    c.fillText(r.label, 8, r.y + Math.min(r.h, 20) / 2);
    c.fillStyle = '#232831';
    c.fillRect(GUTTER, r.y, tlWidth - GUTTER - 10, r.h);
    if (r.kind === 'state') {
      D.states.forEach(function (s, k) {
        var x0 = seg(r, s[0], s[1], stateColor(s[2]), D.stateNames[String(s[2])] || String(s[2]));
        if (k > 0) { c.fillStyle = '#fff'; c.fillRect(x0 - 1, r.y - 2, 2, r.h + 4); }
      });
    } else if (r.kind === 'machine') {
      r.m.segs.forEach(function (s, k) {
        var x0 = seg(r, s[0], s[1], k % 2 ? '#5b4a7a' : '#4a3d66', s[2]);
        if (k > 0) { c.fillStyle = '#c792ea'; c.fillRect(x0 - 1, r.y - 1, 2, r.h + 2); }
      });
    } else if (r.kind === 'lod') {
      var maxLod = Math.max.apply(null, D.lod.concat([1]));
      for (var f = 0; f < N; f++) {
        var l = D.lod[f];
        c.fillStyle = 'rgba(108,182,255,' + (0.15 + 0.6 * l / maxLod) + ')';
        var hh = r.h * (0.3 + 0.7 * l / maxLod);
        c.fillRect(frameX(f) - 0.5 * (tlWidth - GUTTER - 10) / N, r.y + r.h - hh, Math.max(1, (tlWidth - GUTTER - 10) / N), hh);
      }
    } else if (r.kind === 'events') {
      c.fillStyle = KIND_COLORS[r.k] || KIND_COLORS.other;
      D.events.forEach(function (e) {
        if (e.k === r.k) c.fillRect(Math.round(frameX(e.f)) - 1, r.y + 2, 2, r.h - 4);
      });
    } else if (r.kind === 'params') {
      var top = r.y + 6, h = r.h - 12;
      r.p.forEach(function (i, n) {
        var o = paramOffsets[i], mn = Infinity, mx = -Infinity;
        D.params.values.forEach(function (v) {
          if (v[o] !== null) { mn = Math.min(mn, v[o]); mx = Math.max(mx, v[o]); }
        });
        var color = PARAM_COLORS[n % PARAM_COLORS.length];
        c.fillStyle = color;
        c.fillText(D.params.names[i] + ' ' + num(mn) + '\u2026' + num(mx), 8, r.y + 30 + 16 * n);
        if (!isFinite(mn)) return;
        var span = mx - mn || 1;
        c.strokeStyle = color; c.lineWidth = 1.5;
        c.beginPath();
        D.params.values.forEach(function (v, f) {
          var y = top + h - ((v[o] === null ? mn : v[o]) - mn) / span * h;
          if (f === 0) c.moveTo(frameX(f), y); else c.lineTo(frameX(f), y);
        });
        c.stroke();
      });
    }
  });
}

function drawTimeline(f) {
  var dpr = window.devicePixelRatio || 1;
  tctx.setTransform(1, 0, 0, 1, 0, 0);
  tctx.drawImage(base, 0, 0);
  tctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  if (N > 0) {
    var x = frameX(f);
    tctx.fillStyle = '#ffffff';
    tctx.fillRect(x - 0.75, 0, 1.5, tlHeight);
  }
}

// ---- Frame display and playback ---------------------------------------------
var slider = $('slider');
slider.max = String(Math.max(0, N - 1));

function show(f) {
  if (N === 0) return;
  frame = Math.max(0, Math.min(N - 1, f | 0));
  if (String(frame) !== slider.value) slider.value = String(frame);
  drawSkeleton(frame);
  drawPanel(frame);
  drawTimeline(frame);
  drawDiagram(frame);
}

var playing = false, lastTs = null, carry = 0;
function setPlaying(on) {
  playing = on && N > 1;
  $('play').innerHTML = playing ? '&#10074;&#10074; Pause' : '&#9654; Play';
  lastTs = null; carry = 0;
  if (playing) requestAnimationFrame(tick);
}
function tick(ts) {
  if (!playing) return;
  if (lastTs !== null) {
    carry += (ts - lastTs) * Number($('speed').value);
    var adv = Math.floor(carry / D.dt);
    if (adv > 0) {
      carry -= adv * D.dt;
      var f = frame + adv;
      if (f >= N) {
        if ($('loop').checked) { f = f % N; } else { f = N - 1; setPlaying(false); }
      }
      show(f);
    }
  }
  lastTs = ts;
  requestAnimationFrame(tick);
}

slider.addEventListener('input', function () { show(Number(slider.value)); });
$('play').addEventListener('click', function () { setPlaying(!playing); });
$('back').addEventListener('click', function () { setPlaying(false); show(frame - 1); });
$('fwd').addEventListener('click', function () { setPlaying(false); show(frame + 1); });
document.addEventListener('keydown', function (e) {
  if (e.target && e.target.tagName === 'SELECT') return;
  if (e.key === ' ') { setPlaying(!playing); e.preventDefault(); }
  else if (e.key === 'ArrowLeft') { setPlaying(false); show(frame - 1); e.preventDefault(); }
  else if (e.key === 'ArrowRight') { setPlaying(false); show(frame + 1); e.preventDefault(); }
  else if (e.key === 'Home') { show(0); } else if (e.key === 'End') { show(N - 1); }
});

if (hasRoot) $('follow-box').hidden = false;
$('follow').addEventListener('change', function () { drawSkeleton(frame); });
$('show-axes').addEventListener('change', function () { drawSkeleton(frame); });

var tip = $('tip'), scrubbing = false;
function seekFromEvent(e) {
  var r = tl.getBoundingClientRect();
  var x = e.clientX - r.left;
  if (x >= GUTTER) { setPlaying(false); show(xFrame(x)); }
}
tl.addEventListener('pointerdown', function (e) { scrubbing = true; seekFromEvent(e); });
window.addEventListener('pointerup', function () { scrubbing = false; });
tl.addEventListener('pointermove', function (e) {
  if (scrubbing) seekFromEvent(e);
  var r = tl.getBoundingClientRect();
  var x = e.clientX - r.left, y = e.clientY - r.top;
  if (x < GUTTER || N === 0) { tip.style.display = 'none'; return; }
  var f = xFrame(x);
  var lines = ['frame ' + f + '  ' + ((f + 1) * D.dt / 1000).toFixed(3) + ' s', stateName(stateAt[f] || 0)];
  var near = [];
  for (var k = Math.max(0, f - 1); k <= Math.min(N - 1, f + 1); k++) near = near.concat(eventsAt[k]);
  near.slice(0, 8).forEach(function (ev) { lines.push(ev.k + ': ' + ev.l + ' (frame ' + ev.f + ')'); });
  if (near.length > 8) lines.push('\u2026 ' + (near.length - 8) + ' more');
  tip.textContent = lines.join('\n');
  tip.style.display = 'block';
  var left = x + 14;
  if (left + tip.offsetWidth > r.width) left = x - tip.offsetWidth - 10;
  tip.style.left = Math.max(0, left) + 'px';
  tip.style.top = (y + 12) + 'px';
});
tl.addEventListener('pointerleave', function () { tip.style.display = 'none'; });
window.addEventListener('resize', function () { drawBase(); drawTimeline(frame); });

// ---- Start -------------------------------------------------------------------
$('title').textContent = D.title;
document.title = D.title + ' \u2013 animctrl-run';
$('subtitle').textContent = N + ' frames of ' + Number(D.dt).toFixed(3) + ' ms' +
  (D.script ? ' \u00b7 script ' + D.script : '') + ' \u00b7 ' + B + ' bones \u00b7 ' + D.events.length + ' events';
// ?frame=N and ?view=front|side|three|top open the page there.
var startFrame = /[?&]frame=(\d+)/.exec(location.search);
var startView = /[?&]view=(front|side|three|top)\b/.exec(location.search);
skeleton.setView(startView ? startView[1] : 'three');
drawBase();
show(startFrame ? Number(startFrame[1]) : 0);
// ?play=1 starts playing.
if (/[?&]play=1\b/.test(location.search)) setPlaying(true);

// ---- Self-test (?selftest=1): did the page draw the run, and does the slider
// move it? The verdict goes into #selftest-result for a headless browser.
function runSelftest() {
  var notes = [], ok = true;
  var fail = function (m) { ok = false; notes.push(m); };
  var coords = function () {
    return boneEls.map(function (l) {
      return [l.getAttribute('x1'), l.getAttribute('y1'), l.getAttribute('x2'), l.getAttribute('y2')].join(',');
    }).join(';');
  };
  var drawn = document.querySelectorAll('#bones line.bone').length;
  if (drawn !== B) fail('drew ' + drawn + ' bones for a skeleton of ' + B);
  if (B === 0) fail('the skeleton has no bones');
  if (N === 0) fail('the run has no frames');
  if (ok) {
    show(0);
    var before = coords();
    if (/NaN|undefined|Infinity/.test(before)) fail('bone coordinates are not numbers');
    var ys = [];
    boneEls.forEach(function (l) { ys.push(Number(l.getAttribute('y2'))); });
    var extent = Math.max.apply(null, ys) - Math.min.apply(null, ys);
    if (!(extent > 20)) fail('the skeleton is ' + extent.toFixed(1) + ' px tall');
    var target = Math.max(1, Math.floor(N / 2));
    if (N > 1) {
      slider.value = String(target);
      slider.dispatchEvent(new Event('input'));
      if ($('frame-label').textContent !== String(target)) {
        fail('after moving the slider to ' + target + ' the page shows frame ' + $('frame-label').textContent);
      }
      var moved = JSON.stringify(D.positions[0]) !== JSON.stringify(D.positions[target]);
      if (moved && coords() === before) fail('the bones did not move between frame 0 and ' + target);
      notes.push('slider to frame ' + target + (moved ? ', bones moved' : ', same pose'));
    } else {
      notes.push('one frame: slider not moved');
    }
    if (graphView && D.views && D.views[target]) {
      var drawnStates = document.querySelectorAll('#diagram .dg-state').length;
      if (drawnStates !== D.graph.states.length) {
        fail('the diagram drew ' + drawnStates + ' states of ' + D.graph.states.length);
      }
      var litNodes = [];
      document.querySelectorAll('#diagram .dg-node.active').forEach(function (g) {
        litNodes.push(Number(g.getAttribute('data-node')));
      });
      var want = D.views[target].a.filter(function (id, i, a) { return a.indexOf(id) === i; });
      litNodes.sort(function (a, b) { return a - b; });
      want.sort(function (a, b) { return a - b; });
      if (litNodes.join() !== want.join()) {
        fail('at frame ' + target + ' the diagram highlights ' + litNodes.join() + ', the run evaluated ' + want.join());
      }
      notes.push(litNodes.length + ' nodes highlighted');
    }
    // ?layout=1: the controls and the timeline are inside the window, which
    // the page fills without scrolling sideways.
    if (/[?&]layout=1\b/.test(location.search)) {
      var h = window.innerHeight, w = window.innerWidth;
      if (w > 760) {
        ['play', 'slider', 'timeline-box'].forEach(function (id) {
          var r = $(id).getBoundingClientRect();
          if (r.bottom > h + 1 || r.width === 0) fail('#' + id + ' ends at ' + r.bottom.toFixed(0) + ' px, below the ' + w + 'x' + h + ' window');
        });
        var vr = $('view').getBoundingClientRect();
        if (h >= 500 && vr.height < 150) fail('the skeleton view is only ' + vr.height.toFixed(0) + ' px tall');
      }
      if (document.documentElement.scrollWidth > w + 1) fail('the page scrolls sideways at ' + w + ' px');
      notes.push('layout ' + w + 'x' + h);
    }
    var px = tctx.getImageData(0, 0, tl.width, tl.height).data, lit = 0;
    for (var k = 0; k < px.length; k += 4) if (px[k] > 60 || px[k + 1] > 60 || px[k + 2] > 70) lit++;
    if (lit < 50) fail('the timeline looks blank');
  }
  resultBox.setAttribute('data-status', ok ? 'pass' : 'fail');
  resultBox.setAttribute('data-bones', String(drawn));
  resultBox.setAttribute('data-frames', String(N));
  resultBox.textContent = (ok ? 'PASS' : 'FAIL') + ' bones=' + drawn + ' frames=' + N + ' ' + notes.join('; ');
  resultBox.hidden = false;
}
if (selftest) runSelftest();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace animrun
