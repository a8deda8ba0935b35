// Rasterises the flag drawings in drawings/ into small PNG pictures. A drawing is a list of
// filled shapes in its own view box, painted in order; each pixel averages a grid of samples.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { deflateSync, inflateSync } from "node:zlib";

export const WIDTH = 40;
const SAMPLES = 8;

export function loadDrawings(dir) {
  const drawings = {};
  for (const file of readdirSync(dir).filter((name) => name.endsWith(".json")).sort()) {
    drawings[file.slice(0, -5)] = JSON.parse(readFileSync(join(dir, file), "utf8"));
  }
  return drawings;
}

function hexColour(text) {
  const m = /^#([0-9a-f]{6})$/i.exec(text);
  if (!m) throw new Error(`bad colour ${text}`);
  const n = parseInt(m[1], 16);
  return [n >> 16, (n >> 8) & 255, n & 255];
}

function inPolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function starPoints([cx, cy, outer, inner, points, rotation]) {
  const out = [];
  for (let i = 0; i < points * 2; i++) {
    const r = i % 2 ? inner : outer;
    const a = ((rotation + (180 / points) * i) * Math.PI) / 180;
    out.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return out;
}

// A thick segment as a rectangle around it (butt ends).
function linePoints([x1, y1, x2, y2, width]) {
  const len = Math.hypot(x2 - x1, y2 - y1);
  const nx = (-(y2 - y1) / len) * (width / 2);
  const ny = ((x2 - x1) / len) * (width / 2);
  return [
    [x1 + nx, y1 + ny],
    [x2 + nx, y2 + ny],
    [x2 - nx, y2 - ny],
    [x1 - nx, y1 - ny],
  ];
}

function rotate([x, y], degrees, cx, cy) {
  const a = (degrees * Math.PI) / 180;
  const dx = x - cx;
  const dy = y - cy;
  return [cx + dx * Math.cos(a) - dy * Math.sin(a), cy + dx * Math.sin(a) + dy * Math.cos(a)];
}

// Turns one shape record into a point test in view-box coordinates.
function compile(shape) {
  let base;
  if (shape.rect) {
    const [x, y, w, h] = shape.rect;
    base = (px, py) => px >= x && px < x + w && py >= y && py < y + h;
  } else if (shape.circle) {
    const [cx, cy, r] = shape.circle;
    base = (px, py) => (px - cx) ** 2 + (py - cy) ** 2 < r * r;
  } else if (shape.ring) {
    const [cx, cy, outer, inner] = shape.ring;
    base = (px, py) => {
      const d = (px - cx) ** 2 + (py - cy) ** 2;
      return d < outer * outer && d >= inner * inner;
    };
  } else if (shape.poly || shape.star || shape.line) {
    const points = shape.poly ?? (shape.star ? starPoints(shape.star) : linePoints(shape.line));
    base = (px, py) => inPolygon(points, px, py);
  } else {
    throw new Error(`shape without a form: ${JSON.stringify(shape)}`);
  }
  let test = base;
  if (shape.clip) {
    const inner = test;
    test = (px, py) => inner(px, py) && shape.clip.some((poly) => inPolygon(poly, px, py));
  }
  if (shape.repeat) {
    const [n, dx, dy] = shape.repeat;
    const inner = test;
    test = (px, py) => {
      for (let k = 0; k < n; k++) if (inner(px - k * dx, py - k * dy)) return true;
      return false;
    };
  }
  if (shape.spin) {
    const [n, cx, cy] = shape.spin;
    const inner = test;
    test = (px, py) => {
      for (let k = 0; k < n; k++) if (inner(...rotate([px, py], (-360 / n) * k, cx, cy))) return true;
      return false;
    };
  }
  if (shape.scale) {
    const [sx, sy, cx, cy] = shape.scale;
    const inner = test;
    test = (px, py) => inner(cx + (px - cx) / sx, cy + (py - cy) / sy);
  }
  if (shape.rotate) {
    const [degrees, cx, cy] = shape.rotate;
    const inner = test;
    test = (px, py) => inner(...rotate([px, py], -degrees, cx, cy));
  }
  return { test, colour: hexColour(shape.fill) };
}

// RGB pixels, row by row, of a drawing 40 px wide and 2 × h high.
export function renderFlag(drawing) {
  const width = WIDTH;
  const height = drawing.h * 2;
  const [vw, vh] = drawing.view;
  const shapes = drawing.shapes.map(compile).reverse();
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const sum = [0, 0, 0];
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const px = ((x + (sx + 0.5) / SAMPLES) / width) * vw;
          const py = ((y + (sy + 0.5) / SAMPLES) / height) * vh;
          const hit = shapes.find((shape) => shape.test(px, py));
          if (!hit) throw new Error(`${drawing.country}: nothing painted at ${px}, ${py}`);
          for (let c = 0; c < 3; c++) sum[c] += hit.colour[c];
        }
      }
      const at = (y * width + x) * 3;
      for (let c = 0; c < 3; c++) pixels[at + c] = Math.round(sum[c] / (SAMPLES * SAMPLES));
    }
  }
  return { width, height, pixels };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function predictor(type, a, b, c) {
  return [0, a, b, Math.floor((a + b) / 2), paeth(a, b, c)][type];
}

// Each row takes the filter with the smallest sum of absolute differences, the usual heuristic.
export function encodePng({ width, height, pixels }) {
  const stride = width * 3;
  const rows = [];
  for (let y = 0; y < height; y++) {
    let best = null;
    for (let type = 0; type < 5; type++) {
      const row = Buffer.alloc(stride + 1);
      row[0] = type;
      let cost = 0;
      for (let i = 0; i < stride; i++) {
        const x = pixels[y * stride + i];
        const a = i >= 3 ? pixels[y * stride + i - 3] : 0;
        const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
        const c = i >= 3 && y > 0 ? pixels[(y - 1) * stride + i - 3] : 0;
        const v = (x - predictor(type, a, b, c)) & 255;
        row[i + 1] = v;
        cost += v < 128 ? v : 256 - v;
      }
      if (!best || cost < best.cost) best = { row, cost };
    }
    rows.push(best.row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    SIGNATURE,
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Reads back what encodePng writes (8-bit RGB, not interlaced), checking every chunk's CRC.
export function decodePng(bytes) {
  if (!bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG");
  let at = 8;
  let header = null;
  const data = [];
  for (;;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (crc32(bytes.subarray(at + 4, at + 8 + length)) !== bytes.readUInt32BE(at + 8 + length)) {
      throw new Error(`bad CRC in ${type}`);
    }
    at += 12 + length;
    if (type === "IHDR") header = body;
    else if (type === "IDAT") data.push(body);
    else if (type === "IEND") break;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  if (header[8] !== 8 || header[9] !== 2 || header[12] !== 0) throw new Error("unsupported PNG form");
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 3;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const type = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const a = i >= 3 ? pixels[y * stride + i - 3] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= 3 && y > 0 ? pixels[(y - 1) * stride + i - 3] : 0;
      pixels[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + predictor(type, a, b, c)) & 255;
    }
  }
  return { width, height, pixels };
}

export const DATA_PREFIX = "data:image/png;base64,";

export function flagsModuleText(codes, drawings) {
  const lines = ["export const FLAGS = {"];
  for (const code of codes) {
    const drawing = drawings[code];
    if (!drawing) throw new Error(`no flag drawing for ${code}`);
    const src = DATA_PREFIX + encodePng(renderFlag(drawing)).toString("base64");
    lines.push(`  ${code}: { h: ${drawing.h}, src: "${src}" },`);
  }
  lines.push("};");
  return lines.join("\n");
}

export const BEGIN = "// BEGIN GENERATED FLAGS";
export const END = "// END GENERATED FLAGS";

export function replaceRegion(text, body) {
  const start = text.indexOf(BEGIN);
  const end = text.indexOf(END);
  if (start < 0 || end < start) throw new Error("content.js has no generated flags region");
  return `${text.slice(0, start + BEGIN.length)}\n${body}\n${text.slice(end)}`;
}
