// The live page: one document with its style, script and drawings inline, so
// that it works on a bench or a controller with no way out to the internet.
// It reads /api/state once a second and redraws what changed.

#include "web/live_server.h"

namespace kivhost {

// Served unchanged at "/"; the PAGE raw-string delimiter lets the markup hold quotes, backslashes
// and parentheses as written. The script schedules the next poll one second after each fetch ends,
// so polls never overlap. It rebuilds every device's markup only when a stamp of rounds,
// alarm-change count, report total, control count and newest change time differs, or on resize, a
// view button or a new distance. Bars fit the page: at 800 px, room is 750, and 200 cells give
// slots of (750-48)/200 = 3.51 px, so every tenth cell is numbered (5 × 3.51 < 20 ≤ 10 × 3.51).
const char* const kLivePageHtml = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Battery balancer</title>
<style>
:root { --bg:#f4f5f7; --card:#fff; --ink:#1d2330; --mute:#5b6475; --line:#d9dde4;
        --bar:#3b7dd8; --low:#d9480f; --high:#2b8a3e; --odd:#f59f00; --miss:#adb5bd; --alarm:#c92a2a; }
* { box-sizing: border-box; }
body { margin:0; font:15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
       background:var(--bg); color:var(--ink); }
header { padding:10px 16px; background:#1d2330; color:#fff; display:flex; flex-wrap:wrap;
         gap:4px 16px; align-items:baseline; }
header h1 { font-size:18px; margin:0; }
#status { color:#c5cbd6; font-size:13px; }
#status.stale { color:#ffa8a8; }
main { padding:12px; max-width:1400px; margin:0 auto; }
.device > h2 { font-size:17px; margin:8px 4px; }
.grid { display:grid; grid-template-columns:repeat(auto-fit, minmax(250px, 1fr)); gap:12px; }
.card { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:10px 12px; }
.card h3 { font-size:13px; text-transform:uppercase; letter-spacing:.04em; color:var(--mute); margin:0 0 6px; }
dl { display:grid; grid-template-columns:auto 1fr; gap:2px 10px; margin:0; }
dt { color:var(--mute); } dd { margin:0; font-variant-numeric:tabular-nums; }
.big { font-size:26px; font-weight:600; }
.wide { grid-column:1 / -1; }
.controls { display:flex; flex-wrap:wrap; gap:8px 14px; align-items:center; margin-bottom:6px; font-size:14px; }
.controls button { font:inherit; padding:3px 10px; border:1px solid var(--line); border-radius:14px; background:#fff; }
.controls button.on { background:var(--ink); color:#fff; border-color:var(--ink); }
.controls input { width:5em; font:inherit; }
svg.cells { max-width:100%; height:auto; display:block; }
.cell rect.bar { fill:var(--bar); }
.cell.outlier rect.bar { fill:var(--odd); }
.cell.lowest rect.bar { fill:var(--low); }
.cell.highest rect.bar { fill:var(--high); }
.cell.missing rect.bar { fill:url(#hatch); stroke:var(--miss); }
svg text { font-size:11px; fill:var(--mute); }
svg text.mark { font-weight:700; fill:var(--ink); }
.legend { display:flex; flex-wrap:wrap; gap:4px 14px; font-size:13px; color:var(--mute); margin-top:4px; }
.legend i { display:inline-block; width:11px; height:11px; border-radius:2px; margin-right:4px; vertical-align:-1px; }
ul.list { list-style:none; margin:0; padding:0; font-size:14px; }
ul.list li { padding:3px 0; border-top:1px solid var(--line); }
ul.list li:first-child { border-top:0; }
.raised { color:var(--alarm); font-weight:600; }
.note { font-size:12px; color:var(--mute); margin:6px 0 0; }
code { font-size:12px; word-break:break-all; }
.none { color:var(--mute); }
</style>
</head>
<body>
<header><h1>Battery balancer</h1><span id="status">connecting…</span></header>
<main id="devices"></main>
<svg width="0" height="0" style="position:absolute"><defs>
<pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">
<rect width="6" height="6" fill="#eef0f3"/><line x1="0" y1="0" x2="0" y2="6" stroke="#adb5bd" stroke-width="3"/>
</pattern></defs></svg>
<script>
"use strict";
const views = {
  voltage: { label: "Voltage", unit: "V", key: "voltage_v", digits: 3, pad: 0.05 },
  temperature: { label: "Temperature", unit: "°C", key: "temperature_c", digits: 1, pad: 2 },
  resistance: { label: "Internal resistance", unit: "", key: "resistance_reading", digits: 3, pad: 0.05 }
};
let view = "voltage";
let distanceMv = 50;
let last = null;

const esc = s => String(s).replace(/[&<>"']/g, c => ({"&":"&amp;","<":"&lt;",">":"&gt;","\"":"&quot;","'":"&#39;"}[c]));
const num = (v, d, unit) => v === null || v === undefined ? "—" : v.toFixed(d) + (unit ? " " + unit : "");
const when = ms => ms ? new Date(ms).toLocaleTimeString() : "—";

function cellsSvg(d) {
  const v = views[view], cells = d.cells, n = cells.length;
  if (!n) return '<p class="none">No record yet.</p>';
  const values = cells.filter(c => !c.missing).map(c => c[v.key]);
  let lo = Math.min(...values), hi = Math.max(...values);
  if (!values.length) { lo = 0; hi = 1; }
  const pad = Math.max((hi - lo) * 0.25, v.pad);
  lo -= pad; hi += pad;
  if (view !== "temperature" && lo < 0) lo = 0;
  // Drawn at the size it is shown, so text stays text-sized at any cell count.
  const room = Math.max(300, (document.getElementById("devices").clientWidth || 800) - 50);
  const st = d.cell_stats, top = 18, plot = 170, bottom = 22, left = 44;
  const slot = Math.max(3, Math.min(56, (room - left - 4) / n));
  const W = left + n * slot + 4, H = top + plot + bottom;
  const y = val => top + plot - (val - lo) / (hi - lo) * plot;
  const labelEvery = slot >= 20 ? 1 : [2, 5, 10, 20, 40].find(k => k * slot >= 20) || 40;
  let s = `<svg class="cells" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(v.label)} of every cell">`;
  for (const t of [lo, (lo + hi) / 2, hi]) {
    s += `<line x1="${left}" x2="${W}" y1="${y(t)}" y2="${y(t)}" stroke="#e3e6eb"/>`;
    s += `<text x="${left - 4}" y="${y(t) + 4}" text-anchor="end">${t.toFixed(v.digits === 1 ? 0 : 2)}</text>`;
  }
  cells.forEach((c, i) => {
    const gap = slot >= 8 ? Math.min(6, slot * 0.2) : 0.5, x = left + i * slot + gap / 2, w = slot - gap;
    const cls = ["cell"];
    let mark = "";
    if (c.missing) cls.push("missing");
    else {
      if (st && c.cell === st.lowest_cell) { cls.push("lowest"); mark = "▼"; }
      if (st && c.cell === st.highest_cell && st.highest_cell !== st.lowest_cell) { cls.push("highest"); mark = "▲"; }
      if (st && Math.abs(c.voltage_v - st.mean_v) * 1000 > distanceMv) cls.push("outlier");
    }
    const val = c.missing ? null : c[v.key];
    const title = `cell ${c.cell} (slave ${c.slave}): ` + (c.missing ? "no answer in the last round" :
      `${num(c.voltage_v, 3, "V")}, ${num(c.temperature_c, 1, "°C")}, resistance ${num(c.resistance_reading, 3)}`);
    s += `<g class="${cls.join(" ")}" data-cell="${c.cell}"><title>${esc(title)}</title>`;
    if (c.missing) {
      s += `<rect class="bar" x="${x}" y="${top}" width="${w}" height="${plot}"/>`;
      s += `<text x="${x + w / 2}" y="${top + plot / 2}" text-anchor="middle" class="mark">?</text>`;
    } else {
      const yy = Math.min(y(val), top + plot - 1);
      s += `<rect class="bar" x="${x}" y="${yy}" width="${w}" height="${top + plot - yy}"/>`;
      if (mark) s += `<text x="${x + w / 2}" y="${yy - 4}" text-anchor="middle" class="mark">${mark}</text>`;
    }
    if ((i + 1) % labelEvery === 0 || i === 0)
      s += `<text x="${x + w / 2}" y="${H - 6}" text-anchor="middle">${c.cell}</text>`;
    s += `</g>`;
  });
  return s + `</svg>`;
}

function alarmText(a) {
  return `<b>${esc(a.id)}</b> ${esc(a.name)} ` +
    (a.value !== undefined ? `(value ${a.value}, ${esc(a.bound)} ${a.limit})` : `(level ${a.level})`);
}

function deviceHtml(d) {
  const r = d.last_round, g = d.group, st = d.cell_stats, dis = d.discharge, l = d.line;
  const skipped = r ? (r.skipped_cells.map(c => "cell " + c.cell).concat(r.tc_answered === false ? ["current/temperature module"] : [])) : [];
  let h = `<section class="device" data-id="${d.data_id}"><h2>Device ${d.data_id}</h2><div class="grid">`;
  h += `<div class="card"><h3>Device</h3><dl>
    <dt>Data id</dt><dd>${d.data_id}</dd>
    <dt>Port</dt><dd>${esc(l.port)}</dd>
    <dt>Line</dt><dd>${l.baud} bit/s ${l.data_bits}${esc(l.parity)}${l.stop_bits}, answer within ${l.response_timeout_ms} ms</dd>
    <dt>Rounds</dt><dd>${d.rounds}</dd>
    <dt>Last round</dt><dd>${r ? when(r.time_unix_ms) + " in " + (r.duration_ms / 1000).toFixed(2) + " s" : "—"}</dd>
    <dt>Skipped</dt><dd id="skipped-${d.data_id}">${r ? (skipped.length ? esc(skipped.join(", ")) : "none") : "—"}</dd>
  </dl></div>`;
  h += `<div class="card"><h3>Group</h3><div class="big">${g ? num(g.voltage_v, 3, "V") : "—"}</div><dl>
    <dt>Current</dt><dd>${g ? num(g.current_a, 3, "A") : "—"}</dd>
    <dt>Ambient 1 / 2</dt><dd>${g ? num(g.ambient_temperature_1_c, 1, "°C") + " / " + num(g.ambient_temperature_2_c, 1, "°C") : "—"}</dd>
    <dt>Record time</dt><dd>${g ? esc(g.update_time) : "—"}</dd>
  </dl></div>`;
  h += `<div class="card"><h3>Cells</h3><dl>
    <dt>Lowest</dt><dd>${st ? "cell " + st.lowest_cell + ", " + num(st.min_v, 3, "V") : "—"}</dd>
    <dt>Highest</dt><dd>${st ? "cell " + st.highest_cell + ", " + num(st.max_v, 3, "V") : "—"}</dd>
    <dt>Mean</dt><dd>${st ? num(st.mean_v, 3, "V") : "—"}</dd>
    <dt>Spread</dt><dd>${st ? (st.spread_v * 1000).toFixed(0) + " mV" : "—"}</dd>
    <dt>Answered</dt><dd>${st ? st.count : 0} of ${d.pass.cells}</dd>
  </dl></div>`;
  h += `<div class="card"><h3>Discharge</h3><dl>
    <dt>State</dt><dd>${dis.play === 1 ? '<span class="raised">discharging</span>' : "idle"} (play ${dis.play})</dd>
    <dt>Reference</dt><dd>${dis.reports_total ? num(dis.reference_voltage_v, 3, "V") : "—"}</dd>
    <dt>Reports</dt><dd>${dis.reports_total} sent, ${dis.reports_failed_total} failed</dd>
  </dl><ul class="list" id="reports-${d.data_id}">` +
    (dis.recent_reports.length ? dis.recent_reports.slice(0, 4).map(x =>
      `<li>${when(x.time_unix_ms)} ${x.ok ? "delivered" : '<span class="raised">failed</span>'} (HTTP ${x.http_status || "—"})<br><code>${esc(x.body)}</code></li>`).join("")
      : '<li class="none">no report sent</li>') + `</ul></div>`;
  h += `<div class="card wide"><h3>${esc(views[view].label)} of every cell</h3>
    <div class="controls">` + Object.keys(views).map(k =>
      `<button data-view="${k}" class="${k === view ? "on" : ""}">${views[k].label}</button>`).join("") +
    `<label>highlight beyond <input type="number" min="0" step="5" value="${distanceMv}" class="distance"> mV of the mean</label></div>` +
    cellsSvg(d) +
    `<div class="legend"><span><i style="background:var(--low)"></i>lowest voltage ▼</span>
      <span><i style="background:var(--high)"></i>highest voltage ▲</span>
      <span><i style="background:var(--odd)"></i>beyond ${distanceMv} mV of the mean</span>
      <span><i style="background:url(#hatch);border:1px solid var(--miss)"></i>no answer in the last round (?)</span></div>
    <p class="note">Temperatures are read as the value dump reads them: bit 15 is the sign, bits 0–14 the magnitude in tenths of a degree
      (the threshold checks read the same bits as two's complement). Internal resistance is the record's raw value ÷ 1000, the number the
      device shows; the modules do not state its unit.</p></div>`;
  const active = d.alarms.active, changes = d.alarms.changes;
  h += `<div class="card"><h3>Alarms raised (${active.length})</h3><ul class="list alarms" id="alarms-${d.data_id}">` +
    (active.length ? active.map(a => `<li class="alarm raised" data-alarm="${esc(a.id)}">${alarmText(a)} since ${when(a.since_unix_ms)}</li>`).join("")
      : '<li class="none">none</li>') + `</ul></div>`;
  h += `<div class="card"><h3>Last alarm changes</h3><ul class="list">` +
    (changes.length ? changes.slice(0, 8).map(a => `<li>${when(a.time_unix_ms)} <span class="${a.state}">${a.state}</span> ${alarmText(a)}</li>`).join("")
      : '<li class="none">none</li>') + `</ul></div>`;
  return h + `</div></section>`;
}

function render() {
  if (!last) return;
  document.getElementById("devices").innerHTML = last.devices.map(deviceHtml).join("");
}

window.addEventListener("resize", render);
document.addEventListener("click", e => {
  const b = e.target.closest("button[data-view]");
  if (b) { view = b.dataset.view; render(); }
});
document.addEventListener("change", e => {
  if (e.target.classList.contains("distance")) { distanceMv = Math.max(0, +e.target.value || 0); render(); }
});

let stamp = "";
async function poll() {
  const status = document.getElementById("status");
  try {
    const res = await fetch("/api/state", { cache: "no-store" });
    const state = await res.json();
    const next = JSON.stringify(state.devices.map(d => [d.rounds, d.alarms.changes.length, d.discharge.reports_total,
      d.controls.length, d.alarms.changes[0] && d.alarms.changes[0].time_unix_ms]));
    last = state;
    if (next !== stamp) { stamp = next; render(); }
    const ages = state.devices.map(d => d.record_age_s).filter(a => a !== null);
    status.textContent = "updated " + new Date(state.time_unix_ms).toLocaleTimeString() +
      (ages.length ? ", last record " + Math.max(...ages).toFixed(0) + " s ago" : ", waiting for the first round");
    status.className = "";
  } catch (err) {
    status.textContent = "runner not reachable (" + err.message + ")";
    status.className = "stale";
  }
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)PAGE";

}  // namespace kivhost
