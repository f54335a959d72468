// SPDX-License-Identifier: BSD-3-Clause
// What the web tests share: where the built package and the TOLM program
// are, the program run on files, and small readers of the images it writes.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { readPpm } from './images.mjs';

export { crop, readBmp, readPpm, writeBmp } from './images.mjs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through CTest, or set it by hand`);
  return value;
}

export const webDir = required('TOLM_WEB_DIR');
export const tolmBinary = required('TOLM_BINARY');
export const sourceDir = required('TOLM_SOURCE_DIR');
export const workDir = process.env.TOLM_WORK_DIR ?? path.join(webDir, '..', 'web-test-work');
mkdirSync(workDir, { recursive: true });

export const samplePath = path.join(sourceDir, 'examples', 'sample.bmp');
export const conformanceDir = path.join(sourceDir, 'tests', 'conformance', 'files');

export async function loadTolm(options) {
  const { createTolm } = await import(pathToFileURL(path.join(webDir, 'tolm.mjs')).href);
  return createTolm(options);
}

export async function loadPackage() {
  return import(pathToFileURL(path.join(webDir, 'tolm.mjs')).href);
}

export function work(name) {
  return path.join(workDir, name);
}

// Runs the TOLM program; gives its exit status and standard error.
export function runTolm(args) {
  const run = spawnSync(tolmBinary, args, { encoding: 'utf8' });
  if (run.error) throw run.error;
  return { status: run.status, stderr: run.stderr, stdout: run.stdout };
}

// The program's decode of a TLM file: {width, height, rgb}.
export function nativeDecode(tlmPath, options = []) {
  const out = work(`${path.basename(tlmPath)}${options.join('')}.ppm`);
  execFileSync(tolmBinary, ['d', '-T1', ...options, tlmPath, out], { stdio: 'ignore' });
  return readPpm(out);
}

// The program's encode of an image file with the options given, on one
// thread: the file's bytes.
export function nativeEncode(imagePath, options, name) {
  const out = work(name);
  execFileSync(tolmBinary, ['e', '-T1', ...options, imagePath, out], { stdio: 'ignore' });
  return new Uint8Array(readFileSync(out));
}

// The first pixel where RGBA pixels and the program's RGB ones differ, or
// null when none does.
export function firstDifference(rgba, native) {
  if (rgba.width !== native.width || rgba.height !== native.height) {
    return `size ${rgba.width} x ${rgba.height}, the program's ${native.width} x ${native.height}`;
  }
  for (let i = 0, n = native.width * native.height; i < n; ++i) {
    for (let c = 0; c < 3; ++c) {
      if (rgba.data[i * 4 + c] !== native.rgb[i * 3 + c]) {
        return `pixel (${i % native.width}, ${Math.floor(i / native.width)}) channel ${c}: ` +
          `${rgba.data[i * 4 + c]}, the program's ${native.rgb[i * 3 + c]}`;
      }
    }
    if (rgba.data[i * 4 + 3] !== 255) return `pixel ${i}: alpha ${rgba.data[i * 4 + 3]}`;
  }
  return null;
}

// PSNR over the red, green and blue samples of the decoded area, the
// original cropped to it.
export function psnr(original, decoded) {
  let sum = 0;
  for (let y = 0; y < decoded.height; ++y) {
    for (let x = 0; x < decoded.width; ++x) {
      for (let c = 0; c < 3; ++c) {
        const e = original.data[(y * original.width + x) * 4 + c] - decoded.rgb[(y * decoded.width + x) * 3 + c];
        sum += e * e;
      }
    }
  }
  const mse = sum / (decoded.width * decoded.height * 3);
  return 10 * Math.log10((255 * 255) / mse);
}
