// What the web tests share: where the built package and the TOLM program
// are, the program run on files, and small readers of the images it writes.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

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
export function nativeDecode(tlmPath) {
  const out = work(`${path.basename(tlmPath)}.ppm`);
  execFileSync(tolmBinary, ['d', '-T1', tlmPath, out], { stdio: 'ignore' });
  return readPpm(out);
}

// The program's encode of an image file with the options given, on one
// thread: the file's bytes.
export function nativeEncode(imagePath, options, name) {
  const out = work(name);
  execFileSync(tolmBinary, ['e', '-T1', ...options, imagePath, out], { stdio: 'ignore' });
  return new Uint8Array(readFileSync(out));
}

export function readPpm(file) {
  const bytes = readFileSync(file);
  // "P6", width, height, maxval, each ended by one white-space byte.
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(bytes[at]))) ++at;
    const start = at;
    while (!/\s/.test(String.fromCharCode(bytes[at]))) ++at;
    fields.push(bytes.toString('latin1', start, at));
  }
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`${file}: not an 8-bit binary PPM`);
  const width = Number(fields[1]);
  const height = Number(fields[2]);
  return { width, height, rgb: bytes.subarray(at + 1, at + 1 + width * height * 3) };
}

// A 24-bit uncompressed BMP as RGBA with opaque alpha.
export function readBmp(file) {
  const bytes = readFileSync(file);
  if (bytes.toString('latin1', 0, 2) !== 'BM' || bytes.readUInt16LE(28) !== 24 || bytes.readUInt32LE(30) !== 0) {
    throw new Error(`${file}: not an uncompressed 24-bit BMP`);
  }
  const offset = bytes.readUInt32LE(10);
  const width = bytes.readInt32LE(18);
  const rawHeight = bytes.readInt32LE(22);
  const height = Math.abs(rawHeight);
  const stride = (width * 3 + 3) & ~3;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y) {
    const row = offset + (rawHeight < 0 ? y : height - 1 - y) * stride;
    for (let x = 0; x < width; ++x) {
      const s = row + x * 3;
      const d = (y * width + x) * 4;
      data[d] = bytes[s + 2];
      data[d + 1] = bytes[s + 1];
      data[d + 2] = bytes[s];
      data[d + 3] = 255;
    }
  }
  return { width, height, data };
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

// Writes RGBA pixels as a 24-bit BMP, bottom row first.
export function writeBmp(file, { width, height, data }) {
  const stride = (width * 3 + 3) & ~3;
  const bytes = Buffer.alloc(54 + stride * height);
  bytes.write('BM', 0, 'latin1');
  bytes.writeUInt32LE(bytes.length, 2);
  bytes.writeUInt32LE(54, 10);
  bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(width, 18);
  bytes.writeInt32LE(height, 22);
  bytes.writeUInt16LE(1, 26);
  bytes.writeUInt16LE(24, 28);
  bytes.writeUInt32LE(stride * height, 34);
  for (let y = 0; y < height; ++y) {
    const row = 54 + (height - 1 - y) * stride;
    for (let x = 0; x < width; ++x) {
      const s = (y * width + x) * 4;
      bytes[row + x * 3] = data[s + 2];
      bytes[row + x * 3 + 1] = data[s + 1];
      bytes[row + x * 3 + 2] = data[s];
    }
  }
  writeFileSync(file, bytes);
}

// The top-left width x height pixels of an RGBA image.
export function crop(image, width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y) data.set(image.data.subarray(y * image.width * 4, (y * image.width + width) * 4), y * width * 4);
  return { width, height, data };
}
