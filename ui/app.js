"use strict";
// Draws the window from the application's latest status and turns clicks into commands. Runs
// once at load; everything shown comes from an event or a command's reply.
{
  const shell = window.__QUENLIX__;
  const invoke = shell.invoke.bind(shell);
  const listen = shell.listen.bind(shell);
  const $ = (id) => document.getElementById(id);

  // Phone state -> pill class and text.
  const PILL = {
    linked: ["ok", "Linked"],
    unauthorized: ["wait", "Allow on phone"],
    offline: ["wait", "Connecting"],
    nopermissions: ["bad", "No access"],
    full: ["bad", "No free link"],
    error: ["bad", "Port busy"],
    other: ["wait", "Not ready"],
  };

  // OBS state -> pill class, pill text, card text (markup).
  const OBS = {
    connected: ["ok", "Connected", ""],
    closed: ["off", "Not open", "Open OBS. Phones go into it as soon as it is open."],
    off_open: [
      "wait",
      "Connection off",
      "In OBS, choose <b>Tools › WebSocket Server Settings</b>, tick <b>Enable WebSocket server</b> and press <b>OK</b>. Nothing to copy: this app reads the password itself.",
    ],
    off: [
      "wait",
      "Connection off",
      "OBS's connection (WebSocket server) is off. Turn it on here; it works from the next time OBS opens.",
    ],
    noplugin: [
      "wait",
      "Open OBS once",
      "Open OBS once (version 30 or newer) so it sets itself up, then come back here.",
    ],
    notfound: ["off", "Not installed", "OBS is not on this computer. Get it free from obsproject.com."],
    badpassword: [
      "bad",
      "Password refused",
      "OBS refused the password in its own settings. In OBS, open <b>Tools › WebSocket Server Settings</b> and press <b>OK</b> once.",
    ],
    error: ["bad", "Problem", ""],
  };

  // Only the tables' own rows count: a state word such as "constructor" takes the fallback row.
  const pick = (table, key, fallback) => (Object.hasOwn(table, key) ? table[key] : table[fallback]);

  // What the user installs differs by system: the iPhone line (markup) and the adb banner's hint
  // line (plain text). A system word other than these takes the Windows wording.
  const SYSTEM = {
    windows: {
      iphone: "iPhone: install <b>Apple Devices</b> from the Microsoft Store first, so Windows can talk to it.",
      adbHint: "",
    },
    // Debian's usbmuxd runs only while an iPhone is plugged in, so with none there the line
    // shows even when it is installed: it says so.
    linux: {
      iphone:
        "iPhone: install <b>usbmuxd</b> first (on Debian or Ubuntu: <b>sudo apt install usbmuxd</b>), so Linux can talk to it. It starts by itself when an iPhone is plugged in.",
      adbHint: "Or install adb from your system's packages (on Debian or Ubuntu: sudo apt install adb).",
    },
  };

  const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  const esc = (v) => (v === null || v === undefined ? "" : String(v)).replace(/[&<>"']/g, (c) => ESC[c]);
  const present = (v) => v !== null && v !== undefined && v !== "";
  const text = (v) => (v === null || v === undefined ? "" : String(v));
  const list = (v) => (Array.isArray(v) ? v : []);

  let last = null;

  function statusLine(s) {
    if (s.legacy_running) return "The old Quenlix USB helper is running";
    const n = list(s.phones).filter((p) => p.state === "linked").length;
    if (n === 0 && s.adb_state !== "ready" && s.iphone_state !== "ready") return "Needs adb to talk to the phone";
    if (n === 0) return "Waiting for a phone on the cable";
    if (n === 1) return "1 phone linked";
    return n + " phones linked";
  }

  function phoneObs(p, s) {
    if (p.state !== "linked" || !s.obs || s.obs.state !== "connected") return "";
    const o = p.obs;
    if (o && o.state === "in_obs") {
      return (
        '<div class="inobs"><span class="pill ok">In OBS</span><span>scene Quenlix Phone ' +
        p.phone +
        '</span><button type="button" class="link" data-add="' +
        p.phone +
        '">Check again</button></div>'
      );
    }
    if (o && o.state === "error") {
      return (
        '<div class="msg">' +
        esc(o.message) +
        '</div><button type="button" class="add" data-add="' +
        p.phone +
        '">Try again</button>'
      );
    }
    if (s.obs.auto === true) return '<div class="inobs">Adding to OBS…</div>';
    return '<button type="button" class="add" data-add="' + p.phone + '">Add to OBS</button>';
  }

  function phoneRow(p, s) {
    const pill = pick(PILL, p.state, "other");
    let name;
    if (present(p.model)) name = text(p.model);
    else if (p.kind === "iphone") name = "iPhone";
    else if (p.state === "linked") name = "Android phone";
    else name = text(p.serial);
    const serial = text(p.serial);
    const meta = ["USB cable", p.battery === null || p.battery === undefined ? "" : p.battery + "%", name === serial ? "" : serial]
      .filter((item) => item !== "")
      .join(" · ");

    const num = p.phone === 0 ? '<div class="num none">–</div>' : '<div class="num">' + p.phone + "</div>";
    let body = '<div><b class="name">' + esc(name) + '</b><div class="meta">' + esc(meta) + "</div>";
    if (present(p.url)) {
      body +=
        '<div class="url"><code>' +
        esc(p.url) +
        '</code><button type="button" class="copy" data-copy="' +
        esc(p.url) +
        '">Copy</button></div>';
    }
    if (present(p.message)) body += '<div class="msg">' + esc(p.message) + "</div>";
    body += phoneObs(p, s) + "</div>";
    return '<div class="phone">' + num + body + '<span class="pill ' + pill[0] + '">' + pill[1] + "</span></div>";
  }

  function phonesMarkup(s) {
    const phones = list(s.phones);
    if (s.legacy_running || (s.adb_state !== "ready" && phones.length === 0)) {
      return '<div class="empty"><p>Phones show here once the link is running.</p></div>';
    }
    if (phones.length === 0) {
      return (
        '<div class="empty">' +
        "<p><b>Plug a phone in</b> with a data USB cable.</p>" +
        "<p>On the phone: Quenlix Studio › Webcam for OBS › Cable · fastest.</p>" +
        "<p>First time only: turn on USB debugging in Developer options (tap Build number 7 times to show them).</p>" +
        '<p><b>iPhone:</b> Quenlix Studio › Webcam for OBS › Start webcam. If it asks "Trust This Computer?", tap Trust.</p>' +
        (s.iphone_state !== "ready" ? "<p>" + pick(SYSTEM, s.system, "windows").iphone + "</p>" : "") +
        "</div>"
      );
    }
    return phones.map((p) => phoneRow(p, s)).join("");
  }

  function renderObs(s) {
    const o = s.obs;
    if (!o) {
      $("obs").hidden = true;
      return;
    }
    $("obs").hidden = false;
    const row = pick(OBS, o.state, "error");
    const pill = $("obsPill");
    pill.className = "pill " + row[0];
    pill.textContent = o.state === "connected" && present(o.version) ? "OBS " + o.version : row[1];
    let markup = row[2];
    if (o.state === "connected") {
      markup =
        o.auto === true
          ? "Each phone on the cable gets its own scene, <b>Quenlix Phone N</b>, with its camera and sound."
          : "Press <b>Add to OBS</b> on a phone to give it its own scene.";
    } else if (o.state === "error") {
      markup = present(o.message) ? esc(o.message) : "Something went wrong talking to OBS.";
    }
    $("obsText").innerHTML = markup;
    $("obsOn").hidden = o.state !== "off";
    $("obsAutoRow").hidden = o.state !== "connected";
    $("obsAuto").checked = o.auto === true;
  }

  function render(s) {
    last = s;
    $("status").textContent = statusLine(s);

    $("trayWord").textContent = "tray";
    $("foot").textContent = "Closing this window keeps the link running in the tray.";

    $("legacy").hidden = !(s.legacy_running || s.legacy_autostart);
    $("legacyText").textContent = s.legacy_running
      ? "The old Quenlix USB helper is running, so this app is waiting. This app does the same job: replace it to stop the helper and remove it from start at login."
      : "The old Quenlix USB helper still starts at login. This app does the same job: replace it to remove the old one.";

    const adbShown = !s.legacy_running && s.adb_state !== "ready";
    $("adb").hidden = !adbShown;
    if (adbShown) {
      const button = $("download");
      if (s.adb_state === "downloading") {
        $("adbText").textContent = "Downloading adb from Google…";
        button.textContent = "Downloading…";
        button.disabled = true;
      } else if (s.adb_state === "failed") {
        $("adbText").textContent =
          "The download did not work: " + (present(s.adb_error) ? text(s.adb_error) : "unknown error");
        button.textContent = "Try again";
        button.disabled = false;
      } else {
        $("adbText").textContent =
          "Android phones need adb, the small Android tool that talks to the phone over the cable. It comes from Google (about 7 MB). iPhones need nothing extra.";
        button.textContent = "Download adb";
        button.disabled = false;
      }
      $("adbHint").textContent = pick(SYSTEM, s.system, "windows").adbHint;
    }

    $("phones").innerHTML = phonesMarkup(s);

    renderObs(s);

    const obsConnected = !!s.obs && s.obs.state === "connected";
    if (!render.helped && !obsConnected && list(s.phones).some((p) => p.state === "linked")) {
      $("obsHelp").open = true;
      render.helped = true;
    }

    const lines = list(s.activity);
    $("activity").innerHTML = lines.length
      ? lines.map((line) => "<li>" + esc(line) + "</li>").join("")
      : "<li>Nothing yet.</li>";
  }
  render.helped = false;

  function renderUpdate(u) {
    $("version").textContent = "Version " + text(u.current);
    const state = u.state;
    $("update").hidden = !["downloading", "ready", "installing", "error"].includes(state);
    $("updateGo").hidden = state !== "ready";
    let markup = "";
    if (state === "downloading") {
      markup = "Downloading version " + esc(u.version) + "…";
      if (u.percent !== null && u.percent !== undefined) markup += " " + u.percent + "%";
    } else if (state === "ready") {
      markup =
        "<b>Version " + esc(u.version) + " is ready.</b> Restarting takes a few seconds; phones come back by themselves.";
    } else if (state === "installing") {
      markup = "Installing…";
    } else if (state === "error") {
      markup = "The update did not work: " + (present(u.error) ? esc(u.error) : "no connection");
    }
    $("updateText").innerHTML = markup;
    const check = $("updateCheck");
    check.disabled = state === "checking" || state === "downloading" || state === "installing";
    check.textContent =
      state === "checking" ? "Checking…" : state === "latest" ? "Up to date · check again" : "Check for updates";
  }

  const ignore = () => {};

  // One listener for every row: an add request wins over copy text.
  $("phones").addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const add = target.closest("[data-add]");
    if (add) {
      add.disabled = true;
      add.textContent = "Adding…";
      invoke("obs_add", { phone: Number(add.dataset.add) }).catch(ignore);
      return;
    }
    const copy = target.closest("[data-copy]");
    if (!copy) return;
    invoke("copy_text", { text: copy.dataset.copy }).then(
      () => {
        copy.textContent = "Copied";
        setTimeout(() => {
          copy.textContent = "Copy";
        }, 1500);
      },
      () => {
        copy.textContent = "Copy failed";
      },
    );
  });

  $("download").addEventListener("click", () => {
    $("download").disabled = true;
    invoke("download_adb").catch(ignore);
  });

  $("replace").addEventListener("click", () => {
    const button = $("replace");
    const err = $("legacyErr");
    button.disabled = true;
    err.hidden = true;
    invoke("replace_legacy").then(
      () => {
        button.disabled = false;
      },
      (why) => {
        err.textContent = text(why);
        err.hidden = false;
        button.disabled = false;
      },
    );
  });

  $("obsOn").addEventListener("click", () => {
    const err = $("obsErr");
    err.hidden = true;
    invoke("obs_turn_on").catch((why) => {
      err.textContent = text(why);
      err.hidden = false;
    });
  });

  $("obsAuto").addEventListener("change", () => {
    invoke("set_obs_auto", { on: $("obsAuto").checked }).catch(ignore);
  });

  $("reveal").addEventListener("click", () => {
    invoke("reveal_log").catch(ignore);
  });

  $("autostart").addEventListener("change", () => {
    const box = $("autostart");
    const on = box.checked;
    invoke("set_autostart", { on }).then(
      (value) => {
        box.checked = value === true;
      },
      () => {
        box.checked = !on;
      },
    );
  });

  $("updateCheck").addEventListener("click", () => {
    invoke("update_check").catch(ignore);
  });

  $("updateGo").addEventListener("click", () => {
    const button = $("updateGo");
    button.disabled = true;
    invoke("update_install").catch(() => {
      button.disabled = false;
    });
  });

  // Subscribe before asking, so no change between the reply and the subscription is lost. A
  // "state" event may still overtake the snapshot reply: then the reply is older and not drawn.
  (async () => {
    await listen("update", (event) => renderUpdate(event.payload)).catch(ignore);
    invoke("update_status").then(renderUpdate, ignore);
    await listen("state", (event) => render(event.payload)).catch(ignore);
    invoke("snapshot").then((s) => {
      if (last === null) render(s);
    }, ignore);
    invoke("autostart_enabled").then((on) => {
      $("autostart").checked = on === true;
    }, ignore);
  })();
}
