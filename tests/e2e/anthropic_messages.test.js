// The official Anthropic client through the proxy to a chat-completions fake provider:
// the answer (text, then a tool call) is translated back, buffered and streamed.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import Anthropic from '@anthropic-ai/sdk';
import { startProxy, header } from './proxy.js';

const masterKey = 'local-proxy-key';
const providerKey = 'sk-provider-secret';
const promptTokens = 21;
const completionTokens = 13;
const warnings = [];
let proxy;
let client;

// The fake provider's script: text in two pieces, a tool call whose arguments arrive in
// several fragments, the finish, and a usage chunk.
const fragments = ['{"city"', ': "Par', 'is", "unit"', ': "celsius"}'];
const text = 'Let me check the weather.';

function chunk(delta, finish = null, extra = {}) {
  return `data: ${JSON.stringify({
    id: 'chatcmpl-tool', object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-5-mini',
    choices: delta ? [{ index: 0, delta, finish_reason: finish }] : [], ...extra,
  })}\n\n`;
}

function toolCallStream() {
  const usage = { prompt_tokens: promptTokens, completion_tokens: completionTokens, total_tokens: promptTokens + completionTokens };
  return [
    chunk({ role: 'assistant', content: text.slice(0, 8) }),
    chunk({ content: text.slice(8) }),
    chunk({ tool_calls: [{ index: 0, id: 'call_weather_1', type: 'function', function: { name: 'get_weather', arguments: '' } }] }),
    ...fragments.map((piece) => chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] })),
    chunk({}, 'tool_calls'),
    chunk(null, null, { usage }),
    'data: [DONE]\n\n',
  ];
}

function toolCallBody() {
  return JSON.stringify({
    id: 'chatcmpl-tool', object: 'chat.completion', created: 1700000000, model: 'gpt-5-mini',
    choices: [{
      index: 0,
      finish_reason: 'tool_calls',
      message: {
        role: 'assistant',
        content: text,
        tool_calls: [{ id: 'call_weather_1', type: 'function', function: { name: 'get_weather', arguments: fragments.join('') } }],
      },
    }],
    usage: { prompt_tokens: promptTokens, completion_tokens: completionTokens, total_tokens: promptTokens + completionTokens },
  });
}

const request = {
  model: 'corvane-active',
  max_tokens: 256,
  system: 'Answer briefly.',
  tools: [{
    name: 'get_weather',
    description: 'Current weather of a city',
    input_schema: { type: 'object', properties: { city: { type: 'string' }, unit: { type: 'string' } }, required: ['city'] },
  }],
  messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
};

function assertToolUseMessage(message) {
  assert.equal(message.role, 'assistant');
  assert.equal(message.model, 'gpt-5-mini');
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal(message.content.length, 2);
  assert.equal(message.content[0].type, 'text');
  assert.equal(message.content[0].text, text);
  assert.equal(message.content[1].type, 'tool_use');
  assert.equal(message.content[1].name, 'get_weather');
  assert.deepEqual(message.content[1].input, { city: 'Paris', unit: 'celsius' });
}

before(async () => {
  process.on('warning', (warning) => warnings.push(String(warning)));
  proxy = await startProxy({ provider: 'openai', upstreamKey: providerKey, masterKey, model: 'gpt-5-mini' });
  const record = (level) => (...args) => warnings.push(`${level}: ${args.join(' ')}`);
  client = new Anthropic({
    apiKey: masterKey,
    baseURL: `http://127.0.0.1:${proxy.port}`,
    maxRetries: 0,
    logger: { error: record('error'), warn: record('warn'), info: () => {}, debug: () => {} },
    logLevel: 'warn',
  });
});

after(async () => {
  await proxy?.stop();
});

beforeEach(async () => {
  await proxy.reset();
});

test('messages.create gets the text and the tool call with its parsed input', async () => {
  await proxy.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' }, parts: [toolCallBody()] });
  const message = await client.messages.create(request);
  assertToolUseMessage(message);
  assert.equal(message.usage.input_tokens, promptTokens);
  assert.equal(message.usage.output_tokens, completionTokens);

  const [seen] = await proxy.requests();
  assert.equal(seen.target, '/v1/chat/completions');
  assert.equal(header(seen, 'authorization'), `Bearer ${providerKey}`);
  assert.equal(header(seen, 'x-api-key'), undefined);
  const body = JSON.parse(seen.body);
  assert.equal(body.model, 'gpt-5-mini');
  assert.equal(body.messages[0].role, 'system');
  assert.equal(body.tools[0].function.name, 'get_weather');
  assert.deepEqual(warnings, []);
});

test('messages.stream accumulates the same message from the translated events', async () => {
  await proxy.enqueue({ streamed: true, headers: { 'Content-Type': 'text/event-stream' }, parts: toolCallStream() });
  const stream = client.messages.stream(request);
  const names = [];
  let streamedText = '';
  stream.on('streamEvent', (event) => names.push(event.type));
  stream.on('text', (delta) => { streamedText += delta; });
  const message = await stream.finalMessage();
  assertToolUseMessage(message);
  assert.equal(streamedText, text);
  assert.equal(message.usage.output_tokens, completionTokens);
  // The SDK takes the input tokens from message_delta: message_start went out before any usage.
  assert.equal(message.usage.input_tokens, promptTokens);
  assert.equal(names[0], 'message_start');
  assert.equal(names.at(-1), 'message_stop');
  assert.ok(names.filter((name) => name === 'content_block_delta').length >= fragments.length + 1);

  const [seen] = await proxy.requests();
  const body = JSON.parse(seen.body);
  assert.equal(body.stream, true);
  assert.deepEqual(body.stream_options, { include_usage: true });
  assert.deepEqual(warnings, []);
});

test('the query that agents add routes like the plain path', async () => {
  await proxy.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' }, parts: [toolCallBody()] });
  const message = await client.beta.messages.create({ ...request, betas: ['token-efficient-tools-2025-02-19'] });
  assertToolUseMessage(message);
  assert.deepEqual(warnings, []);

  await proxy.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' }, parts: [toolCallBody()] });
  const response = await fetch(`http://127.0.0.1:${proxy.port}/v1/messages?beta=true`, {
    method: 'POST',
    headers: { 'x-api-key': masterKey, 'content-type': 'application/json', 'anthropic-version': '2023-06-01' },
    body: JSON.stringify(request),
  });
  assert.equal(response.status, 200);
  assertToolUseMessage(await response.json());
});

test('a provider failure reaches the client as an Anthropic error', async () => {
  await proxy.enqueue({
    status: 429,
    headers: { 'Content-Type': 'application/json' },
    parts: [JSON.stringify({ error: { message: 'Rate limit reached', type: 'rate_limit_error' } })],
  });
  await assert.rejects(client.messages.create(request), (error) => error.status === 429 && error.error?.type === 'error');
});

test('a translated stream cut short ends with an error the client raises', async () => {
  const parts = toolCallStream().slice(0, 3);
  await proxy.enqueue({ streamed: true, headers: { 'Content-Type': 'text/event-stream' }, parts, ending: 'reset' });
  const stream = client.messages.stream(request);
  await assert.rejects(stream.finalMessage(), /stream failed before the response finished/);
});

test('a translated stream that stops without a finish reason rejects instead of resolving', async () => {
  const parts = toolCallStream().slice(0, 4);
  await proxy.enqueue({ streamed: true, headers: { 'Content-Type': 'text/event-stream' }, parts });
  const stream = client.messages.stream(request);
  await assert.rejects(stream.finalMessage(), /stream ended before a finish reason\). The response is incomplete/);
});

test('a streamed agent turn with a tool result before the text reaches the strict provider and completes', async () => {
  const followUp = {
    ...request,
    messages: [
      ...request.messages,
      {
        role: 'assistant',
        content: [
          { type: 'text', text },
          { type: 'tool_use', id: 'call_weather_1', name: 'get_weather', input: { city: 'Paris', unit: 'celsius' } },
        ],
      },
      {
        role: 'user',
        content: [
          { type: 'tool_result', tool_use_id: 'call_weather_1', content: [{ type: 'text', text: '18C and sunny' }] },
          { type: 'text', text: 'Thanks. Anything else?' },
        ],
      },
    ],
  };
  const message = await client.messages.stream(followUp).finalMessage();
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.content[0].text, 'Hello from the fake upstream.');
  assert.equal(message.usage.input_tokens, 12); // the fake's default prompt tokens

  const [seen] = await proxy.requests();
  const roles = JSON.parse(seen.body).messages.map((entry) => entry.role);
  assert.deepEqual(roles, ['system', 'user', 'assistant', 'tool', 'user']);
  assert.deepEqual(warnings, []);
});

test('answered Anthropic exchanges are in the session journal', async () => {
  await proxy.enqueue({ status: 200, headers: { 'Content-Type': 'application/json' }, parts: [toolCallBody()] });
  await client.messages.create(request);
  const lines = readFileSync(proxy.journal, 'utf8').trim().split('\n');
  const last = JSON.parse(lines.at(-1));
  assert.equal(last.record.path, '/v1/messages');
  assert.equal(last.record.promptTokens, promptTokens);
  assert.equal(last.record.completionTokens, completionTokens);
});
