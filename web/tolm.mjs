// SPDX-License-Identifier: BSD-3-Clause
// TOLM in WebAssembly: decode and encode TLM files in a page, a Web Worker or
// Node, with the same bytes and pixels as the TOLM program on one thread.
//
//   const tolm = await createTolm();
//   const { width, height, data } = tolm.decode(bytes);   // RGBA
//   const file = tolm.encode({ width, height, data }, { quality: 60 });
//
// The module holds no DOM and no state between calls; every buffer it
// allocates for a call is released before the call returns or throws.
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
  'quality', 'level', 'threshold', 'targetSize', 'targetBpp', 'targetPsnr', 'strict', 'search', 'restrain',
  'maxPixels', 'onProgress',
]);
// The library's target kinds.
const targetKinds = { targetSize: 1, targetBpp: 2, targetPsnr: 3 };

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

async function moduleBytes(options) {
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

function pixelLimit(options) {
  const limit = options?.maxPixels;
  if (limit === undefined) return -1; // the library's default
  if (!Number.isSafeInteger(limit) || limit < 0) throw invalid('maxPixels must be a whole number of at least 0 (0: no limit)');
  return limit;
}

// Loads the module: its bytes come from `wasmBinary`, else from `wasmUrl`
// (resolved against this file), else from tolm.wasm beside this file.
// `kernels: 'plain'` runs the plain reference kernels, for comparisons.
export async function createTolm(options = {}) {
  if (options.kernels !== undefined && options.kernels !== 'plain') throw invalid("kernels must be 'plain' when given");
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
        WebAssembly.instantiate(bytes, imports).then(({ instance, module }) => receive(instance, module), refuse);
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

  return {
    version: utf8z(memory(), core._tolm_web_version()),

    decode(bytes, options = {}) {
      const limit = pixelLimit(options);
      const result = run(...fileCall(bytes, (at, size, out) => core._tolm_web_decode(at, size, limit, out)));
      return { width: result.width, height: result.height, data: new Uint8ClampedArray(take(result)) };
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
      for (const key of Object.keys(options)) {
        if (!encodeKeys.has(key)) throw invalid(`unknown encode option '${key}'`);
      }
      const { quality, level, threshold, strict = false, search = 'standard', restrain = false, onProgress } = options;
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
      if (!Object.hasOwn(searchModes, search)) throw invalid("search must be 'standard', 'fast' or 'thorough'");
      if (typeof restrain !== 'boolean') throw invalid('restrain must be true or false');
      if (onProgress !== undefined && typeof onProgress !== 'function') throw invalid('onProgress must be a function');
      const limit = pixelLimit(options);
      const at = copyIn(data);
      core.tolmProgress = onProgress;
      try {
        const result = run(
          (out) =>
            core._tolm_web_encode(at, width, height, mode, rdQuality, levelValue, thresholdValue, searchModes[search],
              restrain ? 1 : 0, limit, onProgress ? 1 : 0, targetKind, targetValue, strict ? 1 : 0, out),
          [at],
        );
        return new Uint8Array(take(result));
      } finally {
        core.tolmProgress = undefined;
      }
    },

    probe(bytes) {
      return json(...fileCall(bytes, (at, size, out) => core._tolm_web_probe(at, size, out)));
    },

    inspect(bytes, options = {}) {
      const limit = pixelLimit(options);
      return json(...fileCall(bytes, (at, size, out) => core._tolm_web_inspect(at, size, limit, out)));
    },

    // Bytes the module's allocator holds: what a leak would raise.
    heapInUse() {
      return core._tolm_web_heap_in_use() >>> 0;
    },
  };
}

function utf8z(buffer, at) {
  const bytes = new Uint8Array(buffer);
  let end = at;
  while (bytes[end]) ++end;
  return new TextDecoder().decode(bytes.subarray(at, end));
}
