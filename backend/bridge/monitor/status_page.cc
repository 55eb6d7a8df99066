/*
 * Holds the operator's status page as one constant text with its styles and script inside, so
 * serving it needs no other asset. The text carries no figures: once loaded, the script fetches
 * /api/overview, draws the tables, charts and health badge from that JSON, and asks again 2 s
 * after each attempt has ended. The names of the JSON's fields are therefore a contract between
 * this script and whatever answers that path. A separate timer greys the page and shows a banner
 * when good answers stop, so old figures are not mistaken for current ones.
 */
#include "bridge/monitor/status_page.h"

namespace fixbridge {
namespace {

// The raw string ends at the first closing parenthesis followed by html and a quote, so the page
// must not contain that sequence. In the script, refresh schedules its successor in its finally
// block, so requests do not overlap; an attempt is aborted after 4 s, and 5 s without a good
// answer counts as stale. Ages are reckoned from the answer's nowMs, staleness from the browser's
// clock. Values enter the page through textContent, so markup in a name shows as plain text. Null
// history values break a chart line; on the log scale, 3 to 250 ms spans the decades 1 to 1000.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>fix_bridge</title>
<style>
:root { --bg: #f6f8fa; --card: #fff; --text: #1f2328; --muted: #59636e; --line: #d1d9e0;
        --ok: #1a7f37; --warn: #9a6700; --bad: #cf222e; --accent: #0969da; --accent2: #8250df; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text);
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 14px; padding: 10px 16px;
         background: #25292e; color: #fff; }
header h1 { font-size: 17px; margin: 0; font-weight: 600; }
#health { padding: 2px 10px; border-radius: 999px; font-weight: 600; font-size: 13px; background: #59636e; }
#health.ok { background: var(--ok); }
#health.bad { background: var(--bad); }
#healthText { font-size: 13px; color: #d1d9e0; }
#updated { margin-left: auto; color: #d1d9e0; font-size: 12px; }
#banner { display: none; background: #fff8c5; border-bottom: 1px solid #d4a72c; padding: 6px 16px; font-size: 13px; }
#about { color: #d1d9e0; font-size: 12px; }
body.stale main, body.stale #health, body.stale #healthText { filter: grayscale(1); opacity: 0.55; }
body.stale #banner { display: block; background: #eaeef2; border-bottom-color: #8c959f; color: #1f2328; font-weight: 600; }
#health.stale { background: #6e7781; }
main { display: grid; gap: 14px; padding: 14px; max-width: 1440px; margin: 0 auto;
       grid-template-columns: repeat(auto-fit, minmax(min(100%, 440px), 1fr)); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; min-width: 0; }
section.wide { grid-column: 1 / -1; }
h2 { font-size: 15px; margin: 0 0 8px; }
.scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { color: var(--muted); font-weight: 600; font-size: 12px; }
.num { text-align: right; }
tr:last-child td { border-bottom: 0; }
.sub { display: block; color: var(--muted); font-size: 12px; }
.badge { display: inline-block; padding: 2px 10px; border-radius: 999px; color: #fff; font-weight: 600; font-size: 12px;
         background: #cf222e; }
.badge.LOGGED_IN { background: #1a7f37; }
.badge.CONNECTING, .badge.CONNECTED { background: #9a6700; }
.badge.SILENT { background: #bf3989; }
.causes { display: block; color: var(--bad); font-size: 12px; font-weight: 400; white-space: normal; }
.note { color: var(--muted); font-size: 12px; margin: 4px 0 0; }
.alert { color: var(--bad); font-weight: 600; }
.wraps { white-space: normal; }
.bar { display: inline-block; width: 70px; height: 6px; background: #e6eaef; border-radius: 3px; overflow: hidden;
       vertical-align: middle; margin-right: 6px; }
.bar > i { display: block; height: 100%; background: var(--accent); }
dl.figures { display: grid; grid-template-columns: repeat(auto-fill, minmax(130px, 1fr)); gap: 10px 16px; margin: 0; }
dl.figures dt { color: var(--muted); font-size: 12px; }
dl.figures dd { margin: 0; font-size: 18px; font-weight: 600; font-variant-numeric: tabular-nums; }
.charts { display: grid; gap: 14px; grid-template-columns: repeat(auto-fit, minmax(min(100%, 420px), 1fr)); }
.chart h3 { font-size: 13px; margin: 0 0 4px; font-weight: 600; }
.chart svg { width: 100%; height: 150px; display: block; }
.legend { font-size: 12px; color: var(--muted); }
.legend i { display: inline-block; width: 12px; height: 3px; vertical-align: middle; margin: 0 4px 0 10px; }
svg text { font-size: 11px; fill: #59636e; }
@media (max-width: 720px) {
  main { padding: 8px; gap: 10px; }
  table.cards thead { display: none; }
  table.cards tr { display: block; border-bottom: 1px solid var(--line); padding: 6px 0; }
  table.cards tr:last-child { border-bottom: 0; }
  table.cards td { display: flex; justify-content: space-between; gap: 12px; border: 0; padding: 2px 4px;
                   white-space: normal; text-align: right; overflow-wrap: anywhere; }
  table.cards td::before { content: attr(data-label); color: var(--muted); font-size: 12px; text-align: left;
                           flex: none; overflow-wrap: normal; }
  #updated { margin-left: 0; }
}
</style>
</head>
<body data-updates="0" data-errors="0" data-stale="false">
<header>
  <h1>fix_bridge</h1>
  <span id="health">&#8230;</span>
  <span id="healthText"></span>
  <span id="about"></span>
  <span id="updated">loading</span>
</header>
<div id="banner"></div>
<main>
  <section class="wide">
    <h2>Sessions</h2>
    <div class="scroll">
      <table class="cards" id="sessions">
        <thead><tr>
          <th>Session</th><th>State</th><th class="num">Out seq</th><th class="num">In seq</th>
          <th>Last heartbeat</th><th>Last received</th><th class="num">In/s</th><th class="num">Out/s</th>
          <th class="num" title="Market-data messages received a second; an incremental refresh with a bid and an offer is one message and two quote records">MD msgs/s</th>
          <th class="num">Logons</th><th class="num">Disconnects</th>
          <th class="num">Gaps</th><th class="num">Resent / gap-filled</th>
        </tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </section>
  <section class="wide">
    <h2>Recent minutes</h2>
    <div class="charts">
      <div class="chart">
        <h3>Quote rate <span class="legend"><i style="background:#0969da"></i>quote records made/s, every session</span></h3>
        <svg id="rateChart" role="img" aria-label="quote rate"></svg>
        <p class="note">One record per price: an incremental refresh with a bid and an offer is one market-data
          message (MD msgs/s above) and two records here.</p>
      </div>
      <div class="chart">
        <h3>Delivery latency, arrival to JetStream acknowledgement (log scale)
          <span class="legend"><i style="background:#0969da"></i>quotes p50<i style="background:#8250df"></i>quotes
          p99<i style="background:#bc4c00"></i>durable p99</span></h3>
        <svg id="latencyChart" role="img" aria-label="delivery latency"></svg>
      </div>
    </div>
  </section>
  <section class="wide">
    <h2>Symbols</h2>
    <div class="scroll">
      <table class="cards" id="symbols">
        <thead><tr><th>Session</th><th>Symbol</th><th class="num">Bid</th><th class="num">Ask</th>
          <th>Last quote</th><th class="num">Quotes</th><th>Reject</th><th>Subscription</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </section>
  <section>
    <h2>JetStream</h2>
    <dl class="figures" id="jetstream"></dl>
  </section>
  <section>
    <h2>Gateway queues</h2>
    <div class="scroll">
      <table class="cards" id="queues">
        <thead><tr><th>Queue</th><th>Depth</th><th class="num">Capacity</th><th class="num">Pushed/s</th>
          <th class="num">Pushed</th><th class="num">Dropped</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </section>
</main>
<script>
"use strict";
(function () {
  const body = document.body;
  function fail(what) {
    body.dataset.errors = String(Number(body.dataset.errors) + 1);
    console.error("status page: " + what);
  }
  window.addEventListener("error", e => fail(e.message || "error"));
  window.addEventListener("unhandledrejection", e => fail(String(e.reason)));

  const SVG = "http://www.w3.org/2000/svg";
  const $ = id => document.getElementById(id);
  let last = null;

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function count(n) { return Number(n || 0).toLocaleString("en-US"); }
  function rate(x) {
    x = Number(x || 0);
    return x < 10 ? x.toFixed(1) : Math.round(x).toLocaleString("en-US");
  }
  function ms(x) {
    if (x === null || x === undefined) return "\u2013";
    return x < 1 ? x.toFixed(3) + " ms" : x < 100 ? x.toFixed(1) + " ms" : Math.round(x) + " ms";
  }
  function age(atMs, nowMs) {
    if (!atMs) return "never";
    const s = Math.max(0, (nowMs - atMs) / 1000);
    if (s < 60) return s.toFixed(s < 10 ? 1 : 0) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    return Math.floor(s / 3600) + " h ago";
  }
  function clock(atMs) { return atMs ? new Date(atMs).toLocaleTimeString("en-GB") : "\u2013"; }
  function duration(ms) {
    const s = Math.max(0, ms / 1000);
    if (s < 60) return Math.floor(s) + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + Math.floor(s % 60) + " s";
    if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
    return Math.floor(s / 86400) + " d " + Math.floor(s % 86400 / 3600) + " h";
  }
  function since(atMs, nowMs) { return atMs ? "since " + clock(atMs) + " (" + duration(nowMs - atMs) + ")" : ""; }
  function cell(tr, label, content, cls) {
    const td = el("td", null, cls);
    td.dataset.label = label;
    if (content instanceof Node) td.appendChild(content); else td.textContent = content;
    tr.appendChild(td);
    return td;
  }

  function renderSessions(o) {
    const tbody = $("sessions").tBodies[0];
    tbody.replaceChildren();
    for (const s of o.sessions) {
      const tr = el("tr", null, "session");
      tr.dataset.session = s.id;
      tr.dataset.state = s.status;
      tr.dataset.silent = String(s.silent);
      const name = el("span");
      name.appendChild(el("strong", s.id));
      if (s.name && s.name !== s.id) name.appendChild(el("span", s.name, "sub"));
      if (s.tradingAccount) name.appendChild(el("span", "account " + s.tradingAccount, "sub"));
      cell(tr, "Session", name);
      const state = el("span");
      const shown = s.silent ? "SILENT" : s.status;
      state.appendChild(el("span", shown, "badge " + shown));
      state.appendChild(el("span", since(s.sinceMs, o.nowMs), "sub since"));
      cell(tr, "State", state);
      cell(tr, "Out seq", count(s.outSeqNum), "num");
      cell(tr, "In seq", count(s.inSeqNum), "num");
      cell(tr, "Last heartbeat", age(s.lastHeartbeatMs, o.nowMs));
      const received = el("span", age(s.lastReceivedMs, o.nowMs));
      if (s.silent) {
        received.className = "alert wraps";
        received.textContent = "silent " + duration(s.silenceMs) + " (heartbeat " + duration(s.heartbeatIntervalMs) + ")";
      }
      cell(tr, "Last received", received);
      cell(tr, "In/s", rate(s.inRate), "num");
      cell(tr, "Out/s", rate(s.outRate), "num");
      cell(tr, "MD msgs/s", rate(s.marketDataRate), "num");
      cell(tr, "Logons", count(s.logons), "num");
      const causes = Object.entries(s.disconnectCauses).map(([k, v]) => k.replace(/_/g, " ") + " " + v).join(", ");
      const d = el("span", count(s.disconnects));
      if (causes) d.appendChild(el("span", causes, "causes"));
      cell(tr, "Disconnects", d, "num");
      cell(tr, "Gaps", count(s.gaps), "num" + (s.gaps > 0 ? " alert" : ""));
      cell(tr, "Resent / gap-filled", count(s.resent) + " / " + count(s.gapFilled), "num");
      tbody.appendChild(tr);
    }
  }

  function price(x) { return x > 0 ? String(x) : "\u2013"; }
  function renderSymbols(o) {
    const tbody = $("symbols").tBodies[0];
    tbody.replaceChildren();
    if (o.symbols.length === 0) {
      const tr = el("tr");
      cell(tr, "", "no symbols yet");
      tbody.appendChild(tr);
    }
    for (const y of o.symbols) {
      const tr = el("tr", null, "symbol");
      tr.dataset.session = y.session;
      tr.dataset.symbol = y.symbol;
      cell(tr, "Session", y.session);
      cell(tr, "Symbol", el("strong", y.symbol));
      cell(tr, "Bid", price(y.bid), "num");
      cell(tr, "Ask", price(y.ask), "num");
      cell(tr, "Last quote", y.lastQuoteMs ? age(y.lastQuoteMs, o.nowMs) : "never");
      cell(tr, "Quotes", count(y.quotes), "num");
      cell(tr, "Reject", y.rejectText ? y.rejectText + " (" + age(y.lastRejectMs, o.nowMs) + ")" : "none",
           y.rejectText ? "alert reject" : "");
      cell(tr, "Subscription", y.subscribeError ? "failed: " + y.subscribeError :
           y.mdReqID ? "MDReqID " + y.mdReqID : "none", y.subscribeError ? "alert" : "");
      tbody.appendChild(tr);
    }
  }

  function renderQueues(o) {
    const tbody = $("queues").tBodies[0];
    tbody.replaceChildren();
    for (const q of o.queues) {
      const tr = el("tr", null, "queue");
      tr.dataset.queue = q.name;
      cell(tr, "Queue", q.name.replace(/_/g, " "));
      const depth = el("span");
      const bar = el("span", null, "bar");
      const fill = el("i");
      fill.style.width = (q.capacity ? Math.min(100, 100 * q.depth / q.capacity) : 0).toFixed(1) + "%";
      bar.appendChild(fill);
      depth.appendChild(bar);
      depth.appendChild(document.createTextNode(count(q.depth)));
      cell(tr, "Depth", depth);
      cell(tr, "Capacity", count(q.capacity), "num");
      cell(tr, "Pushed/s", rate(q.pushRate), "num");
      cell(tr, "Pushed", count(q.pushed), "num");
      cell(tr, "Dropped", count(q.dropped), "num" + (q.dropped > 0 ? " alert" : ""));
      tbody.appendChild(tr);
    }
  }

  function renderJetStream(o) {
    const j = o.jetstream;
    const held = j.blockedMs > 0 ? count(j.durablePending) + " for " + (j.blockedMs / 1000).toFixed(1) + " s" : "none";
    const items = [
      ["NATS", j.natsState, !j.connected, "natsState", j.natsState, since(j.natsSinceMs, o.nowMs)],
      ["Stream " + (o.streams || []).join(", "), j.streamState, j.streamState !== "storing", "streamState",
       j.streamState, since(j.streamSinceMs, o.nowMs)],
      ["Published", count(j.published)], ["Acknowledged", count(j.acknowledged)],
      ["Pending", count(j.pending) + " of at most " + count(j.maxPending), j.pending >= 0.9 * j.maxPending],
      ["Resent", count(j.resent)], ["Refusals", count(j.refusals), j.refusals > 0],
      ["Dropped", count(j.dropped), j.dropped > 0], ["Recoveries", count(j.recoveries)],
      ["Durable acknowledged", count(j.durableAcknowledged)], ["Durable pending", count(j.durablePending)],
      ["Held by a refusal", held, j.blockedMs > 0],
      ["Stored before start", count(j.storedAtStart) + " (" + count(j.alreadyStored) + " back)"],
      ["Resent quotes skipped", count(j.resentSkipped)],
      ["Quotes p50 (1 min)", ms(j.latencyP50Ms)], ["Quotes p99 (1 min)", ms(j.latencyP99Ms)],
      ["Quotes mean (1 min)", ms(j.latencyMeanMs)], ["Quotes stored (1 min)", count(j.latencyCount)],
      ["Durable p50 (1 min)", ms(j.durableLatencyP50Ms)], ["Durable p99 (1 min)", ms(j.durableLatencyP99Ms)],
      ["Durable stored (1 min)", count(j.durableLatencyCount)],
    ];
    const dl = $("jetstream");
    dl.replaceChildren();
    for (const [k, v, bad, id, state, when] of items) {
      const div = el("div");
      div.appendChild(el("dt", k));
      const dd = el("dd", v, bad ? "alert" : "");
      if (id) {
        dd.id = id;
        dd.dataset.state = state;
      }
      div.appendChild(dd);
      if (when) div.appendChild(el("span", when, "sub since"));
      dl.appendChild(div);
    }
  }

  // A line chart of the history (the last ten minutes at most, one at
  // least): `series` are [values, colour], values aligned with `t` (ms),
  // null for no value.
  // With `log`, the values are drawn on a logarithmic scale of whole
  // decades (so one outage of seconds leaves the milliseconds readable).
  function chart(svg, t, series, nowMs, unit, log) {
    const w = Math.max(200, svg.clientWidth || 600), h = 150, left = 4, right = 4, top = 16, bottom = 18;
    svg.setAttribute("viewBox", "0 0 " + w + " " + h);
    svg.replaceChildren();
    const span = Math.min(600000, Math.max(60000, t.length ? nowMs - t[0] : 0));
    const from = nowMs - span;
    let max = 0, min = Infinity;
    for (const [values] of series) for (let i = 0; i < t.length; i++) {
      if (t[i] >= from && values[i] !== null && values[i] > max) max = values[i];
      if (t[i] >= from && values[i] !== null && values[i] > 0 && values[i] < min) min = values[i];
    }
    const nice = max <= 0 ? 1 : Math.pow(10, Math.floor(Math.log10(max))) *
      [1, 2, 2.5, 5, 10].find(m => m * Math.pow(10, Math.floor(Math.log10(max))) >= max);
    const hi = log ? Math.max(1, Math.ceil(Math.log10(Math.max(max, 1e-9)))) : 0;
    const lo = log ? Math.min(hi - 1, Math.floor(Math.log10(min === Infinity ? 0.1 : min))) : 0;
    const x = ms => left + (w - left - right) * (ms - from) / span;
    const y = v => log
      ? top + (h - top - bottom) * (1 - (Math.log10(Math.max(v, Math.pow(10, lo))) - lo) / (hi - lo))
      : top + (h - top - bottom) * (1 - v / nice);
    const add = (tag, attrs, text) => {
      const e = document.createElementNS(SVG, tag);
      for (const k in attrs) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    };
    const label = v => (v < 1 ? String(Number(v.toPrecision(1))) : v < 10 ? v.toFixed(1) :
                        Math.round(v).toLocaleString("en-US")) + " " + unit;
    const grid = log ? Array.from({length: hi - lo + 1}, (_, k) => Math.pow(10, lo + k)) : [0, nice / 2, nice];
    for (const v of grid) {
      add("line", {x1: left, x2: w - right, y1: y(v), y2: y(v), stroke: "#d1d9e0",
                   "stroke-dasharray": v === grid[0] ? "" : "3 3"});
      if (log && v !== grid[0] && v !== grid[grid.length - 1]) add("text", {x: left + 2, y: y(v) - 2}, label(v));
    }
    add("text", {x: left + 2, y: top - 4}, label(log ? Math.pow(10, hi) : nice));
    add("text", {x: left + 2, y: h - 4}, "\u2212" + (span >= 120000 ? Math.round(span / 60000) + " min" : Math.round(span / 1000) + " s"));
    add("text", {x: w - right - 2, y: h - 4, "text-anchor": "end"}, "now");
    if (t.length === 0 || t[t.length - 1] < from) {
      add("text", {x: w / 2, y: h / 2, "text-anchor": "middle"}, "no data yet");
      return;
    }
    for (const [values, colour] of series) {
      let d = "", pen = false;
      for (let i = 0; i < t.length; i++) {
        if (t[i] < from || values[i] === null) { pen = false; continue; }
        d += (pen ? "L" : "M") + x(t[i]).toFixed(1) + " " + y(values[i]).toFixed(1) + " ";
        pen = true;
      }
      if (d) add("path", {d: d, fill: "none", stroke: colour, "stroke-width": 1.6, "stroke-linejoin": "round"});
    }
  }

  function renderCharts(o) {
    const hs = o.history;
    chart($("rateChart"), hs.t, [[hs.quoteRate, "#0969da"]], o.nowMs, "/s");
    chart($("latencyChart"), hs.t, [[hs.latencyP50Ms, "#0969da"], [hs.latencyP99Ms, "#8250df"],
                                    [hs.durableLatencyP99Ms, "#bc4c00"]], o.nowMs, "ms", true);
  }

  function render(o) {
    const health = $("health");
    health.textContent = o.health.ok ? "healthy" : "unhealthy";
    health.className = o.health.ok ? "ok" : "bad";
    $("healthText").textContent = o.health.text.replace(/^(ok|unhealthy): /, "");
    $("about").textContent = "version " + o.version + " \u00b7 up " + duration(o.nowMs - o.startedMs) +
      " (since " + new Date(o.startedMs).toLocaleString("en-GB") + ") \u00b7 stream " + o.streams.join(", ");
    renderSessions(o);
    renderSymbols(o);
    renderCharts(o);
    renderJetStream(o);
    renderQueues(o);
    $("updated").textContent = "updated " + clock(o.nowMs);
    body.dataset.updates = String(Number(body.dataset.updates) + 1);
  }

  // Stale: no good answer for longer than two refreshes and a bit. The
  // figures then turn grey, and the banner says since when.
  const STALE_AFTER_MS = 5000;
  let lastGoodAt = 0, lastProblem = "no answer yet";
  function markStale() {
    const stale = Date.now() - lastGoodAt > STALE_AFTER_MS;
    body.classList.toggle("stale", stale);
    body.dataset.stale = String(stale);
    if (!stale) return;
    const h = $("health");
    h.textContent = "stale";
    h.className = "stale";
    $("banner").textContent = lastGoodAt
      ? "Stale: no answer from the bridge for " + duration(Date.now() - lastGoodAt) + " (" + lastProblem +
        "); the figures below are from its last good answer at " + clock(lastGoodAt) + "."
      : "Cannot reach the bridge (" + lastProblem + ").";
  }

  async function refresh() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 4000);
    try {
      const r = await fetch("/api/overview", {cache: "no-store", signal: abort.signal});
      if (!r.ok) throw new Error("HTTP " + r.status);
      last = await r.json();
      lastGoodAt = Date.now();
      body.dataset.lastGood = String(lastGoodAt);
      render(last);
    } catch (e) {
      lastProblem = e.name === "AbortError" ? "no answer within 4 s" : e.message;
    } finally {
      clearTimeout(timer);
      markStale();
      setTimeout(refresh, 2000);
    }
  }
  setInterval(markStale, 1000);
  window.addEventListener("resize", () => { if (last) renderCharts(last); });
  refresh();
})();
</script>
</body>
</html>
)html";

}  // namespace

// Returns a view of the constant, not a copy. The text has static storage, so the view stays valid
// for the whole run, and callers on several threads may read it at once. Each call gives the same
// bytes: the page need not be built again per request, and what changes reaches the browser
// through /api/overview alone.
std::string_view statusPageHTML() { return kPage; }

}  // namespace fixbridge
