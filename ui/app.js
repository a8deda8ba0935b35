import { translator } from "./i18n.js";
import { LANGUAGES, FLAGS, ICONS, SLIDES } from "./content.js";

const SVG_NS = "http://www.w3.org/2000/svg";
const NBSP = "\u00a0";
const POLL_DELAY_MS = 200;
const CLOSE_AFTER_DONE_MS = 4000;
const SLIDE_EVERY_MS = 3600;
const SLIDE_RESET_MS = 650;
const SAMPLE_SIZE = 98765432;
const SAMPLE_SPEED = 6400000;

const stage = document.getElementById("stage");
const shell = window.__SHELL__;
const query = new URLSearchParams(location.search);
const preview = !shell;
const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
const codes = LANGUAGES.map((entry) => entry.code);
let lang = codes.includes(query.get("lang")) ? query.get("lang") : systemLanguage();
let t = translator(lang);
let info = null;
let slideIndex = 0;
let slideTimer = null;

if (query.get("scheme")) document.documentElement.dataset.scheme = query.get("scheme");

const el = (id) => document.getElementById(id);
const langBtn = el("lang-btn");
const langFlag = el("lang-flag");
const langName = el("lang-name");
const langList = el("lang-list");
const optDesktop = el("opt-desktop");
const optAutostart = el("opt-autostart");
const installBtn = el("install");
const metaLine = el("meta");
const fill = el("fill");
const amount = el("amount");
const rate = el("rate");
const slides = el("slides");
const dots = el("dots");
const errorText = el("error-text");

function systemLanguage() {
  const tags = navigator.languages ?? [navigator.language];
  for (const tag of tags) {
    const base = String(tag).toLowerCase().split(/[-_]/)[0];
    if (codes.includes(base)) return base;
  }
  return "en";
}

function render() {
  t = translator(lang);
  document.documentElement.lang = lang;
  for (const node of document.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
  for (const node of document.querySelectorAll("[data-t-title]")) {
    const text = t(node.dataset.tTitle);
    node.title = text;
    node.setAttribute("aria-label", text);
  }
  langFlag.src = FLAGS[lang].src;
  langName.textContent = LANGUAGES.find((entry) => entry.code === lang).name;
  langBtn.title = t("language");
  meta();
  buildSlides();
}

function number(n, digits) {
  return new Intl.NumberFormat(lang, {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(n);
}

function size(bytes) {
  if (bytes >= 1048576) return `${number(bytes / 1048576, bytes >= 104857600 ? 0 : 1)} ${t("mb")}`;
  return `${number(Math.max(1, bytes / 1024), 0)} ${t("kb")}`;
}

function duration(seconds) {
  if (seconds >= 90) return t("min", { n: number(Math.round(seconds / 60), 0) });
  return t("sec", { n: number(Math.max(1, Math.round(seconds)), 0) });
}

function meta() {
  metaLine.textContent = info ? t("meta", { version: info.version, size: size(info.size) }) : NBSP;
}

function buildLanguages() {
  langList.replaceChildren();
  for (const { code, name } of LANGUAGES) {
    const option = document.createElement("li");
    option.setAttribute("role", "option");
    option.dataset.code = code;
    option.lang = code;
    option.setAttribute("aria-selected", code === lang ? "true" : "false");
    const flag = document.createElement("img");
    flag.className = "lang__flag";
    flag.alt = "";
    flag.src = FLAGS[code].src;
    const label = document.createElement("span");
    label.textContent = name;
    option.append(flag, label);
    langList.append(option);
  }
}

function toggleLanguages(open) {
  const show = open ?? langList.hidden;
  langList.hidden = !show;
  langBtn.setAttribute("aria-expanded", show ? "true" : "false");
  if (show) langList.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: "center" });
}

function buildSlides() {
  const list = SLIDES[lang] ?? SLIDES.en;
  slides.replaceChildren();
  dots.replaceChildren();
  list.forEach((slide, i) => {
    const card = document.createElement("article");
    card.className = "slide";
    if (i === slideIndex) card.classList.add("is-on");
    const icon = document.createElement("span");
    icon.className = "slide__icon";
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", ICONS[slide.icon]);
    svg.append(path);
    icon.append(svg);
    const body = document.createElement("div");
    const heading = document.createElement("h2");
    heading.className = "slide__h";
    heading.textContent = slide.h;
    const text = document.createElement("p");
    text.className = "slide__p";
    text.textContent = slide.p;
    body.append(heading, text);
    card.append(icon, body);
    slides.append(card);
    const dot = document.createElement("i");
    if (i === slideIndex) dot.className = "is-on";
    dots.append(dot);
  });
}

function showSlide(next) {
  const cards = [...slides.children];
  const marks = [...dots.children];
  if (cards.length === 0) return;
  const leaving = cards[slideIndex];
  if (leaving) {
    leaving.classList.remove("is-on");
    leaving.classList.add("is-off");
  }
  marks[slideIndex]?.classList.remove("is-on");
  slideIndex = ((next % cards.length) + cards.length) % cards.length;
  const entering = cards[slideIndex];
  for (const card of cards) {
    if (card !== entering && !card.classList.contains("is-off")) card.classList.remove("is-on");
  }
  entering.classList.remove("is-off");
  // Reading the layout commits the waiting state, so the entry transition starts from it.
  void entering.offsetWidth;
  entering.classList.add("is-on");
  marks[slideIndex]?.classList.add("is-on");
  setTimeout(() => {
    const current = slides.children[slideIndex];
    for (const card of slides.children) if (card !== current) card.classList.remove("is-off");
  }, SLIDE_RESET_MS);
}

function startSlides() {
  if (reduced || slideTimer || (preview && query.has("slide"))) return;
  slideTimer = setInterval(() => showSlide(slideIndex + 1), SLIDE_EVERY_MS);
}

function view(name) {
  stage.dataset.view = name;
  if (name === "progress") startSlides();
}

function busy(on) {
  if (on) stage.setAttribute("data-busy", "");
  else stage.removeAttribute("data-busy");
}

function progress(s) {
  if (s.phase === "download") {
    busy(false);
    const share = s.total ? s.done / s.total : 0;
    fill.style.width = `${(share * 100).toFixed(1)}%`;
    amount.textContent = s.total
      ? t("progress", { done: size(s.done), total: size(s.total) })
      : t("preparing");
    let line = "";
    if (s.speed > 0) {
      line = t("speed", { speed: size(s.speed) });
      if (s.eta > 0) line += ` · ${t("left", { time: duration(s.eta) })}`;
    }
    rate.textContent = line;
  } else if (s.phase === "install") {
    busy(true);
    amount.textContent = t("setup");
    rate.textContent = "";
  }
}

function fail(code, detail) {
  busy(false);
  const word = String(code ?? "");
  const key = word.startsWith("install") ? "err_install" : `err_${word}`;
  errorText.textContent = t.has(key)
    ? t(key, { code: detail == null || detail === "" ? "?" : detail })
    : t("err_network");
  view("error");
}

async function prepare() {
  try {
    info = await shell.invoke("prepare", {});
  } catch {
    info = null;
  }
  meta();
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function install() {
  installBtn.disabled = true;
  slideIndex = 0;
  buildSlides();
  view("progress");
  progress({ phase: "download", done: 0, total: 0 });
  if (preview) return;
  try {
    await shell.invoke("start", {
      desktop: optDesktop.checked,
      autostart: optAutostart.checked,
      lang,
    });
    for (;;) {
      const s = await shell.invoke("status", {});
      if (s.phase === "done") {
        busy(false);
        view("done");
        setTimeout(() => shell.window.close(), CLOSE_AFTER_DONE_MS);
        return;
      }
      if (s.phase === "error") {
        fail(s.code, s.detail);
        return;
      }
      progress(s);
      await wait(POLL_DELAY_MS);
    }
  } catch {
    // A refused start or status leaves the view as it last was; the engine reports real failures through status.
  }
}

function closeWindow() {
  if (!preview) shell.window.close();
}

langBtn.addEventListener("click", (event) => {
  event.stopPropagation();
  toggleLanguages();
});
langList.addEventListener("click", (event) => {
  const option = event.target.closest("li");
  if (!option) return;
  lang = option.dataset.code;
  buildLanguages();
  toggleLanguages(false);
  render();
});
document.addEventListener("click", () => toggleLanguages(false));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") toggleLanguages(false);
});
installBtn.addEventListener("click", install);
el("retry").addEventListener("click", install);
for (const id of ["close", "done-close", "error-close"]) el(id).addEventListener("click", closeWindow);
el("minimize").addEventListener("click", () => {
  if (!preview) shell.window.minimize();
});

buildLanguages();
render();

if (preview) {
  info = { version: "1.0.1", size: SAMPLE_SIZE, arch: "x64" };
  slideIndex = Number(query.get("slide")) || 0;
  render();
  const v = query.get("view") || "welcome";
  if (v === "progress" || v === "install") {
    view("progress");
    const p = query.get("p") ? Number(query.get("p")) : 0.42;
    progress(
      v === "install"
        ? { phase: "install" }
        : {
            phase: "download",
            done: SAMPLE_SIZE * p,
            total: SAMPLE_SIZE,
            speed: SAMPLE_SPEED,
            eta: (SAMPLE_SIZE * (1 - p)) / SAMPLE_SPEED,
          },
    );
  } else if (v === "error") {
    fail(query.get("code") || "network", "2");
  } else {
    view(v);
  }
  if (query.get("open") === "lang") toggleLanguages(true);
} else {
  prepare();
  requestAnimationFrame(() => requestAnimationFrame(() => shell.window.show()));
}
