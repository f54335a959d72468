// SPDX-License-Identifier: BSD-3-Clause
// Small readers and writers of the image files the tests and benchmarks
// exchange with the TOLM program: binary PPM, 24-bit BMP.
import { readFileSync, writeFileSync } from 'node:fs';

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
