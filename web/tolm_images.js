// SPDX-License-Identifier: BSD-3-Clause
// The drop-in for web pages: with this script in a page's <head>,
//
//   <script src="tolm/tolm_images.js"></script>
//
// TLM files show wherever the page names an image: <img src="x.tlm">,
// srcset candidates, <picture><source type="image/x-tlm" srcset="x.tlm">,
// CSS url(x.tlm), in the page as written and in elements added later. It
// installs a service worker (tolm_sw.mjs beside this script, or the URL of
// data-worker; its scope data-scope, else the worker's folder) that
// decodes each TLM image off the main thread and hands the browser a BMP,
// so that the element behaves as with any image: load and error events,
// naturalWidth and naturalHeight, decoding and drawing as the browser does.
//
// The one thing done in the page: a <picture> source of type image/x-tlm,
// which no browser picks, is given the type of what the worker answers
// with, before the browser chooses among the sources.
(() => {
  'use strict';
  const script = document.currentScript;
  // The attributes are URLs of the page's, as any in its markup; the worker
  // is by default the one beside this script.
  const workerUrl = script?.dataset.worker
    ? new URL(script.dataset.worker, document.baseURI)
    : new URL('tolm_sw.mjs', script?.src || document.baseURI);
  const scope = script?.dataset.scope ? new URL(script.dataset.scope, document.baseURI).href : undefined;

  const isTlmType = (source) => (source.getAttribute('type') || '').trim().toLowerCase() === 'image/x-tlm';
  const retype = (root) => {
    if (root.nodeType !== 1) return;
    if (root.localName === 'source' && isTlmType(root)) root.setAttribute('type', 'image/bmp');
    for (const source of root.querySelectorAll?.('source[type]') ?? []) {
      if (isTlmType(source)) source.setAttribute('type', 'image/bmp');
    }
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'attributes') retype(record.target);
      else for (const node of record.addedNodes) retype(node);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['type'] });
  retype(document.documentElement);

  if (!('serviceWorker' in navigator)) return;
  const serving = !!navigator.serviceWorker.controller;
  // The first visit: the page's images were asked for before the worker
  // could answer. Once it serves the page, the page is loaded once more if
  // it asked for any TLM file, so that each goes through the worker; until
  // then its TLM images are kept out of sight rather than shown broken
  // (and shown as they are when no worker will serve the page).
  const hide = serving ? null : document.createElement('style');
  if (hide) {
    hide.textContent =
      'img[src$=".tlm" i], img[srcset*=".tlm" i], picture:has(source[srcset*=".tlm" i]) img { visibility: hidden }';
    (document.head ?? document.documentElement).append(hide);
  }
  navigator.serviceWorker.register(workerUrl, { type: 'module', scope }).then(
    (registration) => {
      if (!location.href.startsWith(registration.scope)) hide?.remove();
      // A worker that fails to install will never serve the page.
      registration.installing?.addEventListener('statechange', ({ target }) => {
        if (target.state === 'redundant' && !navigator.serviceWorker.controller) hide?.remove();
      });
    },
    (error) => {
      hide?.remove();
      console.warn(`TLM images cannot be shown: the service worker did not install (${error.message})`);
    },
  );
  if (serving) return;

  const reloaded = 'tolm-images-reloaded';
  navigator.serviceWorker.addEventListener('controllerchange', () => {
    const asked = performance.getEntriesByType('resource').some((entry) => {
      try {
        return new URL(entry.name).pathname.toLowerCase().endsWith('.tlm');
      } catch {
        return false;
      }
    });
    let again = false;
    try {
      again = asked && sessionStorage.getItem(reloaded) !== location.href;
      if (again) sessionStorage.setItem(reloaded, location.href);
    } catch {
      // No session storage (a sandboxed frame): no reload, which could repeat.
    }
    if (again) location.reload();
    else hide.remove();
  });
})();
