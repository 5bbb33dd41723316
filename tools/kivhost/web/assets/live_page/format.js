"use strict";
// Formatting: the page's state, escaping, numbers, clock texts, cell ranges and ties.
const views = {
  voltage: { label: "Voltage", unit: "V", key: "voltage_v", digits: 3, pad: 0.05 },
  temperature: { label: "Temperature", unit: "°C", key: "temperature_c", digits: 1, pad: 2 },
  resistance: { label: "Internal resistance", unit: "", key: "resistance_reading", digits: 3, pad: 0.05 }
};
// States in which the values shown are not current any more.
const OLD = { line_down: 1, no_answers: 1, stale: 1 };
let view = "voltage";
let distanceMv = 50;
let last = null, receivedAt = 0, unreachableSince = null;
const selected = {};  // data id -> the cell last tapped or clicked

const esc = s => String(s).replace(/[&<>"']/g, c => ({"&":"&amp;","<":"&lt;",">":"&gt;","\"":"&quot;","'":"&#39;"}[c]));
const num = (v, d, unit) => v === null || v === undefined ? "—" : v.toFixed(d) + (unit ? " " + unit : "");
const pad2 = n => String(n).padStart(2, "0");
// 24-hour, zero-padded, whatever the browser's locale.
function hms(ms) {
  if (ms === null || ms === undefined) return "—";
  const t = new Date(ms);
  return pad2(t.getHours()) + ":" + pad2(t.getMinutes()) + ":" + pad2(t.getSeconds());
}
const hm = ms => hms(ms).slice(0, 5);
// How long the banner tells of a step of the runner's wall clock.
const CLOCK_STEP_SHOWN_S = 3600;
function span(s) {
  s = Math.max(0, Math.round(s));
  if (s < 90) return s + " s";
  if (s < 5400) return Math.floor(s / 60) + " min" + (s < 600 && s % 60 ? " " + s % 60 + " s" : "");
  if (s < 2 * 86400) return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
  const days = Math.floor(s / 86400);
  if (days < 365) return days + " days " + Math.floor(s % 86400 / 3600) + " h";
  // Calendar years of 365.25 days: a clock set to 1970 or 2099 is told in years.
  const years = Math.floor(days / 365.25), rest = Math.floor(days - years * 365.25);
  return years + (years === 1 ? " year " : " years ") + rest + (rest === 1 ? " day" : " days");
}
// The device writes its record time unpadded ("2026-1-5 4:34:2").
function recordTime(text) {
  const p = String(text).match(/\d+/g);
  if (!p || p.length !== 6) return esc(text);
  return `${p[0]}-${pad2(p[1])}-${pad2(p[2])} ${pad2(p[3])}:${pad2(p[4])}:${pad2(p[5])}`;
}

// "9, 41–43, 200"
function ranges(nums) {
  const out = [];
  for (let i = 0; i < nums.length; ) {
    let j = i;
    while (j + 1 < nums.length && nums[j + 1] === nums[j] + 1) ++j;
    out.push(j > i ? nums[i] + "–" + nums[j] : String(nums[i]));
    i = j + 1;
  }
  return out.join(", ");
}
const cellWord = n => n.length === 1 ? "cell " + n[0] : "cells " + ranges(n);

// Several cells at the lowest or highest value are told as a tie; no one of them is "the" lowest.
function extreme(cells, value) {
  if (!cells || !cells.length) return "—";
  if (cells.length === 1) return `cell ${cells[0]}, ${num(value, 3, "V")}`;
  if (cells.length <= 3) return `cells ${cells.join(", ")} at ${num(value, 3, "V")}`;
  return `${cells.length} cells at ${num(value, 3, "V")}`;
}
const single = cells => cells && cells.length === 1 ? cells[0] : null;

function tcGap(d) {
  const tc = d.tc;
  if (!tc) return "no current/temperature module";
  if (tc.up === true) return null;
  if (tc.up === null) return "not asked yet";
  return tc.last_answer_unix_ms ? "no answer since " + hms(tc.last_answer_unix_ms) : "the module has never answered";
}

function silentCells(d) { return d.cells.filter(c => c.up === false).map(c => c.cell); }
