// The peer of bench/kxhost_bench.cc: a Node child_process pipe to the same
// stand-in host, with 64 requests in flight, the answers read line by line.
// Usage: node kxhost_node_pipe.mjs HOST LINES STATE_DIR; prints
// {"lines":N,"seconds":S} once all answers came.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const [host, count, state] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const child = spawn(host, [], { env: { KX_HOST_STATE: state }, stdio: ['pipe', 'pipe', 'inherit'] });
const request = (i) => JSON.stringify({ id: `b${i}`, op: 'session/prompt', text: 'x'.repeat(200) }) + '\n';
let sent = 0;
let answered = 0;
const begin = process.hrtime.bigint();
const fill = () => {
  while (sent < count && sent - answered < 64) child.stdin.write(request(sent++));
};
createInterface({ input: child.stdout }).on('line', () => {
  answered++;
  if (answered === count) {
    const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
    process.stdout.write(JSON.stringify({ lines: count, seconds }) + '\n');
    child.stdin.end();
    return;
  }
  fill();
});
fill();
