// Starts the proxy test driver against its in-process fake provider, in a home of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
const buildDir = process.env.CORVANE_BUILD_DIR ?? path.resolve(here, '../../build');
export const driverPath = path.join(buildDir, 'tests', 'corvane_test_proxy');

export async function startProxy(args = []) {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-e2e-'));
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
  const journal = path.join(home, 'journal.jsonl');
  const child = spawn(driverPath, ['--fake-upstream', '--journal', journal, ...args], {
    env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`driver exited with ${code}`)));
  });
  const { port, upstream_port: upstreamPort } = JSON.parse(first);
  const fake = `http://127.0.0.1:${upstreamPort}`;
  return {
    port,
    baseURL: `http://127.0.0.1:${port}/v1`,
    journal,
    async enqueue(script) {
      const response = await fetch(`${fake}/__fake/enqueue`, { method: 'POST', body: JSON.stringify(script) });
      if (!response.ok) throw new Error('enqueue failed');
    },
    async requests() {
      return (await fetch(`${fake}/__fake/requests`)).json();
    },
    async reset() {
      await fetch(`${fake}/__fake/reset`, { method: 'POST' });
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export function header(request, name) {
  const found = request.headers.find(([key]) => key.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}
