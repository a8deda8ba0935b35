// The page inside the window: a scripted global script object answers prepare, start and
// status, and the page's own clock is driven by the test.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { driver, installFakeShell } from "./fake_shell.mjs";
import { attr, launch, openPage, shown, startServer, text } from "./support.mjs";

const NBSP = "\u00a0";
let server;
let browser;
let page;
let shell;

before(async () => {
  server = await startServer();
  browser = await launch();
  page = await openPage(browser, { clock: true, initScripts: [{ fn: installFakeShell }] });
  shell = driver(page);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function load(query = "") {
  await page.goto(`${server.url}${query ? `?${query}` : ""}`);
  await page.waitForFunction(() => document.getElementById("lang-name").textContent, null, { polling: 20 });
}

const tick = (ms) => page.clock.runFor(ms);
const status = (s) => ({ phase: "download", done: 0, total: 0, speed: 0, eta: 0, code: "", detail: "", ...s });

async function startInstall() {
  await page.click("#install");
  await shell.waitPending("start");
  await shell.answer("start", null);
  await shell.waitPending("status");
}

// Answers the outstanding status call and waits out the poll delay, so the next one is out.
async function step(s) {
  await shell.answer("status", status(s));
  const out = { amount: await text(page, "#amount"), rate: await text(page, "#rate") };
  await tick(200);
  await shell.waitPending("status");
  return out;
}

test("start-up: prepare once, the window shown after two frames, the version line filled", async () => {
  await load();
  assert.deepEqual((await shell.calls()).map((c) => c.command), ["prepare"]);
  assert.equal(await text(page, "#meta"), NBSP);
  assert.deepEqual(await shell.log(), []);
  await tick(16);
  assert.deepEqual(await shell.log(), [], "not shown after one frame");
  await tick(16);
  assert.deepEqual(await shell.log(), ["show"], "shown in the second frame");
  await shell.answer("prepare", { version: "2.3.4", size: 1048576, arch: "x64" });
  assert.equal(await text(page, "#meta"), "Version 2.3.4 · 1.0 MB");
  await tick(100);
  assert.deepEqual(await shell.log(), ["show"], "shown once");
  await page.assertClean();
});

test("a rejected prepare leaves a no-break space and Install available", async () => {
  await load();
  await shell.answer("prepare", "network", true);
  assert.equal(await text(page, "#meta"), NBSP);
  assert.equal(await page.locator("#install").isDisabled(), false);
  await page.assertClean();
});

test("Install: start gets the switches and the language, then status is polled 200 ms after each answer", async () => {
  await load("lang=de");
  await page.click("label.option:has(#opt-desktop)");
  assert.equal(await page.locator("#opt-desktop").isChecked(), false);
  await page.click("#install");
  assert.equal(await page.locator("#install").isDisabled(), true);
  assert.equal(await attr(page, "#stage", "data-view"), "progress");
  assert.equal(await text(page, "#amount"), "Wird vorbereitet…");
  assert.equal(await page.locator("#fill").evaluate((el) => el.style.width), "0%");
  await shell.waitPending("start");
  const [start] = await shell.calls("start");
  assert.deepEqual(start.args, { desktop: false, autostart: true, lang: "de" });
  assert.equal(await shell.pending("status"), 0, "no status before start answers");
  await shell.answer("start", null);
  await shell.waitPending("status");
  const t0 = (await shell.calls("status"))[0].at;
  await shell.answer("status", status({ done: 0, total: 0, speed: 512000, eta: 30 }));
  assert.equal(await text(page, "#amount"), "Wird vorbereitet…", "total 0 keeps the preparing text");
  assert.equal(await text(page, "#rate"), "500 KB/s · noch 30 s");
  // Held answers: no second call while one is outstanding, and none before 200 ms.
  await tick(199);
  assert.equal((await shell.calls("status")).length, 1);
  await tick(1);
  await shell.waitPending("status");
  const polls = await shell.calls("status");
  assert.equal(polls.length, 2);
  assert.equal(polls[1].at - t0, 200);
  await tick(5000);
  assert.equal((await shell.calls("status")).length, 2, "no call while the answer is held");
  await shell.answer("status", status({ done: 5 * 1048576 + 104857, total: 10 * 1048576, speed: 1048576, eta: 95 }));
  assert.equal(await text(page, "#amount"), "5,1 MB von 10,0 MB");
  assert.equal(await text(page, "#rate"), "1,0 MB/s · noch 2 Min.");
  assert.equal(await page.locator("#fill").evaluate((el) => el.style.width), "51%");
  await page.assertClean();
});

test("sizes and times in the progress lines", async () => {
  await load();
  await startInstall();
  const GiB = 1073741824;
  const sizes = [
    [0, "1 KB"], [1023, "1 KB"], [1536, "2 KB"], [2560, "3 KB"], [1048575, "1,024 KB"], [1048576, "1.0 MB"],
    [104857599, "100.0 MB"], [104857600, "100 MB"], [98765432, "94.2 MB"], [GiB, "1,024 MB"],
  ];
  for (const [bytes, want] of sizes) {
    const got = await step({ done: bytes, total: GiB, speed: bytes || 1, eta: 0 });
    assert.equal(got.amount, `${want} of 1,024 MB`, `size ${bytes}`);
    if (bytes) assert.equal(got.rate, `${want}/s`, `speed ${bytes}`);
  }
  const times = [[0.2, "1 s"], [89.4, "89 s"], [89.5, "90 s"], [89.6, "90 s"], [90, "2 min"], [149.9, "2 min"], [150, "3 min"], [3600, "60 min"]];
  for (const [eta, want] of times) {
    const got = await step({ done: 1, total: 2, speed: 2048, eta });
    assert.equal(got.rate, `2 KB/s · ${want} left`, `eta ${eta}`);
  }
  const rates = [
    [{ speed: 2048, eta: 0 }, "2 KB/s"],
    [{ speed: 0, eta: 40 }, ""],
    [{ speed: null, eta: null }, ""],
    [{ speed: -5, eta: 10 }, ""],
  ];
  for (const [s, want] of rates) assert.equal((await step({ done: 1, total: 2, ...s })).rate, want);
  await shell.answer("status", status({ done: 1053, total: 1000 }));
  assert.equal(await page.locator("#fill").evaluate((el) => el.style.width), "105.3%");
  await page.assertClean();
});

test("number formats of other languages", async () => {
  const cases = [
    ["ru", { done: 1572864, total: 98765432, speed: 1048576, eta: 12 }, "1,5 МБ из 94,2 МБ", "1,0 МБ/с · осталось 12 с"],
    ["bn", { done: 1572864, total: 98765432, speed: 2048, eta: 12 }, "৯৪.২ MB-এর মধ্যে ১.৫ MB", "২ KB/সে · ১২ সে বাকি"],
    ["ko", { done: 2048, total: 4096, speed: 2048, eta: 600 }, "2 KB / 4 KB", "2 KB/초 · 10분 남음"],
    ["fr", { done: 2048, total: 1048576 * 3, speed: 2048, eta: 5 }, "2 Ko sur 3,0 Mo", "2 Ko/s · encore 5 s"],
  ];
  for (const [lang, s, amount, rate] of cases) {
    await load(`lang=${lang}`);
    await startInstall();
    const got = await step(s);
    assert.deepEqual(got, { amount, rate }, lang);
    assert.equal((await shell.calls("start"))[0].args.lang, lang);
  }
  await page.assertClean();
});

test("installer phase is busy; done closes the window 4,000 ms later", async () => {
  await load();
  await startInstall();
  await step({ done: 10, total: 20, speed: 5, eta: 2 });
  await step({ phase: "install" });
  assert.equal(await attr(page, "#stage", "data-busy"), "");
  assert.equal(await text(page, "#amount"), "Installing…");
  assert.equal(await text(page, "#rate"), "");
  assert.equal(await page.locator("#fill").evaluate((el) => el.style.width), "50%", "width left as it was");
  await page.waitForFunction(
    () => document.getElementById("fill").offsetWidth === document.querySelector(".progress").clientWidth,
    null,
    { polling: 20, timeout: 3000 },
  );
  assert.equal(await page.locator("#fill").evaluate((el) => getComputedStyle(el).opacity), "0.35");
  await step({ phase: "" });
  assert.equal(await attr(page, "#stage", "data-busy"), "", "an empty phase changes nothing");
  await shell.answer("status", status({ phase: "done" }));
  assert.equal(await attr(page, "#stage", "data-view"), "done");
  assert.equal(await attr(page, "#stage", "data-busy"), null);
  const polls = (await shell.calls("status")).length;
  await tick(3999);
  assert.ok(!(await shell.log()).includes("close"));
  await tick(1);
  assert.equal((await shell.log()).filter((x) => x === "close").length, 1);
  assert.equal((await shell.calls("status")).length, polls, "no poll after done");
  await page.assertClean();
});

test("error, then Try again with the same switches", async () => {
  await load();
  await page.click("#opt-autostart");
  await startInstall();
  await step({ phase: "install" });
  await shell.answer("status", status({ phase: "error", code: "install", detail: "" }));
  assert.equal(await attr(page, "#stage", "data-view"), "error");
  assert.equal(await attr(page, "#stage", "data-busy"), null);
  assert.equal(await text(page, "#error-text"), "Installation stopped (code ?). Close Talvoran if it’s open and try again.");
  assert.equal(await shown(page, ".bar__lang"), false);
  await page.click("#retry");
  assert.equal(await attr(page, "#stage", "data-view"), "progress");
  assert.equal(await text(page, "#amount"), "Getting ready…");
  await shell.waitPending("start");
  const starts = await shell.calls("start");
  assert.equal(starts.length, 2);
  assert.deepEqual(starts[1].args, starts[0].args);
  assert.deepEqual(starts[1].args, { desktop: true, autostart: false, lang: "en" });
  await shell.answer("start", null);
  await shell.waitPending("status");
  await shell.answer("status", status({ phase: "error", code: "disk", detail: "No space left on device (os error 28)" }));
  assert.equal(await text(page, "#error-text"), "Not enough disk space.");
  await page.assertClean();
});

test("error texts by code word", async () => {
  const cases = [
    ["network", "x", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["manifest", "x", "The update server gave an unexpected answer. Try again a bit later."],
    ["checksum", "x", "The download was damaged. Try again — it will start over."],
    ["io", "x", "Couldn’t write the installation files."],
    ["install", "2", "Installation stopped (code 2). Close Talvoran if it’s open and try again."],
    ["install_spawn", "not found", "Installation stopped (code not found). Close Talvoran if it’s open and try again."],
    ["bogus", "x", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["", "", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["DISK", "", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["{code}", "2", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["x{n}", "2", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["constructor", "2", "Can’t reach talvoran.com. Check your internet connection and try again."],
    ["__proto__", "2", "Can’t reach talvoran.com. Check your internet connection and try again."],
  ];
  for (const [code, detail, want] of cases) {
    await load();
    await startInstall();
    await shell.answer("status", status({ phase: "error", code, detail }));
    assert.equal(await text(page, "#error-text"), want, code);
  }
  await page.assertClean();
});

test("Close and minimise reach the window at once, in every view", async () => {
  await load();
  await page.click("#minimize");
  await page.click("#close");
  assert.deepEqual((await shell.log()).filter((x) => x !== "show"), ["minimize", "close"]);
  await startInstall();
  await step({ phase: "install" });
  await page.click("#close");
  assert.equal((await shell.log()).filter((x) => x === "close").length, 2);
  await shell.answer("status", status({ phase: "error", code: "io" }));
  await page.click("#error-close");
  assert.equal((await shell.log()).filter((x) => x === "close").length, 3);
  await page.assertClean();
});

test("a rejected start or status ends the sequence where it stands", async () => {
  await load();
  await page.click("#install");
  await shell.waitPending("start");
  await shell.answer("start", "busy", true);
  await tick(1000);
  assert.equal((await shell.calls("status")).length, 0);
  assert.equal(await attr(page, "#stage", "data-view"), "progress");
  await load();
  await startInstall();
  await step({ done: 1, total: 4, speed: 1, eta: 3 });
  await shell.answer("status", "gone", true);
  await tick(1000);
  assert.equal((await shell.calls("status")).length, 2);
  assert.equal(await text(page, "#amount"), "1 KB of 1 KB");
  await page.assertClean();
});

test("slides rotate every 3.6 s during the download and keep going", async () => {
  await load();
  await startInstall();
  const current = () =>
    page.evaluate(() => {
      const cards = [...document.querySelectorAll("#slides .slide")];
      const dots = [...document.querySelectorAll("#dots i")];
      return {
        on: cards.flatMap((c, i) => (c.classList.contains("is-on") ? [i] : [])),
        off: cards.flatMap((c, i) => (c.classList.contains("is-off") ? [i] : [])),
        dots: dots.flatMap((d, i) => (d.classList.contains("is-on") ? [i] : [])),
      };
    });
  assert.deepEqual(await current(), { on: [0], off: [], dots: [0] });
  await tick(3600);
  assert.deepEqual(await current(), { on: [1], off: [0], dots: [1] });
  await tick(650);
  assert.deepEqual(await current(), { on: [1], off: [], dots: [1] });
  await tick(3600 * 7 - 650);
  assert.deepEqual(await current(), { on: [0], off: [7], dots: [0] }, "wraps after eight");
  await shell.answer("status", status({ phase: "error", code: "io" }));
  await page.click("#retry");
  assert.deepEqual((await current()).on, [0], "Try again starts at the first slide");
  await tick(3600);
  assert.deepEqual((await current()).on, [1], "the one rotation goes on");
  await page.assertClean();
});
