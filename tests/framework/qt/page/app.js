"use strict";
// Test page: the C++ side calls runChecks() once the page is up and reads testResult.
window.appRan = true;
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  violations.push(e.violatedDirective + " " + e.blockedURI);
});

// Scripts the page tries to add: inline text and another origin. The policy refuses both.
const inline = document.createElement("script");
inline.textContent = "window.inlineRan = true;";
document.head.appendChild(inline);
const remote = document.createElement("script");
remote.src = "http://127.0.0.1:9/remote.js";
remote.onload = () => { window.remoteRan = true; };
document.head.appendChild(remote);

const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));

// XMLHttpRequest: the engine's fetch() does not take custom schemes.
function get(path) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("GET", path);
    x.responseType = "arraybuffer";
    x.onload = () => resolve({ status: x.status, body: x.response });
    x.onerror = () => resolve({ status: "failed" });
    x.send();
  });
}

async function fileBase64(path) {
  const bytes = new Uint8Array((await get(path)).body);
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

async function checks() {
  const q = window.__QUENLIX__;
  const r = {};
  r.echo = await settle(q.invoke("echo", { phone: 3, list: [1, "a"] }));
  r.noArgs = await settle(q.invoke("echo"));
  r.rejected = await settle(q.invoke("fail", {}));
  r.unknown = await settle(q.invoke("no_such_command", {}));
  r.clipboardRead = await settle(q.invoke("plugin:clipboard-manager|read_text", {}));
  r.bigint = await settle(q.invoke("echo", { n: 10n }));
  r.notObject = await settle(q.invoke("echo", "text"));
  r.notOffered = await settle(q.invoke("plugin:menu|new", {}));
  r.version = await settle(q.invoke("plugin:app|version", {}));

  const ticks = [];
  let finished;
  const done = new Promise((resolve) => { finished = resolve; });
  const stopTicks = await q.listen("tick", (e) => ticks.push(e.payload));
  const stopDone = await q.listen("ticks-done", () => finished());
  await q.invoke("start_ticks", { count: 200 });
  await done;
  stopTicks();
  stopDone();
  await q.invoke("emit_tick", { value: -1 });
  await q.invoke("echo", {});
  r.ticks = ticks;

  r.serial = await Promise.all([1, 2, 3, 4, 5].map((i) => q.invoke("slow", { i })));

  r.files = {};
  for (const p of ["/index.html", "/app.js", "/style.css"]) r.files[p] = await fileBase64(p);
  r.missing = (await get("/nothing.txt")).status;

  const dot = document.getElementById("dot");
  r.dataImageWidth = dot.complete ? dot.naturalWidth : -1;
  r.firstHeadChild = document.head.firstElementChild.outerHTML;
  r.appRan = window.appRan === true;
  r.inlineRan = window.inlineRan === true;
  r.attributeRan = window.attributeRan === true;
  r.remoteRan = window.remoteRan === true;
  r.violations = violations;
  r.globals = Object.keys(window).filter((k) => /webchannel/i.test(k));
  return r;
}

window.runChecks = () => {
  checks().then(
    (r) => { window.testResult = JSON.stringify(r); },
    (e) => { window.testResult = JSON.stringify({ error: String(e) }); });
};
window.testReady = true;
