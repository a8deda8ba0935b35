// The page opened without the shell's object: preview mode, its query parameters, the
// language list, the colour schemes, reduced motion and the markup the shell relies on.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { attr, launch, openPage, preview, shown, startServer, text } from "./support.mjs";

let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  browser = await launch();
  page = await openPage(browser, { clock: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const view = () => attr(page, "#stage", "data-view");
const width = (selector) => page.locator(selector).evaluate((el) => el.style.width);
const cards = () =>
  page.evaluate(() => [...document.querySelectorAll("#slides .slide")].flatMap((c, i) => (c.classList.contains("is-on") ? [i] : [])));
const visibleSections = () =>
  page.evaluate(() => [...document.querySelectorAll("section.view")].filter((s) => getComputedStyle(s).display !== "none").map((s) => s.className));

test("markup: one module script, no inline script or style element, the policy header", async () => {
  const response = await page.goto(server.url);
  const policy = response.headers()["content-security-policy"];
  assert.equal(policy, server.policy);
  assert.equal(policy.match(/'sha256-[A-Za-z0-9+/]{43}='/g).length, 3);
  const facts = await page.evaluate(() => ({
    scripts: [...document.scripts].map((s) => [s.type, s.getAttribute("src"), s.textContent.trim()]),
    styles: document.querySelectorAll("style").length,
    inlineStyled: [...document.querySelectorAll("[style]")].map((e) => e.tagName).filter((t) => t !== "line" && t !== "circle"),
    drag: [...document.querySelectorAll("[data-shell-drag-region]")].map((e) => [e.tagName, e.className, e.getAttribute("data-shell-drag-region")]),
    buttons: [...document.querySelectorAll("button")].every((b) => b.getAttribute("type") === "button"),
    splash: [...document.querySelector(".app-splash svg").children].map((e) => [e.tagName, e.getAttribute("style")]),
    svgsHidden: [...document.querySelectorAll("svg")].every((s) => s.closest("[aria-hidden=true]")),
    switches: [...document.querySelectorAll("input[role=switch]")].map((i) => [i.id, i.checked]),
    meta: document.getElementById("meta").textContent,
  }));
  assert.deepEqual(facts.scripts, [["module", "app.js", ""]]);
  assert.equal(facts.styles, 0);
  assert.deepEqual(facts.inlineStyled, []);
  assert.deepEqual(facts.drag, [["HEADER", "bar", ""], ["SPAN", "bar__brand", ""], ["SPAN", "", ""]]);
  assert.ok(facts.buttons);
  assert.ok(facts.svgsHidden);
  assert.deepEqual(facts.switches, [["opt-desktop", true], ["opt-autostart", true]]);
  assert.deepEqual(facts.splash.map((e) => e[0]), [...Array(8).fill("line"), ...Array(6).fill("circle")]);
  assert.deepEqual(
    facts.splash.map((e) => e[1]),
    [0, 0.03, 0.06, 0.09, 0.12, 0.15, 0.18, 0.21]
      .map((d) => `animation-delay: ${d}s`)
      .concat([0, 0.05, 0.1, 0.15, 0.2, 0.25].map((d, i) => `animation-delay: ${d}s, ${(0.8 + 0.15 * i).toFixed(2).replace(/0$/, "").replace(/\.0$/, "")}s`)),
  );
  await page.assertClean();
});

test("preview views and their sample data", async () => {
  const cases = [
    ["", "welcome", { "#meta": "Version 1.0.1 · 94.2 MB", ".view--welcome h1": "Install Talvoran" }],
    ["view=welcome&lang=xx", "welcome", { "#install": "Install" }],
    ["view=progress", "progress", { "#amount": "39.6 MB of 94.2 MB", "#rate": "6.1 MB/s · 9 s left" }, "42%"],
    ["view=progress&p=0.42", "progress", { "#amount": "39.6 MB of 94.2 MB" }, "42%"],
    ["view=progress&p=", "progress", { "#amount": "39.6 MB of 94.2 MB" }, "42%"],
    ["view=progress&p=0", "progress", { "#amount": "1 KB of 94.2 MB", "#rate": "6.1 MB/s · 15 s left" }, "0%"],
    ["view=progress&p=1", "progress", { "#amount": "94.2 MB of 94.2 MB", "#rate": "6.1 MB/s" }, "100%"],
    ["view=install", "progress", { "#amount": "Installing…", "#rate": "" }],
    ["view=done", "done", { ".view--done h1": "Done", ".view--done .lead": "Talvoran is starting" }],
    ["view=error", "error", { "#error-text": "Can’t reach talvoran.com. Check your internet connection and try again." }],
    ["view=error&code=", "error", { "#error-text": "Can’t reach talvoran.com. Check your internet connection and try again." }],
    ["view=error&code=install", "error", { "#error-text": "Installation stopped (code 2). Close Talvoran if it’s open and try again." }],
    ["view=error&code=disk", "error", { "#error-text": "Not enough disk space." }],
    ["view=error&code=nope", "error", { "#error-text": "Can’t reach talvoran.com. Check your internet connection and try again." }],
    ["view=progress&lang=RU", "progress", { ".view--progress h1": "Installing Talvoran" }],
    ["view=progress&lang=uk", "progress", { ".view--progress h1": "Встановлюємо Talvoran", "#amount": "39,6 МБ з 94,2 МБ" }],
  ];
  for (const [query, name, texts, fill] of cases) {
    await preview(page, server, query);
    assert.equal(await view(), name, query);
    assert.deepEqual(await visibleSections(), [`view view--${name}`], query);
    for (const [selector, want] of Object.entries(texts)) assert.equal(await text(page, selector), want, `${query} ${selector}`);
    if (fill) assert.equal(await width("#fill"), fill, query);
    assert.equal(await attr(page, "#stage", "data-busy"), query === "view=install" ? "" : null, query);
    assert.equal(await shown(page, ".bar__lang"), name === "welcome", query);
    assert.equal(await shown(page, ".app-splash"), name === "welcome" || name === "progress", query);
    assert.equal(await shown(page, ".glow"), name === "welcome" || name === "progress", query);
  }
  await page.assertClean();
});

test("a view name of no view shows no section but keeps splash and glow", async () => {
  await preview(page, server, "view=elsewhere");
  assert.equal(await view(), "elsewhere");
  assert.deepEqual(await visibleSections(), []);
  assert.equal(await shown(page, ".app-splash"), true);
  assert.equal(await shown(page, ".glow"), true);
  assert.equal(await shown(page, ".bar__lang"), false);
  await page.assertClean();
});

test("slides in preview: a fixed index stops the rotation, one outside the deck shows none", async () => {
  await preview(page, server, "view=progress");
  assert.deepEqual(await cards(), [0]);
  await page.clock.runFor(3600);
  assert.deepEqual(await cards(), [1], "rotates without the parameter");
  for (const [query, want] of [["view=progress&slide=3", [3]], ["view=progress&slide=9", []], ["view=progress&slide=", [0]]]) {
    await preview(page, server, query);
    assert.deepEqual(await cards(), want, query);
    await page.clock.runFor(8000);
    assert.deepEqual(await cards(), want, `${query} after 8 s`);
  }
  await preview(page, server, "view=progress&slide=3");
  assert.equal(await page.locator("#dots i.is-on").count(), 1);
  assert.equal(await page.locator("#dots i").nth(3).getAttribute("class"), "is-on");
  // The deck keeps one height: the tallest card's, whatever shows.
  const heights = await page.evaluate(() => [...document.querySelectorAll(".slide")].map((c) => c.offsetHeight));
  assert.equal(await page.locator("#slides").evaluate((el) => el.offsetHeight), Math.max(...heights));
  await page.assertClean();
});

test("Install in preview goes to the progress view and calls nothing", async () => {
  await preview(page, server, "");
  await page.click("#install");
  assert.equal(await view(), "progress");
  assert.equal(await text(page, "#amount"), "Getting ready…");
  assert.equal(await text(page, "#rate"), "");
  assert.equal(await width("#fill"), "0%");
  assert.equal(await page.locator("#install").isDisabled(), true);
  await page.click("#close");
  await page.click("#minimize");
  assert.equal(await view(), "progress");
  await page.assertClean();
});

test("language list: button, option, spacing, Escape and document clicks", async () => {
  await preview(page, server, "");
  const list = page.locator("#lang-list");
  const expanded = () => attr(page, "#lang-btn", "aria-expanded");
  assert.equal(await list.isHidden(), true);
  assert.equal(await attr(page, "#lang-btn", "title"), "Language");
  assert.equal(await attr(page, "#lang-btn", "aria-label"), null);

  await page.click("#lang-btn");
  assert.equal(await list.isVisible(), true);
  assert.equal(await expanded(), "true");
  const options = await page.evaluate(() =>
    [...document.querySelectorAll("#lang-list li")].map((li) => [li.dataset.code, li.lang, li.getAttribute("role"), li.getAttribute("aria-selected"), li.querySelector("img.lang__flag").alt, li.textContent]),
  );
  assert.equal(options.length, 22);
  assert.deepEqual(options[1], ["en", "en", "option", "true", "", "English"]);
  assert.equal(options.filter((o) => o[3] === "true").length, 1);
  const box = await list.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, outer: el.offsetHeight }));
  assert.ok(box.scroll > box.client, "22 options scroll inside the list");
  assert.equal(box.outer, 360);

  await page.click("#lang-btn");
  assert.equal(await list.isHidden(), true, "a second click closes");
  assert.equal(await expanded(), "false");

  await page.click("#lang-btn");
  await page.keyboard.press("a");
  assert.equal(await list.isVisible(), true, "other keys do nothing");
  await page.keyboard.press("Escape");
  assert.equal(await list.isHidden(), true);

  await page.click("#lang-btn");
  await page.mouse.click(230, 580);
  assert.equal(await list.isHidden(), true, "a click elsewhere closes");

  await page.click("#lang-btn");
  await list.click({ position: { x: 3, y: 3 } });
  assert.equal(await list.isHidden(), true, "a click on the list's spacing closes");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");

  await page.click("#lang-btn");
  await page.click('#lang-list li[data-code="ru"] span');
  assert.equal(await list.isHidden(), true);
  assert.equal(await expanded(), "false");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  assert.equal(await text(page, ".view--welcome h1"), "Установить Talvoran");
  assert.equal(await text(page, "#lang-name"), "Русский");
  assert.equal(await text(page, "#meta"), "Версия 1.0.1 · 94,2 МБ");
  assert.equal(await attr(page, "#lang-btn", "title"), "Язык");
  assert.equal(await attr(page, "#close", "aria-label"), "Закрыть");
  assert.equal(await attr(page, "#minimize", "title"), "Свернуть");
  assert.equal(await text(page, ".slide.is-on .slide__h"), "Общайтесь просто и быстро");
  const flag = await page.evaluate(() => [document.getElementById("lang-flag").src, document.querySelector('#lang-list li[data-code="ru"] img').src]);
  assert.equal(flag[0], flag[1]);
  assert.equal(await attr(page, '#lang-list li[data-code="ru"]', "aria-selected"), "true");
  assert.equal(await attr(page, '#lang-list li[data-code="en"]', "aria-selected"), "false");

  // Opening scrolls the chosen option to the middle of the list.
  await page.click("#lang-btn");
  await page.click('#lang-list li[data-code="ja"]');
  await page.click("#lang-btn");
  const centre = await page.evaluate(() => {
    const list = document.getElementById("lang-list");
    const li = list.querySelector('[aria-selected="true"]');
    const a = list.getBoundingClientRect();
    const b = li.getBoundingClientRect();
    return Math.abs(a.top + a.height / 2 - (b.top + b.height / 2));
  });
  assert.ok(centre < 2, `selected option off centre by ${centre}px`);
  assert.equal(await page.evaluate(() => [document.documentElement.scrollTop, document.body.scrollTop].join()), "0,0");
  await page.keyboard.press("Escape");
  await page.click("#install");
  assert.equal(await text(page, ".view--progress h1"), "Talvoran をインストール中");
  await page.assertClean();
});

test("preview parameters open the list and set the scheme", async () => {
  await preview(page, server, "open=lang&lang=th");
  assert.equal(await page.locator("#lang-list").isVisible(), true);
  assert.equal(await attr(page, "#lang-btn", "aria-expanded"), "true");
  assert.equal(await attr(page, '#lang-list li[aria-selected="true"]', "data-code"), "th");
  await preview(page, server, "scheme=dark");
  assert.equal(await attr(page, "html", "data-scheme"), "dark");
  await preview(page, server, "scheme=");
  assert.equal(await attr(page, "html", "data-scheme"), null);
  await page.assertClean();
});

test("flags decode in the page at 40 px wide and twice their h", async () => {
  await preview(page, server, "");
  const sizes = await page.evaluate(async () => {
    const { FLAGS } = await import("./content.js");
    return Promise.all(
      Object.entries(FLAGS).map(async ([code, { h, src }]) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        return [code, img.naturalWidth, img.naturalHeight, h * 2];
      }),
    );
  });
  for (const [code, w, hgt, want] of sizes) assert.deepEqual([w, hgt], [40, want], code);
  await page.assertClean();
});
