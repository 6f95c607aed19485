// A coding assistant's side of "ombix-app.exe mcp": the official MCP SDK's
// Client over StdioClientTransport starts the program, initialises, lists the
// tools and compiles every input schema with ajv, makes the calls given in
// MCP_CALLS (a JSON list of {"name","arguments"}) one after another, and
// prints one JSON line with what it saw. Every request may take longer than
// the helper's 120 s confirmation dialog.
//
//   node mcp_client.js <program> [its arguments...]
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv = require('ajv');

const requestOptions = { timeout: 130000 };

async function main() {
  const [command, ...args] = process.argv.slice(2);
  const calls = JSON.parse(process.env.MCP_CALLS || '[]');
  // The program gets this process's environment: the test's temporary home.
  const transport = new StdioClientTransport({ command, args, env: process.env, stderr: 'pipe' });
  let serverStderr = '';
  transport.stderr.on('data', (d) => { serverStderr += d.toString(); });
  const transportErrors = [];
  const client = new Client({ name: 'ombix-cmd-e2e', version: '1.0.0' });
  client.onerror = (e) => transportErrors.push(String(e && e.message ? e.message : e));

  await client.connect(transport, requestOptions);
  const out = { serverInfo: client.getServerVersion() };
  const listed = await client.listTools({}, requestOptions);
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
    out.calls.push(await client.callTool({ name: c.name, arguments: c.arguments }, undefined, requestOptions));
  }
  await client.close();
  out.transportErrors = transportErrors;
  out.serverStderr = serverStderr;
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(`client: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
