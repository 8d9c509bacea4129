// The official OpenAI client through the proxy to the fake provider, buffered and streamed.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import OpenAI from 'openai';
import { startProxy, header } from './proxy.js';

const masterKey = 'local-proxy-key';
const providerKey = 'sk-provider-secret';
let proxy;
let client;

before(async () => {
  proxy = await startProxy({ provider: 'openai', upstreamKey: providerKey, masterKey, model: 'gpt-5-mini' });
  client = new OpenAI({
    apiKey: masterKey,
    baseURL: proxy.baseURL,
    maxRetries: 0,
    defaultHeaders: {
      'X-Corvane-Client': 'wayloft',
      'X-Corvane-Session-ID': '6f9619ff-8b86-d011-b42d-00c04fc964ff',
      'X-Corvane-Role': 'lead',
      'Proxy-Authorization': 'Basic c2VjcmV0',
    },
  });
});

after(async () => {
  await proxy?.stop();
});

beforeEach(async () => {
  await proxy.reset();
});

function assertCleanUpstreamRequest(seen) {
  assert.equal(header(seen, 'authorization'), `Bearer ${providerKey}`);
  for (const name of ['x-corvane-client', 'x-corvane-session-id', 'x-corvane-role', 'proxy-authorization',
    'x-api-key', 'api-key']) {
    assert.equal(header(seen, name), undefined, name);
  }
  for (const [, value] of seen.headers) assert.ok(!value.includes(masterKey), 'the local credential leaked');
}

test('buffered answer arrives intact', async () => {
  const completion = await client.chat.completions.create({
    model: 'corvane-active',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'Say hello' }],
  });
  assert.equal(completion.choices[0].message.content, 'Hello from the fake upstream.');
  assert.equal(completion.usage.prompt_tokens, 12);

  const [seen] = await proxy.requests();
  assert.equal(seen.target, '/v1/chat/completions');
  assertCleanUpstreamRequest(seen);
  const body = JSON.parse(seen.body);
  assert.equal(body.model, 'gpt-5-mini');
  assert.equal(body.max_completion_tokens, 64);
  assert.equal(body.max_tokens, undefined);
});

test('streamed answer arrives intact', async () => {
  const stream = await client.chat.completions.create({
    model: 'corvane-active',
    stream: true,
    messages: [{ role: 'user', content: 'Say hello' }],
  });
  let text = '';
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'Hello from the fake upstream.');
  assert.equal(usage.completion_tokens, 34);

  const [seen] = await proxy.requests();
  assertCleanUpstreamRequest(seen);
  const body = JSON.parse(seen.body);
  assert.equal(body.model, 'gpt-5-mini');
  assert.deepEqual(body.stream_options, { include_usage: true });
});

test('a provider 429 reaches the client with its status and message', async () => {
  await proxy.enqueue({
    status: 429,
    headers: { 'Content-Type': 'application/json' },
    parts: [JSON.stringify({ error: { message: 'Rate limit reached', type: 'rate_limit_error' } })],
  });
  await assert.rejects(
    client.chat.completions.create({ model: 'gpt-5-mini', messages: [{ role: 'user', content: 'x' }] }),
    (error) => error.status === 429 && /Rate limit reached/.test(error.message),
  );
});

test('a stream cut short tells the client', async () => {
  const chunk = (content) => `data: ${JSON.stringify({
    id: 'c', object: 'chat.completion.chunk', model: 'gpt-5-mini',
    choices: [{ index: 0, delta: { content }, finish_reason: null }],
  })}\n\n`;
  await proxy.enqueue({ streamed: true, headers: { 'Content-Type': 'text/event-stream' }, parts: [chunk('Hel'), chunk('lo')] });
  const stream = await client.chat.completions.create({
    model: 'gpt-5-mini', stream: true, messages: [{ role: 'user', content: 'x' }],
  });
  let text = '';
  await assert.rejects(async () => {
    for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
  }, /ended before the response finished/);
  assert.equal(text, 'Hello');
});

test('answered exchanges are in the session journal', async () => {
  await client.chat.completions.create({ model: 'gpt-5-mini', messages: [{ role: 'user', content: 'x' }] });
  const lines = readFileSync(proxy.journal, 'utf8').trim().split('\n');
  const last = JSON.parse(lines.at(-1));
  assert.equal(last.record.model, 'gpt-5-mini');
  assert.equal(last.record.path, '/v1/chat/completions');
});
