// The label that follows the pointer while objects are dragged between panes. It moves by its
// own transform on every pointer move; only a change of drop point or mode re-renders it.

import { useEffect, useRef } from "react";
import { useKeys } from "../components/platform";
import { dragStore, ghostText, useDragSnapshot } from "./dragDrop";

const OFFSET = 14;

export function DragGhost() {
  const snapshot = useDragSnapshot();
  const keys = useKeys();
  const element = useRef<HTMLDivElement>(null);
  const shown = snapshot.drag !== null && snapshot.at !== null;

  useEffect(() => {
    if (!shown) return;
    const place = (x: number, y: number) => {
      const s = element.current?.style;
      if (s) s.transform = `translate(${x + OFFSET}px, ${y + OFFSET}px)`;
    };
    if (snapshot.at) place(snapshot.at.x, snapshot.at.y);
    return dragStore.onPointer(place);
  }, [shown, snapshot.at]);

  const text = ghostText(snapshot, keys.moveKeyLabel);
  if (!shown || text === null) return null;
  const classes = ["drag-ghost"];
  if (snapshot.over === null) classes.push("drag-ghost--no-target");
  if (snapshot.mode === "Move") classes.push("drag-ghost--move");
  return (
    <div ref={element} className={classes.join(" ")} aria-hidden="true" data-testid="drag-ghost">
      <strong>{text.verb}</strong>
      {text.rest}
    </div>
  );
}
