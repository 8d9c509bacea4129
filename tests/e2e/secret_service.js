// A private session bus with a Secret Service (gnome-keyring, its login collection unlocked
// with a throw-away password), as tests/support/secret_service_session.cpp starts one for the
// C++ tests. Everything lives under the given folder.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const startupLimitMs = 20000;

function installed(program) {
  return spawnSync('sh', ['-c', 'command -v "$0"', program]).status === 0;
}

// The first program the service needs that is not installed, if any.
export function missingSecretServiceProgram() {
  return ['dbus-daemon', 'gnome-keyring-daemon', 'secret-tool'].find((program) => !installed(program));
}

// Its bus address and runtime folder, and stop(). Throws when it does not come up in time.
export async function startSecretService(directory) {
  mkdirSync(directory, { recursive: true, mode: 0o700 });
  const address = `unix:path=${path.join(directory, 'bus')}`;
  const config = path.join(directory, 'bus.conf');
  // No service files: nothing starts on demand.
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const children = [spawn('dbus-daemon', ['--nofork', '--nopidfile', `--config-file=${config}`], { stdio: 'ignore' })];
  const stop = async () => {
    for (const child of children.reverse()) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      else continue;
      await exited;
    }
  };
  const runtime = path.join(directory, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const deadline = Date.now() + startupLimitMs;
  try {
    while (!existsSync(path.join(directory, 'bus'))) {
      if (Date.now() > deadline) throw new Error('the session bus did not come up');
      await sleep(20);
    }
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: path.join(directory, 'data'), HOME: path.join(directory, 'home') };
    const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      { env, stdio: ['pipe', 'ignore', 'ignore'] });
    children.push(keyring);
    keyring.stdin.end('throw-away-password');
    // Ready once a secret can be stored in the default collection.
    while (spawnSync('secret-tool', ['store', '--label=probe', 'service', 'corvane-e2e-probe', 'account', 'probe'],
      { env, input: 'probe' }).status !== 0) {
      if (Date.now() > deadline) throw new Error('the Secret Service did not come up');
      await sleep(50);
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return { address, runtime, stop };
}
