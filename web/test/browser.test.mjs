// SPDX-License-Identifier: BSD-3-Clause
// The page in headless Chromium, served from 127.0.0.1 as the docs say:
// a TLM file opened through the file input shows the program's pixels, a
// PNG encoded at two qualities shows its progress meanwhile and then the
// program's size and the PSNR of its decode, a damaged file dropped on the page shows the library's message,
// and every control is reached with the keyboard. Screenshots of the page
// at desktop and phone widths are kept as test artefacts.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { firstDifference, nativeDecode, nativeEncode, psnr, readBmp, runTolm, samplePath, sourceDir, webDir, work } from './support.mjs';

const modules = process.env.TOLM_TEST_MODULES;
const chromiumPath = process.env.TOLM_CHROMIUM;
const artefacts = process.env.TOLM_ARTEFACTS ?? work('artefacts');
mkdirSync(artefacts, { recursive: true });

let server;
let origin;
let browser;
let page;
const pageErrors = [];
const foreignRequests = [];

// python3 -m http.server on a free port of 127.0.0.1; resolves to its origin.
function serve(dir) {
  server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dir], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let said = '';
    const timer = setTimeout(() => reject(new Error(`the server did not start: ${said}`)), 10000);
    server.stdout.on('data', (chunk) => {
      said += chunk;
      const port = /port (\d+)/.exec(said)?.[1];
      if (port) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${port}`);
      }
    });
    server.on('exit', (code) => reject(new Error(`the server ended (${code}): ${said}`)));
  });
}

async function waitForState(state, what) {
  try {
    await page.waitForFunction((s) => document.body.dataset.state === s, state, { timeout: 60000 });
  } catch (error) {
    const shown = await page.evaluate(() => [document.body.dataset.state, document.getElementById('error').textContent]);
    throw new Error(`${what}: the page stayed ${shown.join(': ')}`);
  }
}

// The figures the page shows, once it is ready with a file of other size
// than `previous`.
async function figuresAfter(previous, what) {
  try {
    await page.waitForFunction(
      (p) => document.body.dataset.state === 'ready' && document.getElementById('size').dataset.bytes !== p,
      previous,
      { timeout: 60000 },
    );
  } catch (error) {
    const shown = await page.evaluate(() => [document.body.dataset.state, document.getElementById('error').textContent]);
    throw new Error(`${what}: no new result, the page is ${shown.join(': ')}`);
  }
  return page.evaluate(() => ({
    bytes: Number(document.getElementById('size').dataset.bytes),
    bpp: document.getElementById('bpp').textContent,
    psnr: document.getElementById('psnr').textContent,
  }));
}

async function canvasPixels() {
  const { width, height, base64 } = await page.evaluate(() => {
    const canvas = document.getElementById('decoded');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  });
  return { width, height, data: new Uint8Array(Buffer.from(base64, 'base64')) };
}

before(async () => {
  assert.ok(modules && chromiumPath, 'TOLM_TEST_MODULES and TOLM_CHROMIUM are set by CTest');
  const { chromium } = createRequire(path.join(modules, 'package.json'))('playwright-core');
  origin = await serve(webDir);
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // The page needs nothing from outside this machine.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith('blob:') || url.startsWith('data:')) return route.continue();
    foreignRequests.push(url);
    return route.abort();
  });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') pageErrors.push(message.text());
  });
  await page.goto(`${origin}/`);
  await page.screenshot({ path: path.join(artefacts, 'page-start.png'), fullPage: true });
});

// Figures that take more than one line in their box, and the tags of the
// view that are not shown.
function layoutFaults() {
  return page.evaluate(() => {
    const faults = [];
    for (const dd of document.querySelectorAll('.figures dd')) {
      const range = document.createRange();
      range.selectNodeContents(dd);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) faults.push(`${dd.id}: "${dd.textContent}" on ${lines.size} lines`);
    }
    if (!document.getElementById('compare').hidden) {
      for (const tag of document.querySelectorAll('.tag:not([hidden])')) {
        if (!tag.offsetParent) faults.push(`tag "${tag.textContent}" not shown`);
      }
    }
    return faults;
  });
}

after(async () => {
  await browser?.close();
  server?.kill();
});

test('a TLM file opened through the file input shows the pixels of the program', async () => {
  const file = work('browser-view.tlm');
  writeFileSync(file, nativeEncode(samplePath, ['-Q40'], 'browser-view.tlm'));
  await page.setInputFiles('#file', file);
  await waitForState('ready', 'viewing a TLM file');
  assert.equal(firstDifference(await canvasPixels(), nativeDecode(file)), null);
  const shown = await page.evaluate(() => document.getElementById('size').dataset.bytes);
  assert.equal(Number(shown), readFileSync(file).length);
  assert.equal(await page.textContent('#carries'), 'nothing more');
});

test('a file that keeps its true size is shown at it, and the page says what the file carries', async () => {
  const file = work('browser-kept.tlm');
  const bytes = nativeEncode(samplePath, ['--keep-size'], 'browser-kept.tlm');
  const before = await page.evaluate(() => document.getElementById('size').dataset.bytes);
  await page.setInputFiles('#file', file);
  await figuresAfter(before, 'viewing a file with an extension block');
  assert.equal(await page.evaluate(() => document.getElementById('size').dataset.bytes), String(bytes.length));
  assert.equal(firstDifference(await canvasPixels(), nativeDecode(file)), null);
  assert.equal(await page.textContent('#dimensions'), '451 × 300');
  assert.equal(await page.textContent('#carries'), 'true size (coded 456 × 304)');
  await page.screenshot({ path: path.join(artefacts, 'page-carries.png'), fullPage: true });
});

test('the deblocking toggle shows the pixels of the program\'s --deblock, and off again its exact decode', async () => {
  const file = work('browser-deblock.tlm');
  writeFileSync(file, nativeEncode(samplePath, ['-Q15'], 'browser-deblock.tlm'));
  await page.setInputFiles('#file', file);
  await waitForState('ready', 'viewing a TLM file');
  const shows = async (expected, what) => {
    let difference = 'not yet shown';
    for (let tries = 0; tries < 100 && difference !== null; ++tries) {
      await page.waitForTimeout(100);
      difference = firstDifference(await canvasPixels(), expected);
    }
    assert.equal(difference, null, what);
  };
  await shows(nativeDecode(file), 'the exact decode');
  await page.check('#deblock');
  await shows(nativeDecode(file, ['--deblock']), 'deblocked');
  await page.screenshot({ path: path.join(artefacts, 'page-deblocked.png'), fullPage: true });
  await page.uncheck('#deblock');
  await shows(nativeDecode(file), 'the exact decode again');
});

test('a PNG encoded at two qualities shows the size of the program\'s file and the PSNR of its decode', async () => {
  const png = work('sample.png');
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests', 'support', 'bmp_to_png.py'), samplePath, png]);
  const original = readBmp(samplePath);
  const expected = (quality) => {
    const name = `browser-q${quality}.tlm`;
    const bytes = nativeEncode(samplePath, [`-Q${quality}`], name);
    const decoded = nativeDecode(work(name));
    return { bytes: bytes.length, bpp: ((bytes.length * 8) / (decoded.width * decoded.height)).toFixed(3), psnr: `${psnr(original, decoded).toFixed(2)} dB` };
  };

  await page.fill('#quality', '60');
  await page.setInputFiles('#file', png);
  // The encode runs in the worker: the page goes on showing its progress.
  await page.waitForFunction(
    () => document.body.dataset.state === 'busy' && document.getElementById('progress').value > 0,
    null,
    { timeout: 60000, polling: 10 },
  );
  let shown = await figuresAfter('', 'encoding at quality 60');
  assert.deepEqual(shown, expected(60));
  assert.deepEqual(await layoutFaults(), []);
  await page.fill('#split', '35');
  await page.screenshot({ path: path.join(artefacts, 'page-desktop.png'), fullPage: true });

  // The second quality from the keyboard: Home takes the slider to 0.
  await page.focus('#quality');
  await page.keyboard.press('Home');
  // The earlier result stays whole, its tags too, while the new one is made.
  await page.waitForFunction(() => document.body.dataset.state === 'busy', null, { timeout: 60000, polling: 5 });
  assert.deepEqual(await layoutFaults(), []);
  shown = await figuresAfter(String(shown.bytes), 'encoding at quality 0');
  assert.deepEqual(shown, expected(0));
  assert.equal(await page.inputValue('#quality'), '0');

  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone's window`);
  assert.deepEqual(await layoutFaults(), [], 'at phone width');
  await page.screenshot({ path: path.join(artefacts, 'page-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('a PNG with transparency is coded with its alpha and shown over a checkerboard', async () => {
  // The sample cut out as a disc with a soft edge, and its alpha alone.
  const png = work('cut-out.png');
  const plane = work('cut-out-alpha.bin');
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from PIL import Image, ImageDraw, ImageFilter
im = Image.open(sys.argv[1]).convert('RGB')
w, h = im.size
mask = Image.new('L', im.size, 0)
ImageDraw.Draw(mask).ellipse([w * 0.15, h * 0.1, w * 0.85, h * 0.9], fill=255)
mask = mask.filter(ImageFilter.GaussianBlur(4))
im.putalpha(mask)
im.save(sys.argv[2])
open(sys.argv[3], 'wb').write(bytes([w & 255, w >> 8, h & 255, h >> 8]) + mask.tobytes())
`, samplePath, png, plane]);
  const raw = readFileSync(plane);
  const width = raw[0] | (raw[1] << 8);
  await page.fill('#quality', '50');
  const before = await page.evaluate(() => document.getElementById('size').dataset.bytes ?? '');
  await page.setInputFiles('#file', png);
  await figuresAfter(before, 'encoding a PNG with alpha');
  const shown = await canvasPixels();
  let same = true;
  for (let y = 0; y < shown.height; ++y) {
    for (let x = 0; x < shown.width; ++x) same &&= shown.data[(y * shown.width + x) * 4 + 3] === raw[4 + y * width + x];
  }
  assert.ok(same, 'the decoded canvas holds the alpha of the PNG');
  const backdrop = await page.evaluate(() => getComputedStyle(document.getElementById('decoded')).backgroundImage);
  assert.match(backdrop, /conic-gradient/);
  await page.fill('#split', '50');
  await page.screenshot({ path: path.join(artefacts, 'page-alpha.png'), fullPage: true });
});

test('every control is reached with the Tab key, in order', async () => {
  await page.click('h1'); // Tab goes on from the top of the page
  const reached = [];
  for (let i = 0; i < 20; ++i) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName));
  }
  const wanted = ['file', 'mode-quality', 'quality', 'level', 'restrain', 'deblock', 'download-tlm', 'download-png', 'split'];
  const order = wanted.map((id) => reached.indexOf(id));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `reached: ${reached.join(', ')}`);
});

test('a damaged file dropped on the page shows the library\'s message', async () => {
  const damaged = work('browser-damaged.tlm');
  const good = readFileSync(work('browser-view.tlm'));
  writeFileSync(damaged, good.subarray(0, good.length - 20));
  const native = runTolm(['d', damaged, work('browser-damaged.bmp')]);
  assert.equal(native.status, 1);
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'damaged.tlm'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, [...readFileSync(damaged)]);
  await waitForState('error', 'a damaged file');
  assert.equal(`TOLM: ${await page.textContent('#error')}`, native.stderr.trim());
  assert.equal(await page.isVisible('#error'), true);
});

test('the page raised no error and asked for nothing outside its server', () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(foreignRequests, []);
});
