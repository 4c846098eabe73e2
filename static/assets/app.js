// Stand-in for the browser application: shows the live state and drives every operator route.
"use strict";

// Every fixed key of the live state; "station_list" and "time_state" come with them.
const KEYS = [
  "station_list", "time_state",
  "tilt_status", "battery_state", "power_state", "storage_state", "command_state", "qa_values",
  "user_parameters", "update_status", "device_identity", "current_station_timeseries",
  "project_settings", "current_db_file", "hostname", "log_status", "connected_storage",
  "tilt_calib_state", "nl_calib_state", "phase_calib_state", "drift_calib_state",
  "pressure_calib_state", "pressure_state", "uptime_status", "network_state", "gps_state",
  "project_defaults", "calibration_log_state", "export_configs", "project_list", "remote_debug_state",
  "project_settings_missing",
];
const PROJECT_FIELDS = [
  "project_type", "read_time", "latitude", "longitude", "elevation", "csv_data",
  "numberofstations", "numberofrepeats", "auto_move", "randomise",
];

const live = {};
const stations = new Map();  // "station_<uuid>" -> station record
let stationOrder = [];       // UUIDs as the server lists them
let selected = null;         // UUID of the station being edited
let socket = null;
let boardOffsetUs = null;    // board clock minus this browser's clock, from "time_state"

function $(id) { return document.getElementById(id); }

// Builds an element; children are nodes or texts (never parsed as markup).
function h(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "className") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids.flat()) {
    if (kid === undefined || kid === null) continue;
    e.append(kid instanceof Node ? kid : String(kid));
  }
  return e;
}

// A value that is not there is shown as missing, never as 0.
function missing() { return h("span", { className: "missing" }, "missing"); }
const isNum = (v) => typeof v === "number" && Number.isFinite(v);
// Most values come from 32-bit floats widened on the way (0.9 arrives as 0.8999999761581421):
// seven significant digits are all they hold.
// Small values read better with their power of ten.
function plain(v) {
  if (Number.isInteger(v)) return String(v);
  const held = Number(v.toPrecision(7));
  return Math.abs(v) < 1e-3 ? held.toExponential() : String(held);
}
function num(v, digits) {
  if (v === null || v === undefined || (typeof v === "number" && !Number.isFinite(v))) return missing();
  if (typeof v !== "number") return String(v);
  return digits === undefined ? plain(v) : v.toFixed(digits);
}
// A number with its unit, scaled for reading; the value as sent stays in the tooltip.
function qty(v, unit, digits, scale = 1, sentUnit = "") {
  if (!isNum(v)) return missing();
  const shown = v * scale;
  const text = digits === undefined ? plain(shown) : shown.toFixed(digits);
  return h("span", { className: "qty", title: `${v}${sentUnit ? " " + sentUnit : ""} as sent`, dataset: { raw: String(v) } },
    unit ? `${text} ${unit}` : text);
}
// Gravity: the instrument resolves 1 µGal (1e-8 m/s²); the system sends m/s².
const MGAL = 1e5;   // mGal per m/s²
const UGAL = 1e8;   // µGal per m/s²
const gravity = (v) => qty(v, "mGal", 3, MGAL, "m/s²");
const microGal = (v) => qty(v, "µGal", 1, UGAL, "m/s²");
// Units as a surveyor reads them, by the unit the system sends: gravity-like quantities in mGal
// or µGal (the coefficients per day, per °C, per bar), degrees Celsius with their sign.
const GAL_PER_G = 980665e3;  // µGal per g
const READ_AS = {
  "m/s²": ["mGal", MGAL], "m/s²/°C": ["µGal/°C", UGAL], "m/s²/bar": ["µGal/bar", UGAL],
  "m/s²/s": ["µGal/day", UGAL * 86400], "g": ["µGal", GAL_PER_G], "C": ["°C", 1],
  "Hz/(m/s²)": ["Hz/mGal", 1 / MGAL],
};
function readAs(unit) {
  const r = READ_AS[unit];
  return r ? { unit: r[0], scale: r[1] } : { unit: unit || "", scale: 1 };
}
// A value in the unit it is read in; the value as sent, in its own unit, in the tooltip.
function reading(v, unit) {
  const r = readAs(unit);
  return qty(v, r.unit, undefined, r.scale, r.scale === 1 ? "" : unit);
}
function readingText(v, unit) {
  const r = readAs(unit);
  return `${plain(v * r.scale)}${r.unit ? " " + r.unit : ""}`;
}
function utcText(us) { return new Date(us / 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC"); }
// A time stamp (seconds since 1970, paths ending "_ts") as a UTC date to the millisecond, as it
// is shown and typed; "" for 0, which stands for none.
const isStamp = (path) => path.endsWith("_ts");
function stampText(s) {
  if (!isNum(s) || s === 0) return "";
  return new Date(Math.round(s * 1000)).toISOString().replace("T", " ").replace("Z", "").replace(/\.000$/, "");
}
// A typed UTC date ("2026-12-16 15:04:13.89", "UTC" or "Z" may follow) as seconds since 1970,
// or null.
function parseStamp(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?\s*(?:UTC|Z)?$/i.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, hh, mm, ss] = m.slice(1, 7).map((x) => Number(x ?? 0));
  const whole = Date.UTC(y, mo - 1, d, hh, mm, ss);
  const back = new Date(whole);
  if (back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d || hh > 23 || mm > 59 || ss > 59) return null;
  return whole / 1000 + (m[7] ? Number(m[7]) : 0);
}
function utc(us) { return us === null || us === undefined ? missing() : utcText(us); }
function utcSeconds(s) { return isNum(s) && s > 0 ? h("span", { title: `${s} s since 1970 as sent` }, utcText(s * 1e6)) : missing(); }
function duration(s) {
  if (!isNum(s)) return missing();
  const d = Math.floor(s / 86400), hh = Math.floor((s % 86400) / 3600), mm = Math.floor((s % 3600) / 60);
  const text = d > 0 ? `${d} d ${hh} h ${mm} min` : hh > 0 ? `${hh} h ${mm} min` : `${mm} min ${Math.floor(s % 60)} s`;
  return h("span", { title: `${s} s as sent` }, text);
}
function bytes(n) {
  if (!isNum(n)) return missing();
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let i = 0, v = n;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; ++i; }
  return h("span", { title: `${n} bytes` }, i === 0 ? `${n} bytes` : `${v.toFixed(v < 10 ? 2 : 1)} ${units[i]}`);
}
function register(v) {
  if (!isNum(v)) return missing();
  return h("span", { className: "reg", title: `${v} as sent` }, "0x" + v.toString(16).toUpperCase().padStart(2, "0"));
}

// Codes of the GNSS solution by their names, the code beside the name.
const GNSS_QUALITY = { 0: "no fix", 1: "GNSS fix", 2: "differential", 4: "RTK fixed", 5: "RTK float" };
const FIX_TYPE = { 0: "no fix", 1: "dead reckoning only", 2: "2D", 3: "3D", 4: "GNSS and dead reckoning", 5: "time only" };
const CARRIER = { 0: "none", 1: "float", 2: "fixed" };
const named = (names) => (v) => {
  if (!isNum(v)) return missing();
  return h("span", { title: `${v} as sent` }, v in names ? `${names[v]} (${v})` : String(v));
};

// A dilution of precision is sent as 0 when the receiver gave none: no receiver reaches 0.
function dop(v) {
  if (v === 0) return h("span", { className: "missing", title: "0 as sent: the receiver gave none" }, "not given");
  return qty(v, "", 2);
}

// How each field of the live state reads: a label (the system's name stays in the tooltip) and
// a way to show the value. Fields not named here show their name and the value as it is.
const q = (unit, digits, scale, sentUnit) => (v) => qty(v, unit, digits, scale, sentUnit);
const FIELDS = {
  // tilt
  x_err: ["tilt error X", q("°", 4)], y_err: ["tilt error Y", q("°", 4)],
  x_raw: ["tilt X", q("°", 4)], y_raw: ["tilt Y", q("°", 4)],
  sys_tilt_range: ["frame tilt range (min X, max X, min Y, max Y)", (v) => Array.isArray(v) ? v.map((x) => isNum(x) ? `${plain(x)}°` : "missing").join(", ") : missing()],
  // batteries and power
  batt_a_charge: ["battery A charge", q("%", 0)], batt_b_charge: ["battery B charge", q("%", 0)],
  batt_a_time_rem: ["battery A time left", q("min", 0)], batt_b_time_rem: ["battery B time left", q("min", 0)],
  batt_a_curr: ["battery A current", q("mA", 0)], batt_b_curr: ["battery B current", q("mA", 0)],
  batt_a_time_to_full: ["battery A time to full", q("min", 0)], batt_b_time_to_full: ["battery B time to full", q("min", 0)],
  charger_a_vbat: ["charger A battery voltage", q("V", 2)], charger_b_vbat: ["charger B battery voltage", q("V", 2)],
  charger_a_vbus: ["charger A input voltage", q("V", 2)], charger_b_vbus: ["charger B input voltage", q("V", 2)],
  charger_a_iin: ["charger A input current", q("A", 2)], charger_b_iin: ["charger B input current", q("A", 2)],
  pd_seen: ["USB-PD registers read"], pd_plug_present: ["USB plug present"], pd_charger: ["USB power source"],
  pd_available_volts: ["USB power voltage", q("V", 1)], pd_available_amps: ["USB power current", q("A", 2)],
  pd_available_watts: ["USB power", q("W", 1)],
  pd_status_reg: ["USB-PD status register", register], pd_pdstat_reg: ["USB-PD PD status register", register],
  pd_pdo_reg: ["USB-PD active PDO register", register], pd_pwr_stat_reg: ["USB-PD power status register", register],
  piezo_curr: ["piezo current", q("A", 3)], oem_curr: ["OEM current", q("A", 3)],
  // pressure, system
  pressure: ["pressure", q("bar", 4)],
  core_uptime: ["sensor uptime", duration], system_uptime: ["board uptime", duration],
  free_bytes: ["card free", bytes], total_bytes: ["card size", bytes],
  // GNSS: the solution's codes; the service's own failure, and the caster's refusal or the lost
  // correction stream
  gnss_quality: ["fix quality", named(GNSS_QUALITY)], fix_type: ["fix type", named(FIX_TYPE)],
  carrier: ["carrier solution", named(CARRIER)],
  error: ["error", errorText, true], correction_error: ["correction error", errorText, true],
  lat_deg: ["latitude", q("°", 7)], lon_deg: ["longitude", q("°", 7)],
  height_m: ["height (ellipsoid)", q("m", 3)], height_msl_m: ["height (sea level)", q("m", 3)],
  elevation_m: ["elevation", q("m", 2)],
  h_acc_m: ["horizontal accuracy", q("m", 3)], v_acc_m: ["vertical accuracy", q("m", 3)],
  pdop: ["PDOP", dop], hdop: ["HDOP", dop], vdop: ["VDOP", dop],
  utc_unix: ["GNSS time", utcSeconds], seconds_since_fix: ["since the fix", q("s", 1)],
  offset_us: ["board clock offset", q("µs", 0)], length_m: ["baseline length", q("m", 3)],
  seconds_since_data: ["since correction data", q("s", 1)], age_min_s: ["correction age min", q("s", 1)],
  age_max_s: ["correction age max", q("s", 1)],
  bytes_in: ["bytes in", bytes], bytes_out: ["bytes out", bytes], bytes_injected: ["bytes injected", bytes],
  bytes_discarded: ["bytes discarded", bytes],
  // project settings
  numberofstations: ["stations"], numberofrepeats: ["repeats"], project_type: ["project type"],
  csv_data: ["CSV data"], auto_move: ["auto move"],
  read_time: ["read time", q("s", 0)], latitude: ["latitude", q("°", 6)], longitude: ["longitude", q("°", 6)],
  elevation: ["elevation", q("m", 2)],
  // software update
  update_ver: ["operating system build"], update_state: ["update state", updateState, true],
  current_drtu_version: ["sensor firmware"], new_drtu_version: ["newest sensor firmware on the board"],
  current_fpga_version: ["FPGA version"], new_fpga_version: ["FPGA version of the update"],
  current_power_board_version: ["power board firmware (version/build date)"],
  // calibration runs
  remaining_time: ["remaining", q("s", 0)], start_time: ["started", utcSeconds],
  run_start_ts: ["run started", utcSeconds], drift_start_ts: ["drift start", utcSeconds],
};
function field(k, v) {
  const f = FIELDS[k];
  if (f && f[1] && (typeof v === "number" || v === null || Array.isArray(v) || (f[2] && typeof v === "string"))) {
    return f[1](v);
  }
  return value(v);
}
// The boot loader's state ("bootstate.system0.priority=20" lines, as the board prints it) in
// words: which root file system the next boot starts, and each one's priority and boot attempts
// left; the text as sent in the tooltip. Another text (the update's own state) as it is.
function updateState(v) {
  if (typeof v !== "string") return value(v);
  const systems = new Map();
  for (const line of v.split("\n")) {
    const m = /^bootstate\.system(\d+)\.(priority|remaining_attempts)=(\d+)$/.exec(line.trim());
    if (!m) continue;
    if (!systems.has(m[1])) systems.set(m[1], { n: m[1] });
    systems.get(m[1])[m[2]] = Number(m[3]);
  }
  if (systems.size === 0) return v === "Ready To Reboot" ? "the update is written: ready to reboot into it" : v;
  const list = [...systems.values()];
  const next = list.filter((x) => (x.remaining_attempts ?? 1) > 0)
    .sort((a, b) => (b.priority ?? 0) - (a.priority ?? 0))[0];
  const each = list.map((x) => `root ${x.n}: priority ${x.priority ?? "not given"}, ` +
    `${x.remaining_attempts ?? "not given"} boot ${x.remaining_attempts === 1 ? "attempt" : "attempts"} left`);
  return h("span", { title: v }, `${next ? `The next boot starts root file system ${next.n}`
    : "No root file system has boot attempts left"} (${each.join("; ")}).`);
}
// Megabytes to the 10 kB, the bytes in the tooltip.
function megabytes(n) {
  return isNum(n) ? h("span", { title: `${n} bytes` }, `${(n / 1e6).toFixed(2)} MB`) : missing();
}
// Where a text names stations by their ids alone (entries the panel wrote before it named
// them), their names with the id beside them.
function withStationNames(text) {
  return String(text).replace(/(?<!\(id )\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, (id) => {
    const s = stations.get("station_" + id.toLowerCase());
    return s && s.name ? `${s.name} (id ${id})` : id;
  });
}
// A failure text stands out; an empty one says there is none.
function errorText(v) {
  if (v === "") return h("span", { className: "quiet" }, "none");
  return typeof v === "string" ? h("span", { className: "bad" }, v) : value(v);
}
function value(v) {
  if (v === null || v === undefined) return missing();
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number") return num(v);
  if (Array.isArray(v) && v.every((x) => x === null || typeof x !== "object")) {
    return v.length ? v.map((x) => (x === null ? "missing" : typeof x === "number" ? plain(x) : String(x))).join(", ") : "none";
  }
  if (typeof v === "object") return kvTable(v);
  return String(v);
}
function kvTable(obj) {
  if (obj === null || obj === undefined) return missing();
  if (typeof obj !== "object") return value(obj);
  const t = h("table", { className: "kv" });
  for (const [k, v] of Object.entries(obj)) {
    const f = FIELDS[k];
    t.append(h("tr", { dataset: { key: k } }, h("th", { title: k }, f ? f[0] : k.replaceAll("_", " ")), h("td", {}, field(k, v))));
  }
  return t;
}
function show(id, obj) { $(id).replaceChildren(kvTable(obj)); }
function row(cells, attrs = {}) { return h("tr", attrs, cells.map((c) => h("td", {}, c))); }
function head(names) { return h("tr", {}, names.map((n) => h("th", {}, n))); }

// The board's clock now, in µs since 1970 (this browser's until the board has said its time).
function boardNowUs() { return Date.now() * 1000 + (boardOffsetUs ?? 0); }
// The board's clock now as the header shows it.
function boardTimeText() { return new Date(boardNowUs() / 1000).toISOString().slice(11, 19) + " UTC"; }

// ---- Requests: every answer is shown, with its text when it is not 200.

// Routes that hand a long command to the executor: their 200 says only that the command
// started; how it ended comes later in "command_state" and is added to the answer.
const COMMAND_ROUTES = new Set([
  "/new_project", "/load_project", "/copy_file_to", "/start_station", "/zero_tilt", "/move_gimbal",
  "/configure_gimbal_motor_ids", "/start_tilt_calib", "/start_nl_calib", "/start_phase_calib",
  "/start_drift_calib", "/calc_drift_calib", "/pressure_calib_readings", "/calc_pressure_calib",
  "/retroactive_station_cal", "/software_update", "/update_reboot", "/update_finalise", "/update_revert",
  "/update_core",
]);
let answerCount = 0;
// Answers that wait for a command's end (a start, a stop): { ends(command_state), line, seq, entry }.
let awaiting = [];

function showAnswer(path, status, line, className, title) {
  const last = $("last-answer");
  last.textContent = line;
  last.className = className;
  last.title = title || "";
  last.dataset.status = String(status);
  last.dataset.path = "/api" + path;
  last.dataset.seq = String(++answerCount);
  const entry = h("li", { className, title }, `${boardTimeText()} ${line}`);
  $("answers").prepend(entry);
  while ($("answers").children.length > 30) $("answers").lastChild.remove();
  return { seq: answerCount, entry };
}
// Not sent: the page refused the request itself; said where the answers are.
function notSent(path, why) { showAnswer(path, 0, `Not sent: ${why}`, "bad"); }

// The service manager writes some bytes of a unit's name as "\xNN" ("\x20" for a blank):
// shown as the characters they stand for.
function readable(text) {
  return String(text).replace(/(?:\\x[0-9a-fA-F]{2})+/g, (run) => {
    const bytes = new Uint8Array(run.length / 4);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = parseInt(run.slice(4 * i + 2, 4 * i + 4), 16);
    return new TextDecoder().decode(bytes);
  });
}

// One request and its answer in the answer list. A 200 answer's content belongs in its section:
// the line says the outcome only (`summary` of the content, a JSON text as it is).
// `describe` turns a refusal's text into the words the page uses (the server's own text stays in
// the tooltip). With `awaits` the 200 only says that the request was taken, and the line waits
// for the command's end that `awaits` names (`asked` says what was asked). The result's `raw`
// is the answer's content as it came.
async function call(method, path, { body, type, describe, summary, awaits, asked } = {}) {
  const url = "/api" + path;
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = body;
    if (type) init.headers["Content-Type"] = type;
  }
  const before = live.command_state ? live.command_state.command_id : null;
  if (!awaits && COMMAND_ROUTES.has(path)) awaits = (c) => c.state === "done" && c.command_id !== before;
  let status = 0;
  let text = "";
  let json = false;
  try {
    const r = await fetch(url, init);
    status = r.status;
    text = await r.text();
    const contentType = r.headers.get("Content-Type") || "";
    json = contentType.startsWith("application/json");
    // The server's own error pages are HTML: shown as their text.
    if (contentType.startsWith("text/html")) {
      text = new DOMParser().parseFromString(text, "text/html").body.textContent.replace(/\s+/g, " ").trim();
    }
    if (status !== 200 && text === "") text = r.statusText;
  } catch (e) {
    text = "no answer: " + e.message;
  }
  // 202: the change was made and its record is kept until the logger has it on the card; the
  // answer says which. Nothing is to be sent again, so the page takes it as done.
  const kept = status === 202;
  const ok = status === 200 || kept;
  let shown = readable(describe && text ? describe(text) : text);
  if (status === 200 && (json || method === "GET")) {
    let content = text;
    if (json) {
      try { content = JSON.parse(text); } catch { content = null; }
    }
    shown = summary ? summary(content) : json && typeof content === "string" ? readable(content) : "";
  }
  if (status === 200 && awaits) {
    // The request was taken, nothing more: neither success nor failure yet.
    const line = `${method} ${url} → ${status}: ${asked || "started"}${text ? ` (${readable(text)})` : ""}`;
    awaiting.push({ ends: awaits, line, ...showAnswer(path, status, line, "started") });
    settleAwaiting(live.command_state);
  } else {
    showAnswer(path, status, `${method} ${url} → ${status || "failed"}${shown ? ": " + shown : ""}`,
      kept ? "kept" : ok ? "ok" : "bad",
      shown !== text ? text : "");
  }
  return { ok, status, text: shown, raw: text };
}
const post = (path, body, type, describe, more) => call("POST", path, { body, type, describe, ...more });
const postJson = (path, obj, describe, more) => post(path, JSON.stringify(obj), "application/json", describe, more);

// An awaited command has ended: its outcome is added to the answer, in red when it failed.
function settleAwaiting(c) {
  if (!c) return;
  for (const a of awaiting.filter((x) => x.ends(c))) settleAnswer(a, commandEnd(c));
}
function settleAnswer(a, [outcome, className]) {
  awaiting = awaiting.filter((x) => x !== a);
  a.entry.textContent = `${a.entry.textContent}; ${outcome}`;
  a.entry.className = className;
  const last = $("last-answer");
  if (last.dataset.seq === String(a.seq)) {
    last.textContent = `${a.line}; ${outcome}`;
    last.className = className;
  }
}

// ---- Numbers the operator types. A field that is empty or holds no finite number is never
// sent: Number("") is 0, and a 0 reaches the instrument like any other value.

// Why the field's text is no number to send, or null. With `bounds` the field's min, max and
// whole-number step count too (the parameter rows leave their bounds to the server).
function numberProblem(input, { mayBeEmpty = false, bounds = true } = {}) {
  const text = input.value.trim();
  if (input.validity.badInput || (text === "" && !mayBeEmpty)) return "Enter a number";
  if (text === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return "Enter a number";
  if (!bounds) return null;
  const min = input.min === "" ? null : Number(input.min);
  const max = input.max === "" ? null : Number(input.max);
  if (min !== null && max !== null && (n < min || n > max)) return `Enter a number from ${min} to ${max}`;
  if (min !== null && n < min) return `Enter a number of at least ${min}`;
  if (max !== null && n > max) return `Enter a number of at most ${max}`;
  if (input.step === "1" && !Number.isInteger(n)) return "Enter a whole number";
  return null;
}
// A form field the page does not send: its label turns red with the reason until it is edited.
function markField(input, why) {
  const label = input.closest("label");
  if (!label) return;
  label.classList.toggle("refused", why !== null);
  let note = label.querySelector(".why");
  if (why === null) {
    if (note) note.remove();
    return;
  }
  if (!note) label.append(note = h("span", { className: "why" }));
  note.textContent = why;
}
function fieldLabel(input) {
  const label = input.closest("label");
  return label && label.firstChild ? label.firstChild.textContent.trim() : input.name;
}
// Marks every number field of the form that cannot be sent; the first one's label and reason,
// or null when all can be sent. Fields named in `mayBeEmpty` may be left empty.
function checkNumbers(form, mayBeEmpty = []) {
  let first = null;
  for (const el of form.elements) {
    if (el.type !== "number" || !el.name || el.disabled || el.dataset.skip !== undefined) continue;
    const why = numberProblem(el, { mayBeEmpty: mayBeEmpty.includes(el.name) || el.dataset.optional !== undefined });
    markField(el, why);
    if (why && first === null) first = `${fieldLabel(el)}: ${why}`;
  }
  return first;
}
// The fields of a form that the server's refusal names ("The elevation must be between ...",
// "The read time must ...") are marked with it, as the page's own check marks a field.
function markNamedFields(form, text) {
  for (const el of form.elements) {
    if (!el.name || el.type === "checkbox" || el.dataset.skip !== undefined) continue;
    const words = el.name.replaceAll("_", "[ _]");
    if (new RegExp(`(^|[^\\w])${words}([^\\w]|$)`, "i").test(text)) markField(el, text);
  }
}
// A default position left empty is taken from the GNSS fix when a project is made.
const DEFAULTS_MAY_BE_EMPTY = ["latitude", "longitude", "elevation"];

// Reads a form's fields into an object: checkboxes as booleans, number fields as numbers.
// Empty optional fields ("data-optional") are left out; "data-skip" fields are the page's own.
function formObject(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name || el.dataset.skip !== undefined) continue;
    if (el.type === "checkbox") out[el.name] = el.checked;
    else if (el.type === "file") continue;
    else if (el.value === "" && el.dataset.optional !== undefined) continue;
    else if (el.type === "number") out[el.name] = el.value.trim() === "" ? null : Number(el.value);
    else out[el.name] = el.value;
  }
  return out;
}

// Changes made for the open project name the one the page shows ("current_db_file"): the server
// refuses them, storing nothing, when another project was opened while they waited.
const FOR_SHOWN_PROJECT = ["/update_project_settings", "/rename_station", "/modify_station_notes", "/delete_station",
  "/undelete_station"];
function shownProject(db = live.current_db_file) {
  return typeof db === "string" ? { current_db_file: db } : {};
}
// The project a form was filled for: the settings form's and the station editor's stay with the
// project they were filled for when another one is opened meanwhile; the rest name the one shown.
let stationFormFor = null;
function filledFor(form) {
  if (form.id === "project-form" && projectFormFor !== null) return projectFormFor;
  if ($("station-edit").contains(form) && stationFormFor !== null) return stationFormFor;
  return undefined;
}

async function submitForm(form, submitter) {
  const path = (submitter && submitter.dataset.action) || form.dataset.action;
  const kind = (submitter && submitter.dataset.kind) || form.dataset.kind;
  const refused = checkNumbers(form, kind === "defaults" ? DEFAULTS_MAY_BE_EMPTY : []);
  if (refused) {
    notSent(path, refused);
    return { ok: false, status: 0, text: refused };
  }
  const fields = formObject(form);
  if (FOR_SHOWN_PROJECT.includes(path)) {
    Object.assign(fields, shownProject(filledFor(form)));
  }
  if (kind === "form") {
    // Every field is sent; the booleans as "true"/"false".
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(fields)) params.append(k, v === null ? "" : String(v));
    return post(path, params.toString(), "application/x-www-form-urlencoded");
  }
  if (kind === "defaults") {
    const o = {};
    for (const k of PROJECT_FIELDS) o[k] = fields[k] === null ? "" : String(fields[k]);
    return postJson(path, o);
  }
  if (kind === "multipart") return post(path, new FormData(form));
  if (kind === "raw") return post(path, form.elements.body.value, "application/json");
  if (form.dataset.operator !== undefined) fields.operator = $("operator").value;
  if (path === "/wifi_connect" && form.elements.open.checked) fields.password = "";
  if (path === "/wifi_access_point" && !accessPointPassword(form, fields)) return { ok: false, status: 0, text: "" };
  return postJson(path, fields);
}

// The route replaces the access point's password with the one sent, and an empty one opens the
// access point to anyone. The page never shows the stored password, so an empty field keeps it;
// only the "open access point" box sends an empty password.
function accessPointPassword(form, fields) {
  if (form.elements.open.checked) { fields.password = ""; return true; }
  if (fields.password !== "") return true;
  const stored = live.network_state && live.network_state.ap_password;
  if (typeof stored === "string" && stored !== "") { fields.password = stored; return true; }
  notSent("/wifi_access_point", "type the access point's password, or tick \"open access point\".");
  return false;
}

// Creating, loading or closing a project stops the command that runs: the operator agrees first.
function mayEndCommand(action) {
  const c = live.command_state;
  if (!c || c.state !== "running") return true;
  return window.confirm(`${commandText(c)} is running. ${action} stops it. Go on?`);
}

document.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const form = ev.target;
  const ends = ev.submitter && ev.submitter.dataset.endsCommand;
  if (ends && !mayEndCommand(ends)) return;
  const r = await submitForm(form, ev.submitter);
  if (r.ok) delete form.dataset.dirty;
  else if (r.status >= 400 && r.status < 500) markNamedFields(form, r.raw);
  // After a New the form holds what was sent, not what it was last filled with: filled anew
  // for the new project.
  if (r.ok && ev.submitter && ev.submitter.id === "new-project") {
    projectFormHolds = null;
    prefillProject();
  }
});
document.addEventListener("input", (ev) => {
  if (!ev.target.form) return;
  ev.target.form.dataset.dirty = "1";
  markField(ev.target, null);
});
// The browser's own check of a form (required fields, bounds) marks a number field as the
// page's check does.
document.addEventListener("invalid", (ev) => {
  if (ev.target.type === "number") markField(ev.target, numberProblem(ev.target) ?? ev.target.validationMessage);
}, true);
document.addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-post]");
  if (!b) return;
  if (b.dataset.confirm && !window.confirm(b.dataset.confirm)) return;
  if (b.dataset.endsCommand && !mayEndCommand(b.dataset.endsCommand)) return;
  const body = b.dataset.body;
  post(b.dataset.post, body, body === undefined ? undefined : "application/json");
});

// ---- Live state

// The executor's labels in the operator's words: "command" names the command and, while it
// runs, how far it got ("Station 2/5"); "command_type" is a code.
const COMMAND_WORDS = {
  level: "Levelling", move_gimbal: "Gimbal move", configure_motor_ids: "Gimbal motor set-up",
  station: "Station reading", drift_cal: "Drift series", pressure_cal: "Pressure calibration readings",
  load: "Loading the project", tilt_cal: "Tilt calibration", nl_calib: "Non-linearity calibration",
  phase_calib: "Drive-phase calibration", calc_drift: "Drift fit", calc_pressure: "Pressure fit",
  retroactive_cal: "Recalibration of the stations", software_update: "Software update",
  reboot: "Reboot into the update", finalise: "Keeping the update", revert: "Reverting the update",
};
// { base: the command in words, detail: how far it got, or "" }.
function commandWords(c) {
  const text = String(c.command ?? "");
  const type = c.command_type;
  let m;
  if (c.state === "idle") return { base: "none", detail: "" };
  if (type === "software_update" && text === "Core update") return { base: "Sensor firmware update", detail: "" };
  // A command whose procedure has not yet written its labels still carries the last one's text.
  if (!type && c.state === "running") return { base: "A new command", detail: "" };
  if (type === "copy") {
    m = /^Copy (\d+)\/(\d+)MB$/.exec(text);
    return { base: "Copy to USB", detail: m ? `${m[1]} of ${m[2]} MB` : text === "Copy finishing" ? "finishing" : "" };
  }
  const base = COMMAND_WORDS[type] ?? text;
  let detail = "";
  // A station's command reads its repeats one after the other.
  if ((m = /^Station (\d+)\/(\d+)$/.exec(text))) detail = `repeat ${m[1]} of ${m[2]}`;
  else if ((m = /^Pressure Cal (\d+)\/(\d+)$/.exec(text))) detail = `station ${m[1]} of ${m[2]}`;
  else if ((m = /^Drift Cal (\d+)$/.exec(text))) detail = `station ${m[1]}`;
  else if (text === "Level" && type !== "level") detail = "levelling";
  else if (text === "Temps settling") detail = "temperatures settling";
  else if ((m = /^Waiting for (.+) temp$/.exec(text))) detail = `waiting for the ${m[1]} temperature`;
  else if ((m = /^Move Gimbal (.+)$/.exec(text))) detail = `axis ${m[1]}`;
  else if (type === "software_update" && text !== "Software update") detail = text;
  return { base, detail };
}
function commandText(c) {
  const w = commandWords(c);
  return w.detail ? `${w.base}, ${w.detail}` : w.base;
}
// A command ended by the close of its project when the logger stopped answering: the close
// stopped it (it counts as cancelled), and its error says why and when. Not the operator's stop.
const CLOSED_BY_OUTAGE = "The logger stopped answering at ";
function endedByOutage(c) {
  return c.cancelled === true && typeof c.error === "string" && c.error.startsWith(CLOSED_BY_OUTAGE);
}
// How a command stands. The executor calls every ended command "done" and fills its bar; one
// the operator stopped is "stopped" (its error, if any, says how it ended), one that the
// logger's outage ended "ended", one that ended with an error "failed".
function commandOutcome(c) {
  if (c.state !== "done") return c.state;
  if (endedByOutage(c)) return "ended";
  if (c.cancelled) return "stopped";
  return typeof c.error === "string" && c.error !== "" ? "failed" : "done";
}
const seconds = (s) => `${(isNum(s) ? s : 0).toFixed(0)} s`;
// The words added to a command's answer when it has ended, and their colour.
function commandEnd(c) {
  const what = commandWords(c).base;
  switch (commandOutcome(c)) {
    case "failed": return [`${what} failed: ${c.error}`, "bad"];
    case "stopped": return [`${what} stopped after ${seconds(c.elapsed)}${c.error ? ": " + c.error : ""}`, "quiet"];
    case "ended": return [`${what} ended after ${seconds(c.elapsed)}: ${c.error}`, "bad"];
    default: return [`${what} done`, "ok"];
  }
}
// Commands that read stations: a restart in their middle leaves a station without an end, which
// the panel closes and deletes as abandoned when it starts again.
const READING_TYPES = ["station", "drift_cal", "pressure_cal"];

// A command that was running when the live connection closed, and the project then open. When
// the panel that answers again is idle with the same project open, it was started again
// meanwhile and the command never ended: that is said in the command section and on the
// command's answer until the next command starts or Clear is pressed. A panel that answers with
// another project or none is another survey (started anew): of the command it knows nothing.
let runningAtClose = null;
let interrupted = null;
// The stations whose reading had ended when the connection closed (keys of `stations`): one
// that had not, or one read since, is the reading the restart cut off.
let endedAtClose = new Set();
// Board time (µs) by which the command running at the close had started, with a margin: a
// station started since is its own.
let commandSinceAtClose = null;
// Whether the live connection is open: while it is not, nothing the page shows of the panel's
// state is known to be so.
let connected = false;
function noteConnectionClosed() {
  const c = live.command_state;
  if (!runningAtClose && c && c.state === "running") {
    runningAtClose = { command: c, db: live.current_db_file };
    endedAtClose = new Set([...stations].filter(([, s]) => isNum(s.end_ts)).map(([k]) => k));
    commandSinceAtClose = boardNowUs() - ((isNum(c.elapsed) ? c.elapsed : 0) + 2) * 1e6;
  }
}
function noteCommandAfterReconnect(c, db) {
  const was = runningAtClose;
  runningAtClose = null;
  if (was && c.state === "idle" && c.command_id !== was.command.command_id) {
    const what = commandWords(was.command).base;
    if (db === was.db && db !== "<temp>") {
      interrupted = was.command;
      for (const a of [...awaiting]) settleAnswer(a, [`${what} interrupted: the panel restarted while it ran`, "bad"]);
    } else {
      interrupted = null;
      for (const a of [...awaiting]) {
        settleAnswer(a, [`${what}: how it ended is not known (the panel started again without its project)`, "bad"]);
      }
    }
  }
  if (c.state === "running") interrupted = null;
}
// While the panel does not answer: the header and the command say so, not what they last said.
function showNotAnswering() {
  // The board clock's last reading stays, said to be no longer the board's time.
  const clock = $("board-time");
  if (clock.dataset.read) {
    clock.textContent = `${clock.dataset.read}, last known: the panel is not answering`;
    clock.className = "unknown";
  }
  const el = $("logger");
  el.textContent = "Panel not answering: recording not known";
  el.className = "unknown";
  el.title = "The live connection to the panel is down: whether the survey is being recorded is not known.";
  $("cmd-state").textContent = "not known";
  $("cmd-state").className = "unknown";
  $("cmd-progress").hidden = true;
  $("cmd-elapsed").textContent = "";
  $("cmd-error").textContent = "The panel is not answering: the command's state is not known." +
    (live.command_state && live.command_state.state === "running" ? " It was running when the panel stopped answering." : "");
}
// A reading command was reading when the panel restarted only if a station's start is in the
// project that had not ended by then: "open" while it waits for the end of its planned reading,
// "closed" once it was closed as interrupted; "ended" when its own stop (the operator's, or its
// planned end) reached the project before the restart, though the page had not seen it; null
// when there is none.
function readingCutOff() {
  let ended = null;
  for (const [k, s] of stations) {
    if (endedAtClose.has(k)) continue;
    if (!isNum(s.end_ts)) return "open";
    if (closedAsInterrupted(s)) return "closed";
    ended = "ended";
  }
  // A station of the command that had ended before the close, its stop seen by the page.
  const own = (s) => isNum(s.start_ts) && commandSinceAtClose !== null && s.start_ts >= commandSinceAtClose;
  if (!ended && [...stations.values()].some((s) => own(s) && isNum(s.end_ts) && !closedAsInterrupted(s))) ended = "ended";
  return ended;
}
function interruptedText(c) {
  if (!READING_TYPES.includes(c.command_type)) return "The panel restarted while it ran: it did not finish.";
  const cut = readingCutOff();
  if (cut === "open") {
    return "The panel restarted during the reading: the station it was reading is closed and deleted when its " +
      "planned reading is over, or earlier where the instrument left level (its row says \"running\" until then, " +
      "\"interrupted\" after).";
  }
  if (cut === "ended") {
    return "The panel restarted after the station it read had ended: its end is in the project (its row says how " +
      "it ended), and the command did not finish.";
  }
  return cut === "closed"
    ? "The panel restarted during the reading: the station it was reading was closed and deleted (its row says " +
      "\"interrupted\")."
    : "The panel restarted before the command's reading began: no station of it was being read, and it did not " +
      "finish.";
}

function showCommand(c) {
  const shown = c.state === "idle" && interrupted ? interrupted : c;
  const state = shown === interrupted ? "interrupted" : commandOutcome(c);
  const elapsed = isNum(shown.elapsed) ? shown.elapsed : 0;
  const total = isNum(shown.expected_duration) ? shown.expected_duration : null;
  $("command").dataset.id = String(c.command_id);
  $("command").dataset.type = String(c.command_type);
  $("cmd-state").textContent = state;
  $("cmd-state").className = state;
  $("cmd-command").textContent = commandText(shown);
  $("cmd-command").title = `${shown.command} (${shown.command_type || "no type"}), id ${shown.command_id}`;
  // Only a command that ran to its end fills the bar.
  const bar = $("cmd-progress");
  bar.hidden = !["running", "done", "idle"].includes(state);
  bar.max = total > 0 ? total : 1;
  bar.value = total > 0 ? Math.min(elapsed, total) : 0;
  $("cmd-elapsed").textContent = {
    running: total > 0 ? `${seconds(elapsed)} of ${seconds(total)}` : seconds(elapsed),
    done: `${seconds(elapsed)}`,
    failed: `failed after ${seconds(elapsed)}`,
    stopped: `stopped after ${seconds(elapsed)}`,
    ended: `ended after ${seconds(elapsed)}`,
    interrupted: `interrupted after ${seconds(elapsed)} or more`,
    idle: "",
  }[state] ?? "";
  // The command's own time: a station's row counts its reading only.
  $("cmd-elapsed").title = state === "idle" ? "" : "the whole command's time since it started" +
    (READING_TYPES.includes(shown.command_type) ? ", levelling and settling before the reading included" : "");
  $("cmd-error").textContent = state === "interrupted" ? interruptedText(shown) : c.error || "";
  settleAwaiting(c);
}

// Whether a project is open: without one the logger writes to "<temp>".
function projectOpen() { return typeof live.current_db_file === "string" && live.current_db_file !== "<temp>"; }
// Whether the open project's settings are read: a project taken up at start has them read back
// from its database a little later, and until then the panel holds the no-project settings
// (named "<none>", read time 0), which are not its own.
function settingsRead() {
  const s = live.project_settings;
  return projectOpen() && !!s && isNum(s.read_time) && s.read_time > 0;
}
// The open project by its name once its settings are read, else by its database's file name.
function openProjectName() {
  return settingsRead() && live.project_settings_missing !== true ? live.project_settings.name
    : live.current_db_file.split("/").pop();
}

// Without an open project the last project's settings are not shown, nor those that stand in
// for a project whose database holds none.
function showProjectSettings() {
  const open = projectOpen();
  const missing = open && live.project_settings_missing === true;
  const s = live.project_settings;
  $("project-name").textContent = open && !missing && settingsRead() ? s.name : "";
  $("project-settings").replaceChildren(!open ? h("p", { className: "quiet" }, "No project is open.")
    : missing ? h("p", { id: "project-settings-missing", className: "bad" }, "This project's settings are missing from " +
      "its database: enter them in the form below and save them with \"Save settings of the open project\".")
    : kvTable(s));
  showRecording();
}

// The header says whether the survey is recorded: the logger writes into the open project while
// a command runs and pauses between commands (the project stays open and records the next
// one); without a project it writes a scratch database that is not kept.
// While the logger does not answer, what it writes is not known: the rows it takes meanwhile
// reach the project once it answers again. Such a time is said until the project changes.
let loggerSilent = null;
// The project whose logger has not answered since it was opened: it is starting, not silent.
let loggerStartingFor = null;
// Loading the open project again restarts its logger: it is starting, not silent. Always true.
function loadingAgain(name) {
  if (String(live.current_db_file || "").split("/").pop() === name) loggerStartingFor = live.current_db_file;
  return true;
}
function showRecording() {
  const st = live.log_status;
  const el = $("logger");
  if (!st || live.current_db_file === undefined) return;
  const name = projectOpen() ? openProjectName() : "";
  const c = live.command_state;
  const running = !!c && c.state === "running";
  const project = live.current_db_file;
  if (loggerSilent && loggerSilent.project !== project) loggerSilent = null;
  if (st.logger_running && loggerStartingFor === project) loggerStartingFor = null;
  const starting = projectOpen() && !st.logger_running && loggerStartingFor === project;
  if (projectOpen() && !st.logger_running && !starting) {
    if (!loggerSilent || loggerSilent.to) loggerSilent = { project, from: boardTimeText(), to: null, at: Date.now() };
  } else if (loggerSilent && !loggerSilent.to) {
    // A logger started for a project just opened misses a pass or two: no silence to speak of.
    loggerSilent = Date.now() - loggerSilent.at < 2000 ? null : { ...loggerSilent, to: boardTimeText() };
  }
  const silence = loggerSilent && loggerSilent.to
    ? ` The logger did not answer from ${loggerSilent.from} to ${loggerSilent.to}: whether what was read then is in ` +
      "the project shows in its rows."
    : "";
  const [text, className, title] = !projectOpen() ? ["No project open: not recorded", "off", "Open or create a project to record the survey."]
    : st.logger_readonly ? ["Project read-only: not recorded", "off", "The open project's database cannot be written."]
    : starting ? [`Opening ${name}: the logger is starting`, "unknown", "The logger was started for the project opened " +
      "just now and has not answered yet."]
    : !st.logger_running ? [`Logger not answering: whether ${name} records is not known`, "unknown",
      "The panel gets no answer from the logger: what it takes meanwhile reaches the project when it answers again, " +
      "unless the panel closes the project first."]
    // Paused while a command runs: the logger has not taken the command's resume yet.
    : st.logger_paused && running ? [`Project ${name} open: whether the command is recorded is not known`, "unknown",
      "A command runs, but the logger still reports the pause it takes between commands."]
    : st.logger_paused ? [`Project ${name} open, idle`, "idle", "Between commands the logger pauses; the next command is recorded."]
    : [`Recording into ${name}`, "on", "The logger writes into the open project."];
  el.textContent = text + (silence && className !== "unknown" ? " (the logger did not answer for a while)" : "");
  el.className = className;
  el.title = title + silence;
}

// A project the logger's outage closed: said until a project is open again.
function showTimedOutProject(status) {
  const file = status && status.timed_out_project ? status.timed_out_project : "";
  const p = $("project-timed-out");
  p.hidden = file === "";
  p.textContent = file === "" ? "" : `The project ${file.split("/").pop()} was closed because the logger stopped ` +
    "answering. Load it again to carry on recording in it.";
}

// Fills the project form from the defaults (texts) or from a project's settings.
function fillProject(values, fields) {
  const form = $("project-form");
  for (const k of fields) {
    const el = form.elements[k];
    const v = values[k];
    if (!el || v === undefined || v === null) continue;
    if (el.type === "checkbox") el.checked = v === true || v === "true";
    else el.value = v;
  }
}
// The form holds the open project's settings once they are read, else the defaults; it is
// filled again when what it holds changes, unless the operator is editing it. A position the
// defaults leave empty comes from the GNSS fix.
let projectFormHolds = null;
// The project the form was filled for: an edit the operator began keeps it when another project
// is opened meanwhile, so that its Save is refused rather than stored into that one.
let projectFormFor = null;
function prefillProject() {
  const s = live.project_settings;
  const read = settingsRead();
  // A project whose database holds no settings gets them from the form: it starts from the defaults.
  const missing = projectOpen() && live.project_settings_missing === true;
  const values = read ? s : projectOpen() && !missing ? null : live.project_defaults;
  // Until then neither the form's Save nor its fill may take the no-project settings for the
  // project's own: a Save would write them into the project.
  const waiting = projectOpen() && !read && !missing;
  for (const id of ["update-settings", "fill-settings"]) {
    $(id).disabled = waiting;
    $(id).title = waiting ? "The open project's settings are not read yet." : "";
  }
  // The defaults for a project without settings are that project's: filled again for another one.
  const holds = values ? JSON.stringify([read ? live.current_db_file : missing ? ["missing", live.current_db_file]
    : "defaults", values]) : null;
  if (holds && holds !== projectFormHolds && !$("project-form").dataset.dirty) {
    // A project without settings has no name: the field is emptied, not left with another
    // project's. Without a project the name is the operator's to type: left as it is.
    fillProject(read ? values : { ...values, name: "" }, read || missing ? ["name", ...PROJECT_FIELDS] : PROJECT_FIELDS);
    projectFormHolds = holds;
  }
  if (!$("project-form").dataset.dirty) projectFormFor = live.current_db_file;
  fillPosition(false);
}
// The GNSS position into the form: only into empty fields unless the operator asks.
function fillPosition(all) {
  const form = $("project-form");
  const p = live.gps_state && live.gps_state.position;
  if (!p || (!all && form.dataset.dirty)) return false;
  // The elevation is the sea-level height; a receiver that does not give it leaves the field empty,
  // also of an elevation filled in before (another place's).
  const values = { latitude: p.lat_deg, longitude: p.lon_deg, elevation: p.height_msl_m };
  for (const [k, v] of Object.entries(values)) {
    if (isNum(v) && (all || form.elements[k].value === "")) form.elements[k].value = k === "elevation" ? v.toFixed(2) : v.toFixed(7);
    else if (all && !isNum(v)) form.elements[k].value = "";
  }
  return true;
}
$("fill-position").addEventListener("click", () => {
  if (fillPosition(true)) $("project-form").dataset.dirty = "1";
});
$("fill-defaults").addEventListener("click", () => {
  if (live.project_defaults) fillProject(live.project_defaults, PROJECT_FIELDS);
});
$("fill-settings").addEventListener("click", () => {
  if (!live.project_settings) return;
  fillProject(live.project_settings, ["name", ...PROJECT_FIELDS]);
  projectFormFor = live.current_db_file;
  $("project-form").dataset.dirty = "1";
});

function showProjectList(list) {
  const files = $("project-files");
  files.replaceChildren(head(["file", "size", ""]));
  const target = $("copy-target");
  const chosen = target.value;
  target.replaceChildren();
  for (const [name, size] of (list && list.projects) || []) {
    files.append(row([name, bytes(size), h("span", {},
      h("button", { type: "button", onclick: () => mayEndCommand(`Loading ${name}`) && loadingAgain(name) &&
        post("/load_project", new URLSearchParams({ name }).toString(), "application/x-www-form-urlencoded") }, "Load"),
      h("button", { type: "button", onclick: () => postJson("/delete_project_log", { project_log_name: name }) },
        "To trash"),
      h("a", { href: "/sdcard/" + encodeURIComponent(name), download: name }, "Download"))]));
    target.append(h("option", { value: name, selected: name === chosen }, name));
  }
  const trash = $("trash");
  trash.replaceChildren();
  for (const t of (list && list.trash) || []) {
    // "deleted_at" is whole seconds since 1970; 0 when the file's time could not be read.
    trash.append(row([value(t.name), bytes(t.size_bytes),
      typeof t.deleted_at === "number" && t.deleted_at > 0 ? utc(t.deleted_at * 1e6) : missing(),
      h("button", { type: "button", onclick: () => postJson("/restore_project_log", { project_log_name: t.name }) },
        "Restore")]));
  }
}

function showConnectedStorage(list) {
  $("connected-storage").replaceChildren(list && list.length ? h("div", {}, list.map((s) => kvTable(s)))
    : h("p", { className: "quiet" }, "No USB storage connected."));
  const dest = $("copy-destination");
  const chosen = dest.value;
  dest.replaceChildren();
  for (const s of list || []) {
    const name = s.name;
    dest.append(h("option", { value: name, selected: name === chosen }, String(name)));
  }
}

// The corrections in one compact block, each in µGal.
function corrections(s) {
  const rows = [["tide", s.tide_correction], ["tilt", s.tilt_correction], ["temperature", s.temp_correction],
    ["pressure", s.pressure_correction], ["drift", s.drift_correction]];
  return h("table", { className: "kv compact" }, rows.map(([k, v]) => h("tr", { dataset: { key: k } }, h("th", {}, k), h("td", {}, microGal(v)))));
}
function position(p) {
  if (!p) return missing();
  const ns = isNum(p.lat_deg) ? `${Math.abs(p.lat_deg).toFixed(6)}° ${p.lat_deg < 0 ? "S" : "N"}` : "?";
  const ew = isNum(p.lon_deg) ? `${Math.abs(p.lon_deg).toFixed(6)}° ${p.lon_deg < 0 ? "W" : "E"}` : "?";
  const el = isNum(p.elevation_m) ? `${p.elevation_m.toFixed(2)} m` : "?";
  const acc = isNum(p.h_acc_m) ? ` ±${p.h_acc_m.toFixed(3)} m` : "";
  return h("span", { title: JSON.stringify(p) }, `${ns} ${ew}, ${el}${acc}`);
}
// Each reading of a station name is a station of its own: its repeat number counts the readings
// of that name in the order they started, deleted ones included, so numbers never shift.
function repeatNumbers() {
  const seen = new Map();
  const out = new Map();
  for (const uuid of stationOrder) {
    const s = stations.get("station_" + uuid);
    if (!s) continue;
    seen.set(s.name, (seen.get(s.name) || 0) + 1);
    out.set(uuid, seen.get(s.name));
  }
  return out;
}
function showStations() {
  const t = $("stations");
  t.replaceChildren(head(["name", "start (UTC)", "", "gravity (mGal)", "std dev (µGal)", "std err (µGal)",
    "corrections (µGal)", "position", "notes", "repeat", ""]));
  const repeats = repeatNumbers();
  for (const uuid of stationOrder) {
    const s = stations.get("station_" + uuid);
    if (!s) continue;
    // A station being read has its first result after its first second: until then it has none
    // yet, which is not a value gone missing.
    const first = !isNum(s.end_ts) && !isNum(s.grav_value);
    const result = (v, shown) => first
      ? h("span", { className: "quiet", title: "the station's first result comes once its first second is read" },
        "not yet")
      : shown(v);
    t.append(row([s.name, utc(s.start_ts), stationState(s), result(s.grav_value, gravity),
      result(s.std_dev, microGal), result(s.std_err, microGal), result(s, corrections), position(s.position), s.notes ?? "",
      String(repeats.get(uuid)), h("button", { type: "button", onclick: () => selectStation(uuid) }, "Edit")],
    { className: s.deleted ? "deleted" : "", dataset: { uuid, repeat: repeats.get(uuid) } }));
  }
  if (selected) showStationTitle();
}
// How a station's reading ended. A station the operator stopped ended before its planned length.
// One that was being read when the panel stopped is closed and deleted when the panel starts
// again: its stop and delete come together (within a second), which the operator's own delete
// of a station does not.
function closedAsInterrupted(s) {
  return isNum(s.end_ts) && isNum(s.deleted_at) && s.deleted_at > 0 && Math.abs(s.deleted_at - s.end_ts) < 1e6;
}
function stationState(s) {
  if (!isNum(s.end_ts)) return s.deleted ? "running, deleted" : "running";
  const deleted = s.deleted ? ", deleted" : "";
  if (closedAsInterrupted(s)) {
    return h("span", { className: "bad", title: "The panel stopped during this reading; it closed and deleted the " +
      "station when it started again." }, `interrupted${deleted}`);
  }
  const length = isNum(s.start_ts) ? (s.end_ts - s.start_ts) / 1e6 : null;
  // The reading's own length: the command's time (in the command section) also counts the
  // levelling and settling before it.
  if (isNum(length) && isNum(s.intended_length) && length < s.intended_length) {
    // Cut down, never rounded up to the planned length.
    const read = `reading ${Math.floor(length).toFixed(0)} s of ${plain(s.intended_length)} s`;
    // Why it ended, as the panel that read it knows: "stopped" only for the operator's Stop.
    const [said, why] = {
      stop: ["stopped after", "The operator stopped it."],
      outage: ["ended by the logger's outage after", "The logger stopped answering, so the panel closed the project, " +
        "and the station ended with it."],
      close: ["ended by its project's close after", "Its project was closed or another one opened while it was read."],
    }[s.ended_by] || ["ended after", "Ended before its planned length; why is known only to the panel that read it " +
      "(see the error log)."];
    return h("span", { title: `${why} Planned: ${plain(s.intended_length)} s of reading.` },
      `${said} ${read}${deleted}`);
  }
  return `ended${deleted}`;
}
// The edit panel is titled with the station's name and repeat; its id in the tooltip.
function showStationTitle() {
  const s = stations.get("station_" + selected);
  const title = $("edit-title");
  title.textContent = s ? `${s.name}, repeat ${repeatNumbers().get(selected)}` : selected;
  title.title = `station ${selected}`;
}

function selectStation(uuid) {
  const previous = selected;
  selected = uuid;
  stationFormFor = live.current_db_file ?? null;
  const s = stations.get("station_" + uuid);
  $("station-edit").hidden = false;
  showStationTitle();
  for (const f of $("station-edit").querySelectorAll("form")) {
    f.elements.station_uuid.value = uuid;
    if (f.elements.station_name) f.elements.station_name.value = s ? s.name : "";
    if (f.elements.notes) f.elements.notes.value = (s && s.notes) || "";
  }
  $("station-series").replaceChildren();
  if (socket && socket.readyState === WebSocket.OPEN) {
    const sub = {};
    if (previous && previous !== uuid) sub["raw_station_" + previous] = false;
    sub["raw_station_" + uuid] = true;
    socket.send(JSON.stringify(sub));
  }
}

// ---- Gravity series: a line with its axes, gravity in mGal over seconds since the first reading.

function svgEl(tag, attrs, text) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}
// A tick step of 1, 2 or 5 times a power of ten giving about `n` divisions.
function tickStep(span, n) {
  const raw = span / n;
  const p = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 5, 10].map((m) => m * p).find((v) => v >= raw * 0.999);
}
function ticks(lo, hi, step) {
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-6; v += step) out.push(v);
  return out;
}
// `ts` are the readings' times in µs since 1970 and `gs` the gravity in m/s².
function plot(svg, ts, gs) {
  svg.replaceChildren();
  const W = 800, H = 200, L = 86, R = 12, T = 12, B = 40;
  const pts = [];
  for (let i = 0; i < (gs || []).length; ++i) {
    if (isNum(gs[i]) && isNum(ts && ts[i])) pts.push([ts[i], gs[i] * MGAL]);
  }
  if (pts.length < 2) {
    svg.append(svgEl("text", { x: W / 2, y: H / 2, "text-anchor": "middle", class: "note" }, "no readings yet"));
    svg.dataset.points = "0";
    return;
  }
  const t0 = pts[0][0];
  const xs = pts.map(([t]) => (t - t0) / 1e6);
  const ys = pts.map(([, g]) => g);
  const xMax = Math.max(...xs) || 1;
  let lo = Math.min(...ys), hi = Math.max(...ys);
  if (hi - lo < 0.002) { const mid = (hi + lo) / 2; lo = mid - 0.001; hi = mid + 0.001; }  // at least 2 µGal
  const yStep = tickStep(hi - lo, 4);
  lo = Math.floor(lo / yStep) * yStep;
  hi = Math.ceil(hi / yStep) * yStep;
  const xStep = tickStep(xMax, 6);
  const px = (x) => L + (x / xMax) * (W - L - R);
  const py = (y) => H - B - ((y - lo) / (hi - lo)) * (H - T - B);
  const decimals = Math.min(6, Math.max(0, -Math.floor(Math.log10(yStep) + 1e-9)));
  for (const y of ticks(lo, hi, yStep)) {
    svg.append(svgEl("line", { x1: L, x2: W - R, y1: py(y), y2: py(y), class: "grid" }));
    svg.append(svgEl("text", { x: L - 4, y: py(y) + 4, "text-anchor": "end" }, y.toFixed(decimals)));
  }
  for (const x of ticks(0, xMax, xStep)) {
    svg.append(svgEl("line", { x1: px(x), x2: px(x), y1: T, y2: H - B, class: "grid" }));
    svg.append(svgEl("text", { x: px(x), y: H - B + 14, "text-anchor": "middle" }, String(Number(x.toPrecision(6)))));
  }
  svg.append(svgEl("rect", { x: L, y: T, width: W - L - R, height: H - T - B, class: "frame" }));
  svg.append(svgEl("polyline", { points: xs.map((x, i) => `${px(x).toFixed(1)},${py(ys[i]).toFixed(1)}`).join(" ") }));
  const scale = `${plain(yStep * 1000)} µGal and ${plain(xStep)} s per division`;
  svg.append(svgEl("text", { x: L, y: H - 6, class: "axis" }, `s since the first reading (${utcText(t0)}); ${scale}`));
  svg.append(svgEl("text", { x: 12, y: (H - B + T) / 2, class: "axis", transform: `rotate(-90 12 ${(H - B + T) / 2})`, "text-anchor": "middle" }, "gravity (mGal)"));
  svg.dataset.points = String(pts.length);
  svg.dataset.scale = scale;
}

// A check's number, short: four decimals, or three significant digits below 0.01.
function short(v) {
  const a = Math.abs(v);
  if (a === 0 || a >= 0.01) return String(Number(v.toFixed(4)));
  const held = Number(v.toPrecision(3));
  return a < 1e-3 ? held.toExponential() : String(held);
}
// A check's value in its unit, with the decimals of its row (`digits`, from its limits); a
// gravity value, sent in g, in µGal as its limit reads in the parameter table: to the tenth, from
// 1 mGal on whole.
function qaQty(v, unit, digits) {
  if (!isNum(v)) return missing();
  if (unit === "g") return qty(v, "µGal", Math.abs(v * GAL_PER_G) >= 1000 ? 0 : 1, GAL_PER_G, "g");
  const shown = readAs(unit).unit;
  // A deviation that rounds to nothing reads 0, not -0.
  const text = digits === undefined ? short(v) : v.toFixed(digits).replace(/^-(?=0\.?0*$)/, "");
  return h("span", { className: "qty", title: `${v} as sent`, dataset: { raw: String(v) } }, shown ? `${text} ${shown}` : text);
}
// The decimals of a check's row: two significant digits of its tightest limit, so that the
// value, its deviation and its limits read with the same fixed decimals.
function qaDigits(c) {
  const limits = [c.threshold_low, c.threshold_high].filter((x) => isNum(x) && x !== 0).map(Math.abs);
  if (!limits.length) return undefined;
  return Math.min(6, Math.max(0, 1 - Math.floor(Math.log10(Math.min(...limits)))));
}
// What the limits of a check bound. The temperature controls and the drive amplitudes are
// checked by how far they are from their set point or nominal value ("error"); the fans have a
// lower limit only and the reading noise an upper one; the others keep their value between
// the two limits.
const QA_LIMITS = {
  box1_temp: "set point", box2_temp: "set point", chip_temp: "set point", amp1: "nominal", amp2: "nominal",
  fan1_rpm: "at least", fan2_rpm: "at least", hf_stddev: "at most",
};
// A check named by what it measures where its key does not say it.
const QA_NAMES = { hf_stddev: "reading noise (high-rate samples)" };
function qaSigned(v, unit, digits) {
  const q = qaQty(v, unit, digits);
  if (isNum(v) && v > 0 && /[1-9]/.test(q.textContent.split(" ")[0])) q.textContent = "+" + q.textContent;
  return q;
}
function qaCells(name, c) {
  const unit = c.unit || "";
  const kind = QA_LIMITS[name];
  const d = qaDigits(c);
  const val = (v) => qaQty(v, unit, d);
  if (kind === "set point" || kind === "nominal") {
    const band = isNum(c.threshold_high) && c.threshold_low === -c.threshold_high
      ? ["±", val(c.threshold_high)] : [qaSigned(c.threshold_low, unit, d), " … ", qaSigned(c.threshold_high, unit, d)];
    return [h("span", {}, val(c.value), isNum(c.value) ? [" (", qaSigned(c.error, unit, d), ` from the ${kind})`] : []),
      h("span", {}, ...band, ` from the ${kind}`)];
  }
  if (kind === "at least") return [val(c.value), h("span", {}, "at least ", val(c.threshold_low))];
  // A limit in g reads in µGal like its value, and in g, the unit it is stored in: a limit of
  // millions of µGal alone does not read as the 0.02 g it is.
  if (kind === "at most") {
    return [val(c.value), h("span", {}, "at most ", val(c.threshold_high),
      unit === "g" && isNum(c.threshold_high) ? ` (${short(c.threshold_high)} g)` : "")];
  }
  return [val(c.value), isNum(c.threshold_low) || isNum(c.threshold_high)
    ? h("span", {}, val(c.threshold_low), " … ", val(c.threshold_high)) : ""];
}
// Each check with its value, and its limits beside what they bound.
function showQa(qa) {
  const t = $("qa-values");
  t.replaceChildren(head(["check", "status", "value", "limits"]));
  for (const [name, c] of Object.entries(qa || {})) {
    if (!c || typeof c !== "object") { t.append(row([name.replaceAll("_", " "), missing(), "", ""])); continue; }
    t.append(row([h("span", { title: name }, QA_NAMES[name] ?? name.replaceAll("_", " ")),
      h("span", { className: "qa-" + String(c.status).toLowerCase() }, value(c.status)), ...qaCells(name, c)],
    { dataset: { check: name } }));
  }
}

// One row per parameter, grouped by category; a row being edited is not overwritten. A
// gravity-like value is typed in the unit the page reads it in (`scale` times the stored value).
const paramRows = new Map();
// The labels of a parameter that is a choice ("e|" and its labels), in the order of their
// numbers; null for any other.
function choiceLabels(p) {
  const type = String((p && p.param_type) || "");
  return type.startsWith("e|") ? type.slice(2).split("|") : null;
}
function paramInput(p, scale, path) {
  const type = String(p.param_type || "");
  if (type === "?") return h("input", { type: "checkbox", checked: p.value === true });
  const labels = choiceLabels(p);
  if (labels) {
    // A number is the index of its label among the choices.
    const byIndex = typeof p.value === "number";
    const choices = labels.map((label, i) => [label, byIndex ? String(i) : label]);
    return h("select", {}, choices.filter(([label]) => label !== "").map(([label, value]) =>
      h("option", { value, selected: String(p.value) === value }, label)));
  }
  if (path && isStamp(path)) {
    return h("input", { value: stampText(p.value), placeholder: "YYYY-MM-DD hh:mm:ss", dataset: { stamp: "" },
      title: "a UTC date; seconds may carry decimals" });
  }
  if (type.startsWith("f|")) {
    const [min, max] = type.slice(2).split("|");
    const bound = (b) => Number((Number(b) * scale).toPrecision(15));  // 0.3, not 0.30000000000000004
    return h("input", { type: "number", step: "any", min: bound(min), max: bound(max),
      value: shownParam(p.value, scale) });
  }
  if (typeof p.value === "number") return h("input", { type: "number", step: "any", value: shownParam(p.value, scale) });
  return h("input", { value: p.value ?? "" });
}
// The stored value as the input shows it: no digits beyond what a 32-bit float holds, a time
// stamp as its date.
function shownParam(v, scale = 1, path = "") {
  if (isStamp(path)) return stampText(v);
  return typeof v === "number" ? plain(v * scale) : v ?? "";
}
// The input gets the stored value; `r.shown` keeps the text it was given, so that a Save of a
// row nobody typed in sends the stored value exactly, not its shown (rounded) text.
function putBack(r) {
  if (r.input.type === "checkbox") r.input.checked = r.p.value === true;
  else r.input.value = r.shown = shownParam(r.p.value, r.scale, r.path);
}
// A refused value (the page's or the server's reason) turns the row red with the reason.
function refuseRow(r, why) {
  r.tr.classList.toggle("refused", why !== null);
  r.why.textContent = why ?? "";
  r.tr.title = why ?? "";
}
// Where a text names parameters by their paths, their labels as the table shows them.
function withLabels(text) {
  const params = (live.user_parameters && live.user_parameters.parameters) || {};
  let out = text;
  // Longest first, so that a path that begins another is not put in its place.
  for (const path of Object.keys(params).sort((a, b) => b.length - a.length)) {
    const label = params[path] && params[path].description;
    if (label && out.includes(path)) out = out.split(path).join(label);
  }
  return out;
}
function inputValue(input, p, scale) {
  if (input.type === "checkbox") return input.checked;
  // Held to 15 digits: 0.15 Hz/mGal is 15000 Hz/(m/s²), not 15000.000000000002.
  if (input.type === "number") return scale === 1 ? Number(input.value) : Number((Number(input.value) / scale).toPrecision(15));
  if (input.tagName === "SELECT" && typeof p.value === "number") return Number(input.value);
  return input.value;
}
// A time stamp outside its row's bounds: why, with the bounds as dates; else null.
function stampProblem(p, stamp) {
  const type = String(p.param_type || "");
  if (!type.startsWith("f|")) return null;
  const [min, max] = type.slice(2).split("|").map(Number);
  return stamp >= min && stamp <= max ? null
    : `Enter a date from ${utcText(min * 1e6)} to ${utcText(max * 1e6)}`;
}
// A time stamp's bounds as the dates they stand for.
function bounds(path, p, scale) {
  const type = String(p.param_type || "");
  if (!type.startsWith("f|")) return "";
  const [min, max] = type.slice(2).split("|").map(Number);
  return isStamp(path) ? `${utcText(min * 1e6)} … ${utcText(max * 1e6)}` : `${plain(min * scale)} … ${plain(max * scale)}`;
}
// A time stamp of 0, which stands for none.
const stampNotSet = () => h("span", { className: "quiet", title: "0 as sent" }, "not set");
// Beside a time stamp's input: 0 stands for none.
function paramNote(path, p) {
  return isStamp(path) && p.value === 0 ? stampNotSet() : "";
}
function showParameters(up) {
  const params = (up && up.parameters) || {};
  const box = $("parameters");
  const byCategory = new Map();
  for (const path of Object.keys(params).sort()) {
    const p = params[path];
    const cat = p.category || "other";
    if (!byCategory.has(cat)) byCategory.set(cat, []);
    byCategory.get(cat).push([path, p]);
  }
  for (const [cat, rows] of [...byCategory].sort()) {
    let table = box.querySelector(`table[data-category="${CSS.escape(cat)}"]`);
    if (!table) {
      box.append(h("h3", {}, cat));
      table = h("table", { className: "list", dataset: { category: cat } },
        head(["parameter", "path", "value", "unit", "bounds", "", ""]));
      box.append(table);
    }
    for (const [path, p] of rows) {
      let r = paramRows.get(path);
      if (!r) {
        const shown = isStamp(path) ? { unit: "UTC", scale: 1 }
          : typeof p.value === "number" ? readAs(p.unit) : { unit: p.unit || "", scale: 1 };
        const input = paramInput(p, shown.scale, path);
        input.addEventListener("input", () => { r.dirty = true; });
        const save = h("button", { type: "button" }, "Save");
        const tr = h("tr", { dataset: { path } });
        r = { tr, input, p, path, scale: shown.scale, shown: input.value, dirty: false, why: h("td", { className: "why" }),
          note: h("span") };
        save.addEventListener("click", async () => {
          // An empty field, one without a number or a choice list showing none is not sent; a
          // refused value is not stored either. Both put the stored value back in the input.
          // The server names the bounds in the stored unit: a value typed in another unit is
          // held to them here, in the unit it was typed in.
          const unchanged = r.input.type !== "checkbox" && r.input.tagName !== "SELECT" && r.input.value === r.shown;
          const stamp = r.input.dataset.stamp !== undefined && !unchanged ? parseStamp(r.input.value) : null;
          const unfit = unchanged ? null
            : r.input.dataset.stamp !== undefined
              ? (stamp === null ? "Enter a UTC date as YYYY-MM-DD hh:mm:ss" : stampProblem(r.p, stamp))
            : r.input.type === "number" ? numberProblem(r.input, { bounds: r.scale !== 1 })
            : r.input.tagName === "SELECT" && r.input.value === "" ? "Choose a value" : null;
          r.dirty = false;
          if (unfit) {
            putBack(r);
            refuseRow(r, unfit);
            notSent("/set_parameters", `${r.p.description || path}: ${unfit}`);
            return;
          }
          // Nothing typed: the stored value as it is.
          const sent = unchanged ? r.p.value : stamp !== null ? stamp : inputValue(r.input, r.p, r.scale);
          const res = await postJson("/set_parameters",
            { parameters: { [path]: sent }, operator: $("operator").value, ...shownProject() }, withLabels);
          if (!res.ok) putBack(r);
          refuseRow(r, res.ok ? null : res.text);
        });
        tr.append(h("td", {}, p.description || ""), h("td", { className: "path" }, path), h("td", {}, input, " ", r.note),
          h("td", { title: shown.scale === 1 && !isStamp(path) ? "" : `stored in ${p.unit}${isStamp(path) ? " since 1970" : ""}` },
            shown.unit), h("td", {}, bounds(path, p, shown.scale)),
          h("td", {}, save), r.why);
        table.append(tr);
        paramRows.set(path, r);
      }
      r.p = p;
      r.tr.dataset.value = JSON.stringify(p.value);
      r.note.replaceChildren(paramNote(path, p));
      if (!r.dirty && document.activeElement !== r.input) putBack(r);
    }
  }
}

// ---- How old the parameter values are. The server sends "user_parameters" after each read of
// the services' parameters (every 30 s, and at once after a change); while a service does not
// answer, it tries the read again and sends nothing. The live state carries no other sign of it,
// so a table that has not come again for two reads is marked as old.
const PARAMS_READ_EVERY_S = 30;
const PARAMS_OLD_AFTER_S = 70;
// When the values came (board clock, µs), whether they are the ones a new connection gets (of
// unknown age) rather than those of a read, and whether the panel has read none since it started:
// its table stays empty until its first read, which a service that does not answer holds back.
let paramsRead = null;
let paramsOnConnect = true;

function noteParametersRead(update) {
  const at = update.time_state ? update.time_state.system_time : boardNowUs();
  const none = Object.keys((update.user_parameters && update.user_parameters.parameters) || {}).length === 0;
  // The values the page still shows keep the age of their read.
  if (none && paramsRead) paramsRead.none = true;
  else paramsRead = { at, onConnect: paramsOnConnect, none };
  paramsOnConnect = false;
  showParameterAge();
}
function showParameterAge() {
  const line = $("parameters-age");
  if (!paramsRead) {
    line.replaceChildren("No parameter values received yet.");
    return;
  }
  const age = Math.max(0, (boardNowUs() - paramsRead.at) / 1e6);
  const old = age > PARAMS_OLD_AFTER_S;
  const when = utcText(paramsRead.at);
  const shown = paramRows.size === 0 ? ""
    : `the table shows the values ${paramsRead.onConnect ? "the panel held" : "read"} at ${when}`;
  $("parameters").classList.toggle("old", old);
  line.className = old ? "bad" : "quiet";
  line.dataset.old = old ? "yes" : "no";
  const every = `they are read every ${PARAMS_READ_EVERY_S} s`;
  if (old) {
    line.replaceChildren(shown ? "Not read again for " : "No values read for ", duration(age), ` (${every}): a service ` +
      `does not answer the panel's parameter read${shown ? ", and " + shown : ""}.`);
  } else if (paramsRead.none) {
    line.replaceChildren(`The panel has read no parameter values since it started (${every})` +
      `${shown ? "; " + shown + ", before it started again" : ""}.`);
  } else if (paramsRead.onConnect) {
    line.replaceChildren(`The values the panel held when this page connected, at ${when} (${every}).`);
  } else {
    line.replaceChildren(`Read `, duration(age), ` ago, at ${when} (${every}).`);
  }
}
setInterval(showParameterAge, 1000);

// ---- Calibration runs: each run's result beside the button that applies it. Applying writes
// the result into the instrument's parameters through the parameter route, with the run's
// values as the snapshot that the calibration log keeps.

const CHIP = "drtu/CHIP_CALIB_PARAMS/";
// Per run: its live key, the calibration-log keys its parameters belong to, whether its result
// is final, and the result rows [parameter, new value, value before the run, uncertainty];
// `series` names the run whose results follow one another (its start where it has none), with
// the command that gave them (see `seriesOf`).
const RUNS = {
  tilt: {
    key: "tilt_calib_state", log: ["tilt", "bias", "scale_factor"], title: "Tilt calibration", types: ["tilt_cal"],
    service: true,
    final: (s) => s.status === "done",
    rows: (s) => [[CHIP + "tilt_max_x", s.x_max, s.old_x_max, s.x_uncertainty],
      [CHIP + "tilt_max_y", s.y_max, s.old_y_max, s.y_uncertainty], [CHIP + "bias", s.bias], [CHIP + "scale_factor", s.sf]],
  },
  nl: {
    key: "nl_calib_state", log: ["nl"], title: "Non-linearity calibration", types: ["nl_calib"],
    service: true,
    // The service sends zeros until a run has its result: a resonator's mean frequency is never 0 Hz.
    final: (s) => s.status === "done" && nlResult(s),
    rows: (s) => !nlResult(s) ? [] : [[CHIP + "freq1_mean", s.freq1_mean, s.prev_freq1_mean],
      [CHIP + "freq1_k2", s.freq1_k2, s.prev_freq1_k2], [CHIP + "freq2_mean", s.freq2_mean, s.prev_freq2_mean],
      [CHIP + "freq2_k2", s.freq2_k2, s.prev_freq2_k2]],
  },
  phase: {
    key: "phase_calib_state", log: ["phase"], title: "Drive-phase calibration", types: ["phase_calib"],
    service: true,
    final: (s) => s.status === "done" && [s.channel1, s.channel2].every((c) => c && !c.fit_error),
    rows: (s) => [1, 2].flatMap((n) => {
      const c = s["channel" + n] || {};
      return [[`drtu/DRTU_PID_PARAMS/target_angle${n}`, c.target_phase, c.prev_target_phase, c.phase_offset_uncertainty],
        [`drtu/DRTU_IO_PARAMS/dac${n}_gain`, c.optimal_drive_amp, c.prev_drive_amp]];
    }),
  },
  drift: {
    key: "drift_calib_state", log: ["drift", "temperature"], title: "Drift calibration", types: ["drift_cal", "calc_drift"],
    status: () => "fitted",
    // A series fits again after every few stations, each fit with a time of its own: its fits
    // are one run, those of one command and one stations' name (every series names its
    // stations alike, so a new series or a Drift fit asked for is a new run).
    series: (s) => s.drift_station_name,
    // A series keeps no state before its first fit.
    none: "No drift fit since the panel started, or its run was cleared.",
    final: () => true,
    rows: (s) => [[CHIP + "drift_coeff", s.drift_coeff, s.last_drift_coeff], [CHIP + "drift_start_ts", s.drift_start_ts],
      [CHIP + "temp_coeff", s.temp_coeff, s.last_temp_coeff], [CHIP + "temp_sensor", s.temp_sensor]],
  },
  pressure: {
    key: "pressure_calib_state", log: ["pressure", "alpha_factor"], title: "Pressure calibration",
    types: ["pressure_cal", "calc_pressure"],
    status: (s) => pressureFitted(s) ? `fitted from ${s.reading_count} readings`
      : `${s.set_count} ${s.set_count === 1 ? "set" : "sets"} of readings taken, not fitted`,
    final: (s) => pressureFitted(s),
    // A run's coefficients are zeros until a fit gives them: only a fitted coefficient, and an
    // alpha factor estimated from readings, are results.
    rows: (s) => [...(pressureFitted(s) ? [[CHIP + "pressure_coeff", s.pressure_coeff, s.last_pressure_coeff]] : []),
      ...(s.alpha_error || !(pressureFitted(s) || s.reading_count > 0) ? []
        : [[CHIP + "alpha_factor", s.alpha_estimate, s.last_alpha_factor, s.alpha_estimate_stderr]])],
  },
};

function nlResult(s) { return [s.freq1_mean, s.freq2_mean].every((f) => isNum(f) && f !== 0); }
// A pressure run stays "fitted" after a later fit fails, which leaves zeros and its error.
function pressureFitted(s) { return s.status === "fitted" && !s.fit_error; }

function paramNow(path) {
  const ps = live.user_parameters && live.user_parameters.parameters;
  return ps && ps[path] ? ps[path] : null;
}
// Equal as the instrument stores it: 32-bit floats hold about seven digits, and the drive's DAC
// gains are kept as a count of 2.25/32768 V steps, so they come back to the nearest step.
const STORED_STEP = { "drtu/DRTU_IO_PARAMS/dac1_gain": 2.25 / 32768, "drtu/DRTU_IO_PARAMS/dac2_gain": 2.25 / 32768 };
function sameStored(path, a, b) {
  if (!isNum(a) || !isNum(b)) return false;
  // A time stamp is a 64-bit float of seconds: seven digits of it would be 20 minutes.
  if (isStamp(path)) return Math.abs(a - b) < 1e-3;
  const digits = 1e-6 * Math.max(Math.abs(a), Math.abs(b));
  return Math.abs(a - b) <= Math.max(digits, (STORED_STEP[path] ?? 0) / 2) + 1e-12;
}
// A value of a parameter as its row in the parameter table reads it: a choice by its label, a
// time stamp of 0 as "not set".
function paramValue(path, v) {
  const p = paramNow(path);
  const unit = p && p.unit ? p.unit : "";
  if (isStamp(path)) return v === 0 ? stampNotSet() : utcSeconds(v);
  const label = Number.isInteger(v) ? (choiceLabels(p) ?? [])[v] : "";
  return label ? h("span", { title: `choice ${v}` }, label) : reading(v, unit);
}

// A run's state before any run (or after its state was cleared) holds zeros, not results.
function runHeld(s) { return !!s && s.status !== "idle"; }
function kvRow(label, content, className) { return h("tr", {}, h("th", {}, label), h("td", { className }, content)); }

// Per card, the boxes the operator unticked on the card's run, and the result shown when a box
// was last set: the card is built anew with every live update, and a box keeps its state until
// the card's run changes. A new result of the same run (a drift series' next fit) keeps them,
// and the card says that the result changed since they were set.
const boxes = {};
// Per card whose results follow one another, the result last seen (its time) and the run it
// belongs to: the command that gave it, with the run's own name for it. A result seen while
// the last command is not one of the run's (a page opened after it) keeps the run of the
// result before it.
const seriesOf = {};
function seriesKey(name, run, s) {
  const seen = seriesOf[name];
  const at = JSON.stringify(["start_time" in s ? s.start_time : null, run.series(s)]);
  if (seen && seen.at === at) return seen.key;
  const c = live.command_state;
  const by = c && run.types.includes(c.command_type) ? c.command_id : seen ? seen.by : null;
  seriesOf[name] = { at, by, key: JSON.stringify([by, run.series(s)]) };
  return seriesOf[name].key;
}
// Per card, the result this page applied and the rows it wrote: an Apply that changed nothing
// leaves no calibration-log entry.
const appliedHere = {};
function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
}
// The rows an Apply of exactly this result wrote, or null when none did: the calibration log's
// last entries of the run's calibrations that were written from this result (their snapshot
// holds the result and the rows written; an older entry holding the bare result, its changes),
// and this page's own Apply. Equal values alone say nothing.
function writtenRows(name, run, s) {
  const logState = live.calibration_log_state;
  let written = null;
  const add = (paths) => { written = written || new Set(); for (const p of paths) written.add(p); };
  for (const c of (logState && logState.calibrations) || []) {
    const e = c.last_entry;
    if (!run.log.includes(c.key) || !e || e.source !== name + "_calib") continue;
    const snap = e.snapshot;
    const wrapped = !!snap && typeof snap === "object" && "result" in snap && Array.isArray(snap.written);
    if (sameJson(wrapped ? snap.result : snap, s)) add(wrapped ? snap.written : (e.changes || []).map((ch) => ch.path));
  }
  const here = appliedHere[name];
  if (here && sameJson(here.result, s)) add(here.written);
  return written;
}
// Per service calibration, how its last command ended, and the run state it left ("started"):
// a run the operator stopped, or one that failed, has no result, whatever the service's last
// report said of it.
const runEnds = {};
function noteRunEnd(name, c, started) {
  const run = RUNS[name];
  if (!run.service || !c || c.state !== "done" || !run.types.includes(c.command_type)) return;
  if (runEnds[name] && runEnds[name].id === c.command_id) return;
  runEnds[name] = { id: c.command_id, started, outcome: commandOutcome(c), elapsed: c.elapsed, error: c.error };
}
function rowLabel(path) {
  const p = paramNow(path);
  return p && p.description ? p.description : path.split("/").pop();
}

// The service's own word for a run, but for "done" on a run that gave no result (stopped, or a
// fit that failed, seen by a page that did not see how its command ended).
function endedWithoutResult(run, s) {
  return s.status === "done" && !(run.final(s) && run.rows(s).some(([, v]) => isNum(v)));
}
function statusWords(run, s) {
  return endedWithoutResult(run, s) ? h("span", { title: "the service's status: done" }, "ended without a result")
    : value(s.status);
}

function showCalibRun(name) {
  const run = RUNS[name];
  const card = $("calib-" + name);
  const s = live[run.key];
  const c = live.command_state;
  const startedAt = runHeld(s) ? ("run_start_ts" in s ? s.run_start_ts : s.start_time) : null;
  noteRunEnd(name, c, startedAt);
  const ending = runEnds[name] && runEnds[name].started === startedAt && runEnds[name].outcome !== "done" ? runEnds[name] : null;
  // A command can fail after its run gave its result (the high-rate data not stopped): that
  // result stands, and the card says how the command ended beside it.
  const gave = runHeld(s) && run.final(s) && run.rows(s).some(([, v]) => isNum(v));
  const failedAfter = ending && ending.outcome === "failed" && gave ? ending : null;
  // A stopped or failed run's figures are no result: the card says how it ended instead.
  const end = ending && !failedAfter ? ending : null;
  const held = runHeld(s) && !end;
  // The command that runs this calibration now: the drift series keeps no state until its first fit.
  const running = c && c.state === "running" && run.types.includes(c.command_type) ? c : null;
  // The last command, if it was this calibration's and left no state (a drift series stopped
  // before its first fit): how it ended, not "not run".
  // One that ran to its end and whose state is gone had its run cleared: that is no end without a result.
  const ended = !held && c && c.state === "done" && run.types.includes(c.command_type) &&
    commandOutcome(c) !== "done" ? c : null;
  const started = held && startedAt;
  let interval = null;
  if (name === "drift") interval = paramNow("ui/CALIB_PARAMS/drift_calc_interval");
  card.querySelector(".run").replaceChildren(held || running
    ? h("table", { className: "kv" },
      running ? kvRow("now", `${commandText(running)}, running for ${seconds(running.elapsed)}`, "running") : null,
      running && !held && interval ? kvRow("fit", `none yet: the series fits after every ${plain(interval.value)} stations`) : null,
      held ? kvRow("status", run.status ? run.status(s) : statusWords(run, s), "status") : null,
      held && "remaining_time" in s ? kvRow("remaining", qty(s.remaining_time, "s", 0)) : null,
      held ? kvRow("started", utcSeconds(started)) : null,
      failedAfter ? kvRow("command", `failed after ${seconds(failedAfter.elapsed)}, after the run gave its result` +
        (failedAfter.error ? ` (${failedAfter.error})` : ""), "bad") : null,
      held && s.fit_error ? kvRow("fit error", s.fit_error, "bad") : null,
      held && s.alpha_error ? kvRow("alpha error", s.alpha_error, "bad") : null)
    : h("p", { className: "quiet", title: end && s ? `the service's last report: ${s.status}` : "" }, end
      ? `${run.title} ${end.outcome} after ${seconds(end.elapsed)}: no result to apply${end.error ? ` (${end.error})` : ""}.`
      : ended
        ? `${commandWords(ended).base} ${commandOutcome(ended)} after ${seconds(ended.elapsed)}, before it gave a result.`
        : run.none || "Not run since the panel started, or its run was cleared."));
  const rows = held ? run.rows(s).filter(([, v]) => isNum(v)) : [];
  const final = held && run.final(s) && rows.length > 0;
  const table = card.querySelector(".result");
  table.replaceChildren();
  const series = !held ? null : run.series ? seriesKey(name, run, s) : startedAt;
  const result = JSON.stringify(rows.map(([path, v]) => [path, v]));
  if (!boxes[name] || boxes[name].series !== series) boxes[name] = { series, off: new Set(), setOn: null };
  const mine = boxes[name];
  const off = mine.off;
  const written = final ? writtenRows(name, run, s) : null;
  const holds = [];
  const lacks = [];
  if (rows.length) {
    if (mine.setOn !== null && mine.setOn !== result) {
      table.append(h("caption", { className: "changed" },
        "The result changed since the boxes were set: they stay as set; check them before Apply."));
    }
    table.append(head(["", "parameter", "result", "±", "before the run", "on the instrument now"]));
    for (const [path, v, before, unc] of rows) {
      const p = paramNow(path);
      const now = p ? p.value : null;
      const same = sameStored(path, now, v);
      // Held: written by an Apply of this result, and still there (where the instrument lists it).
      if (written) (written.has(path) && (same || !isNum(now)) ? holds : lacks).push(rowLabel(path));
      const box = h("input", { type: "checkbox", checked: !off.has(path), disabled: !final, dataset: { path },
        onchange: (ev) => {
          if (ev.target.checked) off.delete(path); else off.add(path);
          mine.setOn = result;
          showCalibRun(name);
        } });
      table.append(h("tr", { dataset: { path }, className: same ? "same" : "" },
        h("td", {}, box), h("td", { title: path }, rowLabel(path)),
        h("td", { className: "new" }, paramValue(path, v)), h("td", {}, isNum(unc) ? paramValue(path, unc) : ""),
        h("td", {}, isNum(before) ? paramValue(path, before)
          : h("span", { className: "quiet", title: "The run reports no value from before it for this parameter." },
            "not reported by the run")),
        h("td", { className: "now" }, paramValue(path, now))));
    }
  }
  // Whether an Apply of this result left it on the instrument: all of it, some rows (which are
  // said), or none.
  const applied = !final || holds.length === 0 ? "no" : lacks.length === 0 ? "yes" : "partly";
  card.querySelector(".apply").disabled = !final;
  // Whether the instrument holds this result, and the calibration log's last word on it.
  const logState = live.calibration_log_state;
  const entries = ((logState && logState.calibrations) || []).filter((c) => run.log.includes(c.key) && c.last_entry);
  const last = entries.map((c) => c.last_entry).sort((a, b) => b.id - a.id)[0];
  const said = last ? ` Last calibration-log entry ${logEntryText(last)}.` : "";
  const state = !held ? "" : !final ? (!run.status && endedWithoutResult(run, s) ? "Nothing to apply." : "No result to apply yet.")
    : applied === "yes" ? "Applied: the instrument holds this result."
    : applied === "partly" ? `Partly applied: the instrument holds ${holds.join(", ")}; not ${lacks.join(", ")}.`
    : "Not applied.";
  const out = card.querySelector(".applied");
  out.textContent = state + said;
  out.className = "applied " + { yes: "ok", partly: "partly", no: "" }[applied];
  card.dataset.applied = applied;
  card.querySelector("pre").textContent = s ? JSON.stringify(s, null, 1) : "";
}
function showCalibRuns() { for (const name of Object.keys(RUNS)) showCalibRun(name); }

for (const name of Object.keys(RUNS)) {
  $("calib-" + name).querySelector(".apply").addEventListener("click", async () => {
    const run = RUNS[name];
    const s = live[run.key];
    if (!s || !run.final(s)) return;
    const parameters = {};
    const left = [];
    for (const box of $("calib-" + name).querySelectorAll(".result input[type=checkbox]")) {
      const found = run.rows(s).find(([path]) => path === box.dataset.path);
      if (!found || !isNum(found[1])) continue;
      if (box.checked) parameters[found[0]] = found[1];
      else left.push(rowLabel(found[0]));
    }
    if (Object.keys(parameters).length === 0) {
      notSent("/set_parameters", `${run.title}: no row is ticked.`);
      return;
    }
    // A partial apply says which rows it wrote and which it left, here and in the calibration log.
    const description = left.length === 0 ? `${run.title} result applied`
      : `${run.title} result applied in part: ${Object.keys(parameters).map(rowLabel).join(", ")}; not ${left.join(", ")}`;
    // The snapshot is the result and the rows written, so that the calibration log knows which.
    const written = Object.keys(parameters);
    const r = await postJson("/set_parameters", { parameters, operator: $("operator").value, source: name + "_calib",
      description, snapshot: { result: s, written }, ...shownProject() }, withLabels);
    if (r.ok) appliedHere[name] = { result: s, written };
    showCalibRun(name);
  });
}

function showNetwork(n) {
  // The access point's password is not shown, only whether there is one.
  const shown = n && Object.fromEntries(Object.entries(n)
    .filter(([k]) => !["known_networks", "scan_results"].includes(k))
    .map(([k, v]) => (k === "ap_password" ? [k, v ? "set" : "none"] : [k, v])));
  $("network-state").replaceChildren(kvTable(shown));
  const t = $("wifi-networks");
  t.replaceChildren(head(["network", "", ""]));
  for (const ssid of (n && n.known_networks) || []) {
    t.append(row([ssid, "saved", h("button", { type: "button", onclick: () => postJson("/wifi_forget", { ssid }) }, "Forget")]));
  }
  for (const s of (n && n.scan_results) || []) {
    t.append(row([s.ssid, kvTable(Object.fromEntries(Object.entries(s).filter(([k]) => k !== "ssid"))),
      h("button", { type: "button", onclick: () => { $("wifi-connect").elements.ssid.value = s.ssid; } }, "Choose")]));
  }
  const ap = $("ap-form");
  if (n && !ap.dataset.dirty) {
    if ("ap_enabled" in n) ap.elements.enabled.checked = n.ap_enabled === true;
    if (typeof n.ap_ssid === "string") ap.elements.ssid.value = n.ap_ssid;
  }
}

function showGps(g) {
  $("gps-state").replaceChildren(kvTable(g));
  fillPosition(false);
  const ntrip = g && g.ntrip;
  const form = $("ntrip-form");
  if (ntrip && ntrip.known && !form.dataset.dirty) {
    for (const k of ["host", "port", "mountpoint", "username"]) if (k in ntrip) form.elements[k].value = ntrip[k];
    if ("send_gga" in ntrip) form.elements.send_gga.checked = ntrip.send_gga === true;
  }
}

function showExportConfigs(e) {
  const form = $("export-form");
  if (form.dataset.dirty || !e) return;
  form.elements.body.value = JSON.stringify({ configs: e.configs || [] }, null, 2);
}

function apply(update) {
  for (const [key, v] of Object.entries(update)) {
    if (key === "updated_stations") {
      for (const [k, s] of Object.entries(v)) stations.set(k, s);
      // Whether the command cut off by a restart was reading shows once its station is read.
      if (interrupted && live.command_state) showCommand(live.command_state);
      continue;
    }
    const before = live[key];
    live[key] = v;
    switch (key) {
      case "command_state":
        noteCommandAfterReconnect(v, "current_db_file" in update ? update.current_db_file : live.current_db_file);
        showCommand(v);
        showRecording();
        break;
      case "hostname": $("hostname").textContent = v; break;
      case "project_settings": case "project_settings_missing": showProjectSettings(); prefillProject(); break;
      case "current_db_file":
        $("project-db").textContent = v;
        // A project opened while the page looks on: its logger starts before it answers.
        if (before !== undefined && before !== v) loggerStartingFor = v;
        showProjectSettings();
        prefillProject();
        break;
      case "time_state":
        $("board-time").textContent = $("board-time").dataset.read = utcText(v.system_time);
        $("board-time").className = "";
        boardOffsetUs = v.system_time - Date.now() * 1000;
        break;
      case "station_list": stationOrder = v || []; break;
      case "project_defaults": prefillProject(); break;
      case "project_list": showProjectList(v); break;
      case "connected_storage": showConnectedStorage(v); break;
      case "current_station_timeseries": plot($("current-series"), Array.isArray(v) ? v[0] : [], Array.isArray(v) ? v[1] : []); break;
      case "qa_values": showQa(v); break;
      case "user_parameters": showParameters(v); noteParametersRead(update); break;
      case "network_state": showNetwork(v); break;
      case "gps_state": showGps(v); break;
      case "export_configs": showExportConfigs(v); break;
      case "log_status":
        show("log-status", v);
        showRecording();
        showTimedOutProject(v);
        break;
      case "tilt_status": show("tilt-status", v); break;
      case "battery_state": show("battery-state", v); break;
      case "power_state": show("power-state", v); break;
      case "storage_state": show("storage-state", v); break;
      case "pressure_state": show("pressure-state", v); break;
      case "uptime_status": show("uptime-status", v); break;
      case "update_status": show("update-status", v); break;
      case "device_identity": show("device-identity", v); break;
      case "remote_debug_state": show("remote-debug-state", v); break;
      case "calibration_log_state": showCalibrationLogState(v); break;
      default:
        if (key.startsWith("raw_station_") && key === "raw_station_" + selected) {
          plot($("station-series"), v && v.timeseries_10hz_timestamps, v && v.grav_10hz_timeseries);
        }
    }
  }
  if ("updated_stations" in update || "station_list" in update) showStations();
  if (Object.keys(update).some((k) => k.endsWith("_calib_state") || k === "user_parameters" || k === "calibration_log_state" ||
    k === "command_state")) {
    showCalibRuns();
  }
}

async function gunzipText(data) {
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream("gzip"));
  return await new Response(stream).text();
}

function connect() {
  const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/state_ws`);
  socket = ws;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    connected = true;
    paramsOnConnect = true;
    $("connection").textContent = "live";
    $("connection").className = "on";
    const sub = Object.fromEntries(KEYS.map((k) => [k, true]));
    if (selected) sub["raw_station_" + selected] = true;
    ws.send(JSON.stringify(sub));
  };
  // Decompression is asynchronous: chain the updates so that they apply in arrival order
  // and an older value never overwrites a newer one.
  let pending = Promise.resolve();
  ws.onmessage = (ev) => {
    if (!(ev.data instanceof ArrayBuffer)) return;
    const text = gunzipText(ev.data);
    pending = pending.then(async () => {
      try {
        apply(JSON.parse(await text));
      } catch (e) {
        console.error("bad update", e);
      }
    });
  };
  ws.onclose = () => {
    noteConnectionClosed();
    connected = false;
    $("connection").textContent = "disconnected";
    $("connection").className = "off";
    showNotAnswering();
    setTimeout(connect, 2000);
  };
}

// A calibration-log entry in one line: number, time, who and what.
function logEntryText(e) {
  return `#${e.id}, ${utcText(e.timestamp * 1e6)}, ${e.source}${e.operator ? " by " + e.operator : ""}: ${e.description}`;
}
// Each calibration with the calibration log's last word on it, for this instrument.
function showCalibrationLogState(st) {
  const box = $("calibration-log-state");
  if (!st) { box.replaceChildren(); return; }
  const d = st.device || {};
  const t = h("table", { className: "list" }, head(["calibration", "state", "last change"]));
  for (const c of st.calibrations || []) {
    const e = c.last_entry;
    const state = c.applied ? "calibrated" : e ? "reset to the defaults" : "never calibrated";
    t.append(row([h("span", { title: (c.parameters || []).join(", ") }, c.name), state, e ? logEntryText(e) : "none"],
      { dataset: { key: c.key } }));
  }
  box.replaceChildren(h("p", {}, `${st.entry_count} ${st.entry_count === 1 ? "entry" : "entries"} in the log` +
    (d.core_id || d.chip_id ? `; this instrument: core ${d.core_id || "unknown"}, chip ${d.chip_id || "unknown"}.` : ".")), t);
}

// ---- Lists fetched on request

// How many entries a listing holds and shows.
function entries(log) {
  const shown = (log && log.entries || []).length;
  const all = log && isNum(log.entry_count) ? log.entry_count : shown;
  return shown === all ? `${all} ${all === 1 ? "entry" : "entries"}` : `the newest ${shown} of ${all} entries`;
}

$("calibration-log-show").addEventListener("click", async () => {
  const r = await call("GET", "/calibration_log?limit=100", { summary: (log) =>
    `${entries(log)}, listed under Calibration log` });
  if (!r.ok) return;
  const log = JSON.parse(r.raw);
  const t = $("calibration-log");
  t.replaceChildren(head(["id", "time", "operator", "source", "description", "changes", ""]));
  for (const e of log.entries || []) {
    const shown = (v, c) => (typeof v !== "number" ? JSON.stringify(v)
      : isStamp(c.path || "") ? (v === 0 ? "not set" : `${stampText(v)} UTC`) : readingText(v, c.unit));
    const changes = h("ul", {}, (e.changes || []).map((c) =>
      h("li", { title: `${c.path}: ${JSON.stringify(c.old_value)} → ${JSON.stringify(c.new_value)} as sent` },
        `${c.label || c.path}: ${shown(c.old_value, c)} → ${shown(c.new_value, c)}`)));
    const restore = (mode) => postJson("/restore_calibration", { entry_id: e.id, operator: $("operator").value, mode });
    t.append(row([String(e.id), utc(e.timestamp * 1e6), e.operator, e.source, e.description, changes,
      h("span", {}, h("button", { type: "button", onclick: () => restore("undo") }, "Undo"),
        h("button", { type: "button", onclick: () => restore("reapply") }, "Reapply"))]));
  }
});

$("calibration-log-import").addEventListener("change", async (ev) => {
  const file = ev.target.files[0];
  if (!file) return;
  await post("/import_calibration_log", await file.text(), "application/json", undefined, { summary: (n) =>
    n ? `${n.added} of ${n.offered} entries added, ${n.already_present} already in the log` : "" });
  ev.target.value = "";
});

$("error-log-show").addEventListener("click", async () => {
  const r = await call("GET", "/error_log?limit=100", { summary: (log) => `${entries(log)}, listed under Error log` });
  if (!r.ok) return;
  const log = JSON.parse(r.raw);
  $("error-log-summary").replaceChildren(`${log.entry_count} of at most ${log.max_entries} entries, `,
    megabytes(log.stored_bytes), " of ", megabytes(log.budget_bytes), " kept");
  const t = $("error-log");
  t.replaceChildren(head(["id", "recorded", "trigger", "project", "error", ""]));
  for (const e of log.entries || []) {
    const open = async () => {
      const entry = await call("GET", `/error_log/entry/${e.id}`, { summary: () => `entry ${e.id} shown under Error log` });
      if (entry.ok) $("error-log-entry").textContent = withStationNames(readable(entry.raw));
    };
    // A failed command is named in words (its trigger holds the executor's label).
    const trigger = e.source === "user_command" && e.command
      ? `${commandWords({ command: e.command, command_type: e.command_type, state: "done" }).base} failed` : readable(e.trigger);
    t.append(row([String(e.id), e.time_utc, trigger, e.project || "(none open)", withStationNames(readable(e.error)),
      h("span", {}, h("button", { type: "button", onclick: open }, "Show"),
        h("a", { href: `/api/error_log/download/${e.id}`, download: true }, "Download"))]));
  }
});

// Stop asks the running command to end, and its answer waits for that end. With nothing
// running there is nothing to stop: nothing is sent.
$("cmd-stop").addEventListener("click", () => {
  const c = live.command_state;
  if (!c || c.state !== "running") {
    showAnswer("/stop_command", 0, "Nothing to stop: no command is running.", "quiet");
    return;
  }
  const id = c.command_id;
  postJson("/stop_command", { command_id: id }, undefined,
    { awaits: (now) => now.command_id === id && now.state === "done", asked: `asked to stop: ${commandText(c)}` });
});
// Clear dismisses the outcome of the last command.
$("cmd-clear").addEventListener("click", () => {
  const c = live.command_state;
  interrupted = null;
  if (c) showCommand(c);
  postJson("/clear_command", { command_id: c ? c.command_id : 0 });
});

// The board clock is moved by the difference to this browser's clock.
$("time-sync").addEventListener("click", () => {
  if (boardOffsetUs === null) return;
  postJson("/time_sync", { time_offset: Math.round(-boardOffsetUs) });
});

// Through which of the board's interfaces this browser is connected.
(async () => {
  const r = await call("GET", "/connection_source", { summary: () => "shown under Wi-Fi" });
  if (r.ok) $("connection-source").replaceChildren(kvTable(JSON.parse(r.raw)));
})();

connect();
