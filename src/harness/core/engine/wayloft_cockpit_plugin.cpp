#include "harness/core/engine/wayloft_cockpit_plugin.hpp"

namespace wayloft {

// The module reads its variables once, when the engine loads it; a missing variable turns
// off the work that needs it. Passes run one after another so that two idle events never
// deliver the same pending file twice. The engine retries a failed model call for as long as
// it runs, with pauses that keep doubling; its terminal interface shows the route's error text
// meanwhile, but a run nobody watches would wait in silence, so there the plug-in gives up.
const std::string_view WayloftCockpitPlugin::source = R"JS(import fs from "node:fs";
import path from "node:path";

const leasePath = process.env.WLFT_SESSION_LEASE || "";
const pendingDir = process.env.WLFT_SIGNAL_PENDING_DIR || "";
const ackDir = process.env.WLFT_SIGNAL_ACK_DIR || "";
const unattended = process.env.WLFT_UNATTENDED === "1";
const commands = new Set(["retrace", "waypoint", "prepare-landing"]);
const activities = new Map([
  ["session.created", "idle"],
  ["session.idle", "idle"],
  ["session.status", "thinking"],
  ["permission.asked", "waiting_permission"],
  ["tool.execute.before", "tool"],
  ["session.error", "error"],
]);

// Lease and signal files are small; anything else (a device, a pipe, a huge file) is refused
// before it is read.
const maximumFileBytes = 1 << 20;

function readJSONFile(file) {
  const info = fs.statSync(file);
  if (!info.isFile()) throw new Error(`${path.basename(file)} is not a regular file`);
  if (info.size > maximumFileBytes) throw new Error(`${path.basename(file)} is larger than 1 MiB`);
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function engineSessionID(properties) {
  for (const id of [properties?.sessionID, properties?.session?.id]) {
    if (typeof id === "string" && id !== "") return id;
  }
  return undefined;
}

function atomicJSON(file, value) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(value, null, 2) + "\n", { mode: 0o600 });
  fs.renameSync(temporary, file);
}

function updateLease(activity, sessionID) {
  if (!leasePath || !fs.existsSync(leasePath)) return;
  try {
    const lease = readJSONFile(leasePath);
    if (!isObject(lease)) return;
    lease.activity = activity;
    lease.updated_at = new Date().toISOString();
    if (sessionID) lease.engine_session_id = sessionID;
    atomicJSON(leasePath, lease);
  } catch {
    // The lease stays as it was; the next event tries again.
  }
}

async function deliverSignals(client) {
  if (!pendingDir || !ackDir || !fs.existsSync(pendingDir)) return;
  fs.mkdirSync(ackDir, { recursive: true, mode: 0o700 });
  const names = fs
    .readdirSync(pendingDir)
    .filter((name) => name.endsWith(".json"))
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  for (const name of names) {
    const file = path.join(pendingDir, name);
    let record;
    try {
      const parsed = readJSONFile(file);
      if (isObject(parsed)) record = parsed;
      const type = record?.type;
      if (!commands.has(type)) throw new Error(`unsupported signal ${type}`);
      await client.tui.executeCommand({ body: { command: type } });
      record.state = "delivered";
      record.delivered_at = new Date().toISOString();
    } catch (error) {
      record ??= { schema_version: 1, id: name.slice(0, -".json".length) };
      record.state = "failed";
      record.message = String(error);
    }
    atomicJSON(path.join(ackDir, name), record);
    try {
      fs.unlinkSync(file);
    } catch {
      // A pending file that cannot be removed is acknowledged already.
    }
  }
}

// A run nobody watches stops at the fifth failed attempt of a model call, or sooner when the
// engine plans a retry more than a minute after the first failure.
const maximumAttempts = 5;
const retryWindowMilliseconds = 60000;
const firstFailures = new Map();

async function giveUpOnRoute(client, sessionID, status) {
  if (!unattended || !sessionID || status?.type !== "retry") return;
  const now = Date.now();
  if (status.attempt === 1 || !firstFailures.has(sessionID)) firstFailures.set(sessionID, now);
  const planned = Number.isFinite(status.next) ? status.next : now;
  if (status.attempt < maximumAttempts && planned - firstFailures.get(sessionID) <= retryWindowMilliseconds) return;
  firstFailures.delete(sessionID);
  // The route's own text, and a run that ends with status 1 once the engine stops.
  process.exitCode = 1;
  process.stderr.write(`wlft: ${status.message || "The Corvane route stopped answering."}\n`);
  await client.session.abort({ path: { id: sessionID } });
}

let passes = Promise.resolve();

export const WayloftCockpit = async ({ client }) => ({
  event: async ({ event }) => {
    const activity = activities.get(event?.type);
    if (activity === undefined) return;
    updateLease(activity, engineSessionID(event.properties));
    if (event.type === "session.status")
      await giveUpOnRoute(client, engineSessionID(event.properties), event.properties?.status);
    if (event.type !== "session.idle") return;
    const pass = passes.then(() => deliverSignals(client));
    passes = pass.catch(() => {});
    await pass;
  },
});
)JS";

}  // namespace wayloft
