// SPDX-License-Identifier: BSD-3-Clause
// The package's calls run in a pool of workers (Web Workers in pages, worker
// threads in Node), each with an instance of the module compiled once.
// Every call answers with a promise; results come back transferred, not
// copied. A call waits in one queue for the first free worker.
//
// An AbortSignal stops a call where it is: a call still waiting leaves the
// queue; a call that runs ends with its worker, which is terminated (and
// with it everything the call took) and replaced by a fresh one.
import { TolmError } from './tolm.mjs';

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

// A worker behind one small interface, whatever the host.
async function startWorker(init) {
  const url = new URL('./tolm_worker.mjs', import.meta.url);
  if (isNode) {
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(url);
    const handle = {
      post: (message, transfer) => worker.postMessage(message, transfer),
      terminate: () => worker.terminate(),
      onmessage: null,
      onfailure: null,
    };
    worker.on('message', (data) => handle.onmessage?.(data));
    worker.on('error', (error) => handle.onfailure?.(error));
    handle.post({ kind: 'init', ...init });
    return handle;
  }
  const worker = new Worker(url, { type: 'module' });
  const handle = {
    post: (message, transfer) => worker.postMessage(message, transfer),
    terminate: () => worker.terminate(),
    onmessage: null,
    onfailure: null,
  };
  worker.onmessage = ({ data }) => handle.onmessage?.(data);
  worker.onerror = (event) => {
    event.preventDefault?.();
    handle.onfailure?.(new Error(event.message || 'the worker could not start'));
  };
  handle.post({ kind: 'init', ...init });
  return handle;
}

// A copy of the bytes in a buffer of their own, to be transferred: a view
// into a larger buffer would otherwise be cloned with all of it.
function ownBytes(value, what) {
  let view;
  if (value instanceof ArrayBuffer) view = new Uint8Array(value);
  else if (ArrayBuffer.isView(value)) view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  else throw new TolmError(`${what} must be a Uint8Array, an ArrayBuffer or a view of one`, 'invalid_argument');
  return view.slice();
}

function callOptions(options, what) {
  if (options === null || typeof options !== 'object') {
    throw new TolmError(`the ${what} options must be an object`, 'invalid_argument');
  }
  const { signal, onProgress, ...rest } = options;
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean')) {
    throw new TolmError('signal must be an AbortSignal', 'invalid_argument');
  }
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new TolmError('onProgress must be a function', 'invalid_argument');
  }
  return { signal, onProgress, rest };
}

const abortReason = (signal) => signal.reason ?? new TolmError('the call was aborted', 'cancelled');

export async function createPool({ module, kernels, workers }) {
  const init = { module, kernels };
  const slots = [];
  const queue = [];
  let nextId = 1;
  let closed = false;
  let version = '';
  const heapAsked = new Map();

  // A worker is ready when it has loaded the module; one that cannot fails
  // the pool's creation (or, later, the call it was to run).
  async function spawn() {
    const handle = await startWorker(init);
    const slot = { handle, job: null };
    const ready = new Promise((resolve, reject) => {
      handle.onmessage = (reply) => {
        if (reply.kind === 'ready') {
          version = reply.version;
          handle.onmessage = (message) => answer(slot, message);
          handle.onfailure = (error) => lost(slot, error);
          resolve(slot);
        } else if (reply.kind === 'failed') {
          reject(new TolmError(reply.message, reply.code ?? 'internal'));
        }
      };
      handle.onfailure = reject;
    });
    try {
      return await ready;
    } catch (error) {
      handle.terminate();
      throw error;
    }
  }

  function pump() {
    for (const slot of slots) {
      if (queue.length === 0) return;
      if (slot.job || slot.replacing) continue;
      const job = queue.shift();
      slot.job = job;
      job.slot = slot;
      slot.handle.post({ kind: 'call', id: job.id, op: job.op, args: job.args, progress: !!job.onProgress }, job.transfer);
    }
  }

  function settle(job) {
    job.signal?.removeEventListener('abort', job.abort);
    if (job.slot) job.slot.job = null;
    job.slot = null;
  }

  function answer(slot, reply) {
    if (reply.kind === 'heap') {
      heapAsked.get(reply.id)?.(reply.bytes);
      heapAsked.delete(reply.id);
      return;
    }
    const job = slot.job;
    if (!job || reply.id !== job.id) return;
    if (reply.kind === 'progress') {
      try {
        job.onProgress(reply.percent);
      } catch (error) {
        stop(job, error);
      }
      return;
    }
    settle(job);
    if (reply.kind === 'done') job.resolve(reply.value);
    else job.reject(reply.name === 'TolmError' ? new TolmError(reply.message, reply.code) : new Error(reply.message));
    pump();
  }

  // The worker's thread is busy with the call: it is ended, and the call
  // with it, and a fresh worker takes its place.
  function replace(slot) {
    slot.handle.onmessage = null;
    slot.handle.onfailure = null;
    slot.handle.terminate();
    slot.replacing = true;
    spawn().then(
      (fresh) => {
        if (closed) {
          fresh.handle.terminate();
          return;
        }
        slots[slots.indexOf(slot)] = fresh;
        pump();
      },
      (error) => {
        slots.splice(slots.indexOf(slot), 1);
        if (slots.length === 0) {
          for (const job of queue.splice(0)) job.reject(error);
        }
      },
    );
  }

  function stop(job, error) {
    const slot = job.slot;
    const waiting = queue.indexOf(job);
    if (waiting >= 0) queue.splice(waiting, 1);
    settle(job);
    if (slot) replace(slot);
    job.reject(error);
    pump();
  }

  function lost(slot, error) {
    const job = slot.job;
    if (job) {
      settle(job);
      job.reject(new TolmError(`the worker stopped: ${error?.message ?? error}`, 'internal'));
    }
    replace(slot);
  }

  function call(op, args, transfer, options) {
    if (closed) return Promise.reject(new TolmError('the pool is closed', 'invalid_argument'));
    if (slots.length === 0) return Promise.reject(new TolmError('no worker of the pool could be started again', 'internal'));
    const { signal, onProgress } = options;
    if (signal?.aborted) return Promise.reject(abortReason(signal));
    return new Promise((resolve, reject) => {
      const job = { id: nextId++, op, args, transfer, resolve, reject, onProgress, signal, slot: null };
      job.abort = () => stop(job, abortReason(signal));
      signal?.addEventListener('abort', job.abort, { once: true });
      queue.push(job);
      pump();
    });
  }

  function fileCall(op, bytes, options, what = op) {
    try {
      const { signal, rest } = callOptions(options, what);
      const file = ownBytes(bytes, 'the file');
      return call(op, [file, rest], [file.buffer], { signal });
    } catch (error) {
      return Promise.reject(error);
    }
  }

  for (let i = 0; i < workers; ++i) slots.push(spawn());
  try {
    const started = await Promise.all(slots);
    slots.splice(0, slots.length, ...started);
  } catch (error) {
    for (const slot of await Promise.allSettled(slots)) if (slot.value) slot.value.handle.terminate();
    throw error;
  }

  return {
    version,
    workers,
    decode: (bytes, options = {}) => fileCall('decode', bytes, options),
    decodeToBmp: (bytes, options = {}) => fileCall('decodeToBmp', bytes, options, 'decode'),
    decodeToImageBitmap: (bytes, options = {}) => fileCall('decodeToImageBitmap', bytes, options, 'decode'),
    probe: (bytes, options = {}) => fileCall('probe', bytes, options),
    inspect: (bytes, options = {}) => fileCall('inspect', bytes, options),
    encode(image, options = {}) {
      try {
        if (!image || typeof image !== 'object') {
          throw new TolmError('the image must be an object {width, height, data}', 'invalid_argument');
        }
        const { signal, onProgress, rest } = callOptions(options, 'encode');
        const data = ownBytes(image.data, 'image.data');
        return call('encode', [{ width: image.width, height: image.height, data }, rest], [data.buffer], {
          signal,
          onProgress,
        });
      } catch (error) {
        return Promise.reject(error);
      }
    },
    // The bytes every worker's allocator holds, summed: what a leak raises.
    // A worker busy with a call answers when it is done.
    async heapInUse() {
      const each = await Promise.all(
        slots.filter((slot) => !slot.replacing).map(
          (slot) =>
            new Promise((resolve) => {
              const id = nextId++;
              heapAsked.set(id, resolve);
              slot.handle.post({ kind: 'heap', id });
            }),
        ),
      );
      return each.reduce((a, b) => a + b, 0);
    },
    // Ends every worker; calls still waiting or running fail.
    async close() {
      closed = true;
      for (const job of queue.splice(0)) job.reject(new TolmError('the pool is closed', 'cancelled'));
      await Promise.all(
        slots.map(async (slot) => {
          if (slot.job) {
            const job = slot.job;
            settle(job);
            job.reject(new TolmError('the pool is closed', 'cancelled'));
          }
          await slot.handle.terminate();
        }),
      );
    },
  };
}
