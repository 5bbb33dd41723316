// The battery card: what the string has left while the mains are off, read
// from /api/state's `battery` (the runner's estimator). Every figure the
// estimator does not have is said as unknown, with its method's words.

// How long "Full since" stays up after the string is full again.
const FULL_SHOWN_S = 12 * 3600;
// Devices this page has seen on battery or recharging: on float before any
// outage there is nothing to tell, and no card.
const outageSeen = {};

const pct = v => Math.round(v) + " %";
// The runner's clock now: its answer's time plus what passed here since.
const runnerNowMs = () => (last ? last.now_unix_ms : Date.now()) + (Date.now() - receivedAt);
// The method's words only when they say why a figure is missing.
const why = method => method && method.startsWith("unknown") ? ` (${esc(method)})` : "";

// The card's state and words for device `d`: null when it shows nothing.
// `old`: the values are not current (the line down, the modules or the
// runner silent): the card says from when.
function batteryCard(d, old) {
  const b = d.battery;
  if (!b) return null;
  if (b.state === "discharging" || b.state === "recharging") outageSeen[d.data_id] = true;
  if (!outageSeen[d.data_id]) return null;
  const since = b.since_unix_ms !== null ? hm(b.since_unix_ms) : "an unknown time";
  const lines = [];
  let main;
  if (b.state === "discharging") {
    const endV = b.end_v_per_cell !== null ? num(b.end_v_per_cell, 2, "V/cell") : "the end voltage";
    const runtime = b.runtime_s !== null
      ? `${span(b.runtime_s)} to ${endV}` + (b.runtime_end_unix_ms !== null ? ` (about ${hm(b.runtime_end_unix_ms)})` : "")
      : `time to ${endV} unknown${why(b.method)}`;
    const first = b.first_cell !== null && b.first_cell_runtime_s !== null
      ? `; cell ${b.first_cell} gets there first, in ${span(b.first_cell_runtime_s)}` : "";
    const charge = b.charge_pct !== null ? `charge ${pct(b.charge_pct)}` : `charge unknown${why(b.charge_method)}`;
    main = `${b.low ? "LOW BATTERY — on" : "On"} battery since ${since} — ${runtime}${first}; ${charge}`;
    lines.push((b.assumed_current_a !== null ? `Assumes ${num(b.assumed_current_a, 1, "A")}. ` : "") +
      `Runtime: ${esc(b.method)}; charge: ${esc(b.charge_method)}.` +
      (b.low ? "" : ` Low battery below ${span(b.runtime_low_s)} left.`));
  } else if (b.state === "recharging") {
    main = `Recharging since ${since}, ` +
      (b.recharged_pct !== null ? `${pct(b.recharged_pct)} back in` : `how much is back in is unknown${why(b.charge_method)}`);
    if (b.charge_pct !== null) lines.push(`Charge ${pct(b.charge_pct)} (${esc(b.charge_method)}).`);
  } else if (b.state === "on_float") {
    const full = b.full_since_unix_ms !== null ? b.full_since_unix_ms : b.since_unix_ms;
    if (full !== null && runnerNowMs() - full > FULL_SHOWN_S * 1000) return null;
    main = `Full since ${full !== null ? hm(full) : "an unknown time"}`;
  } else {
    main = "Battery state unknown";
    if (b.rule) lines.push(esc(b.rule) + ".");
  }
  if (old) {
    lines.unshift(b.as_of_unix_ms !== null
      ? `<b>As of ${hms(b.as_of_unix_ms)}, ${span((runnerNowMs() - b.as_of_unix_ms) / 1000)} ago: not current</b>`
      : "<b>No record: not current</b>");
  }
  return { state: b.state, low: b.state === "discharging" && b.low, html:
    `<p class="battery-main">${main}</p>` + lines.map(l => `<p class="sub">${l}</p>`).join("") };
}

// Lays the card out in `el`, or hides it.
function renderBattery(el, d, old) {
  const card = batteryCard(d, old);
  el.hidden = !card;
  const cls = card ? `battery-card values ${card.state}${card.low ? " low" : ""}${old ? " stale" : ""}` : "battery-card";
  if (el.className !== cls) el.className = cls;
  // A low battery is said at once to a screen reader; the rest politely.
  const role = card && card.low ? "alert" : "status";
  if (el.getAttribute("role") !== role) el.setAttribute("role", role);
  el.dataset.battery = card ? card.state : "";
  put(el, card ? card.html : "");
}
