// Runs the wlft that launched this engine. Never throws and never waits past the limit:
// a plug-in must not stall or break the engine because the harness is slow or missing.
import { spawn } from "node:child_process";

export const WLFT_TIMEOUT_MS = 5000;

export function runWlft(args, { input = "", timeoutMs = WLFT_TIMEOUT_MS } = {}) {
  return new Promise((resolve) => {
    const output = { stdout: "", stderr: "" };
    let settled = false;
    let timer;
    const finish = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve({ ...output, ...outcome });
    };
    const executable = process.env.WLFT_EXECUTABLE;
    if (!executable) {
      finish({ ok: false, status: null, error: "WLFT_EXECUTABLE is not set" });
      return;
    }
    let child;
    try {
      child = spawn(executable, args, { stdio: ["pipe", "pipe", "pipe"] });
    } catch (error) {
      finish({ ok: false, status: null, error: String(error) });
      return;
    }
    timer = setTimeout(() => {
      try {
        child.kill("SIGKILL");
      } catch {
        // Already gone.
      }
      finish({ ok: false, status: null, error: `wlft did not answer within ${timeoutMs} ms` });
    }, timeoutMs);
    child.stdout.setEncoding("utf8").on("data", (chunk) => (output.stdout += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk) => (output.stderr += chunk));
    child.on("error", (error) => finish({ ok: false, status: null, error: String(error) }));
    child.on("close", (status, signal) =>
      finish(
        status === 0
          ? { ok: true, status }
          : { ok: false, status, error: `wlft ${args[0] ?? ""} ended with ${signal ?? `status ${status}`}: ${output.stderr.trim()}` },
      ),
    );
    // A child that exits without reading its input must not raise an error here.
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

// The engine session a plug-in event belongs to: the first non-empty of the two places
// the engine puts it.
export function engineSessionID(properties) {
  for (const id of [properties?.sessionID, properties?.session?.id]) {
    if (typeof id === "string" && id !== "") return id;
  }
  return undefined;
}
