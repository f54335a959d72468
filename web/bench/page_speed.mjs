// SPDX-License-Identifier: BSD-3-Clause
// From bytes on the server to pixels on screen in Chromium: a TLM file
// shown through the drop-in (tolm_images.js and its service worker) against
// the browser's own JPEG and WebP of the same picture at the same file size,
// for pictures of about 0.5, 2 and 12 megapixels.
//
//   node web/bench/page_speed.mjs --web build/release/wasm/web --tolm build/release/TOLM \
//     --modules build/release/web/modules [--rounds 7] [--source tests/corpus/astronaut.bmp]
//
// Each picture is the source scaled to the size (bilinear), encoded by TOLM
// with its defaults; the JPEG and the WebP are made by this Chromium at the
// quality whose file is nearest that size. One timing: an <img> is given the
// file's URL (a fresh one each time, so that no cache answers), and the
// clock stops at the first frame drawn after img.decode() has resolved and
// the image is in the page. Rounds interleave the formats, each round in
// another order; the table gives medians, the ratios of TLM's time to
// JPEG's and WebP's, and the longest main-thread task seen while the TLM
// image was on its way (long-task observer); a second table times two parts
// of TLM's way alone: the decode into a BMP and the browser's showing of it.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { readBmp, writeBmp } from '../test/images.mjs';

const { values: args } = parseArgs({
  options: {
    web: { type: 'string' },
    tolm: { type: 'string' },
    modules: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    rounds: { type: 'string', default: '7' },
    source: { type: 'string', default: path.join(import.meta.dirname ?? '.', '..', '..', 'tests', 'corpus', 'astronaut.bmp') },
  },
});
if (!args.web || !args.tolm || !args.modules) {
  console.error('usage: page_speed.mjs --web DIR --tolm TOLM --modules DIR [--rounds N] [--source BMP]');
  process.exit(2);
}
const rounds = Number(args.rounds);
const sizes = [
  ['0.5 MP', 816, 612],
  ['2 MP', 1632, 1224],
  ['12 MP', 4000, 3000],
];

function scaled(image, width, height) {
  const out = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y) {
    const fy = Math.min(((y + 0.5) * image.height) / height - 0.5, image.height - 1);
    const y0 = Math.max(0, Math.floor(fy)), y1 = Math.min(image.height - 1, y0 + 1), wy = Math.max(0, fy - y0);
    for (let x = 0; x < width; ++x) {
      const fx = Math.min(((x + 0.5) * image.width) / width - 0.5, image.width - 1);
      const x0 = Math.max(0, Math.floor(fx)), x1 = Math.min(image.width - 1, x0 + 1), wx = Math.max(0, fx - x0);
      for (let c = 0; c < 4; ++c) {
        const at = (yy, xx) => image.data[(yy * image.width + xx) * 4 + c];
        const top = at(y0, x0) * (1 - wx) + at(y0, x1) * wx;
        const bottom = at(y1, x0) * (1 - wx) + at(y1, x1) * wx;
        out[(y * width + x) * 4 + c] = top * (1 - wy) + bottom * wy;
      }
    }
  }
  return { width, height, data: out };
}

const site = mkdtempSync(path.join(os.tmpdir(), 'tolm-page-bench-'));
mkdirSync(path.join(site, 'tolm'));
for (const name of ['tolm.mjs', 'tolm_core.mjs', 'tolm.wasm', 'tolm_images.js', 'tolm_sw.mjs']) {
  copyFileSync(path.join(args.web, name), path.join(site, 'tolm', name));
}
writeFileSync(path.join(site, 'tolm_sw.mjs'), "import './tolm/tolm_sw.mjs';\n");
writeFileSync(
  path.join(site, 'index.html'),
  '<!doctype html><meta charset="utf-8"><script src="tolm/tolm_images.js" data-worker="tolm_sw.mjs" data-scope="./"></script><body></body>',
);
const source = readBmp(args.source);
for (const [, width, height] of sizes) {
  const name = `p${width}`;
  writeBmp(path.join(site, `${name}.bmp`), scaled(source, width, height));
  execFileSync(args.tolm, ['e', path.join(site, `${name}.bmp`), path.join(site, `${name}.tlm`)], { stdio: 'ignore' });
}

const server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', site], {
  stdio: ['ignore', 'pipe', 'ignore'],
});
const origin = await new Promise((resolve) => {
  let said = '';
  server.stdout.on('data', (chunk) => {
    said += chunk;
    const port = /port (\d+)/.exec(said)?.[1];
    if (port) resolve(`http://127.0.0.1:${port}`);
  });
});

const { chromium } = createRequire(path.resolve(args.modules, 'package.json'))('playwright-core');
const browser = await chromium.launch({ executablePath: args.chromium, headless: true });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => navigator.serviceWorker.controller, null, { timeout: 60000 });

  // The JPEG and WebP nearest each TLM file's size, made by this browser.
  const files = {};
  for (const [label, width] of sizes) {
    const name = `p${width}`;
    const target = statSync(path.join(site, `${name}.tlm`)).size;
    const made = await page.evaluate(
      async ({ url, target }) => {
        const bitmap = await createImageBitmap(await (await fetch(url)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        canvas.getContext('2d').drawImage(bitmap, 0, 0);
        const out = {};
        for (const type of ['image/jpeg', 'image/webp']) {
          let low = 0, high = 100, best = null;
          // The quality whose size is nearest the target, found by halving.
          for (let step = 0; step < 8; ++step) {
            const q = Math.round((low + high) / 2);
            const blob = await canvas.convertToBlob({ type, quality: q / 100 });
            if (!best || Math.abs(blob.size - target) < Math.abs(best.size - target)) best = { size: blob.size, q, blob };
            if (blob.size > target) high = q - 1;
            else low = q + 1;
            if (low > high) break;
          }
          const bytes = new Uint8Array(await best.blob.arrayBuffer());
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          out[type] = { q: best.q, base64: btoa(text) };
        }
        return out;
      },
      { url: `${name}.bmp`, target },
    );
    writeFileSync(path.join(site, `${name}.jpg`), Buffer.from(made['image/jpeg'].base64, 'base64'));
    writeFileSync(path.join(site, `${name}.webp`), Buffer.from(made['image/webp'].base64, 'base64'));
    files[label] = {
      tlm: target,
      jpg: statSync(path.join(site, `${name}.jpg`)).size,
      webp: statSync(path.join(site, `${name}.webp`)).size,
      q: { jpg: made['image/jpeg'].q, webp: made['image/webp'].q },
    };
  }

  const time = (url) =>
    page.evaluate(
      (u) =>
        new Promise((resolve, reject) => {
          for (const old of document.querySelectorAll('img')) old.remove();
          const long = [];
          const observer = new PerformanceObserver((list) => long.push(...list.getEntries().map((e) => e.duration)));
          observer.observe({ type: 'longtask' });
          const img = new Image();
          const start = performance.now();
          img.src = u;
          img
            .decode()
            .then(() => {
              document.body.append(img);
              requestAnimationFrame(() => {
                const ms = performance.now() - start;
                setTimeout(() => {
                  observer.disconnect();
                  resolve({ ms, longest: long.length ? Math.max(...long) : 0 });
                }, 0);
              });
            })
            .catch(() => reject(new Error(`${u} did not decode`)));
        }),
      url,
    );

  const kinds = ['tlm', 'jpg', 'webp'];
  const times = {};
  let n = 0;
  for (let r = 0; r < rounds + 1; ++r) {
    for (const [label, width] of sizes) {
      const order = kinds.slice(r % 3).concat(kinds.slice(0, r % 3));
      for (const kind of order) {
        const result = await time(`p${width}.${kind}?n=${++n}`);
        if (r === 0) continue; // the warm-up round
        (times[`${label} ${kind}`] ??= []).push(result);
      }
    }
  }
  const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
  console.log(`Chromium ${browser.version()}, ${rounds} rounds; load: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('| picture | TLM bytes | JPEG bytes (q) | WebP bytes (q) | TLM ms | JPEG ms | WebP ms | TLM / JPEG | TLM / WebP | longest main-thread task, TLM |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const [label] of sizes) {
    const m = Object.fromEntries(kinds.map((k) => [k, median(times[`${label} ${k}`].map((t) => t.ms))]));
    const longest = Math.max(...times[`${label} tlm`].map((t) => t.longest));
    const f = files[label];
    console.log(
      `| ${label} | ${f.tlm} | ${f.jpg} (${f.q.jpg}) | ${f.webp} (${f.q.webp}) | ${m.tlm.toFixed(1)} | ${m.jpg.toFixed(1)} | ` +
        `${m.webp.toFixed(1)} | ${(m.tlm / m.jpg).toFixed(2)}x | ${(m.tlm / m.webp).toFixed(2)}x | ${longest ? `${longest.toFixed(0)} ms` : 'none over 50 ms'} |`,
    );
  }

  // Where TLM's time goes, each part timed alone in the same page: the
  // package's decode into a BMP (on the page's thread, for the figure
  // only), and the browser's handling of that BMP from a blob URL.
  const parts = await page.evaluate(
    async ({ names, rounds: n }) => {
      const { createTolm } = await import('./tolm/tolm.mjs');
      const tolm = await createTolm();
      const out = {};
      for (const name of names) {
        const bytes = new Uint8Array(await (await fetch(`${name}.tlm`)).arrayBuffer());
        const decode = [], show = [];
        for (let i = 0; i < n; ++i) {
          const start = performance.now();
          const bmp = tolm.decodeToBmp(bytes);
          decode.push(performance.now() - start);
          const url = URL.createObjectURL(new Blob([bmp], { type: 'image/bmp' }));
          const img = new Image();
          const shown = performance.now();
          img.src = url;
          await img.decode();
          show.push(performance.now() - shown);
          URL.revokeObjectURL(url);
        }
        const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
        out[name] = { decode: median(decode), show: median(show) };
      }
      return out;
    },
    { names: sizes.map(([, width]) => `p${width}`), rounds },
  );
  console.log();
  console.log('| picture | decode to BMP (WebAssembly) ms | the BMP shown from a blob URL ms |');
  console.log('|---|---|---|');
  for (const [label, width] of sizes) {
    const p = parts[`p${width}`];
    console.log(`| ${label} | ${p.decode.toFixed(1)} | ${p.show.toFixed(1)} |`);
  }
} finally {
  await browser.close();
  server.kill();
}
