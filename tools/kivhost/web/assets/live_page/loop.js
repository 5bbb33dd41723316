// The page's loop: writes what changed, lays out each device, reads
// /api/state once a second.

// Writes only what changed, so a hovered cell or a focused field is not
// replaced every second.
function put(el, html) {
  if (el.__html !== html) { el.innerHTML = html; el.__html = html; return true; }
  return false;
}

// The boxes the browser gave the banner, the cards, each cell and axis label
// ("left top width height" in CSS pixels), for checking the layout from outside.
const box = el => { const b = el.getBoundingClientRect(); return [b.left + scrollX, b.top + scrollY, b.width, b.height].map(v => v.toFixed(1)).join(" "); };
function noteBoxes(sec) {
  const mark = el => { const b = box(el); if (el.getAttribute("data-box") !== b) el.setAttribute("data-box", b); };
  for (const el of sec.querySelectorAll(".banner, [data-card], svg.cells, svg.cells text.axis-x")) mark(el);
  for (const g of sec.querySelectorAll("svg.cells g.cell")) {
    const b = box(g.querySelector("rect.hit"));
    if (g.getAttribute("data-box") !== b) g.setAttribute("data-box", b);
  }
  document.body.setAttribute("data-viewport", String(window.innerWidth));
}

function skeleton(id) {
  const sec = document.createElement("section");
  sec.className = "device";
  sec.dataset.id = id;
  sec.innerHTML = `<h2>Device ${id}</h2>
    <div class="banner" role="alert" id="banner-${id}"></div><p class="age" id="age-${id}"></p>
    <div class="battery-card" role="status" id="battery-${id}" data-part="battery" hidden></div>
    <div class="grid">
      <div class="card values" data-card="alarms" data-part="alarms"></div>
      <div class="card values" data-card="weakest" data-part="weakest"></div>
      <div class="card values" data-card="group" data-part="group"></div>
      <div class="card values" data-card="stats" data-part="stats"></div>
      <div class="card wide values" data-card="chart"><h3 data-part="chart-title"></h3><div class="controls" data-part="controls"></div>
        <div class="chart" id="chart-${id}"></div><p class="detail" id="detail-${id}"></p>
        <div class="legend" data-part="legend"></div>
        <p class="note">Tap or point at a cell for its values. Temperatures are read as the value dump reads them: bit 15 is the sign,
          bits 0–14 the magnitude in tenths of a degree (the threshold checks read the same bits as two's complement). Internal
          resistance is the record's raw value ÷ 1000, the number the device shows; the modules do not state its unit.</p></div>
      <div class="card wide values" data-card="trend"><h3 data-part="trend-title"></h3><div class="trend-box" id="trend-${id}"></div>
        <div class="legend">${trendLegend()}</div></div>
      <div class="card values" data-card="device" data-part="device"></div>
      <div class="card values" data-card="discharge" data-part="discharge"></div>
      <div class="card values" data-card="changes" data-part="changes"></div>
    </div>`;
  return sec;
}

function renderDevice(sec, d) {
  const id = d.data_id, part = name => sec.querySelector(`[data-part="${name}"]`);
  const banner = sec.querySelector(".banner");
  sec.classList.toggle("old", !!OLD[d.status.state] || !!unreachableSince);
  sec.dataset.state = d.status.state;
  // With the runner out of reach its last word may be stale: shown as such, not as now.
  const state = unreachableSince ? "unreachable" : d.status.state;
  // A history not being kept is a warning even while polling goes well.
  const warn = !unreachableSince && state === "polling" && d.history && d.history.warning;
  banner.className = "banner " + state + (warn ? " warn" : "");
  banner.dataset.state = state;
  put(banner, unreachableSince ? `<p>Last known: ${esc(d.status.text)}</p>` : bannerHtml(d));
  sec.querySelector(".age").textContent = ageText(d);
  renderBattery(part("battery"), d, !!OLD[d.status.state] || !!unreachableSince);
  put(part("alarms"), alarmsHtml(d));
  put(part("weakest"), weakestHtml(d));
  put(part("group"), groupHtml(d));
  put(part("stats"), statsHtml(d));
  put(part("chart-title"), esc(views[view].label) + " of every cell");
  put(part("controls"), controlsHtml());
  put(part("legend"), legendHtml());
  const chart = sec.querySelector(".chart");
  put(chart, cellsSvg(d, chart.clientWidth));
  const c = d.cells.find(c => c.cell === selected[id]);
  sec.querySelector(".detail").textContent = c ? cellText(c) : "";
  put(part("trend-title"), esc(trendTitle(d)));
  const trend = sec.querySelector(".trend-box");
  put(trend, trendSvg(d, trend.clientWidth));
  put(part("device"), deviceInfoHtml(d));
  put(part("discharge"), dischargeHtml(d));
  put(part("changes"), changesHtml(d));
  noteBoxes(sec);
}

function render() {
  if (!last) return;
  const main = document.getElementById("devices");
  for (const d of last.devices) {
    let sec = main.querySelector(`section.device[data-id="${d.data_id}"]`);
    if (!sec) { sec = skeleton(d.data_id); main.appendChild(sec); }
    renderDevice(sec, d);
  }
  const alert = document.getElementById("page-alert");
  alert.hidden = !unreachableSince;
  put(alert, unreachableSince ? `<p>The runner has not answered since ${hms(unreachableSince)}: nothing below is current.</p>` : "");
}

window.addEventListener("resize", () => {
  for (const el of document.querySelectorAll(".chart, .trend-box")) el.__html = null;
  render();
});
document.addEventListener("click", e => {
  const b = e.target.closest("button[data-view]");
  if (b) { view = b.dataset.view; render(); return; }
  const g = e.target.closest("g.cell");
  const sec = e.target.closest("section.device");
  if (g && sec) { selected[sec.dataset.id] = +g.dataset.cell; render(); }
});
document.addEventListener("change", e => {
  if (e.target.classList.contains("distance")) { distanceMv = Math.max(0, +e.target.value || 0); render(); }
});

async function poll() {
  const status = document.getElementById("status");
  try {
    const res = await fetch("/api/state", { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    last = await res.json();
    receivedAt = Date.now();
    unreachableSince = null;
    status.textContent = "updated " + hms(last.now_unix_ms) + (last.version ? " · runner " + last.version : "");
  } catch (err) {
    if (!unreachableSince) unreachableSince = Date.now();
    status.textContent = "runner not reachable (" + err.message + ")";
  }
  render();
  setTimeout(poll, 1000);
}
poll();
