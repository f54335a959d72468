// SPDX-License-Identifier: BSD-3-Clause
// The service worker of the drop-in (tolm_images.js): it answers the
// page's requests for TLM images with the decoded image as a BMP file, which
// the browser then shows as any image it knows, with its events, its sizes
// and its own decoding off the main thread. Every other request is left
// to the browser: the handler returns at once without answering it.
//
// A TLM image is an image request (an <img>, a srcset candidate, a
// <picture> source, a CSS image) whose path ends in ".tlm". A file that
// cannot be fetched keeps the server's answer; one that does not decode is
// answered with a network error, so that the element fires "error".
import { createTolm } from './tolm.mjs';

let tolmReady = null;
const tolm = () => (tolmReady ??= createTolm());

// Decoded images by URL and validator, the most recently used last, up to
// a budget of bytes: a page that shows one image many times, or again
// after it left the browser's memory cache, decodes it once.
const cacheBudget = 128 * 1024 * 1024;
const decoded = new Map();
let cachedBytes = 0;

function remember(key, bmp) {
  if (bmp.length > cacheBudget / 2) return;
  decoded.set(key, bmp);
  cachedBytes += bmp.length;
  for (const [oldKey, old] of decoded) {
    if (cachedBytes <= cacheBudget) break;
    decoded.delete(oldKey);
    cachedBytes -= old.length;
  }
}

function recall(key) {
  const bmp = decoded.get(key);
  if (bmp) {
    decoded.delete(key);
    decoded.set(key, bmp);
  }
  return bmp;
}

self.addEventListener('install', (event) => {
  event.waitUntil(tolm().then(() => self.skipWaiting()));
});

// Pages open now are served at once, not from their next load.
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET' || request.destination !== 'image') return;
  const url = new URL(request.url);
  if (!url.pathname.toLowerCase().endsWith('.tlm')) return;
  event.respondWith(answer(request, url));
});

async function fetchFile(request, url) {
  if (url.origin === self.location.origin) return fetch(request);
  // Another site's file is read only when that site allows it (CORS); an
  // opaque answer could not be decoded.
  return fetch(url.href, { mode: 'cors', credentials: request.credentials === 'include' ? 'include' : 'same-origin' });
}

async function answer(request, url) {
  let response;
  try {
    response = await fetchFile(request, url);
  } catch {
    return Response.error();
  }
  if (!response.ok) return response;
  const validator = response.headers.get('ETag') ?? response.headers.get('Last-Modified');
  const key = validator ? `${url.href}\n${validator}` : null;
  let bmp = key ? recall(key) : undefined;
  if (!bmp) {
    try {
      bmp = (await tolm()).decodeToBmp(new Uint8Array(await response.arrayBuffer()));
    } catch {
      return Response.error();
    }
    if (key) remember(key, bmp);
  }
  const headers = new Headers({ 'Content-Type': 'image/bmp', 'Content-Length': String(bmp.length) });
  for (const name of ['Cache-Control', 'ETag', 'Last-Modified', 'Expires']) {
    const value = response.headers.get(name);
    if (value !== null) headers.set(name, value);
  }
  // A blob answer reaches the page without being streamed through this
  // worker's thread.
  return new Response(new Blob([bmp], { type: 'image/bmp' }), { status: 200, headers });
}
