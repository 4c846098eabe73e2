// Stand-in for the browser application: subscribes to the live state and shows it.
"use strict";

const KEYS = [
  "command_state", "project_settings", "current_db_file", "station_list", "time_state",
  "tilt_status", "battery_state", "power_state", "storage_state", "log_status", "qa_values",
  "gps_state", "pressure_state", "uptime_status", "network_state", "hostname",
  "update_status", "device_identity", "calibration_log_state",
];
const stations = new Map();

function $(id) { return document.getElementById(id); }

async function gunzipText(data) {
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream("gzip"));
  return await new Response(stream).text();
}

function showCommand(c) {
  $("cmd-state").textContent = c.state;
  $("cmd-state").className = c.state;
  $("cmd-command").textContent = c.command;
  $("cmd-type").textContent = c.command_type;
  const total = Number(c.expected_duration) || 0;
  const elapsed = Number(c.elapsed) || 0;
  $("cmd-progress").max = total > 0 ? total : 1;
  $("cmd-progress").value = total > 0 ? Math.min(elapsed, total) : 0;
  $("cmd-elapsed").textContent = total > 0 ? `${elapsed.toFixed(0)} s of ${total.toFixed(0)} s` : "";
  $("cmd-error").textContent = c.error || (c.cancelled ? "cancelled" : "");
  $("cmd-id").textContent = c.command_id;
}

function showCard(key, value) {
  let card = document.querySelector(`.card[data-key="${key}"]`);
  if (!card) {
    card = document.createElement("div");
    card.className = "card";
    card.dataset.key = key;
    card.innerHTML = "<h3><span></span><small></small></h3><pre></pre>";
    card.querySelector("span").textContent = key;
    $("cards").appendChild(card);
  }
  card.querySelector("small").textContent = new Date().toLocaleTimeString();
  card.querySelector("pre").textContent = JSON.stringify(value, null, 1);
  card.classList.add("fresh");
  setTimeout(() => card.classList.remove("fresh"), 800);
}

function apply(update) {
  for (const [key, value] of Object.entries(update)) {
    switch (key) {
      case "command_state": showCommand(value); showCard(key, value); break;
      case "hostname": $("hostname").textContent = value; break;
      case "project_settings": $("project-name").textContent = value && value.name; showCard(key, value); break;
      case "current_db_file": $("project-db").textContent = value; break;
      case "time_state": $("board-time").textContent = new Date(value.system_time / 1000).toISOString(); break;
      case "station_list": $("station-count").textContent = value.length; break;
      case "updated_stations":
        // Keyed "station_" + UUID; only the changed stations come.
        for (const [k, s] of Object.entries(value)) stations.set(k, s);
        showCard("stations", [...stations.values()].map((s) => s.name));
        break;
      default: showCard(key, value);
    }
  }
}

function connect() {
  const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/state_ws`;
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    $("connection").textContent = "live";
    $("connection").className = "on";
    ws.send(JSON.stringify(Object.fromEntries(KEYS.map((k) => [k, true]))));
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

connect();
