// SPDX-License-Identifier: BSD-3-Clause
// The page's slow work, off its main thread: reading image files, encoding,
// decoding and measuring. One job at a time, answered in the order asked.
import { createTolm } from './tolm.mjs';

const tolmReady = createTolm();
let original = null; // the image being encoded, as the browser read it

const now = () => performance.now();

function failure(id, error) {
  const message = error?.name === 'TolmError' ? error.message : `${error?.message ?? error}`;
  self.postMessage({ id, kind: 'failed', message, code: error?.code ?? null });
}

async function readImage(file) {
  const bitmap = await createImageBitmap(file, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
    return { width: bitmap.width, height: bitmap.height, data };
  } finally {
    bitmap.close();
  }
}

// PSNR over the red, green and blue samples of the area the file codes (the
// original cropped to the decoded size), of the pixels that show: those of
// alpha 0 are not seen, and the encoder may give them any colour.
function psnr(source, decoded) {
  let sum = 0;
  let shown = 0;
  const { width, height } = decoded;
  for (let y = 0; y < height; ++y) {
    let s = y * source.width * 4;
    let d = y * width * 4;
    for (let x = 0; x < width; ++x, s += 4, d += 4) {
      if (source.data[s + 3] === 0) continue;
      ++shown;
      const r = source.data[s] - decoded.data[d];
      const g = source.data[s + 1] - decoded.data[d + 1];
      const b = source.data[s + 2] - decoded.data[d + 2];
      sum += r * r + g * g + b * b;
    }
  }
  const mse = shown ? sum / (shown * 3) : 0;
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// The original's top-left area of the decoded size.
function crop(source, width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y) {
    data.set(source.data.subarray(y * source.width * 4, y * source.width * 4 + width * 4), y * width * 4);
  }
  return { width, height, data };
}

const jobs = {
  async view(tolm, { id, bytes, decoding }) {
    const start = now();
    const image = tolm.decode(new Uint8Array(bytes), decoding);
    const decodeMs = now() - start;
    self.postMessage({ id, kind: 'viewed', image, decodeMs, size: bytes.byteLength }, [image.data.buffer]);
  },

  async load(tolm, { id, file }) {
    original = null;
    original = await readImage(file);
    self.postMessage({ id, kind: 'loaded', width: original.width, height: original.height });
  },

  async encode(tolm, { id, options, decoding }) {
    if (!original) throw new Error('no image to encode');
    let shown = -1;
    const onProgress = (percent) => {
      if (percent !== shown) self.postMessage({ id, kind: 'progress', percent: (shown = percent) });
    };
    const started = now();
    const file = tolm.encode(original, { ...options, onProgress });
    const encodeMs = now() - started;
    const decodeStart = now();
    const image = tolm.decode(file, decoding);
    const decodeMs = now() - decodeStart;
    const source = crop(original, image.width, image.height);
    const quality = psnr(source, image);
    self.postMessage(
      { id, kind: 'encoded', file, image, source, encodeMs, decodeMs, psnr: quality },
      [file.buffer, image.data.buffer, source.data.buffer],
    );
  },
};

let queue = Promise.resolve();
self.onmessage = ({ data: job }) => {
  queue = queue.then(async () => {
    try {
      await jobs[job.kind](await tolmReady, job);
    } catch (error) {
      failure(job.id, error);
    }
  });
};
