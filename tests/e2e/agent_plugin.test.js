// The Xcode agent's engine plug-in as corvane-agent writes it before it hands over, loaded by
// Node in place of the engine's plug-in host and driven through its hooks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { homeEnvironment } from './proxy.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const buildDir = process.env.CORVANE_BUILD_DIR ?? path.resolve(here, '../../build');
const agentPath = path.join(buildDir, 'src', 'cli', 'corvane-agent');
const review = 'Corvane Agent: /review requires child-session approvals that this Xcode route cannot deliver.';

let root;
let hooks;
let profile;
let logFile;

const sha = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const sessionKey = (id) => {
  const h = sha(`corvane-xcode:${id}`).slice(0, 32);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};
const logLines = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter(Boolean) : []);
const freshLog = () => {
  rmSync(path.dirname(logFile), { recursive: true, force: true });
  mkdirSync(path.dirname(logFile), { recursive: true });
};

// A runtime the launcher takes as ready: the pinned release of this build, with an engine that
// only keeps the environment it was started with.
function installReadyRuntime(home, environFile) {
  const architecture = process.arch === 'arm64' ? 'arm64' : 'x86_64';
  const setting = architecture === 'arm64' ? 'CORVANE_ENGINE_ARM64_SHA256' : 'CORVANE_ENGINE_X86_64_SHA256';
  const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const digest = cache.match(new RegExp(`^${setting}:STRING=([0-9a-f]{64})$`, 'm'))[1];
  const root = path.join(home, '.corvane', 'runtime-opencode');
  mkdirSync(root, { recursive: true });
  const engine = `#!/bin/sh\ncat /proc/$$/environ > '${environFile}'\n`;
  writeFileSync(path.join(root, 'opencode'), engine, { mode: 0o700 });
  writeFileSync(path.join(root, 'corvane-runtime.json'), JSON.stringify({
    schema: 2, engine: 'opencode', engineVersion: '1.18.4', architecture, archiveSHA256: digest,
    executableSHA256: sha(engine), installedAt: '2026-03-01T09:30:00Z',
  }));
}

before(async () => {
  // A home with spaces and letters beyond ASCII: the plug-in is imported by the URL the
  // configuration names.
  root = mkdtempSync(path.join(tmpdir(), 'corvane plugin é-'));
  const env = { ...process.env, ...homeEnvironment(root) };
  const environFile = path.join(root, 'engine-environ');
  installReadyRuntime(env.HOME, environFile);
  const proxy = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ object: 'list', corvane_authentication: 'none', data: [] }));
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const settings = path.join(env.XDG_CONFIG_HOME, 'corvane', 'current-selection.json');
  mkdirSync(path.dirname(settings), { recursive: true });
  writeFileSync(settings, JSON.stringify({ schema: 3, port: proxy.address().port }));
  try {
    await promisify(execFile)(agentPath, [], { env });
  } finally {
    proxy.close();
  }
  const engineEnvironment = Object.fromEntries(readFileSync(environFile, 'utf8').split('\0').filter(Boolean)
    .map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
  const config = JSON.parse(engineEnvironment.OPENCODE_CONFIG_CONTENT);
  profile = engineEnvironment.CORVANE_AGENT_PROFILE;
  logFile = path.join(profile, 'data', 'opencode', 'log', 'corvane-lifecycle.log');
  assert.equal(new URL(config.plugin[0]).pathname, encodeURI(path.join(profile, 'attribution.mjs')));
  const plugin = await import(config.plugin[0]);
  hooks = await plugin.default({});
  assert.deepEqual(Object.keys(await plugin.default()).sort(), Object.keys(hooks).sort());
  process.env.CORVANE_AGENT_PROFILE = profile;
});

after(() => {
  delete process.env.CORVANE_AGENT_PROFILE;
  rmSync(root, { recursive: true, force: true });
});

test('model requests carry the Xcode agent and a stable session key', async () => {
  const first = { headers: { Existing: 'kept' } };
  await hooks['chat.headers']({ sessionID: 'abc' }, first);
  assert.deepEqual(first.headers, {
    Existing: 'kept',
    'X-Corvane-Client': 'ziroz-adava',
    'X-Corvane-Session-ID': sessionKey('abc'),
  });
  assert.match(first.headers['X-Corvane-Session-ID'], /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  const again = { headers: {} };
  await hooks['chat.headers']({ sessionID: 'abc' }, again);
  assert.equal(again.headers['X-Corvane-Session-ID'], first.headers['X-Corvane-Session-ID']);
  const other = { headers: {} };
  await hooks['chat.headers']({ sessionID: 'abd' }, other);
  assert.notEqual(other.headers['X-Corvane-Session-ID'], first.headers['X-Corvane-Session-ID']);
});

test('only the exact review command is refused', async () => {
  await assert.rejects(hooks['command.execute.before']({ command: 'review' }, {}), { message: review });
  for (const command of ['Review', 'reviews', 'init', undefined]) {
    await hooks['command.execute.before']({ command }, {});
  }
});

test('tool calls are logged with their keys in order', async () => {
  freshLog();
  await hooks['tool.execute.before']({ tool: 'bash', sessionID: 's1', callID: 'call-1' }, {});
  await hooks['tool.execute.after']({ tool: 'bash', sessionID: 's1', callID: 'call-1' }, {});
  await hooks['tool.execute.before']({ tool: 'bash', sessionID: 's1' }, {});
  await hooks['tool.execute.after']({ sessionID: 's1', callID: 42 }, {});
  const lines = logLines();
  assert.equal(lines.length, 2);
  const rows = lines.map((line) => JSON.parse(line));
  for (const row of rows) {
    assert.deepEqual(Object.keys(row), ['schemaVersion', 'event', 'timestamp', 'sessionID', 'correlationID']);
    assert.equal(row.schemaVersion, 1);
    assert.match(row.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(row.sessionID, sessionKey('s1'));
    assert.equal(row.correlationID, sha('call-1').slice(0, 32));
  }
  assert.deepEqual(rows.map((row) => row.event), ['tool_started', 'tool_finished']);
  assert.equal(statSync(logFile).mode & 0o777, 0o600);
});

test('events: approvals and failed tool parts', async () => {
  freshLog();
  const cases = [
    [{ type: 'permission.asked', properties: { sessionID: 's2', id: 'perm-1' } }, ['approval_requested', 'perm-1']],
    [{ type: 'permission.replied', properties: { sessionID: 's2', requestID: 'perm-1', reply: 'once' } },
      ['approval_resolved', 'perm-1']],
    [{ type: 'message.part.updated',
       properties: { sessionID: 's2', part: { type: 'tool', callID: 'call-9', state: { status: 'error' } } } },
      ['tool_finished', 'call-9']],
    [{ type: 'message.part.updated',
       properties: { sessionID: 's2', part: { type: 'tool', callID: 'call-8', state: { status: 'completed' } } } }, null],
    [{ type: 'message.part.updated',
       properties: { sessionID: 's2', part: { type: 'text', callID: 'call-7', state: { status: 'error' } } } }, null],
    [{ type: 'permission.replied', properties: { sessionID: 's2', id: 'perm-2' } }, null],
    [{ type: 'session.idle', properties: { sessionID: 's2' } }, null],
    [{ type: 'permission.asked' }, null],
    [undefined, null],
  ];
  const expected = [];
  for (const [event, logged] of cases) {
    await hooks.event({ event });
    if (logged) expected.push(logged);
  }
  await hooks.event(undefined);
  await hooks.event({});
  const rows = logLines().map((line) => JSON.parse(line));
  assert.deepEqual(rows.map((row) => [row.event, row.correlationID]),
    expected.map(([name, id]) => [name, sha(id).slice(0, 32)]));
  for (const row of rows) assert.equal(row.sessionID, sessionKey('s2'));
});

test('the log moves to .previous at one million bytes', async () => {
  for (const [size, rotated] of [[1000000, true], [999999, false]]) {
    freshLog();
    writeFileSync(logFile, 'x'.repeat(size));
    await hooks['tool.execute.before']({ sessionID: 's3', callID: 'c' }, {});
    assert.equal(existsSync(`${logFile}.previous`), rotated, `size ${size}`);
    if (rotated) {
      assert.equal(statSync(`${logFile}.previous`).size, size);
      assert.equal(logLines().length, 1);
    } else {
      assert.ok(statSync(logFile).size > size);
    }
  }
});

test('without a profile or a writable log the hooks still do their work', async () => {
  freshLog();
  delete process.env.CORVANE_AGENT_PROFILE;
  try {
    await hooks['tool.execute.before']({ sessionID: 's4', callID: 'c' }, {});
    const output = { headers: {} };
    await hooks['chat.headers']({ sessionID: 's4' }, output);
    assert.equal(output.headers['X-Corvane-Client'], 'ziroz-adava');
    assert.deepEqual(logLines(), []);
  } finally {
    process.env.CORVANE_AGENT_PROFILE = profile;
  }

  // The log's folder is a file: nothing can be written, nothing is thrown.
  rmSync(path.dirname(logFile), { recursive: true, force: true });
  writeFileSync(path.dirname(logFile), 'not a folder');
  await hooks['tool.execute.before']({ sessionID: 's4', callID: 'c' }, {});
  await hooks.event({ event: { type: 'permission.asked', properties: { sessionID: 's4', id: 'p' } } });
  rmSync(path.dirname(logFile), { force: true });

  // Odd input never throws either.
  await hooks['chat.headers'](undefined, undefined);
  await hooks['chat.headers']({ sessionID: 7 }, { headers: null });
  await hooks['tool.execute.after'](null, null);
  await hooks['command.execute.before'](undefined, undefined);
});
