// SPDX-License-Identifier: BSD-3-Clause
// One worker of the package's pool (tolm_pool.mjs): an instance of the
// module of its own, running one call at a time as the pool hands them over
// and answering with the results transferred.
import { createTolm } from './tolm.mjs';

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';
const port = isNode ? (await import('node:worker_threads')).parentPort : self;
const listen = (handler) => (isNode ? port.on('message', handler) : (port.onmessage = ({ data }) => handler(data)));

// What each call answers with, and the buffers it hands over.
const calls = {
  decode: (tolm, [file, options]) => {
    const image = tolm.decode(file, options);
    return [image, [image.data.buffer]];
  },
  decodeToBmp: (tolm, [file, options]) => {
    const bmp = tolm.decodeToBmp(file, options);
    return [bmp, [bmp.buffer]];
  },
  decodeToImageBitmap: async (tolm, [file, options]) => {
    const bitmap = await tolm.decodeToImageBitmap(file, options);
    return [bitmap, [bitmap]];
  },
  encode: (tolm, [image, options], progress) => {
    const file = tolm.encode(image, progress ? { ...options, onProgress: progress } : options);
    return [file, [file.buffer]];
  },
  probe: (tolm, [file, options]) => [tolm.probe(file, options), []],
  inspect: (tolm, [file, options]) => [tolm.inspect(file, options), []],
};

let tolm = null;
listen(async (message) => {
  if (message.kind === 'init') {
    try {
      tolm = await createTolm({ wasmModule: message.module, kernels: message.kernels });
      port.postMessage({ kind: 'ready', version: tolm.version });
    } catch (error) {
      port.postMessage({ kind: 'failed', message: `${error?.message ?? error}`, code: error?.code ?? 'internal' });
    }
    return;
  }
  if (message.kind === 'heap') {
    port.postMessage({ kind: 'heap', id: message.id, bytes: tolm.heapInUse() });
    return;
  }
  const { id, op, args, progress } = message;
  let shown = -1;
  const report = (percent) => {
    if (percent !== shown) port.postMessage({ kind: 'progress', id, percent: (shown = percent) });
  };
  try {
    const [value, transfer] = await calls[op](tolm, args, progress ? report : null);
    port.postMessage({ kind: 'done', id, value }, transfer);
  } catch (error) {
    port.postMessage({ kind: 'failed', id, name: error?.name, message: `${error?.message ?? error}`, code: error?.code });
  }
});
