// The two data modules on their own: every language complete and consistent, the translation
// function's rules, and the committed flag pictures matching their drawings.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { STRINGS, translator } from "../../ui/i18n.js";
import { FLAGS, ICONS, LANGUAGES, SLIDES } from "../../ui/content.js";
import { DATA_PREFIX, decodePng, flagsModuleText, loadDrawings } from "../../tools/flags/flags.mjs";

const CODES = ["ru", "en", "de", "fr", "es", "it", "pt", "pl", "nl", "uk", "tr", "az", "kk", "uz", "zh", "ja", "ko", "hi", "bn", "id", "vi", "th"];
const KEYS = ["title", "subtitle", "desktop", "autostart", "install", "meta", "installing", "preparing", "progress", "speed", "left", "setup", "done", "launching", "close", "minimize", "retry", "error", "err_network", "err_checksum", "err_disk", "err_io", "err_manifest", "err_install", "language", "mb", "kb", "sec", "min"];
const ICON_ORDER = ["chat", "calls", "flow", "notify", "tray", "update", "free", "claim"];
const NAME_KEYS = ["title", "autostart", "installing", "launching", "error", "err_install"];
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("the four tables and STRINGS cover the same 22 codes in one order", () => {
  assert.deepEqual(LANGUAGES.map((l) => l.code), CODES);
  assert.deepEqual(Object.keys(STRINGS), CODES);
  assert.deepEqual(Object.keys(FLAGS), CODES);
  assert.deepEqual(Object.keys(SLIDES), CODES);
  assert.equal(LANGUAGES.find((l) => l.code === "uz").name, "O\u02bbzbek");
  assert.equal(LANGUAGES.find((l) => l.code === "zh").name, "简体中文");
});

test("every language has the 29 keys in order, with English's placeholders, plain text", () => {
  for (const code of CODES) {
    const table = STRINGS[code];
    assert.deepEqual(Object.keys(table), KEYS, code);
    for (const key of KEYS) {
      const text = table[key];
      assert.equal(typeof text, "string", `${code}.${key}`);
      assert.ok(text.length > 0, `${code}.${key} is empty`);
      assert.equal(text, text.trim(), `${code}.${key} has outer spaces`);
      assert.doesNotMatch(text, /[<>]/, `${code}.${key} holds markup`);
      assert.deepEqual(placeholders(text), placeholders(STRINGS.en[key]), `${code}.${key} placeholders`);
      assert.equal(new Set(placeholders(text)).size, placeholders(text).length, `${code}.${key} repeats a placeholder`);
    }
    assert.match(table.meta, /^\S.* · \S.*$/, `${code}.meta keeps " · "`);
  }
});

test("the English texts use the typographic characters", () => {
  const en = STRINGS.en;
  assert.equal(en.error, "Couldn\u2019t install Talvoran");
  assert.equal(en.preparing, "Getting ready\u2026");
  assert.equal(en.setup, "Installing\u2026");
  assert.equal(en.err_checksum, "The download was damaged. Try again \u2014 it will start over.");
  assert.equal(en.meta, "Version {version} \u00b7 {size}");
  assert.equal(en.err_network, "Can\u2019t reach talvoran.com. Check your internet connection and try again.");
  assert.equal(en.err_install, "Installation stopped (code {code}). Close Talvoran if it\u2019s open and try again.");
  for (const text of Object.values(en)) assert.doesNotMatch(text, /'|\.\.\./);
});

test("unit words follow the table of each language", () => {
  const units = {
    ru: ["МБ", "КБ", "{n} с", "{n} мин", "{speed}/с"], en: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"],
    de: ["MB", "KB", "{n} s", "{n} Min.", "{speed}/s"], fr: ["Mo", "Ko", "{n} s", "{n} min", "{speed}/s"],
    es: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"], it: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"],
    pt: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"], pl: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"],
    nl: ["MB", "KB", "{n} s", "{n} min", "{speed}/s"], uk: ["МБ", "КБ", "{n} с", "{n} хв", "{speed}/с"],
    tr: ["MB", "KB", "{n} sn", "{n} dk", "{speed}/sn"], az: ["MB", "KB", "{n} san", "{n} dəq", "{speed}/san"],
    kk: ["МБ", "КБ", "{n} с", "{n} мин", "{speed}/с"], uz: ["MB", "KB", "{n} s", "{n} daq", "{speed}/s"],
    zh: ["MB", "KB", "{n} 秒", "{n} 分钟", "{speed}/秒"], ja: ["MB", "KB", "{n} 秒", "{n} 分", "{speed}/秒"],
    ko: ["MB", "KB", "{n}초", "{n}분", "{speed}/초"], hi: ["MB", "KB", "{n} से", "{n} मि", "{speed}/से"],
    bn: ["MB", "KB", "{n} সে", "{n} মি", "{speed}/সে"], id: ["MB", "KB", "{n} dtk", "{n} mnt", "{speed}/dtk"],
    vi: ["MB", "KB", "{n} giây", "{n} phút", "{speed}/giây"], th: ["MB", "KB", "{n} วินาที", "{n} นาที", "{speed}/วินาที"],
  };
  for (const code of CODES) {
    const { mb, kb, sec, min, speed } = STRINGS[code];
    assert.deepEqual([mb, kb, sec, min, speed], units[code], code);
  }
});

test("the product name stays in Latin letters, with the endings each grammar attaches", () => {
  const endings = { tr: "’", uz: "’", az: "-", kk: "-" };
  for (const code of CODES) {
    for (const key of NAME_KEYS) assert.match(STRINGS[code][key], /Talvoran/, `${code}.${key}`);
    for (const key of KEYS.filter((k) => !NAME_KEYS.includes(k))) {
      assert.doesNotMatch(STRINGS[code][key], /Talvoran/, `${code}.${key} names the product`);
    }
    for (const key of KEYS) {
      const hosts = STRINGS[code][key].match(/[a-z0-9-]+\.(com|net|org)\b/g) ?? [];
      assert.deepEqual(hosts, key === "err_network" ? ["talvoran.com"] : [], `${code}.${key} hosts`);
    }
    // An ending is glued to the name with the language's own joiner, never with a space.
    for (const key of NAME_KEYS) {
      for (const m of STRINGS[code][key].matchAll(/Talvoran(\S*)/g)) {
        const tail = m[1].replace(/[.,:;)）。،]+$/u, "");
        if (!tail) continue;
        if (code === "ko") assert.match(tail, /^[\uac00-\ud7a3]+/, `${code}.${key}`);
        else assert.equal(tail[0], endings[code], `${code}.${key}: ${m[0]}`);
      }
    }
  }
  assert.match(STRINGS.tr.title, /Talvoran’ı/);
  assert.match(STRINGS.az.title, /Talvoran-ı/);
  assert.match(STRINGS.kk.title, /Talvoran-ды/);
  assert.match(STRINGS.uz.title, /Talvoran’ni/);
  assert.match(STRINGS.ko.error, /Talvoran을/);
  assert.match(STRINGS.hi.progress, /^\{total\}.*\{done\}$/);
  assert.match(STRINGS.bn.progress, /^\{total\}.*\{done\}$/);
});

test("translator: fallbacks and placeholder rules", () => {
  const en = translator("en");
  const cases = [
    [translator("xx")("title"), "Install Talvoran"],
    [translator("RU")("title"), "Install Talvoran"],
    [translator("constructor")("done"), "Done"],
    [en("no_such_key"), "no_such_key"],
    [en("toString"), "toString"],
    [translator("de")("no_such_key", { a: 1 }), "no_such_key"],
    [en("err_install"), "Installation stopped (code ). Close Talvoran if it’s open and try again."],
    [en("err_install", { code: 0 }), "Installation stopped (code 0). Close Talvoran if it’s open and try again."],
    [en("err_install", { code: null }), "Installation stopped (code ). Close Talvoran if it’s open and try again."],
    [en("sec", { n: "{n}" }), "{n} s"],
    [en("progress", { done: "{total}", total: "x" }), "{total} of x"],
    [en("title", { n: 5 }), "Install Talvoran"],
    [en("meta", { version: "1.0.1", size: "94.2 MB", constructor: "no" }), "Version 1.0.1 · 94.2 MB"],
    [en("sec", { toString: "x" }), " s"],
    [translator("hi")("progress", { done: "A", total: "B" }), "B में से A"],
    [translator("ko")("sec", { n: 5 }), "5초"],
    [en.has("err_disk"), true],
    [translator("xx").has("err_disk"), true],
    [en.has("err_{code}"), false],
    [en.has("constructor"), false],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.equal(typeof en("close"), "string");
});

test("translator: a present empty text is used, a missing one falls back to English", () => {
  STRINGS.fr.__probe_empty = "";
  STRINGS.en.__probe_missing = "english";
  try {
    const fr = translator("fr");
    assert.equal(fr("__probe_empty"), "");
    assert.equal(fr("__probe_missing"), "english");
  } finally {
    delete STRINGS.fr.__probe_empty;
    delete STRINGS.en.__probe_missing;
  }
});

test("slides: eight per language in icon order, plain texts, the assistant's name in its forms", () => {
  assert.deepEqual(Object.keys(ICONS), ICON_ORDER);
  for (const d of Object.values(ICONS)) assert.match(d, /^M[\d\s.,MmLlHhVvCcSsQqAaZz-]+$/);
  const local = { pl: "Wimo", ru: "Вимо", uk: "Вімо", kk: "Вимо", zh: "维莫", ja: "ヴィモ", ko: "비모", hi: "विमो", bn: "ভিমো", th: "วีโม" };
  for (const code of CODES) {
    const list = SLIDES[code];
    assert.deepEqual(list.map((s) => s.icon), ICON_ORDER, code);
    for (const s of list) {
      assert.deepEqual(Object.keys(s), ["icon", "h", "p"]);
      assert.ok(s.h.length > 0 && s.p.length > 0, code);
      assert.doesNotMatch(s.h + s.p, /Talvoran|talvoran\.com|[<>]/, code);
    }
    const claim = list[7].p;
    if (local[code]) {
      assert.ok(claim.includes(local[code]), `${code} claim names ${local[code]}`);
      assert.doesNotMatch(claim, /Vimo/, code);
    } else {
      assert.match(claim, /\bVimo\b/, code);
    }
  }
  assert.equal(SLIDES.en[0].h, "Chat simply and quickly");
  assert.equal(SLIDES.en[7].p, "Free for personal chats, fair prices for business and the assistant Vimo — all in one app.");
});

const drawings = loadDrawings(fileURLToPath(new URL("../../tools/flags/drawings", import.meta.url)));
const fresh = flagsModuleText(CODES, drawings);
const freshPng = (code) => {
  const line = fresh.split("\n").find((l) => l.startsWith(`  ${code}: `));
  return decodePng(Buffer.from(line.match(/base64,([A-Za-z0-9+/=]+)/)[1], "base64"));
};

test("flags: PNGs 40 px wide and 2 × h high, drawn from the committed drawings", () => {
  assert.deepEqual(Object.keys(drawings).sort(), [...CODES].sort());
  const heights = { en: 10, az: 10, kk: 10, uz: 10, de: 12, bn: 12, pl: 13 };
  for (const code of CODES) {
    const { h, src } = FLAGS[code];
    assert.equal(h, heights[code] ?? 14, code);
    assert.ok(src.startsWith(DATA_PREFIX), code);
    const png = decodePng(Buffer.from(src.slice(DATA_PREFIX.length), "base64"));
    assert.equal(png.width, 40, code);
    assert.equal(png.height, 2 * h, code);
    // Compared as pixels: another zlib may pack the same picture into other bytes.
    assert.ok(png.pixels.equals(freshPng(code).pixels), `${code}: committed flag is stale; run node tools/flags/generate.mjs`);
  }
});

test("flags: the generated block of content.js is what the generator writes", () => {
  const text = readFileSync(fileURLToPath(new URL("../../ui/content.js", import.meta.url)), "utf8");
  const block = text.slice(text.indexOf("export const FLAGS"), text.indexOf("// END GENERATED FLAGS")).trimEnd();
  const shape = (s) => s.replace(/base64,[A-Za-z0-9+/=]+/g, "base64,…");
  assert.equal(shape(block), shape(fresh));
});
