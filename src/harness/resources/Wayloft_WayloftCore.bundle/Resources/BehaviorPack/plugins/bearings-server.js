// Binds the engine's session to the launch's continuity session when the engine creates
// it, so that `wlft --session <id>` and `wlft --continue` find the continuity session again.
import { engineSessionID, runWlft } from "./support/wlft.js";

function log(client, message) {
  try {
    const written = client?.app?.log?.({ body: { service: "wayloft-bearings", level: "warn", message } });
    Promise.resolve(written).catch(() => {});
  } catch {
    // Logging is best effort; the engine goes on.
  }
}

async function bind(client, properties) {
  const sessionID = engineSessionID(properties);
  const continuitySession = process.env.WLFT_SESSION_ID;
  if (!sessionID || !continuitySession) return;
  const request = {
    operation: "bind",
    repository: process.env.PWD || process.cwd(),
    harness: "opencode",
    session_id: sessionID,
    known_new: process.env.WLFT_THREAD_NEW === "1",
  };
  const result = await runWlft(["continuity", "mutate", "--session-id", continuitySession], {
    input: JSON.stringify(request),
  });
  if (!result.ok) log(client, `Wayloft could not bind session ${sessionID}: ${result.error}`);
}

export const BearingsServer = async ({ client }) => ({
  event: async ({ event }) => {
    if (event?.type !== "session.created") return;
    try {
      await bind(client, event.properties);
    } catch (error) {
      log(client, `Wayloft could not bind the session: ${error}`);
    }
  },
});
