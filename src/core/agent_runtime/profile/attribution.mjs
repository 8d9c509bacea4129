// Corvane's plug-in for the Xcode agent's engine: files every model request under the Xcode
// agent and its engine session, refuses /review, and keeps a small lifecycle log for diagnosis.
import { createHash } from "node:crypto";
import { appendFile, rename, stat } from "node:fs/promises";
import { join } from "node:path";

const LOG_ROTATION_BYTES = 1000000;
const REVIEW_REFUSAL = "Corvane Agent: /review requires child-session approvals that this Xcode route cannot deliver.";

function hex32(text) {
  return createHash("sha256").update(text, "utf8").digest("hex").slice(0, 32);
}

// UUID-shaped, so the proxy accepts it as X-Corvane-Session-ID.
function sessionKey(sessionID) {
  const h = hex32("corvane-xcode:" + sessionID);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

function key(id) {
  return hex32(id);
}

function logPath() {
  const profile = process.env.CORVANE_AGENT_PROFILE;
  if (typeof profile !== "string" || profile === "") return undefined;
  return join(profile, "data", "opencode", "log", "corvane-lifecycle.log");
}

// Diagnostics never interrupt a turn: every failure here is dropped.
async function log(event, sessionID, correlationID) {
  const file = logPath();
  if (file === undefined || typeof sessionID !== "string" || typeof correlationID !== "string") return;
  try {
    let size = 0;
    try {
      size = (await stat(file)).size;
    } catch (error) {
      if (error?.code !== "ENOENT") return;
    }
    if (size >= LOG_ROTATION_BYTES) {
      try {
        await rename(file, file + ".previous");
      } catch (error) {
        if (error?.code !== "ENOENT") return;
      }
    }
    const row = {
      schemaVersion: 1,
      event,
      timestamp: new Date().toISOString(),
      sessionID: sessionKey(sessionID),
      correlationID: key(correlationID),
    };
    await appendFile(file, JSON.stringify(row) + "\n", { mode: 0o600 });
  } catch {
    // dropped
  }
}

function isObject(value) {
  return typeof value === "object" && value !== null;
}

export default async function corvaneAttribution() {
  return {
    "chat.headers": async (input, output) => {
      if (!isObject(output) || !isObject(output.headers)) return;
      output.headers["X-Corvane-Client"] = "ziroz-adava";
      const sessionID = input?.sessionID;
      if (typeof sessionID === "string") output.headers["X-Corvane-Session-ID"] = sessionKey(sessionID);
    },
    "command.execute.before": async (input) => {
      if (input?.command === "review") throw new Error(REVIEW_REFUSAL);
    },
    "tool.execute.before": async (input) => {
      await log("tool_started", input?.sessionID, input?.callID);
    },
    "tool.execute.after": async (input) => {
      await log("tool_finished", input?.sessionID, input?.callID);
    },
    event: async (input) => {
      const event = input?.event;
      const properties = isObject(event?.properties) ? event.properties : {};
      switch (event?.type) {
        case "permission.asked":
          await log("approval_requested", properties.sessionID, properties.id);
          break;
        case "permission.replied":
          await log("approval_resolved", properties.sessionID, properties.requestID);
          break;
        case "message.part.updated": {
          // A rejected or failed tool may never reach the after-hook.
          const part = properties.part;
          if (isObject(part) && part.type === "tool" && part.state?.status === "error") {
            await log("tool_finished", properties.sessionID ?? part.sessionID, part.callID);
          }
          break;
        }
        default:
          break;
      }
    },
  };
}
