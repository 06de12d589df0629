// Draws the browser extension's toolbar icons (the Zelvo mascot) as RGBA PNGs.
// Usage: node scripts/extension-icons.mjs   (writes extension/icons/icon-{16,32,48,128}.png)
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZES = [16, 32, 48, 128];
const SUBSAMPLES = 8; // per axis, for smooth edges

const COLORS = {
  stalk: [66, 52, 18],
  cyan: [34, 211, 238],
  pink: [244, 114, 182],
  rim: [202, 138, 4],
  body: [250, 204, 21],
  white: [255, 255, 255],
  pupil: [30, 27, 22],
};

// Shapes in drawing order, in a unit square; later ones cover earlier ones.
const disc = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ring = (cx, cy, r, w, from, to) => (x, y) => {
  const d = Math.hypot(x - cx, y - cy);
  const a = Math.atan2(y - cy, x - cx);
  return Math.abs(d - r) <= w / 2 && a >= from && a <= to;
};
const stroke = (x1, y1, x2, y2, w) => (x, y) => {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const t = Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (x1 + t * dx), y - (y1 + t * dy)) <= w / 2;
};

const SHAPES = [
  [stroke(0.42, 0.34, 0.29, 0.12, 0.05), COLORS.stalk],
  [stroke(0.58, 0.34, 0.71, 0.12, 0.05), COLORS.stalk],
  [disc(0.28, 0.11, 0.085), COLORS.cyan],
  [disc(0.72, 0.11, 0.085), COLORS.pink],
  [disc(0.5, 0.6, 0.375), COLORS.rim],
  [disc(0.5, 0.6, 0.34), COLORS.body],
  [disc(0.355, 0.57, 0.095), COLORS.white],
  [disc(0.645, 0.57, 0.095), COLORS.white],
  [disc(0.5, 0.39, 0.085), COLORS.white],
  [disc(0.37, 0.585, 0.048), COLORS.pupil],
  [disc(0.63, 0.585, 0.048), COLORS.pupil],
  [disc(0.5, 0.405, 0.043), COLORS.pupil],
  [ring(0.5, 0.7, 0.13, 0.045, 0.35, Math.PI - 0.35), COLORS.pupil],
];

function render(size) {
  const rgba = Buffer.alloc(size * size * 4);
  const n = SUBSAMPLES * SUBSAMPLES;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const sum = [0, 0, 0, 0];
      for (let s = 0; s < n; s++) {
        const x = (px + ((s % SUBSAMPLES) + 0.5) / SUBSAMPLES) / size;
        const y = (py + (Math.floor(s / SUBSAMPLES) + 0.5) / SUBSAMPLES) / size;
        let color = null;
        for (const [inside, c] of SHAPES) if (inside(x, y)) color = c;
        if (!color) continue;
        sum[0] += color[0];
        sum[1] += color[1];
        sum[2] += color[2];
        sum[3] += 1;
      }
      const o = (py * size + px) * 4;
      if (sum[3] > 0) {
        rgba[o] = Math.round(sum[0] / sum[3]);
        rgba[o + 1] = Math.round(sum[1] / sum[3]);
        rgba[o + 2] = Math.round(sum[2] / sum[3]);
      }
      rgba[o + 3] = Math.round((255 * sum[3]) / n);
    }
  }
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

for (const size of SIZES) {
  const path = new URL(`../extension/icons/icon-${size}.png`, import.meta.url);
  writeFileSync(path, png(size, render(size)));
}
