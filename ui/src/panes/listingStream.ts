// One run of a streaming listing (objects or deleted objects) of a pane's open prefix: the
// command's channel pages are turned into rows, batched for 80 ms, and handed to the listing
// reducer in one step; a run that ends drops everything that still arrives and cancels its
// listing, also when the listing id only arrives after the end.

import { useEffect, useReducer } from "react";
import { normaliseError } from "../ipc/errors";
import type { DeletedListingEvent, ObjectListingEvent } from "../ipc/listing";
import type { StartedListing } from "../ipc/types";
import { DELIMITER, rowsFromDeletedPage, rowsFromPage, type ListingRow } from "../format/keys";
import {
  IDLE_LISTING,
  acceptsMessage,
  listingReducer,
  outcomeOfFailure,
  type ListingAction,
  type ListingOutcome,
  type ListingState,
  type PaneTarget,
} from "./paneState";

export const FLUSH_DELAY_MS = 80;
export const LISTING_PAGE_SIZE = 1000;

// A type alias (not an interface) so that it passes as the commands' plain request record.
export type ListingRequest = {
  accountContextId: string;
  bucket: string;
  prefix: string;
  delimiter: string;
  pageSize: number;
};

type AnyListingEvent = ObjectListingEvent | DeletedListingEvent;

export interface ListingKind<E extends AnyListingEvent> {
  rowsOf: (page: Extract<E, { event: "Page" }>, prefix: string) => ListingRow[];
}

export const OBJECT_LISTING: ListingKind<ObjectListingEvent> = {
  rowsOf: (page, prefix) => rowsFromPage(page, prefix),
};

export const DELETED_LISTING: ListingKind<DeletedListingEvent> = {
  // Folders come from the object listing; the deleted listing adds only its deleted rows.
  rowsOf: (page, prefix) => rowsFromDeletedPage(page, prefix),
};

export interface ListingRunDeps<E extends AnyListingEvent> {
  list: (request: ListingRequest, onMessage: (message: E) => void) => Promise<StartedListing>;
  cancel: (request: { listingId: string }) => Promise<unknown>;
  dispatch: (action: ListingAction) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface ListingRun {
  end(): void;
}

export function startListingRun<E extends AnyListingEvent>(
  kind: ListingKind<E>,
  target: PaneTarget,
  deps: ListingRunDeps<E>,
): ListingRun {
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const run = {
    alive: true,
    accountContextId: target.accountContextId,
    listingId: null as string | null,
    cancelWhenKnown: false,
  };
  let buffer: ListingRow[] = [];
  let bufferedPages = 0;
  let timer: unknown = null;
  let outcome: ListingOutcome | null = null;

  const cancelQuietly = (listingId: string) => {
    deps.cancel({ listingId }).catch(() => undefined);
  };
  const stopTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  const flush = () => {
    timer = null;
    if (!run.alive) return;
    const rows = buffer;
    const pages = bufferedPages;
    buffer = [];
    bufferedPages = 0;
    deps.dispatch({ type: "append", rows, pages, outcome });
  };

  const onMessage = (message: E) => {
    if (!run.alive) return;
    if (outcome !== null || !acceptsMessage(run, message)) return;
    switch (message.event) {
      case "Page":
        for (const r of kind.rowsOf(message as Extract<E, { event: "Page" }>, target.prefix)) buffer.push(r);
        bufferedPages++;
        timer ??= setTimer(flush, FLUSH_DELAY_MS);
        return;
      case "Done":
        outcome = { status: "complete" };
        break;
      case "Failed":
        outcome = outcomeOfFailure(message.error);
        break;
    }
    stopTimer();
    flush();
  };

  deps.dispatch({ type: "start", target });
  deps
    .list(
      {
        accountContextId: target.accountContextId,
        bucket: target.bucket,
        prefix: target.prefix,
        delimiter: DELIMITER,
        pageSize: LISTING_PAGE_SIZE,
      },
      onMessage,
    )
    .then(
      (started) => {
        run.listingId = started.listingId;
        if (!run.alive || run.cancelWhenKnown) cancelQuietly(started.listingId);
      },
      (err: unknown) => {
        if (run.alive) deps.dispatch({ type: "commandFailed", error: normaliseError(err) });
      },
    );

  return {
    end() {
      if (!run.alive) return;
      run.alive = false;
      stopTimer();
      buffer = [];
      bufferedPages = 0;
      // A listing that already reported its end needs no cancel.
      if (outcome !== null) return;
      if (run.listingId !== null) cancelQuietly(run.listingId);
      else run.cancelWhenKnown = true;
    },
  };
}

export interface ListingStreamInputs<E extends AnyListingEvent> {
  enabled: boolean;
  target: PaneTarget | null;
  reloadCount: number;
  list: ListingRunDeps<E>["list"];
  cancel: ListingRunDeps<E>["cancel"];
}

// The listing of a pane's open prefix as React state. It starts again whenever the account,
// bucket, prefix, enabled flag or reload count changes, ending the previous run first.
export function useListingStream<E extends AnyListingEvent>(
  kind: ListingKind<E>,
  inputs: ListingStreamInputs<E>,
): ListingState {
  const [state, dispatch] = useReducer(listingReducer, IDLE_LISTING);
  const { enabled, target, reloadCount, list, cancel } = inputs;
  const accountContextId = target?.accountContextId ?? null;
  const bucket = target?.bucket ?? null;
  const prefix = target?.prefix ?? "";
  useEffect(() => {
    if (!enabled || accountContextId === null || bucket === null) {
      dispatch({ type: "idle" });
      return;
    }
    const run = startListingRun(kind, { accountContextId, bucket, prefix }, { list, cancel, dispatch });
    return () => run.end();
    // list and cancel are the stable command wrappers; a new function must not restart a run.
  }, [kind, enabled, accountContextId, bucket, prefix, reloadCount]);
  return state;
}
