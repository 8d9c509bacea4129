// The readiness, key and Xcode routing tools through the official MCP SDK client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { startProxy } from './proxy.js';
import { withServer, xcodeSettingsPath } from './mcp.js';

let proxy;

function writeSettings(server, baseURL) {
  mkdirSync(path.dirname(xcodeSettingsPath(server)), { recursive: true });
  writeFileSync(xcodeSettingsPath(server), JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: 't', ANTHROPIC_BASE_URL: baseURL } }));
}

// A loopback port where nothing listens.
function idlePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

before(async () => {
  proxy = await startProxy({ provider: 'openai', upstreamKey: 'sk-provider', masterKey: 'local-key', model: 'gpt-5-mini' });
});

after(async () => {
  await proxy?.stop();
});

test('preflight names the missing pieces, and is ready once the proxy answers and Xcode routes to it', async () => {
  await withServer({}, async (server) => {
    const idle = await idlePort();
    const ollama = await server.call('preflight', { provider: 'ollama', port: idle });
    assert.equal(ollama.text, 'Corvane needs setup actions.');
    assert.equal(ollama.envelope.data.ready, false);
    assert.deepEqual(ollama.envelope.data.auth, { provider: 'ollama', required: false, stored: false });
    assert.deepEqual(ollama.envelope.data.blockers, []);
    assert.deepEqual(ollama.envelope.next_actions.map((action) => action.id), ['start_proxy', 'authorize_xcode_config_install']);
    assert.deepEqual(ollama.envelope.next_actions[0].arguments, { port: idle, provider: 'ollama' });

    writeSettings(server, `http://127.0.0.1:${proxy.port}`);
    const ready = await server.call('preflight', { provider: 'ollama', port: proxy.port });
    assert.equal(ready.text, 'Corvane is ready.');
    assert.equal(ready.envelope.data.ready, true);
    assert.deepEqual(ready.envelope.next_actions ?? [], []);
  });

  await withServer({ env: { OPENROUTER_API_KEY: 'sk-or-only-in-environment' } }, async (server) => {
    const { envelope } = await server.call('preflight', { provider: 'openrouter', port: proxy.port });
    assert.equal(envelope.data.blockers[0].code, 'E004');
    assert.equal(envelope.next_actions[0].id, 'auth_set_openrouter');
  });
});

test('verify_routing compares the configured base URL as exact text and never probes upstream', async () => {
  await withServer({}, async (server) => {
    writeSettings(server, `http://127.0.0.1:${proxy.port}`);
    const passed = await server.call('verify_routing', { port: proxy.port });
    assert.equal(passed.text, 'Local routing probe passed.');
    assert.equal(passed.envelope.data.port_matches_config, true);
    assert.equal(passed.envelope.data.upstream_probe_performed, false);
    assert.deepEqual(passed.envelope.next_actions ?? [], []);

    writeSettings(server, `http://127.0.0.1:${proxy.port}/`);
    const slash = await server.call('verify_routing', { port: proxy.port });
    assert.equal(slash.envelope.data.port_matches_config, false);
    assert.deepEqual(slash.envelope.next_actions.map((action) => action.id), ['authorize_xcode_config_install']);

    const idle = await idlePort();
    const failed = await server.call('verify_routing', { port: idle });
    assert.equal(failed.text, 'Local routing probe failed.');
    assert.equal(failed.envelope.next_actions[0].id, 'start_proxy');
    assert.equal(failed.envelope.data.upstream_probe_performed, false);
  });
});

test('auth_set stores the trimmed key in a private file and the server never writes it out', async () => {
  const key = 'sk-e2e-secret-0123456789';
  await withServer({}, async (server) => {
    const refused = await server.call('auth_set', { allow_secret_write: 'true', provider: 'openai', key });
    assert.equal(refused.envelope.error.code, 'E045_SECRET_WRITE_NOT_ALLOWED');
    const results = [refused];
    const stored = await server.call('auth_set', { allow_secret_write: true, provider: 'openai', key: `${key}\n` });
    results.push(stored);
    assert.equal(stored.text, 'Stored API key for openai in file backend.');
    const file = path.join(server.home, 'secrets', 'secrets.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.ok(readFileSync(file, 'utf8').includes(`"${key}"`));

    const status = await server.call('auth_status', { provider: 'openai' });
    results.push(status, await server.call('auth_status', {}));
    assert.equal(status.text, 'openai: stored (file)');
    assert.equal(status.envelope.data.path, file);
    const all = results.at(-1).envelope.data;
    assert.equal(all.providers.length, 19);
    assert.ok(all.providers.every((record) => !('path' in record)));
    assert.ok(results.every(({ envelope, text }) => !JSON.stringify(envelope).includes(key) && !text.includes(key)));
    assert.ok(!server.stderr().includes(key));
  });
});

test('Xcode config tools write and remove the route only with both consents', async () => {
  await withServer({}, async (server) => {
    const refused = await server.call('xcode_config_install', { allow_xcode_config_write: true, port: 4100 });
    assert.equal(refused.envelope.error.code, 'E052_XCODE_CONFIG_WRITE_NOT_ALLOWED');
  });
  await withServer({ env: { CORVANE_MCP_ALLOW_XCODE_CONFIG: ' YES ' } }, async (server) => {
    const flag = await server.call('xcode_config_install', { allow_xcode_config_write: 'true', port: 4100 });
    assert.equal(flag.envelope.error.code, 'E053_XCODE_CONFIG_WRITE_NOT_ALLOWED');
    const installed = await server.call('xcode_config_install', { allow_xcode_config_write: true, port: 4100 });
    assert.equal(installed.isError, false);
    assert.equal(installed.envelope.data.base_url, 'http://127.0.0.1:4100');
    assert.equal(statSync(xcodeSettingsPath(server)).mode & 0o777, 0o600);
    assert.match(installed.text, /WARNING: No Corvane proxy is currently running/);
    assert.deepEqual(installed.envelope.next_actions[0].arguments, { port: 4100 });

    const removed = await server.call('xcode_config_remove', { allow_xcode_config_write: true });
    assert.equal(removed.envelope.data.status, 'removed');
    const again = await server.call('xcode_config_remove', { allow_xcode_config_write: true });
    assert.equal(again.envelope.data.status, 'not-installed');
    assert.equal(again.text, 'Xcode config was not installed. No action taken.');
  });
  await withServer({ env: { CORVANE_MCP_ALLOW_XCODE_CONFIG: '1' }, args: ['--port', '0'] }, async (server) => {
    const zero = await server.call('xcode_config_install', { allow_xcode_config_write: true });
    assert.equal(zero.envelope.error.code, 'E030');
    assert.equal(zero.envelope.error.message, 'Invalid port 0. Use 1024-65535.');
  });
});
