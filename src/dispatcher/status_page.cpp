#include "dispatcher/status_page.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>quarn dispatcher</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .4em}
#meta,#error{color:#666}#error{color:#b00020}
table{border-collapse:collapse;width:100%;background:#fff}
th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #ddd;vertical-align:top}
th{background:#f0f0f0;font-weight:600}
td.state-busy{color:#a15c00;font-weight:600}td.state-down{color:#b00020;font-weight:600}
td.state-free{color:#1b7a1b;font-weight:600}
.empty{color:#888;font-style:italic}
</style>
</head>
<body>
<h1>quarn dispatcher</h1>
<div id="meta">loading…</div>
<div id="error"></div>
<h2>Slots</h2>
<table><thead><tr><th>Slot</th><th>State</th><th>Issue</th><th>Since</th><th>Title</th><th>User</th><th>Last failure</th></tr></thead><tbody id="slots"></tbody></table>
<h2>Queue</h2>
<table><thead><tr><th>#</th><th>Issue</th><th>Waiting</th><th>User</th><th>Intent</th></tr></thead><tbody id="queue"></tbody></table>
<h2>Recent events</h2>
<table><thead><tr><th>Time</th><th>Kind</th><th>Issue</th><th>User</th><th>Outcome</th></tr></thead><tbody id="events"></tbody></table>
<script>
"use strict";
(function () {
  var key = new URLSearchParams(window.location.search).get("key");
  var url = "/status" + (key ? "?key=" + encodeURIComponent(key) : "");
  var refreshMs = 3000;

  // Text only: a value from the dispatcher never becomes markup.
  function cell(row, text, className) {
    var td = document.createElement("td");
    td.textContent = text === null || text === undefined ? "" : String(text);
    if (className) td.className = className;
    row.appendChild(td);
  }
  function fill(id, items, columns, emptyText) {
    var body = document.getElementById(id);
    while (body.firstChild) body.removeChild(body.firstChild);
    if (!items || items.length === 0) {
      var row = document.createElement("tr");
      var td = document.createElement("td");
      td.colSpan = columns;
      td.className = "empty";
      td.textContent = emptyText;
      row.appendChild(td);
      body.appendChild(row);
      return null;
    }
    return body;
  }
  function age(since, now) {
    if (!since) return "";
    var s = Math.max(0, Math.floor((now - Date.parse(since)) / 1000));
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m";
    if (s < 86400) return Math.floor(s / 3600) + "h";
    return Math.floor(s / 86400) + "d";
  }
  function issue(n) { return n === null || n === undefined ? "" : "#" + n; }

  function show(status) {
    // Ages on the dispatcher's clock.
    var now = Date.parse(status.started_at) + 1000 * (status.uptime_seconds || 0);
    document.getElementById("meta").textContent =
        "version " + status.version + ", up " + age(status.started_at, now) +
        ", updated " + new Date().toLocaleTimeString();
    var body = fill("slots", status.slots, 7, "no slots");
    (status.slots || []).forEach(function (s) {
      var row = document.createElement("tr");
      cell(row, s.name);
      cell(row, s.state, "state-" + (s.state === "busy" || s.state === "down" ? s.state : "free"));
      cell(row, issue(s.issue));
      cell(row, age(s.assigned_at, now));
      cell(row, s.title);
      cell(row, s.user);
      cell(row, s.last_failure ? s.last_failure.time + ": " + s.last_failure.reason : "");
      body.appendChild(row);
    });
    body = fill("queue", status.queue, 5, "nothing queued");
    (status.queue || []).forEach(function (q) {
      var row = document.createElement("tr");
      cell(row, q.position);
      cell(row, issue(q.issue));
      cell(row, age(q.queued_at, now));
      cell(row, q.user);
      cell(row, q.intent);
      body.appendChild(row);
    });
    body = fill("events", status.events, 5, "no events yet");
    (status.events || []).forEach(function (e) {
      var row = document.createElement("tr");
      cell(row, e.time);
      cell(row, e.kind);
      cell(row, issue(e.issue));
      cell(row, e.user);
      cell(row, e.outcome);
      body.appendChild(row);
    });
  }

  function refresh() {
    fetch(url, {cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer"})
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.json();
      })
      .then(function (status) {
        document.getElementById("error").textContent = "";
        show(status);
      })
      .catch(function (err) {
        document.getElementById("error").textContent = "cannot read /status: " + err.message;
      })
      .then(function () { window.setTimeout(refresh, refreshMs); });
  }
  refresh();
})();
</script>
</body>
</html>
)html";

} // namespace

std::string_view statusPageHtml() { return kPage; }

void replyStatusPage(net::ServerReply &reply) {
  reply.status = 200;
  reply.body = std::string(kPage);
  reply.contentType = "text/html; charset=utf-8";
  reply.headers.push_back({"Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; "
                           "style-src 'unsafe-inline'; connect-src 'self'; "
                           "img-src 'none'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'"});
  reply.headers.push_back({"Referrer-Policy", "no-referrer"});
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  reply.headers.push_back({"Cache-Control", "no-store"});
}

} // namespace quarn::dispatcher
