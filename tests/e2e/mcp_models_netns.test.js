// list_upstream_models against a fake Ollama at its built-in address, localhost:11434. That
// port is fixed, so the whole test (fakes and MCP server) runs in a private network
// namespace with only loopback up; the outer test starts it there and reports its result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { serveMcp } from './mcp.js';

const insideNamespace = process.env.CORVANE_E2E_NETNS === '1';

if (!insideNamespace) {
  test('list_upstream_models in a private network namespace', (t) => {
    if (process.getuid() !== 0) {
      t.skip('unshare -n needs root');
      return;
    }
    const result = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"',
      process.execPath, fileURLToPath(import.meta.url)], {
      env: { ...process.env, CORVANE_E2E_NETNS: '1' }, encoding: 'utf8', timeout: 120000,
    });
    assert.equal(result.status, 0, `${result.error ?? ''}\n${result.stdout}\n${result.stderr}`);
  });
} else {
  const ollamaModels = { object: 'list', data: [{ id: 'fake-model', object: 'model' }, { id: 'fake-model-2', object: 'model' }] };
  // What the fake Ollama lists.
  let listing = ollamaModels;
  let ollama;
  let verified;
  let verifiedBase;
  let unreachableBase;
  const seen = [];

  function listen(server, port, host) {
    return new Promise((resolve) => server.listen(port, host, () => resolve(server.address().port)));
  }

  before(async () => {
    ollama = http.createServer((request, response) => {
      seen.push(`${request.method} ${request.headers.host} ${request.url}`);
      if (request.url !== '/v1/models') {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(listing));
    });
    // Both loopback addresses: "localhost" may resolve to either.
    await listen(ollama, 11434, '::');
    verified = http.createServer((request, response) => {
      const found = request.url === '/corvane/verified-models.json';
      response.writeHead(found ? 200 : 404, { 'Content-Type': 'application/json' })
        .end(found ? JSON.stringify([{ id: 'fake-model-2', note: 'works well' }]) : '');
    });
    const verifiedPort = await listen(verified, 0, '127.0.0.1');
    verifiedBase = `http://127.0.0.1:${verifiedPort}`;
    const closed = http.createServer();
    unreachableBase = `http://127.0.0.1:${await listen(closed, 0, '127.0.0.1')}`;
    await new Promise((resolve) => closed.close(resolve));
  });

  after(() => {
    ollama?.close();
    verified?.close();
  });

  async function withServer({ env = {}, args = [] }, body) {
    const server = await serveMcp({ env: { CORVANE_VERIFIED_MODELS_BASE_URL: verifiedBase, ...env }, args });
    try {
      await body(server);
    } finally {
      await server.close();
    }
  }

  const expectedText = '2 models available:\n1. fake-model\n2. fake-model-2';

  test('the provider argument or the serve provider lists the live models; the serve URL is never used', async () => {
    await withServer({}, async (server) => {
      const answer = await server.call('list_upstream_models', { provider: 'ollama' });
      assert.deepEqual(answer.envelope.data, { provider: 'ollama', count: 2, models: ['fake-model', 'fake-model-2'] });
      assert.equal(answer.text, expectedText);
      assert.deepEqual(answer.envelope.next_actions, []);
    });
    seen.length = 0;
    await withServer({ args: ['--provider', 'ollama', '--upstream-url', 'http://elsewhere.example/v1'] },
      async (server) => {
        const answer = await server.call('list_upstream_models', {});
        assert.equal(answer.isError, false, answer.text);
        assert.deepEqual(answer.envelope.data.models, ['fake-model', 'fake-model-2']);
        assert.equal(answer.text, expectedText);
      });
    assert.deepEqual(seen, ['GET localhost:11434 /v1/models']);
  });

  test('without a provider the only configured one is asked, with its key from the environment', async () => {
    const router = http.createServer((request, response) => {
      seen.push(`${request.headers.host} ${request.url} ${request.headers.authorization}`);
      response.writeHead(200, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ data: [{ id: 'router-model' }] }));
    });
    await listen(router, 20128, '::');
    seen.length = 0;
    try {
      await withServer({ env: { NINEROUTER_API_KEY: 'router-key' } }, async (server) => {
        const answer = await server.call('list_upstream_models', {});
        assert.deepEqual(answer.envelope.data, { provider: '9router', count: 1, models: ['router-model'] });
        // An explicit empty key goes out as it is: no environment or stored key then.
        await server.call('list_upstream_models', { key: '' });
      });
    } finally {
      await new Promise((resolve) => router.close(resolve));
    }
    assert.deepEqual(seen, ['localhost:20128 /v1/models Bearer router-key', 'localhost:20128 /v1/models undefined']);
  });

  test('metadata, an approved url spelled otherwise, and a foreign url', async () => {
    await withServer({}, async (server) => {
      let answer = await server.call('list_upstream_models', { provider: 'ollama', metadata: true });
      const { data } = answer.envelope;
      assert.equal(data.count, 2);
      assert.equal('models' in data, false);
      assert.deepEqual(data.model_summaries.map((summary) => [summary.id, summary.verified]),
        [['fake-model', false], ['fake-model-2', true]]);
      assert.equal(answer.text, expectedText);

      answer = await server.call('list_upstream_models', { provider: 'ollama', url: 'http://LOCALHOST:11434/v1//' });
      assert.equal(answer.envelope.data.count, 2, answer.text);

      answer = await server.call('list_upstream_models', { provider: 'ollama', url: 'http://127.0.0.2:11434/v1' });
      assert.deepEqual(answer.envelope.error, {
        code: 'E036',
        message: "Unsafe url override for ollama. list_upstream_models only uses the provider's approved model endpoints.",
        suggestion: 'Omit url to use http://localhost:11434/v1, or choose an approved provider endpoint.',
        recoverable: false,
      });
    });
  });

  test('the verified filter keeps the listed ids, and none when the list cannot be fetched', async () => {
    await withServer({}, async (server) => {
      const answer = await server.call('list_upstream_models', { provider: 'ollama', filter: 'verified' });
      assert.deepEqual(answer.envelope.data, { provider: 'ollama', count: 1, models: ['fake-model-2'] });
      assert.equal(answer.text, '1 models available:\n1. fake-model-2');
    });
    await withServer({ env: { CORVANE_VERIFIED_MODELS_BASE_URL: unreachableBase } }, async (server) => {
      const answer = await server.call('list_upstream_models', { provider: 'ollama', filter: 'verified' });
      assert.deepEqual(answer.envelope.data, { provider: 'ollama', count: 0, models: [] });
      assert.equal(answer.text, '0 models available:\n');
    });
  });

  // 160,000 models answered 16 MB, past the 10 MiB line the SDK accepts: the client closed.
  test('a huge list answers what the SDK accepts, its first models and the command for all', async () => {
    const ids = Array.from({ length: 160000 }, (_, i) => `vendor/model-${100000 + i}-${'x'.repeat(40)}`);
    listing = { object: 'list', data: ids.map((id) => ({ id })) };
    try {
      await withServer({}, async (server) => {
        const answer = await server.call('list_upstream_models', { provider: 'ollama' });
        assert.equal(answer.isError, false);
        const { data } = answer.envelope;
        assert.equal(data.count, 160000);
        assert.ok(data.models.length > 1000 && data.models.length < 160000, `${data.models.length}`);
        assert.deepEqual(data.models, ids.slice(0, data.models.length));
        assert.ok(answer.text.startsWith(`160000 models available:\n1. ${ids[0]}\n`));
        assert.ok(answer.text.endsWith(' left out of this answer to keep it under 6 MiB; `corvane models --provider ' +
          'ollama` shows them all, or call list_upstream_models with a filter)'), answer.text.slice(-300));
        assert.deepEqual(answer.envelope.next_actions.map((action) => [action.id, action.command]),
          [['show_whole_answer', 'corvane models --provider ollama']]);
      });
    } finally {
      listing = ollamaModels;
    }
  });

  test('nothing listening at the provider is E005', async () => {
    await new Promise((resolve) => ollama.close(resolve));
    ollama = undefined;
    await withServer({}, async (server) => {
      const answer = await server.call('list_upstream_models', { provider: 'ollama' });
      assert.equal(answer.isError, true);
      assert.equal(answer.envelope.error.code, 'E005');
      assert.match(answer.envelope.error.message, /^Failed to fetch models: /);
      assert.equal(answer.envelope.error.suggestion, 'Check your API key and provider URL.');
    });
  });
}
