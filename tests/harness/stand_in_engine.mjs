// A stand-in for the OpenCode engine 1.18.4 where a failing route matters. Like the engine it
// reads its inline configuration, loads the plug-ins of its configuration folder and hands them
// a client, sends `run`'s prompt to the configured provider, and retries a failed call for as
// long as nothing aborts the session: a reply of status 429 or 5xx or no reply at all becomes a
// "retry" session status carrying the error's message, with pauses that double from the first
// one, following Retry-After when the reply has it, and capped at fifteen first pauses only
// when no reply came. An aborted run ends with whatever exit status the plug-ins set.
// STAND_IN_FIRST_PAUSE_MS stands for the engine's 2000 ms.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const args = process.argv.slice(2);
if (args[0] !== "run") {
  process.stderr.write("the stand-in engine knows only `run`\n");
  process.exit(2);
}
const options = JSON.parse(process.env.OPENCODE_CONFIG_CONTENT).provider.corvane.options;
const firstPause = Number(process.env.STAND_IN_FIRST_PAUSE_MS ?? 2000);
const sessionID = "ses_stand_in";
let aborted = false;
let wake = () => {};

const client = {
  session: {
    abort: async ({ path: { id } }) => {
      if (id === sessionID) {
        aborted = true;
        wake();
      }
      return { data: true };
    },
  },
  tui: { executeCommand: async () => ({ data: true }) },
};

const hooks = [];
const plugins = path.join(process.env.OPENCODE_CONFIG_DIR, "plugins");
for (const name of fs.readdirSync(plugins).filter((entry) => entry.endsWith(".js")).sort()) {
  const module = await import(pathToFileURL(path.join(plugins, name)).href);
  for (const factory of Object.values(module)) if (typeof factory === "function") hooks.push(await factory({ client }));
}

async function publish(type, properties = {}) {
  for (const hook of hooks) await hook.event?.({ event: { type, properties: { sessionID, ...properties } } });
}

async function call(prompt) {
  let response;
  try {
    response = await fetch(`${options.baseURL}/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${options.apiKey}`, ...options.headers },
      body: JSON.stringify({ model: "corvane-active", messages: [{ role: "user", content: prompt }] }),
    });
  } catch (error) {
    return { retry: `Cannot connect to API: ${error.cause?.message ?? error.message}` };
  }
  const text = await response.text();
  if (response.ok) return { answer: JSON.parse(text).choices[0].message.content };
  let message = text;
  try {
    message = JSON.parse(text).error.message;
  } catch {}
  if (response.status !== 429 && response.status < 500) return { error: message };
  return { retry: message, headers: response.headers };
}

function pause(attempt, headers) {
  const doubled = firstPause * 2 ** (attempt - 1);
  if (!headers) return Math.min(doubled, 15 * firstPause);
  const seconds = Number.parseFloat(headers.get("retry-after") ?? "");
  return Number.isNaN(seconds) ? doubled : Math.ceil(seconds * 1000);
}

const prompt = args.slice(1).filter((argument) => !argument.startsWith("-")).join(" ");
await publish("session.created");
await publish("session.status", { status: { type: "busy" } });
for (let attempt = 1; !aborted; attempt++) {
  const result = await call(prompt);
  if (result.answer !== undefined) {
    process.stdout.write(`${result.answer}\n`);
    break;
  }
  if (result.error !== undefined) {
    process.stderr.write(`Error: ${result.error}\n`);
    process.exitCode = 1;
    break;
  }
  const wait = pause(attempt, result.headers);
  await publish("session.status", { status: { type: "retry", attempt, message: result.retry, next: Date.now() + wait } });
  if (aborted) break;
  await new Promise((resolve) => {
    wake = resolve;
    setTimeout(resolve, wait);
  });
  await publish("session.status", { status: { type: "busy" } });
}
await publish("session.status", { status: { type: "idle" } });
await publish("session.idle");
process.exit();
