// SPDX-License-Identifier: BSD-3-Clause
// TOLM in WebAssembly: decode and encode TLM files in a page, a Web Worker or
// Node, with the same bytes and pixels as the TOLM program on one thread.
//
//   const tolm = await createTolm();
//   const { width, height, data } = tolm.decode(bytes);   // RGBA, the file's alpha in A
//   const file = tolm.encode({ width, height, data }, { quality: 60 });
//
//   const pool = await createTolm({ workers: 4 });        // the same calls, in workers
//   const bitmap = await pool.decodeToImageBitmap(bytes, { signal });
//
// The module holds no DOM and no state between calls; every buffer it
// allocates for a call is released before the call returns or throws, and
// a call stopped by its AbortSignal releases everything it took.
import createCore from './tolm_core.mjs';

const codeNames = [
  'ok',
  'invalid_argument',
  'unsupported',
  'corrupt_data',
  'out_of_memory',
  'io_error',
  'cancelled',
  'limit_exceeded',
  'internal',
];

export class TolmError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'TolmError';
    this.code = code;
  }
}

const invalid = (message) => new TolmError(message, 'invalid_argument');

const searchModes = { standard: 0, fast: 1, thorough: 2 };
const encodeKeys = new Set([
  'quality',
  'effort',
  'level',
  'threshold',
  'targetSize',
  'targetBpp',
  'targetPsnr',
  'strict',
  'search',
  'restrain',
  'maxPixels',
  'onProgress',
  'signal',
  'icc',
  'exif',
  'xmp',
  'grey',
  'keepSize',
]);
// The library's target kinds.
const targetKinds = { targetSize: 1, targetBpp: 2, targetPsnr: 3 };
const decodeKeys = new Set(['maxPixels', 'signal']);
const deblockKeys = new Set([...decodeKeys, 'deblock']); // decode's own
const createKeys = new Set(['wasmBinary', 'wasmUrl', 'wasmModule', 'kernels', 'workers']);

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

async function moduleBytes(options) {
  if (options.wasmModule) return options.wasmModule;
  if (options.wasmBinary) return options.wasmBinary;
  const url = new URL(options.wasmUrl ?? './tolm.wasm', import.meta.url);
  if (isNode && url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new TolmError(`cannot load ${url}: HTTP ${response.status}`, 'io_error');
  return response.arrayBuffer();
}

function asBytes(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw invalid(`${what} must be a Uint8Array, an ArrayBuffer or a view of one`);
}

function checkKeys(options, keys, what) {
  if (options === null || typeof options !== 'object') throw invalid(`the ${what} options must be an object`);
  for (const key of Object.keys(options)) {
    if (!keys.has(key)) throw invalid(`unknown ${what} option '${key}'`);
  }
}

// The signal of a call's options, checked; a signal already aborted ends
// the call before it takes anything.
function signalOf(options) {
  const { signal } = options;
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean') {
    throw invalid('signal must be an AbortSignal');
  }
  if (signal.aborted) throw abortReason(signal);
  return signal;
}

// What an aborted call throws: the signal's reason, as fetch does.
function abortReason(signal) {
  return signal.reason ?? new TolmError('the call was aborted', 'cancelled');
}

function pixelLimit(options) {
  const limit = options?.maxPixels;
  if (limit === undefined) return -1; // the library's default
  if (!Number.isSafeInteger(limit) || limit < 0) throw invalid('maxPixels must be a whole number of at least 0 (0: no limit)');
  return limit;
}

// Loads the module: its bytes come from `wasmBinary`, else from `wasmUrl`
// (resolved against this file), else from tolm.wasm beside this file.
// (resolved against this file), else from tolm.wasm beside this file; a
// compiled `wasmModule` serves as well. `kernels: 'plain'` runs the plain
// reference kernels, `'lanes'` their portable twins without the SIMD ones,
// for comparisons. `workers: n` gives the same calls run
// in a pool of n workers, each answering with a promise.
export async function createTolm(options = {}) {
  checkKeys(options, createKeys, 'createTolm');
  if (options.kernels !== undefined && options.kernels !== 'plain' && options.kernels !== 'lanes') {
    throw invalid("kernels must be 'plain' or 'lanes' when given");
  }
  if (options.workers !== undefined) {
    if (!Number.isInteger(options.workers) || options.workers < 1 || options.workers > 64) {
      throw invalid('workers must be a whole number, 1 to 64');
    }
    const { createPool } = await import('./tolm_pool.mjs');
    const module = await compiled(options);
    return createPool({ module, kernels: options.kernels, workers: options.workers });
  }
  const bytes = await moduleBytes(options);
  let refuse;
  // An instantiation that fails leaves the loader waiting: its error ends
  // the start instead.
  const refused = new Promise((resolve, reject) => {
    refuse = reject;
  });
  const core = await Promise.race([
    createCore({
      instantiateWasm(imports, receive) {
        const made = bytes instanceof WebAssembly.Module
          ? WebAssembly.instantiate(bytes, imports).then((instance) => receive(instance, bytes))
          : WebAssembly.instantiate(bytes, imports).then(({ instance, module }) => receive(instance, module));
        made.catch(refuse);
        return {};
      },
      preRun: [
        (module) => {
          if (options.kernels) module.ENV.TOLM_KERNELS = options.kernels;
        },
      ],
      print: () => {},
      printErr: () => {},
    }),
    refused,
  ]);
  return makeApi(core);
}

// The module compiled once, for every worker of a pool.
async function compiled(options) {
  const bytes = await moduleBytes(options);
  if (bytes instanceof WebAssembly.Module) return bytes;
  try {
    return await WebAssembly.compile(bytes);
  } catch (error) {
    throw new TolmError(`cannot compile the module: ${error.message}`, 'unsupported');
  }
}

function makeApi(core) {
  const text = new TextDecoder();
  // The module's memory as it is now: a call may have grown it.
  const memory = () => core.HEAPU8.buffer;

  function copyIn(bytes) {
    const at = core._malloc(bytes.length || 1);
    if (!at) throw new TolmError('not enough memory', 'out_of_memory');
    new Uint8Array(memory(), at, bytes.length).set(bytes);
    return at;
  }

  // Runs one call with its result record and returns what it filled:
  // {width, height, at, size}, `at` to be released with free. A failure is
  // thrown with the library's message.
  function run(call, inputs) {
    const out = core._malloc(20);
    if (!out) {
      inputs.forEach((at) => core._free(at));
      throw new TolmError('not enough memory', 'out_of_memory');
    }
    try {
      call(out);
      const words = new Int32Array(memory(), out, 5);
      const [code, width, height] = words;
      const size = words[3] >>> 0;
      const at = words[4] >>> 0;
      if (code !== 0) {
        const message = at ? text.decode(new Uint8Array(memory(), at, size)) : 'not enough memory';
        core._free(at);
        throw new TolmError(message, codeNames[code] ?? 'internal');
      }
      return { width, height, at, size };
    } finally {
      core._free(out);
      inputs.forEach((at) => core._free(at));
    }
  }

  function take(result) {
    try {
      return memory().slice(result.at, result.at + result.size);
    } finally {
      core._free(result.at);
    }
  }

  function json(call, inputs) {
    return JSON.parse(text.decode(take(run(call, inputs))));
  }

  function fileCall(bytes, call) {
    const file = asBytes(bytes, 'the file');
    const at = copyIn(file);
    return [(out) => call(at, file.length, out), [at]];
  }

  function decodeWith(entry, bytes, options, keys = decodeKeys) {
    checkKeys(options, keys, 'decode');
    signalOf(options);
    const limit = pixelLimit(options);
    return run(...fileCall(bytes, (at, size, out) => entry(at, size, limit, out)));
  }

  function readMetadata(file) {
    const m = json(...fileCall(file, (at, size, out) => core._tolm_web_metadata(at, size, out)));
    for (const key of ['icc', 'exif', 'xmp']) {
      m[key] = m[key].length === 2 ? file.slice(m[key][0], m[key][0] + m[key][1]) : null;
    }
    return m;
  }

  const api = {
    version: utf8z(memory(), core._tolm_web_version()),

    // A file with an extension block also gives what it carries: icc, exif
    // and xmp (Uint8Arrays or null), grey, and codedWidth and codedHeight
    // beside the true width and height a keepSize encode kept.
    decode(bytes, options = {}) {
      const file = asBytes(bytes, 'the file');
      const deblock = options.deblock ?? false;
      if (typeof deblock !== 'boolean') throw invalid('deblock must be true or false');
      const result = decodeWith(
        (at, size, limit, out) => core._tolm_web_decode(at, size, limit, deblock ? 1 : 0, out),
        file,
        options,
        deblockKeys,
      );
      const data = new Uint8ClampedArray(take(result));
      // A file with alpha decodes some pixel below full; any other is opaque.
      let hasAlpha = false;
      for (let i = 3; i < data.length && !hasAlpha; i += 4) hasAlpha = data[i] !== 255;
      const image = { width: result.width, height: result.height, data, hasAlpha };
      const carried = readMetadata(file);
      if (!carried.extension) return image;
      return {
        ...image,
        icc: carried.icc,
        exif: carried.exif,
        xmp: carried.xmp,
        grey: carried.grey,
        codedWidth: carried.codedWidth,
        codedHeight: carried.codedHeight,
      };
    },

    // What the file's extension block holds, without decoding the image:
    // icc, exif and xmp (copies, or null), grey, the sizes, every chunk and
    // the lines of any damage (a damaged chunk is left out).
    metadata(bytes, options = {}) {
      checkKeys(options, new Set(['signal']), 'metadata');
      signalOf(options);
      return readMetadata(asBytes(bytes, 'the file'));
    },

    // The decoded image as a whole 24-bit BMP file, top row first: bytes
    // any browser shows as an image.
    decodeToBmp(bytes, options = {}) {
      return new Uint8Array(take(decodeWith(core._tolm_web_decode_bmp, bytes, options)));
    },

    // The decoded image as an ImageBitmap, ready to draw (pages and workers).
    async decodeToImageBitmap(bytes, options = {}) {
      if (typeof createImageBitmap !== 'function' || typeof ImageData !== 'function') {
        throw new TolmError('ImageBitmap is not available here', 'unsupported');
      }
      const image = api.decode(bytes, options);
      const bitmap = await createImageBitmap(new ImageData(image.data, image.width, image.height), {
        premultiplyAlpha: 'none',
        colorSpaceConversion: 'none',
      });
      if (options.signal?.aborted) {
        bitmap.close();
        throw abortReason(options.signal);
      }
      return bitmap;
    },

    encode(image, options = {}) {
      if (!image || typeof image !== 'object') throw invalid('the image must be an object {width, height, data}');
      const { width, height } = image;
      if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0) {
        throw invalid('the image width and height must be whole numbers of at least 1');
      }
      const data = asBytes(image.data, 'image.data');
      if (data.length !== width * height * 4) {
        throw invalid(`image.data holds ${data.length} bytes; ${width} x ${height} RGBA pixels are ${width * height * 4}`);
      }
      checkKeys(options, encodeKeys, 'encode');
      const { quality, effort, level, threshold, strict = false, search = 'standard', restrain = false, onProgress } =
        options;
      const given = ['quality', 'level', 'threshold', ...Object.keys(targetKinds)].filter(
        (key) => options[key] !== undefined,
      );
      if (given.length > 1) throw invalid(`the options ${given.join(' and ')} exclude each other`);
      let mode = 0;
      let rdQuality = 0;
      let levelValue = -1;
      let thresholdValue = NaN;
      let targetKind = 0;
      let targetValue = 0;
      if (quality !== undefined) {
        if (!Number.isInteger(quality)) throw invalid('quality must be a whole number, 0 to 100');
        mode = 1;
        rdQuality = Math.min(Math.max(quality, 0), 100);
      } else if (level !== undefined) {
        if (!Number.isInteger(level)) throw invalid('level must be a whole number, 0 to 4');
        levelValue = level;
      } else if (threshold !== undefined) {
        if (typeof threshold !== 'number' || !Number.isFinite(threshold) || threshold < 0) {
          throw invalid('threshold must be a finite number of at least 0');
        }
        thresholdValue = threshold;
      } else if (given.length === 1) {
        // A target: its value is the library's to judge, once it is a number.
        targetValue = options[given[0]];
        if (typeof targetValue !== 'number') throw invalid(`${given[0]} must be a number`);
        targetKind = targetKinds[given[0]];
      }
      if (typeof strict !== 'boolean') throw invalid('strict must be true or false');
      if (effort !== undefined) {
        if (quality === undefined && targetKind === 0) {
          throw invalid('effort is for the rate-distortion encoder: give it with quality or a target');
        }
        if (!Number.isInteger(effort) || effort < 1 || effort > 9) throw invalid('effort must be a whole number, 1 to 9');
      }
      if (!Object.hasOwn(searchModes, search)) throw invalid("search must be 'standard', 'fast' or 'thorough'");
      if (typeof restrain !== 'boolean') throw invalid('restrain must be true or false');
      if (onProgress !== undefined && typeof onProgress !== 'function') throw invalid('onProgress must be a function');
      const carried = ['icc', 'exif', 'xmp'].map((key) =>
        options[key] === undefined || options[key] === null ? new Uint8Array(0) : asBytes(options[key], key),
      );
      const { grey = false, keepSize = false } = options;
      if (typeof grey !== 'boolean') throw invalid('grey must be true or false');
      if (typeof keepSize !== 'boolean') throw invalid('keepSize must be true or false');
      const joined = new Uint8Array(carried.reduce((sum, part) => sum + part.length, 0));
      carried.reduce((offset, part) => (joined.set(part, offset), offset + part.length), 0);
      const signal = signalOf(options);
      const limit = pixelLimit(options);
      // The encode asks at every report whether to go on: it stops when the
      // signal is aborted or onProgress throws, and returns "cancelled"
      // having released all it took; what stopped it is thrown then.
      let stopped = null;
      const report = (percent) => {
        if (!stopped && signal?.aborted) stopped = { error: abortReason(signal) };
        if (stopped) return true;
        try {
          onProgress?.(percent);
        } catch (error) {
          stopped = { error };
          return true;
        }
        if (signal?.aborted) stopped = { error: abortReason(signal) };
        return stopped !== null;
      };
      const at = copyIn(data);
      let metadataAt = 0;
      if (joined.length) {
        try {
          metadataAt = copyIn(joined);
        } catch (error) {
          core._free(at);
          throw error;
        }
      }
      core.tolmProgress = report;
      core.tolmProgressError = undefined;
      let file;
      try {
        const result = run(
          (out) =>
            core._tolm_web_encode(at, width, height, mode, rdQuality, effort ?? 5, levelValue, thresholdValue,
              searchModes[search], restrain ? 1 : 0, limit, onProgress || signal ? 1 : 0, targetKind, targetValue,
              strict ? 1 : 0, metadataAt, carried[0].length, carried[1].length, carried[2].length, grey ? 1 : 0,
              keepSize ? 1 : 0, out),
          metadataAt ? [at, metadataAt] : [at],
        );
        file = new Uint8Array(take(result));
      } catch (error) {
        const cause = stopped ?? core.tolmProgressError;
        if (cause && error instanceof TolmError && error.code === 'cancelled') throw cause.error;
        throw error;
      } finally {
        core.tolmProgress = undefined;
        core.tolmProgressError = undefined;
      }
      // The library reports up to 99 while it works; the file is whole now.
      onProgress?.(100);
      return file;
    },

    probe(bytes, options = {}) {
      checkKeys(options, new Set(['signal']), 'probe');
      signalOf(options);
      return json(...fileCall(bytes, (at, size, out) => core._tolm_web_probe(at, size, out)));
    },

    inspect(bytes, options = {}) {
      checkKeys(options, decodeKeys, 'inspect');
      signalOf(options);
      const limit = pixelLimit(options);
      return json(...fileCall(bytes, (at, size, out) => core._tolm_web_inspect(at, size, limit, out)));
    },

    // Bytes the module's allocator holds: what a leak would raise.
    heapInUse() {
      return core._tolm_web_heap_in_use() >>> 0;
    },
  };
  return api;
}

function utf8z(buffer, at) {
  const bytes = new Uint8Array(buffer);
  let end = at;
  while (bytes[end]) ++end;
  return new TextDecoder().decode(bytes.subarray(at, end));
}
