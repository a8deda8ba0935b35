// How the page looks: colour schemes (also changing live), reduced motion, the busy bar,
// the system language, and the screenshots in docs/screenshots (TALVORAN_SCREENSHOTS=1).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { SHOTS_DIR, attr, launch, openPage, preview, shown, startServer } from "./support.mjs";

const LIGHT = { bg: "rgb(255, 255, 255)", text: "rgb(17, 17, 17)", scheme: "light" };
const DARK = { bg: "rgb(15, 19, 23)", text: "rgb(232, 237, 242)", scheme: "dark" };
// Headless Chromium draws at 60 Hz.
const FRAME_MS = 1000 / 60;

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const colours = (page) =>
  page.evaluate(() => {
    const s = getComputedStyle(document.body);
    return { bg: s.backgroundColor, text: s.color, scheme: getComputedStyle(document.documentElement).colorScheme };
  });

test("colour scheme: the system's, unless data-scheme says dark or light; followed live", async () => {
  const page = await openPage(browser, { colorScheme: "light" });
  const cases = [
    ["light", "", LIGHT],
    ["light", "scheme=dark", DARK],
    ["light", "scheme=light", LIGHT],
    ["light", "scheme=blue", LIGHT],
    ["dark", "", DARK],
    ["dark", "scheme=light", LIGHT],
    ["dark", "scheme=dark", DARK],
    ["dark", "scheme=blue", DARK],
  ];
  for (const [system, query, want] of cases) {
    await page.emulateMedia({ colorScheme: system });
    await preview(page, server, query);
    assert.deepEqual(await colours(page), want, `${system} ${query}`);
  }
  await preview(page, server, "");
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(await colours(page), LIGHT);
  await page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(await colours(page), DARK, "follows the system while it runs");
  await page.evaluate(() => (document.documentElement.dataset.scheme = "light"));
  assert.deepEqual(await colours(page), LIGHT);
  await page.assertClean();
  await page.context().close();
});

test("busy: the fill spans the track faded, the splash bar shows; the disabled Install is half opaque", async () => {
  const page = await openPage(browser);
  await preview(page, server, "view=install");
  const busy = await page.evaluate(() => {
    const fill = document.getElementById("fill");
    fill.style.width = "12.0%";
    return new Promise((resolve) =>
      setTimeout(() => resolve({
        fill: fill.getBoundingClientRect().width,
        track: document.querySelector(".progress").getBoundingClientRect().width,
        opacity: getComputedStyle(fill).opacity,
        sheen: getComputedStyle(fill, "::after").animationName,
        bar: getComputedStyle(document.querySelector(".app-splash-bar")).visibility,
        stripe: getComputedStyle(document.querySelector(".app-splash-bar"), "::before").animationName,
      }), 500),
    );
  });
  assert.deepEqual(busy, { fill: busy.track, track: busy.track, opacity: "0.35", sheen: "shine", bar: "visible", stripe: "splash-slide" });
  await preview(page, server, "view=progress");
  assert.equal(await shown(page, ".app-splash-bar"), false);
  await preview(page, server, "");
  await page.evaluate(() => (document.getElementById("install").disabled = true));
  await page.waitForTimeout(200);
  assert.equal(await page.locator("#install").evaluate((el) => getComputedStyle(el).opacity), "0.5");
  await page.assertClean();
  await page.context().close();
});

test("long texts wrap: option rows grow, leads stop at 340 px", async () => {
  const page = await openPage(browser);
  await preview(page, server, "lang=de");
  await page.evaluate(() => {
    document.querySelector("[data-t=autostart]").textContent = "Talvoran ".repeat(20);
    document.querySelector(".view--welcome .lead").textContent = "Chats ".repeat(40);
  });
  const box = await page.evaluate(() => ({
    row: document.querySelectorAll(".option")[1].offsetHeight,
    lead: document.querySelector(".view--welcome .lead").offsetWidth,
  }));
  assert.ok(box.row > 56, `row ${box.row}`);
  assert.equal(box.lead, 340);
  await page.context().close();
});

test("reduced motion: drawn complete at once, no section motion, no slide rotation", async () => {
  const page = await openPage(browser, { reducedMotion: "reduce", clock: true });
  await preview(page, server, "view=progress");
  const splash = await page.evaluate(() => {
    const style = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    return {
      line: [style(".app-splash line").animationName, style(".app-splash line").strokeDashoffset],
      dot: [style(".app-splash circle").animationName, style(".app-splash circle").transform],
      word: [style(".app-splash-word").animationName, style(".app-splash-word").opacity],
      bar: [style(".app-splash-bar").animationName, style(".app-splash-bar").opacity],
      stripe: [style(".app-splash-bar", "::before").animationName, style(".app-splash-bar", "::before").transform],
      section: style(".view--progress").animationName,
      sheen: style("#fill", "::after").animationName,
      slide: style(".slide").transitionDuration,
    };
  });
  assert.deepEqual(splash, {
    line: ["none", "0px"],
    dot: ["none", "none"],
    word: ["none", "1"],
    bar: ["none", "1"],
    stripe: ["none", "none"],
    section: "none",
    sheen: "none",
    slide: "0s",
  });
  await page.clock.runFor(8000);
  assert.equal(await page.locator("#slides .slide.is-on").count(), 1);
  assert.equal(await page.locator("#slides .slide").first().getAttribute("class"), "slide is-on");
  await preview(page, server, "view=done");
  const tick = await page.evaluate(() =>
    [...document.querySelectorAll(".check circle, .check path")].map((e) => [getComputedStyle(e).animationName, getComputedStyle(e).strokeDashoffset]),
  );
  assert.deepEqual(tick, [["none", "0px"], ["none", "0px"]]);
  await page.assertClean();
  await page.context().close();
});

test("full motion: the splash and the tick draw themselves", async () => {
  const page = await openPage(browser);
  await preview(page, server, "view=done");
  const names = await page.evaluate(() => ({
    tick: [...document.querySelectorAll(".check circle, .check path")].map((e) => getComputedStyle(e).animationName),
    section: getComputedStyle(document.querySelector(".view--done")).animationName,
  }));
  assert.deepEqual(names, { tick: ["draw", "draw"], section: "rise" });
  await preview(page, server, "");
  const splash = await page.evaluate(() => ({
    line: getComputedStyle(document.querySelector(".app-splash line")).animationName,
    dot: getComputedStyle(document.querySelector(".app-splash circle")).animationName,
  }));
  assert.deepEqual(splash, { line: "splash-draw", dot: "splash-pop, splash-pulse" });
  await page.assertClean();
  await page.context().close();
});

test("every language fits the window: nothing runs under the header or off the bottom", async () => {
  const page = await openPage(browser);
  await preview(page, server, "");
  const codes = await page.evaluate(async () => (await import("./content.js")).LANGUAGES.map((l) => l.code));
  for (const code of codes) {
    for (const v of ["welcome", "progress", "error&code=install", "done"]) {
      await preview(page, server, `lang=${code}&view=${v}`);
      const box = await page.evaluate(() => {
        const stage = document.getElementById("stage");
        const section = document.querySelector(`.view--${stage.dataset.view}`);
        const splash = document.querySelector(".app-splash");
        const first = getComputedStyle(splash).display === "none" ? section : splash;
        return { top: first.getBoundingClientRect().top, bottom: section.getBoundingClientRect().bottom, scroll: stage.scrollHeight - stage.clientHeight };
      });
      assert.ok(box.top >= 44 && box.bottom <= 600 - 34 && box.scroll <= 0, `${code} ${v}: ${JSON.stringify(box)}`);
    }
  }
  await page.assertClean();
  await page.context().close();
});

test("after Try again the splash draws itself again", async () => {
  const page = await openPage(browser);
  await preview(page, server, "view=error");
  // Long past the load's own drawing, so a splash left over from it cannot pass for a new one.
  await page.waitForTimeout(700);
  await page.evaluate(() =>
    document.getElementById("retry").addEventListener("click", () => (window.__clickedAt = performance.now()), { capture: true }),
  );
  await page.click("#retry");
  const { name, started, clicked } = await page.evaluate(async () => {
    const [drawing] = document.querySelector(".app-splash line").getAnimations();
    if (!drawing) return {};
    // A new animation has no start time until the frame that starts it.
    await drawing.ready;
    return { name: drawing.animationName, started: drawing.startTime, clicked: window.__clickedAt };
  });
  assert.equal(name, "splash-draw");
  // Both times are on the document timeline, so they hold however late the click arrived
  // or the check ran. An animation starts at its frame's time, taken as the frame begins,
  // which can fall just before a click handled right then: one frame of slack.
  assert.ok(started >= clicked - FRAME_MS, `the drawing started at ${started} ms, the click came at ${clicked} ms`);
  await page.assertClean();
  await page.context().close();
});

// navigator.languages as the test sets it in localStorage, so one page serves every case.
function fakeLanguages() {
  const set = localStorage.getItem("languages");
  if (set === null) return;
  const value = JSON.parse(set);
  if (value === "missing") {
    Object.defineProperty(Navigator.prototype, "languages", { get: () => undefined });
    Object.defineProperty(Navigator.prototype, "language", { get: () => "pt-PT" });
  } else {
    Object.defineProperty(Navigator.prototype, "languages", { get: () => value });
  }
}

test("the system language: the first preferred tag that is one of the 22", async () => {
  const page = await openPage(browser, { initScripts: [{ fn: fakeLanguages }] });
  await page.goto(server.url);
  const cases = [
    [["zh-TW"], "zh"], [["zh-HK"], "zh"], [["pt-BR"], "pt"], [["EN-US"], "en"], [["en_GB"], "en"],
    [["nb-NO", "de-DE"], "de"], [["nb-NO"], "en"], [[], "en"], [["kk"], "kk"], ["missing", "pt"],
  ];
  for (const [languages, want] of cases) {
    await page.evaluate((v) => localStorage.setItem("languages", JSON.stringify(v)), languages);
    await preview(page, server, "");
    assert.equal(await attr(page, "html", "lang"), want, JSON.stringify(languages));
  }
  await page.evaluate(() => localStorage.setItem("languages", JSON.stringify(["fr-CA"])));
  await preview(page, server, "lang=RU");
  assert.equal(await attr(page, "html", "lang"), "fr", "an upper-case query is ignored");
  await preview(page, server, "lang=ko");
  assert.equal(await attr(page, "html", "lang"), "ko");
  await page.assertClean();
  await page.context().close();
});

const SHOTS = [
  ["welcome", ""],
  ["progress", "view=progress"],
  ["installing", "view=install"],
  ["done", "view=done"],
  ["error", "view=error"],
];

test("screenshots", { skip: process.env.TALVORAN_SCREENSHOTS !== "1" && "set TALVORAN_SCREENSHOTS=1" }, async () => {
  mkdirSync(SHOTS_DIR, { recursive: true });
  const shoot = async (page, name, query) => {
    await preview(page, server, query);
    await page.screenshot({ path: `${SHOTS_DIR}/${name}.png`, animations: "disabled" });
  };
  for (const scheme of ["light", "dark"]) {
    const page = await openPage(browser, { colorScheme: scheme, clock: true });
    for (const [name, query] of SHOTS) await shoot(page, `${name}-${scheme}`, query);
    await shoot(page, `languages-${scheme}`, "open=lang");
    await page.assertClean();
    await page.context().close();
  }
  const page = await openPage(browser, { clock: true });
  await shoot(page, "welcome-ru", "lang=ru");
  await shoot(page, "progress-ja", "view=progress&lang=ja&slide=2");
  await shoot(page, "error-de", "view=error&code=install&lang=de");
  await page.assertClean();
  await page.context().close();
});
