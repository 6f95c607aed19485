// A WebSocket server on the `ws` package for the client's tests and
// benchmark. Listens on a free loopback port (over TLS when a certificate is
// given) and tells what happens as JSON lines on standard output, the first
// being {"event":"listening","port":N}. What a connection gets depends on
// its path:
//   /echo                 every text message back as text
//   /headers              one message: {"url":..., "headers":{...}}
//   /sizes?n=a,b,...      text messages of those sizes
//   /big?n=N              one text message of N bytes
//   /fragments?n=a,b,...  one text message sent as fragments of those sizes
//   /fragmented           "hel", a ping "p1", "lo world" as one message
//   /close?code=C&reason=R, /close-empty   a close frame
//   /binary               a binary message
//   /silent               nothing
// Usage: node server.js [certFile keyFile]
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const [certFile, keyFile] = process.argv.slice(2);

function log(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// Deterministic content so that the client can check every byte.
function pattern(n, seed) {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = 97 + ((i + seed) % 26);
  return b.toString('latin1');
}

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 64 << 20 });

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://x');
  const sizes = (url.searchParams.get('n') || '').split(',').filter(Boolean).map(Number);
  log({ event: 'upgrade', url: req.url });
  ws.on('message', (data, isBinary) => {
    log({ event: 'message', size: data.length, binary: isBinary });
    if (url.pathname === '/echo') ws.send(data, { binary: false });
  });
  ws.on('pong', (data) => log({ event: 'pong', data: data.toString() }));
  ws.on('close', (code, reason) => log({ event: 'close', code, reason: reason.toString() }));
  ws.on('error', (err) => log({ event: 'error', message: err.message }));

  switch (url.pathname) {
    case '/headers':
      ws.send(JSON.stringify({ url: req.url, headers: req.headers }));
      break;
    case '/sizes':
      sizes.forEach((n, i) => ws.send(pattern(n, i)));
      break;
    case '/big':
      ws.send(pattern(sizes[0], 0));
      break;
    case '/fragments':
      sizes.forEach((n, i) => ws.send(pattern(n, i), { fin: i === sizes.length - 1 }));
      break;
    case '/fragmented':
      ws.send('hel', { fin: false });
      ws.ping('p1');
      ws.send('lo world', { fin: true });
      break;
    case '/close': {
      const code = Number(url.searchParams.get('code'));
      ws.close(code, url.searchParams.get('reason') || '');
      break;
    }
    case '/close-empty':
      ws.close();
      break;
    case '/binary':
      ws.send(Buffer.from([1, 2, 3]), { binary: true });
      break;
    default:
      break;
  }
});

server.listen(0, '127.0.0.1', () => log({ event: 'listening', port: server.address().port }));

// Ends with the test that started it.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
