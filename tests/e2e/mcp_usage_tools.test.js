// The MCP usage and log tools through the official SDK client: session statistics over a
// journal written by a real `corvane start`, the recorded history, the shared proxy log, and
// the model tool's answers that need no provider.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProxy } from './proxy.js';
import { serveMcp } from './mcp.js';
import { missingSecretServiceProgram, startSecretService } from './secret_service.js';

const masterKey = 'local-proxy-key';
const sessionA = '6f9619ff-8b86-4011-b42d-00c04fc964ff';
const sessionB = '1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d';
let proxy;
let scratch;

async function chat(session, { through = proxy, content = 'hi' } = {}) {
  const headers = { Authorization: `Bearer ${masterKey}`, 'Content-Type': 'application/json' };
  if (session) Object.assign(headers, { 'X-Corvane-Client': 'wayloft', 'X-Corvane-Session-ID': session });
  const response = await fetch(`${through.baseURL}/chat/completions`, {
    method: 'POST', headers, body: JSON.stringify({ model: 'gpt-5-mini', messages: [{ role: 'user', content }] }),
  });
  assert.equal(response.status, 200, await response.text());
}

// One server per environment; closed at the end of the test that made it.
async function withServer(env, body) {
  const server = await serveMcp({ env: { CORVANE_SESSION_REPORT_PATH: proxy.journal, ...env } });
  try {
    await body(server);
  } finally {
    await server.close();
  }
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-logs-'));
  proxy = await startProxy({ provider: 'openai', upstreamKey: 'sk-provider', masterKey, model: 'gpt-5-mini' });
  await chat(sessionA);
  await chat(sessionB);
  await chat(sessionA);
  await chat(undefined);
});

after(async () => {
  await proxy?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test('get_session_stats reports the harness session from the journal, else the idle in-process counters', async () => {
  await withServer({ WLFT_SESSION_ID: sessionA.toUpperCase() }, async (server) => {
    const { envelope, text } = await server.call('get_session_stats', { ignored: 1 });
    const { data } = envelope;
    assert.equal(data.scope, 'attributed_session');
    assert.equal(data.attributed, true);
    assert.equal(data.source, 'wayloft');
    assert.equal(data.session_id, sessionA);
    assert.equal(data.requests, 2);
    assert.equal(data.total_tokens, data.prompt_tokens + data.completion_tokens);
    assert.ok(data.prompt_tokens > 0);
    assert.deepEqual(Object.values(data.models), [2]);
    assert.ok(Date.parse(data.first_request_at) <= Date.parse(data.last_request_at));
    assert.deepEqual(envelope.next_actions, []);
    const lines = text.split('\n');
    assert.equal(lines[0], `Session Stats (wayloft session ${sessionA}):`);
    assert.equal(lines[1], '  Requests: 2');
    assert.equal(lines.length, 5);
  });

  for (const env of [{}, { WLFT_SESSION_ID: 'not-a-uuid' }, { WLFT_SESSION_ID: sessionA, OPENCODE_CLIENT: 'other' }]) {
    await withServer(env, async (server) => {
      const { envelope, text } = await server.call('get_session_stats', {});
      const { data } = envelope;
      assert.equal(data.scope, 'in_process_proxy', JSON.stringify(env));
      assert.equal(data.attributed, false);
      assert.equal(data.requests, 0);
      for (const key of ['session_id', 'source', 'first_request_at', 'last_request_at', 'average_latency_ms']) {
        assert.equal(key in data, false, key);
      }
      assert.match(text, /^Session Stats \(proxy running in this MCP process only\):\n {2}Requests: 0\n/);
      assert.ok(text.includes('\n  Avg Latency: n/a\n'));
      assert.ok(text.endsWith('\n  Models: none'));
      assert.deepEqual(envelope.next_actions.map((action) => [action.id, action.kind, action.tool]),
        [['list_recorded_sessions', 'mcp_tool', 'get_session_history']]);
    });
  }
});

test('get_session_history lists every recorded session and shows one in time order', async () => {
  await withServer({}, async (server) => {
    let answer = await server.call('get_session_history', {});
    const ids = answer.envelope.data.sessions.map((session) => session.id);
    assert.equal(ids.length, 3);
    assert.ok(ids.includes(sessionA) && ids.includes(sessionB));
    assert.equal(answer.text, '3 recorded session(s).');

    answer = await server.call('get_session_history', { session_id: sessionA.toUpperCase(), include_logs: false });
    const { summary, requests, logs } = answer.envelope.data;
    assert.equal(summary.id, sessionA);
    assert.equal(requests.length, 2);
    assert.ok(Date.parse(requests[0].timestamp) <= Date.parse(requests[1].timestamp));
    assert.equal(logs, undefined);
    assert.equal(answer.text, `Session ${sessionA}: 2 request(s), ${summary.total_tokens} tokens`);

    for (const args of [{ session_id: 'a-session-never-recorded' },
      { session_id: 'a-session-never-recorded', include_logs: true, allow_io_log_read: true }]) {
      answer = await server.call('get_session_history', args);
      assert.equal(answer.isError, true);
      assert.deepEqual(answer.envelope.error, {
        code: 'E060', message: "No recorded session found with ID 'a-session-never-recorded'.",
        suggestion: 'Call get_session_history without session_id to see recorded session IDs.', recoverable: false,
      });
    }
    answer = await server.call('get_session_history', { include_logs: 'yes' });
    assert.equal(answer.envelope.error.code, 'E035');
    assert.equal(answer.text, 'Invalid include_logs argument. Expected boolean.');
  });
  await withServer({ CORVANE_SESSION_REPORT_PATH: path.join(scratch, 'empty.jsonl') }, async (server) => {
    const answer = await server.call('get_session_history', {});
    assert.deepEqual(answer.envelope.data, { sessions: [] });
    assert.equal(answer.text, 'No recorded sessions yet.');
  });
});

// Past 10 MiB the SDK client refuses the answer line and closes its transport, which ends the
// server for the host: 24 exchanges of 512 KB would make a 12 MB line.
test('get_session_history with more logs than one answer carries gives what fits and names the command for all', async (t) => {
  const missing = missingSecretServiceProgram();
  if (missing) {
    t.skip(`${missing} is not installed`);
    return;
  }
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-io-logs-'));
  const service = await startSecretService(path.join(home, 'bus'));
  try {
    const env = {
      DBUS_SESSION_BUS_ADDRESS: service.address, XDG_RUNTIME_DIR: service.runtime,
      XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
      CORVANE_SESSION_REPORT_PATH: path.join(home, 'data', 'journal.jsonl'),
    };
    const settings = path.join(home, 'config', 'corvane', 'input-output-logging');
    mkdirSync(settings, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(settings, 'settings.json'), JSON.stringify({ enabled: true, recordInputs: true,
      recordOutputs: true, cliEnabled: true, retention: 'twentyFourHoursDefault', externalStorageEnabled: false }),
    { mode: 0o600 });
    const logging = await startProxy({ provider: 'openai', upstreamKey: 'sk-provider', masterKey, model: 'gpt-5-mini', env });
    const session = '0d6f2a8e-4b1c-4e7a-9f3d-2c5b8a1e6d40';
    for (let exchange = 0; exchange < 24; exchange += 1) await chat(session, { through: logging, content: 'x'.repeat(512 * 1024) });
    // The proxy finishes its journal and log writes as it ends.
    await logging.stop();

    await withServer({ ...env, CORVANE_MCP_ALLOW_IO_LOGS: '1' }, async (server) => {
      const answer = await server.call('get_session_history',
        { session_id: session, include_logs: true, allow_io_log_read: true });
      const { summary, requests, logs } = answer.envelope.data;
      assert.equal(requests.length, 24);
      assert.ok(logs.length > 0 && logs.length < 24, `${logs.length} log records`);
      assert.ok(logs.every((record) => record.input.text.includes('x'.repeat(1000))));
      const command = `corvane sessions show ${session} --include-logs`;
      assert.equal(answer.text, `Session ${session}: 24 request(s), ${summary.total_tokens} tokens, ` +
        `24 input/output log record(s) (${24 - logs.length} input/output log record(s) left out of this answer ` +
        `to keep it under 6 MiB; \`${command}\` shows them all)`);
      assert.deepEqual(answer.envelope.next_actions, [{ id: 'show_whole_session', kind: 'cli', command,
        destructive: false, message: 'Part of the answer was left out to keep it under 6 MiB; this command shows all of it.' }]);
      // The server still serves the host.
      await server.client.ping({ timeout: 2000 });
    });
  } finally {
    await service.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('proxy_logs reads the shared log redacted, dated and never as this session', async () => {
  const log = path.join(scratch, 'proxy.log');
  await withServer({ CORVANE_PROXY_LOG: log }, async (server) => {
    for (const [lines, code, message] of [[0, 'E036', 'Invalid lines 0. Use 1-1000.'],
      [1001, 'E036', 'Invalid lines 1001. Use 1-1000.'], [75.5, 'E035', 'Invalid lines argument. Expected integer.'],
      ['75', 'E035', 'Invalid lines argument. Expected integer.']]) {
      const answer = await server.call('proxy_logs', { lines });
      assert.equal(answer.isError, true);
      assert.deepEqual(answer.envelope.error, { code, message, recoverable: false });
    }

    let answer = await server.call('proxy_logs', {});
    assert.deepEqual(answer.envelope.data, {
      covers_current_session: false, lines: [], path: log, written_by: 'gui_builtin_proxy',
    });
    assert.equal(answer.text,
      `No log output from the GUI built-in proxy. Source: ${log} (written by the GUI built-in proxy only).`);
    assert.deepEqual(answer.envelope.next_actions, []);

    writeFileSync(log, 'started\nPOST /v1/chat/completions Authorization: Bearer sk-live-123\nlast line\n',
      { mode: 0o600 });
    const fiveSecondsAgo = new Date(Date.now() - 5000);
    utimesSync(log, fiveSecondsAgo, fiveSecondsAgo);
    answer = await server.call('proxy_logs', { lines: 2 });
    const { data } = answer.envelope;
    assert.deepEqual(data.lines, ['POST /v1/chat/completions Authorization: [REDACTED]', 'last line']);
    assert.equal(data.age_seconds, 5);
    assert.equal(data.last_modified, fiveSecondsAgo.toISOString().replace(/\.\d{3}Z$/, 'Z'));
    assert.equal(data.covers_current_session, false);
    assert.equal(answer.text, `Source: ${log} (written by the GUI built-in proxy only). Last written 5s ago.\n\n` +
      'POST /v1/chat/completions Authorization: [REDACTED]\nlast line');
    assert.ok(!answer.text.includes('sk-live-123'));
  });

  await withServer({ CORVANE_PROXY_LOG: log, WLFT_SESSION_ID: sessionA }, async (server) => {
    const answer = await server.call('proxy_logs', { lines: 1 });
    assert.ok(answer.text.startsWith(`Source: ${log} (written by the GUI built-in proxy only). Last written `));
    assert.ok(answer.text.includes(`s ago. These lines are NOT scoped to wayloft session ${sessionA}; use ` +
      "get_session_stats for this session's actual usage.\n\nlast line"), answer.text);
    assert.deepEqual(answer.envelope.next_actions, [{
      id: 'attributed_session_stats', kind: 'mcp_tool', tool: 'get_session_stats', destructive: false,
      message: "Report this session's real model usage instead of inferring it from shared log lines.",
    }]);
  });

  const link = path.join(scratch, 'linked.log');
  symlinkSync(log, link);
  await withServer({ CORVANE_PROXY_LOG: link }, async (server) => {
    const { envelope } = await server.call('proxy_logs', {});
    assert.deepEqual(envelope.data.lines, []);
    assert.equal('last_modified' in envelope.data || 'age_seconds' in envelope.data, false);
  });
});

// One 6 MB log line answered 12 MB, past the 10 MiB line the SDK accepts: the client closed
// and the host lost every tool.
test('proxy_logs over an oversized line answers what the SDK accepts, newest lines kept', async () => {
  const log = path.join(scratch, 'oversized.log');
  writeFileSync(log, `older\n${'{"role":"user","content":"\\"quoted\\""},'.repeat(150000)}\nnewest\n`, { mode: 0o600 });
  await withServer({ CORVANE_PROXY_LOG: log }, async (server) => {
    const answer = await server.call('proxy_logs', {});
    assert.equal(answer.isError, false);
    const { lines } = answer.envelope.data;
    assert.equal(lines.length, 2);
    assert.equal(lines[1], 'newest');
    assert.ok(lines[0].startsWith('{"role":"user","content":"\\"quoted\\""},') && lines[0].endsWith('\u2026'));
    assert.match(answer.text, /\(the last \d+ bytes of a "lines" text, 1 of 3 "lines" items, 2 line\(s\) of the text left out of this answer to keep it under 6 MiB; `corvane logs --lines 75` shows them all, or call proxy_logs with fewer lines\)$/);
    assert.deepEqual(answer.envelope.next_actions.map((action) => [action.id, action.command]),
      [['show_whole_answer', 'corvane logs --lines 75']]);
    // The connection is whole: the next call is answered.
    assert.deepEqual((await server.call('proxy_logs', { lines: 1 })).envelope.data.lines, ['newest']);
  });
});

test('list_upstream_models refuses bad arguments before any provider is asked', async () => {
  await withServer({}, async (server) => {
    let answer = await server.call('list_upstream_models', { provider: 'OpenAI', filter: 'Chat' });
    assert.deepEqual(answer.envelope.error, {
      code: 'E034', message: 'Invalid model filter: Chat. Use exacto, verified, tool-calling, or chat.', recoverable: false,
    });
    answer = await server.call('list_upstream_models', { provider: 'ollama', metadata: 'true' });
    assert.deepEqual(answer.envelope.error,
      { code: 'E035', message: 'Invalid metadata argument. Expected boolean.', recoverable: false });
    answer = await server.call('list_upstream_models', {});
    assert.equal(answer.envelope.error.code, 'E047');
    assert.equal(answer.text, 'Choose an upstream provider.');
    assert.equal(answer.envelope.error.suggestion, 'Available current providers:\n1. Add new API key\n2. Add new provider');
  });
});
