// The charts: every cell as a bar, and the trend of the last --trend-minutes.

// Every cell keeps a usable width at any count: when they do not fit in one
// row at `minSlot` pixels each, the chart wraps into rows sharing one scale.
function cellsSvg(d, room) {
  const v = views[view], cells = d.cells, n = cells.length;
  if (!n) return '<p class="none">No record yet.</p>';
  const st = d.cell_stats;
  const values = cells.filter(c => c.up === true && c[v.key] !== null).map(c => c[v.key]);
  let lo = values.length ? Math.min(...values) : 0, hi = values.length ? Math.max(...values) : 1;
  const pad = Math.max((hi - lo) * 0.25, v.pad);
  lo -= pad; hi += pad;
  if (view !== "temperature" && lo < 0) lo = 0;
  const left = 40, right = 14, minSlot = 12, maxSlot = 56;
  const usable = Math.max(room - left - right, minSlot * 5);
  let perRow = n;
  if (n * minSlot > usable) {
    perRow = Math.floor(usable / minSlot);
    if (perRow >= 10) perRow -= perRow % 5;
  }
  const rows = Math.ceil(n / perRow);
  const slot = Math.min(maxSlot, usable / perRow);
  const top = 16, plot = rows === 1 ? 170 : rows <= 3 ? 110 : 64, bottom = 20, rowH = top + plot + bottom;
  const W = Math.ceil(left + perRow * slot + right), H = rows * rowH;
  const y = (val, r) => r * rowH + top + plot - (val - lo) / (hi - lo) * plot;
  const every = [1, 2, 5, 10, 25, 50, 100].find(k => k * slot >= 30) || 100;
  const lowOne = st && st.count > 1 ? single(st.lowest_cells) : null;
  const highOne = st && st.count > 1 ? single(st.highest_cells) : null;
  let s = `<svg class="cells" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(v.label)} of every cell">`;
  for (let r = 0; r < rows; ++r) {
    for (const t of rows === 1 ? [lo, (lo + hi) / 2, hi] : [lo, hi]) {
      s += `<line x1="${left}" x2="${W - right}" y1="${y(t, r)}" y2="${y(t, r)}" stroke="#e3e6eb"/>`;
      s += `<text x="${left - 4}" y="${y(t, r) + 4}" text-anchor="end">${t.toFixed(v.digits === 1 ? 0 : 2)}</text>`;
    }
  }
  cells.forEach((c, i) => {
    const r = Math.floor(i / perRow), x0 = left + (i % perRow) * slot;
    const gap = Math.min(6, slot * 0.2), x = x0 + gap / 2, w = slot - gap, base = r * rowH + top + plot;
    const cls = ["cell"];
    let mark = "";
    if (c.up === false) cls.push("missing");
    else if (c.up !== true || c[v.key] === null) cls.push("unasked");
    else {
      if (c.cell === lowOne) { cls.push("lowest"); mark = "▼"; }
      if (c.cell === highOne) { cls.push("highest"); mark = "▲"; }
      if (st && c.voltage_v !== null && Math.abs(c.voltage_v - st.mean_v) * 1000 > distanceMv) cls.push("outlier");
    }
    if (selected[d.data_id] === c.cell) cls.push("sel");
    s += `<g class="${cls.join(" ")}" data-cell="${c.cell}"><title>${esc(cellText(c))}</title>`;
    s += `<rect class="hit" x="${x0}" y="${base - plot - top}" width="${slot}" height="${plot + top}"/>`;
    if (c.up === false || cls.includes("unasked")) {
      s += `<rect class="bar" x="${x}" y="${base - plot}" width="${w}" height="${plot}"/>`;
      if (c.up === false) s += `<text x="${x0 + slot / 2}" y="${base - plot / 2}" text-anchor="middle" class="mark">?</text>`;
    } else {
      const yy = Math.min(y(c[v.key], r), base - 1);
      s += `<rect class="bar" x="${x}" y="${yy}" width="${w}" height="${base - yy}"/>`;
      if (mark) s += `<text x="${x0 + slot / 2}" y="${yy - 4}" text-anchor="middle" class="mark">${mark}</text>`;
    }
    // A row's first cell is named too when the next label is far enough away.
    const first = i % perRow === 0 && (every - c.cell % every) % every * slot >= 30;
    if (c.cell % every === 0 || first)
      s += `<text class="axis-x" data-label="${c.cell}" x="${x0 + slot / 2}" y="${base + 14}" text-anchor="middle">${c.cell}</text>`;
    s += `</g>`;
  });
  return s + `</svg>`;
}

function cellText(c) {
  const head = `cell ${c.cell} (slave ${c.slave}): `;
  if (c.up === false) return head + "no answer" + (c.last_answer_unix_ms ? " since " + hms(c.last_answer_unix_ms) : ", never answered") +
    (c.unanswered_in_row ? `, ${c.unanswered_in_row} requests in a row` : "");
  if (c.up !== true || c.voltage_v === null) return head + "not read yet";
  return head + `${num(c.voltage_v, 3, "V")}, ${num(c.temperature_c, 1, "°C")}, resistance ${num(c.resistance_reading, 3)}`;
}

function trendTitle(d) {
  const t = d.trend;
  if (!t) return "Trend";
  const minutes = Math.round(t.window_s / 60), first = t.points.length ? t.points[0][t.fields.indexOf("t_unix_ms")] : null;
  const window = minutes % 60 ? `${minutes} min` : minutes === 60 ? "hour" : `${minutes / 60} h`;
  if (first !== null && first > last.now_unix_ms - t.window_s * 1000 + t.bucket_s * 1000)
    return `Trend since ${hm(first)} (it keeps the last ${window})`;
  return `The last ${window}`;
}

// The trend over the runner's window (--trend-minutes, an hour by default):
// group voltage, lowest and highest cell, current; discharges shaded.
function trendSvg(d, room) {
  const t = d.trend;
  if (!t || !t.points.length) return '<p class="none">No trend yet: it fills as records are published.</p>';
  const f = {};
  t.fields.forEach((k, i) => { f[k] = i; });
  const pts = t.points, bucket = t.bucket_s * 1000;
  // Until the window has filled, the axis spans what there is (three buckets at least).
  const t1 = Math.max(last.now_unix_ms, pts[pts.length - 1][f.t_unix_ms] + bucket);
  const t0 = Math.max(t1 - t.window_s * 1000, Math.min(pts[0][f.t_unix_ms], t1 - 3 * bucket));
  const left = 44, right = 14, W = Math.max(280, Math.floor(room)), pw = W - left - right;
  const x = ms => left + (ms - t0) / (t1 - t0) * pw;
  const panels = [
    { title: "Group voltage (V)", keys: ["group_v"], digits: 2 },
    { title: "Lowest and highest cell (V)", keys: ["lowest_v", "highest_v"], digits: 3 },
    { title: "Current (A)", keys: ["current_a"], digits: 1 }
  ];
  const head = 20, plot = 64, gapY = 10, panelH = head + plot + gapY, H = panels.length * panelH + 18;
  let s = `<svg class="trend" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(trendTitle(d))}">`;
  for (let i = 0; i < pts.length; ) {
    if (!pts[i][f.discharging]) { ++i; continue; }
    let j = i;
    while (j + 1 < pts.length && pts[j + 1][f.discharging]) ++j;
    const xa = x(pts[i][f.t_unix_ms]), xb = x(pts[j][f.t_unix_ms] + bucket);
    s += `<rect class="discharge" x="${xa}" y="0" width="${Math.max(1, xb - xa)}" height="${H - 18}"><title>discharging ${hms(pts[i][f.t_unix_ms])}–${hms(pts[j][f.t_unix_ms] + bucket)}</title></rect>`;
    i = j + 1;
  }
  panels.forEach((p, k) => {
    const top = k * panelH + head;
    s += `<text class="panel" x="${left}" y="${top - 4}">${p.title}</text>`;
    const vals = [];
    for (const key of p.keys) for (const q of pts) if (q[f[key]] !== null) vals.push(q[f[key]]);
    if (!vals.length) {
      s += `<text x="${left + 6}" y="${top + plot / 2}">no reading in this window</text>`;
      return;
    }
    let lo = Math.min(...vals), hi = Math.max(...vals);
    const pad = Math.max((hi - lo) * 0.1, Math.pow(10, -p.digits) * 5);
    lo = lo >= 0 ? Math.max(0, lo - pad) : lo - pad;
    hi += pad;
    const y = v => top + plot - (v - lo) / (hi - lo) * plot;
    for (const v of [lo, hi]) {
      s += `<line x1="${left}" x2="${W - right}" y1="${y(v)}" y2="${y(v)}" stroke="#e3e6eb"/>`;
      s += `<text x="${left - 4}" y="${y(v) + 4}" text-anchor="end">${v.toFixed(p.digits === 3 ? 2 : p.digits)}</text>`;
    }
    for (const key of p.keys) {
      let path = "", prev = null;
      for (const q of pts) {
        const v = q[f[key]];
        if (v === null) { prev = null; continue; }
        const tq = q[f.t_unix_ms];
        path += (prev === null || tq - prev > 2 * bucket ? "M" : "L") + x(tq).toFixed(1) + " " + y(v).toFixed(1);
        prev = tq;
      }
      if (path) s += `<path class="${key}" d="${path}"/>`;
    }
  });
  const step = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200].map(v => v * 1000)
    .find(v => v / (t1 - t0) * pw >= 64) || 7200000;
  const offset = new Date(t0).getTimezoneOffset() * 60000;
  for (let tk = Math.ceil((t0 - offset) / step) * step + offset; tk <= t1; tk += step) {
    const xt = x(tk);
    if (xt < left + 16 || xt > W - right - 16) continue;
    s += `<line x1="${xt}" x2="${xt}" y1="0" y2="${H - 18}" stroke="#eef0f3"/>`;
    s += `<text x="${xt}" y="${H - 4}" text-anchor="middle">${step < 60000 ? hms(tk) : hm(tk)}</text>`;
  }
  return s + `</svg>`;
}

function trendLegend() {
  return `<span><i style="background:var(--bar)"></i>group</span><span><i style="background:var(--low)"></i>lowest cell</span>
    <span><i style="background:var(--high)"></i>highest cell</span><span><i style="background:var(--cur)"></i>current</span>
    <span><i style="background:var(--shade);border:1px solid #ffd43b"></i>discharging</span>`;
}
