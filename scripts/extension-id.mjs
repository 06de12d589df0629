// Prints the browser extension's identifier, derived from the public key in its manifest.
// Usage: node scripts/extension-id.mjs extension/manifest.json
import { createHash, createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// Chromium's rule: the first 128 bits of SHA-256 over the DER key, one letter a-p per hex digit.
export function extensionIdFromKey(keyBase64) {
  if (typeof keyBase64 !== 'string' || !/^[A-Za-z0-9+/]+={0,2}$/.test(keyBase64)) {
    throw new Error('"key" is not Base64 text');
  }
  const der = Buffer.from(keyBase64, 'base64');
  const key = createPublicKey({ key: der, format: 'der', type: 'spki' });
  if (key.asymmetricKeyType !== 'rsa' || key.asymmetricKeyDetails.modulusLength !== 2048) {
    throw new Error('"key" is not a 2048-bit RSA public key');
  }
  const hex = createHash('sha256').update(der).digest('hex').slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

export function extensionIdFromManifest(path) {
  const manifest = JSON.parse(readFileSync(path, 'utf8'));
  return extensionIdFromKey(manifest.key);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const path = process.argv[2];
  if (!path) {
    process.stderr.write('usage: node scripts/extension-id.mjs <manifest.json>\n');
    process.exit(2);
  }
  try {
    process.stdout.write(extensionIdFromManifest(path) + '\n');
  } catch (err) {
    process.stderr.write(`can't derive the extension id from ${path}: ${err.message}\n`);
    process.exit(1);
  }
}
