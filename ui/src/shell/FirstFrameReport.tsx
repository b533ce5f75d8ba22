// Tells the program once that the window shows the page: from the first commit's layout effect
// an animation frame is asked for, so the report comes with the first frame that holds the
// shell's content (a frame asked for before React's first commit would still be empty).
// Rendered after the shell, in the same commit.

import { useLayoutEffect, useRef } from "react";

export function FirstFrameReport({ report }: { report: () => void }) {
  const sent = useRef(false);
  useLayoutEffect(() => {
    if (sent.current) return;
    sent.current = true;
    requestAnimationFrame(() => report());
  }, [report]);
  return null;
}
