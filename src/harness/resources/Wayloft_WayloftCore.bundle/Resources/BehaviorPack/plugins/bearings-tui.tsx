/** @jsxImportSource @opentui/solid */
// The Bearings sidebar: the summary lines of this launch's continuity briefing.
import { createResource, For, Show } from "solid-js";
import { runWlft } from "./support/wlft.js";

const MAX_LINES = 8;

async function summaryLines(): Promise<string[]> {
  const sessionID = process.env.WLFT_SESSION_ID;
  if (!sessionID) return [];
  const result = await runWlft(["continuity", "briefing", "--session-id", sessionID]);
  if (!result.ok) return ["Bearings unavailable"];
  return result.stdout
    .split("\n")
    .map((line: string) => line.trimEnd())
    .filter((line: string) => line !== "")
    .slice(0, MAX_LINES);
}

function Bearings() {
  const [lines] = createResource(summaryLines);
  return (
    <box flexDirection="column">
      <text>Bearings</text>
      <Show when={lines()} fallback={<text>Reading briefing…</text>}>
        <For each={lines()}>{(line) => <text>{line}</text>}</For>
      </Show>
    </box>
  );
}

export default {
  id: "wayloft-bearings",
  slots: { sidebar: Bearings },
};
