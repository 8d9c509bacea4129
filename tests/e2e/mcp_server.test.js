// The official MCP SDK client against `corvane serve --mcp`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { corvanePath } from './proxy.js';

const providers = ['zai', 'openrouter', 'openai', 'xai', 'chutes', 'groq', 'cerebras', 'omlx', 'google', 'deepseek',
  'moonshot', 'meta', 'mistral', 'minimax', 'minimax-cn', 'qwen', '9router', 'ollama', 'lmstudio'];

const catalogue = [
  ['proxy_start', 'Start Proxy', { port: 'integer', provider: 'string', model: 'string', key: 'string', url: 'string', prompt_caching: 'string' }, [false, false, false, true]],
  ['proxy_stop', 'Stop Proxy', {}, [false, true, true, false]],
  ['proxy_restart', 'Restart Proxy', { port: 'integer', provider: 'string', model: 'string', key: 'string', url: 'string', prompt_caching: 'string' }, [false, false, false, true]],
  ['proxy_route_set', 'Set Active Route', { port: 'integer', provider: 'string', model: 'string' }, [false, false, true, true], ['provider', 'model']],
  ['proxy_status', 'Check Proxy Status', { port: 'integer' }, [true, false, true, false]],
  ['preflight', 'Preflight', { port: 'integer', provider: 'string', model: 'string' }, [true, false, true, false]],
  ['auth_status', 'Auth Status', { provider: 'string' }, [true, false, true, false]],
  ['auth_set', 'Store API Key', { provider: 'string', key: 'string', allow_secret_write: 'boolean' }, [false, false, true, false], ['provider', 'key', 'allow_secret_write']],
  ['verify_routing', 'Verify Routing', { port: 'integer' }, [true, false, true, false]],
  ['xcode_config_install', 'Install Xcode Config', { port: 'integer', allow_xcode_config_write: 'boolean' }, [false, false, true, false], ['allow_xcode_config_write']],
  ['xcode_config_remove', 'Remove Xcode Config', { allow_xcode_config_write: 'boolean' }, [false, true, true, false], ['allow_xcode_config_write']],
  ['list_upstream_models', 'List Upstream Models', { provider: 'string', key: 'string', url: 'string', filter: 'string', metadata: 'boolean' }, [true, false, true, true]],
  ['get_session_stats', 'Get Session Statistics', {}, [true, false, true, false]],
  ['get_session_history', 'Get Session History', { session_id: 'string', include_logs: 'boolean', allow_io_log_read: 'boolean' }, [true, false, true, false]],
  ['proxy_logs', 'Read Proxy Logs', { lines: 'integer' }, [true, false, true, false]],
];

let home;
let transport;
let client;
let child;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-e2e-'));
  const env = {
    ...process.env,
    HOME: path.join(home, 'home'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    CORVANE_SECRETS_DIR: path.join(home, 'secrets'),
    CORVANE_SESSION_REPORT_PATH: path.join(home, 'data', 'session-report.jsonl'),
    WLFT_HOME: path.join(home, 'wayloft'),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The stdio transport passes few variables unless given the whole environment.
  transport = new StdioClientTransport({ command: corvanePath, args: ['serve', '--mcp'], env, stderr: 'pipe' });
  client = new Client({ name: 'corvane-e2e', version: '1.0.0' });
  await client.connect(transport);
  child = transport._process;
});

after(async () => {
  await client?.close();
  rmSync(home, { recursive: true, force: true });
});

test('initialize names the server, its instructions and only the tools capability', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'corvane');
  assert.equal(info.title, 'Corvane');
  assert.equal(info.version, '1.20.0');
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  const lines = client.getInstructions().split('\n');
  assert.equal(lines.length, 16);
  assert.equal(lines[0], 'Corvane routes Xcode Agent Mode requests through alternative AI providers.');
  assert.equal(lines[1], '');
  assert.equal(lines[3], '1. preflight \u2014 inspect auth, proxy, Xcode config, blockers, and next_actions');
  assert.equal(lines[10], '');
  assert.equal(lines[15], '- verify_routing v1 is local-only and never sends a real upstream completion request.');
});

test('the tool list is the fifteen tools in order with their schemas and hints', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((tool) => [tool.name, tool.title]), catalogue.map(([name, title]) => [name, title]));
  for (const [index, [name, , args, hints, required]] of catalogue.entries()) {
    const tool = tools[index];
    assert.equal(tool.inputSchema.type, 'object', name);
    assert.deepEqual(Object.keys(tool.inputSchema.properties), Object.keys(args), name);
    for (const [argument, type] of Object.entries(args)) {
      const schema = tool.inputSchema.properties[argument];
      assert.deepEqual(Object.keys(schema).sort(), ['description', 'type'], `${name}.${argument}`);
      assert.equal(schema.type, type, `${name}.${argument}`);
    }
    assert.deepEqual(tool.inputSchema.required, required, name);
    assert.deepEqual(tool.annotations, {
      readOnlyHint: hints[0], destructiveHint: hints[1], idempotentHint: hints[2], openWorldHint: hints[3],
    }, name);
    assert.equal(tool.outputSchema, undefined, name);
  }
  const providerText = tools[11].inputSchema.properties.provider.description;
  assert.equal(providerText, `Upstream provider (default: current proxy provider). Options: ${providers.join(', ')}`);
});

test('a name that differs in case is an unknown tool', async () => {
  const result = await client.callTool({ name: 'Proxy_Start', arguments: { port: 0 } });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: 'Unknown tool: Proxy_Start' }]);
});

test('many calls at once all answer', async () => {
  const results = await Promise.all(Array.from({ length: 100 }, (_, i) => client.callTool({ name: `tool_${i}` })));
  results.forEach((result, i) => assert.equal(result.content[0].text, `Unknown tool: tool_${i}`));
  await client.ping();
});

test('closing the input ends the server with status 0 before the client would signal it', async () => {
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const started = Date.now();
  await client.close();
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.ok(Date.now() - started < 2000);
});
