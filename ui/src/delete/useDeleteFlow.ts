// The shell's delete flow as a hook: one machine for the page's life, its state followed by
// the view, its three writes made through mutations and its reports routed through the latest
// callbacks.

import { useRef, useState, useSyncExternalStore } from "react";
import { useCommands } from "../ipc/context";
import { useWrite } from "../ipc/queries";
import type { DeleteEvent, DeleteExecuteRequest } from "../ipc/transfers";
import { DeleteFlowMachine, type DeleteReports } from "./deleteFlow";
import { deleteNote } from "./DeleteViews";

interface Execute {
  request: DeleteExecuteRequest;
  onMessage: (m: DeleteEvent) => void;
}

export function useDeleteFlow(reports: DeleteReports) {
  const commands = useCommands();
  const plan = useWrite(commands.objectsDeletePlan);
  const execute = useWrite((e: Execute) => commands.objectsDeleteExecute(e.request, e.onMessage));
  const cancel = useWrite(commands.objectsDeleteCancel);
  const latest = useRef({ reports, plan, execute, cancel });
  latest.current = { reports, plan, execute, cancel };
  const [machine] = useState(
    () =>
      new DeleteFlowMachine(
        {
          objectsDeletePlan: (r) => latest.current.plan.mutateAsync(r),
          objectsDeleteExecute: (request, onMessage) => latest.current.execute.mutateAsync({ request, onMessage }),
          objectsDeleteCancel: (r) => latest.current.cancel.mutateAsync(r),
        },
        {
          onError: (e, s) => latest.current.reports.onError(e, s),
          onNote: (n, s) => latest.current.reports.onNote(n, s),
          onFinished: (s) => latest.current.reports.onFinished(s),
        },
        deleteNote,
      ),
  );
  const state = useSyncExternalStore(machine.subscribe, machine.getSnapshot, machine.getSnapshot);
  return { machine, state, dialogOpen: machine.dialogOpen, busy: machine.busy, locked: machine.locked };
}
