// Shared fixture of the page tests: a loopback server for ui/ that sends the window's policy,
// one headless Chromium per test file, and pages that fail the test on any console error or
// policy violation.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { pagePolicy } from "./policy.mjs";

export const UI_DIR = fileURLToPath(new URL("../../ui", import.meta.url));
export const SHOTS_DIR = fileURLToPath(new URL("../../docs/screenshots", import.meta.url));
export const WINDOW = { width: 460, height: 600 };

const FILES = {
  "index.html": "text/html; charset=utf-8",
  "app.js": "text/javascript; charset=utf-8",
  "i18n.js": "text/javascript; charset=utf-8",
  "content.js": "text/javascript; charset=utf-8",
  "style.css": "text/css; charset=utf-8",
};

export async function startServer() {
  const policy = pagePolicy(UI_DIR);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\//, "");
    const name = Object.hasOwn(FILES, path) ? path : "index.html";
    const headers = { "content-type": FILES[name], "cache-control": "no-store" };
    if (name.endsWith(".html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(await readFile(`${UI_DIR}/${name}`));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Records what would break the page under the window's policy; checked by assertClean.
function watch(page) {
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()}`));
  return problems;
}

const VIOLATIONS = () => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(`${e.violatedDirective}: ${e.blockedURI}`),
  );
};

const CLOCK_START = 0;
const CLOCK_LEAD = 3_600_000;

// One context per setting of the media features and languages; its pages share them.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: WINDOW,
    deviceScaleFactor: options.scale ?? 1,
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "no-preference",
    locale: options.locale ?? "en-US",
  });
  await context.addInitScript(VIOLATIONS);
  for (const script of options.initScripts ?? []) await context.addInitScript(script.fn, script.arg);
  const page = await context.newPage();
  // Sized for a small, busy machine; a wait ends as soon as its condition holds.
  page.setDefaultTimeout(30000);
  const problems = watch(page);
  // A paused clock: the page's timers and frames run only when the test moves time on.
  // The installed clock runs until the pause, so the pause lies far enough ahead that no
  // opening of the page reaches it first.
  if (options.clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + CLOCK_LEAD);
  }
  page.assertClean = async () => {
    const violations = await page.evaluate(() => window.__violations ?? []).catch(() => []);
    const all = [...problems, ...violations.map((v) => `policy: ${v}`)];
    problems.length = 0;
    if (all.length) throw new Error(`page problems:\n${all.join("\n")}`);
  };
  return page;
}

// Opens the page in preview mode with the given query and waits for the module to run.
export async function preview(page, server, query = "") {
  await page.goto(`${server.url}index.html${query ? `?${query}` : ""}`);
  await page.waitForFunction(() => document.documentElement.lang && document.getElementById("lang-name").textContent);
}

export const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);
export const attr = (page, selector, name) => page.locator(selector).evaluate((el, n) => el.getAttribute(n), name);
export const shown = (page, selector) =>
  page.locator(selector).evaluate((el) => getComputedStyle(el).display !== "none" && getComputedStyle(el).visibility !== "hidden");
