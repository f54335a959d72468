// SPDX-License-Identifier: BSD-3-Clause
// The page: opens a TLM file to view it, or an image to encode it in the
// worker with the settings chosen, and shows the result beside the original.
//
// Stable hooks for tests and automation: <body data-state> is "idle",
// "busy", "ready" (an image is shown) or "error" (the message in #error);
// #decoded holds the decoded image at full size; #size, #bpp and #psnr
// hold the figures shown.

const $ = (id) => document.getElementById(id);
const ui = {
  file: $('file'),
  quality: $('quality'),
  qualityValue: $('quality-value'),
  modeQuality: $('mode-quality'),
  modeLevel: $('mode-level'),
  level: $('level'),
  restrain: $('restrain'),
  deblock: $('deblock'),
  message: $('message'),
  progress: $('progress'),
  error: $('error'),
  dimensions: $('dimensions'),
  size: $('size'),
  bpp: $('bpp'),
  psnr: $('psnr'),
  encodeTime: $('encode-time'),
  decodeTime: $('decode-time'),
  carries: $('carries'),
  downloadTlm: $('download-tlm'),
  downloadPng: $('download-png'),
  compare: $('compare'),
  original: $('original'),
  decoded: $('decoded'),
  split: $('split'),
  splitLabel: $('split-label'),
};

const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });

// One job in the worker at a time; a job asked for meanwhile waits, and
// only the latest of those is kept.
let nextId = 1;
let running = null;
let waiting = null;
let source = null; // {name, width, height} of the image being encoded, or null when viewing a TLM file
const urls = { tlm: null, png: null };

function setState(state) {
  document.body.dataset.state = state;
}

function request(job, transfer = []) {
  const entry = { job: { ...job, id: nextId++ }, transfer };
  if (running) {
    waiting = entry;
    return;
  }
  start(entry);
}

function start(entry) {
  running = entry;
  setState('busy');
  ui.error.hidden = true;
  ui.progress.hidden = entry.job.kind !== 'encode';
  ui.progress.value = 0;
  ui.message.textContent = { view: 'Decoding…', load: 'Reading the image…', encode: 'Encoding…' }[entry.job.kind];
  worker.postMessage(entry.job, entry.transfer);
}

function finish() {
  running = null;
  ui.progress.hidden = true;
  if (waiting) {
    const entry = waiting;
    waiting = null;
    start(entry);
  }
}

worker.onmessage = ({ data: reply }) => {
  if (!running || reply.id !== running.job.id) return;
  if (reply.kind === 'progress') {
    ui.progress.value = reply.percent;
    ui.message.textContent = `Encoding… ${reply.percent}%`;
    return;
  }
  const done = running.job;
  finish();
  if (reply.kind === 'failed') return showError(reply.message, done);
  if (reply.kind === 'loaded') {
    source = { ...source, width: reply.width, height: reply.height };
    if (!running) encode();
    return;
  }
  if (running) return; // a newer job has started; its result will be shown
  if (reply.kind === 'viewed') showDecoded(reply, null);
  if (reply.kind === 'encoded') showDecoded(reply, reply.source);
};

worker.onerror = (event) => {
  running = null;
  waiting = null;
  showError(`the worker stopped: ${event.message ?? 'unknown error'}`);
};

// No figures or images of an earlier file beside the message of this one.
function clearResult() {
  for (const field of [ui.dimensions, ui.size, ui.bpp, ui.psnr, ui.encodeTime, ui.decodeTime, ui.carries]) {
    field.textContent = '—';
  }
  delete ui.size.dataset.bytes;
  for (const canvas of [ui.original, ui.decoded]) canvas.removeAttribute('width');
  ui.splitLabel.hidden = true;
  $('placeholder').hidden = false;
  ui.compare.hidden = true;
  replaceUrl('tlm', null);
  replaceUrl('png', null);
}

function showError(message) {
  clearResult();
  ui.error.textContent = message;
  ui.error.hidden = false;
  ui.message.textContent = 'That did not work.';
  setState('error');
}

function encoderOptions() {
  const options = ui.modeQuality.checked ? { quality: Number(ui.quality.value) } : { level: Number(ui.level.value) };
  if (ui.restrain.checked) options.restrain = true;
  return options;
}

// How the worker decodes what it shows: with deblock, not the exact decode.
function decoderOptions() {
  return ui.deblock.checked ? { deblock: true } : {};
}

function encode() {
  if (!source) return;
  request({ kind: 'encode', options: encoderOptions(), decoding: decoderOptions() });
}

const megabytes = (bytes) =>
  bytes < 1024 ? `${bytes} B` : bytes < 1048576 ? `${(bytes / 1024).toFixed(1)} KiB` : `${(bytes / 1048576).toFixed(2)} MiB`;
const milliseconds = (ms) => (ms < 1000 ? `${ms.toFixed(1)} ms` : `${(ms / 1000).toFixed(2)} s`);

function draw(canvas, image) {
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
}

function replaceUrl(kind, blob) {
  if (urls[kind]) URL.revokeObjectURL(urls[kind]);
  urls[kind] = blob ? URL.createObjectURL(blob) : null;
  const link = kind === 'tlm' ? ui.downloadTlm : ui.downloadPng;
  if (urls[kind]) {
    link.href = urls[kind];
    link.removeAttribute('aria-disabled');
  } else {
    link.removeAttribute('href');
    link.setAttribute('aria-disabled', 'true');
  }
}

function showDecoded(reply, original) {
  const { image } = reply;
  draw(ui.decoded, image);
  $('placeholder').hidden = true;
  ui.compare.hidden = false;
  const single = !original;
  ui.compare.classList.toggle('single', single);
  ui.splitLabel.hidden = single;
  $('tag-original').hidden = single;
  if (original) draw(ui.original, original);
  applySplit();

  const size = reply.file ? reply.file.length : reply.size;
  const pixels = image.width * image.height;
  const cropped = source && (source.width !== image.width || source.height !== image.height);
  ui.dimensions.textContent = `${image.width} × ${image.height}` + (cropped ? ` (from ${source.width} × ${source.height})` : '');
  ui.size.textContent = `${megabytes(size)} (${size.toLocaleString('en-US')} bytes)`;
  ui.size.dataset.bytes = String(size);
  ui.bpp.textContent = ((size * 8) / pixels).toFixed(3);
  ui.psnr.textContent = original ? (Number.isFinite(reply.psnr) ? `${reply.psnr.toFixed(2)} dB` : '∞ dB') : '—';
  ui.encodeTime.textContent = reply.encodeMs !== undefined ? milliseconds(reply.encodeMs) : '—';
  ui.decodeTime.textContent = milliseconds(reply.decodeMs);
  ui.carries.textContent = carried(image);

  const base = (source?.name ?? currentName).replace(/\.[^.]*$/, '') || 'image';
  ui.downloadTlm.download = `${base}.tlm`;
  ui.downloadPng.download = `${base}.decoded.png`;
  replaceUrl('tlm', reply.file ? new Blob([reply.file], { type: 'image/x-tlm' }) : currentFile);
  replaceUrl('png', null);
  ui.decoded.toBlob((blob) => replaceUrl('png', blob), 'image/png');

  ui.message.textContent = original ? 'Move the split slider to compare.' : 'Decoded.';
  setState('ready');
}

// What the file carries beside its pixels, as its extension block says.
function carried(image) {
  const parts = [];
  for (const [key, name] of [['icc', 'ICC profile'], ['exif', 'EXIF'], ['xmp', 'XMP']]) {
    if (image[key]) parts.push(`${name} (${image[key].length} bytes)`);
  }
  if (image.grey) parts.push('grey');
  if (image.codedWidth !== undefined && (image.codedWidth !== image.width || image.codedHeight !== image.height)) {
    parts.push(`true size (coded ${image.codedWidth} × ${image.codedHeight})`);
  }
  return parts.length ? parts.join(', ') : 'nothing more';
}

function applySplit() {
  ui.compare.style.setProperty('--split', `${ui.split.value}%`);
}

let currentName = '';
let currentFile = null;

async function openFile(file) {
  if (!file) return;
  currentName = file.name;
  const head = new Uint8Array(await file.slice(0, 3).arrayBuffer());
  const isTlm = head[0] === 0x54 && head[1] === 0x4c && head[2] === 0x4d; // "TLM"
  if (isTlm) {
    source = null;
    currentFile = file;
    const bytes = await file.arrayBuffer();
    request({ kind: 'view', bytes, decoding: decoderOptions() }, [bytes]);
  } else {
    source = { name: file.name, width: 0, height: 0 };
    currentFile = null;
    request({ kind: 'load', file });
  }
}

ui.file.addEventListener('change', () => {
  const [file] = ui.file.files;
  // Cleared, so that choosing the same file again opens it again.
  ui.file.value = '';
  openFile(file);
});

// Dropping a file anywhere on the page opens it.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
  if (!event.relatedTarget) document.body.classList.remove('dragging');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  openFile(event.dataTransfer?.files?.[0]);
});

ui.quality.addEventListener('input', () => {
  ui.qualityValue.textContent = ui.quality.value;
});
// A new encode when a setting is let go of, not at every step of a drag.
ui.quality.addEventListener('change', () => {
  ui.modeQuality.checked = true;
  encode();
});
ui.level.addEventListener('change', () => {
  ui.modeLevel.checked = true;
  encode();
});
for (const control of [ui.modeQuality, ui.modeLevel, ui.restrain]) control.addEventListener('change', encode);
// A file opened as it is is decoded again; an image is encoded again.
ui.deblock.addEventListener('change', () => (currentFile && !source ? openFile(currentFile) : encode()));
ui.split.addEventListener('input', applySplit);
applySplit();
