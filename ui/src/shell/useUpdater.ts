// Runs the update state machine: timed checks while automatic checks are on, the install with
// its channel (progress passed on at most every 100 ms), and the relaunch.

import { useCallback, useEffect, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import { normaliseError } from "../ipc/errors";
import type { UpdateInstallEvent } from "../ipc/types";
import {
  CHECK_INTERVAL_MS,
  FIRST_CHECK_DELAY_MS,
  PROGRESS_FLUSH_MS,
  initialUpdaterState,
  isInstallable,
  updaterReducer,
  updatesOff,
  type UpdaterAction,
  type UpdaterState,
} from "./updaterState";

export interface Updater {
  state: UpdaterState;
  checkNow: () => void;
  startInstall: () => void;
  relaunch: () => void;
  dismiss: () => void;
}

export function useUpdater(updateCheckEnabled: boolean | undefined, now: () => number = Date.now): Updater {
  const commands = useCommands();
  const [state, setState] = useState<UpdaterState>(initialUpdaterState);
  const current = useRef(state);
  const clock = useRef(now);
  clock.current = now;
  const enabled = useRef(updateCheckEnabled);
  enabled.current = updateCheckEnabled;
  const alive = useRef(true);
  const installGeneration = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const apply = useCallback((action: UpdaterAction) => {
    if (!alive.current) return;
    current.current = updaterReducer(current.current, action);
    setState(current.current);
  }, []);

  const checkNow = useCallback(() => {
    const s = current.current;
    if (enabled.current !== true || s.status === "checking" || s.install.kind !== "none" || updatesOff(s.status)) {
      return;
    }
    apply({ type: "checkStarted" });
    commands.updatesCheck().then(
      (result) => apply({ type: "checkResult", result, at: clock.current() }),
      (err: unknown) => apply({ type: "checkFailed", error: normaliseError(err), at: clock.current() }),
    );
  }, [apply, commands]);

  const startInstall = useCallback(() => {
    const s = current.current;
    if (!isInstallable(s)) return;
    const version = s.available!.version;
    const generation = ++installGeneration.current;
    let stored: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (stored !== null && generation === installGeneration.current) {
        apply({ type: "installEvent", event: { event: "Progress", downloaded: stored } });
      }
      stored = null;
    };
    apply({ type: "installStarted" });
    const onMessage = (event: UpdateInstallEvent) => {
      if (generation !== installGeneration.current) return;
      if (event.event === "Progress") {
        stored = event.downloaded;
        if (timer === null) timer = setTimeout(flush, PROGRESS_FLUSH_MS);
        return;
      }
      flush();
      apply({ type: "installEvent", event });
    };
    commands.updatesInstall({ version }, onMessage).then(
      () => {
        if (generation !== installGeneration.current) return;
        flush();
        apply({ type: "installDone" });
      },
      (err: unknown) => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        stored = null;
        if (generation !== installGeneration.current) return;
        apply({ type: "installFailed", version, error: normaliseError(err) });
      },
    );
  }, [apply, commands]);

  const relaunch = useCallback(() => {
    if (current.current.install.kind !== "ready") return;
    commands.updatesRelaunch().catch((err: unknown) => apply({ type: "relaunchFailed", error: normaliseError(err) }));
  }, [apply, commands]);

  const dismiss = useCallback(() => apply({ type: "dismiss" }), [apply]);

  // Scheduling: nothing until the setting is known; off means no timers; a package-managed
  // install or a build without an update key has no timers; otherwise a check soon and then
  // daily. A change starts over.
  const packageManaged = updatesOff(state.status);
  useEffect(() => {
    if (updateCheckEnabled === undefined) return;
    if (updateCheckEnabled === false) {
      apply({ type: "checksDisabled" });
      return;
    }
    if (packageManaged) return;
    const first = setTimeout(checkNow, FIRST_CHECK_DELAY_MS);
    const daily = setInterval(checkNow, CHECK_INTERVAL_MS);
    return () => {
      clearTimeout(first);
      clearInterval(daily);
    };
  }, [updateCheckEnabled, packageManaged, apply, checkNow]);

  return { state, checkNow, startInstall, relaunch, dismiss };
}
