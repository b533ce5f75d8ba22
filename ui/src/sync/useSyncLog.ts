import { useEffect, useState, useSyncExternalStore } from "react";
import { useCommands } from "../ipc/context";
import { SyncLogStore, type OnLogAppended, type SyncLogState } from "./syncLogStore";

export interface SyncLogModel extends SyncLogState {
  loadOlder: () => void;
  reload: () => void;
}

// The log of the job shown (or none), for as long as the view is mounted.
export function useSyncLog(jobId: string | null, onLogAppended: OnLogAppended): SyncLogModel {
  const commands = useCommands();
  // Until the effect below makes the mounted store, a stopped one that asks for nothing.
  const [store, setStore] = useState(() => {
    const placeholder = new SyncLogStore(commands, onLogAppended);
    placeholder.stop();
    return placeholder;
  });
  useEffect(() => {
    const fresh = new SyncLogStore(commands, onLogAppended);
    setStore(fresh);
    return () => fresh.stop();
  }, [commands, onLogAppended]);
  useEffect(() => store.show(jobId), [store, jobId]);
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
  return { ...state, loadOlder: store.loadOlder, reload: store.reload };
}
