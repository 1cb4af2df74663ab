// The relay's inspector: the endpoint page (GET /<id>, its exchanges, live) and the page
// of one exchange (GET /_relay/exchange/<id>/<n>). The pages' markup holds no data: this
// script fetches it from the relay's JSON API and puts it into the page with DOM nodes
// and textContent only, so nothing a caller or a local server sent is ever read as
// markup or script. The relay's Content-Security-Policy forbids inline script and style.
"use strict";

const hexPreviewBytes = 512;
const listedExchangesLimit = 2000;

// --- DOM helpers ------------------------------------------------------------------------

// An element with attributes and children; strings become text nodes.
function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value !== null && value !== undefined) node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function byId(id) {
  return document.getElementById(id);
}

function showText(id, text) {
  byId(id).textContent = text;
}

function showError(text) {
  const notice = byId("page-error");
  notice.textContent = text;
  notice.hidden = false;
}

// --- formatting -------------------------------------------------------------------------

function twoDigits(number) {
  return String(number).padStart(2, "0");
}

// The browser's local time, "2026/12/15 15:30:00" (with ".123" when asked).
function localTime(iso, withMilliseconds = false) {
  const time = new Date(iso);
  if (Number.isNaN(time.getTime())) return String(iso);
  let text = `${time.getFullYear()}/${twoDigits(time.getMonth() + 1)}/${twoDigits(time.getDate())} ` +
      `${twoDigits(time.getHours())}:${twoDigits(time.getMinutes())}:${twoDigits(time.getSeconds())}`;
  if (withMilliseconds) text += "." + String(time.getMilliseconds()).padStart(3, "0");
  return text;
}

function statusClass(status) {
  if (status < 400) return "ok";
  if (status < 500) return "warn";
  return "bad";
}

function byteCount(size) {
  if (size === 1) return "1 byte";
  if (size < 1024) return `${size} bytes`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KiB (${size} bytes)`;
  return `${(size / (1024 * 1024)).toFixed(1)} MiB (${size} bytes)`;
}

function target(path, query) {
  return query ? `${path}?${query}` : path;
}

// One argument for a POSIX shell: as it is when it is plainly safe, else in single quotes.
function shellQuote(text) {
  if (/^[A-Za-z0-9_\-./:%@=+,]+$/.test(text)) return text;
  return "'" + text.replaceAll("'", "'\\''") + "'";
}

// --- the JSON API -----------------------------------------------------------------------

// An endpoint id names its page as the first path segment, exactly as a caller wrote it
// (escapes stay escapes), while routes under /_relay/ take it percent-encoded: an id's
// "%" travels as "%25" there.
function idSegment(endpointId) {
  return encodeURIComponent(endpointId);
}

function endpointPageLink(endpointId) {
  // Characters a path may not hold as they are, and the separators, are escaped; "%" stays.
  return "/" + endpointId.replace(/[^A-Za-z0-9\-._~!$&'()*+,;=:@%]/gu, (c) => encodeURIComponent(c));
}

function apiBase(endpointId) {
  return `/_relay/api/${idSegment(endpointId)}`;
}

function exchangePageLink(endpointId, number) {
  return `/_relay/exchange/${idSegment(endpointId)}/${number}`;
}

// The parsed answer of a JSON route with its status; a failed fetch throws.
async function getJson(url) {
  const answer = await fetch(url, {headers: {Accept: "application/json"}, cache: "no-store", credentials: "omit"});
  let data = null;
  try {
    data = await answer.json();
  } catch {
    data = null;
  }
  return {status: answer.status, ok: answer.ok, data};
}

function errorText(data, fallback) {
  return data && typeof data.error === "string" ? data.error : fallback;
}

// --- the endpoint page: GET /<id> -------------------------------------------------------

function showEndpointPage() {
  const endpointId = location.pathname.slice(1);
  const base = apiBase(endpointId);
  const rows = new Map();  // exchange number -> its row
  showEndpointName(endpointId);
  showListNote(rows);

  // The list is fetched when the page opens and again whenever the event stream
  // reconnects, so nothing that happened while it was away is missed. Events count up, so
  // that what a list older than an event says gives way to the event.
  let events = 0;
  let clientEvent = 0;
  let clientConnected = null;  // what the newest client event said
  const loadList = async () => {
    const asked = events;
    try {
      const {status, ok, data} = await getJson(`${base}/exchanges`);
      if (!ok || !data) throw new Error(errorText(data, `status ${status}`));
      showEndpointName(data.endpoint);
      showUsage(data.endpoint, data.publicUrl, data.clientHost, clientEvent > asked ? clientConnected : data.connected);
      syncRows(rows, endpointId, data.exchanges, asked);
      showListNote(rows);
    } catch (failure) {
      showError(`The exchanges could not be loaded: ${failure.message}`);
    }
  };
  loadList();

  // EventSource retries a dropped stream by itself, but gives up on an error status
  // (the relay's 503 when too many inspectors are open): then a new one is opened after
  // a pause that grows up to half a minute.
  let reloadOnOpen = false;  // exchanges may have come while the stream was down
  let retryPause = 1000;
  const showLive = (live, text) => {
    showText("live-state", text);
    byId("live-state").className = live ? "live-state live" : "live-state";
  };
  const listen = () => {
    const stream = new EventSource(`${base}/events`);
    stream.addEventListener("open", () => {
      showLive(true, "live");
      retryPause = 1000;
      if (reloadOnOpen) loadList();
      reloadOnOpen = true;
    });
    stream.addEventListener("error", () => {
      if (stream.readyState !== EventSource.CLOSED) {
        showLive(false, "reconnecting…");
        return;
      }
      reloadOnOpen = true;
      showLive(false, `not live: trying again in ${Math.round(retryPause / 1000)} s`);
      setTimeout(listen, retryPause);
      retryPause = Math.min(retryPause * 2, 30000);
    });
    stream.addEventListener("exchange", (event) => {
      events += 1;
      addExchangeRow(rows, endpointId, JSON.parse(event.data), events);
      showListNote(rows);
    });
    stream.addEventListener("client", (event) => {
      events += 1;
      clientEvent = events;
      clientConnected = JSON.parse(event.data).connected;
      // Before the list has come, the page does not know the addresses to show yet.
      if (currentPublicUrl) showClientState(currentEndpoint, clientConnected, currentPublicUrl);
    });
  };
  listen();
}

// What the endpoint page shows of the endpoint itself, kept for the live updates.
let currentEndpoint = "";
let currentPublicUrl = "";
// The --host a client gives to reach this relay (the relay works it out).
let currentClientHost = "";

function showEndpointName(endpoint) {
  currentEndpoint = endpoint;
  showText("endpoint-id", endpoint);
  document.title = `${endpoint} · quorvane-relay`;
}

function showUsage(endpoint, publicUrl, clientHost, connected) {
  currentPublicUrl = publicUrl;
  currentClientHost = clientHost;
  showText("public-url", `${publicUrl}/…`);
  showText("curl-example", `curl ${shellQuote(publicUrl + "/hello")}`);
  showText("client-command", clientCommand(endpoint));
  showClientState(endpoint, connected, publicUrl);
}

function clientCommand(endpoint) {
  return `quorvane ${shellQuote(endpoint)} --host ${shellQuote(currentClientHost)} --port 3000`;
}

function showClientState(endpoint, connected, publicUrl) {
  const state = byId("client-state");
  state.className = `client-state ${connected ? "ok" : "warn"}`;
  if (connected) {
    state.replaceChildren("A client is connected. Requests to ", element("code", {}, `${publicUrl}/…`),
        " reach it.");
  } else {
    state.replaceChildren("No client is connected. Start one with ",
        element("code", {}, clientCommand(endpoint)), ".");
  }
}

function showListNote(rows) {
  if (rows.size === 0) {
    showText("list-note", "No requests yet. Send one (the curl command above); it appears here as it arrives.");
  } else {
    const count = rows.size === 1 ? "1 exchange" : `${rows.size} exchanges`;
    showText("list-note", `${count}, newest first. New ones appear as they arrive; open one to see it in full.`);
  }
}

// Adds a row for the exchange, in order of numbers (newest first), unless it is listed
// already, and keeps the table within its limit. `arrival` counts the event that brought
// it (0: it came with the list).
function addExchangeRow(rows, endpointId, summary, arrival) {
  const listed = rows.get(summary.id);
  if (listed && listed.dataset.time === summary.time) return;
  if (listed) removeRow(rows, summary.id);  // the relay has restarted and counts anew
  const row = exchangeRow(endpointId, summary);
  row.arrival = arrival;
  if (arrival > 0) row.classList.add("arrived");
  let before = null;
  for (const [number, existing] of rows) {
    if (number < summary.id && (before === null || number > before.number)) before = {number, row: existing};
  }
  document.querySelector("#exchanges tbody").insertBefore(row, before ? before.row : null);
  rows.set(summary.id, row);
  while (rows.size > listedExchangesLimit) removeRow(rows, Math.min(...rows.keys()));
}

function removeRow(rows, number) {
  rows.get(number).remove();
  rows.delete(number);
}

// Makes the table show what the relay listed: every stored exchange, plus those that
// arrived as events after the list was asked for (event count `asked`). A row the list
// lacks was dropped from the relay's history to make room, and its page is gone.
function syncRows(rows, endpointId, listed, asked) {
  for (const summary of listed) addExchangeRow(rows, endpointId, summary, 0);
  const numbers = new Set(listed.map((summary) => summary.id));
  for (const [number, row] of [...rows]) {
    if (!numbers.has(number) && row.arrival <= asked) removeRow(rows, number);
  }
}

function exchangeRow(endpointId, summary) {
  const page = summary.links && summary.links.page ? summary.links.page : exchangePageLink(endpointId, summary.id);
  const status = element("td", {class: `status ${statusClass(summary.status)}`}, String(summary.status));
  const path = element("td", {class: "path"}, element("a", {href: page}, target(summary.path, summary.query)));
  if (summary.error) path.append(element("div", {class: "error-note"}, summary.error));
  const marker = element("td", {class: "marker"});
  if (summary.replayOf !== null && summary.replayOf !== undefined) {
    marker.append(element("a", {href: exchangePageLink(endpointId, summary.replayOf)},
        `replay of #${summary.replayOf}`));
  }
  return element("tr", {"data-id": String(summary.id), "data-time": summary.time},
      element("td", {class: "number"}, element("a", {href: page}, `#${summary.id}`)),
      element("td", {class: "time", title: summary.time}, localTime(summary.time)),
      element("td", {class: "method"}, summary.method),
      path,
      status,
      element("td", {class: "duration"}, `${summary.durationMs} ms`),
      marker);
}

// --- the exchange page: GET /_relay/exchange/<id>/<n> ------------------------------------

async function showExchangePage() {
  const [, , , segment = "", number = ""] = location.pathname.split("/");
  let endpointId = segment;
  try {
    endpointId = decodeURIComponent(segment);
  } catch {
    // Bytes that are not UTF-8: the id is shown as its address holds it.
  }
  const endpointLink = byId("endpoint-link");
  endpointLink.href = endpointPageLink(endpointId);
  endpointLink.textContent = `endpoint ${endpointId}`;
  showText("exchange-title", `Exchange #${number}`);
  document.title = `#${number} · ${endpointId} · quorvane-relay`;
  if (!/^[0-9]+$/.test(number)) {
    showError("This address names no exchange: it ends in the exchange's number.");
    return;
  }
  let answer;
  try {
    answer = await getJson(`/_relay/api/${segment}/exchanges/${number}`);
  } catch (failure) {
    showError(`The exchange could not be loaded: ${failure.message}`);
    return;
  }
  if (answer.status === 404) {
    showError(`Exchange #${number} of endpoint ${endpointId} is not stored: it never was, ` +
        "or newer exchanges have taken its place.");
    return;
  }
  if (!answer.ok || !answer.data) {
    showError(`The exchange could not be loaded: ${errorText(answer.data, `status ${answer.status}`)}`);
    return;
  }
  showExchange(endpointId, answer.data);
}

function showExchange(endpointId, exchange) {
  const request = exchange.request;
  const shownTarget = target(request.path, request.query);
  showText("exchange-title", `#${exchange.id} ${request.method} ${shownTarget}`);
  document.title = `#${exchange.id} ${request.method} ${shownTarget} · quorvane-relay`;
  showSummary(endpointId, exchange);
  showRequest(exchange);
  showResponse(exchange);
  showCurl(exchange);
  setUpReplay(exchange);
  byId("exchange").hidden = false;
}

function showSummary(endpointId, exchange) {
  const items = [
    ["Time", element("span", {title: exchange.time}, localTime(exchange.time, true))],
    ["Duration", `${exchange.durationMs} ms`],
    ["Status", element("span", {class: `status ${statusClass(exchange.status)}`}, String(exchange.status))],
  ];
  if (exchange.error) items.push(["Error", element("span", {class: "bad"}, exchange.error)]);
  if (exchange.replayOf !== null && exchange.replayOf !== undefined) {
    items.push(["Replay of", element("a", {href: exchangePageLink(endpointId, exchange.replayOf)},
        `#${exchange.replayOf}`)]);
  }
  if (exchange.url) items.push(["URL", element("code", {}, exchange.url)]);
  // What the tunnel's messages could carry: without binary bodies and field lists the
  // local server got text bodies and one value per field name.
  const extensions = Array.isArray(exchange.extensions) ? exchange.extensions : [];
  items.push(["Tunnel extensions", extensions.length ? extensions.join(", ") : "none (the plain message format)"]);
  byId("summary").replaceChildren(...items.flatMap(([name, value]) => [
    element("dt", {}, name), element("dd", {}, value)]));
}

function showRequest(exchange) {
  const request = exchange.request;
  byId("request-line").replaceChildren(element("code", {}, `${request.method} ${target(request.path, request.query)}`));
  const parts = [headerTable(request.headers)];
  if (request.query) {
    parts.push(element("h4", {}, "Query"), pairTable(new URLSearchParams(request.query)));
  }
  byId("request-headers").replaceChildren(...parts);
  const view = bodyView(request.body, exchange.links.requestBody, headerValue(request.headers, "content-type"));
  // The plain message format carries text only: shown here is what the caller sent.
  const extensions = Array.isArray(exchange.extensions) ? exchange.extensions : [];
  if (request.body && request.body.encoding === "base64" && !extensions.includes("binary-bodies")) {
    view.append(element("p", {class: "notice"}, "The client took this body as text, without the binary-bodies " +
        "extension: its bytes that are not UTF-8 reached the local server as U+FFFD."));
  }
  byId("request-body").replaceChildren(view);
}

function showResponse(exchange) {
  const response = exchange.response;
  const section = byId("response");
  if (!response) {
    section.replaceChildren(element("p", {class: "notice error"}, "No response came: ",
        exchange.error || "the relay did not record why."));
    return;
  }
  section.replaceChildren(
      element("p", {class: "request-line"}, element("code", {class: statusClass(response.status)},
          `${response.status}`)),
      element("h3", {}, "Headers"), headerTable(response.headers),
      element("h3", {}, "Body"),
      bodyView(response.body, exchange.links.responseBody, headerValue(response.headers, "content-type")));
}

function headerValue(headers, lowerName) {
  const field = (headers || []).find(([name]) => name.toLowerCase() === lowerName);
  return field ? field[1] : null;
}

// A table of name/value pairs (decoded form fields, query parameters).
function pairTable(pairs) {
  return element("table", {class: "fields"}, element("tbody", {}, ...[...pairs].map(([name, value]) =>
      element("tr", {}, element("th", {}, name), element("td", {}, value)))));
}

function headerTable(headers) {
  if (!headers || headers.length === 0) return element("p", {class: "note"}, "(none)");
  return pairTable(headers);
}

// --- bodies -----------------------------------------------------------------------------

// A body as the API gives it: JSON indented, a form decoded into a table, bytes that
// are not UTF-8 as size and a hex preview, anything else as text; with notes when the
// page holds less than the whole body, and a link that downloads all of it.
function bodyView(body, downloadLink, headerContentType) {
  const view = element("div", {class: "body"});
  if (!body || body.size === 0) {
    view.append(element("p", {class: "note"}, "(empty)"));
    return view;
  }
  const contentType = body.contentType || headerContentType || "";
  const facts = [byteCount(body.size)];
  if (contentType) facts.push(contentType);
  const meta = element("p", {class: "body-meta"}, facts.join(" · "), " · ",
      element("a", {href: downloadLink, download: ""}, "download"));
  view.append(meta);

  if (body.dataBytes < body.size) {
    const whole = body.stored < body.size ? "Download what the relay stored" : "Download the whole body";
    view.append(element("p", {class: "notice"}, `Truncated: ${body.dataBytes} of ${body.size} bytes shown. `,
        element("a", {href: downloadLink, download: ""}, whole), "."));
  }
  if (body.stored < body.size) {
    view.append(element("p", {class: "notice"}, `The relay stored only ${body.stored} of ${body.size} bytes ` +
        "(its store limit): the download is incomplete, and a replay needs a new body."));
  }

  if (body.encoding === "base64") {
    view.append(element("p", {class: "note"}, `Binary (not valid UTF-8): the first ` +
        `${Math.min(hexPreviewBytes, body.dataBytes)} bytes in hex.`));
    view.append(element("pre", {class: "hex"}, hexPreview(body.data)));
    return view;
  }
  const text = body.data;
  if (isJsonType(contentType) || (!contentType && /^\s*[[{]/.test(text))) {
    const indented = indentJson(text);
    if (indented !== null) {
      view.append(element("pre", {class: "text json"}, indented));
      return view;
    }
  }
  if (/^application\/x-www-form-urlencoded\b/i.test(contentType)) {
    view.append(pairTable(new URLSearchParams(text)));
    view.append(element("details", {}, element("summary", {}, "as sent"), element("pre", {class: "text"}, text)));
    return view;
  }
  view.append(element("pre", {class: "text"}, text));
  return view;
}

function isJsonType(contentType) {
  return /^(application|text)\/([a-z0-9.+-]*\+)?json\b/i.test(contentType);
}

// Valid JSON indented by two spaces, or null. The tokens stay exactly as sent (a number
// too long for a double keeps every digit), and only whitespace between them changes.
function indentJson(text) {
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  const limit = text.length * 4 + 65536;  // deep nesting would indent without end
  let out = "";
  let depth = 0;
  let inString = false;
  let escaped = false;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') {
      inString = true;
      out += c;
    } else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      let next = i + 1;
      while (next < text.length && " \t\r\n".includes(text[next])) next++;
      if (text[next] === close) {
        out += c + close;
        i = next;
      } else {
        depth++;
        out += c + newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += newline() + c;
    } else if (c === ",") {
      out += "," + newline();
    } else if (c === ":") {
      out += ": ";
    } else if (!" \t\r\n".includes(c)) {
      out += c;
    }
    if (out.length > limit) return text;
  }
  return out;
}

// "00000000  48 65 6c 6c 6f ...  |Hello...|" lines for the first bytes of base64 data.
function hexPreview(base64) {
  let bytes;
  try {
    bytes = atob(base64.slice(0, Math.ceil(hexPreviewBytes / 3) * 4));
  } catch {
    return "(the body's data is not valid base64)";
  }
  const lines = [];
  for (let offset = 0; offset < Math.min(bytes.length, hexPreviewBytes); offset += 16) {
    const chunk = bytes.slice(offset, offset + 16);
    const hex = [...chunk].map((c) => c.charCodeAt(0).toString(16).padStart(2, "0")).join(" ");
    const ascii = [...chunk].map((c) => (c >= " " && c <= "~" ? c : ".")).join("");
    lines.push(`${offset.toString(16).padStart(8, "0")}  ${hex.padEnd(47)}  |${ascii}|`);
  }
  return lines.join("\n");
}

// --- copy as curl -----------------------------------------------------------------------

function showCurl(exchange) {
  const command = exchange.curl || "";
  showText("curl", command);
  // A body curl can't take on its command line is read from a file: the download of it.
  // The API names that file; the command itself is never parsed for it.
  const file = exchange.curlBodyFile;
  const bodyLink = byId("curl-body");
  if (file) {
    bodyLink.href = exchange.links.requestBody;
    bodyLink.setAttribute("download", file);
    bodyLink.textContent = `download ${file}, the body it sends (curl reads it from that file)`;
    bodyLink.hidden = false;
  }
  byId("copy-curl").addEventListener("click", async () => {
    const fallback = byId("curl-fallback");
    try {
      await navigator.clipboard.writeText(command);
      showText("copy-state", "Copied.");
      fallback.hidden = true;
    } catch {
      // No clipboard (a page not served over https or from localhost, or no permission):
      // the command stands selected in a text box for the user's own copy.
      fallback.value = command;
      fallback.hidden = false;
      fallback.focus();
      fallback.select();
      showText("copy-state", "The browser did not allow copying: the command is selected below, copy it with Ctrl-C.");
    }
  });
}

// --- replay -----------------------------------------------------------------------------

function setUpReplay(exchange) {
  const request = exchange.request;
  const method = byId("replay-method");
  const path = byId("replay-path");
  const headers = byId("replay-headers");
  const body = byId("replay-body");
  const keepBody = byId("replay-keep-body");

  method.value = request.method;
  path.value = target(request.path, request.query);
  // Content-Length follows the body that goes out, whatever the list says.
  headers.value = request.headers.filter(([name]) => name.toLowerCase() !== "content-length")
      .map(([name, value]) => `${name}: ${value}`).join("\n");
  const storedBody = request.body;
  const wholeText = storedBody.encoding === "utf8" && storedBody.dataBytes === storedBody.size;
  if (wholeText) {
    body.value = storedBody.data;
  } else {
    body.placeholder = `The stored body (${byteCount(storedBody.size)}) is not shown here: ` +
        "type a new one and untick the box above to send it instead.";
  }
  // What the fields hold before any edit (text boxes turn CR LF into LF): a field left
  // as it was is not sent, and the relay uses the stored value, bytes exact.
  const initial = {method: method.value, path: path.value, headers: headers.value, body: body.value};
  body.addEventListener("input", () => {
    keepBody.checked = false;
  });

  byId("replay").addEventListener("click", () => replay(exchange, {}));
  byId("replay-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const changes = {};
    if (method.value.trim() !== initial.method) changes.method = method.value.trim();
    if (path.value !== initial.path) changes.path = path.value;
    if (headers.value !== initial.headers) {
      const parsed = parseHeaderLines(headers.value);
      if (typeof parsed === "string") {
        showReplayResult("error", [parsed]);
        return;
      }
      changes.headers = parsed;
    }
    if (!keepBody.checked) changes.body = body.value;
    replay(exchange, changes);
  });
}

// "Name: value" lines as [name, value] pairs, or a message naming the first bad line.
function parseHeaderLines(text) {
  const headers = [];
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, "");
    if (line.trim() === "") continue;
    const colon = line.indexOf(":");
    if (colon <= 0) return `Header line ${i + 1} is not "Name: value": ${line}`;
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  return headers;
}

function showReplayResult(kind, parts) {
  const result = byId("replay-result");
  result.className = `notice ${kind}`;
  result.replaceChildren(...parts);
  result.hidden = false;
}

async function replay(exchange, changes) {
  const buttons = document.querySelectorAll("#replay, #replay-form button");
  buttons.forEach((button) => { button.disabled = true; });
  showReplayResult("pending", ["Replaying…"]);
  try {
    const answer = await fetch(exchange.links.replay, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(changes),
      cache: "no-store",
      credentials: "omit",
    });
    let data = null;
    try {
      data = await answer.json();
    } catch {
      data = null;
    }
    if (answer.ok && data) {
      const parts = [`Replayed as `, element("a", {href: data.links.page, id: "replay-link"}, `#${data.id}`),
        `: ${data.status} in ${data.durationMs} ms.`];
      if (data.error) parts.push(` ${data.error}`);
      showReplayResult(data.status < 500 ? "ok" : "error", parts);
    } else {
      showReplayResult("error", [replayRefusal(answer.status, errorText(data, `status ${answer.status}`))]);
    }
  } catch (failure) {
    showReplayResult("error", [`The relay could not be reached: ${failure.message}`]);
  } finally {
    buttons.forEach((button) => { button.disabled = false; });
  }
}

function replayRefusal(status, why) {
  const reason = why.replace(/\.$/, "");
  switch (status) {
    case 503: return `Not replayed: ${reason}. Connect a client for the endpoint and try again.`;
    case 409: return `Not replayed: ${reason}. Replay with changes and give the body to send.`;
    case 400: return `The relay did not take the changes: ${reason}.`;
    case 403: return `The relay refused the replay: ${reason}.`;
    case 404: return `Not replayed: ${reason}.`;
    default: return `The replay failed (status ${status}): ${reason}.`;
  }
}

// --- start ------------------------------------------------------------------------------

if (document.body.dataset.page === "endpoint") showEndpointPage();
if (document.body.dataset.page === "exchange") showExchangePage();
