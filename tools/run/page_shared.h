// Script shared by the run page and the live page: the skeleton view and the
// graph diagram. Each defines one constructor on window; the pages' own
// scripts come after them.
#pragma once

namespace animrun {

// Style shared by both pages, placed in their heads after their own.
inline constexpr char kSharedStyle[] = R"PAGE(<style>
/* Shared by the run page and the live page. */
:root {
  --bg: #14171c; --panel: #1c2027; --line: #2b313b; --text: #d8dce3; --dim: #8a93a0;
  --accent: #6cb6ff; --left: #4ea1ff; --right: #ff8a5c; --centre: #e9ecef;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text);
  font: 13px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
body { display: flex; flex-direction: column; height: 100vh; }
header { display: flex; align-items: baseline; gap: 14px; padding: 8px 16px 4px; flex-wrap: wrap; }
header h1 { font-size: 16px; margin: 0; font-weight: 600; }
header span { color: var(--dim); }
#view { display: block; width: 100%; flex: 1; min-height: 0; cursor: grab;
  touch-action: none; user-select: none; }
#view.dragging { cursor: grabbing; }
#viewbar { display: flex; gap: 6px; align-items: center; padding: 6px 8px; border-top: 1px solid var(--line);
  flex-wrap: wrap; }
#viewbar .hint { margin-left: auto; color: var(--dim); }
button, select { background: #262c35; color: var(--text); border: 1px solid #39414d; border-radius: 5px;
  padding: 3px 9px; font: inherit; cursor: pointer; }
button:hover, select:hover { border-color: var(--accent); }
button.on { border-color: var(--accent); color: var(--accent); }
#diagram { display: flex; flex-direction: column; padding: 6px 8px; overflow: hidden; min-height: 0; }
.dg-head { display: flex; justify-content: space-between; color: var(--dim); font-size: 12px;
  text-transform: uppercase; letter-spacing: .05em; margin: 2px 0; }
.dg-machine { width: 100%; flex: 0 0 auto; max-height: 28%; min-height: 60px; }
.dg-tree { width: 100%; flex: 1; min-height: 100px; }
.dg-info { flex: 0 0 auto; max-height: 32%; overflow: auto; border-top: 1px solid var(--line); padding-top: 4px; }
.dg-info table { width: 100%; border-collapse: collapse; }
.dg-info td { padding: 0 4px 0 0; vertical-align: top; overflow-wrap: anywhere; }
.dg-info td.k { color: var(--dim); width: 42%; }
.dg-info-title { font-weight: 600; margin: 4px 0 2px; }
#panel h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .06em; color: var(--dim);
  margin: 12px 0 4px; font-weight: 600; }
.row { display: flex; justify-content: space-between; gap: 8px; padding: 1px 0; }
.row .k { color: var(--dim); }
.row .v { text-align: right; overflow-wrap: anywhere; }
.empty { color: var(--dim); }
#selftest-result { order: 9; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0 16px; }
</style>
)PAGE";

// window.AnimSkeleton(svg, bones, bounds): the skeleton in model space, one
// line per bone from its parent (left bones blue, right orange, bones the
// level of detail leaves out dashed), small axes at each joint showing its
// orientation, the bone's name on hover, a ground grid with shadows, the
// facing arrow and an axis gizmo. Drag rotates, the wheel zooms,
// double-click resets. bounds = {lo: [x, y, z], hi: [x, y, z]}.
//   draw(positions, valid, rotations, ground, label): positions are x, y, z
//     per bone, rotations x, y, z, w per bone (or null: no axes), valid a
//     string of '1'/'0' per bone, ground [x, z] the grid's slide;
//   setView('front'|'side'|'three'|'top'); onChange: called after a view change.
inline constexpr char kSkeletonScript[] = R"PAGE(<script>
(function () {
'use strict';
var SVGNS = 'http://www.w3.org/2000/svg';
var VW = 800, VH = 520;
var VIEWS = { front: [0, 8], side: [90, 4], three: [35, 16], top: [0, 89] };
function el(name, attrs, parent) {
  var e = document.createElementNS(SVGNS, name);
  for (var k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function fmt(v) { return v.toFixed(1); }
function side(name) {
  if (/(_l|\.l|_left|Left|_L)$/.test(name) || /^(l_|left_)/i.test(name)) return 'left';
  if (/(_r|\.r|_right|Right|_R)$/.test(name) || /^(r_|right_)/i.test(name)) return 'right';
  return 'centre';
}
window.AnimSkeleton = function (svg, bones, bounds) {
  var B = bones.length;
  var lo = bounds.lo.slice(), hi = bounds.hi.slice();
  if (!isFinite(lo[0])) { lo = [-1, 0, -1]; hi = [1, 2, 1]; }
  lo[1] = Math.min(lo[1], 0);
  var centre = [(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2];
  var radius = Math.max(0.25, 0.5 * Math.hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]));
  var self = { yaw: VIEWS.three[0], pitch: VIEWS.three[1], zoom: 1, axes: true, onChange: null,
    radius: radius };
  var hasParent = function (b) { var p = bones[b].parent; return p >= 0 && p < B && p !== b; };
  // The link from a top bone (the model's origin) to its children is not a
  // limb: it is drawn thin and dashed.
  var fromTop = function (b) { return hasParent(b) && !hasParent(bones[b].parent); };
  var children = new Array(B).fill(0);
  for (var b = 0; b < B; b++) if (hasParent(b)) children[bones[b].parent]++;

  var grid = el('path', { id: 'grid', fill: 'none', stroke: '#2a3039', 'stroke-width': 1 }, svg);
  var shadow = el('path', { id: 'shadow', fill: 'none', stroke: '#000', 'stroke-opacity': '.35',
    'stroke-width': 5, 'stroke-linecap': 'round' }, svg);
  var heading = el('path', { id: 'heading', fill: '#3a4350' }, svg);
  var gBones = el('g', { id: 'bones', 'stroke-linecap': 'round' }, svg);
  var gAxes = el('g', { id: 'axes', 'stroke-width': 1.3, 'stroke-linecap': 'round' }, svg);
  var gJoints = el('g', { id: 'joints' }, svg);
  var gizmo = el('g', { id: 'gizmo', 'stroke-width': 2 }, svg);
  var overlay = el('text', { id: 'overlay', x: 12, y: 22, fill: '#8a93a0', 'font-size': 13 }, svg);
  var hover = el('text', { id: 'bone-name', x: 0, y: 0, fill: '#fff', 'font-size': 12,
    'paint-order': 'stroke', stroke: '#0d0f12', 'stroke-width': 3, 'pointer-events': 'none' }, svg);
  var boneEls = [], jointEls = [], axisEls = [];
  var hovered = -1, last = null;
  function showName(b) {
    hovered = b;
    hover.textContent = b < 0 ? '' : (bones[b].name || 'bone ' + b) + ' (' + b + ')';
    placeName();
  }
  function placeName() {
    if (hovered < 0) return;
    var j = jointEls[hovered];
    hover.setAttribute('x', fmt(Number(j.getAttribute('cx')) + 8));
    hover.setAttribute('y', fmt(Number(j.getAttribute('cy')) - 8));
  }
  for (b = 0; b < B; b++) {
    var s = side(bones[b].name);
    var colour = s === 'left' ? '#4ea1ff' : s === 'right' ? '#ff8a5c' : '#e9ecef';
    var line = el('line', { 'class': 'bone ' + s, 'data-bone': b, stroke: colour,
      'stroke-width': !hasParent(b) ? 0 : fromTop(b) ? 1.2 : 4 }, gBones);
    el('title', {}, line).textContent = bones[b].name || ('bone ' + b);
    boneEls.push(line);
    var dot = el('circle', { 'class': 'joint', 'data-bone': b, r: hasParent(b) ? 2.6 : 4,
      fill: '#0f1216', stroke: colour, 'stroke-width': 1.4 }, gJoints);
    el('title', {}, dot).textContent = bones[b].name || ('bone ' + b);
    jointEls.push(dot);
    var ax = [];
    ['#ff6b6b', '#7ee787', '#6cb6ff'].forEach(function (c) { ax.push(el('line', { stroke: c }, gAxes)); });
    axisEls.push(ax);
    (function (bone) {
      var enter = function () { showName(bone); };
      var leave = function () { if (hovered === bone) showName(-1); };
      line.addEventListener('pointerenter', enter); line.addEventListener('pointerleave', leave);
      dot.addEventListener('pointerenter', enter); dot.addEventListener('pointerleave', leave);
    })(b);
  }
  self.boneEls = boneEls;

  function projector() {
    var ry = self.yaw * Math.PI / 180, rp = self.pitch * Math.PI / 180;
    var cy = Math.cos(ry), sy = Math.sin(ry), cp = Math.cos(rp), sp = Math.sin(rp);
    var scale = 0.5 * Math.min(VW, VH) / radius * self.zoom;
    return function (x, y, z) {
      x -= centre[0]; y -= centre[1]; z -= centre[2];
      var x1 = cy * x + sy * z, z1 = -sy * x + cy * z;
      var y2 = cp * y - sp * z1, z2 = sp * y + cp * z1;
      return [VW / 2 + x1 * scale, VH / 2 - y2 * scale, z2];
    };
  }
  // Rotates v by the unit quaternion q (x, y, z, w).
  function rotate(q, v) {
    var x = q[0], y = q[1], z = q[2], w = q[3];
    var tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]), tz = 2 * (x * v[1] - y * v[0]);
    return [v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
      v[2] + w * tz + (x * ty - y * tx)];
  }

  self.draw = function (row, valid, rot, ground, label) {
    last = [row, valid, rot, ground, label];
    var P = projector();
    valid = valid || '';
    var pts = [];
    for (var b = 0; b < B; b++) {
      var x = row[3 * b], y = row[3 * b + 1], z = row[3 * b + 2];
      if (x === null || y === null || z === null || x === undefined) { x = 0; y = 0; z = 0; }
      pts.push(P(x, y, z));
    }
    var sh = '', axisLen = radius * 0.07;
    for (b = 0; b < B; b++) {
      var a = pts[b];
      var p = hasParent(b) ? pts[bones[b].parent] : a;
      var line = boneEls[b];
      line.setAttribute('x1', fmt(p[0])); line.setAttribute('y1', fmt(p[1]));
      line.setAttribute('x2', fmt(a[0])); line.setAttribute('y2', fmt(a[1]));
      var on = valid.charAt(b) !== '0';
      line.setAttribute('stroke-opacity', fromTop(b) ? 0.45 : on ? 1 : 0.3);
      line.setAttribute('stroke-dasharray', fromTop(b) ? '2 5' : on ? '' : '3 4');
      jointEls[b].setAttribute('cx', fmt(a[0]));
      jointEls[b].setAttribute('cy', fmt(a[1]));
      jointEls[b].setAttribute('opacity', on ? 1 : 0.35);
      if (hasParent(b) && !fromTop(b)) {
        var pi = bones[b].parent;
        var s0 = P(row[3 * pi] || 0, 0, row[3 * pi + 2] || 0), s1 = P(row[3 * b] || 0, 0, row[3 * b + 2] || 0);
        sh += 'M' + fmt(s0[0]) + ' ' + fmt(s0[1]) + 'L' + fmt(s1[0]) + ' ' + fmt(s1[1]);
      }
      // End bones get longer axes: their orientation shows nowhere else.
      var q = rot ? [rot[4 * b], rot[4 * b + 1], rot[4 * b + 2], rot[4 * b + 3]] : null;
      var show = self.axes && q && q.every(function (c) { return c !== null && isFinite(c); }) && on;
      for (var k = 0; k < 3; k++) {
        var ax = axisEls[b][k];
        if (!show) { ax.setAttribute('visibility', 'hidden'); continue; }
        var len = axisLen * (children[b] === 0 ? 1.6 : 1);
        var v = rotate(q, [k === 0 ? len : 0, k === 1 ? len : 0, k === 2 ? len : 0]);
        var e = P(row[3 * b] + v[0], row[3 * b + 1] + v[1], row[3 * b + 2] + v[2]);
        ax.setAttribute('visibility', 'visible');
        ax.setAttribute('x1', fmt(a[0])); ax.setAttribute('y1', fmt(a[1]));
        ax.setAttribute('x2', fmt(e[0])); ax.setAttribute('y2', fmt(e[1]));
      }
    }
    shadow.setAttribute('d', sh);
    placeName();

    // Ground grid around the character, sliding under it with the root motion.
    var step = 0.25, ext = Math.ceil(radius * 1.3 / step) * step;
    var off = [0, 0];
    if (ground) {
      off = [-(((ground[0] % step) + step) % step), -(((ground[1] % step) + step) % step)];
    }
    var gx0 = Math.round(centre[0] / step) * step, gz0 = Math.round(centre[2] / step) * step;
    var d = '';
    for (var g = -ext; g <= ext + 1e-6; g += step) {
      var a0 = P(gx0 + g + off[0], 0, gz0 - ext), a1 = P(gx0 + g + off[0], 0, gz0 + ext);
      var b0 = P(gx0 - ext, 0, gz0 + g + off[1]), b1 = P(gx0 + ext, 0, gz0 + g + off[1]);
      d += 'M' + fmt(a0[0]) + ' ' + fmt(a0[1]) + 'L' + fmt(a1[0]) + ' ' + fmt(a1[1]);
      d += 'M' + fmt(b0[0]) + ' ' + fmt(b0[1]) + 'L' + fmt(b1[0]) + ' ' + fmt(b1[1]);
    }
    grid.setAttribute('d', d);
    // A small arrow on the ground shows where the model faces (+Z).
    var h0 = P(-0.06, 0, 0.12), h1 = P(0, 0, 0.26), h2 = P(0.06, 0, 0.12);
    heading.setAttribute('d', 'M' + fmt(h0[0]) + ' ' + fmt(h0[1]) + 'L' + fmt(h1[0]) + ' ' +
      fmt(h1[1]) + 'L' + fmt(h2[0]) + ' ' + fmt(h2[1]) + 'Z');

    // Axis gizmo in the corner.
    while (gizmo.firstChild) gizmo.removeChild(gizmo.firstChild);
    var ry = self.yaw * Math.PI / 180, rp = self.pitch * Math.PI / 180;
    [[1, 0, 0, '#ff6b6b', 'X'], [0, 1, 0, '#7ee787', 'Y'], [0, 0, 1, '#6cb6ff', 'Z']].forEach(function (ax) {
      var x1 = Math.cos(ry) * ax[0] + Math.sin(ry) * ax[2], z1 = -Math.sin(ry) * ax[0] + Math.cos(ry) * ax[2];
      var y2 = Math.cos(rp) * ax[1] - Math.sin(rp) * z1;
      var ox = VW - 44, oy = VH - 40, ex = ox + x1 * 24, ey = oy - y2 * 24;
      el('line', { x1: ox, y1: oy, x2: fmt(ex), y2: fmt(ey), stroke: ax[3] }, gizmo);
      el('text', { x: fmt(ex + (ex - ox) * 0.3 - 3), y: fmt(ey + (ey - oy) * 0.3 + 4), fill: ax[3],
        'font-size': 10 }, gizmo).textContent = ax[4];
    });
    overlay.textContent = label || '';
  };
  self.redraw = function () { if (last) self.draw(last[0], last[1], last[2], last[3], last[4]); };
  function changed() { self.redraw(); if (self.onChange) self.onChange(); }
  self.setView = function (name) {
    self.yaw = VIEWS[name][0]; self.pitch = VIEWS[name][1];
    document.querySelectorAll('[data-view]').forEach(function (b) {
      b.classList.toggle('on', b.getAttribute('data-view') === name);
    });
    changed();
  };
  document.querySelectorAll('[data-view]').forEach(function (b) {
    b.addEventListener('click', function () { self.setView(b.getAttribute('data-view')); });
  });
  var drag = null;
  svg.addEventListener('pointerdown', function (e) {
    drag = { x: e.clientX, y: e.clientY };
    svg.classList.add('dragging');
    if (svg.setPointerCapture) svg.setPointerCapture(e.pointerId);
  });
  svg.addEventListener('pointermove', function (e) {
    if (!drag) return;
    self.yaw -= (e.clientX - drag.x) * 0.45;
    self.pitch = Math.max(-89, Math.min(89, self.pitch + (e.clientY - drag.y) * 0.45));
    drag = { x: e.clientX, y: e.clientY };
    document.querySelectorAll('[data-view]').forEach(function (b) { b.classList.remove('on'); });
    changed();
  });
  var endDrag = function () { drag = null; svg.classList.remove('dragging'); };
  svg.addEventListener('pointerup', endDrag);
  svg.addEventListener('pointercancel', endDrag);
  svg.addEventListener('wheel', function (e) {
    self.zoom = Math.max(0.3, Math.min(6, self.zoom * Math.exp(-e.deltaY * 0.0015)));
    changed();
    e.preventDefault();
  }, { passive: false });
  svg.addEventListener('dblclick', function () { self.zoom = 1; self.setView('three'); });
  return self;
};
})();
</script>
)PAGE";

// window.AnimGraph(container, graph, params): the graph diagram. `graph` is
// the description the runner writes (graph_json.h); `params` the parameter
// names. Draws the machine (states, transitions with their conditions, the
// current state, a running cross-fade with its progress) and the current
// state's node tree (names and types, evaluated nodes highlighted, the
// weights each node gave its inputs on the edges, an embedded machine's
// current inner state), both laid out in layers. Clicking a node shows its
// attributes and live values.
//   update(view, from): view = {s, x, a, n} (inspect.h); from = the state the
//     running cross-fade comes from (0: none).
inline constexpr char kDiagramScript[] = R"PAGE(<script>
(function () {
'use strict';
var SVGNS = 'http://www.w3.org/2000/svg';
function el(name, attrs, parent) {
  var e = document.createElementNS(SVGNS, name);
  for (var k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function html(tag, cls, parent, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
// Sets an SVG's viewBox and keeps it from being drawn larger than `most`
// times its own size (a small graph in a large box stays readable).
function fit(svg, w, h, most) {
  svg.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
  svg.fullSize = [w, h];
  svg.style.maxWidth = (w * most).toFixed(0) + 'px';
  svg.style.maxHeight = (h * most).toFixed(0) + 'px';
  svg.style.alignSelf = 'center';
}
// Wheel zooms a diagram about the pointer (down to an eighth of it), a drag
// from its background pans it, a double-click shows all of it again.
function zoomable(svg) {
  var box = function () {
    var v = (svg.getAttribute('viewBox') || '0 0 1 1').split(' ').map(Number);
    return { x: v[0], y: v[1], w: v[2], h: v[3] };
  };
  var set = function (b) { svg.setAttribute('viewBox', [b.x, b.y, b.w, b.h].map(function (v) { return v.toFixed(1); }).join(' ')); };
  // The viewBox point under a client position (the box is drawn centred and
  // scaled to fit).
  var at = function (b, cx, cy) {
    var r = svg.getBoundingClientRect(), k = Math.min(r.width / b.w, r.height / b.h) || 1;
    return [b.x + (cx - r.left - (r.width - b.w * k) / 2) / k, b.y + (cy - r.top - (r.height - b.h * k) / 2) / k, k];
  };
  svg.addEventListener('wheel', function (e) {
    if (!svg.fullSize) return;
    var b = box(), p = at(b, e.clientX, e.clientY);
    var w = Math.min(svg.fullSize[0], Math.max(svg.fullSize[0] / 8, b.w * Math.exp(e.deltaY * 0.0015)));
    var f = w / b.w;
    set({ x: p[0] - (p[0] - b.x) * f, y: p[1] - (p[1] - b.y) * f, w: w, h: b.h * f });
    e.preventDefault();
  }, { passive: false });
  var drag = null;
  svg.addEventListener('pointerdown', function (e) {
    if (e.target.closest && e.target.closest('.dg-node')) return;
    drag = { x: e.clientX, y: e.clientY, b: box() };
  });
  svg.addEventListener('pointermove', function (e) {
    if (!drag) return;
    var k = at(drag.b, 0, 0)[2];
    set({ x: drag.b.x - (e.clientX - drag.x) / k, y: drag.b.y - (e.clientY - drag.y) / k, w: drag.b.w, h: drag.b.h });
  });
  var end = function () { drag = null; };
  svg.addEventListener('pointerup', end);
  svg.addEventListener('pointerleave', end);
  svg.addEventListener('dblclick', function () {
    if (svg.fullSize) set({ x: 0, y: 0, w: svg.fullSize[0], h: svg.fullSize[1] });
  });
}
function clip(s, n) { s = String(s); return s.length > n ? s.slice(0, n - 1) + '\u2026' : s; }
function num(v, d) {
  if (v === null || v === undefined) return '\u2013';
  return Number.isInteger(v) ? String(v) : Number(v).toFixed(d === undefined ? 3 : d);
}
var NW = 132, NH = 38, GX = 22, GY = 46;

// Layers of a graph given as a map id -> [child ids]: depth from the roots;
// within a layer, nodes keep the order of a depth-first walk, which gives a
// tree no crossings; nodes reached twice keep their first place. Returns
// {pos: id -> [x, y], w, h} with x across and y down (or swapped when
// `across` is set: layers left to right).
function layout(roots, kids, across, gapLayers, gapWithin) {
  var GL = gapLayers || GY, GW = gapWithin || GX;
  var depth = {}, order = [], leafX = 0, pos = {}, seen = {};
  function walk(id, d) {
    if (seen[id]) return null;
    seen[id] = true;
    depth[id] = d;
    order.push(id);
    var xs = [];
    (kids[id] || []).forEach(function (c) { var x = walk(c, d + 1); if (x !== null) xs.push(x); });
    var x = xs.length ? (xs[0] + xs[xs.length - 1]) / 2 : leafX++;
    pos[id] = [x, d];
    return x;
  }
  roots.forEach(function (r) { walk(r, 0); });
  var maxD = 0, maxX = 0;
  order.forEach(function (id) { maxD = Math.max(maxD, pos[id][1]); maxX = Math.max(maxX, pos[id][0]); });
  var out = {};
  order.forEach(function (id) {
    var p = pos[id];
    out[id] = across ? [p[1] * (NW + GL), p[0] * (NH + GW)] : [p[0] * (NW + GW), p[1] * (NH + GL)];
  });
  var w = across ? maxD * (NW + GL) + NW : maxX * (NW + GW) + NW;
  var h = across ? maxX * (NH + GW) + NH : maxD * (NH + GL) + NH;
  return { pos: out, w: w, h: h, order: order };
}

window.AnimGraph = function (container, graph, params) {
  var self = { selected: null };
  container.textContent = '';
  var head = html('div', 'dg-head', container);
  html('span', 'dg-title', head, 'State machine');
  var mSvg = el('svg', { 'class': 'dg-machine', xmlns: SVGNS, 'aria-label': 'state machine' }, container);
  var head2 = html('div', 'dg-head', container);
  var treeTitle = html('span', 'dg-title', head2, 'Node tree');
  var tSvg = el('svg', { 'class': 'dg-tree', xmlns: SVGNS, 'aria-label': 'node tree' }, container);
  zoomable(mSvg);
  zoomable(tSvg);
  var info = html('div', 'dg-info', container);
  info.innerHTML = '<span class="empty">click a node for its attributes and live values</span>';

  var states = graph.states || [], byState = {};
  states.forEach(function (s) { byState[s.id] = s; });
  var paramName = function (i) { return params[i] !== undefined ? params[i] : '#' + i; };

  // ---- Machine: states in layers from the initial state along transitions.
  var mKids = {};
  (graph.transitions || []).forEach(function (t) {
    if (!byState[t.from] || !byState[t.to]) return;
    (mKids[t.from] = mKids[t.from] || []).push(t.to);
  });
  var roots = [];
  if (byState[graph.initial]) roots.push(graph.initial);
  states.forEach(function (s) { roots.push(s.id); });
  // Wide gaps between layers leave room for the conditions.
  var mL = layout(roots, mKids, true, 170, 40);
  var mBoxes = {}, mEdges = [];
  var mG = el('g', {}, mSvg);
  var pad = 16;
  // Transitions first, under the boxes: a curve from side to side, bent by
  // its index so that transitions between the same two states stay apart.
  var pairCount = {};
  (graph.transitions || []).forEach(function (t) {
    var a = mL.pos[t.from], b = mL.pos[t.to];
    if (!a || !b) return;
    var key = Math.min(t.from, t.to) + ':' + Math.max(t.from, t.to);
    var k = pairCount[key] = (pairCount[key] || 0) + 1;
    var ax = a[0] + NW / 2 + pad, ay = a[1] + NH / 2 + pad, bx = b[0] + NW / 2 + pad, by = b[1] + NH / 2 + pad;
    // tip: where the arrow head sits; from: the point the head points away from.
    var path, lx, ly, tip, from;
    if (t.from === t.to) {
      path = 'M' + (ax - 20) + ' ' + (ay - NH / 2) + 'C' + (ax - 30) + ' ' + (ay - NH - 30) + ' ' +
        (ax + 30) + ' ' + (ay - NH - 30) + ' ' + (ax + 20) + ' ' + (ay - NH / 2);
      lx = ax; ly = ay - NH - 22;
      tip = [ax + 20, ay - NH / 2]; from = [ax + 30, ay - NH - 30];
    } else {
      var dx = bx - ax, dy = by - ay, len = Math.hypot(dx, dy) || 1;
      var nx = -dy / len, ny = dx / len, bend = 26 * k * (t.from < t.to ? 1 : -1);
      // Start and end where the curve leaves and meets the boxes' borders.
      var cut = function (x0, y0, ux, uy) {
        var tx = Math.abs(ux) > 1e-9 ? (NW / 2) / Math.abs(ux) : Infinity;
        var ty = Math.abs(uy) > 1e-9 ? (NH / 2) / Math.abs(uy) : Infinity;
        var tt = Math.min(tx, ty);
        return [x0 + ux * tt, y0 + uy * tt];
      };
      var mx = (ax + bx) / 2 + nx * bend, my = (ay + by) / 2 + ny * bend;
      var s0 = cut(ax, ay, (mx - ax) / Math.hypot(mx - ax, my - ay), (my - ay) / Math.hypot(mx - ax, my - ay));
      var s1 = cut(bx, by, (mx - bx) / Math.hypot(mx - bx, my - by), (my - by) / Math.hypot(mx - bx, my - by));
      path = 'M' + s0[0].toFixed(1) + ' ' + s0[1].toFixed(1) + 'Q' + mx.toFixed(1) + ' ' + my.toFixed(1) +
        ' ' + s1[0].toFixed(1) + ' ' + s1[1].toFixed(1);
      lx = (ax + bx) / 2 + nx * bend * 0.6; ly = (ay + by) / 2 + ny * bend * 0.6;
      tip = s1; from = [mx, my];
    }
    var p = el('path', { d: path, fill: 'none', stroke: '#5a6472', 'stroke-width': 1.5,
      'class': 'dg-trans', 'data-from': t.from, 'data-to': t.to }, mG);
    // The arrow head: a small triangle along the curve's last direction.
    var ux = tip[0] - from[0], uy = tip[1] - from[1], ul = Math.hypot(ux, uy) || 1;
    ux /= ul; uy /= ul;
    var head = el('path', { d: 'M' + tip[0].toFixed(1) + ' ' + tip[1].toFixed(1) +
      'L' + (tip[0] - 9 * ux - 4 * uy).toFixed(1) + ' ' + (tip[1] - 9 * uy + 4 * ux).toFixed(1) +
      'L' + (tip[0] - 9 * ux + 4 * uy).toFixed(1) + ' ' + (tip[1] - 9 * uy - 4 * ux).toFixed(1) + 'Z',
      fill: '#8a93a0' }, mG);
    var label = el('text', { x: lx.toFixed(1), y: ly.toFixed(1), 'text-anchor': 'middle',
      'font-size': 10.5, fill: '#aab3bf', 'paint-order': 'stroke', stroke: '#1c2027',
      'stroke-width': 3, 'class': 'dg-cond' }, mG);
    label.textContent = clip(t.cond, 34) + (t.duration > 0 ? '  (' + num(t.duration, 2) + ' s' +
      (t.blend === 'inertial' ? ', inertial' : '') + ')' : '') + (t.wait ? '  at marker' : '');
    el('title', {}, p).textContent = t.cond;
    mEdges.push({ t: t, path: p, head: head, label: label });
  });
  states.forEach(function (s) {
    var p = mL.pos[s.id];
    if (!p) return;
    var g = el('g', { transform: 'translate(' + (p[0] + pad) + ',' + (p[1] + pad) + ')',
      'class': 'dg-state', 'data-state': s.id }, mSvg);
    var r = el('rect', { width: NW, height: NH, rx: 8, fill: '#232831', stroke: '#4a5260' }, g);
    var t1 = el('text', { x: NW / 2, y: 16, 'text-anchor': 'middle', 'font-size': 12.5, fill: '#d8dce3' }, g);
    t1.textContent = clip(s.name || ('state ' + s.id), 18);
    var t2 = el('text', { x: NW / 2, y: 30, 'text-anchor': 'middle', 'font-size': 10, fill: '#8a93a0' }, g);
    t2.textContent = (s.type || '') + ' \u00b7 ' + s.id + (graph.initial === s.id ? ' \u00b7 initial' : '');
    var bar = el('rect', { x: 4, y: NH - 5, width: 0, height: 3, rx: 1.5, fill: '#f2cc60' }, g);
    mBoxes[s.id] = { rect: r, bar: bar };
  });
  fit(mSvg, mL.w + 2 * pad, mL.h + 2 * pad + 28, 1.15);

  // ---- Node trees, one per state, built when first shown.
  var trees = {}, current = null;
  function nodeById(s, id) {
    for (var i = 0; i < s.nodes.length; i++) if (s.nodes[i].id === id) return s.nodes[i];
    return null;
  }
  function buildTree(s) {
    var kids = {}, nodes = {};
    s.nodes.forEach(function (n) {
      nodes[n.id] = n;
      var list = n.in.filter(function (c) { return c !== 0; });
      if (n.sm) n.sm.states.forEach(function (c) { if (list.indexOf(c) < 0) list.push(c); });
      kids[n.id] = list;
    });
    var roots = [];
    if (s.top && nodes[s.top]) roots.push(s.top);
    s.nodes.forEach(function (n) { roots.push(n.id); });
    var L = layout(roots, kids, false);
    var g = el('g', {});
    var edges = [], boxes = {};
    s.nodes.forEach(function (n) {
      var a = L.pos[n.id];
      var link = function (c, slot, smLink) {
        var b = L.pos[c];
        if (!b) return;
        var x0 = a[0] + NW / 2 + pad, y0 = a[1] + NH + pad, x1 = b[0] + NW / 2 + pad, y1 = b[1] + pad;
        var ym = (y0 + y1) / 2;
        var p = el('path', { d: 'M' + x0 + ' ' + y0 + 'C' + x0 + ' ' + ym + ' ' + x1 + ' ' + ym + ' ' + x1 + ' ' + y1,
          fill: 'none', stroke: '#4a5260', 'stroke-width': 1.5,
          'stroke-dasharray': smLink ? '5 4' : '' }, g);
        var t = el('text', { x: ((x0 + x1) / 2 + 4).toFixed(1), y: (ym + 4).toFixed(1), 'font-size': 10.5,
          fill: '#f2cc60', 'paint-order': 'stroke', stroke: '#1c2027', 'stroke-width': 3 }, g);
        edges.push({ from: n.id, to: c, slot: slot, sm: smLink, path: p, label: t });
      };
      n.in.forEach(function (c, slot) { if (c !== 0) link(c, slot, false); });
      if (n.sm) n.sm.states.forEach(function (c) { if (n.in.indexOf(c) < 0) link(c, -1, true); });
    });
    s.nodes.forEach(function (n) {
      var p = L.pos[n.id];
      if (!p) return;
      var bg = el('g', { transform: 'translate(' + (p[0] + pad) + ',' + (p[1] + pad) + ')',
        'class': 'dg-node', 'data-node': n.id, cursor: 'pointer' }, g);
      var r = el('rect', { width: NW, height: NH, rx: 5, fill: '#232831', stroke: '#4a5260' }, bg);
      var t1 = el('text', { x: 8, y: 15, 'font-size': 12, fill: '#d8dce3' }, bg);
      t1.textContent = clip(n.name || ('node ' + n.id), 17);
      var t2 = el('text', { x: 8, y: 30, 'font-size': 10, fill: '#8a93a0' }, bg);
      t2.textContent = clip((n.type || '?') + ' \u00b7 ' + n.id, 22);
      el('title', {}, bg).textContent = (n.name || '') + ' (' + (n.type || '?') + ', ' + n.id + ')';
      var bar = el('rect', { x: 4, y: NH - 5, width: 0, height: 3, rx: 1.5, fill: '#7ee787' }, bg);
      bg.addEventListener('click', function () { self.select(n.id); });
      boxes[n.id] = { g: bg, rect: r, sub: t2, bar: bar, node: n };
    });
    return { g: g, edges: edges, boxes: boxes, w: L.w + 2 * pad, h: L.h + 2 * pad, state: s };
  }
  function showTree(id) {
    if (current && current.state.id === id) return;
    while (tSvg.firstChild) tSvg.removeChild(tSvg.firstChild);
    var s = byState[id];
    current = null;
    if (!s) { treeTitle.textContent = 'Node tree'; return; }
    if (!trees[id]) trees[id] = buildTree(s);
    current = trees[id];
    tSvg.appendChild(current.g);
    fit(tSvg, Math.max(current.w, 200), Math.max(current.h, 60), 1.3);
    treeTitle.textContent = 'Node tree of ' + (s.name || 'state ' + s.id);
    if (self.selected !== null && !current.boxes[self.selected]) self.select(null);
  }

  var lastView = null;
  self.select = function (id) {
    self.selected = id;
    if (current) {
      Object.keys(current.boxes).forEach(function (k) {
        current.boxes[k].rect.setAttribute('stroke-width', Number(k) === id ? 2.5 : 1);
      });
    }
    self.showInfo();
  };
  self.showInfo = function () {
    var id = self.selected;
    var n = current && id !== null && current.boxes[id] ? current.boxes[id].node : null;
    info.textContent = '';
    if (!n) {
      info.innerHTML = '<span class="empty">click a node for its attributes and live values</span>';
      return;
    }
    html('div', 'dg-info-title', info, (n.name || 'node') + ' \u2013 ' + (n.type || '?') + ' ' + n.id);
    var tbl = html('table', '', info);
    var row = function (k, v) {
      var tr = html('tr', '', tbl);
      html('td', 'k', tr, k);
      html('td', 'v', tr, v);
    };
    n.attrs.forEach(function (a) { row(a[0], a[1]); });
    if (n.in.length) {
      row('inputs', n.in.map(function (c) {
        var m = nodeById(current.state, c);
        return c === 0 ? '\u2013' : (m ? m.name : c);
      }).join(', '));
    }
    var v = lastView && lastView.n ? lastView.n[String(n.id)] : null;
    html('div', 'dg-info-title', info, v ? 'live (evaluated this frame)' : 'live: not evaluated this frame');
    if (v) {
      var t2 = html('table', '', info);
      var row2 = function (k, x) { var tr = html('tr', '', t2); html('td', 'k', tr, k); html('td', 'v', tr, x); };
      if (v.t !== undefined) row2('clip time', num(v.t) + ' s of ' + num(v.d) + ' s');
      row2('fraction', num(v.f));
      row2('event position', num(v.e));
      if (v.w) row2('input weights', v.w.map(function (x) { return num(x, 2); }).join(', '));
      if (v.c !== undefined) {
        var cn = nodeById(current.state, v.c);
        row2('inner state', cn ? cn.name + ' (' + v.c + ')' : String(v.c));
        if (v.p) {
          var pn = nodeById(current.state, v.p);
          row2(v.i ? 'inertial from' : 'fading out', (pn ? pn.name : v.p) + (v.x ? ', ' + num(v.x[0], 2) + ' of ' + num(v.x[1], 2) + ' s' : ''));
        }
        if (v.wt !== undefined) row2('waiting for a marker', 'transition ' + v.wt);
      }
    }
  };

  self.update = function (view, from) {
    lastView = view;
    var s = view ? view.s : 0;
    Object.keys(mBoxes).forEach(function (k) {
      var b = mBoxes[k], on = Number(k) === s;
      b.rect.setAttribute('fill', on ? '#2d4a6e' : '#232831');
      b.rect.setAttribute('stroke', on ? '#6cb6ff' : Number(k) === from ? '#f2cc60' : '#4a5260');
      b.rect.setAttribute('stroke-width', on ? 2 : 1);
      var prog = on && view.x && view.x[1] > 0 ? Math.min(1, view.x[0] / view.x[1]) : 0;
      b.bar.setAttribute('width', (prog * (NW - 8)).toFixed(1));
    });
    mEdges.forEach(function (e) {
      var on = view && view.x && e.t.from === from && e.t.to === s;
      // A transition waiting for a sync marker: dashed until it fires.
      var waits = view && view.wt !== undefined && e.t.id === view.wt && e.t.from === s;
      e.path.setAttribute('class', on ? 'dg-trans fading' : 'dg-trans');
      e.path.setAttribute('stroke-dasharray', waits ? '5 3' : '');
      e.path.setAttribute('stroke', on ? '#f2cc60' : waits ? '#c39bff' : '#5a6472');
      e.path.setAttribute('stroke-width', on ? 2.5 : 1.5);
      e.head.setAttribute('fill', on ? '#f2cc60' : '#8a93a0');
      e.label.setAttribute('fill', on ? '#f2cc60' : '#aab3bf');
    });
    showTree(s);
    if (!current) return;
    var active = {};
    (view.a || []).forEach(function (id) { active[id] = true; });
    Object.keys(current.boxes).forEach(function (k) {
      var b = current.boxes[k], on = !!active[k], v = view.n ? view.n[k] : null;
      b.g.setAttribute('class', 'dg-node' + (on ? ' active' : ''));
      b.rect.setAttribute('fill', on ? '#24492f' : '#232831');
      b.rect.setAttribute('stroke', on ? '#7ee787' : '#4a5260');
      var sub = (b.node.type || '?') + ' \u00b7 ' + b.node.id;
      if (v && v.c !== undefined) {
        var cn = nodeById(current.state, v.c);
        sub = '\u25b8 ' + (cn ? cn.name : v.c);
      }
      b.sub.textContent = clip(sub, 22);
      var f = v && v.t !== undefined && v.d > 0 ? Math.max(0, Math.min(1, v.f)) : 0;
      b.bar.setAttribute('width', (f * (NW - 8)).toFixed(1));
    });
    current.edges.forEach(function (e) {
      var v = view.n ? view.n[String(e.from)] : null, w = null;
      if (v && v.w && e.slot >= 0) w = v.w[e.slot];
      if (v && e.sm) {
        if (v.c === e.to) w = v.p && v.x && v.x[1] > 0 ? Math.min(1, v.x[0] / v.x[1]) : 1;
        else if (v.p === e.to) w = v.x && v.x[1] > 0 ? 1 - Math.min(1, v.x[0] / v.x[1]) : 0;
        else w = 0;
      }
      var on = !!active[e.from] && !!active[e.to];
      e.path.setAttribute('stroke', on ? '#7ee787' : '#4a5260');
      e.path.setAttribute('stroke-width', w !== null ? (1 + 4 * Math.max(0, Math.min(1, w))).toFixed(1) : on ? 2 : 1.2);
      e.path.setAttribute('stroke-opacity', on || w ? 1 : 0.6);
      e.label.textContent = w !== null && (on || w > 0) ? num(w, 2) : '';
    });
    if (self.selected !== null) self.showInfo();
  };
  return self;
};
})();
</script>
)PAGE";

}  // namespace animrun
