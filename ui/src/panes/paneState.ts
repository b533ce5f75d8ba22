// The state of one browser pane as pure code: where it is (account, bucket, prefix, pinned
// root), what it remembers of earlier places, the listing of the open prefix as its pages
// arrive, connection readiness, and the texts derived from them. Every reducer returns its input
// state itself when nothing changes, so that re-selecting the current place starts no listing.

import type { BucketVersioning } from "../ipc/types";
import type { CoreError } from "../ipc/errors";
import type { AccountLocation, AccountStatus, AccountSummary } from "../ipc/types";
import { displayText } from "../format/displayText";
import { parentPrefix, prefixSegments, type ListingRow } from "../format/keys";

// ---- navigation -------------------------------------------------------------------------------

export interface NavigationState {
  readonly accountContextId: string | null;
  readonly bucket: string | null;
  // Empty at the bucket root, otherwise ending in "/"; starts with `root`.
  readonly prefix: string;
  // The prefix the pane is pinned to (a saved location); empty for a whole bucket.
  readonly root: string;
}

export const EMPTY_NAVIGATION: NavigationState = { accountContextId: null, bucket: null, prefix: "", root: "" };

export type NavigationAction =
  | { type: "selectAccount"; accountContextId: string | null }
  | { type: "selectBucket"; bucket: string }
  | { type: "selectLocation"; bucket: string; prefix: string }
  | { type: "closeBucket" }
  | { type: "openPrefix"; prefix: string }
  | { type: "goUp" };

export function navigate(nav: NavigationState, action: NavigationAction): NavigationState {
  switch (action.type) {
    case "selectAccount":
      if (nav.accountContextId === action.accountContextId) return nav;
      return { accountContextId: action.accountContextId, bucket: null, prefix: "", root: "" };
    case "selectBucket":
      if (nav.bucket === action.bucket && nav.root === "") return nav;
      return { accountContextId: nav.accountContextId, bucket: action.bucket, prefix: "", root: "" };
    case "selectLocation":
      if (nav.bucket === action.bucket && nav.root === action.prefix && nav.prefix === action.prefix) return nav;
      return { accountContextId: nav.accountContextId, bucket: action.bucket, prefix: action.prefix, root: action.prefix };
    case "closeBucket":
      if (nav.bucket === null) return nav;
      return { accountContextId: nav.accountContextId, bucket: null, prefix: "", root: "" };
    case "openPrefix":
      // A prefix means nothing without a bucket, and never leaves a pinned root.
      if (nav.bucket === null || action.prefix === nav.prefix) return nav;
      if (nav.root !== "" && !action.prefix.startsWith(nav.root)) return nav;
      return { ...nav, prefix: action.prefix };
    case "goUp": {
      if (nav.prefix === nav.root) return nav.root === "" ? navigate(nav, { type: "closeBucket" }) : nav;
      const parent = parentPrefix(nav.prefix) ?? "";
      if (nav.root !== "" && !parent.startsWith(nav.root)) return nav;
      return { ...nav, prefix: parent };
    }
  }
}

export interface PaneTarget {
  accountContextId: string;
  bucket: string;
  prefix: string;
}

export function paneTarget(nav: NavigationState): PaneTarget | null {
  if (nav.accountContextId === null || nav.bucket === null) return null;
  return { accountContextId: nav.accountContextId, bucket: nav.bucket, prefix: nav.prefix };
}

// Names what the pane shows, for messages bound to one view.
export function paneScope(nav: NavigationState): string {
  return `${nav.accountContextId ?? ""}/${nav.bucket ?? ""}/${nav.prefix}`;
}

export function sameTarget(a: PaneTarget | null, b: PaneTarget | null): boolean {
  if (a === null || b === null) return a === b;
  return a.accountContextId === b.accountContextId && a.bucket === b.bucket && a.prefix === b.prefix;
}

export function openLocationId(locations: readonly AccountLocation[], nav: NavigationState): string | null {
  if (nav.bucket === null) return null;
  return locations.find((l) => l.bucket === nav.bucket && l.prefix === nav.root)?.locationId ?? null;
}

// ---- memory of earlier places ----------------------------------------------------------------

export interface LastView {
  readonly bucket: string | null;
  readonly root: string;
  readonly prefix: string;
}

export interface AccountMemory {
  readonly lastView: LastView;
  // bucket -> root -> the last prefix shown under that root
  readonly lastPrefix: ReadonlyMap<string, ReadonlyMap<string, string>>;
}

export type NavigationMemory = ReadonlyMap<string, AccountMemory>;

export const EMPTY_MEMORY: NavigationMemory = new Map();

export function rememberedPrefix(
  memory: NavigationMemory,
  accountContextId: string | null,
  bucket: string,
  root: string,
): string | undefined {
  if (accountContextId === null) return undefined;
  return memory.get(accountContextId)?.lastPrefix.get(bucket)?.get(root);
}

export function remember(memory: NavigationMemory, nav: NavigationState): NavigationMemory {
  const id = nav.accountContextId;
  if (id === null) return memory;
  const entry = memory.get(id);
  const view = entry?.lastView;
  const sameView =
    view !== undefined && view.bucket === nav.bucket && view.root === nav.root && view.prefix === nav.prefix;
  if (sameView && (nav.bucket === null || rememberedPrefix(memory, id, nav.bucket, nav.root) === nav.prefix)) {
    return memory;
  }
  let lastPrefix = entry?.lastPrefix ?? new Map<string, ReadonlyMap<string, string>>();
  if (nav.bucket !== null) {
    const roots = new Map(lastPrefix.get(nav.bucket) ?? []);
    roots.set(nav.root, nav.prefix);
    const buckets = new Map(lastPrefix);
    buckets.set(nav.bucket, roots);
    lastPrefix = buckets;
  }
  const next = new Map(memory);
  next.set(id, { lastView: { bucket: nav.bucket, root: nav.root, prefix: nav.prefix }, lastPrefix });
  return next;
}

export function forgetAccount(memory: NavigationMemory, accountContextId: string): NavigationMemory {
  if (!memory.has(accountContextId)) return memory;
  const next = new Map(memory);
  next.delete(accountContextId);
  return next;
}

export function keepKnownAccounts(memory: NavigationMemory, accountContextIds: readonly string[]): NavigationMemory {
  const known = new Set(accountContextIds);
  let next: Map<string, AccountMemory> | null = null;
  for (const id of memory.keys()) {
    if (known.has(id)) continue;
    next ??= new Map(memory);
    next.delete(id);
  }
  return next ?? memory;
}

export function forgetBucket(memory: NavigationMemory, accountContextId: string, bucket: string): NavigationMemory {
  const entry = memory.get(accountContextId);
  if (entry === undefined) return memory;
  const inPrefixes = entry.lastPrefix.has(bucket);
  const inView = entry.lastView.bucket === bucket;
  if (!inPrefixes && !inView) return memory;
  const lastPrefix = new Map(entry.lastPrefix);
  lastPrefix.delete(bucket);
  const lastView = inView ? { bucket: null, root: "", prefix: "" } : entry.lastView;
  const next = new Map(memory);
  next.set(accountContextId, { lastView, lastPrefix });
  return next;
}

// ---- browsing: navigation with memory and fallbacks -------------------------------------------

export type NavigationFallback =
  | { kind: "folderGone"; from: string; to: string }
  | { kind: "folderUnreadable"; from: string; to: string }
  | { kind: "bucketGone"; bucket: string };

export interface BrowsingState {
  readonly nav: NavigationState;
  readonly memory: NavigationMemory;
  // True while the pane shows a place it reopened from memory or reached by a fallback step.
  readonly restored: boolean;
  readonly fallback: NavigationFallback | null;
}

export const INITIAL_BROWSING: BrowsingState = {
  nav: EMPTY_NAVIGATION,
  memory: EMPTY_MEMORY,
  restored: false,
  fallback: null,
};

export type BrowsingAction =
  | { type: "selectAccount"; accountContextId: string | null; locations: readonly AccountLocation[] }
  | { type: "selectBucket"; bucket: string }
  | { type: "selectLocation"; bucket: string; prefix: string }
  | { type: "openPrefix"; prefix: string }
  | { type: "goUp" }
  | { type: "closeBucket" }
  | { type: "folderVanished" }
  | { type: "folderUnreadable" }
  | { type: "bucketVanished" }
  | { type: "forgetAccount"; accountContextId: string }
  | { type: "accountsKnown"; accountContextIds: readonly string[] }
  | { type: "dismissFallback" };

function settle(
  state: BrowsingState,
  nav: NavigationState,
  restored: boolean,
  fallback: NavigationFallback | null,
  memory: NavigationMemory = state.memory,
): BrowsingState {
  const remembered = remember(memory, nav);
  if (
    nav === state.nav &&
    remembered === state.memory &&
    restored === state.restored &&
    fallback === state.fallback
  ) {
    return state;
  }
  return { nav, memory: remembered, restored, fallback };
}

function reopenRemembered(nav: NavigationState, memory: NavigationMemory): NavigationState {
  if (nav.bucket === null) return nav;
  const last = rememberedPrefix(memory, nav.accountContextId, nav.bucket, nav.root);
  if (last === undefined || last === nav.prefix) return nav;
  return navigate(nav, { type: "openPrefix", prefix: last });
}

function restoreAccount(
  nav: NavigationState,
  memory: NavigationMemory,
  locations: readonly AccountLocation[],
): NavigationState | null {
  const id = nav.accountContextId;
  if (id === null) return null;
  const view = memory.get(id)?.lastView;
  if (view === undefined || view.bucket === null) return null;
  let at: NavigationState;
  if (view.root === "") {
    at = navigate(nav, { type: "selectBucket", bucket: view.bucket });
  } else {
    const bucket = view.bucket;
    const still = locations.some((l) => l.bucket === bucket && l.prefix === view.root);
    if (!still) return null;
    at = navigate(nav, { type: "selectLocation", bucket, prefix: view.root });
  }
  return navigate(at, { type: "openPrefix", prefix: view.prefix });
}

export function browse(state: BrowsingState, action: BrowsingAction): BrowsingState {
  const { nav, memory, restored } = state;
  switch (action.type) {
    case "selectAccount": {
      const next = navigate(nav, { type: "selectAccount", accountContextId: action.accountContextId });
      if (next === nav) return state;
      const rebuilt = restoreAccount(next, memory, action.locations);
      return rebuilt === null ? settle(state, next, false, null) : settle(state, rebuilt, true, null);
    }
    case "selectBucket":
    case "selectLocation": {
      const next = navigate(nav, action);
      if (next === nav) return state;
      const deeper = reopenRemembered(next, memory);
      return settle(state, deeper, deeper !== next, null);
    }
    case "openPrefix":
    case "goUp":
    case "closeBucket": {
      const next = navigate(nav, action);
      if (next === nav) return state;
      return settle(state, next, false, null);
    }
    case "folderVanished":
    case "folderUnreadable": {
      if (!restored || nav.bucket === null || nav.prefix === nav.root) return state;
      const to = action.type === "folderVanished" ? (parentPrefix(nav.prefix) ?? "") : nav.root;
      const kind = action.type === "folderVanished" ? "folderGone" : "folderUnreadable";
      return settle(state, { ...nav, prefix: to }, true, { kind, from: nav.prefix, to });
    }
    case "bucketVanished": {
      if (!restored || nav.bucket === null) return state;
      const id = nav.accountContextId;
      const forgotten = id === null ? memory : forgetBucket(memory, id, nav.bucket);
      const closed = navigate(nav, { type: "closeBucket" });
      return settle(state, closed, false, { kind: "bucketGone", bucket: nav.bucket }, forgotten);
    }
    case "forgetAccount": {
      const next = forgetAccount(memory, action.accountContextId);
      return next === memory ? state : { ...state, memory: next };
    }
    case "accountsKnown": {
      const next = keepKnownAccounts(memory, action.accountContextIds);
      return next === memory ? state : { ...state, memory: next };
    }
    case "dismissFallback":
      return state.fallback === null ? state : { ...state, fallback: null };
  }
}

// The fallback step a finished listing of a reopened place calls for, or null.
export function fallbackStep(browsing: BrowsingState, listing: ListingState): BrowsingAction | null {
  const { nav } = browsing;
  if (!browsing.restored || nav.bucket === null) return null;
  if (!sameTarget(listing.target, paneTarget(nav))) return null;
  const atRoot = nav.prefix === nav.root;
  if (listing.status === "complete") {
    const empty = !listing.rows.some((r) => r.kind !== "deleted");
    return empty && !atRoot ? { type: "folderVanished" } : null;
  }
  if (listing.status === "error" && listing.error !== null) {
    switch (listing.error.kind) {
      case "NoSuchBucket":
        return { type: "bucketVanished" };
      case "AccessDenied":
      case "NoSuchKey":
        return atRoot ? null : { type: "folderUnreadable" };
      default:
        return null;
    }
  }
  return null;
}

export const FALLBACK_NAME_LENGTH = 120;

function placeName(prefix: string): string {
  return prefix === "" ? "the bucket root" : displayText(prefix, FALLBACK_NAME_LENGTH);
}

export function fallbackNote(fallback: NavigationFallback): string {
  switch (fallback.kind) {
    case "folderGone":
      return `The folder ${placeName(fallback.from)} is no longer available — showing ${placeName(fallback.to)}.`;
    case "folderUnreadable":
      return `The folder ${placeName(fallback.from)} could not be opened — showing ${placeName(fallback.to)}.`;
    case "bucketGone":
      return `The bucket ${displayText(fallback.bucket, FALLBACK_NAME_LENGTH)} is no longer available, so it was not reopened.`;
  }
}

// ---- breadcrumbs ------------------------------------------------------------------------------

export const CRUMB_ROOT_LENGTH = 120;
export const CRUMB_SEGMENT_LENGTH = 80;

export interface Crumb {
  label: string;
  // The prefix the crumb opens; for the first crumb at the root, clicking closes the bucket.
  prefix: string;
  current: boolean;
}

export interface BreadcrumbsState {
  first: Crumb & { closesBucket: boolean };
  segments: Crumb[];
}

export function breadcrumbs(nav: NavigationState): BreadcrumbsState | null {
  if (nav.bucket === null) return null;
  const below = nav.prefix.startsWith(nav.root) ? nav.prefix.slice(nav.root.length) : nav.prefix;
  const parts = prefixSegments(below);
  let label = displayText(nav.bucket, CRUMB_ROOT_LENGTH);
  if (nav.root !== "") label += "/" + displayText(nav.root.slice(0, -1), CRUMB_ROOT_LENGTH);
  const segments = parts.map((s, i) => ({
    label: displayText(s.name, CRUMB_SEGMENT_LENGTH),
    prefix: nav.root + s.prefix,
    current: i === parts.length - 1,
  }));
  return {
    first: { label, prefix: nav.root, current: parts.length === 0, closesBucket: nav.prefix === nav.root },
    segments,
  };
}

// ---- listings ---------------------------------------------------------------------------------

export type ListingStatus = "idle" | "loading" | "streaming" | "complete" | "cancelled" | "error";

export interface ListingState {
  // In arrival order, never de-duplicated: one prefix may come on two pages.
  readonly rows: readonly ListingRow[];
  readonly status: ListingStatus;
  readonly error: CoreError | null;
  readonly pages: number;
  readonly target: PaneTarget | null;
}

export const IDLE_LISTING: ListingState = { rows: [], status: "idle", error: null, pages: 0, target: null };

export type ListingOutcome =
  | { status: "complete" }
  | { status: "cancelled" }
  | { status: "error"; error: CoreError };

export type ListingAction =
  | { type: "idle" }
  | { type: "start"; target: PaneTarget }
  | { type: "append"; rows: readonly ListingRow[]; pages: number; outcome: ListingOutcome | null }
  | { type: "commandFailed"; error: CoreError };

export function listingReducer(state: ListingState, action: ListingAction): ListingState {
  switch (action.type) {
    case "idle":
      return state.status === "idle" && state.rows.length === 0 && state.target === null ? state : IDLE_LISTING;
    case "start":
      return { rows: [], status: "loading", error: null, pages: 0, target: action.target };
    case "append": {
      const status: ListingStatus = action.outcome?.status ?? "streaming";
      const error = action.outcome?.status === "error" ? action.outcome.error : state.error;
      if (action.rows.length === 0 && action.pages === 0 && status === state.status && error === state.error) {
        return state;
      }
      return {
        rows: action.rows.length === 0 ? state.rows : state.rows.concat(action.rows),
        status,
        error,
        pages: state.pages + action.pages,
        target: state.target,
      };
    }
    case "commandFailed":
      return { ...state, status: "error", error: action.error };
  }
}

export function outcomeOfFailure(error: CoreError): ListingOutcome {
  return error.kind === "Cancelled" ? { status: "cancelled" } : { status: "error", error };
}

// What one listing run knows of itself, for filtering its channel's messages.
export interface ListingRunInfo {
  readonly alive: boolean;
  readonly accountContextId: string;
  // Null until the command has answered.
  readonly listingId: string | null;
}

export function acceptsMessage(
  run: ListingRunInfo,
  message: { listingId: string; accountContextId: string },
): boolean {
  if (!run.alive || message.accountContextId !== run.accountContextId) return false;
  return run.listingId === null || run.listingId === message.listingId;
}

// ---- connection readiness ---------------------------------------------------------------------

export interface ReadinessInputs {
  enabled: boolean;
  accountContextId: string | null;
  account: Pick<AccountSummary, "status"> | undefined;
  accountsPending: boolean;
  connectFaults: ReadonlyMap<string, CoreError>;
  connectPending: ReadonlySet<string>;
  autoConnectTried: ReadonlySet<string>;
}

export interface Readiness {
  autoConnectTarget: string | null;
  connectError: CoreError | null;
  connecting: boolean;
  browseReady: boolean;
}

export function connectionReadiness(inputs: ReadinessInputs): Readiness {
  const id = inputs.accountContextId;
  const status: AccountStatus | undefined = inputs.account?.status;
  const disconnected = id !== null && status === "Disconnected";
  const autoConnectTarget = inputs.enabled && disconnected ? id : null;
  const connectError = disconnected ? (inputs.connectFaults.get(id) ?? null) : null;
  const connecting =
    autoConnectTarget !== null &&
    connectError === null &&
    (!inputs.autoConnectTried.has(autoConnectTarget) || inputs.connectPending.has(autoConnectTarget));
  const unknownYet = id !== null && inputs.account === undefined && inputs.accountsPending;
  return { autoConnectTarget, connectError, connecting, browseReady: !connecting && connectError === null && !unknownYet };
}

export function shownListingStatus(readiness: Readiness, listing: ListingStatus): ListingStatus {
  if (readiness.browseReady) return listing;
  // A failed connect shows nothing; connecting (or waiting for the account list) shows loading.
  return readiness.connectError === null ? "loading" : "idle";
}

// Whether the bucket can show deleted objects, from its versioning state.
export type VersioningState = BucketVersioning;

export function canShowDeleted(versioning: VersioningState | null | undefined): boolean {
  return versioning === "Enabled" || versioning === "Suspended";
}
