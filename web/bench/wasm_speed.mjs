// SPDX-License-Identifier: BSD-3-Clause
// Times decodes or encodes in the WebAssembly package, in this process, on
// one thread: node wasm_speed.mjs WEB_DIR decode FILE.tlm REPS [plain|lanes]
//               node wasm_speed.mjs WEB_DIR encode IMAGE.bmp REPS OPTIONS_JSON [plain|lanes]
// Prints the median milliseconds of one call after a warm-up call.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { readBmp } from '../test/images.mjs';

const [webDir, op, file, repsText, ...rest] = process.argv.slice(2);
const { createTolm } = await import(pathToFileURL(path.join(path.resolve(webDir), 'tolm.mjs')).href);
const kernels = rest.find((a) => a === 'plain' || a === 'lanes');
const tolm = await createTolm(kernels ? { kernels } : {});
const reps = Number(repsText);

let call;
if (op === 'decode') {
  const bytes = new Uint8Array(readFileSync(file));
  call = () => tolm.decode(bytes);
} else {
  const image = readBmp(file);
  const options = JSON.parse(rest.find((a) => a.startsWith('{')) ?? '{}');
  call = () => tolm.encode(image, options);
}
call();
const times = [];
for (let i = 0; i < reps; ++i) {
  const start = process.hrtime.bigint();
  call();
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
console.log(times[times.length >> 1].toFixed(4));
