// The window's content security policy, as the program sends it with index.html: the fixed
// directives plus one hash source per script file, which joins script-src.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src ipc: talvoran-ipc://localhost";

export const SCRIPT_FILES = ["content.js", "app.js", "i18n.js"];

export function scriptHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

export function pagePolicy(uiDir) {
  const hashes = SCRIPT_FILES.map((name) => scriptHash(readFileSync(`${uiDir}/${name}`)));
  return BASE_POLICY.replace("script-src 'self'", `script-src 'self' ${hashes.join(" ")}`);
}
