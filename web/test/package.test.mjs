// SPDX-License-Identifier: BSD-3-Clause
// The package as people get it: its version, what `npm pack` puts in the
// tarball, that the tarball works on its own, and that its declarations
// cover what the module gives.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { loadTolm, nativeEncode, runTolm, samplePath, sourceDir, webDir, work } from './support.mjs';

const manifest = JSON.parse(readFileSync(path.join(webDir, 'package.json'), 'utf8'));
const hasNpm = spawnSync('npm', ['--version']).status === 0;

test('the module, the package and the program carry one version', async () => {
  const tolm = await loadTolm();
  assert.equal(tolm.version, manifest.version);
  assert.match(runTolm(['--version']).stdout, new RegExp(`\\b${manifest.version.replaceAll('.', '\\.')}\\b`));
});

test('npm pack makes a tarball of the module, its loader, the .wasm and the declarations, which works unpacked', { skip: !hasNpm && 'npm not found' }, async () => {
  const out = work('pack');
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const [packed] = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', out, webDir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }),
  );
  assert.deepEqual(packed.files.map((f) => f.path).sort(), ['README.md', 'package.json', 'tolm.d.ts', 'tolm.mjs', 'tolm.wasm', 'tolm_core.mjs', 'tolm_images.js', 'tolm_pool.mjs', 'tolm_sw.mjs', 'tolm_worker.mjs']);
  execFileSync('tar', ['-xzf', path.join(out, packed.filename), '-C', out]);
  const { createTolm, TolmError } = await import(pathToFileURL(path.join(out, 'package', manifest.exports['.'].default)).href);
  const tolm = await createTolm();
  const file = nativeEncode(samplePath, [], 'sample.tlm');
  assert.equal(tolm.decode(file).width, 448);
  assert.throws(() => tolm.decode(file.subarray(0, 10)), TolmError);
  const pool = await createTolm({ workers: 1 });
  try {
    assert.equal((await pool.decode(file)).width, 448);
  } finally {
    await pool.close();
  }
});

test('package.json gives the licence of the project', () => {
  assert.equal(manifest.license, 'BSD-3-Clause');
  assert.match(readFileSync(path.join(sourceDir, 'LICENSE'), 'utf8'), /Redistribution and use in source and binary forms/);
});

test('the declarations name every member of the module and of an instance', async () => {
  const declared = readFileSync(path.join(webDir, manifest.types), 'utf8');
  const module = await import(pathToFileURL(path.join(webDir, 'tolm.mjs')).href);
  for (const name of Object.keys(module)) {
    assert.match(declared, new RegExp(`export (?:declare )?(?:async )?(?:function|class|const) ${name}\\b`), name);
  }
  const tolm = await module.createTolm();
  const api = declared.slice(declared.indexOf('export interface Tolm {'), declared.indexOf('export interface TolmPool {'));
  for (const name of Object.keys(tolm)) assert.match(api, new RegExp(`\\n\\s+(?:readonly )?${name}\\b`), name);
  const pool = await module.createTolm({ workers: 1 });
  await pool.close();
  const poolApi = declared.slice(declared.indexOf('export interface TolmPool {'));
  for (const name of Object.keys(pool)) assert.match(poolApi, new RegExp(`\\n\\s+(?:readonly )?${name}\\b`), name);
});

test('the sizes docs/browser.md gives are those of the build', () => {
  // To within 3%: other work on the library moves them a little; a figure
  // left from an older module is found.
  const doc = readFileSync(path.join(sourceDir, 'docs', 'browser.md'), 'utf8');
  const rows = [...doc.matchAll(/^\| `([\w.]+)` \| ([\d,]+) \| ([\d,]+) \|$/gm)];
  assert.ok(rows.length >= 3, 'the table of sizes');
  for (const [, name, bytes, gzipped] of rows) {
    const file = path.join(webDir, name);
    const measured = [readFileSync(file).length, execFileSync('gzip', ['-9', '-c', file]).length];
    [bytes, gzipped].forEach((figure, i) => {
      const documented = Number(figure.replaceAll(',', ''));
      assert.ok(Math.abs(documented - measured[i]) <= 0.03 * measured[i], `${name}: ${documented} documented, ${measured[i]} built`);
    });
  }
});
