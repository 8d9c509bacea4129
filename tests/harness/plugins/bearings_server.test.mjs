// The Bearings server plug-in inside the engine, driven with a stub client and a fake wlft
// that records how it was called.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";

const pluginURL = new URL(
  "../../../src/harness/resources/Wayloft_WayloftCore.bundle/Resources/BehaviorPack/plugins/bearings-server.js",
  import.meta.url,
);

let scratch;
let record;
let plugin;

function stubClient() {
  const logged = [];
  return { logged, client: { app: { log: async (entry) => logged.push(entry.body.message) } } };
}

function calls() {
  if (!fs.existsSync(path.join(record, "args"))) return [];
  return [
    {
      args: fs.readFileSync(path.join(record, "args"), "utf8").split("\n").slice(0, -1),
      input: fs.readFileSync(path.join(record, "input"), "utf8"),
    },
  ];
}

async function created(properties, client = stubClient().client) {
  const hooks = await plugin.BearingsServer({ client });
  return hooks.event({ event: { type: "session.created", properties } });
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "wayloft-bearings-"));
  record = path.join(scratch, "record");
  const fake = path.join(scratch, "fake wlft");
  fs.writeFileSync(
    fake,
    [
      "#!/bin/sh",
      'mkdir -p "$FAKE_RECORD"',
      'for a in "$@"; do printf "%s\\n" "$a"; done > "$FAKE_RECORD/args"',
      'cat > "$FAKE_RECORD/input"',
      '[ "$FAKE_MODE" = slow ] && exec sleep 30',
      '[ "$FAKE_MODE" = fail ] && { echo "no such session" >&2; exit 3; }',
      'echo "{}"',
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  Object.assign(process.env, {
    WLFT_EXECUTABLE: fake,
    WLFT_SESSION_ID: "0c9a4c3e-5d7f-4c1e-9a51-3b7a1e2f4d60",
    WLFT_THREAD_NEW: "1",
    PWD: path.join(scratch, "my repo"),
    FAKE_RECORD: record,
  });
  plugin = await import(pluginURL);
});

after(() => fs.rmSync(scratch, { recursive: true, force: true }));

beforeEach(() => {
  fs.rmSync(record, { recursive: true, force: true });
  process.env.FAKE_MODE = "";
  process.env.WLFT_THREAD_NEW = "1";
});

test("the module exports one plug-in factory", () => {
  assert.deepEqual(Object.keys(plugin), ["BearingsServer"]);
  assert.equal(typeof plugin.BearingsServer, "function");
});

test("session.created binds the engine session to the continuity session", async () => {
  await created({ sessionID: "ses_1", session: { id: "ses_other" } });
  assert.deepEqual(calls(), [
    {
      args: ["continuity", "mutate", "--session-id", "0c9a4c3e-5d7f-4c1e-9a51-3b7a1e2f4d60"],
      input: JSON.stringify({
        operation: "bind",
        repository: process.env.PWD,
        harness: "opencode",
        session_id: "ses_1",
        known_new: true,
      }),
    },
  ]);
});

test("the nested session id serves when sessionID is empty, and a resumed thread is not new", async () => {
  process.env.WLFT_THREAD_NEW = "0";
  await created({ sessionID: "", session: { id: "ses_2" } });
  const request = JSON.parse(calls()[0].input);
  assert.equal(request.session_id, "ses_2");
  assert.equal(request.known_new, false);
});

test("other events and events without a session bind nothing", async () => {
  const hooks = await plugin.BearingsServer({ client: stubClient().client });
  for (const type of ["session.idle", "session.status", "session.error", "message.updated"])
    await hooks.event({ event: { type, properties: { sessionID: "ses_3" } } });
  await hooks.event({ event: { type: "session.created", properties: {} } });
  await hooks.event({ event: { type: "session.created" } });
  assert.deepEqual(calls(), []);
});

test("a failing wlft is logged and the engine goes on", async () => {
  process.env.FAKE_MODE = "fail";
  const { logged, client } = stubClient();
  await created({ sessionID: "ses_4" }, client);
  assert.equal(calls().length, 1);
  assert.equal(logged.length, 1);
  assert.match(logged[0], /ses_4.*status 3.*no such session/);

  // Nothing to log through still throws nothing.
  await created({ sessionID: "ses_4" }, {});
  const executable = process.env.WLFT_EXECUTABLE;
  process.env.WLFT_EXECUTABLE = path.join(scratch, "missing");
  try {
    await created({ sessionID: "ses_4" }, client);
  } finally {
    process.env.WLFT_EXECUTABLE = executable;
  }
  assert.equal(logged.length, 2);
});

test("a slow wlft does not hold the hook past five seconds", async () => {
  process.env.FAKE_MODE = "slow";
  const { logged, client } = stubClient();
  const started = Date.now();
  await created({ sessionID: "ses_5" }, client);
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 4500 && elapsed < 5900, `held ${elapsed} ms`);
  assert.match(logged[0], /did not answer within 5000 ms/);
});
