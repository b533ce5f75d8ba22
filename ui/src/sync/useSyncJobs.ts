import { useEffect, useState, useSyncExternalStore } from "react";
import { useCommands } from "../ipc/context";
import { SyncJobsStore, type SyncJobsState } from "./syncJobsStore";

export interface SyncJobsModel extends SyncJobsState {
  store: SyncJobsStore;
}

// One store per mount of the sync view: it lists and subscribes when the view mounts and
// ignores everything after it unmounts (the backend has no unsubscribe; its channel stays
// open and is dropped when the page goes away). Coming back lists and subscribes again.
export function useSyncJobs(): SyncJobsModel {
  const commands = useCommands();
  const [store, setStore] = useState(() => new SyncJobsStore(commands));
  useEffect(() => {
    const fresh = new SyncJobsStore(commands);
    fresh.start();
    setStore(fresh);
    return () => fresh.stop();
  }, [commands]);
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
  return { ...state, store };
}
