// Files and folders dropped on the window: the backend grants them and reports them on the drop
// channel; the page holds the readable ones until it can upload them into the active pane.

import { useEffect, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import type { FileGrant } from "../ipc/types";
import { countOf } from "../format/numbers";

export interface PendingDrop {
  grants: FileGrant[];
  rejected: number;
}

function isReadGrant(value: unknown): value is FileGrant {
  if (value === null || typeof value !== "object") return false;
  const g = value as Record<string, unknown>;
  return typeof g["grantId"] === "string" && typeof g["path"] === "string" && g["access"] === "Read";
}

// Adds a Dropped message to what is pending: new readable grants by path (the first of equal
// paths wins), and the rejected count. Nothing readable pending means nothing pending.
export function mergeDrop(pending: PendingDrop | null, message: { grants?: unknown; rejected?: unknown }): PendingDrop | null {
  const raw = typeof message.rejected === "number" && Number.isFinite(message.rejected) ? Math.trunc(message.rejected) : 0;
  const rejected = Math.max(0, raw);
  const grants = pending ? [...pending.grants] : [];
  const paths = new Set(grants.map((g) => g.path));
  let added = 0;
  for (const g of Array.isArray(message.grants) ? message.grants : []) {
    if (!isReadGrant(g) || paths.has(g.path)) continue;
    paths.add(g.path);
    grants.push({ grantId: g.grantId, path: g.path, isDir: g.isDir === true, size: typeof g.size === "number" ? g.size : null, access: "Read" });
    added += 1;
  }
  if (added === 0 && rejected === 0) return pending;
  if (grants.length === 0) return null;
  return { grants, rejected: (pending?.rejected ?? 0) + rejected };
}

export function dropWaitingNote(pending: PendingDrop): string {
  const n = pending.grants.length;
  let note = `Finish what is on screen first — ${countOf(n)} you dropped ${n === 1 ? "is" : "are"} waiting.`;
  if (pending.rejected > 0) note += ` ${countOf(pending.rejected)} could not be read and will not be uploaded.`;
  return note;
}

export const DROP_NEEDS_BUCKET = "Open a bucket first — a dropped file needs somewhere to go.";

// Subscribes once to the drop channel (a failure to subscribe is ignored) and keeps the
// pending drop.
export function useDroppedFiles() {
  const commands = useCommands();
  const [pending, setPending] = useState<PendingDrop | null>(null);
  const subscribed = useRef(false);
  useEffect(() => {
    if (subscribed.current) return;
    subscribed.current = true;
    commands
      .fsSubscribeDrops((message) => {
        const m = message as { event?: unknown; grants?: unknown; rejected?: unknown } | null;
        if (m && m.event === "Dropped") setPending((p) => mergeDrop(p, m));
      })
      .catch(() => {
        // A page without drops still works.
      });
  }, [commands]);
  return { pending, take: () => setPending(null) };
}
