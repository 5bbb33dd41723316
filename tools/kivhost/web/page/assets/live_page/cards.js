// The cards: the state banner, alarms, weakest cells, group figures, the
// device's details, discharge reports and the controls.

// The banner's words are the runner's: web/page/device_status.cpp writes status.text
// and its sub-lines; the page only lays them out.
function bannerHtml(d) {
  const st = d.status;
  const h = `<p>${esc(st.text)}</p>`;
  const subs = [];
  if (st.state === "line_down" && d.line_state && d.line_state.reason) subs.push(esc(d.line_state.reason));
  if (st.state !== "line_down" && st.state !== "no_answers") {
    const silent = silentCells(d);
    if (silent.length) subs.push(`Not answering now: ${cellWord(silent)}`);
    if (d.tc && d.tc.up === false) subs.push("Not answering now: the current/temperature module");
  }
  if (st.rule && st.state !== "polling") subs.push("Rule: " + esc(st.rule));
  const step = d.clock_step;
  if (step && step.age_s < CLOCK_STEP_SHOWN_S) {
    subs.push(`The runner's clock was put ${step.step_s < 0 ? "back" : "forward"} by ${span(Math.abs(step.step_s))} at ${hms(step.time_unix_ms)}` +
      ": times stamped before then are off by as much; ages and states are not");
  }
  const guard = d.port_guard;
  if (guard && guard.age_s < CLOCK_STEP_SHOWN_S) {
    subs.push(`The guard of the serial port ended on its own at ${hms(guard.time_unix_ms)}: ` +
      (guard.pid ? "a new one took its place" : "<b>none could take its place; a kill of the runner now leaves the port exclusive</b>"));
  }
  if (d.history && d.history.warning) subs.unshift(`<b>${esc(d.history.warning)}</b>`);
  return h + subs.map(s => `<p class="sub">${s}</p>`).join("");
}

function ageText(d) {
  const st = d.status, parts = [];
  if (d.last_record_unix_ms) {
    // Measured on the runner's monotonic clock, so a step of its wall clock never makes it negative.
    const age = span(d.record_age_s + (Date.now() - receivedAt) / 1000);
    parts.push(OLD[st.state] || unreachableSince ? `Values from ${hms(d.last_record_unix_ms)}, ${age} ago`
                                                 : `Last record ${hms(d.last_record_unix_ms)}, ${age} ago`);
  } else {
    parts.push("No record yet");
  }
  if (d.last_answer_unix_ms && st.state === "no_answers") parts.push("last answer " + hms(d.last_answer_unix_ms));
  return parts.join(" · ");
}

function alarmText(a) {
  return `<b>${esc(a.id)}</b> ${esc(a.name)} ` +
    (a.value !== undefined ? `(value ${a.value}, ${esc(a.bound)} ${a.limit})` : `(level ${a.level})`);
}

function alarmsHtml(d) {
  const active = d.alarms.active;
  return `<h3>Alarms raised (${active.length})</h3><ul class="list alarms" id="alarms-${d.data_id}">` +
    (active.length ? active.map(a => `<li class="alarm raised" data-alarm="${esc(a.id)}">${alarmText(a)} since ${hms(a.since_unix_ms)}</li>`).join("")
      : '<li class="none">none</li>') + `</ul>`;
}

// The lowest cells, ties told as one line, then the cells not answering now.
function weakestHtml(d) {
  const up = d.cells.filter(c => c.up === true && c.voltage_v !== null).sort((a, b) => a.voltage_v - b.voltage_v || a.cell - b.cell);
  const mean = d.cell_stats ? d.cell_stats.mean_v : null, rows = [];
  for (let i = 0, listed = 0; i < up.length && rows.length < 5 && listed < 5; ) {
    let j = i;
    while (j + 1 < up.length && up[j + 1].voltage_v === up[i].voltage_v) ++j;
    const group = up.slice(i, j + 1).map(c => c.cell), v = up[i].voltage_v;
    const mv = mean === null ? null : Math.round((v - mean) * 1000);
    const off = mv === null ? "" : ` (${mv > 0 ? "+" : mv < 0 ? "−" : "±"}${Math.abs(mv)} mV from the mean)`;
    const who = group.length === up.length ? `all ${group.length} cells` :
      group.length > 3 ? `${group.length} cells` : cellWord(group);
    rows.push(`<li data-weak="${group.join(" ")}">${who}: ${num(v, 3, "V")}${off}</li>`);
    listed += group.length;
    i = j + 1;
  }
  const silent = d.cells.filter(c => c.up === false);
  if (silent.length) {
    const answered = silent.map(c => c.last_answer_unix_ms).filter(t => t);
    rows.push(`<li class="raised" data-silent="${silent.map(c => c.cell).join(" ")}">${cellWord(silent.map(c => c.cell))}: ` +
      (answered.length === silent.length ? "no answer since " + hms(Math.min(...answered)) :
       answered.length ? "no answer" : "never answered") + `</li>`);
  }
  return `<h3>Weakest cells</h3><ul class="list" id="weakest-${d.data_id}">` +
    (rows.length ? rows.join("") : '<li class="none">no reading</li>') + `</ul>`;
}

function groupHtml(d) {
  const g = d.group, gap = tcGap(d);
  const tcValue = (v, digits, unit) => v !== null && v !== undefined ? num(v, digits, unit) :
    `<span class="none">— (${esc(gap || "no reading")})</span>`;
  return `<h3>Group</h3><div class="big">${g ? num(g.voltage_v, 3, "V") : "—"}</div><dl>
    <dt>Current</dt><dd id="current-${d.data_id}">${g ? tcValue(g.current_a, 3, "A") : "—"}</dd>
    <dt>Ambient 1 / 2</dt><dd>${g ? (g.ambient_temperature_1_c === null && g.ambient_temperature_2_c === null
      ? tcValue(null) : num(g.ambient_temperature_1_c, 1, "°C") + " / " + num(g.ambient_temperature_2_c, 1, "°C")) : "—"}</dd>
    <dt>Record time</dt><dd class="record-time">${g ? recordTime(g.update_time) : "—"}</dd>
  </dl>`;
}

function statsHtml(d) {
  const st = d.cell_stats, r = d.last_round;
  const answering = d.cells.filter(c => c.up === true).length;
  const skipped = r ? r.skipped_cells.map(c => c.cell) : [];
  const names = skipped.length ? [cellWord(skipped)] : [];
  if (r && r.tc_answered === false) names.push("the current/temperature module");
  const skippedText = !r ? "—" : (names.length ? names.join(", ") : "none") + " (round of " + hms(r.time_unix_ms) + ")";
  return `<h3>Cells</h3><dl>
    <dt>Lowest</dt><dd id="lowest-${d.data_id}">${st ? extreme(st.lowest_cells, st.min_v) : "—"}</dd>
    <dt>Highest</dt><dd id="highest-${d.data_id}">${st ? extreme(st.highest_cells, st.max_v) : "—"}</dd>
    <dt>Mean</dt><dd>${st ? num(st.mean_v, 3, "V") : "—"}</dd>
    <dt>Spread</dt><dd>${st ? (st.spread_v * 1000).toFixed(0) + " mV" : "—"}</dd>
    <dt>Answering</dt><dd>${answering} of ${d.pass.cells}${OLD[d.status.state] ? " when last asked" : ""}</dd>
    <dt>Skipped</dt><dd id="skipped-${d.data_id}">${skippedText}</dd>
  </dl>`;
}

function deviceInfoHtml(d) {
  const r = d.last_round, l = d.line, ls = d.line_state || {};
  const unanswered = Object.values(d.unanswered_total || {}).reduce((a, b) => a + b, 0);
  return `<h3>Device</h3><dl>
    <dt>Data id</dt><dd>${d.data_id}</dd>
    <dt>Port</dt><dd>${esc(l.port)}</dd>
    <dt>Line</dt><dd>${l.baud} bit/s ${l.data_bits}${esc(l.parity)}${l.stop_bits}, answer within ${l.response_timeout_ms} ms` +
      (ls.up === false ? `; <span class="raised">down since ${hms(ls.since_unix_ms)}</span>` : "") + `</dd>
    <dt>Rounds</dt><dd>${d.rounds}</dd>
    <dt>Last round</dt><dd>${r ? hms(r.time_unix_ms) + " in " + (r.duration_ms / 1000).toFixed(2) + " s" : "—"}</dd>
    <dt>Expected round</dt><dd>${d.expected_round_ms ? (d.expected_round_ms / 1000).toFixed(2) + " s" : "—"}</dd>
    <dt>Requests</dt><dd>${d.requests_total}, ${unanswered} unanswered</dd>
  </dl>`;
}

function dischargeHtml(d) {
  const dis = d.discharge;
  return `<h3>Discharge</h3><dl>
    <dt>State</dt><dd>${dis.discharging ? '<span class="raised">discharging</span>' : "idle"} (play ${dis.play})</dd>
    <dt>Reference</dt><dd>${num(dis.reference_voltage_v, 3, "V")}</dd>
    <dt>Reports</dt><dd>${dis.reports_total} sent, ${dis.reports_failed_total} failed</dd>
  </dl><ul class="list" id="reports-${d.data_id}">` +
    (dis.recent_reports.length ? dis.recent_reports.slice(0, 4).map(x =>
      `<li>${hms(x.time_unix_ms)} ${x.ok ? "delivered" : '<span class="raised">failed</span>'} (HTTP ${x.http_status || "—"})<br><code>${esc(x.body)}</code></li>`).join("")
      : '<li class="none">no report sent</li>') + `</ul>`;
}

function changesHtml(d) {
  const changes = d.alarms.changes;
  return `<h3>Last alarm changes</h3><ul class="list">` +
    (changes.length ? changes.slice(0, 8).map(a => `<li>${hms(a.time_unix_ms)} <span class="${a.state}">${a.state}</span> ${alarmText(a)}</li>`).join("")
      : '<li class="none">none</li>') + `</ul>`;
}

function controlsHtml() {
  return Object.keys(views).map(k =>
    `<button data-view="${k}" class="${k === view ? "on" : ""}">${views[k].label}</button>`).join("") +
    `<label>highlight beyond <input type="number" min="0" step="5" value="${distanceMv}" class="distance"> mV of the mean</label>`;
}

function legendHtml() {
  return `<span><i style="background:var(--low)"></i>lowest voltage ▼</span>
    <span><i style="background:var(--high)"></i>highest voltage ▲</span>
    <span><i style="background:var(--odd)"></i>beyond ${distanceMv} mV of the mean</span>
    <span><i class="hatched"></i>not answering now (?)</span>
    <span>▼ ▲ only when one cell alone is lowest or highest</span>`;
}
