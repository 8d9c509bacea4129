// Starting, replacing, inspecting and stopping the in-process proxy, and switching the shared
// route, through the official MCP SDK client against the fake provider of tests/support.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import OpenAI from 'openai';
import { startFakeUpstream, startProxy } from './proxy.js';
import { serveMcp, withServer, xcodeSettingsPath } from './mcp.js';

let upstream;

before(async () => {
  upstream = await startFakeUpstream();
});

after(async () => {
  await upstream?.stop();
});

const ollama = (extra = {}) => ({ provider: 'ollama', url: `${upstream.base}/v1`, ...extra });

function writeSettings(server) {
  mkdirSync(path.dirname(xcodeSettingsPath(server)), { recursive: true });
  writeFileSync(xcodeSettingsPath(server), JSON.stringify({ env: { ANTHROPIC_BASE_URL: 'http://127.0.0.1:1' } }));
}

// Holds a loopback port until released.
async function holdPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, release: () => new Promise((resolve) => server.close(resolve)) };
}

async function modelIds(port) {
  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'unused' });
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  return ids.sort();
}

async function portFree(port) {
  const server = createServer();
  const free = await new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => resolve(true));
  });
  if (free) await new Promise((resolve) => server.close(resolve));
  return free;
}

test('proxy_start serves on the bound port and always asks for the Xcode step', async () => {
  await withServer({}, async (server) => {
    writeSettings(server);
    const started = await server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }));
    const { port } = started.envelope.data;
    assert.ok(port > 0);
    assert.deepEqual(started.envelope.data, { model: 'fake-model', port, provider: 'ollama', status: 'started' });
    assert.equal(started.text, `Corvane started on port ${port} -> Ollama [fake-model].\n` +
      `Xcode is NOT yet configured. Call xcode_config_install (port: ${port}) to route Xcode through Corvane.`);
    assert.deepEqual(started.envelope.next_actions.map((action) => action.id), ['authorize_xcode_config_install']);
    assert.deepEqual(await modelIds(port), ['corvane-active', 'fake-model']);

    // Sent together: the second finds the first running, which serves on.
    const [one, two] = await Promise.all([
      server.call('proxy_start', ollama({ model: 'other' })),
      server.call('proxy_start', ollama({ model: 'other' })),
    ]);
    for (const refused of [one, two]) {
      assert.equal(refused.envelope.error.code, 'E002');
      assert.equal(refused.text, `Corvane is already running on port ${port} -> ollama [fake-model].`);
      assert.equal(refused.envelope.error.recoverable, true);
      assert.deepEqual(refused.envelope.next_actions.map((action) => action.id), ['restart_proxy']);
    }
    assert.deepEqual(await modelIds(port), ['corvane-active', 'fake-model']);
  });

  await withServer({ env: { CORVANE_MCP_ALLOW_XCODE_CONFIG: '1' } }, async (server) => {
    await upstream.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' },
      parts: [JSON.stringify({ object: 'list', data: [{ id: 'first' }, { id: 'second' }] })] });
    const started = await server.call('proxy_start', ollama({ port: 0 }));
    const { port } = started.envelope.data;
    assert.match(started.text, /^Corvane started on port \d+ -> Ollama \[2 discovered model\(s\)\]\.\n/);
    assert.equal('model' in started.envelope.data, false);
    assert.deepEqual(started.envelope.next_actions[0].arguments, { allow_xcode_config_write: true, port });
    assert.equal(started.envelope.next_actions[0].id, 'install_xcode_config');
  });
});

test('two proxy_start calls sent together: one starts, the other answers E002', async () => {
  await withServer({}, async (server) => {
    const results = await Promise.all([1, 2].map(() => server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }))));
    const started = results.filter((result) => !result.isError);
    const refused = results.filter((result) => result.isError);
    assert.equal(started.length, 1);
    const { port } = started[0].envelope.data;
    assert.equal(refused[0].text, `Corvane is already running on port ${port} -> ollama [fake-model].`);
    assert.deepEqual(await modelIds(port), ['corvane-active', 'fake-model']);
  });
});

test('proxy_restart falls back to the old port, and restarts sent together run in turn', async () => {
  await withServer({}, async (server) => {
    const first = (await server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }))).envelope.data.port;
    const held = await holdPort();
    try {
      const refused = await server.call('proxy_restart', ollama({ model: 'next', port: held.port }));
      assert.equal(refused.envelope.error.code, 'E003');
      assert.match(refused.text, /^Failed to restart: Bind failed: .+\.$/);
      assert.equal(refused.envelope.error.suggestion, `Check if port ${held.port} is already in use. If the port is ` +
        'free, inspect the error detail above for local network or sandbox restrictions.');
    } finally {
      await held.release();
    }
    assert.deepEqual(await modelIds(first), ['corvane-active', 'fake-model']);

    const together = await Promise.all(['a', 'b'].map((model) => server.call('proxy_restart', ollama({ model, port: first }))));
    assert.deepEqual(together.map((result) => result.envelope.data.status), ['restarted', 'restarted']);
    const ids = await modelIds(first);
    assert.ok(['a', 'b'].some((model) => ids.includes(model)));

    const status = await server.call('proxy_status', {});
    assert.equal(status.envelope.data.effective_status, 'running');
    assert.deepEqual(status.envelope.data.process, { managed: true, owner: 'mcp' });
    assert.equal(status.envelope.data.http.port, first);
  });
});

test('proxy_status tells an in-process proxy from another program and from nothing', async () => {
  const idle = await holdPort();
  await idle.release();
  const cli = await startProxy({ provider: 'ollama', model: 'fake-model' });
  try {
    await withServer({}, async (server) => {
      const stopped = await server.call('proxy_status', { port: idle.port });
      assert.equal(stopped.text, 'Corvane status: stopped.');
      assert.equal(stopped.envelope.data.running, false);
      assert.deepEqual(stopped.envelope.data.process, { managed: false, owner: 'none' });
      assert.equal(stopped.envelope.data.http.reachable, false);
      assert.equal(typeof stopped.envelope.data.http.error, 'string');

      const other = await server.call('proxy_status', { port: cli.port });
      assert.equal(other.envelope.data.effective_status, 'running_unmanaged');
      assert.deepEqual(other.envelope.data.process, { managed: false, owner: 'external_or_gui' });
    });
  } finally {
    await cli.stop();
  }
});

test('proxy_stop leaves Xcode routing alone and says so', async () => {
  await withServer({}, async (server) => {
    await server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }));
    const stopped = await server.call('proxy_stop', {});
    assert.equal(stopped.text, 'Corvane stopped. Xcode config is not installed.');
    assert.deepEqual(stopped.envelope.data, { status: 'stopped' });

    const port = (await server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }))).envelope.data.port;
    writeSettings(server);
    const installed = await server.call('proxy_stop', {});
    assert.equal(installed.text, 'Corvane stopped. Xcode config is still installed \u2014 remove it only after the user ' +
      'explicitly confirms they want direct Anthropic routing restored.');
    assert.deepEqual(installed.envelope.next_actions.map((action) => action.id), ['authorize_xcode_config_remove']);
    assert.ok(existsSync(xcodeSettingsPath(server)));
    assert.ok(await portFree(port));

    const again = await server.call('proxy_stop', {});
    assert.equal(again.envelope.error.code, 'E010');
    assert.equal(again.envelope.error.recoverable, false);
  });
});

// A start discovers its models before it takes the gate, where every other call runs: a stop and
// a status behind any number of slow discoveries wait only for the gate.
for (const starts of [4, 20]) {
  test(`proxy_stop and proxy_status answer at once behind ${starts} starts whose model discovery is slow`, async () => {
    const idle = await holdPort();
    await idle.release();
    await upstream.reset();
    await withServer({}, async (server) => {
      for (let i = 0; i < starts; i++) {
        await upstream.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' }, delayMs: 6000,
          parts: [JSON.stringify({ object: 'list', data: [{ id: 'slow-model' }] })] });
      }
      const started = Array.from({ length: starts }, () => server.call('proxy_start', ollama({ port: 0 })));
      // Every start that can has asked for its models.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const asked = Date.now();
      const [stopped, status] = await Promise.all([server.call('proxy_stop', {}),
        server.call('proxy_status', { port: idle.port })]);
      const waited = Date.now() - asked;
      assert.ok(waited < 3000, `answered after ${waited} ms`);
      assert.equal(stopped.envelope.error.code, 'E010');
      assert.equal(status.envelope.data.effective_status, 'stopped');

      // The gate still lets one start run a proxy; the others find it running.
      const results = await Promise.all(started);
      assert.equal(results.filter((result) => !result.isError).length, 1);
      assert.deepEqual(new Set(results.filter((result) => result.isError).map((result) => result.envelope.error.code)),
        new Set(starts > 1 ? ['E002'] : []));
    });
  });
}

test('proxy_route_set records the bound port and refuses while route.lock is held', async () => {
  await withServer({ args: ['--upstream-url', `${upstream.base}/v1`] }, async (server) => {
    const configDir = path.join(server.home, 'config', 'corvane');
    const routeFile = path.join(configDir, 'route.json');
    const refusals = [
      [{}, 'E049', 'model is required'],
      [{ model: 'fake-model' }, 'E049', 'provider is required'],
      [{ model: 'fake-model', provider: 'OpenAI' }, 'E001', 'Unknown provider: OpenAI.'],
    ];
    for (const [args, code, message] of refusals) {
      const refused = await server.call('proxy_route_set', args);
      assert.deepEqual([refused.envelope.error.code, refused.text], [code, message]);
    }

    const switched = await server.call('proxy_route_set', { provider: 'ollama', model: 'fake-model', port: 0 });
    const { port } = switched.envelope.data;
    assert.equal(switched.text, `Route set to Ollama [fake-model] on port ${port}. The downstream model remains corvane-active.`);
    const record = JSON.parse(readFileSync(routeFile, 'utf8'));
    assert.deepEqual([record.provider, record.model, record.port], ['ollama', 'fake-model', port]);

    // Another process holds the lock: refused at once, the proxy untouched.
    const holder = spawn('flock', ['--no-fork', '--exclusive', path.join(configDir, 'route.lock'),
      'sh', '-c', 'echo locked; exec sleep 30'], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve) => holder.stdout.once('data', resolve));
      const begun = Date.now();
      const busy = await server.call('proxy_route_set', { provider: 'ollama', model: 'other', port: 0 });
      assert.ok(Date.now() - begun < 1000);
      assert.equal(busy.envelope.error.code, 'E059');
      assert.deepEqual(await modelIds(port), ['corvane-active', 'fake-model']);
    } finally {
      const gone = new Promise((resolve) => holder.once('exit', resolve));
      holder.kill();
      await gone;
    }

    // A folder where the record goes: the new route serves, unrecorded.
    rmSync(routeFile);
    mkdirSync(routeFile);
    const unrecorded = await server.call('proxy_route_set', { provider: 'ollama', model: 'second', port: 0 });
    assert.equal(unrecorded.envelope.error.code, 'E058');
    const status = await server.call('proxy_status', {});
    assert.deepEqual(await modelIds(status.envelope.data.http.port), ['corvane-active', 'second']);

    // A file where the configuration folder goes: refused before any restart.
    rmSync(configDir, { recursive: true });
    writeFileSync(configDir, 'not a folder');
    const blocked = await server.call('proxy_route_set', { provider: 'ollama', model: 'third', port: 0 });
    assert.equal(blocked.envelope.error.code, 'E003');
    assert.deepEqual(await modelIds(status.envelope.data.http.port), ['corvane-active', 'second']);
  });
});

test('E047 offers the configured providers, then the two user actions', async () => {
  await withServer({}, async (server) => {
    const none = await server.call('proxy_start', {});
    assert.equal(none.text, 'No configured provider API keys were found.');
    assert.deepEqual(none.envelope.next_actions.map((action) => action.id), ['auth_set', 'add_provider']);
    assert.ok(none.envelope.next_actions.every((action) => action.kind === 'user'));

    mkdirSync(path.join(server.home, 'secrets'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(server.home, 'secrets', 'secrets.json'),
      JSON.stringify({ OPENAI_API_KEY: 'sk-one', GROQ_API_KEY: 'gsk-two' }), { mode: 0o600 });
    const choice = await server.call('proxy_start', { model: 'fake-model', port: 4567 });
    assert.equal(choice.text, 'Choose which configured provider Corvane should use.');
    assert.deepEqual(choice.envelope.next_actions.map((action) => [action.id, action.kind, action.arguments]), [
      ['proxy_start_with_openai', 'mcp_tool', { model: 'fake-model', port: 4567, provider: 'openai' }],
      ['proxy_start_with_groq', 'mcp_tool', { model: 'fake-model', port: 4567, provider: 'groq' }],
      ['auth_set', 'user', undefined],
      ['add_provider', 'user', undefined],
    ]);
  });
});

// E047 offered one action per provider key, each repeating the model and URL of the call: with
// every cloud provider's key and a near-1 MiB model the answer passed the 10 MiB line the SDK
// reads, and the client closed ("Not connected" for every tool after it).
for (const tool of ['proxy_start', 'proxy_restart']) {
  test(`${tool}: E047 with every provider's key and a near-1 MiB model keeps the host connected`, async () => {
    const providers = ['zai', 'openrouter', 'openai', 'xai', 'chutes', 'groq', 'cerebras', 'google', 'deepseek',
      'moonshot', 'meta', 'mistral', 'minimax', 'minimax-cn', 'qwen'];
    const keys = ['ZAI', 'OPENROUTER', 'OPENAI', 'XAI', 'CHUTES', 'GROQ', 'CEREBRAS', 'GOOGLE', 'DEEPSEEK', 'MOONSHOT',
      'MODEL', 'MISTRAL', 'MINIMAX', 'MINIMAX_CN', 'QWEN'];
    const env = Object.fromEntries(keys.map((name) => [`${name}_API_KEY`, `key-${name.toLowerCase()}`]));
    // Each quote takes four bytes in the answer line: 1.6 MB for each action.
    const model = '"'.repeat(400000);
    const url = `${upstream.base}/v1?${'u'.repeat(100000)}`;
    await withServer({ env }, async (server) => {
      const choice = await server.call(tool, { model, url, port: 4567 });
      assert.equal(choice.envelope.error.code, 'E047');
      assert.equal(choice.envelope.error.recoverable, true);
      const actions = choice.envelope.next_actions;
      assert.deepEqual(actions.map((action) => action.id),
        [...providers.map((provider) => `${tool}_with_${provider}`), 'auth_set', 'add_provider']);
      // Cut once, alike in every action.
      const cutModel = actions[0].arguments.model;
      const cutURL = actions[0].arguments.url;
      assert.ok(cutModel.endsWith('\u2026') && model.startsWith(cutModel.slice(0, -1)) && cutModel.length < 1024);
      assert.ok(cutURL.endsWith('\u2026') && url.startsWith(cutURL.slice(0, -1)) && cutURL.length <= 1025);
      for (const [index, action] of actions.slice(0, providers.length).entries()) {
        assert.deepEqual(action.arguments, { provider: providers[index], port: 4567, model: cutModel, url: cutURL });
      }
      assert.equal(choice.text, 'Choose which configured provider Corvane should use.\n' +
        `(the last ${model.length - cutModel.length + 1} bytes of the "model" argument in each of 15 next actions, ` +
        `the last ${url.length - cutURL.length + 1} bytes of the "url" argument in each of 15 next actions ` +
        'left out of this answer to keep it under 6 MiB)');

      // Still connected: the next call is answered.
      const status = await server.call('get_session_stats', {});
      assert.equal(status.envelope.data.scope, 'in_process_proxy');
    });
  });
}

test('the end of input ends the server with status 0 and frees the proxy port', async () => {
  const server = await serveMcp();
  const { port } = (await server.call('proxy_start', ollama({ model: 'fake-model', port: 0 }))).envelope.data;
  await server.close();
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.ok(await portFree(port));
});
