// Drives the MCP server with the official SDK's client over standard input
// and output: connects (initialize), lists the tools, compiles every input
// schema with ajv, makes the calls given in MCP_CALLS (a JSON list of
// {"name","arguments"}), and prints one JSON line with what it saw.
//
//   node client.js <server program> [its arguments...]
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv = require('ajv');

async function main() {
  const [command, ...args] = process.argv.slice(2);
  const calls = JSON.parse(process.env.MCP_CALLS || '[]');
  const transport = new StdioClientTransport({ command, args, stderr: 'pipe' });
  let serverStderr = '';
  transport.stderr.on('data', (d) => { serverStderr += d.toString(); });
  const transportErrors = [];
  const client = new Client({ name: 'ombix-e2e', version: '1.0.0' });
  client.onerror = (e) => transportErrors.push(String(e && e.message ? e.message : e));

  await client.connect(transport);
  const out = {
    serverInfo: client.getServerVersion(),
    instructions: client.getInstructions(),
    capabilities: client.getServerCapabilities(),
  };
  const listed = await client.listTools();
  out.tools = listed.tools;
  out.schemaErrors = [];
  const ajv = new Ajv({ strict: false });
  for (const t of listed.tools) {
    try {
      ajv.compile(t.inputSchema);
    } catch (e) {
      out.schemaErrors.push(`${t.name}: ${e.message}`);
    }
  }
  out.calls = [];
  for (const c of calls) {
    out.calls.push(await client.callTool({ name: c.name, arguments: c.arguments }));
  }
  await client.ping();
  await client.close();
  out.transportErrors = transportErrors;
  out.serverStderr = serverStderr;
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(`client: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
