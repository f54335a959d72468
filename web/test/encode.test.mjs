// SPDX-License-Identifier: BSD-3-Clause
// Encoding in WebAssembly against the TOLM program on one thread: the same
// bytes for every mode, and options refused as the library refuses them.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { crop, loadTolm, nativeEncode, readBmp, samplePath, work, writeBmp } from './support.mjs';

let tolm;
let plain;
let sample;

before(async () => {
  tolm = await loadTolm();
  plain = await loadTolm({ kernels: 'plain' });
  sample = readBmp(samplePath);
});

// The package's options beside the program's for the same encode, on the
// sample image and on a small crop of it (where the slowest settings run).
const modes = [
  [{}, []],
  [{ level: 0 }, ['-V0']],
  [{ level: 1, search: 'thorough', restrain: true }, ['-V1', '-M', '-R']],
  [{ level: 3 }, ['-V3']],
  [{ level: 4, restrain: true }, ['-V4', '-R']],
  [{ search: 'fast' }, ['-F']],
  [{ search: 'thorough' }, ['-M']],
  [{ threshold: 1500 }, ['-W1500']],
  [{ threshold: 0 }, ['-W0']],
  [{ quality: 0 }, ['-Q0']],
  [{ quality: 50 }, ['-Q50']],
  [{ quality: 70, restrain: true }, ['-Q70', '-R']],
  [{ targetSize: 20000 }, ['--size', '20000']],
  [{ targetPsnr: 36 }, ['--target-psnr', '36']],
  [{ quality: 30, effort: 1 }, ['-Q30', '-E1']],
  [{ quality: 60, effort: 9 }, ['-Q60', '-E9']],
  [{ targetSize: 20000, effort: 2 }, ['--size', '20000', '-E2']],
];
const smallModes = [
  [{ quality: 100 }, ['-Q100']],
  [{ quality: 130 }, ['-Q130']], // both clamp to 100
  [{ quality: -5, restrain: true }, ['-Q-5', '-R']],
  [{ level: 0, search: 'thorough' }, ['-V0', '-M']],
];

const label = (args) => (args.length ? args.join(' ') : '(default)');

function firstByteDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return `byte ${i}: ${a[i]}, the program's ${b[i]}`;
  return a.length === b.length ? null : `${a.length} bytes, the program's ${b.length}`;
}

describe('encoded bytes', () => {
  test('every mode writes exactly the bytes of the program on one thread', () => {
    for (const [options, args] of modes) {
      const native = nativeEncode(samplePath, args, `sample${args.join('')}.tlm`);
      assert.equal(firstByteDifference(tolm.encode(sample, options), native), null, label(args));
    }
    const small = crop(sample, 100, 72);
    writeBmp(work('small.bmp'), small);
    for (const [options, args] of smallModes) {
      const native = nativeEncode(work('small.bmp'), args, `small${args.join('')}.tlm`);
      assert.equal(firstByteDifference(tolm.encode(small, options), native), null, `small image, ${label(args)}`);
    }
  });

  test('the plain kernels write the same bytes as the fastest', () => {
    for (const [options, args] of modes.filter(([, args]) => ['-V0', '-M', '-Q50'].includes(args[0]))) {
      assert.equal(firstByteDifference(plain.encode(sample, options), tolm.encode(sample, options)), null, label(args));
    }
  });

  test('alpha comes back exactly, and opaque alpha keeps the bytes', () => {
    const translucent = { ...sample, data: sample.data.map((v, i) => (i % 4 === 3 ? (i * 7) & 255 : v)) };
    const back = tolm.decode(tolm.encode(translucent, { quality: 40 }));
    assert.ok(back.hasAlpha);
    let same = true;
    for (let y = 0; y < back.height; ++y) {
      for (let x = 0; x < back.width; ++x) same &&= back.data[(y * back.width + x) * 4 + 3] === translucent.data[(y * sample.width + x) * 4 + 3];
    }
    assert.ok(same, 'the alpha decodes as it was');
    assert.equal(tolm.decode(tolm.encode(sample, { quality: 40 })).hasAlpha, false);
  });

  test('progress, rising to 100 at the end, is reported without changing the bytes', () => {
    for (const options of [{ quality: 40 }, { level: 2 }]) {
      const seen = [];
      const signal = new AbortController().signal;
      const file = tolm.encode(sample, { ...options, signal, onProgress: (percent) => seen.push(percent) });
      assert.equal(firstByteDifference(file, tolm.encode(sample, options)), null);
      assert.ok(seen.length > 2, `progress reports: ${seen}`);
      assert.equal(seen.at(-1), 100, `progress: ${seen}`);
      assert.ok(seen.slice(0, -1).every((p, i) => p >= 0 && p <= 99 && (i === 0 || p >= seen[i - 1])), `progress: ${seen}`);
    }
  });

  test('an encode decodes to the image the program would decode, and a Uint8Array serves as well', () => {
    const bytes = { width: sample.width, height: sample.height, data: new Uint8Array(sample.data) };
    const file = tolm.encode(bytes, { level: 2 });
    assert.equal(firstByteDifference(file, tolm.encode(sample)), null);
    const image = tolm.decode(file);
    assert.deepEqual([image.width, image.height], [448, 296]);
  });
});

describe('stopped encodes', () => {
  // Each way of stopping an encode, on a 256 x 256 image: what it throws,
  // and that it leaves the heap as it was, 10,000 times over.
  test('an encode aborted by its signal or by a throw from onProgress releases all it took', () => {
    const image = crop(sample, 256, 256);
    const heap = tolm.heapInUse();
    const ways = [
      ['aborted before the call', (signal) => ({ signal }), (controller) => controller.abort()],
      ['aborted at the first report', (signal, controller) => ({ signal, onProgress: () => controller.abort() })],
      ['onProgress throws', () => ({ onProgress: () => { throw new RangeError('stop here'); } })],
    ];
    const halfway = ['aborted halfway', (signal, controller) => ({ signal, onProgress: (p) => p >= 50 && controller.abort() })];
    for (let i = 0; i < 10010; ++i) {
      // Most stop at once (a thousand take a second); a few in the midst of the search.
      const [what, options, before] = i < 10 ? halfway : ways[i % ways.length];
      const controller = new AbortController();
      before?.(controller);
      assert.throws(
        () => tolm.encode(image, { level: i % 5, ...options(controller.signal, controller) }),
        (error) => (what === 'onProgress throws' ? error instanceof RangeError : error.name === 'AbortError'),
        what,
      );
    }
    // The rate-distortion encoder, from its first report, and with a reason of the caller's.
    const reason = new Error('no longer wanted');
    for (const quality of [0, 75]) {
      const controller = new AbortController();
      assert.throws(() => tolm.encode(image, { quality, signal: controller.signal, onProgress: () => controller.abort(reason) }), (e) => e === reason);
      assert.throws(() => tolm.encode(image, { quality, onProgress: () => { throw reason; } }), (e) => e === reason);
    }
    assert.equal(tolm.heapInUse(), heap);
    // The module is as good as new.
    assert.equal(firstByteDifference(tolm.encode(image, { level: 1 }), plain.encode(image, { level: 1 })), null);
  });
});

describe('refused encodes', () => {
  const tiny = { width: 8, height: 8, data: new Uint8ClampedArray(8 * 8 * 4) };
  const cases = [
    ['no image', undefined, {}, 'invalid_argument', /must be an object/],
    ['a width of 0', { width: 0, height: 16, data: new Uint8Array(0) }, {}, 'invalid_argument', /at least 1/],
    ['a short buffer', { width: 16, height: 16, data: new Uint8Array(16 * 16 * 3) }, {}, 'invalid_argument', /768 bytes/],
    ['an image smaller than 16 x 16', tiny, {}, 'unsupported', /16 x 16/],
    ['an unknown option', null, { qualty: 50 }, 'invalid_argument', /unknown encode option 'qualty'/],
    ['quality and level together', null, { quality: 50, level: 2 }, 'invalid_argument', /exclude each other/],
    ['a fractional quality', null, { quality: 0.5 }, 'invalid_argument', /whole number/],
    ['level 5', null, { level: 5 }, 'invalid_argument', /level/],
    ['an effort without quality', null, { effort: 3 }, 'invalid_argument', /effort is for the rate-distortion/],
    ['effort 10', null, { quality: 50, effort: 10 }, 'invalid_argument', /effort must be a whole number, 1 to 9/],
    ['a negative threshold', null, { threshold: -1 }, 'invalid_argument', /threshold/],
    ['an unknown search', null, { search: 'deep' }, 'invalid_argument', /search/],
    ['a pixel limit below the image', null, { maxPixels: 1000 }, 'limit_exceeded', /pixels/],
    ['a quality and a target', null, { quality: 50, targetSize: 9000 }, 'invalid_argument', /exclude each other/],
    ['a target of no bytes', null, { targetSize: 0 }, 'invalid_argument', /target 0 is not a finite number above 0/],
    ['a target as text', null, { targetBpp: '1' }, 'invalid_argument', /targetBpp must be a number/],
    ['a strict target not met', null, { targetSize: 100, strict: true }, 'unsupported', /cannot be met/],
    ['a signal that is not one', null, { signal: true }, 'invalid_argument', /AbortSignal/],
  ];

  test('each throws a TolmError with its code and says why', () => {
    for (const [what, image, options, code, reason] of cases) {
      assert.throws(
        () => tolm.encode(image === null ? sample : image, options),
        (error) => error.name === 'TolmError' && error.code === code && reason.test(error.message),
        what,
      );
    }
    // Refusals leave nothing allocated.
    const heap = tolm.heapInUse();
    for (const [, image, options] of cases) assert.throws(() => tolm.encode(image === null ? sample : image, options));
    assert.equal(tolm.heapInUse(), heap);
  });
});
