// A TLS front for a plain TCP service: the client's tests put it before
// tinyproxy to make an HTTPS proxy of it. Listens on a free loopback port and
// prints {"event":"listening","port":N}.
// Usage: node tlsfront.js certFile keyFile upstreamPort
'use strict';

const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [certFile, keyFile, upstream] = process.argv.slice(2);

const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (sock) => {
  const up = net.connect(Number(upstream), '127.0.0.1');
  sock.pipe(up);
  up.pipe(sock);
  const end = () => {
    sock.destroy();
    up.destroy();
  };
  sock.on('error', end);
  up.on('error', end);
  sock.on('close', end);
  up.on('close', end);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
