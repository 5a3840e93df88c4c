// The orvad web console: everything it shows comes from orvad's API and its
// event stream, with the token the user logs in with. No external resources.

const API = "/api/v1";
const RANK = { viewer: 0, operator: 1, admin: 2 };
const RATE = 44100;
const TALK_BLOCK = 2048; // samples per talk frame: one packet of the library

const S = {
  token: sessionStorage.getItem("orvad-token") || "",
  user: null, role: "viewer", nodeId: 0, site: "",
  devices: new Map(), zones: [], groups: [], messages: [], tasks: new Map(),
  calls: new Map(), schedules: [], ws: null, wsUp: false, everUp: false,
  reconnectTimer: null, lastEvent: 0, seq: 0,
  log: { entries: [], before: null, next: null, history: [], filter: {} },
};
// Read by the browser tests: what the page received and played.
window.orvaConsole = { state: S, listen: null, talk: null, events: 0 };

// ----------------------------------------------------------------- helpers

function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "text") el.textContent = v;
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}
const $ = (id) => document.getElementById(id);
const can = (role) => RANK[S.role] >= RANK[role];
const badge = (text, cls) => h("span", { class: "badge " + (cls || "") }, text);
const fmtTime = (t) => (t ? new Date(t * 1000).toLocaleString() : "–");
const fmtSecs = (s) => (s < 60 ? s.toFixed(0) + " s" : Math.floor(s / 60) + " min " + Math.floor(s % 60) + " s");

function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => t.classList.remove("show"), 4000);
}

async function api(method, path, body) {
  const init = { method, headers: { Authorization: "Bearer " + S.token } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(API + path, init);
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = { error: text }; }
  if (!res.ok) {
    const err = new Error((data && data.error) || res.statusText);
    err.status = res.status;
    err.field = data && data.field;
    throw err;
  }
  return data;
}

// Runs an action from a control; errors are shown, not thrown.
async function act(what, fn) {
  try { return await fn(); } catch (e) {
    toast(what + " failed: " + e.message + (e.field ? " (" + e.field + ")" : ""));
    return null;
  }
}

function wsUrl(path) {
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  const sep = path.includes("?") ? "&" : "?";
  return proto + "//" + location.host + API + path + sep + "access_token=" + encodeURIComponent(S.token);
}

// ----------------------------------------------------------------- state

async function loadAll() {
  const [devices, zones, tasks, calls, schedules, messages] = await Promise.all([
    api("GET", "/devices"), api("GET", "/zones"), api("GET", "/announcements"),
    api("GET", "/calls"), api("GET", "/schedules"), api("GET", "/messages")]);
  S.devices = new Map(devices.devices.map((d) => [d.id, d]));
  S.zones = zones.zones;
  S.groups = zones.groups;
  S.tasks = new Map(tasks.announcements.map((a) => [a.id, a]));
  S.calls = new Map(calls.calls.map((c) => [c.terminal, c]));
  S.schedules = schedules.schedules;
  S.messages = messages.messages;
  // Ask the zone control stations for their volumes: the readings come back
  // as volume events (and the last known one right away).
  for (const d of S.devices.values()) {
    if (!d.zones) continue;
    api("GET", "/devices/" + d.id + "/volume").then((v) => {
      if (v && v.volumes && v.volumes.length) applyEvent({ seq: S.seq, type: "volume", data: v });
    }).catch(() => {});
  }
}

function applyEvent(ev) {
  window.orvaConsole.events++;
  S.seq = ev.seq;
  const d = ev.data;
  switch (ev.type) {
    case "hello":
      break;
    case "station": {
      const old = S.devices.get(d.id) || {};
      S.devices.set(d.id, Object.assign(old, d));
      break;
    }
    case "zones": {
      const dev = S.devices.get(d.device);
      if (dev) dev.zones = d.zones;
      break;
    }
    case "volume": {
      const dev = S.devices.get(d.device);
      if (dev) {
        dev.volumes = d.volumes;
        (dev.zones || []).forEach((z, i) => { if (d.volumes[i] !== undefined) z.volume = d.volumes[i]; });
      }
      break;
    }
    case "va": {
      const dev = S.devices.get(d.device);
      if (dev) dev.va = d;
      break;
    }
    case "task":
      S.tasks.set(d.id, d);
      break;
    case "call":
      S.calls.set(d.terminal, d);
      break;
    case "schedule": {
      const i = S.schedules.findIndex((s) => s.name === d.name);
      if (i >= 0) S.schedules[i] = d; else S.schedules.push(d);
      break;
    }
    case "log":
      if (route() === "log" && S.log.history.length === 0 && logMatches(d)) {
        S.log.entries.unshift(d);
        S.log.entries.length = Math.min(S.log.entries.length, S.log.filter.limit || 50);
      }
      break;
    case "config":
      if (d.reloaded) loadAll().then(render);
      break;
    case "lost":
      loadAll().then(render); // events were dropped: read the whole state again
      break;
  }
  if ((SHOWS[route()] || []).includes(ev.type)) render();
}

// The events each page shows: other events leave the page as it is.
const SHOWS = {
  overview: ["station", "zones", "task", "va", "volume"], announce: ["task"],
  listen: ["station", "zones"], volume: ["zones", "volume", "station"], va: ["va", "station"],
  calls: ["call"], schedules: ["schedule"], log: ["log"], talk: [],
};

// ----------------------------------------------------------------- stream

function connect() {
  clearTimeout(S.reconnectTimer);
  if (S.ws) { S.ws.onclose = null; S.ws.close(); }
  const ws = new WebSocket(wsUrl("/stream"));
  S.ws = ws;
  let helloSeen = false;
  ws.onmessage = async (m) => {
    const ev = JSON.parse(m.data);
    if (ev.type === "hello" && !helloSeen) {
      helloSeen = true;
      try { await loadAll(); } catch (e) { toast("Reading the state failed: " + e.message); }
      const wasDown = S.everUp;
      S.wsUp = true;
      S.everUp = true;
      setConn("up", wasDown ? "connected again" : "connected");
      render();
      return;
    }
    applyEvent(ev);
  };
  ws.onclose = () => {
    if (S.ws !== ws) return;
    S.wsUp = false;
    setConn("down", "connection to orvad lost, retrying");
    render();
    S.reconnectTimer = setTimeout(connect, 1000);
  };
}

function setConn(state, text) {
  const c = $("conn");
  c.dataset.state = state;
  c.textContent = text;
}

// ----------------------------------------------------------------- login

async function login(token) {
  S.token = token;
  const st = await api("GET", "/status");
  S.user = st.user;
  S.role = st.role;
  S.nodeId = st.node_id;
  S.site = st.site || "";
  sessionStorage.setItem("orvad-token", token);
  $("login").hidden = true;
  $("nav").hidden = false;
  $("site-name").textContent = S.site;
  const who = $("who");
  who.replaceChildren(h("span", { id: "whoami" }, S.user + " (" + S.role + ")"),
    h("button", { type: "button", onclick: logout }, "Log out"));
  connect();
  render();
}

function logout() {
  sessionStorage.removeItem("orvad-token");
  location.hash = "";
  location.reload();
}

$("login-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  $("login-error").textContent = "";
  try { await login($("token").value.trim()); } catch (err) {
    $("login-error").textContent = err.status === 401 ? "The token is not valid." : "Login failed: " + err.message;
  }
});

// ----------------------------------------------------------------- views

function route() {
  return (location.hash || "#overview").slice(1);
}

const PAGES = {
  overview: renderOverview, announce: renderAnnounce, talk: renderTalk, listen: renderListen,
  volume: renderVolume, va: renderVa, calls: renderCalls, log: renderLog, schedules: renderSchedules,
};

let shown = "";
function render() {
  if (!S.user) return;
  const r = PAGES[route()] ? route() : "overview";
  for (const a of document.querySelectorAll("nav a")) {
    if (a.getAttribute("href") === "#" + r) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  const page = $("page");
  if (shown !== r) {
    if (shown === "talk") stopTalk();
    if (shown === "listen") stopListen();
    shown = r;
    page.replaceChildren();
    page.dataset.page = r;
    PAGES[r](page, true);
    const h2 = page.querySelector("h2");
    if (h2) { h2.tabIndex = -1; h2.focus(); }
  } else {
    // Live updates rebuild tables: keep the keyboard focus on the same control.
    const f = document.activeElement;
    const key = f && page.contains(f) ? f.id || f.getAttribute("aria-label") : null;
    PAGES[r](page, false);
    if (key && !page.contains(f)) {
      const again = $(key) || [...page.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === key);
      if (again) again.focus();
    }
  }
}
window.addEventListener("hashchange", render);

// Replaces the contents of the element with the id (made on first use).
function slot(page, id, tag = "div") {
  let el = $(id);
  if (!el) { el = h(tag, { id }); page.append(el); }
  return el;
}

function table(headers, rows, attrs) {
  return h("div", { class: "scroll" }, h("table", Object.assign({ class: "stack" }, attrs || {}),
    h("thead", {}, h("tr", {}, headers.map((t) => h("th", { scope: "col" }, t)))),
    h("tbody", {}, rows.map((cells) => h("tr", cells.attrs || {},
      cells.map((c, i) => h("td", { "data-label": headers[i] }, c)))))));
}

function zoneOf(ref) {
  const d = S.devices.get(ref.device);
  return d && d.zones ? d.zones[ref.zone - 1] : null;
}

function sourceText(z) {
  if (!z || !z.source) return "–";
  if (z.source_device === S.nodeId) {
    const t = S.tasks.get(z.source_task);
    return "announcement " + z.source_task + (t && t.message ? " (" + t.message + ")" : "");
  }
  const d = S.devices.get(z.source_device);
  return "station " + z.source_device + (d ? " " + d.name : "") + " task " + z.source_task;
}

function stationStatus(d) {
  if (!d.online) return badge(d.state < 0 ? "no report yet" : "offline", "bad");
  return badge("online", "ok");
}

// ----- overview

function renderOverview(page, first) {
  if (first) {
    page.append(h("h2", {}, "Overview"),
      h("h3", { id: "stations-h" }, "Stations"), h("div", { id: "stations" }),
      h("h3", { id: "zones-h" }, "Zones"), h("div", { id: "zones" }),
      h("h3", { id: "tasks-h" }, "Running announcements"), h("div", { id: "tasks" }));
  }
  renderStations();
  const zrows = S.zones.map((z) => {
    const members = z.members.map((m) => ({ m, z: zoneOf(m) }));
    const busy = members.filter((x) => x.z && x.z.source);
    const states = [...new Set(members.map((x) => (x.z ? x.z.state : "?")))];
    const vols = [...new Set(members.map((x) => (x.z && x.z.volume !== null && x.z.volume !== undefined ? x.z.volume : "–")))];
    const row = [z.name,
      busy.length ? badge("playing", "warn") : badge("idle", "ok"),
      h("span", { class: "muted" }, states.join(", ")),
      busy.length ? [...new Set(busy.map((x) => sourceText(x.z)))].join("; ") : "–",
      vols.join(", ")];
    row.attrs = { "data-zone": z.name };
    return row;
  });
  $("zones").replaceChildren(table(["Zone", "State", "State code", "Source", "Volume"], zrows,
    { "aria-labelledby": "zones-h" }));
  renderRunningTasks($("tasks"), true);
}

function renderStations() {
  const el = $("stations");
  if (!el) return;
  const rows = [...S.devices.values()].sort((a, b) => a.id - b.id).map((d) => {
    // A working amplifier reports 1; anything else is shown with its number.
    const amps = (d.amplifiers || []).map((a, i) => (a !== 1 ? "amp " + (i + 1) + ": " + a : null)).filter(Boolean);
    const row = [d.id + "", d.name, d.type, stationStatus(d),
      d.fault ? badge("fault " + d.fault, "bad") : badge("no fault", "ok"),
      amps.length ? badge(amps.join(", "), "bad") : h("span", { class: "muted" }, d.amplifiers ? "ok" : "–"),
      d.va && d.va.mode !== "off" ? badge("VA " + d.va.mode, "bad") : h("span", { class: "muted" }, "off")];
    row.attrs = { "data-device": d.id, "data-online": String(d.online), "data-fault": String(d.fault) };
    return row;
  });
  el.replaceChildren(table(["Id", "Name", "Type", "Status", "Fault", "Amplifiers", "Voice alarm"], rows,
    { "aria-labelledby": "stations-h" }));
}

function running() {
  return [...S.tasks.values()].filter((t) => ["queued", "broadcasting", "stopping"].includes(t.status))
    .sort((a, b) => a.id - b.id);
}

function renderRunningTasks(el, withStop) {
  const now = Date.now() / 1000;
  const rows = running().map((t) => {
    const row = [t.id + "", t.message || "(elements)", t.zones.join(", "), t.priority + "",
      badge(t.status, t.status === "broadcasting" ? "warn" : ""),
      h("span", { "data-since": t.created }, fmtSecs(Math.max(0, now - t.created))),
      t.started_by];
    if (withStop && can("operator"))
      row.push(h("button", { type: "button", "aria-label": "Stop announcement " + t.id,
        onclick: () => act("Stop", () => api("DELETE", "/announcements/" + t.id)) }, "Stop"));
    row.attrs = { "data-task": t.id, "data-status": t.status };
    return row;
  });
  const heads = ["Id", "Message", "Zones", "Priority", "Status", "Elapsed", "Started by"];
  if (withStop && can("operator")) heads.push("");
  el.replaceChildren(rows.length ? table(heads, rows) : h("p", { class: "muted" }, "None."));
}

// ----- zone pickers

function zonePicker(id, legend) {
  const box = (name, kind) => h("label", {}, h("input", { type: "checkbox", name: id, value: name,
    "data-kind": kind }), name, kind === "group" ? h("span", { class: "muted" }, " (group)") : null);
  return h("fieldset", { id }, h("legend", {}, legend),
    S.zones.map((z) => box(z.name, "zone")), S.groups.map((g) => box(g.name + "", "group")));
}
const picked = (id) => [...document.querySelectorAll("#" + id + " input:checked")].map((i) => i.value);

function numberField(id, label, min, max, value) {
  return h("div", {}, h("label", { for: id }, label),
    h("input", { id, type: "number", min, max, value, required: true }));
}

// ----- announce

let lastAnnouncement = null;
function renderAnnounce(page, first) {
  if (first) {
    page.append(h("h2", {}, "Announce"));
    if (!can("operator")) {
      page.append(h("p", { class: "muted" }, "Your role (" + S.role + ") may not announce. Running announcements:"));
    } else {
      const form = h("form", { class: "card", id: "announce-form", onsubmit: startAnnouncement },
        h("div", { class: "row" },
          h("div", {}, h("label", { for: "ann-message" }, "Message"),
            h("select", { id: "ann-message" }, h("option", { value: "" }, "(text below)"),
              S.messages.map((m) => h("option", { value: m.name }, m.name)))),
          h("div", { style: "flex:1" }, h("label", { for: "ann-text" }, "Or a text to speak"),
            h("textarea", { id: "ann-text", rows: 2 }))),
        zonePicker("ann-zones", "Zones and groups"),
        h("div", { class: "row" },
          numberField("ann-priority", "Priority", 56, 255, 100),
          numberField("ann-volume", "Volume (%)", 0, 100, 100),
          numberField("ann-repeat", "Repeat", 1, 100, 1),
          h("div", {}, h("button", { type: "submit", class: "primary", id: "ann-start" }, "Start"))),
        h("p", { id: "ann-status", role: "status", "aria-live": "polite" }));
      page.append(form);
    }
    page.append(h("h3", {}, "Running"), h("div", { id: "ann-running" }));
  }
  const st = $("ann-status");
  if (st && lastAnnouncement) {
    const t = S.tasks.get(lastAnnouncement) || {};
    st.replaceChildren("Announcement " + lastAnnouncement + ": ",
      badge(t.status || "?", t.status === "failed" ? "bad" : ""), t.error ? " " + t.error : "");
    st.dataset.status = t.status || "";
  }
  renderRunningTasks($("ann-running"), true);
}

async function startAnnouncement(e) {
  e.preventDefault();
  const zones = picked("ann-zones");
  if (!zones.length) return toast("Pick at least one zone or group.");
  const body = { zones, priority: +$("ann-priority").value, volume: +$("ann-volume").value,
    repeat: +$("ann-repeat").value };
  const message = $("ann-message").value;
  const text = $("ann-text").value.trim();
  if (message) body.message = message;
  else if (text) body.elements = [{ text }];
  else return toast("Pick a message or type a text.");
  const a = await act("Announcement", () => api("POST", "/announcements", body));
  if (a) {
    S.tasks.set(a.id, Object.assign(S.tasks.get(a.id) || {}, a));
    lastAnnouncement = a.id;
    render();
  }
}

// ----- talk

const talk = { ctx: null, stream: null, node: null, ws: null, buf: new Int16Array(TALK_BLOCK), fill: 0,
  peak: 0, sent: 0, active: false, recent: [] };
window.orvaConsole.talk = talk;

function renderTalk(page, first) {
  if (!first) return;
  page.append(h("h2", {}, "Talk"));
  if (!can("operator")) {
    page.append(h("p", { class: "muted" }, "Your role (" + S.role + ") may not talk into zones."));
    return;
  }
  const ptt = h("button", { type: "button", id: "ptt", "aria-pressed": "false",
    "aria-describedby": "talk-help" }, "Hold to talk");
  ptt.addEventListener("pointerdown", (e) => { e.preventDefault(); ptt.setPointerCapture(e.pointerId); startTalk(); });
  ptt.addEventListener("pointerup", stopTalk);
  ptt.addEventListener("pointercancel", stopTalk);
  ptt.addEventListener("keydown", (e) => { if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); startTalk(); } });
  ptt.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); stopTalk(); } });
  page.append(h("div", { class: "card" }, zonePicker("talk-zones", "Zones and groups"),
    h("div", { class: "row" }, numberField("talk-priority", "Priority", 56, 255, 200),
      numberField("talk-volume", "Volume (%)", 0, 100, 100)),
    h("p", { id: "talk-help", class: "muted" }, "Hold the button (or Space) while you speak; release to end."),
    ptt,
    h("label", { for: "talk-level" }, "Microphone level"),
    h("meter", { id: "talk-level", min: 0, max: 1, low: 0.6, high: 0.9, optimum: 0.3, value: 0 }),
    h("p", { id: "talk-status", role: "status", "aria-live": "polite" }, "idle")));
}

async function startTalk() {
  if (talk.active) return;
  const zones = picked("talk-zones");
  if (!zones.length) return toast("Pick at least one zone or group.");
  talk.active = true;
  $("ptt").setAttribute("aria-pressed", "true");
  $("talk-status").textContent = "opening the microphone";
  try {
    talk.stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1,
      echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    talk.ctx = new AudioContext({ sampleRate: RATE }); // the browser resamples the microphone
    await talk.ctx.audioWorklet.addModule("audio-worklet.js");
    const q = new URLSearchParams({ zones: zones.join("\n"), priority: $("talk-priority").value,
      volume: $("talk-volume").value });
    talk.ws = new WebSocket(wsUrl("/talk?" + q));
    talk.ws.binaryType = "arraybuffer";
    talk.ws.onopen = () => { if (talk.active) $("talk-status").textContent = "talking"; };
    talk.ws.onclose = (e) => {
      if (talk.active) $("talk-status").textContent = "orvad closed the talk stream" + (e.reason ? ": " + e.reason : "");
    };
    talk.ws.onmessage = (m) => { if (typeof m.data === "string") $("talk-status").textContent = m.data; };
    const src = talk.ctx.createMediaStreamSource(talk.stream);
    talk.node = new AudioWorkletNode(talk.ctx, "capture-tap", { channelCount: 1, channelCountMode: "explicit" });
    talk.node.port.onmessage = (m) => talkSamples(m.data);
    src.connect(talk.node);
    if (!talk.active) stopTalk();
  } catch (e) {
    $("talk-status").textContent = "microphone: " + e.message;
    stopTalk(true);
  }
}

function talkSamples(f32) {
  let peak = 0;
  for (let i = 0; i < f32.length; ++i) {
    const v = Math.max(-1, Math.min(1, f32[i]));
    peak = Math.max(peak, Math.abs(v));
    talk.buf[talk.fill++] = v < 0 ? v * 0x8000 : v * 0x7fff;
    if (talk.fill === TALK_BLOCK) {
      const block = talk.buf.slice(0);
      talk.recent.push(block); // the last blocks, for the level display's tests
      if (talk.recent.length > 20) talk.recent.shift();
      if (talk.ws && talk.ws.readyState === WebSocket.OPEN) { talk.ws.send(block.buffer); talk.sent++; }
      talk.fill = 0;
    }
  }
  talk.peak = Math.max(peak, talk.peak * 0.9);
  const m = $("talk-level");
  if (m) m.value = talk.peak;
}

function stopTalk(keepStatus) {
  talk.active = false;
  const ptt = $("ptt");
  if (ptt) ptt.setAttribute("aria-pressed", "false");
  if (talk.ws) { talk.ws.onclose = null; talk.ws.close(1000, "released"); talk.ws = null; }
  if (talk.node) { talk.node.disconnect(); talk.node = null; }
  if (talk.stream) { talk.stream.getTracks().forEach((t) => t.stop()); talk.stream = null; }
  if (talk.ctx) { talk.ctx.close(); talk.ctx = null; }
  talk.fill = 0;
  const m = $("talk-level");
  if (m) m.value = 0;
  const st = $("talk-status");
  if (st && keepStatus !== true) st.textContent = "idle";
}

// ----- listen

const listen = { ctx: null, node: null, ws: null, received: 0, played: 0, rms: 0, tail: [], zone: null };
window.orvaConsole.listen = listen;

function stationZones() {
  const out = [];
  for (const d of [...S.devices.values()].sort((a, b) => a.id - b.id))
    for (const z of d.zones || []) {
      const named = S.zones.find((n) => n.members.some((m) => m.device === d.id && m.zone === z.zone));
      out.push({ device: d.id, zone: z.zone, label: d.id + ":" + z.zone + " " + d.name + (named ? " – " + named.name : "") });
    }
  return out;
}

function renderListen(page, first) {
  if (first) {
    page.append(h("h2", {}, "Listen"), h("div", { class: "card" },
      h("label", { for: "listen-zone" }, "Zone"),
      h("select", { id: "listen-zone" }, stationZones().map((z) =>
        h("option", { value: z.device + ":" + z.zone }, z.label))),
      h("div", { class: "row" },
        h("button", { type: "button", class: "primary", id: "listen-start", onclick: startListen }, "Listen"),
        h("button", { type: "button", id: "listen-stop", onclick: stopListen }, "Stop")),
      h("label", { for: "listen-level" }, "Level"),
      h("meter", { id: "listen-level", min: 0, max: 1, value: 0 }),
      h("p", { id: "listen-status", role: "status", "aria-live": "polite" }, "idle")));
  }
}

async function startListen() {
  stopListen();
  const [device, zone] = $("listen-zone").value.split(":").map(Number);
  listen.zone = { device, zone };
  listen.received = listen.played = 0;
  listen.tail = [];
  listen.ctx = new AudioContext({ sampleRate: RATE });
  await listen.ctx.audioWorklet.addModule("audio-worklet.js");
  listen.node = new AudioWorkletNode(listen.ctx, "zone-player", { outputChannelCount: [1] });
  listen.node.connect(listen.ctx.destination);
  let lastPlayed = 0, lastSq = 0;
  listen.node.port.onmessage = (m) => {
    const n = m.data.played - lastPlayed;
    listen.rms = n > 0 ? Math.sqrt((m.data.sumSq - lastSq) / n) : 0;
    listen.played = m.data.played;
    lastPlayed = m.data.played;
    lastSq = m.data.sumSq;
    const meter = $("listen-level");
    if (meter) meter.value = Math.min(1, listen.rms * 2);
  };
  await listen.ctx.resume();
  const ws = new WebSocket(wsUrl("/monitor/" + device + "/" + zone + "/audio"));
  ws.binaryType = "arraybuffer";
  listen.ws = ws;
  ws.onopen = () => { $("listen-status").textContent = "listening to " + device + ":" + zone; };
  ws.onclose = () => {
    if (listen.ws === ws) { $("listen-status").textContent = "the zone's audio stopped"; listen.ws = null; }
  };
  ws.onmessage = (m) => {
    if (typeof m.data === "string") return;
    const pcm = new Int16Array(m.data, 0, m.data.byteLength >> 1);
    const f32 = new Float32Array(pcm.length);
    for (let i = 0; i < pcm.length; ++i) f32[i] = pcm[i] / 32768;
    listen.received += pcm.length;
    listen.tail.push(f32);
    let kept = 0;
    for (const t of listen.tail) kept += t.length;
    while (kept > RATE && listen.tail.length > 1) kept -= listen.tail.shift().length;
    if (listen.node) listen.node.port.postMessage(f32);
  };
}

function stopListen() {
  if (listen.ws) { const ws = listen.ws; listen.ws = null; ws.close(); }
  if (listen.node) { listen.node.disconnect(); listen.node = null; }
  if (listen.ctx) { listen.ctx.close(); listen.ctx = null; }
  const st = $("listen-status");
  if (st) st.textContent = "idle";
}

// ----- volume

function renderVolume(page, first) {
  if (first) page.append(h("h2", {}, "Volume"), h("p", { class: "muted" }, "Zone volumes, 0 to 19."),
    h("div", { id: "volumes" }));
  const el = $("volumes");
  if (el.contains(document.activeElement) && document.activeElement.type === "range") return; // not while dragging
  const rows = S.zones.map((z) => {
    const vols = z.members.map((m) => zoneOf(m)).map((x) => (x && x.volume !== null && x.volume !== undefined ? x.volume : null));
    const known = vols.filter((v) => v !== null);
    const current = known.length ? Math.round(known.reduce((a, b) => a + b, 0) / known.length) : null;
    const id = "vol-" + z.name.replace(/[^A-Za-z0-9]/g, "_");
    const shown = h("output", { for: id, id: id + "-out" }, current === null ? "–" : current + "");
    let control;
    if (can("operator")) {
      const input = h("input", { type: "range", id, min: 0, max: 19, value: current === null ? 10 : current,
        "aria-label": "Volume of " + z.name });
      input.addEventListener("input", () => { shown.textContent = input.value; });
      input.addEventListener("change", () => act("Volume", () =>
        api("PUT", "/zones/" + encodeURIComponent(z.name) + "/volume", { volume: +input.value })));
      control = h("div", { class: "slider" }, input, shown);
    } else {
      control = shown;
    }
    return [z.name, control, known.length < vols.length ? h("span", { class: "muted" }, "no reading from every member") : ""];
  });
  el.replaceChildren(table(["Zone", "Volume", ""], rows));
}

// ----- voice alarm

function renderVa(page, first) {
  if (first) {
    page.append(h("h2", {}, "Voice-alarm mode"), h("div", { id: "va-list" }));
    if (can("admin")) {
      const dlg = h("dialog", { id: "va-dialog", "aria-labelledby": "va-dialog-h" },
        h("h3", { id: "va-dialog-h" }), h("p", { id: "va-dialog-text" }),
        h("div", { class: "row" }, h("button", { type: "button", class: "danger", id: "va-confirm" }, "Confirm"),
          h("button", { type: "button", id: "va-cancel", onclick: () => dlg.close() }, "Cancel")));
      page.append(dlg);
    } else {
      page.append(h("p", { class: "muted" }, "Only an admin may switch voice-alarm mode."));
    }
  }
  const stations = [...S.devices.values()].filter((d) => d.va).sort((a, b) => a.id - b.id);
  const rows = stations.map((d) => {
    const on = d.va.mode === "on" || d.va.mode === "requested-on";
    const row = [d.id + " " + d.name, badge(d.va.mode, d.va.mode === "off" ? "ok" : "bad"), fmtTime(d.va.since)];
    if (can("admin")) row.push(h("button", { type: "button", class: on ? "" : "danger",
      "aria-label": (on ? "Leave" : "Enter") + " voice-alarm mode: station " + d.id, onclick: () => askVa(!on, [d.id], d.name) }, on ? "Leave voice-alarm mode" : "Enter voice-alarm mode"));
    return row;
  });
  const heads = ["Station", "Mode", "Since"];
  if (can("admin")) heads.push("");
  const list = $("va-list");
  list.replaceChildren(table(heads, rows));
  if (can("admin")) list.append(h("div", { class: "row" },
    h("button", { type: "button", class: "danger", onclick: () => askVa(true, null, "every station") }, "All stations into voice-alarm mode"),
    h("button", { type: "button", onclick: () => askVa(false, null, "every station") }, "All stations out")));
}

function askVa(enabled, stations, what) {
  const dlg = $("va-dialog");
  $("va-dialog-h").textContent = enabled ? "Enter voice-alarm mode?" : "Leave voice-alarm mode?";
  $("va-dialog-text").textContent = (enabled ? "Switch " : "Take ") + what +
    (enabled ? " into voice-alarm mode. Normal announcements stop in its zones." : " out of voice-alarm mode.");
  $("va-confirm").onclick = async () => {
    dlg.close();
    const body = { enabled };
    if (stations) body.stations = stations;
    const r = await act("Voice-alarm mode", () => api("PUT", "/va", body));
    if (r) for (const v of r.stations) { const d = S.devices.get(v.device); if (d) d.va = v; }
    render();
  };
  dlg.showModal();
  $("va-cancel").focus();
}

// ----- calls

function renderCalls(page, first) {
  if (first) page.append(h("h2", {}, "Intercom calls"), h("div", { id: "call-list" }));
  const calls = [...S.calls.values()].sort((a, b) => a.terminal - b.terminal);
  const rows = calls.map((c) => {
    const row = ["terminal " + c.terminal, c.station ? "station " + c.station : "–",
      badge(c.state, c.state === "ringing" ? "warn" : c.state === "talking" ? "ok" : "")];
    if (can("operator")) {
      row.push(h("span", {},
        c.state === "ringing" ? h("button", { type: "button", class: "primary",
          "aria-label": "Accept the call of terminal " + c.terminal, onclick: () => act("Accept", () => api("POST", "/calls/" + c.terminal + "/accept")) }, "Accept") : null,
        c.state !== "idle" ? h("button", { type: "button",
          "aria-label": "Hang up terminal " + c.terminal, onclick: () => act("Hang up", () => api("POST", "/calls/" + c.terminal + "/hangup")) }, "Hang up") : null));
    }
    return row;
  });
  const heads = ["Terminal", "Station", "State"];
  if (can("operator")) heads.push("");
  $("call-list").replaceChildren(rows.length ? table(heads, rows) : h("p", { class: "muted" }, "No intercom terminals."));
}

// ----- event log

function logMatches(e) {
  const f = S.log.filter;
  if (f.kind && !(f.kind.endsWith(".") ? e.kind.startsWith(f.kind) : e.kind === f.kind)) return false;
  if (f.device && e.device !== +f.device) return false;
  return !f.since && !f.until;
}

async function loadLog(before) {
  const f = S.log.filter;
  const q = new URLSearchParams({ limit: f.limit || 50 });
  if (f.kind) q.set("kind", f.kind);
  if (f.device) q.set("device", f.device);
  if (f.since) q.set("since", f.since);
  if (f.until) q.set("until", f.until);
  if (before) q.set("before", before);
  const r = await act("Reading the log", () => api("GET", "/log?" + q));
  if (!r) return;
  S.log.entries = r.entries;
  S.log.before = before || null;
  S.log.next = r.next;
  renderLogRows();
}

function renderLog(page, first) {
  if (!first) return renderLogRows();
  const kinds = ["", "station.", "task.", "va.", "call.", "schedule.", "volume.", "zones.", "service.", "config.", "api.", "device."];
  const dev = h("select", { id: "log-device" }, h("option", { value: "" }, "any"),
    [...S.devices.values()].map((d) => h("option", { value: d.id }, d.id + " " + d.name)));
  const form = h("form", { class: "card", id: "log-form", onsubmit: (e) => {
    e.preventDefault();
    const toUnix = (v) => (v ? new Date(v).getTime() / 1000 : "");
    S.log.filter = { kind: $("log-kind").value.trim(), device: dev.value, since: toUnix($("log-since").value),
      until: toUnix($("log-until").value), limit: +$("log-limit").value };
    S.log.history = [];
    loadLog(null);
  } }, h("div", { class: "row" },
    h("div", {}, h("label", { for: "log-kind" }, "Kind"), h("input", { id: "log-kind", list: "log-kinds",
      placeholder: "task. or task.start" }), h("datalist", { id: "log-kinds" }, kinds.map((k) => h("option", { value: k })))),
    h("div", {}, h("label", { for: "log-device" }, "Device"), dev),
    h("div", {}, h("label", { for: "log-since" }, "From"), h("input", { id: "log-since", type: "datetime-local" })),
    h("div", {}, h("label", { for: "log-until" }, "Until"), h("input", { id: "log-until", type: "datetime-local" })),
    numberField("log-limit", "Rows", 1, 1000, 50),
    h("div", {}, h("button", { type: "submit", class: "primary" }, "Show"))));
  page.append(h("h2", {}, "Event log"), form, h("div", { id: "log-rows" }),
    h("div", { class: "row" },
      h("button", { type: "button", id: "log-newer", onclick: () => loadLog(S.log.history.pop() || null) }, "Newer"),
      h("button", { type: "button", id: "log-older", onclick: () => {
        S.log.history.push(S.log.before);
        loadLog(S.log.next);
      } }, "Older")));
  S.log.filter = { limit: 50 };
  S.log.history = [];
  loadLog(null);
}

function renderLogRows() {
  const rows = S.log.entries.map((e) => [fmtTime(e.time), e.kind, e.device === null ? "" : e.device + "",
    e.actor || "", e.message]);
  $("log-rows").replaceChildren(rows.length ? table(["Time", "Kind", "Device", "Actor", "Message"], rows)
    : h("p", { class: "muted" }, "No entries."));
  $("log-older").disabled = S.log.next === null;
  $("log-newer").disabled = S.log.history.length === 0;
}

// ----- schedules

function renderSchedules(page, first) {
  if (first) page.append(h("h2", {}, "Schedules"), h("div", { id: "schedule-list" }));
  const rows = S.schedules.map((s) => {
    const row = [s.name, h("code", {}, s.cron), s.timezone, s.message || "", (s.zones || []).join(", "),
      s.enabled ? badge("enabled", "ok") : badge("disabled", "muted"), fmtTime(s.next), fmtTime(s.last)];
    if (can("operator")) {
      const path = "/schedules/" + encodeURIComponent(s.name);
      row.push(h("span", {},
        h("button", { type: "button", "aria-label": (s.enabled ? "Disable " : "Enable ") + s.name,
          onclick: () => act("Schedule", async () => {
          const r = await api("PUT", path, { enabled: !s.enabled });
          Object.assign(s, r);
          render();
        }) }, s.enabled ? "Disable" : "Enable"),
        h("button", { type: "button", "aria-label": "Run " + s.name + " now", onclick: () => act("Run", async () => {
          const a = await api("POST", path + "/run");
          S.tasks.set(a.id, a);
          toast("Announcement " + a.id + " started");
        }) }, "Run now")));
    }
    return row;
  });
  const heads = ["Name", "Rule", "Time zone", "Message", "Zones", "State", "Next", "Last"];
  if (can("operator")) heads.push("");
  $("schedule-list").replaceChildren(rows.length ? table(heads, rows) : h("p", { class: "muted" }, "No schedules."));
}

// ----------------------------------------------------------------- start

setInterval(() => { // elapsed times
  const now = Date.now() / 1000;
  for (const el of document.querySelectorAll("[data-since]"))
    el.textContent = fmtSecs(Math.max(0, now - +el.dataset.since));
}, 1000);

if (S.token) login(S.token).catch(() => { sessionStorage.removeItem("orvad-token"); S.token = ""; });
