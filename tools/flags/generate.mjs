// Rewrites the FLAGS block of ui/content.js from the drawings: node tools/flags/generate.mjs
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { flagsModuleText, loadDrawings, replaceRegion } from "./flags.mjs";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const contentPath = here("../../ui/content.js");
const { LANGUAGES } = await import(contentPath);
const body = flagsModuleText(
  LANGUAGES.map((entry) => entry.code),
  loadDrawings(here("./drawings")),
);
const before = readFileSync(contentPath, "utf8");
const after = replaceRegion(before, body);
if (after !== before) writeFileSync(contentPath, after);
console.log(after === before ? "content.js is up to date" : "content.js flags rewritten");
