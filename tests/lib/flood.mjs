// Floods a server from another local user (nobody, when this runs as root): waves of
// connections that pipeline requests and never read a reply. A connection that reads nothing
// never learns that the server closed it, so a new wave comes every second, each connection
// kept for five.
//
//   const flood = await pipelinedFlood(port, { connections: 64, requests: 32 });
//   ...                      the first wave is in place: each of its connections sent its requests
//   const { opened, seconds } = await flood.stop();
import { spawn } from 'node:child_process';

// The command line that runs a node script as another local user: nobody when this runs as
// root, else this user (no other can be had).
export function anotherUser(script) {
  const node = [process.execPath, '-e', script];
  return process.getuid() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', ...node] : node;
}

export async function pipelinedFlood(port, { connections = 64, requests = 32, path = '/vendor/xterm.js' } = {}) {
  const script = `
    const net = require('net');
    const burst = 'GET ${path} HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\n\\r\\n'.repeat(${requests});
    let opened = 0, written = 0;
    const wave = () => {
      for (let i = 0; i < ${connections}; i++) {
        opened++;
        const s = net.connect(${port}, '127.0.0.1', () => {
          s.pause();  // never read: the replies fill the buffers and the server's writes wait
          s.write(burst, () => { if (++written === ${connections}) console.log('flooding'); });
        });
        s.on('error', () => {});
        setTimeout(() => s.destroy(), 5000);
      }
    };
    wave();
    setInterval(wave, 1000);
    process.on('SIGTERM', () => process.stdout.write(opened + '\\n', () => process.exit(0)));`;
  const argv = anotherUser(script);
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('flooding\n')) resolve(); });
    child.once('exit', (code) => reject(new Error(`the flood ended before it was in place (exit ${code})`)));
  });
  out = '';
  const started = performance.now();
  return {
    who: process.getuid() === 0 ? 'user nobody' : 'this user',
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      return { opened: Number(out.trim()), seconds: (performance.now() - started) / 1000 };
    },
  };
}
