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
function num(v, digits) {
  if (v === null || v === undefined || (typeof v === "number" && !Number.isFinite(v))) return missing();
  if (typeof v !== "number") return String(v);
  return digits === undefined ? String(v) : v.toFixed(digits);
}
function utcText(us) { return new Date(us / 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC"); }
function utc(us) { return us === null || us === undefined ? missing() : utcText(us); }
function value(v) {
  if (v === null || v === undefined) return missing();
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number") return num(v);
  if (Array.isArray(v) && v.every((x) => x === null || typeof x !== "object")) {
    return v.length ? v.map((x) => (x === null ? "missing" : String(x))).join(", ") : "none";
  }
  if (typeof v === "object") return kvTable(v);
  return String(v);
}
function kvTable(obj) {
  if (obj === null || obj === undefined) return missing();
  const t = h("table", { className: "kv" });
  for (const [k, v] of Object.entries(obj)) t.append(h("tr", {}, h("th", {}, k), h("td", {}, value(v))));
  return t;
}
function show(id, obj) { $(id).replaceChildren(kvTable(obj)); }
function row(cells, attrs = {}) { return h("tr", attrs, cells.map((c) => h("td", {}, c))); }
function head(names) { return h("tr", {}, names.map((n) => h("th", {}, n))); }

// ---- Requests: every answer is shown, with its text when it is not 200.

async function call(method, path, body, contentType) {
  const url = "/api" + path;
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = body;
    if (contentType) init.headers["Content-Type"] = contentType;
  }
  let status = 0;
  let text = "";
  try {
    const r = await fetch(url, init);
    status = r.status;
    text = await r.text();
    // The server's own error pages are HTML: shown as their text.
    if ((r.headers.get("Content-Type") || "").startsWith("text/html")) {
      text = new DOMParser().parseFromString(text, "text/html").body.textContent.replace(/\s+/g, " ").trim();
    }
    if (status !== 200 && text === "") text = r.statusText;
  } catch (e) {
    text = "no answer: " + e.message;
  }
  const ok = status === 200;
  const line = `${method} ${url} → ${status || "failed"}${text ? ": " + text : ""}`;
  const last = $("last-answer");
  last.textContent = line;
  last.className = ok ? "ok" : "bad";
  last.dataset.status = String(status);
  last.dataset.path = url;
  $("answers").prepend(h("li", { className: ok ? "ok" : "bad" }, `${new Date().toLocaleTimeString()} ${line}`));
  while ($("answers").children.length > 30) $("answers").lastChild.remove();
  return { ok, status, text };
}
const post = (path, body, type) => call("POST", path, body, type);
const postJson = (path, obj) => post(path, JSON.stringify(obj), "application/json");

// Reads a form's fields into an object: checkboxes as booleans, number fields as numbers.
// Empty optional fields ("data-optional") are left out; "data-skip" fields are the page's own.
function formObject(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name || el.dataset.skip !== undefined) continue;
    if (el.type === "checkbox") out[el.name] = el.checked;
    else if (el.type === "file") continue;
    else if (el.value === "" && el.dataset.optional !== undefined) continue;
    else if (el.type === "number") out[el.name] = el.value === "" ? null : Number(el.value);
    else out[el.name] = el.value;
  }
  return out;
}

async function submitForm(form, submitter) {
  const path = (submitter && submitter.dataset.action) || form.dataset.action;
  const kind = (submitter && submitter.dataset.kind) || form.dataset.kind;
  const fields = formObject(form);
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
  const last = $("last-answer");
  last.textContent = "Not sent: type the access point's password, or tick \"open access point\".";
  last.className = "bad";
  last.dataset.status = "0";
  last.dataset.path = "/api/wifi_access_point";
  return false;
}

document.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const form = ev.target;
  const r = await submitForm(form, ev.submitter);
  if (r.ok) delete form.dataset.dirty;
});
document.addEventListener("input", (ev) => {
  if (ev.target.form) ev.target.form.dataset.dirty = "1";
});
document.addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-post]");
  if (!b) return;
  if (b.dataset.confirm && !window.confirm(b.dataset.confirm)) return;
  const body = b.dataset.body;
  post(b.dataset.post, body, body === undefined ? undefined : "application/json");
});

// ---- Live state

function showCommand(c) {
  $("cmd-state").textContent = c.state;
  $("cmd-state").className = c.state;
  $("cmd-command").textContent = c.command;
  $("cmd-type").textContent = c.command_type;
  const total = typeof c.expected_duration === "number" ? c.expected_duration : null;
  const elapsed = typeof c.elapsed === "number" ? c.elapsed : 0;
  $("cmd-progress").max = total > 0 ? total : 1;
  $("cmd-progress").value = total > 0 ? Math.min(elapsed, total) : 0;
  $("cmd-elapsed").textContent = total > 0 ? `${elapsed.toFixed(0)} s of ${total.toFixed(0)} s`
    : `${elapsed.toFixed(0)} s`;
  $("cmd-error").textContent = c.error || "";
  $("cmd-cancelled").textContent = c.cancelled ? "yes" : "no";
  $("cmd-id").textContent = c.command_id;
}

function showProjectSettings(s) {
  $("project-name").textContent = s ? s.name : "";
  $("project-settings").replaceChildren(kvTable(s));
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
// The defaults go in unless the operator is editing the form.
function prefillProject(d) {
  if (d && !$("project-form").dataset.dirty) fillProject(d, PROJECT_FIELDS);
}
$("fill-defaults").addEventListener("click", () => {
  if (live.project_defaults) fillProject(live.project_defaults, PROJECT_FIELDS);
});
$("fill-settings").addEventListener("click", () => {
  if (!live.project_settings) return;
  fillProject(live.project_settings, ["name", ...PROJECT_FIELDS]);
  $("project-form").dataset.dirty = "1";
});

function showProjectList(list) {
  const files = $("project-files");
  files.replaceChildren(head(["file", "size", ""]));
  const target = $("copy-target");
  const chosen = target.value;
  target.replaceChildren();
  for (const [name, size] of (list && list.projects) || []) {
    files.append(row([name, `${size} bytes`, h("span", {},
      h("button", { type: "button", onclick: () => post("/load_project", new URLSearchParams({ name }).toString(),
        "application/x-www-form-urlencoded") }, "Load"),
      h("button", { type: "button", onclick: () => postJson("/delete_project_log", { project_log_name: name }) },
        "To trash"),
      h("a", { href: "/sdcard/" + encodeURIComponent(name), download: name }, "Download"))]));
    target.append(h("option", { value: name, selected: name === chosen }, name));
  }
  const trash = $("trash");
  trash.replaceChildren();
  for (const t of (list && list.trash) || []) {
    // "deleted_at" is whole seconds since 1970; 0 when the file's time could not be read.
    trash.append(row([value(t.name), typeof t.size_bytes === "number" ? `${t.size_bytes} bytes` : missing(),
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

const G = 7;  // decimals of gravity in m/s²
function showStations() {
  const t = $("stations");
  t.replaceChildren(head(["name", "start", "", "gravity (m/s²)", "std dev", "std err", "corrections",
    "position", "notes", ""]));
  for (const uuid of stationOrder) {
    const s = stations.get("station_" + uuid);
    if (!s) continue;
    const corrections = kvTable({
      tide: s.tide_correction, tilt: s.tilt_correction, temperature: s.temp_correction,
      pressure: s.pressure_correction, drift: s.drift_correction,
    });
    const state = s.end_ts === null || s.end_ts === undefined ? "running" : "ended";
    t.append(row([s.name, utc(s.start_ts), s.deleted ? "deleted" : state, num(s.grav_value, G),
      num(s.std_dev), num(s.std_err), corrections, value(s.position), value(s.notes),
      h("button", { type: "button", onclick: () => selectStation(uuid) }, "Edit")],
    { className: s.deleted ? "deleted" : "", dataset: { uuid } }));
  }
}

function selectStation(uuid) {
  const previous = selected;
  selected = uuid;
  const s = stations.get("station_" + uuid);
  $("station-edit").hidden = false;
  $("edit-uuid").textContent = uuid;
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

// A small line of a series, scaled to the box.
function plot(svg, ys) {
  const pts = (ys || []).filter((y) => typeof y === "number");
  svg.replaceChildren();
  if (pts.length < 2) return;
  const lo = Math.min(...pts);
  const hi = Math.max(...pts);
  const span = hi - lo || 1;
  const d = pts.map((y, i) => `${((i / (pts.length - 1)) * 600).toFixed(1)},${(115 - ((y - lo) / span) * 110).toFixed(1)}`);
  const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
  line.setAttribute("points", d.join(" "));
  svg.append(line);
}

function showQa(qa) {
  const t = $("qa-values");
  t.replaceChildren(head(["check", "status", "value", "error", "low", "high", "unit"]));
  for (const [name, q] of Object.entries(qa || {})) {
    if (!q || typeof q !== "object") { t.append(row([name, missing(), "", "", "", "", ""])); continue; }
    t.append(row([name, h("span", { className: "qa-" + String(q.status).toLowerCase() }, value(q.status)),
      num(q.value), num(q.error), num(q.threshold_low), num(q.threshold_high), value(q.unit)]));
  }
}

// One row per parameter, grouped by category; a row being edited is not overwritten.
const paramRows = new Map();
function paramInput(p) {
  const type = String(p.param_type || "");
  if (type === "?") return h("input", { type: "checkbox", checked: p.value === true });
  if (type.startsWith("e|")) {
    const choices = type.slice(2).split("|").filter((c) => c !== "");
    return h("select", {}, choices.map((c) => h("option", { selected: String(p.value) === c }, c)));
  }
  if (type.startsWith("f|")) {
    const [min, max] = type.slice(2).split("|");
    return h("input", { type: "number", step: "any", min, max, value: p.value ?? "" });
  }
  if (typeof p.value === "number") return h("input", { type: "number", step: "any", value: p.value });
  return h("input", { value: p.value ?? "" });
}
function inputValue(input, p) {
  if (input.type === "checkbox") return input.checked;
  if (input.type === "number") return Number(input.value);
  if (input.tagName === "SELECT" && typeof p.value === "number") return Number(input.value);
  return input.value;
}
function bounds(p) {
  const type = String(p.param_type || "");
  if (type.startsWith("f|")) { const [min, max] = type.slice(2).split("|"); return `${min} … ${max}`; }
  return "";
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
      table = h("table", { className: "list", dataset: { category: cat } }, head(["parameter", "path", "value", "unit", "bounds", ""]));
      box.append(table);
    }
    for (const [path, p] of rows) {
      let r = paramRows.get(path);
      if (!r) {
        const input = paramInput(p);
        input.addEventListener("input", () => { r.dirty = true; });
        const save = h("button", { type: "button" }, "Save");
        const tr = h("tr", { dataset: { path } });
        r = { tr, input, p, dirty: false };
        save.addEventListener("click", async () => {
          const res = await postJson("/set_parameters",
            { parameters: { [path]: inputValue(r.input, r.p) }, operator: $("operator").value });
          if (res.ok) r.dirty = false;
        });
        tr.append(h("td", {}, p.description || ""), h("td", { className: "path" }, path), h("td", {}, input),
          h("td", {}, p.unit || ""), h("td", {}, bounds(p)), h("td", {}, save));
        table.append(tr);
        paramRows.set(path, r);
      }
      r.p = p;
      r.tr.dataset.value = JSON.stringify(p.value);
      if (!r.dirty && document.activeElement !== r.input) {
        if (r.input.type === "checkbox") r.input.checked = p.value === true;
        else r.input.value = p.value ?? "";
      }
    }
  }
}

function showCalibRuns() {
  const t = $("calib-runs");
  t.replaceChildren(head(["run", "status", "remaining", "details"]));
  for (const key of ["tilt_calib_state", "nl_calib_state", "phase_calib_state", "drift_calib_state", "pressure_calib_state"]) {
    if (!(key in live)) continue;
    const s = live[key];
    const details = h("details", {}, h("summary", {}, "values"), h("pre", {}, JSON.stringify(s, null, 1)));
    t.append(row([key.replace("_calib_state", ""), s ? value(s.status) : missing(),
      s && "remaining_time" in s ? num(s.remaining_time, 0) : "", details]));
  }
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
      continue;
    }
    live[key] = v;
    switch (key) {
      case "command_state": showCommand(v); break;
      case "hostname": $("hostname").textContent = v; break;
      case "project_settings": showProjectSettings(v); break;
      case "current_db_file": $("project-db").textContent = v; break;
      case "time_state":
        $("board-time").textContent = utcText(v.system_time);
        boardOffsetUs = v.system_time - Date.now() * 1000;
        break;
      case "station_list": stationOrder = v || []; break;
      case "project_defaults": prefillProject(v); break;
      case "project_list": showProjectList(v); break;
      case "connected_storage": showConnectedStorage(v); break;
      case "current_station_timeseries": plot($("current-series"), Array.isArray(v) ? v[v.length - 1] : []); break;
      case "qa_values": showQa(v); break;
      case "user_parameters": showParameters(v); break;
      case "network_state": showNetwork(v); break;
      case "gps_state": showGps(v); break;
      case "export_configs": showExportConfigs(v); break;
      case "log_status":
        show("log-status", v);
        $("logger").textContent = v && v.logger_running ? (v.logger_paused ? "logger paused" : "logger writing") : "logger stopped";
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
      case "calibration_log_state": show("calibration-log-state", v); break;
      default:
        if (key.startsWith("raw_station_") && key === "raw_station_" + selected) plot($("station-series"), v && v.grav_10hz_timeseries);
    }
  }
  if ("updated_stations" in update || "station_list" in update) showStations();
  if (Object.keys(update).some((k) => k.endsWith("_calib_state"))) showCalibRuns();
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
    $("connection").textContent = "disconnected";
    $("connection").className = "off";
    setTimeout(connect, 2000);
  };
}

// ---- Lists fetched on request

$("calibration-log-show").addEventListener("click", async () => {
  const r = await call("GET", "/calibration_log?limit=100");
  if (!r.ok) return;
  const log = JSON.parse(r.text);
  const t = $("calibration-log");
  t.replaceChildren(head(["id", "time", "operator", "source", "description", "changes", ""]));
  for (const e of log.entries || []) {
    const changes = h("ul", {}, (e.changes || []).map((c) =>
      h("li", {}, `${c.label || c.path}: ${JSON.stringify(c.old_value)} → ${JSON.stringify(c.new_value)} ${c.unit || ""}`)));
    const restore = (mode) => postJson("/restore_calibration", { entry_id: e.id, operator: $("operator").value, mode });
    t.append(row([String(e.id), utc(e.timestamp * 1e6), e.operator, e.source, e.description, changes,
      h("span", {}, h("button", { type: "button", onclick: () => restore("undo") }, "Undo"),
        h("button", { type: "button", onclick: () => restore("reapply") }, "Reapply"))]));
  }
});

$("calibration-log-import").addEventListener("change", async (ev) => {
  const file = ev.target.files[0];
  if (!file) return;
  await post("/import_calibration_log", await file.text(), "application/json");
  ev.target.value = "";
});

$("error-log-show").addEventListener("click", async () => {
  const r = await call("GET", "/error_log?limit=100");
  if (!r.ok) return;
  const log = JSON.parse(r.text);
  $("error-log-summary").textContent =
    `${log.entry_count} of at most ${log.max_entries} entries, ${log.stored_bytes} of ${log.budget_bytes} bytes`;
  const t = $("error-log");
  t.replaceChildren(head(["id", "recorded", "trigger", "project", "error", ""]));
  for (const e of log.entries || []) {
    const open = async () => {
      const entry = await call("GET", `/error_log/entry/${e.id}`);
      $("error-log-entry").textContent = entry.text;
    };
    t.append(row([String(e.id), e.time_utc, e.trigger, e.project || "(none open)", e.error,
      h("span", {}, h("button", { type: "button", onclick: open }, "Show"),
        h("a", { href: `/api/error_log/download/${e.id}`, download: true }, "Download"))]));
  }
});

// Stop asks the running command to end; Clear dismisses the outcome of the last one.
for (const [id, path] of [["cmd-stop", "/stop_command"], ["cmd-clear", "/clear_command"]]) {
  $(id).addEventListener("click", () => {
    const c = live.command_state;
    postJson(path, { command_id: c ? c.command_id : 0 });
  });
}

// The board clock is moved by the difference to this browser's clock.
$("time-sync").addEventListener("click", () => {
  if (boardOffsetUs === null) return;
  postJson("/time_sync", { time_offset: Math.round(-boardOffsetUs) });
});

// Through which of the board's interfaces this browser is connected.
(async () => {
  const r = await call("GET", "/connection_source");
  if (r.ok) $("connection-source").replaceChildren(kvTable(JSON.parse(r.text)));
})();

connect();
