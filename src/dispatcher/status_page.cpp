/*
 * Holds the dispatcher's web page as one constant string and puts it into a server reply together
 * with its headers. The server fills nothing in: the page's script fetches /status from the same
 * origin, passes the JSON to show, and sets the timer for the next fetch only when this one has
 * ended, so refreshes do not overlap. A 401 hides the tables and shows the notice about the key;
 * any other failure leaves the last tables in place under an error line, and both are tried again
 * after three seconds. Style and script are inline, so the page and its Content-Security-Policy
 * have to change together.
 */
#include "dispatcher/status_page.hpp"

namespace quarn::dispatcher {
namespace {

// The literal ends at the first )html" in it, so the page must not contain that sequence. A new
// table column needs its th, a cell call whose label is shown at phone width, and a higher column
// count in the fill call, which the "empty" row spans. Ages use the dispatcher's clock, not the
// browser's: started at 10:00:00 with an uptime of 3600 s makes now 11:00:00, so an entry queued
// at 10:59:15 shows "45s ago". show sets forgejo before it builds any row, because issue reads it
// to decide between a link and a plain number.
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
#meta,.note{color:#666}#error{color:#b00020}
#locked{border:1px solid #e0b4b4;background:#fff6f6;padding:.8em 1em;border-radius:4px}
#locked p{margin:.2em 0}code{background:#eee;padding:0 .2em;border-radius:2px}
table{border-collapse:collapse;width:100%;background:#fff}
th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #ddd;vertical-align:top}
td{overflow-wrap:anywhere}
th{background:#f0f0f0;font-weight:600}
td.state-busy{color:#a15c00;font-weight:600}td.state-down{color:#b00020;font-weight:600}
td.state-free{color:#1b7a1b;font-weight:600}
.empty{color:#888;font-style:italic}
[title]{text-decoration:underline dotted #aaa}
a{color:#0b57a3}
#counters{display:flex;flex-wrap:wrap;gap:.4em 1.4em;margin:0;padding:0;list-style:none}
#counters strong{font-variant-numeric:tabular-nums}
@media (max-width:640px){
body{margin:.8em}
table,tbody,tr,td{display:block;width:auto}
thead{display:none}
tr{border:1px solid #ddd;border-radius:4px;margin:0 0 .6em;background:#fff}
td{border:0;padding:.15em .6em}
td::before{content:attr(data-label);display:inline-block;min-width:6.5em;color:#666;font-weight:400}
td.empty::before{content:none}
td.blank{display:none}
}
</style>
</head>
<body>
<h1>quarn dispatcher</h1>
<div id="meta">loading…</div>
<div id="error"></div>
<div id="locked" hidden>
<p><strong>This dispatcher needs its key.</strong></p>
<p id="locked-how">Open this page as <code>/?key=…</code> with the dispatcher's key, or send <code>Authorization: Bearer …</code> with each request.</p>
</div>
<div id="state">
<h2>Slots</h2>
<table><thead><tr><th>Slot</th><th>State</th><th>Issue</th><th>Since</th><th>User</th><th>Title</th><th>Intent</th><th>Last failure</th></tr></thead><tbody id="slots"></tbody></table>
<h2>Queue</h2>
<table><thead><tr><th>#</th><th>Issue</th><th>Waiting</th><th>User</th><th>Intent</th></tr></thead><tbody id="queue"></tbody></table>
<h2>Counters</h2>
<ul id="counters"></ul>
<p class="note" id="counters-note">Counted since the dispatcher started; the counters start again from zero at every restart.</p>
<h2>Recent events</h2>
<table><thead><tr><th>Time</th><th>Kind</th><th>Issue</th><th>User</th><th>Outcome</th></tr></thead><tbody id="events"></tbody></table>
</div>
<script>
"use strict";
(function () {
  var key = new URLSearchParams(window.location.search).get("key");
  var url = "/status" + (key ? "?key=" + encodeURIComponent(key) : "");
  var refreshMs = 3000;

  // Text only: a value from the dispatcher never becomes markup.
  function text(value) { return value === null || value === undefined ? "" : String(value); }
  function cell(row, label, value, className) {
    var td = document.createElement("td");
    td.setAttribute("data-label", label);
    if (value instanceof Node) {
      td.appendChild(value);
    } else {
      td.textContent = text(value);
    }
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }
  // At phone width a card leaves out the fields that hold nothing.
  function markBlanks(row) {
    for (var td = row.firstChild; td; td = td.nextSibling) {
      if (td.textContent === "") td.classList.add("blank");
    }
    return row;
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
    }
    return body;
  }

  // One way to show a time: how long ago on the dispatcher's clock, with
  // the full local date and time (and its offset) on hover.
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function localTime(ms) {
    var d = new Date(ms);
    var off = -d.getTimezoneOffset();
    var sign = off < 0 ? "-" : "+";
    off = Math.abs(off);
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
        pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + " " +
        sign + pad(Math.floor(off / 60)) + ":" + pad(off % 60);
  }
  function span(s) {
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m";
    if (s < 86400) return Math.floor(s / 3600) + "h";
    return Math.floor(s / 86400) + "d";
  }
  function ago(when, now) {
    var ms = Date.parse(when);
    if (!when || isNaN(ms)) return document.createTextNode("");
    var el = document.createElement("span");
    el.textContent = span(Math.max(0, Math.floor((now - ms) / 1000))) + " ago";
    el.title = localTime(ms);
    return el;
  }

  // <forgejo>/<owner>/<repo>/issues/<n>, each part of the path encoded.
  var forgejo = "";
  function issue(repo, n) {
    if (n === null || n === undefined) return "";
    var label = "#" + text(n);
    var parts = text(repo).split("/");
    if (!/^https?:\/\//.test(forgejo) || parts.length !== 2 || !parts[0] || !parts[1] ||
        !/^[0-9]+$/.test(text(n))) {
      return label;
    }
    var a = document.createElement("a");
    a.href = forgejo + "/" + encodeURIComponent(parts[0]) + "/" + encodeURIComponent(parts[1]) +
        "/issues/" + text(n);
    a.rel = "noopener noreferrer";
    a.textContent = label;
    a.title = text(repo) + label;
    return a;
  }

  function showCounters(c, started, now) {
    var list = document.getElementById("counters");
    while (list.firstChild) list.removeChild(list.firstChild);
    c = c || {};
    var d = c.dispatches || {};
    var sum = function (m) {
      var n = 0;
      for (var k in m || {}) n += Number(m[k]) || 0;
      return n;
    };
    [["/claude requests", c.claude_requests], ["dispatched new", d["new"]],
     ["follow-ups", d.follow_up], ["drained", d.drain], ["queued", c.queued],
     ["stops", c.stops], ["refused", c.refused],
     ["contact failures", sum(c.slot_contact_failures)],
     ["comment failures", c.comment_failures]].forEach(function (item) {
      var li = document.createElement("li");
      li.appendChild(document.createTextNode(item[0] + " "));
      var n = document.createElement("strong");
      n.textContent = text(item[1] === undefined ? 0 : item[1]);
      li.appendChild(n);
      list.appendChild(li);
    });
    var note = document.getElementById("counters-note");
    while (note.firstChild) note.removeChild(note.firstChild);
    note.appendChild(document.createTextNode("Counted since the dispatcher started ("));
    note.appendChild(ago(started, now));
    note.appendChild(document.createTextNode(
        "); the counters start again from zero at every restart."));
  }

  function show(status) {
    // Ages on the dispatcher's clock.
    var now = Date.parse(status.started_at) + 1000 * (status.uptime_seconds || 0);
    forgejo = typeof status.forgejo_url === "string" ? status.forgejo_url : "";
    var meta = document.getElementById("meta");
    while (meta.firstChild) meta.removeChild(meta.firstChild);
    meta.appendChild(document.createTextNode("version " + text(status.version) + ", started "));
    meta.appendChild(ago(status.started_at, now));
    meta.appendChild(document.createTextNode(", refreshed every 3 s"));

    var body = fill("slots", status.slots, 8, "no slots");
    (status.slots || []).forEach(function (s) {
      var row = document.createElement("tr");
      cell(row, "Slot", s.name);
      cell(row, "State", s.state,
           "state-" + (s.state === "busy" || s.state === "down" ? s.state : "free"));
      cell(row, "Issue", issue(s.repo, s.issue));
      cell(row, "Since", ago(s.assigned_at, now));
      cell(row, "User", s.user);
      cell(row, "Title", s.title);
      cell(row, "Intent", s.intent);
      var failure = cell(row, "Last failure", "");
      if (s.last_failure) {
        failure.appendChild(ago(s.last_failure.time, now));
        failure.appendChild(document.createTextNode(": " + text(s.last_failure.reason)));
      }
      body.appendChild(markBlanks(row));
    });
    body = fill("queue", status.queue, 5, "nothing queued");
    (status.queue || []).forEach(function (q) {
      var row = document.createElement("tr");
      cell(row, "#", q.position);
      cell(row, "Issue", issue(q.repo, q.issue));
      cell(row, "Waiting", ago(q.queued_at, now));
      cell(row, "User", q.user);
      cell(row, "Intent", q.intent);
      body.appendChild(row);
    });
    showCounters(status.counters, status.started_at, now);
    body = fill("events", status.events, 5, "no events yet");
    (status.events || []).forEach(function (e) {
      var row = document.createElement("tr");
      cell(row, "Time", ago(e.time, now));
      cell(row, "Kind", e.kind);
      cell(row, "Issue", issue(e.repo, e.issue));
      cell(row, "User", e.user);
      cell(row, "Outcome", e.outcome);
      body.appendChild(row);
    });
  }

  function locked(on) {
    document.getElementById("locked").hidden = !on;
    document.getElementById("state").hidden = on;
    if (on) {
      document.getElementById("meta").textContent = "";
      if (key) {
        document.getElementById("locked-how").textContent =
            "The key in this page's address was not accepted. Open it as /?key=… with the " +
            "dispatcher's key, or send Authorization: Bearer … with each request.";
      }
    }
  }

  function refresh() {
    fetch(url, {cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer"})
      .then(function (r) {
        if (r.status === 401) return null;
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.json();
      })
      .then(function (status) {
        document.getElementById("error").textContent = "";
        locked(status === null);
        if (status !== null) show(status);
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

// The view points at a constant, so it stays valid for the whole run and needs no copy. It is the
// bare page: a caller that serves it without replyStatusPage has to set the content type and the
// headers itself. Nothing in it depends on a request or on the dispatcher's state, so it reads
// "loading…" until its script has had an answer from /status.
std::string_view statusPageHtml() { return kPage; }

// Takes no request, so the page is the same with or without a key in its address; the key matters
// only when the script passes it on to /status. The status, body and content type are overwritten,
// but the headers are appended: whatever the caller put there stays, and a second call on the same
// reply would list each of them twice.
void replyStatusPage(net::ServerReply &reply) {
  reply.status = 200;
  // Each reply gets its own copy of the page, so changing one reply's body leaves the constant as
  // it is.
  reply.body = std::string(kPage);
  // The page holds characters outside ASCII, such as the "…" in its notices. Browsers put this
  // charset before the one in the page's meta tag, so the two should stay the same.
  reply.contentType = "text/html; charset=utf-8";
  // default-src 'none' blocks every kind of load that is not listed again. The two 'unsafe-inline'
  // entries let the page's own style and script work; without the one for scripts it would stay at
  // "loading…". connect-src 'self' permits the fetch of /status, and without it each refresh would
  // end in the error line. base-uri, form-action and frame-ancestors do not fall back to
  // default-src, so they have to be named. An image, a font or a script from a file would need its
  // own entry here. The issue links are plain navigation, which these entries do not restrict.
  reply.headers.push_back({"Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; "
                           "style-src 'unsafe-inline'; connect-src 'self'; "
                           "img-src 'none'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'"});
  // The page's address may carry the key as ?key=…, and this stops the browser from passing that
  // address on when someone follows an issue link. The page says the same in its meta tag, on its
  // links and in its fetch call, so a change of policy has to reach all of them.
  reply.headers.push_back({"Referrer-Policy", "no-referrer"});
  // Makes the browser keep to the content type given above instead of guessing one from the body.
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // Keeps the page, and with it an address that may hold the key, out of the browser's cache. It
  // also means that a reload after an upgrade gets the new script, not an old one that expects a
  // different /status reply.
  reply.headers.push_back({"Cache-Control", "no-store"});
}

} // namespace quarn::dispatcher
