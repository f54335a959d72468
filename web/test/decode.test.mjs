// SPDX-License-Identifier: BSD-3-Clause
// Decoding in WebAssembly against the TOLM program: the same pixels, the
// same refusals with the same messages, nothing left allocated.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import {
  conformanceDir,
  firstDifference,
  loadPackage,
  loadTolm,
  nativeDecode,
  nativeEncode,
  readBmp,
  runTolm,
  samplePath,
  work,
} from './support.mjs';

let tolm;
let plain;
let TolmError;
let sampleFile; // the program's default encode of the sample image

before(async () => {
  ({ TolmError } = await loadPackage());
  tolm = await loadTolm();
  plain = await loadTolm({ kernels: 'plain' });
  sampleFile = nativeEncode(samplePath, [], 'sample.tlm');
});

// A copy of `file` with a little-endian value written at `offset`.
function patched(file, offset, value, bytes = 4) {
  const copy = file.slice();
  const view = new DataView(copy.buffer);
  if (bytes === 2) view.setUint16(offset, value, true);
  else view.setUint32(offset, value, true);
  return copy;
}

function stream(file, name) {
  const found = tolm.inspect(file).streams.find((s) => s.name === name);
  assert.ok(found, name);
  return found;
}

describe('decoded pixels', () => {
  const files = readdirSync(conformanceDir).filter((name) => name.endsWith('.tlm')).sort();

  test('the conformance files decode to the pixels of the program, with the default and the plain kernels', () => {
    assert.ok(files.length >= 10, `conformance files in ${conformanceDir}`);
    for (const name of files) {
      const file = path.join(conformanceDir, name);
      const native = nativeDecode(file);
      const bytes = readFileSync(file);
      assert.equal(firstDifference(tolm.decode(bytes), native), null, name);
      assert.equal(firstDifference(plain.decode(bytes), native), null, `${name}, plain kernels`);
    }
  });

  test('the sample image encoded by the program in several modes decodes to its pixels', () => {
    for (const options of [[], ['-R'], ['-F', '-V0'], ['-Q30'], ['-Q90', '-R']]) {
      const name = `sample${options.join('')}.tlm`;
      nativeEncode(samplePath, options, name);
      const file = work(name);
      assert.equal(firstDifference(tolm.decode(readFileSync(file)), nativeDecode(file)), null, name);
    }
  });

  test('deblock gives the pixels of the program\'s --deblock, with the default and the plain kernels', () => {
    const file = work('sample-Q15.tlm');
    nativeEncode(samplePath, ['-Q15'], 'sample-Q15.tlm');
    const bytes = readFileSync(file);
    const deblocked = nativeDecode(file, ['--deblock']);
    assert.equal(firstDifference(tolm.decode(bytes, { deblock: true }), deblocked), null);
    assert.equal(firstDifference(plain.decode(bytes, { deblock: true }), deblocked), null);
    assert.notEqual(firstDifference(tolm.decode(bytes), deblocked), null);
    assert.throws(() => tolm.decode(bytes, { deblock: 'yes' }), (error) => error.code === 'invalid_argument');
  });

  test('any view of the bytes decodes alike', () => {
    const reference = tolm.decode(sampleFile);
    const padded = new Uint8Array(sampleFile.length + 7);
    padded.set(sampleFile, 3);
    for (const input of [sampleFile.buffer.slice(0), new DataView(padded.buffer, 3, sampleFile.length), padded.subarray(3, 3 + sampleFile.length)]) {
      const image = tolm.decode(input);
      assert.equal(image.width, reference.width);
      assert.deepEqual(image.data, reference.data);
    }
  });

  test('probe and inspect describe the file as the header and the program say', () => {
    const info = tolm.probe(sampleFile);
    assert.equal(info.valid, true);
    assert.equal(info.problem, '');
    assert.deepEqual([info.width, info.height], [448, 296]);
    const view = new DataView(sampleFile.buffer, sampleFile.byteOffset);
    assert.deepEqual([info.windowX, info.windowY], [view.getUint16(12, true), view.getUint16(14, true)]);
    const described = tolm.inspect(sampleFile);
    assert.equal(described.fileSize, sampleFile.length);
    assert.equal(described.streams.length, 19);
    assert.equal(described.streams[0].offset, view.getUint32(20, true));
    // The program's look inside names every stream with its size.
    const listing = runTolm(['i', work('sample.tlm')]).stdout;
    for (const s of described.streams) assert.match(listing, new RegExp(`${s.name}\\b.*\\b${s.length}\\b`), s.name);
    const [y] = described.planes;
    assert.equal(y.blocksX * y.blocksY, y.smooth + y.raw + y.coded.reduce((a, b) => a + b, 0));
  });
});

describe('damaged files', () => {
  // Each damage with the part of the message that says what is wrong.
  const cases = () => {
    const terms = stream(sampleFile, 'y_term_fields');
    const blockBytes = stream(sampleFile, 'y_block_bytes');
    const meanRuns = stream(sampleFile, 'y_mean_runs');
    const steps = stream(sampleFile, 'y_coef_steps');
    return [
      ['empty', new Uint8Array(0), /not a TLM file/],
      ['another format', new TextEncoder().encode('\x89PNG\r\n\x1a\n...'), /not a TLM file/],
      ['cut inside the header', sampleFile.subarray(0, 50), /shorter than the 96-byte header/],
      ['cut before the last stream', sampleFile.subarray(0, terms.offset + 2), /the file is truncated: stream \d+ ends at byte \d+ of \d+/],
      ['cut by one byte', sampleFile.subarray(0, sampleFile.length - 1), /the file is truncated: stream \d+ ends at byte \d+ of \d+/],
      ['a stream offset outside the file', patched(sampleFile, 20 + 4 * 5, sampleFile.length + 100), /the file is truncated: stream 5 ends at byte \d+ of \d+/],
      ['a zero width', patched(sampleFile, 8, 0, 2), /image size/],
      ['a chroma factor of 3', (() => { const c = sampleFile.slice(); c[18] = 3; return c; })(), /colour sub-sampling/],
      ['mean runs cut short', patched(sampleFile, meanRuns.offset, 1), /y_mean_runs ends early/],
      ['raw samples cut short', patched(sampleFile, blockBytes.offset, blockBytes.length >> 1), /y_block_bytes ends early/],
      ['term fields cut short', patched(sampleFile, terms.offset, terms.length - 1), /y_term_fields ends early/],
      // Found only while the blocks are rebuilt, into the pixels allocated.
      ['coefficient steps cut short', patched(sampleFile, steps.offset, steps.length - 1), /y_coef_steps ends early/],
    ];
  };

  test('each is refused with a TolmError that carries the program\'s message and the code corrupt_data', () => {
    for (const [what, bytes, reason] of cases()) {
      const file = work(`damaged-${what.replaceAll(' ', '-')}.tlm`);
      writeFileSync(file, bytes);
      const native = runTolm(['d', file, work('damaged.bmp')]);
      assert.equal(native.status, 1, `${what}: the program's exit status`);
      assert.throws(
        () => tolm.decode(bytes),
        (error) => {
          assert.ok(error instanceof TolmError, `${what}: ${error}`);
          assert.equal(error.name, 'TolmError');
          assert.equal(error.code, 'corrupt_data', what);
          assert.match(error.message, reason, what);
          assert.equal(`TOLM: ${error.message}`, native.stderr.trim(), what);
          return true;
        },
      );
    }
  });

  test('1000 failed decodes leave the heap as it was', () => {
    const damaged = cases().map(([, bytes]) => bytes);
    for (const bytes of damaged) assert.throws(() => tolm.decode(bytes), TolmError); // once, for what stays
    const before = tolm.heapInUse();
    for (let i = 0; i < 1000; ++i) {
      assert.throws(() => tolm.decode(damaged[i % damaged.length]), TolmError);
    }
    assert.equal(tolm.heapInUse(), before);
    // Inspect stops where its checks end, short of the rebuilt blocks: some
    // damage it lets through.
    for (let i = 0; i < 100; ++i) {
      try {
        tolm.inspect(damaged[i % damaged.length]);
      } catch (error) {
        assert.ok(error instanceof TolmError, `${error}`);
      }
      tolm.decode(sampleFile);
    }
    assert.equal(tolm.heapInUse(), before);
  });

  test('probe tells a bad header from bytes that are no TLM file', () => {
    assert.equal(tolm.probe(patched(sampleFile, 8, 0, 2)).valid, false);
    assert.match(tolm.probe(patched(sampleFile, 8, 0, 2)).problem, /image size/);
    assert.throws(() => tolm.probe(sampleFile.subarray(0, 40)), { name: 'TolmError', code: 'corrupt_data' });
    assert.throws(() => tolm.decode('not bytes'), { name: 'TolmError', code: 'invalid_argument' });
  });
});

describe('limits', () => {
  test('a huge header is refused before anything is allocated, and maxPixels sets the bound', () => {
    const huge = patched(patched(sampleFile, 8, 0xfff8, 2), 10, 0xfff8, 2);
    const heap = tolm.heapInUse();
    for (const call of [() => tolm.decode(huge), () => tolm.inspect(huge)]) {
      assert.throws(call, (error) => error.code === 'limit_exceeded' && /pixels/.test(error.message));
    }
    assert.equal(tolm.heapInUse(), heap);

    const pixels = 448 * 296;
    assert.throws(() => tolm.decode(sampleFile, { maxPixels: pixels - 1 }), { code: 'limit_exceeded' });
    assert.equal(tolm.decode(sampleFile, { maxPixels: pixels }).width, 448);
    assert.equal(tolm.decode(sampleFile, { maxPixels: 0 }).width, 448);
    // Without a limit the huge header gets as far as the streams it lacks.
    assert.throws(() => tolm.decode(huge, { maxPixels: 0 }), { code: 'corrupt_data' });
    assert.throws(() => tolm.decode(sampleFile, { maxPixels: -1 }), { code: 'invalid_argument' });
  });
});

describe('metadata and the true size', () => {
  const profile = new Uint8Array(300).map((_, i) => (i * 7) & 255);
  const exif = new TextEncoder().encode('II*\0\x08\0\0\0exif');
  const xmp = new TextEncoder().encode('<x:xmpmeta/>');

  test('a file keeps the profile, EXIF, XMP and true size, and decodes at the size the program does', () => {
    const image = tolm.decode(sampleFile);
    assert.equal(image.icc, undefined); // a file without a block decodes as it always did
    const file = tolm.encode(image, { icc: profile, exif, xmp, keepSize: true });
    const decoded = tolm.decode(file);
    assert.deepEqual([decoded.width, decoded.height, decoded.codedWidth], [448, 296, 448]);
    assert.deepEqual(decoded.icc, profile);
    assert.deepEqual(decoded.exif, exif);
    assert.deepEqual(decoded.xmp, xmp);
    assert.equal(decoded.grey, false);
    assert.deepEqual(
      tolm.metadata(file).chunks.map((c) => c.type),
      ['ICCP', 'EXIF', 'XMP '],
    );

    // The sample's 451 x 300 through the program with --keep-size.
    const kept = nativeEncode(samplePath, ['--keep-size'], 'kept.tlm');
    writeFileSync(work('kept.tlm'), kept);
    const whole = tolm.decode(kept);
    assert.deepEqual([whole.width, whole.height, whole.codedWidth, whole.codedHeight], [451, 300, 456, 304]);
    assert.equal(firstDifference(whole, nativeDecode(work('kept.tlm'))), null);
    // The sample's own pixels encoded with keepSize: the program's bytes.
    assert.deepEqual(tolm.encode(readBmp(samplePath), { keepSize: true }), kept);
  });

  test('a damaged block leaves the image whole and says what was left out', () => {
    const file = tolm.encode(tolm.decode(sampleFile), { icc: profile, xmp });
    const damaged = file.slice();
    damaged[file.length - 10] ^= 1; // inside the XMP's data, the last chunk
    const decoded = tolm.decode(damaged);
    // The pixels of the file with its block cut away (the block's 12-byte
    // header comes before its first chunk).
    const streams = file.slice(0, tolm.metadata(file).chunks[0].offset - 12);
    assert.deepEqual(decoded.data, tolm.decode(streams).data);
    assert.deepEqual(decoded.icc, profile);
    assert.equal(decoded.xmp, null);
    assert.match(tolm.metadata(damaged).damage[0], /XMP .*CRC does not match/);
  });
});
