// The page's look in the light and the dark scheme: colours, the phone row's grid, the activity
// box. Screenshots go to $PAGE_SHOTS (when set) for a person to look at.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, it } from "node:test";
import {
  answer,
  emit,
  pageSession,
  phone,
  snapshot,
  updateStatus,
} from "./harness.mjs";

const shots = process.env.PAGE_SHOTS;

const session = pageSession({
  setup: async () => {
    if (shots) await mkdir(shots, { recursive: true });
  },
});

const threePhones = snapshot({
  obs: { state: "connected", version: "30.2.3", message: null, auto: false },
  phones: [
    phone({ phone: 1, obs: { state: "in_obs", message: null } }),
    phone({ phone: 2, serial: "00008110-001A", model: "iPhone", kind: "iphone", battery: null, url: "http://127.0.0.1:8575/" }),
    phone({ phone: 0, serial: "HT7A1B", model: null, battery: null, url: null, state: "unauthorized", message: "Allow USB debugging on the phone." }),
  ],
  activity: ["12:00:03 Linked phone 2", "12:00:02 Linked phone 1", "12:00:01 Started"],
});

async function pageIn(scheme) {
  const page = await session.ready({ scheme });
  await answer(page, "autostart_enabled", true);
  return page;
}

async function shoot(page, name, fullPage = false) {
  if (shots) await page.screenshot({ path: path.join(shots, name + ".png"), fullPage });
}

const style = (page, selector, props) =>
  page.evaluate(
    (sel, names) => {
      const cs = getComputedStyle(document.querySelector(sel));
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    },
    selector,
    props,
  );

// Light and dark values of the colour table, as the browser reports them.
const SCHEMES = {
  light: { bg: "rgb(246, 249, 247)", card: "rgb(255, 255, 255)", ink: "rgb(12, 26, 20)", okB: "rgb(217, 242, 227)", waitB: "rgb(255, 241, 194)", line: "rgb(219, 229, 223)" },
  dark: { bg: "rgb(11, 22, 18)", card: "rgb(18, 33, 27)", ink: "rgb(232, 242, 236)", okB: "rgb(18, 61, 39)", waitB: "rgb(61, 51, 17)", line: "rgb(34, 55, 45)" },
};

for (const [scheme, c] of Object.entries(SCHEMES)) {
  describe(`${scheme} scheme`, () => {
    it("takes its column of colours; header, buttons and number boxes keep theirs", async () => {
      const page = await pageIn(scheme);
      await emit(page, "state", threePhones);
      await emit(page, "update", updateStatus({ state: "downloading", version: "0.2.0", percent: 40 }));
      await shoot(page, `${scheme}-phones-update`);
      assert.deepEqual(await style(page, "body", ["background-color", "color"]), { "background-color": c.bg, color: c.ink });
      assert.equal((await style(page, ".phone", ["background-color"]))["background-color"], c.card);
      assert.equal((await style(page, "#update", ["background-color"]))["background-color"], c.okB);
      assert.equal((await style(page, "#phones .num.none", ["background-color"]))["background-color"], c.line);
      assert.deepEqual(await style(page, "header", ["background-color", "color"]), { "background-color": "rgb(31, 71, 60)", color: "rgb(255, 255, 255)" });
      assert.deepEqual(await style(page, "#phones .num:not(.none)", ["background-color", "color"]), {
        "background-color": "rgb(31, 71, 60)",
        color: "rgb(242, 194, 48)",
      });
      assert.equal((await style(page, "#phones .add, #phones .inobs .link", ["color"])).color, "rgb(31, 138, 76)");
      const logo = await page.$eval("header img", (img) => [img.complete, img.naturalWidth, img.width, img.height]);
      assert.deepEqual(logo, [true, 331, 36, 36]);
    });

    it("the banners of the older helper and of adb, and the plug-in box", async () => {
      const page = await pageIn(scheme);
      await emit(page, "state", snapshot({ legacy_autostart: true, adb_state: "failed", adb_error: "timed out", iphone_state: "missing", obs: { state: "off", version: null, message: null, auto: true } }));
      await shoot(page, `${scheme}-banners`);
      assert.equal((await style(page, "#legacy", ["background-color"]))["background-color"], c.waitB);
      assert.equal((await style(page, "#obsAutoRow", ["display"])).display, "none", "hidden wins over the row's display");
    });
  });
}

describe("layout", () => {
  it("a long name is cut on one line and the pill keeps its place at the right", async () => {
    const page = await pageIn("light");
    const long = "Extraordinarily Long Phone Model Name Pro Max Ultra 5G Edition";
    await emit(page, "state", snapshot({ phones: [phone({ model: long }), phone({ phone: 2, model: "A" })] }));
    await shoot(page, "long-name");
    const m = await page.evaluate(() =>
      [...document.querySelectorAll("#phones .phone")].map((row) => {
        const name = row.querySelector(".name");
        const pill = row.children[2].getBoundingClientRect();
        const box = row.getBoundingClientRect();
        return {
          cut: name.scrollWidth > name.clientWidth,
          lineHeight: name.getBoundingClientRect().height,
          ellipsis: getComputedStyle(name).textOverflow,
          gapRight: Math.round(box.right - pill.right),
          pillWidth: Math.round(pill.width),
        };
      }),
    );
    assert.equal(m[0].cut, true);
    assert.equal(m[0].ellipsis, "ellipsis");
    assert.ok(m[0].lineHeight < 30, "one line");
    assert.equal(m[1].cut, false);
    assert.deepEqual([m[0].gapRight, m[0].pillWidth], [m[1].gapRight, m[1].pillWidth]);
  });

  it("the phone row's grid and the number box", async () => {
    const page = await pageIn("light");
    await emit(page, "state", threePhones);
    const grid = await style(page, "#phones .phone", ["grid-template-columns", "column-gap"]);
    assert.match(grid["grid-template-columns"], /^40px \d+(\.\d+)?px \d+(\.\d+)?px$/);
    assert.equal(grid["column-gap"], "10px");
    const num = await page.$eval("#phones .num", (el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height]);
    assert.deepEqual(num, [40, 40]);
  });

  it("a long activity list scrolls within a box of at most 180 px", async () => {
    const page = await pageIn("light");
    const activity = Array.from({ length: 40 }, (_, i) => `12:00:${String(59 - i).padStart(2, "0")} Line ${40 - i}`);
    await emit(page, "state", snapshot({ activity }));
    await page.click("main > details:last-of-type summary");
    const box = await page.$eval("#activity", (el) => ({ h: el.clientHeight, sh: el.scrollHeight, o: getComputedStyle(el).overflowY }));
    assert.ok(box.h <= 180 && box.h > 100, JSON.stringify(box));
    assert.ok(box.sh > box.h);
    assert.equal(box.o, "auto");
    await shoot(page, "activity", true);
  });
});

describe("wording per system", () => {
  for (const system of ["windows", "linux"]) {
    it(`${system}: the adb banner and the plug-in box fit the narrowest window`, async () => {
      const page = await session.ready({ width: 380, height: 900 });
      const states = {
        adb: snapshot({ system, adb_state: "failed", adb_error: "timed out", iphone_state: "missing" }),
        "plug-in": snapshot({ system, iphone_state: "missing" }),
      };
      for (const [name, s] of Object.entries(states)) {
        await emit(page, "state", s);
        await shoot(page, `${system}-${name}`, true);
        const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(scroll <= client, `${name}: ${scroll} px wide in a ${client} px window`);
      }
    });
  }
});
