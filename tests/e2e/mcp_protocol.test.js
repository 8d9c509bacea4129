// The MCP server's own JSON-RPC layer under the official SDK client: every request gets an
// answer matched to it within the SDK's time-out, and the reader never waits for slow calls.
// Lines the SDK cannot send (a byte-order mark, a batch) are written to the server directly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:net';
import path from 'node:path';
import { mcpTransport, rawAnswers, withServer } from './mcp.js';

// Each answer must come well before an SDK host's own time-out (60 s by default).
const answerLimit = { timeout: 2000 };

// A loopback port that accepts connections and never answers.
function silentPort() {
  const sockets = new Set();
  const server = createServer((socket) => sockets.add(socket));
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => {
        for (const socket of sockets) socket.destroy();
        server.close();
      },
    }));
  });
}

test('a request too large, too deep, cut inside an emoji or led by a byte-order mark is answered to its caller', async () => {
  await withServer({}, async ({ client, child }) => {
    // Refused before they are read, yet answered like every failed tool: the envelope, then the message.
    const large = await client.callTool({ name: 'auth_status', arguments: { pad: 'x'.repeat(2 * 1024 * 1024) } },
      undefined, answerLimit);
    assert.equal(large.isError, true);
    assert.equal(large.content.length, 2);
    assert.deepEqual(JSON.parse(large.content[0].text), {
      ok: false, schema_version: 1, tool: 'auth_status', next_actions: [],
      error: { code: 'E063_REQUEST_TOO_LARGE', message: 'Request too large', recoverable: false,
        suggestion: 'Send less than 1 MiB in one request.' },
    });
    assert.deepEqual(large.content[1], { type: 'text', text: 'Request too large' });

    let deep = {};
    for (let level = 0; level < 70; level += 1) deep = { deep };
    const tooDeep = await client.callTool({ name: 'auth_status', arguments: { deep } }, undefined, answerLimit);
    assert.equal(tooDeep.isError, true);
    assert.equal(JSON.parse(tooDeep.content[0].text).error.code, 'E064_REQUEST_TOO_DEEP');
    assert.deepEqual(tooDeep.content[1], { type: 'text', text: 'Request nested too deeply' });

    // JSON.stringify writes the lone high surrogate as "\ud83d".
    const cut = await client.callTool({ name: 'auth_status', arguments: { provider: 'x\ud83d' } }, undefined,
      answerLimit);
    assert.equal(cut.isError, true);
    assert.equal(cut.content[1].text, 'Unknown provider: x\ufffd.');

    const raw = rawAnswers(child);
    child.stdin.write(`\ufeff${JSON.stringify({ jsonrpc: '2.0', id: 'bom', method: 'ping' })}\n`);
    assert.deepEqual(await raw.next((message) => message.id === 'bom'), { jsonrpc: '2.0', id: 'bom', result: {} });

    // A response from the client is never answered.
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 'r1', result: {} })}\n`);
    await client.ping(answerLimit);
    assert.equal(raw.messages.some((message) => message.id === 'r1'), false);
  });
});

test('behind eighty slow calls a ping answers at once and a queued call can be cancelled', async () => {
  const silent = await silentPort();
  try {
    await withServer({}, async ({ client, child, transport }) => {
      const raw = rawAnswers(child);
      const sent = [];
      const send = transport.send.bind(transport);
      transport.send = (message, options) => {
        sent.push(message);
        return send(message, options);
      };
      const slowCall = (options) => client.callTool({ name: 'preflight', arguments: { provider: 'ollama', port: silent.port } },
        undefined, options);
      const slow = Array.from({ length: 80 }, () => slowCall({ timeout: 30000 }));
      const controller = new AbortController();
      const cancelled = slowCall({ signal: controller.signal });

      await client.ping({ timeout: 1000 });
      controller.abort();
      await assert.rejects(cancelled);
      const results = await Promise.all(slow);
      for (const result of results) assert.equal(result.content[1].text, 'Corvane needs setup actions.');

      const cancellation = sent.find((message) => message.method === 'notifications/cancelled');
      assert.ok(cancellation, 'the SDK sent the cancellation');
      // The cancelled call was queued behind the last sixteen: had it run, it would have answered with them.
      await new Promise((resolve) => setTimeout(resolve, 300));
      await client.ping(answerLimit);
      assert.equal(raw.messages.some((message) => message.id === cancellation.params.requestId), false);
    });
  } finally {
    silent.close();
  }
});

test('behind eighty lifecycle calls that hold the gate, a call that needs no gate answers at once', async () => {
  const silent = await silentPort();
  try {
    await withServer({}, async ({ client }) => {
      // Each "proxy_status" holds the lifecycle gate for its 1.5 s probe of a port that never answers;
      // most are still waiting when the client leaves, which ends their calls.
      let statusesAnswered = 0;
      for (let call = 0; call < 80; call += 1) {
        client.callTool({ name: 'proxy_status', arguments: { port: silent.port } }, undefined, { timeout: 300000 })
          .catch(() => {}).finally(() => { statusesAnswered += 1; });
      }
      const stats = await client.callTool({ name: 'get_session_stats', arguments: {} });
      // Answered before even the first of them, whose probe alone takes 1.5 s.
      assert.equal(statusesAnswered, 0);
      assert.equal(JSON.parse(stats.content[0].text).data.scope, 'in_process_proxy');
    });
  } finally {
    silent.close();
  }
});

test('after "2025-03-26" a batch is answered as one array in order, without its notifications', async () => {
  const { home, transport } = mcpTransport();
  try {
    await transport.start();
    const raw = rawAnswers(transport._process);
    await transport.send({ jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'corvane-e2e', version: '1.0.0' } } });
    const initialized = await raw.next((message) => message.id === 0);
    assert.equal(initialized.result.protocolVersion, '2025-03-26');

    await transport.send([
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'no_such_tool' } },
      { jsonrpc: '2.0', id: 'r', result: {} },
      { jsonrpc: '2.0', id: 2, method: 'ping' },
    ]);
    const answers = await raw.next(Array.isArray);
    assert.deepEqual(answers, [
      { jsonrpc: '2.0', id: 1, result: { content: [{ type: 'text', text: 'Unknown tool: no_such_tool' }], isError: true } },
      { jsonrpc: '2.0', id: 2, result: {} },
    ]);

    // A batch of notifications gets nothing: the next line out answers the ping after it.
    const from = raw.messages.length;
    await transport.send([{ jsonrpc: '2.0', method: 'notifications/a' }, { jsonrpc: '2.0', method: 'notifications/b' }]);
    await transport.send({ jsonrpc: '2.0', id: 3, method: 'ping' });
    await raw.next((message) => message.id === 3, { from });
    assert.equal(raw.messages.length, from + 1);
  } finally {
    await transport.close();
    rmSync(home, { recursive: true, force: true });
  }
});

// A process's "VmRSS" or "VmHWM" in bytes.
function memoryBytes(pid, name) {
  const figure = new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(figure[1]) * 1024;
}

// Fifty "proxy_logs" calls over a 6 MB log line were answered in one line of 297 MiB (each
// answer cut to the 6 MiB of a call alone) at 2.1 GB of memory; three made 17.8 MiB.
test('a batch whose answers together pass the budget is answered in one line a host reads, each id once', async () => {
  const scratch = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-batch-'));
  const log = path.join(scratch, 'proxy.log');
  writeFileSync(log, `older\n${'{"role":"user","content":"\\"quoted\\""},'.repeat(150000)}\nnewest\n`, { mode: 0o600 });
  const { home, transport } = mcpTransport({ env: { CORVANE_PROXY_LOG: log } });
  try {
    await transport.start();
    const child = transport._process;
    const raw = rawAnswers(child);
    await transport.send({ jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'corvane-e2e', version: '1.0.0' } } });
    await raw.next((message) => message.id === 0);
    const before = memoryBytes(child.pid, 'VmRSS');

    for (const size of [3, 50]) {
      const from = raw.messages.length;
      const ids = Array.from({ length: size }, (_, index) => `call-${size}-${index}`);
      await transport.send(ids.map((id) => ({ jsonrpc: '2.0', id, method: 'tools/call',
        params: { name: 'proxy_logs', arguments: {} } })));
      const answers = await raw.next(Array.isArray, { from, ms: 60000 });
      assert.ok(raw.sizes[raw.messages.indexOf(answers)] <= 6 * 1024 * 1024 + 64 * 1024,
        `a line of ${raw.sizes[raw.messages.indexOf(answers)]} bytes`);
      assert.deepEqual(answers.map((answer) => answer.id).sort(), [...ids].sort());
      for (const answer of answers) {
        const [envelope, text] = answer.result.content.map((item) => item.text);
        assert.equal(JSON.parse(envelope).data.lines.at(-1), 'newest');
        assert.match(text, new RegExp(`to keep it under \\d+ [KM]iB, its share of a batch of ${size}; ` +
          '`corvane logs --lines 75` shows them all'));
      }
    }
    const grown = memoryBytes(child.pid, 'VmHWM') - before;
    assert.ok(grown < 256 * 1024 * 1024, `the server grew by ${grown} bytes`);

    // A batch longer than the limit is refused whole, in one short line; the server reads on.
    const from = raw.messages.length;
    await transport.send(Array.from({ length: 65 }, (_, index) => ({ jsonrpc: '2.0', id: index + 1, method: 'ping' })));
    await transport.send({ jsonrpc: '2.0', id: 'after', method: 'ping' });
    await raw.next((message) => message.id === 'after', { from });
    assert.deepEqual(raw.messages.slice(from), [
      { jsonrpc: '2.0', id: null,
        error: { code: -32600, message: 'Batch too large: send at most 64 messages in one batch.' } },
      { jsonrpc: '2.0', id: 'after', result: {} },
    ]);
  } finally {
    await transport.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(scratch, { recursive: true, force: true });
  }
});
