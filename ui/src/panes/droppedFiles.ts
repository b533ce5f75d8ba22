// Files and folders dropped on the window: the backend grants them and reports them on the drop
// channel; the page holds the readable ones until it can upload them into the active pane.

import { useEffect, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import type { DroppedMessage, FileGrant } from "../ipc/types";
import { countOf } from "../format/numbers";

export interface PendingDrop {
  grants: FileGrant[];
  rejected: number;
}

// Adds a Dropped message to what is pending: new readable grants by path (the first of equal
// paths wins), and the rejected count. Nothing readable pending means nothing pending.
export function mergeDrop(pending: PendingDrop | null, message: Pick<DroppedMessage, "grants" | "rejected">): PendingDrop | null {
  const rejected = message.rejected;
  const grants = pending ? [...pending.grants] : [];
  const paths = new Set(grants.map((g) => g.path));
  let added = 0;
  for (const g of message.grants) {
    if (g.access !== "Read" || paths.has(g.path)) continue;
    paths.add(g.path);
    grants.push(g);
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
// pending drop and whether files are being dragged over the window.
export function useDroppedFiles() {
  const commands = useCommands();
  const [pending, setPending] = useState<PendingDrop | null>(null);
  const [hovering, setHovering] = useState(false);
  const subscribed = useRef(false);
  useEffect(() => {
    if (subscribed.current) return;
    subscribed.current = true;
    commands
      .fsSubscribeDrops((message) => {
        setHovering(message.event === "Hover");
        if (message.event === "Dropped") setPending((p) => mergeDrop(p, message));
      })
      .catch(() => {
        // A page without drops still works.
      });
  }, [commands]);
  return { pending, hovering, take: () => setPending(null) };
}
