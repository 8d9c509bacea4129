// `corvane serve --mcp` behind the official MCP SDK client, in a home of its own whose
// environment holds no provider keys, no session bus and no harness session.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { corvanePath, homeEnvironment } from './proxy.js';

const unset = ['DBUS_SESSION_BUS_ADDRESS', 'WLFT_SESSION_ID', 'OPENCODE_CLIENT', 'CORVANE_MCP_ALLOW_IO_LOGS',
  'CORVANE_MCP_ALLOW_XCODE_CONFIG', 'CORVANE_PROXY_LOG', 'CORVANE_VERIFIED_MODELS_BASE_URL'];

// The SDK's stdio transport to a server in a new home, not started. env: variables set on top
// of the temporary home; args: more `serve` options.
export function mcpTransport({ env = {}, args = [] } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-tools-'));
  const environment = { ...process.env };
  for (const name of Object.keys(environment)) {
    if (name.endsWith('_API_KEY') || unset.includes(name)) delete environment[name];
  }
  Object.assign(environment, homeEnvironment(home), env);
  const transport = new StdioClientTransport({ command: corvanePath, args: ['serve', '--mcp', ...args],
    env: environment, stderr: 'pipe' });
  return { home, transport };
}

// A server behind a connected SDK client.
export async function serveMcp(options = {}) {
  const { home, transport } = mcpTransport(options);
  const client = new Client({ name: 'corvane-e2e', version: '1.0.0' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    home,
    client,
    transport,
    child,
    // How the server process ended, once it has.
    exited,
    // Everything the server wrote to standard error so far.
    stderr: () => stderr,
    // The envelope, the human text and the error flag of one call.
    async call(name, args) {
      const result = await client.callTool({ name, arguments: args });
      assertTwoTexts(result);
      return { envelope: JSON.parse(result.content[0].text), text: result.content[1].text, isError: !!result.isError };
    },
    async close() {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Runs `body` with a server of its own, closed afterwards whatever happens.
export async function withServer(options, body) {
  const server = await serveMcp(options);
  try {
    await body(server);
  } finally {
    await server.close();
  }
}

// Xcode's Claude-agent settings file in the server's home.
export function xcodeSettingsPath(server) {
  return path.join(server.home, 'home', 'Library', 'Developer', 'Xcode', 'CodingAssistant', 'ClaudeAgentConfig',
    'settings.json');
}

// Every message the server writes, parsed, including those the SDK cannot take (answers to
// lines it did not send, batch answers), and the bytes of each line.
export function rawAnswers(child) {
  const messages = [];
  const sizes = [];
  const waiters = new Set();
  let pieces = [];  // the line not yet ended
  child.stdout.on('data', (chunk) => {
    let start = 0;
    for (let end = chunk.indexOf(10); end >= 0; end = chunk.indexOf(10, start)) {
      pieces.push(chunk.subarray(start, end));
      const line = Buffer.concat(pieces);
      pieces = [];
      sizes.push(line.length);
      messages.push(JSON.parse(line.toString('utf8')));
      start = end + 1;
    }
    if (start < chunk.length) pieces.push(chunk.subarray(start));
    for (const waiter of waiters) waiter();
  });
  return {
    messages,
    sizes,
    // The first message (from `from` on) that `matches` accepts, failing after `ms`.
    next(matches, { from = 0, ms = 2000 } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = messages.slice(from).find(matches);
          if (found === undefined) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no matching answer within ${ms} ms`));
        }, ms);
        waiters.add(check);
        check();
      });
    },
  };
}

function assertTwoTexts(result) {
  if (result.content.length !== 2 || result.content.some((item) => item.type !== 'text')) {
    throw new Error(`expected two text items: ${JSON.stringify(result)}`);
  }
}
