// Starts `corvane start` in a home of its own, in front of the fake provider of tests/support.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
const buildDir = process.env.CORVANE_BUILD_DIR ?? path.resolve(here, '../../build');
export const corvanePath = process.env.CORVANE_BINARY ?? path.join(buildDir, 'src', 'cli', 'corvane');
export const fakeUpstreamPath = path.join(buildDir, 'tests', 'corvane_fake_upstream');

function firstLine(child, what) {
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}

// The variables that put every store of the programs under `home`.
export function homeEnvironment(home) {
  return {
    HOME: path.join(home, 'home'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    CORVANE_SECRETS_DIR: path.join(home, 'secrets'),
    CORVANE_SESSION_REPORT_PATH: path.join(home, 'data', 'session-report.jsonl'),
    WLFT_HOME: path.join(home, 'wayloft'),
  };
}

// The fake provider on its own: its base URL ("http://127.0.0.1:<port>") and its control endpoints.
export async function startFakeUpstream(env = process.env) {
  const upstream = spawn(fakeUpstreamPath, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const { upstream_port: port } = JSON.parse(await firstLine(upstream, 'fake upstream'));
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    async enqueue(script) {
      const response = await fetch(`${base}/__fake/enqueue`, { method: 'POST', body: JSON.stringify(script) });
      if (!response.ok) throw new Error('enqueue failed');
    },
    async requests() {
      return (await fetch(`${base}/__fake/requests`)).json();
    },
    async reset() {
      await fetch(`${base}/__fake/reset`, { method: 'POST' });
    },
    async stop() {
      const exited = new Promise((resolve) => upstream.once('exit', resolve));
      upstream.stdin.end();
      await exited;
    },
  };
}

// options: provider, upstreamKey, masterKey (stored as the local proxy credential first), model,
// env (variables set on top of the temporary home).
export async function startProxy({ provider = 'openai', upstreamKey, masterKey, model, env: extra = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-e2e-'));
  const secrets = path.join(home, 'secrets');
  const env = { ...process.env, ...homeEnvironment(home) };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, extra);
  const journal = env.CORVANE_SESSION_REPORT_PATH;
  if (masterKey) {
    mkdirSync(secrets, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(secrets, 'secrets.json'), JSON.stringify({ LITELLM_MASTER_KEY: masterKey }), { mode: 0o600 });
  }

  const upstream = await startFakeUpstream(env);
  const fake = upstream.base;

  const args = ['start', '--provider', provider, '--upstream-url', `${fake}/v1`, '--port', '0', '--json'];
  if (upstreamKey) args.push('--key', upstreamKey);
  if (model) args.push('--model', model);
  const proxy = spawn(corvanePath, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let envelope;
  try {
    envelope = JSON.parse(await firstLine(proxy, 'corvane start'));
  } catch (error) {
    await upstream.stop();
    throw error;
  }
  const { port } = envelope.data;
  return {
    port,
    baseURL: `http://127.0.0.1:${port}/v1`,
    journal,
    enqueue: upstream.enqueue,
    requests: upstream.requests,
    reset: upstream.reset,
    async stop() {
      const proxyExited = new Promise((resolve) => proxy.once('exit', resolve));
      proxy.kill('SIGTERM');
      const status = await proxyExited;
      await upstream.stop();
      rmSync(home, { recursive: true, force: true });
      if (status !== 0) throw new Error(`corvane start ended with ${status}`);
    },
  };
}

export function header(request, name) {
  const found = request.headers.find(([key]) => key.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}
