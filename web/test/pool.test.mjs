// SPDX-License-Identifier: BSD-3-Clause
// The package's calls in a pool of workers (worker threads here, Web
// Workers in pages): the same bytes and pixels as on the calling thread,
// results handed over, and calls stopped by their signal, waiting or
// running, with the pool still whole afterwards.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { crop, loadPackage, loadTolm, nativeEncode, readBmp, samplePath } from './support.mjs';

let tolm;
let pool;
let TolmError;
let sample;
let sampleFile;

before(async () => {
  ({ TolmError } = await loadPackage());
  tolm = await loadTolm();
  pool = await loadTolm({ workers: 2 });
  sample = readBmp(samplePath);
  sampleFile = nativeEncode(samplePath, [], 'pool-sample.tlm');
});
after(() => pool?.close());

const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

describe('a pool of workers', () => {
  test('gives the bytes and pixels of the calling thread, for calls made at once', async () => {
    const modes = [{ level: 0 }, { quality: 30 }, { search: 'fast' }, {}];
    const files = await Promise.all(modes.map((options) => pool.encode(sample, options)));
    modes.forEach((options, i) => assert.ok(same(files[i], tolm.encode(sample, options)), JSON.stringify(options)));
    const [image, bmp, info] = await Promise.all([pool.decode(sampleFile), pool.decodeToBmp(sampleFile), pool.probe(sampleFile)]);
    const here = tolm.decode(sampleFile);
    assert.deepEqual([image.width, image.height, image.data.constructor.name], [here.width, here.height, 'Uint8ClampedArray']);
    assert.ok(same(image.data, here.data));
    assert.ok(same(bmp, tolm.decodeToBmp(sampleFile)));
    assert.deepEqual(info, tolm.probe(sampleFile));
    assert.equal(pool.version, tolm.version);
  });

  test('reports progress to 100 and fails as the calling thread fails', async () => {
    const seen = [];
    await pool.encode(sample, { level: 2, onProgress: (p) => seen.push(p) });
    assert.equal(seen.at(-1), 100);
    await assert.rejects(pool.decode(sampleFile.subarray(0, 40)), (e) => e instanceof TolmError && e.code === 'corrupt_data');
    await assert.rejects(pool.encode(sample, { level: 9 }), (e) => e instanceof TolmError && e.code === 'invalid_argument');
    await assert.rejects(pool.decodeToImageBitmap(sampleFile), (e) => e instanceof TolmError && e.code === 'unsupported');
  });

  test('a signal stops a call that runs, one that waits and one aborted before; a throw from onProgress too', async () => {
    const heap = await pool.heapInUse();
    const image = crop(sample, 256, 256);
    const controller = new AbortController();
    const reason = new Error('not needed');
    let reported = 0;
    // Two slow encodes fill both workers; a third waits behind them.
    const running = [0, 1].map(() =>
      pool.encode(sample, { quality: 100, signal: controller.signal, onProgress: () => ++reported }),
    );
    const waiting = pool.encode(image, { level: 2, signal: controller.signal });
    const throwing = pool.encode(image, { level: 2, onProgress: () => { throw reason; } });
    await new Promise((resolve) => setTimeout(resolve, 50));
    controller.abort(reason);
    for (const call of [...running, waiting, throwing]) await assert.rejects(call, (e) => e === reason);
    await assert.rejects(pool.decode(sampleFile, { signal: controller.signal }), (e) => e === reason);
    // The workers that were ended have been replaced, and hold nothing of the
    // calls stopped: no more than the pool held before (a fresh worker holds
    // less than one that has worked, until it has).
    assert.ok(same(await pool.encode(image, { level: 1 }), tolm.encode(image, { level: 1 })));
    const after = await pool.heapInUse();
    assert.ok(after <= heap, `the pool holds ${after} bytes, ${heap} before`);
  });
});
