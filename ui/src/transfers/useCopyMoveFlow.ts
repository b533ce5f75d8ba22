// The shell's copy and move flow as a hook: one machine for the page's life, its plan and
// enqueue writes made through mutations, its reports routed through the latest callbacks.

import { useRef, useState, useSyncExternalStore } from "react";
import { useCommands } from "../ipc/context";
import { useWrite } from "../ipc/queries";
import { CopyMoveMachine, type CopyMoveReports } from "./copyMoveFlow";

export function useCopyMoveFlow(reports: CopyMoveReports) {
  const commands = useCommands();
  const plan = useWrite(commands.transfersPlanCopy);
  const enqueue = useWrite(commands.transfersEnqueueCopy);
  const latest = useRef({ reports, plan, enqueue });
  latest.current = { reports, plan, enqueue };
  const [machine] = useState(
    () =>
      new CopyMoveMachine(
        {
          transfersPlanCopy: (r) => latest.current.plan.mutateAsync(r),
          transfersEnqueueCopy: (r) => latest.current.enqueue.mutateAsync(r),
        },
        {
          onError: (e, a) => latest.current.reports.onError(e, a),
          onNote: (n, a, t) => latest.current.reports.onNote(n, a, t),
          onEnqueued: (t, a) => latest.current.reports.onEnqueued(t, a),
        },
      ),
  );
  const state = useSyncExternalStore(machine.subscribe, machine.getSnapshot, machine.getSnapshot);
  return { machine, state };
}
