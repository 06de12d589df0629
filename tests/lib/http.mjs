// Raw HTTP/1.1 requests, so tests control every header (Host included) byte for byte, and what
// the kernel still holds unread on a connection.
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';

// Resolves with { status, headers (lower-case names), body (Buffer) } of one request.
export function rawRequest(port, { method = 'GET', path = '/', headers = {}, body = '', version = '1.1' } = {}) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('end', () => resolve(parse(Buffer.concat(chunks))));
    let head = `${method} ${path} HTTP/${version}\r\n`;
    const all = { Connection: 'close', ...headers };
    if (body) all['Content-Length'] = Buffer.byteLength(body);
    for (const [k, v] of Object.entries(all)) if (v !== undefined) head += `${k}: ${v}\r\n`;
    socket.end(head + '\r\n' + body);
  });
}

// { status, body } of one request with the page's token, or null when the connection ended
// without an answer: never rejects, so a flood's dropped requests can be counted.
export function answerOf(port, { method = 'GET', path, token, body }) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let got = '';
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => resolve(got.startsWith('HTTP/1.1 ')
      ? { status: Number(got.split(' ')[1]), body: got.split('\r\n\r\n')[1] } : null));
    const head = [`${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Connection: close', `x-zelvo: ${token}`];
    if (body !== undefined) head.push('Content-Type: application/json', `Content-Length: ${Buffer.byteLength(body)}`);
    socket.end(head.join('\r\n') + '\r\n\r\n' + (body ?? ''));
  });
}

function parse(buf) {
  const end = buf.indexOf('\r\n\r\n');
  const head = buf.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status, headers, body: buf.subarray(end + 4) };
}

export const upgradeHeaders = {
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  'Sec-WebSocket-Version': '13',
};

// Bytes sent on the connections to 127.0.0.1:port that their receivers have not read yet.
export function queuedBytes(port) {
  const hex = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter(([, local, remote, st]) => st === '01' && (local === hex || remote === hex))
    .reduce((sum, fields) => sum + fields[4].split(':').reduce((a, b) => a + parseInt(b, 16), 0), 0);
}
