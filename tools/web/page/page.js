// The page's code: takes one JSON object per bundle from ws://HOST/json and
// ws://HOST/maps, and the tap's figures once a second from ws://HOST/stats
// (the public feeds any program can use), and draws both controllers in 3D
// with Canvas 2D, their controls, the figures, the --map files with their
// destinations, and a 10-second plot of any value or mapped output. The tap puts the stream's
// layout in CONTRACT on the line before this one: each hand's address
// prefix, one controller's rows in bundle order, the buttons' names (which
// are also their names in /json).
//
// Opened with this run's token (?token=... as the tap prints it), the page
// also has the performer's buttons, and tunes the mapped output picked in
// the plot or solos the MIDI message picked there: numbers are written into
// the map file by POST /set, and the buttons post actions by POST /action,
// each with the token as a Bearer header. The token is
// taken from the address once and kept here only: the address bar loses
// it at once, and no address the page builds carries it.
"use strict";

const TOKEN = new URLSearchParams(location.search).get("token");
if (TOKEN) history.replaceState(null, "", location.pathname);

const ROWS = CONTRACT.rows;
const HANDS = [{ key: "left", prefix: CONTRACT.hands[0], colour: "#ff9f5a" },
  { key: "right", prefix: CONTRACT.hands[1], colour: "#5ab8ff" }];
const BUTTONS = CONTRACT.buttons;
const AXIS_COLOURS = ["#ff5555", "#55dd55", "#5599ff"];
const PLOT_SECONDS = 10;
const NO_DATA_MS = 1000;
// The page draws when something changed, the 3D view at most 30 times a
// second and the rest (52 values, the plot) 10 times: on a small machine a
// browser drawing at full speed would take the processor from the programs
// it watches.
const VIEW_MS = 33, SLOW_MS = 100;

const $ = (id) => document.getElementById(id);
const state = {
  latest: null, lastAt: 0, stats: null, open: false, paused: false, changed: true, drawnAt: 0, slowAt: 0,
  history: [],  // {t: ms, v: 52 values} over the last PLOT_SECONDS
  maps: null, mapsShown: null,
  mapHistory: [],  // {t: ms, maps: [{v: outputs' values, s: their sources' values, m: MIDI values}]}
  view: { yaw: -0.5, pitch: 0.45, distance: 1900, target: [0, 100, -300] },
};

// A hand's 26 values in row order (null for NaN and infinities).
function rowValues(h) {
  const b = h.buttons, m = h.matrix;
  return [h.position.x, h.position.y, h.position.z, h.joystick.x, h.joystick.y, h.trigger,
    ...BUTTONS.map((k) => b[k]),
    h.quaternion.x, h.quaternion.y, h.quaternion.z, h.quaternion.w, ...m[0], ...m[1], ...m[2]];
}

function connect(path, onMessage) {
  const ws = new WebSocket(`ws://${location.host}${path}`);
  ws.onopen = () => { if (path === "/json") state.open = true; };
  ws.onmessage = (e) => onMessage(JSON.parse(e.data));
  ws.onclose = () => {
    if (path === "/json") state.open = false;
    setTimeout(() => connect(path, onMessage), 1000);
  };
}

connect("/json", (bundle) => {
  if (state.paused) return;
  state.latest = bundle;
  state.lastAt = performance.now();
  state.changed = true;
  state.history.push({ t: bundle.time, v: [...rowValues(bundle.left), ...rowValues(bundle.right)] });
  const old = state.history.findIndex((e) => e.t >= bundle.time - PLOT_SECONDS * 1000);
  if (old > 500) state.history.splice(0, old);
});
connect("/stats", (stats) => { if (!state.paused) state.stats = stats; state.changed = true; });
connect("/maps", (frame) => {
  if (state.paused) return;
  if (!sameOutputs(state.maps?.maps, frame.maps)) {  // a map was reloaded: its outputs are others now
    state.mapHistory = [];
    buildMapPicks(frame.maps);
  }
  state.maps = frame;
  state.changed = true;
  state.mapHistory.push({ t: frame.time, maps: frame.maps.map((m) => ({ v: m.outputs.map((o) => o.value), s: m.outputs.map((o) => o.source_value),
    m: midiMessages(m).map((k) => k.value) })) });
  const old = state.mapHistory.findIndex((e) => e.t >= frame.time - PLOT_SECONDS * 1000);
  if (old > 500) state.mapHistory.splice(0, old);
});

// ---- the controls and values of each hand, in the page's own elements

function buildHands() {
  for (const hand of HANDS) {
    const rows = ROWS.map((r) => `<tr><td>${hand.prefix}/${r}</td><td data-address="${hand.prefix}/${r}"></td></tr>`);
    $("hands").insertAdjacentHTML("beforeend", `
      <div class="panel" id="${hand.key}">
        <h2 style="color:${hand.colour}">${hand.key} (${hand.prefix})</h2>
        <div class="controls">
          <canvas class="stick" width="70" height="70"></canvas>
          <div class="trigger" title="trigger"><div></div></div>
          <div class="buttons">${BUTTONS.map((k) => `<span data-button="${k}">${k}</span>`).join("")}</div>
        </div>
        <div class="agree"></div>
        <table>${rows.join("")}</table>
      </div>`);
  }
  const pick = $("pick");
  pick.add(new Option("positions of both hands", "positions"));
  HANDS.forEach((hand, c) => ROWS.forEach((r, i) => pick.add(new Option(`${hand.prefix}/${r}`, String(c * ROWS.length + i)))));
}

// A map's MIDI messages in file order, all its ports' together.
function midiMessages(m) { return (m.midi ?? []).flatMap((p) => p.messages); }

function sameOutputs(a, b) {
  const same = (o, p) => o.address === p.address && o.source === p.source && o.steps.join() === p.steps.join();
  const sameMidi = (k, l) => k.message === l.message && k.source === l.source && k.name === l.name;
  return !!a && a.length === b.length && a.every((m, i) => m.name === b[i].name &&
    m.outputs.length === b[i].outputs.length && m.outputs.every((o, k) => same(o, b[i].outputs[k])) &&
    midiMessages(m).length === midiMessages(b[i]).length && midiMessages(m).every((k, j) => sameMidi(k, midiMessages(b[i])[j])));
}

function midiLabel(m, k) { return `${m.name}: MIDI ${k.name ? `${k.name}, ` : ""}${k.message} (${k.source})`; }

// Each map's outputs and MIDI messages in the plot's list, the one picked
// kept when it is still there after a reload.
function buildMapPicks(maps) {
  const pick = $("pick");
  const picked = pick.selectedOptions[0]?.textContent;
  for (const group of pick.querySelectorAll("optgroup")) group.remove();
  const outputs = document.createElement("optgroup");
  outputs.label = "mapped outputs, beside their sources";
  maps.forEach((m, i) => m.outputs.forEach((o, k) => outputs.append(new Option(`${m.name}: ${o.address} (${o.source})`, `map:${i}:${k}`))));
  const midi = document.createElement("optgroup");
  midi.label = "MIDI messages (a named one can be soloed)";
  maps.forEach((m, i) => midiMessages(m).forEach((k, j) => midi.append(new Option(midiLabel(m, k), `midi:${i}:${j}`))));
  for (const group of [outputs, midi]) if (group.children.length) pick.append(group);
  const again = [...pick.options].find((o) => o.textContent === picked);
  if (again) pick.value = again.value;
}

// "1 output", "2 outputs"
function counted(n, one) { return `${n} ${n === 1 ? one : `${one}s`}`; }

// Orange while refusals or drops are recent, not for ever after one in the
// first second: when each line's counts last grew, by the page's clock.
const RECENT_MS = 2000;
const grewAt = new Map();
function grewLately(key, count, now) {
  const seen = grewAt.get(key);
  if (!seen || count > seen.count) grewAt.set(key, { count, at: seen || count > 0 ? now : -Infinity });
  else if (count < seen.count) grewAt.set(key, { count, at: seen.at });  // a new run of the tap
  return now - grewAt.get(key).at < RECENT_MS;
}

function drawMaps() {
  const f = state.maps;
  $("maps").hidden = !f || f.maps.length === 0;
  if (!f || f === state.mapsShown) return;
  state.mapsShown = f;
  const now = performance.now();
  const list = $("maplist");
  list.replaceChildren(...f.maps.map((m) => {
    const entry = document.createElement("div");
    entry.dataset.map = m.name;
    const name = document.createElement("b");
    const midi = m.midi ?? [];
    const messages = midi.reduce((n, p) => n + p.messages.length, 0);
    name.textContent = `${m.name} (${counted(m.outputs.length, "output")}${midi.length ? `, ${counted(messages, "MIDI message")}` : ""})`;
    // The last reload, kept until the next: what a save did.
    const status = document.createElement("div");
    status.dataset.status = m.failed ? "failed" : "applied";
    status.classList.toggle("warn", m.failed === true);
    status.textContent = m.status ?? "";
    // What each output sends now, as the MIDI messages below show theirs.
    const values = document.createElement("div");
    values.className = "midi-messages";
    values.dataset.values = m.name;
    values.textContent = m.outputs.map((o) => `${o.address} (${o.source}): ${outputText(o)}`).join(" · ");
    entry.append(name, status, values, ...m.destinations.map((d) => {
      const line = document.createElement("div");
      line.dataset.destination = d.to;
      const lately = grewLately(`${m.name} ${d.to}`, d.refused + d.dropped, now);
      line.classList.toggle("warn", !d.reachable || lately);
      line.textContent = `-> ${d.to}${d.reachable ? "" : " (not reachable yet)"}: ${d.sent} sent, ${d.refused} refused, ${d.dropped} dropped` +
        (d.refused > 0 && d.refused + 1 >= d.sent ? " (nothing listens there)" : "");
      return line;
    }), ...midi.map((p) => {
      // The port's state as the terminal says it, its counts, and what
      // the receiver has from each message now.
      const port = document.createElement("div");
      port.dataset.midi = p.port;
      const line = document.createElement("div");
      line.classList.toggle("warn", !p.open || grewLately(`${m.name} MIDI ${p.port}`, p.dropped, now));
      line.textContent = `-> MIDI ${p.port}${p.api ? ` (${p.api})` : ""}: ` +
        `${p.state}, ${p.sent} sent, ${p.dropped} dropped`;
      const list = document.createElement("div");
      list.className = "midi-messages";
      list.textContent = p.messages.map((k) => `${k.message} (${k.source}): ${k.value ?? "-"}`).join(" · ");
      port.append(line, list);
      return port;
    }));
    return entry;
  }));
}

function text(v) { return v === null ? "NaN/inf" : String(v); }

// What an output sends now. A `bounds = "drop"` sends nothing while its
// value is outside the scale's output range: said so, with the range, in
// place of the NaN it reports.
function outputText(o) {
  if (o.value !== null) return String(Number(o.value.toPrecision(5)));
  const range = o.tunables.find((t) => t.key === "scale")?.value.slice(2);
  if (!o.steps.includes("drop") || o.source_value === null) return "NaN/inf";
  return range ? `not sent, outside ${Math.min(...range)} to ${Math.max(...range)}` : "not sent, outside its bounds";
}

function drawHand(hand, h) {
  const panel = $(hand.key);
  const values = rowValues(h);
  ROWS.forEach((r, i) => { panel.querySelector(`[data-address="${hand.prefix}/${r}"]`).textContent = text(values[i]); });
  for (const k of BUTTONS) panel.querySelector(`[data-button="${k}"]`).classList.toggle("on", h.buttons[k] === 1);
  panel.querySelector(".trigger div").style.height = `${(100 * (h.trigger ?? 0)) / 255}%`;
  const c = panel.querySelector(".stick").getContext("2d");
  c.clearRect(0, 0, 70, 70);
  c.strokeStyle = "#555"; c.strokeRect(0.5, 0.5, 69, 69);
  c.beginPath(); c.moveTo(35, 0); c.lineTo(35, 70); c.moveTo(0, 35); c.lineTo(70, 35); c.stroke();
  c.fillStyle = hand.colour;
  c.beginPath(); c.arc(4 + (62 * h.joystick.x) / 255, 66 - (62 * h.joystick.y) / 255, 5, 0, 2 * Math.PI); c.fill();
  const diff = disagreement(h);
  const agree = panel.querySelector(".agree");
  agree.textContent = diff === null ? "rotation: not a number"
    : `quaternion and matrix differ by ${diff.toFixed(4)} at most (solid: matrix, dashed: quaternion)`;
  agree.classList.toggle("off", diff === null || diff > 0.01);
}

// ---- rotation: the matrix as sent, and the one the quaternion gives

function quaternionMatrix(q) {
  const { x, y, z, w } = q;
  return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
    [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
    [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]];
}

function disagreement(h) {
  const q = h.quaternion;
  if ([q.x, q.y, q.z, q.w, ...h.matrix.flat()].some((v) => v === null)) return null;
  const r = quaternionMatrix(q);
  return Math.max(...r.flatMap((row, i) => row.map((v, j) => Math.abs(v - h.matrix[i][j]))));
}

// ---- the 3D view: a camera turning about a target, perspective by hand

function project(p, canvas) {
  const v = state.view;
  const x = p[0] - v.target[0], y = p[1] - v.target[1], z = p[2] - v.target[2];
  const cy = Math.cos(v.yaw), sy = Math.sin(v.yaw), cp = Math.cos(v.pitch), sp = Math.sin(v.pitch);
  const x1 = cy * x + sy * z, z1 = -sy * x + cy * z;
  const y2 = cp * y - sp * z1, z2 = sp * y + cp * z1;
  const depth = v.distance - z2;
  if (depth < 50) return null;
  const f = canvas.height * 1.4;
  return [canvas.width / 2 + (f * x1) / depth, canvas.height / 2 - (f * y2) / depth];
}

function line(c, canvas, a, b, colour, width = 1, dash = []) {
  const pa = project(a, canvas), pb = project(b, canvas);
  if (!pa || !pb) return;
  c.strokeStyle = colour; c.lineWidth = width; c.setLineDash(dash);
  c.beginPath(); c.moveTo(pa[0], pa[1]); c.lineTo(pb[0], pb[1]); c.stroke();
  c.setLineDash([]);
}

function label(c, canvas, p, words, colour) {
  const q = project(p, canvas);
  if (!q) return;
  c.fillStyle = colour; c.fillText(words, q[0] + 3, q[1] - 3);
}

const add = (a, b, s) => [a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]];

function drawView() {
  const canvas = $("view"), c = canvas.getContext("2d");
  c.clearRect(0, 0, canvas.width, canvas.height);
  c.font = "12px system-ui, sans-serif";
  for (let k = -1000; k <= 1000; k += 100) {  // the floor, y = 0, 100 mm squares
    const colour = k === 0 ? "#3a4150" : "#262b35";
    line(c, canvas, [k, 0, -1000], [k, 0, 1000], colour);
    line(c, canvas, [-1000, 0, k], [1000, 0, k], colour);
  }
  ["X", "Y", "Z"].forEach((name, i) => {  // the base's axes, 400 mm
    const end = [0, 0, 0]; end[i] = 400;
    line(c, canvas, [0, 0, 0], end, AXIS_COLOURS[i], 2);
    label(c, canvas, end, name, AXIS_COLOURS[i]);
  });
  if (!state.latest) return;
  for (const hand of HANDS) {
    const h = state.latest[hand.key], p = [h.position.x, h.position.y, h.position.z];
    if (p.some((v) => v === null)) continue;
    line(c, canvas, [p[0], 0, p[2]], p, "#444b58", 1, [2, 3]);  // down to the floor
    const m = h.matrix, q = h.quaternion;
    const fromQ = [q.x, q.y, q.z, q.w].some((v) => v === null) ? null : quaternionMatrix(q);
    for (let j = 0; j < 3; ++j) {  // column j: the controller's axis j in the base's frame
      const axis = [m[0][j], m[1][j], m[2][j]];
      if (!axis.some((v) => v === null)) {
        line(c, canvas, p, add(p, axis, 150), AXIS_COLOURS[j], 3);
        label(c, canvas, add(p, axis, 160), "xyz"[j], AXIS_COLOURS[j]);
      }
      if (fromQ) line(c, canvas, p, add(p, [fromQ[0][j], fromQ[1][j], fromQ[2][j]], 200), AXIS_COLOURS[j], 1.5, [5, 4]);
    }
    const at = project(p, canvas);
    if (at) {
      c.fillStyle = hand.colour;
      c.beginPath(); c.arc(at[0], at[1], 6, 0, 2 * Math.PI); c.fill();
      c.fillText(`${hand.key} (${hand.prefix})`, at[0] + 9, at[1] + 16);
    }
  }
}

// ---- the plot and the figures

// Steps that leave a value in its source's units: the two share one scale.
const SAME_UNITS = ["clamp", "dead_zone", "smooth"];

// What the plot shows: the history, and each series with how to read it
// from an entry and which scale it takes (0 on the left, 1 on the right).
function plotSeries(pick) {
  if (pick.startsWith("midi:")) {
    const [i, j] = pick.slice(5).split(":").map(Number);
    const k = state.maps ? midiMessages(state.maps.maps[i] ?? {})[j] : null;
    if (!k) return { h: [], series: [] };
    return { h: state.mapHistory, series: [
      { name: `${k.message} (${k.source})`, colour: "#e6e6e6", get: (e) => e.maps[i]?.m[j] ?? null, axis: 0 }] };
  }
  if (pick.startsWith("map:")) {
    const [i, k] = pick.slice(4).split(":").map(Number);
    const o = state.maps?.maps[i]?.outputs[k];
    if (!o) return { h: [], series: [] };
    const shared = o.steps.every((step) => SAME_UNITS.includes(step));
    return { h: state.mapHistory, series: [
      { name: `${o.source} (source)`, colour: "#ff9f5a", get: (e) => e.maps[i]?.s[k] ?? null, axis: shared ? 0 : 1 },
      { name: o.address, colour: "#e6e6e6", get: (e) => e.maps[i]?.v[k] ?? null, axis: 0 }] };
  }
  const name = (k) => `${HANDS[Math.floor(k / ROWS.length)].prefix}/${ROWS[k % ROWS.length]}`;
  const shades = ["#ffb27a", "#ff8a3a", "#cc6a20", "#8fd0ff", "#4aa8ff", "#1f78d0"];
  const rows = pick === "positions"  // rows 0, 1, 2 of each hand: position x, y, z
    ? [0, 1, 2, ROWS.length, ROWS.length + 1, ROWS.length + 2].map((k, i) => ({ k, colour: shades[i] }))
    : [{ k: Number(pick), colour: "#e6e6e6" }];
  return { h: state.history, series: rows.map(({ k, colour }) => ({ name: name(k), colour, get: (e) => e.v[k], axis: 0 })) };
}

// An axis's end, short: to the resolution a thousandth of the span gives,
// "0" below it, and powers of ten beyond five digits either way.
function axisText(v, span) {
  const step = span / 1000, a = Math.abs(v);
  if (a < step) return "0";
  if (a >= 1e5 || a < 1e-3) return v.toExponential(2).replace(/\.?0+e/, "e").replace("e+", "e");
  const digits = Math.max(0, Math.min(6, Math.ceil(-Math.log10(step))));
  return String(Number(Number(v.toFixed(digits)).toPrecision(6)));
}

function drawPlot() {
  const canvas = $("plot"), c = canvas.getContext("2d");
  c.clearRect(0, 0, canvas.width, canvas.height);
  const { h, series } = plotSeries($("pick").value);
  canvas.dataset.series = series.map((s) => s.name).join("|");
  canvas.dataset.scales = String(new Set(series.map((s) => s.axis)).size);
  canvas.dataset.labels = "";
  if (h.length < 2) return;
  const end = h[h.length - 1].t, start = end - PLOT_SECONDS * 1000;
  const step = Math.max(1, Math.floor(h.length / (canvas.width / 2)));  // a point every 2 pixels
  const scales = [0, 1].map((axis) => {
    let lo = Infinity, hi = -Infinity;
    for (const e of h) for (const s of series) { const v = s.get(e); if (s.axis === axis && v !== null && e.t >= start) { lo = Math.min(lo, v); hi = Math.max(hi, v); } }
    if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
    return { lo, hi };
  });
  if (!(scales[0].hi >= scales[0].lo)) return;
  c.font = "11px system-ui, sans-serif";
  const labels = scales.map(({ lo, hi }) => (hi >= lo ? [axisText(hi, hi - lo), axisText(lo, hi - lo)] : []));
  canvas.dataset.labels = labels.flat().join("|");
  // Each side as wide as its labels, so that no label runs into the lines.
  const width = (words) => Math.max(34, ...words.map((w) => c.measureText(w).width + 6));
  const left = width(labels[0]), right = labels[1].length ? width(labels[1]) : 10;
  const x = (t) => left + ((canvas.width - left - right) * (t - start)) / (PLOT_SECONDS * 1000);
  const y = (v, a) => canvas.height - 15 - ((canvas.height - 30) * (v - scales[a].lo)) / (scales[a].hi - scales[a].lo);
  labels.forEach((words, axis) => {
    if (!words.length) return;
    c.fillStyle = axis === 0 ? "#8c96a6" : series.find((s) => s.axis === 1).colour;
    c.textAlign = axis === 0 ? "left" : "right";
    const at = axis === 0 ? 2 : canvas.width - 2;
    c.fillText(words[0], at, 14); c.fillText(words[1], at, canvas.height - 15);
  });
  c.textAlign = "left";
  c.fillStyle = "#8c96a6";
  c.fillText("-10 s", left, canvas.height - 2);
  c.textAlign = "right"; c.fillText("now", canvas.width - right, canvas.height - 2); c.textAlign = "left";
  let legend = left + 10;
  series.forEach((s) => {
    c.strokeStyle = s.colour; c.lineWidth = 1.2; c.beginPath();
    let drawing = false;
    for (let i = 0; i < h.length; i += step) {
      const e = h[i], v = s.get(e);
      if (e.t < start || v === null) { drawing = false; continue; }
      if (drawing) c.lineTo(x(e.t), y(v, s.axis)); else c.moveTo(x(e.t), y(v, s.axis));
      drawing = true;
    }
    c.stroke();
    const words = s.axis === 1 ? `${s.name}, scale on the right` : s.name;
    c.fillStyle = s.colour; c.fillText(words, legend, 12);
    legend += Math.max(70, c.measureText(words).width + 14);
  });
}

// ---- tuning: the numbers of the rule picked in the plot, and the actions

// Sliders on a logarithmic scale; beta's left end is 0, its default.
const SLIDERS = {
  "smooth.min_cutoff": { lo: 0.01, hi: 100, zero: false },
  "smooth.beta": { lo: 0.0001, hi: 10, zero: true },
  "smooth.d_cutoff": { lo: 0.01, hi: 100, zero: false },
};
const STEPS = 1000;
const tune = { shown: "", sending: false, next: null, wrote: {}, bad: false, holding: false };
window.addEventListener("pointerup", () => { tune.holding = false; });

function sliderValue(s, position) {
  if (s.zero && position === 0) return 0;
  const x = s.lo * Math.pow(s.hi / s.lo, position / STEPS);
  return Number(x.toPrecision(2));
}

function sliderPosition(s, x) {
  if (!(x > 0)) return 0;
  return Math.round((STEPS * Math.log(Math.min(s.hi, Math.max(s.lo, x)) / s.lo)) / Math.log(s.hi / s.lo));
}

// The version a write names: the one the page's own last write made, while
// the feed still shows the one it replaced.
function versionOf(m) {
  const w = tune.wrote[m.file];
  return w && w.over === m.version ? w.version : m.version;
}

async function post(path, body) {
  const r = await fetch(path, { method: "POST", headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" }, body: JSON.stringify(body) });
  let answer = {};
  try { answer = await r.json(); } catch (e) { /* a body that is not JSON says nothing more */ }
  return { status: r.status, answer };
}

function say(words, bad) {
  tune.bad = bad;
  const el = $("tunesay");
  el.textContent = words;
  el.classList.toggle("bad", bad);
}

// One write at a time, the next with the version the last one made; a
// slider that moves on meanwhile sends only where it stopped.
async function setValue(i, key, value) {
  if (tune.sending) { tune.next = { i, key, value }; return; }
  const m = state.maps?.maps[i], o = m?.outputs[tune.k];
  if (!m || !o) return;
  tune.sending = true;
  const over = m.version;
  const { status, answer } = await post("/set", { map: m.file, rule: o.name ?? o.address, key, value, version: versionOf(m) });
  tune.sending = false;
  if (status === 200) {
    tune.wrote[m.file] = { over, version: answer.version };
    say(`${key} = ${Array.isArray(value) ? value.join(", ") : value}: written into ${m.file}`, false);
  } else if (status === 409) {
    tune.next = null;
    say(`Not written: ${m.file} changed on disk since this page read it (saved in an editor?). ` +
      "The file keeps what is on disk; the controls show it once the tap has read it.", true);
    return;
  } else {
    say(`Not written (${status}): ${answer.error ?? "refused"}`, true);
  }
  if (tune.next) { const n = tune.next; tune.next = null; setValue(n.i, n.key, n.value); }
}

async function act(body, words) {
  const { status, answer } = await post("/action", body);
  say(status === 200 ? words : `${body.action} refused (${status}): ${answer.error ?? ""}`, status !== 200);
}

function element(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
}

function keyControl(i, t) {
  const row = element("div", { className: "key" });
  row.dataset.key = t.key;
  const shown = element("span", { className: "written" });
  const show = () => { shown.textContent = t.written.length ? t.written.join(", ") : `default (${t.value.join(", ")})`; };
  show();
  const slider = SLIDERS[t.key];
  if (slider) {
    const input = element("input", { type: "range", min: 0, max: STEPS, step: 1, value: sliderPosition(slider, t.value[0]) });
    input.addEventListener("pointerdown", () => { tune.holding = true; });
    input.addEventListener("input", () => { shown.textContent = `${sliderValue(slider, Number(input.value))} …`; });
    input.addEventListener("change", () => setValue(i, t.key, sliderValue(slider, Number(input.value))));
    row.append(element("label", {}, t.key), input, shown);
    return row;
  }
  // Each number as the file writes it (a learnt -399.99994 whole), in a
  // field as wide as its text.
  const inputs = t.value.map((v, k) => {
    const words = t.written[k] ?? String(v);
    const input = element("input", { type: "number", step: "any", value: words });
    input.style.width = `calc(${Math.max(5, words.length + 2)}ch + 10px)`;
    return input;
  });
  const send = () => {
    const values = inputs.map((e) => Number(e.value));
    if (values.some((v) => !Number.isFinite(v) || inputs.some((e) => e.value === ""))) return say(`${t.key}: numbers only`, true);
    setValue(i, t.key, values.length === 1 ? values[0] : values);
  };
  for (const e of inputs) e.addEventListener("change", send);
  row.append(element("label", {}, t.key), element("div", { className: "numbers" }, ...inputs), shown);
  return row;
}

function actionButton(words, body, done) {
  const b = element("button", { textContent: words });
  b.dataset.action = body.action + (body.hands ? `:${body.hands}` : "");
  b.addEventListener("click", () => act(body, done));
  return b;
}

// The buttons that need no rule: there from the start.
function performerButtons() {
  return [
    actionButton("recentre left", { action: "recenter", hands: "left" }, "left hand recentred"),
    actionButton("recentre right", { action: "recenter", hands: "right" }, "right hand recentred"),
    actionButton("recentre both", { action: "recenter", hands: "both" }, "both hands recentred"),
    actionButton("end solo", { action: "end_solo" }, "solo ended"),
    actionButton("resend", { action: "resend" }, "every value sent again"),
  ];
}

// Those of the rule picked: an OSC rule by its name or address, a MIDI one
// by its name; `o` an output, or null with `rule` null for a MIDI message
// that has no name.
function ruleButtons(m, o, rule) {
  if (rule === null) return [element("div", { className: "note", textContent: "give this MIDI message a name in the file to solo or mute it from here" })];
  const map = m.file;
  const buttons = [
    actionButton("solo", { action: "solo", map, rule }, `${rule} soloed`),
    actionButton("mute", { action: "mute", map, rule }, `${rule} muted`),
    actionButton("unmute", { action: "unmute", map, rule }, `${rule} unmuted`),
  ];
  if (o?.steps.includes("scale")) {
    const learn = element("button", { textContent: "learn range" });
    learn.dataset.action = "learn";
    learn.addEventListener("click", async () => {
      const learning = learn.classList.contains("on");
      await act(learning ? { action: "end_learn" } : { action: "learn", map, rule },
        learning ? `range learnt: written into ${map} as the scale's input` : `learning ${rule}: move through its extent, then press stop`);
      if (!tune.bad) { learn.classList.toggle("on", !learning); learn.textContent = learning ? "learn range" : "stop"; }
    });
    buttons.push(learn);
  }
  return buttons;
}

// The panel is there with the token while a map runs: the performer's
// buttons at once, and the rule picked in the plot below its title. Built
// again when the pick or the file's version changes; not while a slider is
// held or a write is on its way, so nothing is taken from the hand.
function drawTune() {
  const panel = $("tune"), pick = $("pick").value;
  panel.hidden = !TOKEN || !state.maps || state.maps.maps.length === 0;
  if (panel.hidden) { tune.shown = ""; return; }
  if (!$("performer").firstChild) $("performer").replaceChildren(...performerButtons());
  const [kind, i, k] = pick.split(":");
  const m = kind === "map" || kind === "midi" ? state.maps.maps[Number(i)] : null;
  const o = kind === "map" ? m?.outputs[Number(k)] : null;
  const midi = kind === "midi" && m ? midiMessages(m)[Number(k)] : null;
  const id = o || midi ? `${pick}|${m.version}` : "none";
  if (id === tune.shown || tune.holding || tune.sending) return;
  const sameRule = tune.shown.split("|")[0] === pick;
  tune.shown = id;
  tune.k = Number(k);
  if (o) {
    $("tunetitle").textContent = `Tune ${o.address}${o.name ? ` (${o.name})` : ""} in ${m.file}: written into the map file in place`;
    $("tunekeys").replaceChildren(...o.tunables.map((t) => keyControl(Number(i), t)));
    $("tuneacts").replaceChildren(...ruleButtons(m, o, o.name ?? o.address));
  } else if (midi) {
    $("tunetitle").textContent = `MIDI ${midi.name ? `${midi.name}: ` : ""}${midi.message} (${midi.source}) in ${m.file}`;
    $("tunekeys").replaceChildren();
    $("tuneacts").replaceChildren(...ruleButtons(m, null, midi.name));
  } else {
    $("tunetitle").textContent = "The performer's buttons; pick a mapped output or a MIDI message in the plot to tune, solo or mute it";
    $("tunekeys").replaceChildren();
    $("tuneacts").replaceChildren();
  }
  if (!sameRule) say("", false);
}

function drawStats() {
  const s = state.stats;
  if (!s || s === state.statsShown) return;  // once a second is enough
  state.statsShown = s;
  const rows = [
    ["sender", s.sender ?? "none yet"],
    ["senders", s.senders > 1 ? `<span class="warn">WARNING: ${s.senders} senders within the last second (two bridges running?)</span>` : String(s.senders)],
    ["bundles/s", `${s.bundles_per_second} (${s.messages_per_second} messages/s)`],
    ["period deviation", `p50 ${s.deviation_p50_us} &micro;s, p99 ${s.deviation_p99_us} &micro;s`],
    ["gaps over 8 ms", String(s.gaps)],
    ["longest catch-up burst", String(s.longest_burst)],
    ["malformed", String(s.malformed)],
    ["received", `${s.received} datagrams, ${s.bundles} bundles`],
    ["dropped for the web", `${s.web.handoff_dropped} in the tap, ${s.web.dropped} for this page` +
      (s.web.maps_dropped ? `, ${s.web.maps_dropped} of the maps' values` : "")],
  ];
  $("stats").innerHTML = rows.map(([k, v]) => `<dt>${k}</dt><dd data-stat="${k}">${v}</dd>`).join("");
}

function setText(element, text) { if (element.textContent !== text) element.textContent = text; }

function frame(now) {
  requestAnimationFrame(frame);
  const silentMs = performance.now() - state.lastAt;
  const noData = $("nodata");
  noData.hidden = state.open && (state.paused || (state.latest && silentMs <= NO_DATA_MS));
  if (!state.open) setText(noData, "Not connected to trackosc-tap: is it running with --web? Trying again every second.");
  else if (!state.latest) setText(noData, "No data: nothing received from trackosc yet. Is it running, sending to the tap's port?");
  else setText(noData, `No data: nothing from trackosc for ${(silentMs / 1000).toFixed(0)} s. Is trackosc still running?`);
  setText($("link"), state.open ? `connected to ${location.host}` : "not connected");
  $("link").classList.toggle("bad", !state.open);
  $("paused").hidden = !state.paused;
  if (!state.changed || now - state.drawnAt < VIEW_MS) return;
  state.changed = false;
  state.drawnAt = now;
  drawView();
  if (now - state.slowAt >= SLOW_MS) {
    state.slowAt = now;
    if (state.latest) for (const hand of HANDS) drawHand(hand, state.latest[hand.key]);
    drawPlot();
    drawMaps();
    drawTune();
  } else {
    state.changed = true;  // the values and the plot are still to draw
  }
  drawStats();
}

// ---- input: drag to turn, wheel to zoom, space (or p) to pause

function listen() {
  const canvas = $("view");
  let drag = null;
  canvas.addEventListener("mousedown", (e) => { drag = [e.clientX, e.clientY]; });
  window.addEventListener("mouseup", () => { drag = null; });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    state.view.yaw += (e.clientX - drag[0]) * 0.01;
    state.view.pitch = Math.max(-1.5, Math.min(1.5, state.view.pitch + (e.clientY - drag[1]) * 0.01));
    state.changed = true;
    drag = [e.clientX, e.clientY];
  });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    state.view.distance = Math.max(300, Math.min(8000, state.view.distance * Math.exp(e.deltaY * 0.001)));
    state.changed = true;
  });
  window.addEventListener("keydown", (e) => {
    if (e.key === " " || e.key === "p") { state.paused = !state.paused; state.changed = true; e.preventDefault(); }
  });
}

// The canvases draw at the size the layout gives them, one pixel a pixel,
// so that their words keep their size on a phone as on a desk.
function fitCanvases() {
  const fit = new ResizeObserver((entries) => {
    for (const { target } of entries) {
      const w = Math.round(target.clientWidth), h = Math.round(target.clientHeight);
      if (w > 0 && h > 0 && (target.width !== w || target.height !== h)) { target.width = w; target.height = h; }
    }
    state.changed = true;
    state.slowAt = 0;
  });
  fit.observe($("view"));
  fit.observe($("plot"));
}

buildHands();
listen();
fitCanvases();
requestAnimationFrame(frame);
