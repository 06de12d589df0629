// The extension's manifest, key and icons: what Chromium and the app rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { extensionIdFromKey } from '../../scripts/extension-id.mjs';
import { EXTENSION_DIR } from './chromium.mjs';

const manifest = JSON.parse(readFileSync(join(EXTENSION_DIR, 'manifest.json'), 'utf8'));
const MEET = 'https://meet.google.com/*';

test('the manifest asks for nothing but alarms and the Meet and loopback hosts', () => {
  assert.deepEqual(Object.keys(manifest), [
    'manifest_version', 'name', 'version', 'key', 'description', 'background',
    'content_scripts', 'permissions', 'host_permissions', 'icons', 'action',
  ]);
  const { key, ...rest } = manifest;
  assert.deepEqual(rest, {
    manifest_version: 3,
    name: 'Zelvo',
    version: '0.3.16',
    description: 'Sends Google Meet captions to your local Zelvo app.',
    background: { service_worker: 'background.js' },
    content_scripts: [{ matches: [MEET], js: ['content.js'], run_at: 'document_idle' }],
    permissions: ['alarms'],
    host_permissions: [MEET, 'http://127.0.0.1/*', 'ws://127.0.0.1/*'],
    icons: { 16: 'icons/icon-16.png', 32: 'icons/icon-32.png', 48: 'icons/icon-48.png', 128: 'icons/icon-128.png' },
    action: { default_title: 'Zelvo', default_icon: { 16: 'icons/icon-16.png', 32: 'icons/icon-32.png' } },
  });
});

test('the key is a 2048-bit RSA public key, and the id follows from it', () => {
  assert.equal(manifest.key.length, 392);
  const der = Buffer.from(manifest.key, 'base64');
  assert.equal(der.length, 294);
  const key = createPublicKey({ key: der, format: 'der', type: 'spki' });
  assert.equal(key.asymmetricKeyType, 'rsa');
  assert.equal(key.asymmetricKeyDetails.modulusLength, 2048);
  assert.match(extensionIdFromKey(manifest.key), /^[a-p]{32}$/);
  for (const bad of ['', 'not base64!', Buffer.from('x'.repeat(294)).toString('base64')]) {
    assert.throws(() => extensionIdFromKey(bad));
  }
});

test('the icons are square 8-bit RGBA PNGs of their stated size', () => {
  for (const [size, path] of Object.entries(manifest.icons)) {
    const png = readFileSync(join(EXTENSION_DIR, path));
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', path);
    assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR', path);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [Number(size), Number(size)], path);
    assert.deepEqual([png[24], png[25]], [8, 6], `${path}: 8 bits per channel, RGBA`);
  }
  for (const path of Object.values(manifest.action.default_icon)) assert.ok(Object.values(manifest.icons).includes(path));
});
