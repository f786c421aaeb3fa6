// The live page's markup, style and script. The page is kLivePageHead, the
// shared style, kLivePageBody, the data (<script id="live-data">), the
// WebAssembly module's script, the shared scripts (page_shared.h) and
// kLivePageScript.
#pragma once

namespace animrun {

// Ends inside the open head element, so the shared style and the start of kLivePageBody have to
// follow it. The policy denies everything by default, then admits inline scripts and styles and
// data: URLs, plus the evaluation permissions needed to compile WebAssembly. For this reason
// clips, module and scripts are all embedded: a fetch or an outside image added later would be
// blocked, and the script's `loads()` would list it and make the self-test fail.
inline constexpr char kLivePageHead[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data:; style-src 'unsafe-inline'; img-src data:; connect-src data:">
<title>animctrl-run live</title>
)PAGE";

// After the shared style (page_shared.h): the page's own style, which may
// refine it, and the markup.
inline constexpr char kLivePageBody[] = R"PAGE(<style>
#status.bad { color: #ff6b6b; }
#controls { display: flex; align-items: center; gap: 8px; padding: 4px 14px 8px; flex-wrap: wrap; }
#readout { color: var(--dim); font-variant-numeric: tabular-nums; margin-left: auto; }
main { flex: 1; min-height: 0; display: grid; gap: 10px; padding: 0 14px 14px;
  grid-template-columns: minmax(0, 1fr) minmax(0, 1fr) 290px; }
.box { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; min-height: 0; }
#stage { display: flex; flex-direction: column; overflow: hidden; }
#panel { padding: 8px 12px; overflow: auto; }
.param { margin: 4px 0 8px; }
.param label { display: flex; justify-content: space-between; color: var(--dim); }
.param .inputs { display: flex; gap: 6px; align-items: center; }
.param input[type=range] { flex: 1; min-width: 0; accent-color: var(--accent); }
.param input[type=number] { width: 76px; background: #262c35; color: var(--text); border: 1px solid #39414d;
  border-radius: 5px; padding: 2px 4px; font: inherit; }
.param .vec input[type=number] { width: 64px; }
#messages { display: flex; flex-wrap: wrap; gap: 6px; }
#events { list-style: none; margin: 0; padding: 0; font-size: 12px; }
#events li { padding: 1px 0; overflow-wrap: anywhere; }
#events li .f { color: var(--dim); margin-right: 6px; font-variant-numeric: tabular-nums; }
@media (max-width: 1180px) {
  main { grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); grid-template-rows: minmax(0, 1fr) auto; }
  #panel { grid-column: 1 / span 2; max-height: 30vh; }
}
@media (max-width: 760px) {
  body { height: auto; }
  main { display: flex; flex-direction: column; }
  #view { height: 62vw; flex: none; }
  #diagram { height: 130vw; }
  #panel { max-height: none; }
  #viewbar .hint { display: none; }
}
</style>
</head>
<body>
<header><h1 id="title">animctrl-run live</h1><span id="subtitle"></span><span id="status">loading the module&hellip;</span></header>
<section id="controls">
  <button id="play" title="Play or pause (space)">&#9654; Play</button>
  <button id="step" title="One update (right arrow)">Step</button>
  <select id="speed" title="Playback speed">
    <option value="0.1">0.1&times;</option><option value="0.25">0.25&times;</option>
    <option value="0.5">0.5&times;</option><option value="1" selected>1&times;</option>
    <option value="2">2&times;</option><option value="4">4&times;</option>
  </select>
  <label>level of detail <select id="lod" title="Level of detail"></select></label>
  <button id="reset" title="A new controller: parameters, messages and clocks start over">Reset</button>
  <span id="readout"></span>
</section>
<main>
  <section id="stage" class="box">
    <svg id="view" viewBox="0 0 800 520" xmlns="http://www.w3.org/2000/svg" aria-label="skeleton"></svg>
    <div id="viewbar">
      <button data-view="front">Front</button>
      <button data-view="side">Side</button>
      <button data-view="three">3/4</button>
      <button data-view="top">Top</button>
      <label><input type="checkbox" id="show-axes" checked> joint axes</label>
      <span class="hint">drag to rotate &middot; wheel to zoom</span>
    </div>
  </section>
  <section id="diagram" class="box"></section>
  <aside id="panel" class="box">
    <div class="row"><span class="k">State</span><span class="v" id="state-label"></span></div>
    <div id="inner"></div>
    <div class="row"><span class="k">Nodes evaluated</span><span class="v" id="active-label"></span></div>
    <h2>Parameters</h2>
    <div id="params"></div>
    <h2>Messages</h2>
    <div id="messages"></div>
    <h2>Events</h2>
    <ul id="events"></ul>
  </aside>
</main>
<pre id="selftest-result" hidden></pre>
)PAGE";

// `start` writes the files into the module before `_live_create`, then builds the controls and
// makes one update, whose pose frames the view. `update` advances and records a frame; `render`
// draws it and needs `skeleton` and `graphView`, so it comes later. Poses are read from HEAPF32,
// byte addresses shifted right by 2: 7 floats per bone in model space (position, rotation), 9 in
// local space, the last a validity flag. Bone 2's model position thus starts 14 floats in. The
// heap is looked up anew for each read, since memory growth can replace the view. Tests use the
// page's own controls.
inline constexpr char kLivePageScript[] = R"PAGE(<script>
(function () {
'use strict';
var $ = function (id) { return document.getElementById(id); };
var resultBox = $('selftest-result');
function fail(text) {
  resultBox.setAttribute('data-status', 'fail');
  resultBox.textContent = 'FAIL ' + text;
  resultBox.hidden = false;
  $('status').textContent = text;
  $('status').className = 'bad';
}
window.addEventListener('error', function (e) { fail('script error: ' + (e.message || e)); });
// The page loads nothing: the policy above forbids it, and what it blocked
// is counted here for the tests.
var blocked = [];
document.addEventListener('securitypolicyviolation', function (e) { blocked.push(e.blockedURI || e.violatedDirective); });
function loads() {
  var urls = blocked.slice();
  performance.getEntriesByType('resource').forEach(function (r) { urls.push(r.name); });
  return urls;
}

var D = JSON.parse($('live-data').textContent);
var G = D.graph || { params: [], messages: [], states: [], transitions: [] };
var B = D.bones.length;
var query = location.search;
$('title').textContent = D.title;
document.title = D.title + ' \u2013 animctrl-run live';
$('subtitle').textContent = B + ' bones \u00b7 ' + G.states.length + ' states \u00b7 ' +
  Object.keys(D.files).length + ' files embedded';

function decode64(s) {
  var bin = atob(s), out = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

var M = null, heap = null;
var live = { frames: 0, frame: null, events: [], ready: null };
window.animctrlLive = live;

function withBytes(bytes, fn) {
  var p = M._malloc(Math.max(1, bytes.length));
  M.HEAPU8.set(bytes, p);
  try { return fn(p, bytes.length); } finally { M._free(p); }
}
function withString(s, fn) {
  var n = M.lengthBytesUTF8(s) + 1, p = M._malloc(n);
  M.stringToUTF8(s, p, n);
  try { return fn(p); } finally { M._free(p); }
}

// ---- Skeleton ------------------------------------------------------------------
var skeleton = null;
function modelRows() {
  var pos = new Array(3 * B), rot = new Array(4 * B);
  var m = M._live_model_pose() >> 2, F = M.HEAPF32;
  for (var b = 0; b < B; b++) {
    pos[3 * b] = F[m + 7 * b]; pos[3 * b + 1] = F[m + 7 * b + 1]; pos[3 * b + 2] = F[m + 7 * b + 2];
    for (var k = 0; k < 4; k++) rot[4 * b + k] = F[m + 7 * b + 3 + k];
  }
  var valid = '', l = M._live_local_pose() >> 2;
  for (b = 0; b < B; b++) valid += F[l + 9 * b + 8] ? '1' : '0';
  return { pos: pos, rot: rot, valid: valid };
}

// ---- Controls -----------------------------------------------------------------
var paramInputs = [];  // per parameter: the inputs showing its value
function setParam(i, value) {
  var p = G.params[i];
  if (!M || !p) return;
  if (p.type === 'int') M._live_set_int(i, Math.round(Number(value)) | 0);
  else if (p.type === 'float') M._live_set_float(i, Number(value));
  else M._live_set_vec(i, p.type === 'vec3' ? 3 : 4, value[0], value[1], value[2], value[3] || 0);
}
function buildParams() {
  var box = $('params');
  box.textContent = '';
  if (!G.params.length) box.innerHTML = '<span class="empty">none</span>';
  G.params.forEach(function (p, i) {
    var wrap = document.createElement('div');
    wrap.className = 'param';
    wrap.setAttribute('data-param', p.name);
    var lab = document.createElement('label');
    lab.innerHTML = '<span></span><span></span>';
    lab.firstChild.textContent = p.name;
    lab.lastChild.textContent = p.type + (p.min !== undefined ? ' ' + p.min + ' \u2026 ' + p.max : '');
    wrap.appendChild(lab);
    var row = document.createElement('div');
    row.className = 'inputs' + (p.type === 'vec3' || p.type === 'vec4' ? ' vec' : '');
    wrap.appendChild(row);
    var inputs = [];
    var mk = function (type, attrs) {
      var e = document.createElement('input');
      e.type = type;
      for (var k in attrs) e.setAttribute(k, attrs[k]);
      row.appendChild(e);
      inputs.push(e);
      return e;
    };
    if (p.type === 'float') {
      var step = (p.max - p.min) / 200 || 0.01;
      var r = mk('range', { min: p.min, max: p.max, step: step, value: p.value, 'aria-label': p.name });
      var n = mk('number', { step: step, value: p.value, 'aria-label': p.name + ' value' });
      r.addEventListener('input', function () { n.value = r.value; setParam(i, r.value); });
      n.addEventListener('input', function () { r.value = n.value; setParam(i, n.value); });
    } else if (p.type === 'int') {
      var minus = document.createElement('button');
      minus.textContent = '\u2212';
      row.appendChild(minus);
      var v = mk('number', { step: 1, value: p.value, 'aria-label': p.name });
      var plus = document.createElement('button');
      plus.textContent = '+';
      row.appendChild(plus);
      v.addEventListener('input', function () { setParam(i, v.value); });
      minus.addEventListener('click', function () { v.value = Number(v.value) - 1; v.dispatchEvent(new Event('input')); });
      plus.addEventListener('click', function () { v.value = Number(v.value) + 1; v.dispatchEvent(new Event('input')); });
    } else {
      var width = p.type === 'vec3' ? 3 : 4;
      for (var k = 0; k < width; k++) {
        mk('number', { step: 0.1, value: (p.value || [])[k] || 0, 'aria-label': p.name + ' ' + 'xyzw'[k] });
      }
      inputs.forEach(function (e) {
        e.addEventListener('input', function () { setParam(i, inputs.map(function (x) { return Number(x.value); })); });
      });
    }
    paramInputs.push(inputs);
    box.appendChild(wrap);
  });
  var msg = $('messages');
  msg.textContent = '';
  if (!G.messages.length) msg.innerHTML = '<span class="empty">no condition tests a message</span>';
  G.messages.forEach(function (name) {
    var b = document.createElement('button');
    b.textContent = name || '(empty name)';
    b.setAttribute('data-message', name);
    b.title = 'PostMessage("' + name + '")';
    b.addEventListener('click', function () { withString(name, function (p) { M._live_post(p); }); });
    msg.appendChild(b);
  });
}
function resetControls() {
  G.params.forEach(function (p, i) {
    var inputs = paramInputs[i];
    if (p.type === 'float' || p.type === 'int') inputs.forEach(function (e) { e.value = p.value; });
    else inputs.forEach(function (e, k) { e.value = (p.value || [])[k] || 0; });
  });
  $('lod').value = '0';
}

// ---- Frames --------------------------------------------------------------------
var graphView = null, prevState = 0, fadeFrom = 0, eventLog = [];
function nodeName(id) {
  for (var s = 0; s < G.states.length; s++) {
    var st = G.states[s];
    if (live.frame && live.frame.view && st.id !== live.frame.view.s) continue;
    for (var k = 0; k < st.nodes.length; k++) if (st.nodes[k].id === id) return st.nodes[k].name;
  }
  return String(id);
}
function eventText(e) {
  var t = e.kind;
  if (e.name) t += ' ' + e.name;
  if (e.clip) t += ' ' + e.clip;
  if (e.from_name !== undefined) t += ' ' + e.from_name + ' \u2192 ' + e.to_name;
  if (e.state_name) t += ' ' + e.state_name;
  return t;
}
function render() {
  var f = live.frame;
  if (!f) return;
  var rows = modelRows();
  skeleton.axes = $('show-axes').checked;
  skeleton.draw(rows.pos, rows.valid, rows.rot, null, f.state ? f.state.name : '(no state)');
  graphView.update(f.view, fadeFrom);
  $('state-label').textContent = f.state ? f.state.name + ' (' + f.state.id + ')' : '(none)';
  $('active-label').textContent = String(f.view.a.length);
  var inner = $('inner');
  inner.textContent = '';
  Object.keys(f.view.n).forEach(function (id) {
    var v = f.view.n[id];
    if (v.c === undefined) return;
    var row = document.createElement('div');
    row.className = 'row';
    row.innerHTML = '<span class="k"></span><span class="v"></span>';
    row.firstChild.textContent = nodeName(Number(id));
    row.lastChild.textContent = nodeName(v.c) + (v.p ? ' (fading from ' + nodeName(v.p) + ')' : '');
    inner.appendChild(row);
  });
  var list = $('events');
  list.textContent = '';
  eventLog.slice(-14).reverse().forEach(function (e) {
    var li = document.createElement('li');
    li.innerHTML = '<span class="f"></span><span></span>';
    li.firstChild.textContent = e[0];
    li.lastChild.textContent = eventText(e[1]);
    list.appendChild(li);
  });
  if (!eventLog.length) list.innerHTML = '<li class="empty">none yet</li>';
  $('readout').textContent = 'update ' + f.frames + ' \u00b7 ' + (simTime / 1000).toFixed(2) + ' s';
}
var simTime = 0;
// One update of dt ms; returns the frame as the module describes it.
function update(dt) {
  M._live_update(dt, 0);
  simTime += dt;
  M._live_read_pose();
  var f = JSON.parse(M.UTF8ToString(M._live_frame_json()));
  live.frame = f;
  live.frames = f.frames;
  // The state a running cross-fade comes from: the one before the last switch.
  if (f.view.s !== prevState) { fadeFrom = prevState; prevState = f.view.s; }
  if (!f.view.x) fadeFrom = 0;
  f.events.forEach(function (e) { eventLog.push([f.frames, e]); });
  if (eventLog.length > 200) eventLog.splice(0, eventLog.length - 200);
  return f;
}

var playing = false, lastTs = null;
function setPlaying(on) {
  playing = on;
  $('play').innerHTML = playing ? '&#10074;&#10074; Pause' : '&#9654; Play';
  lastTs = null;
  if (playing) requestAnimationFrame(tick);
}
function tick(ts) {
  if (!playing) return;
  if (lastTs !== null) {
    // Display rate: one update per frame drawn, of the time that passed
    // (at most a tenth of a second, so a hidden tab does not jump).
    var dt = Math.min(100, ts - lastTs) * Number($('speed').value);
    if (dt > 0) { update(dt); render(); }
  }
  lastTs = ts;
  requestAnimationFrame(tick);
}

function start(module) {
  M = module;
  Object.keys(D.files).forEach(function (name) {
    var ok = withString(name, function (np) {
      return withBytes(decode64(D.files[name]), function (p, n) { return M._live_write_file(np, p, n); });
    });
    if (!ok) throw new Error(M.UTF8ToString(M._live_error()));
  });
  var def = new TextEncoder().encode(D.definition);
  var bones = withBytes(def, function (p, n) { return M._live_create(p, n); });
  if (bones < 0) { fail(M.UTF8ToString(M._live_error())); return; }
  var lod = $('lod');
  for (var l = 0; l <= Math.max(0, M._live_max_lod()); l++) {
    var o = document.createElement('option');
    o.value = String(l); o.textContent = String(l);
    lod.appendChild(o);
  }
  lod.disabled = M._live_max_lod() < 1;
  lod.addEventListener('change', function () { M._live_set_lod(Number(lod.value)); });
  buildParams();
  // ?set=name:value,... sets parameters through their controls first.
  var preset = /[?&]set=([^&]*)/.exec(query);
  if (preset) {
    decodeURIComponent(preset[1]).split(',').forEach(function (kv) {
      var at = kv.lastIndexOf(':');
      if (at > 0) setByUi(kv.slice(0, at), Number(kv.slice(at + 1)));
    });
  }
  // The view is framed on the first pose.
  update(D.dt);
  var first = modelRows(), lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
  for (var b = 0; b < B; b++) {
    for (var c = 0; c < 3; c++) {
      var v = first.pos[3 * b + c];
      if (!isFinite(v)) continue;
      lo[c] = Math.min(lo[c], v); hi[c] = Math.max(hi[c], v);
    }
  }
  skeleton = AnimSkeleton($('view'), D.bones, { lo: lo, hi: hi });
  skeleton.onChange = function () {};
  graphView = AnimGraph($('diagram'), G, G.params.map(function (p) { return p.name; }));
  $('show-axes').addEventListener('change', function () { skeleton.axes = $('show-axes').checked; skeleton.redraw(); });
  $('play').addEventListener('click', function () { setPlaying(!playing); });
  $('step').addEventListener('click', function () { setPlaying(false); update(D.dt); render(); });
  $('reset').addEventListener('click', function () {
    M._live_reset();
    simTime = 0; eventLog = []; prevState = 0; fadeFrom = 0;
    resetControls();
    update(D.dt); render();
  });
  document.addEventListener('keydown', function (e) {
    if (e.target && (e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT')) return;
    if (e.key === ' ') { setPlaying(!playing); e.preventDefault(); }
    else if (e.key === 'ArrowRight') { $('step').click(); e.preventDefault(); }
  });
  var startView = /[?&]view=(front|side|three|top)\b/.exec(query);
  skeleton.setView(startView ? startView[1] : 'three');
  // ?steps=N opens the page N updates in.
  var steps = /[?&]steps=(\d+)/.exec(query);
  for (var k = 1; steps && k < Math.min(100000, Number(steps[1])); k++) update(D.dt);
  // ?select=ID shows node ID's attributes and live values.
  var pick = /[?&]select=(\d+)/.exec(query);
  if (pick) graphView.select(Number(pick[1]));
  render();
  $('status').textContent = 'running the library in WebAssembly';
  if (/[?&]play=1\b/.test(query)) setPlaying(true);
}

// ---- Hooks for tests: drive the page through its controls ------------------------
// ?drive=<JSON> plays a script through the page's own controls: for each
// frame its steps ({"set": {name: value}}, {"message": name}, {"lod": n})
// go through the inputs and buttons, then the Step button runs the update.
// The result (per frame: state, active nodes, the nodes the diagram
// highlights, events; the final pose) goes into #selftest-result.
// ?selftest=1 checks that the page drew the skeleton and the diagram and
// that its controls and diagram fit the window.
function setByUi(name, value) {
  var i = -1;
  G.params.forEach(function (p, k) { if (p.name === name) i = k; });
  if (i < 0) throw new Error('no parameter ' + name);
  var inputs = paramInputs[i], p = G.params[i];
  if (p.type === 'float') {
    inputs[1].value = String(value);
    inputs[1].dispatchEvent(new Event('input'));
  } else if (p.type === 'int') {
    inputs[0].value = String(value);
    inputs[0].dispatchEvent(new Event('input'));
  } else {
    inputs.forEach(function (e, k) { e.value = String(value[k]); });
    inputs[0].dispatchEvent(new Event('input'));
  }
}
function drive(script) {
  $('speed').value = '1';
  D.dt = script.dt || D.dt;
  $('reset').click();
  // Reset made one update; start over once more so that frame 0 of the
  // script is the first update of the controller.
  M._live_reset(); simTime = 0; eventLog = []; prevState = 0; fadeFrom = 0;
  var frames = [], byFrame = {};
  (script.steps || []).forEach(function (s) { (byFrame[s.frame] = byFrame[s.frame] || []).push(s); });
  for (var f = 0; f < script.frames; f++) {
    (byFrame[f] || []).forEach(function (s) {
      if (s.set) Object.keys(s.set).forEach(function (n) { setByUi(n, s.set[n]); });
      if (s.message !== undefined) {
        [].concat(s.message).forEach(function (m) {
          var btn = document.querySelector('#messages button[data-message="' + m + '"]');
          if (!btn) throw new Error('no button for message ' + m);
          btn.click();
        });
      }
      if (s.lod !== undefined) { $('lod').value = String(s.lod); $('lod').dispatchEvent(new Event('change')); }
    });
    $('step').click();
    var fr = live.frame;
    var lit = [];
    document.querySelectorAll('#diagram .dg-node.active').forEach(function (g) {
      lit.push(Number(g.getAttribute('data-node')));
    });
    var fading = document.querySelector('#diagram .dg-trans.fading');
    frames.push({ state: fr.state ? fr.state.id : null, active: fr.view.a, lit: lit, events: fr.events,
      fade: fr.view.x, fading: fading ? [Number(fading.getAttribute('data-from')),
        Number(fading.getAttribute('data-to'))] : null });
  }
  var pose = [], l = M._live_local_pose() >> 2, F = M.HEAPF32;
  for (var b = 0; b < B; b++) {
    var bone = [];
    for (var k = 0; k < 9; k++) bone.push(F[l + 9 * b + k]);
    pose.push(bone);
  }
  return { frames: frames, pose: pose, loads: loads() };
}
function selftest() {
  var notes = [], ok = true;
  var bad = function (m) { ok = false; notes.push(m); };
  var drawn = document.querySelectorAll('#bones line.bone').length;
  if (drawn !== B) bad('drew ' + drawn + ' bones for a skeleton of ' + B);
  var before = skeleton.boneEls.map(function (e) { return e.getAttribute('x2') + ',' + e.getAttribute('y2'); }).join(';');
  if (/NaN|undefined|Infinity/.test(before)) bad('bone coordinates are not numbers');
  for (var k = 0; k < 20; k++) $('step').click();
  var after = skeleton.boneEls.map(function (e) { return e.getAttribute('x2') + ',' + e.getAttribute('y2'); }).join(';');
  if (after === before) bad('20 updates did not move the skeleton');
  var states = document.querySelectorAll('#diagram .dg-state').length;
  if (states !== G.states.length) bad('the diagram drew ' + states + ' states of ' + G.states.length);
  // Clicking an evaluated node shows its attributes and live values.
  var first = live.frame.view.a[0];
  var box = first !== undefined ? document.querySelector('#diagram .dg-node[data-node="' + first + '"]') : null;
  if (box) {
    box.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    var info = document.querySelector('#diagram .dg-info').textContent;
    if (info.indexOf('evaluated this frame') < 0 || info.indexOf('fraction') < 0) {
      bad('clicking node ' + first + ' showed "' + info.slice(0, 80) + '"');
    }
  }
  var lit = document.querySelectorAll('#diagram .dg-node.active').length;
  if (live.frame.view.a.length && !lit) bad('no node is highlighted');
  // Layout: the controls and the diagram are inside the window.
  var h = window.innerHeight, w = window.innerWidth;
  var wide = w > 760;
  [['controls', $('controls')], ['play', $('play')], ['reset', $('reset')]].forEach(function (c) {
    var r = c[1].getBoundingClientRect();
    if (r.bottom > h + 1 || r.right > w + 1 || r.width === 0) bad(c[0] + ' is outside the ' + w + 'x' + h + ' window');
  });
  if (wide) {
    var d = $('diagram').getBoundingClientRect(), v = $('view').getBoundingClientRect();
    if (d.bottom > h + 1 || v.bottom > h + 1) bad('the view or the diagram reaches below the ' + w + 'x' + h + ' window');
    if (h >= 500 && v.height < 150) bad('the skeleton view is only ' + v.height.toFixed(0) + ' px tall');
  }
  if (document.documentElement.scrollWidth > w + 1) bad('the page scrolls sideways at ' + w + ' px');
  if (loads().length) bad('the page loaded or tried to load ' + loads().join(', '));
  notes.push(w + 'x' + h + ', ' + lit + ' nodes lit');
  resultBox.setAttribute('data-status', ok ? 'pass' : 'fail');
  resultBox.setAttribute('data-bones', String(drawn));
  resultBox.textContent = (ok ? 'PASS' : 'FAIL') + ' bones=' + drawn + ' ' + notes.join('; ');
  resultBox.hidden = false;
}
// ?bench=N: N updates of the step, timed (the updates alone, after a warm-up).
function bench(n) {
  for (var w = 0; w < Math.min(n, 2000); w++) M._live_update(D.dt, 0);
  var t0 = performance.now();
  for (var i = 0; i < n; i++) M._live_update(D.dt, 0);
  var ms = performance.now() - t0;
  return { updates: n, ms: ms, perSecond: n / (ms / 1000) };
}

// The module is compiled synchronously: the factory gives the module itself
// (a promise when built to compile asynchronously).
var made = createAnimctrlLive();
live.ready = (made && typeof made.then === 'function' ? made : Promise.resolve(made)).then(function (module) {
  start(module);
  var d = /[?&]drive=([^&]*)/.exec(query), b = /[?&]bench=(\d+)/.exec(query);
  if (d || b || /[?&]selftest=1\b/.test(query)) {
    try {
      if (d) {
        var out = drive(JSON.parse(decodeURIComponent(d[1])));
        resultBox.setAttribute('data-status', 'pass');
        resultBox.textContent = JSON.stringify(out);
      } else if (b) {
        resultBox.setAttribute('data-status', 'pass');
        resultBox.textContent = JSON.stringify(bench(Number(b[1])));
      } else {
        selftest();
      }
      resultBox.hidden = false;
    } catch (e) {
      fail(String(e && e.stack || e));
    }
  }
}, function (e) { fail('the module did not start: ' + e); });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace animrun
