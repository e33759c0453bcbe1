// The console page: the target's run, its scopes as live plots fed by the server's sample
// stream, its parameters to tune, and what the kernel holds for it.
"use strict";

const WINDOWS = [5, 10, 30, 60];  // seconds of model time a plot shows
const KEEP_S = 65;                // seconds of samples a page keeps a scope
const REDRAW_MS = 100;            // a plot redraws at most this often

const app = { target: null, scopes: [], state: {}, token: "", elements: [], staged: new Map(),
              marks: [] };
window.rtmonConsole = app;  // for whoever drives the page from the browser's own tools

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...kids) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const k of kids) e.append(k);
  return e;
};
const fmt = (v) => (Number.isInteger(v) ? String(v) : String(+v.toPrecision(10)));

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (method === "POST") {
    opts.headers["Content-Type"] = "application/json";
    if (app.token) opts.headers["X-Rtmon-Token"] = app.token;
    opts.body = JSON.stringify(body ?? {});
  }
  const res = await fetch(path, opts);
  let data = {};
  try { data = await res.json(); } catch (e) { data = { error: `answer ${res.status}` }; }
  return { ok: res.ok, status: res.status, data };
}

// ---- the run ----

function showState(st) {
  app.state = st;
  const badge = $("state");
  const [text, cls] = st.ended ? ["ended", "ended"] : st.running ? ["running", "running"]
                                                                : ["waiting", "waiting"];
  badge.textContent = text;
  badge.className = "badge " + cls;
  $("time").textContent = st.time.toFixed(2);
  $("start").disabled = st.ended || st.running;
  $("stop").disabled = st.ended;
  const banner = $("banner");
  if (st.ended) {
    banner.hidden = false;
    banner.textContent = "The target has ended: its run is over. The plots keep what came before.";
  } else if (st.node_error) {
    banner.hidden = false;
    banner.textContent = "The target's node cannot be reached: " + st.node_error +
                         ". The console goes on as soon as it answers again.";
  } else if (st.error) {
    banner.hidden = false;
    banner.textContent = "The target does not answer: " + st.error;
  } else {
    banner.hidden = true;
  }
  st.scopes.forEach((c, i) => app.scopes[i] && showCounts(app.scopes[i], c));
  const marks = st.marks || [];
  const newest = (m) => (m.length ? m[m.length - 1].t + m[m.length - 1].what : "");
  if (marks.length !== app.marks.length || newest(marks) !== newest(app.marks)) {
    app.marks = marks;
    for (const s of app.scopes) s.dirty = true;
  }
}

// A change is a dashed line at the model time it took effect, named at the top of the plot.
function drawMarks(ctx, area, g) {
  ctx.save();
  ctx.strokeStyle = "#b35c00";
  ctx.fillStyle = "#b35c00";
  ctx.font = "11px sans-serif";
  ctx.setLineDash([4, 3]);
  // Named along the bottom, out of the legend's way, a row up for each of close neighbours.
  let row = 0, lastX = -Infinity;
  for (const m of app.marks) {
    const x = g.toDomXCoord(m.t);
    if (!(x >= area.x && x <= area.x + area.w)) continue;
    ctx.beginPath();
    ctx.moveTo(x, area.y);
    ctx.lineTo(x, area.y + area.h);
    ctx.stroke();
    row = x - lastX < 160 ? (row + 1) % 4 : 0;
    lastX = x;
    const w = ctx.measureText(m.what).width;
    const tx = x + 3 + w <= area.x + area.w ? x + 3 : x - 3 - w;  // left of it near the edge
    ctx.fillText(m.what, tx, area.y + area.h - 4 - 13 * row);
  }
  ctx.restore();
}

async function order(what) {
  const r = await api("POST", "/api/" + what);
  if (!r.ok) alertBanner(r.data.error);
}

function alertBanner(text) {
  const banner = $("banner");
  banner.hidden = false;
  banner.textContent = text;
}

function armStop() {
  const b = $("stop");
  if (b.classList.contains("armed")) {
    b.classList.remove("armed");
    b.textContent = "Stop the run";
    order("stop");
    return;
  }
  b.classList.add("armed");
  b.textContent = "Click again to stop";
  setTimeout(() => { b.classList.remove("armed"); b.textContent = "Stop the run"; }, 3000);
}

// ---- scopes ----

function makeScope(info, i) {
  const s = { info, rows: [], received: 0, skipped: 0, paused: false, window: 10, dirty: false,
              graph: null, node: null };
  const select = el("select");
  for (const w of WINDOWS) select.append(el("option", { value: w, textContent: `last ${w} s` }));
  select.value = s.window;
  select.onchange = () => { s.window = +select.value; s.dirty = true; };
  const pause = el("button", { textContent: "Pause" });
  pause.onclick = () => {
    s.paused = !s.paused;
    pause.textContent = s.paused ? "Resume" : "Pause";
    s.node.classList.toggle("paused", s.paused);
    s.dirty = true;
  };
  const stats = el("span", { className: "stats" });
  const plot = el("div", { className: "plot", id: `scope-${i}-plot` });
  s.stats = stats;
  s.node = el("div", { className: "scope", id: `scope-${i}` },
              el("div", { className: "bar" },
                 el("span", { className: "title", textContent: `Scope ${info.name}` }),
                 el("span", { className: "meta", textContent:
                   `${info.channels} channels · every ${+info.tsamp.toPrecision(6)} s · mailbox ${info.mailbox || "unknown"}` }),
                 pause, select, stats),
              plot);
  $("scopes").append(s.node);
  const labels = ["model time"];
  // The channels by the names the model gives them (an older rtmon sends none).
  for (let k = 1; k <= info.channels; k++)
    labels.push(info.labels && info.labels[k - 1] ? info.labels[k - 1] : `${info.name}.${k}`);
  s.graph = new Dygraph(plot, [[0, ...Array(info.channels).fill(null)]], {
    labels, xlabel: "model time (s)", legend: "always", labelsSeparateLines: false,
    showRangeSelector: false, connectSeparatedPoints: false, animatedZooms: false,
    underlayCallback: drawMarks,
  });
  showCounts(s, { samples: 0, lost: 0, gaps: 0, dropped: 0 });
  return s;
}

function showCounts(s, c) {
  s.counts = c;
  const last = s.rows.length ? s.rows[s.rows.length - 1][0].toFixed(2) : "–";
  const lost = c.lost < 0 ? "?" : c.lost;
  s.stats.innerHTML = "";
  s.stats.append(
    `last t ${last} s · received ${s.received} · lost at the mailbox `,
    el("span", { className: c.lost > 0 ? "bad" : "", textContent: lost, id: `scope-${app.scopes.indexOf(s)}-lost` }),
    // Periods of the time column without a sample: what another reader took, too.
    ` · missing periods `,
    el("span", { className: c.gaps > 0 ? "bad" : "", textContent: c.gaps ?? 0, id: `scope-${app.scopes.indexOf(s)}-gaps` }),
    ` · skipped by this page ${c.dropped ?? 0}`);
}

function addSamples(msg) {
  const s = app.scopes[msg.scope];
  if (!s) return;
  const w = msg.width, d = msg.d;
  const last = s.rows.length ? s.rows[s.rows.length - 1][0] : -Infinity;
  const step = s.info.tsamp;
  for (let k = 0; k + w <= d.length; k += w) {
    // A stream that reconnects sends its history again: keep each sample once.
    if (d[k] <= last) continue;
    // A period without a sample breaks the traces there instead of drawing across it.
    const prev = s.rows.length ? s.rows[s.rows.length - 1][0] : null;
    if (prev !== null && step > 0 && d[k] - prev > 1.5 * step)
      s.rows.push([prev + step, ...Array(w - 1).fill(null)]);
    s.rows.push(d.slice(k, k + w));
    s.received++;
  }
  const t = s.rows.length ? s.rows[s.rows.length - 1][0] : 0;
  let drop = 0;
  while (drop < s.rows.length && s.rows[drop][0] < t - KEEP_S) drop++;
  if (drop) s.rows.splice(0, drop);
  s.dirty = true;
}

function redraw() {
  for (const s of app.scopes) {
    if (!s.dirty || s.paused || !s.rows.length) continue;
    s.dirty = false;
    const t = s.rows[s.rows.length - 1][0];
    let from = s.rows.length - 1;
    while (from > 0 && s.rows[from - 1][0] >= t - s.window) from--;
    s.graph.updateOptions({ file: s.rows.slice(from), dateWindow: [Math.max(0, t - s.window), t] });
    showCounts(s, s.counts);
  }
}

function openStream() {
  const es = new EventSource("/api/stream");
  es.addEventListener("samples", (e) => addSamples(JSON.parse(e.data)));
  es.addEventListener("status", (e) => showState(JSON.parse(e.data)));
  app.stream = es;
}

// ---- parameters ----

function groupOf(block) { return block; }

function buildParams(elements) {
  app.elements = elements;
  const body = $("params").tBodies[0];
  body.innerHTML = "";
  let group = null;
  for (const e of elements) {
    if (groupOf(e.block) !== group) {
      group = groupOf(e.block);
      body.append(el("tr", { className: "group" }, el("td", { colSpan: 4, textContent: group })));
    }
    const input = el("input", { value: fmt(e.value), id: `param-${e.index}` });
    const why = el("span", { className: "why", id: `param-${e.index}-why` });
    const note = el("span", { className: "note" });
    const held = el("td", { className: "held", id: `param-${e.index}-held`, textContent: fmt(e.value) });
    const set = el("button", { textContent: "Set", title: "change this element alone" });
    const row = el("tr", { id: `param-row-${e.index}` },
                   el("td", { textContent: e.element }), el("td", {}, input, why, note),
                   el("td", {}, set), held);
    const stage = () => {
      why.textContent = "";
      if (input.value.trim() === fmt(e.value)) app.staged.delete(e.index);
      else app.staged.set(e.index, input.value.trim());
      row.classList.toggle("staged", app.staged.has(e.index));
      showBatch();
    };
    input.oninput = stage;
    input.onkeydown = (ev) => { if (ev.key === "Enter") setOne(e.index); };
    set.onclick = () => setOne(e.index);
    e.row = row; e.input = input; e.why = why; e.note = note; e.held = held;
    body.append(row);
  }
}

function showBatch(text = "", bad = false) {
  $("apply").disabled = app.staged.size === 0;
  $("discard").disabled = app.staged.size === 0;
  $("apply").textContent = app.staged.size ? `Apply ${app.staged.size} together` : "Apply together";
  const m = $("batch-msg");
  m.textContent = text;
  m.className = bad ? "bad" : "";
}

function parseValue(e, text) {
  const v = Number(text);
  if (text === "" || !Number.isFinite(v)) {
    e.why.textContent = `"${text}" is not a number`;
    return null;
  }
  return v;
}

function showReadBack(data) {
  const byIndex = new Map(data.applied.map((a) => [a.index, a]));
  for (const n of data.elements) {
    const e = app.elements[n.index];
    if (!e) continue;
    e.value = n.value;
    e.held.textContent = fmt(n.value);
    const a = byIndex.get(n.index);
    if (!a) continue;
    app.staged.delete(n.index);
    e.row.classList.remove("staged");
    e.row.classList.add("changed");
    setTimeout(() => e.row.classList.remove("changed"), 1500);
    e.input.value = fmt(n.value);
    e.why.textContent = "";
    e.note.textContent = a.value !== a.sent ? `sent ${fmt(a.sent)}; the target keeps ${fmt(a.value)}` : "";
  }
  showBatch();
}

async function setOne(index) {
  const e = app.elements[index];
  const v = parseValue(e, e.input.value.trim());
  if (v === null) return;
  const r = await api("POST", "/api/param", { index, value: v });
  if (r.ok) {
    showReadBack(r.data);
    showBatch(`${e.element} of ${e.block} changed at model time ${r.data.at.toFixed(3)} s`);
  } else {
    e.why.textContent = r.data.error;
  }
}

async function applyTogether() {
  const changes = [];
  for (const [index, text] of app.staged) {
    const v = parseValue(app.elements[index], text);
    if (v === null) return showBatch("fix the marked values first; nothing was sent", true);
    changes.push({ index, value: v });
  }
  const r = await api("POST", "/api/params", { changes });
  if (r.ok) {
    showReadBack(r.data);
    showBatch(`${changes.length} values changed in one step, at model time ${r.data.at.toFixed(3)} s`);
  } else {
    const at = r.data.index !== undefined ? app.elements[r.data.index] : null;
    if (at) at.why.textContent = r.data.error;
    showBatch(r.data.error, true);
  }
}

function discard() {
  for (const index of app.staged.keys()) {
    const e = app.elements[index];
    e.input.value = fmt(e.value);
    e.row.classList.remove("staged");
    e.why.textContent = "";
  }
  app.staged.clear();
  showBatch();
}

// A saved file goes to the server whole, which applies it as one batch or refuses it whole.
async function loadFile(input) {
  const f = input.files[0];
  input.value = "";
  if (!f) return;
  const m = $("file-msg");
  const text = await f.text();
  const r = await api("POST", "/api/params/file", { file: text, name: f.name });
  if (r.ok) {
    showReadBack(r.data);
    const n = r.data.applied.length;
    m.textContent = `${n} value${n === 1 ? "" : "s"} of ${f.name} applied in one step, at model time ${r.data.at.toFixed(3)} s`;
    m.className = "";
  } else {
    m.textContent = r.data.error;
    m.className = "bad";
  }
}

// ---- kernel ----

async function showKernel() {
  const r = await api("GET", "/api/kernel").catch(() => null);
  if (!r || !r.ok || !r.data.objects) return;
  const body = $("kernel").tBodies[0];
  body.innerHTML = "";
  const kinds = { task: "task", mbx: "mailbox", sem: "semaphore" };
  const objs = r.data.objects.slice().sort((a, b) => (b.target - a.target) || a.kind.localeCompare(b.kind));
  for (const o of objs) {
    let state = "", details = "";
    if (o.kind === "task") {
      state = o.state;
      details = `priority ${o.priority}` + (o.overruns !== undefined ? ` · overruns ${o.overruns}` : "");
    } else if (o.kind === "mbx") {
      state = `${o.held} of ${o.capacity} bytes held`;
      details = `users ${o.users} · sent ${o.sent} · refused ${o.refused}`;
    } else {
      state = `count ${o.count}`;
    }
    body.append(el("tr", {},
      el("td", { className: "mine", textContent: o.target ? "●" : "" }),
      el("td", { textContent: o.name || (o.console ? "(this console)" : "(no name)") }), el("td", { textContent: kinds[o.kind] || o.kind }),
      el("td", { textContent: o.owner + (o.alive ? "" : " (dead)") }),
      el("td", { textContent: state }), el("td", { textContent: details })));
  }
}

// ---- start ----

async function main() {
  const m = location.hash.match(/token=([0-9a-f]+)/);
  app.token = m ? m[1] : sessionStorage.getItem("rtmon-token") || "";
  const t = await api("GET", "/api/target");
  app.target = t.data;
  $("model").textContent = t.data.model;
  $("task").textContent = t.data.task;
  document.title = `${t.data.model} · rtmon console`;
  if (t.data.token_required) {
    $("token-box").hidden = false;
    $("token").value = app.token;
    $("token").oninput = () => {
      app.token = $("token").value.trim();
      sessionStorage.setItem("rtmon-token", app.token);
    };
  }
  app.scopes = t.data.scope_list.map(makeScope);
  if (!app.scopes.length) $("scopes").textContent = "The target has no scope.";
  showState(t.data);
  const p = await api("GET", "/api/params");
  buildParams(p.data.elements);
  showBatch();
  $("start").onclick = () => order("start");
  $("stop").onclick = armStop;
  $("apply").onclick = applyTogether;
  $("discard").onclick = discard;
  $("load").onchange = (ev) => loadFile(ev.target);
  openStream();
  setInterval(redraw, REDRAW_MS);
  showKernel();
  setInterval(showKernel, 2000);
}

main();
