// The Node side of the WebSocket client benchmark: a client of the `ws`
// package doing what bench_wsclient_echo does with ours, echo round trips of
// one text message at a time. Connects, prints {"event":"ready"}, then for
// every line N on standard input makes N round trips and prints
// {"event":"done","ns":elapsed}.
// Usage: node wsclient_echo.js url size [caFile]
'use strict';

const fs = require('fs');
const readline = require('readline');
const WebSocket = require('ws');

const [url, sizeText, caFile] = process.argv.slice(2);
const size = Number(sizeText);
const log = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const chars = Buffer.allocUnsafe(size);
for (let i = 0; i < size; i++) chars[i] = 97 + (i % 26);
const message = chars.toString('latin1');

const ws = new WebSocket(url, { perMessageDeflate: false, ca: caFile ? fs.readFileSync(caFile) : undefined });
ws.on('error', (err) => {
  log({ event: 'error', message: err.message });
  process.exit(1);
});
ws.on('open', () => log({ event: 'ready' }));

let left = 0;
let started = 0n;
ws.on('message', (data) => {
  if (data.length !== size) {
    log({ event: 'error', message: `echo of ${data.length} bytes` });
    process.exit(1);
  }
  if (--left > 0) {
    ws.send(message);
    return;
  }
  log({ event: 'done', ns: Number(process.hrtime.bigint() - started) });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  left = Number(line);
  started = process.hrtime.bigint();
  ws.send(message);
});
process.stdin.on('end', () => process.exit(0));
