import { describe, expect, test } from "vitest";
import type { ListingRow } from "../../../../ui/src/format/keys";
import type { CoreError } from "../../../../ui/src/ipc/errors";
import {
  EMPTY_NAVIGATION,
  IDLE_LISTING,
  INITIAL_BROWSING,
  acceptsMessage,
  breadcrumbs,
  browse,
  connectionReadiness,
  fallbackNote,
  fallbackStep,
  forgetBucket,
  keepKnownAccounts,
  listingReducer,
  navigate,
  openLocationId,
  outcomeOfFailure,
  paneScope,
  paneTarget,
  remember,
  shownListingStatus,
  type BrowsingAction,
  type BrowsingState,
  type ListingState,
  type NavigationAction,
  type NavigationState,
  type ReadinessInputs,
} from "../../../../ui/src/panes/paneState";
import { deletedListingEvent, objectListingEvent } from "../../../../ui/src/ipc/listing";
import { decodeWith } from "../../../../ui/src/ipc/decode";

function nav(bucket: string | null, prefix = "", root = "", accountContextId: string | null = "acc"): NavigationState {
  return { accountContextId, bucket, prefix, root };
}

describe("navigation", () => {
  test.each<[string, NavigationState, NavigationAction, NavigationState | "same"]>([
    ["same account", nav(null), { type: "selectAccount", accountContextId: "acc" }, "same"],
    ["other account", nav("b", "x/"), { type: "selectAccount", accountContextId: "o" }, nav(null, "", "", "o")],
    ["same bucket deeper keeps the folder", nav("b", "a/b/"), { type: "selectBucket", bucket: "b" }, "same"],
    ["same bucket from a location", nav("b", "l/x/", "l/"), { type: "selectBucket", bucket: "b" }, nav("b")],
    ["other bucket", nav("b", "a/"), { type: "selectBucket", bucket: "c" }, nav("c")],
    ["same location", nav("b", "l/", "l/"), { type: "selectLocation", bucket: "b", prefix: "l/" }, "same"],
    ["location from deeper", nav("b", "l/x/", "l/"), { type: "selectLocation", bucket: "b", prefix: "l/" }, nav("b", "l/", "l/")],
    ["close with none open", nav(null), { type: "closeBucket" }, "same"],
    ["close", nav("b", "a/"), { type: "closeBucket" }, nav(null)],
    ["open same prefix", nav("b", "a/"), { type: "openPrefix", prefix: "a/" }, "same"],
    ["open outside the root", nav("b", "l/", "l/"), { type: "openPrefix", prefix: "m/" }, "same"],
    ["open inside the root", nav("b", "l/", "l/"), { type: "openPrefix", prefix: "l/x/" }, nav("b", "l/x/", "l/")],
    ["open without a bucket", nav(null), { type: "openPrefix", prefix: "a/" }, "same"],
    ["up from a/b/", nav("b", "a/b/"), { type: "goUp" }, nav("b", "a/")],
    ["up from a/", nav("b", "a/"), { type: "goUp" }, nav("b")],
    ["up at bucket root closes", nav("b"), { type: "goUp" }, nav(null)],
    ["up with nothing open", nav(null), { type: "goUp" }, "same"],
    ["up at a location root", nav("b", "l/", "l/"), { type: "goUp" }, "same"],
    ["up inside a location", nav("b", "l/x/", "l/"), { type: "goUp" }, nav("b", "l/", "l/")],
  ])("%s", (_label, from, action, expected) => {
    const result = navigate(from, action);
    if (expected === "same") expect(result).toBe(from);
    else expect(result).toEqual(expected);
  });

  test("target, scope and open location", () => {
    expect(paneTarget(nav(null))).toBeNull();
    expect(paneTarget(nav("b", "a/"))).toEqual({ accountContextId: "acc", bucket: "b", prefix: "a/" });
    expect(paneScope(EMPTY_NAVIGATION)).toBe("//");
    expect(paneScope(nav("b", "a/"))).toBe("acc/b/a/");
    const locations = [
      { locationId: "l1", bucket: "b", prefix: "", region: null },
      { locationId: "l2", bucket: "b", prefix: "l/", region: null },
    ];
    expect(openLocationId(locations, nav("b", "l/x/", "l/"))).toBe("l2");
    expect(openLocationId(locations, nav("b", "a/"))).toBe("l1");
    expect(openLocationId(locations, nav("c"))).toBeNull();
  });
});

describe("memory", () => {
  test("remembering the same place twice returns the same memory", () => {
    const m1 = remember(new Map(), nav("b", "a/"));
    expect(remember(m1, nav("b", "a/"))).toBe(m1);
    expect(remember(m1, nav(null, "", "", null))).toBe(m1);
    const closed = remember(m1, nav(null));
    expect(closed.get("acc")?.lastView).toEqual({ bucket: null, root: "", prefix: "" });
    expect(closed.get("acc")?.lastPrefix.get("b")?.get("")).toBe("a/");
  });

  test("forgetting a bucket and unknown accounts", () => {
    let m = remember(new Map(), nav("b", "a/"));
    m = remember(m, nav("b", "l/x/", "l/", "acc"));
    m = remember(m, nav("c", "z/", "", "other"));
    const f = forgetBucket(m, "acc", "b");
    expect(f.get("acc")?.lastPrefix.has("b")).toBe(false);
    expect(f.get("acc")?.lastView).toEqual({ bucket: null, root: "", prefix: "" });
    expect(forgetBucket(m, "acc", "none")).toBe(m);
    expect([...keepKnownAccounts(m, ["acc"]).keys()]).toEqual(["acc"]);
    expect(keepKnownAccounts(m, ["acc", "other"])).toBe(m);
  });
});

function run(state: BrowsingState, ...actions: BrowsingAction[]): BrowsingState {
  return actions.reduce(browse, state);
}
const selectAcc = (id: string | null, locations: { bucket: string; prefix: string }[] = []): BrowsingAction => ({
  type: "selectAccount",
  accountContextId: id,
  locations: locations.map((l, i) => ({ locationId: `l${i}`, region: null, ...l })),
});

describe("browsing", () => {
  const start = run(INITIAL_BROWSING, selectAcc("acc"));

  test("a bucket reopens its last prefix; a location reopens its own", () => {
    const s = run(
      start,
      { type: "selectBucket", bucket: "b" },
      { type: "openPrefix", prefix: "a/" },
      { type: "openPrefix", prefix: "a/b/" },
      { type: "selectLocation", bucket: "b", prefix: "l/" },
      { type: "openPrefix", prefix: "l/x/" },
      { type: "selectBucket", bucket: "c" },
    );
    const backToBucket = browse(s, { type: "selectBucket", bucket: "b" });
    expect(backToBucket.nav).toEqual(nav("b", "a/b/"));
    expect(backToBucket.restored).toBe(true);
    const backToLocation = browse(s, { type: "selectLocation", bucket: "b", prefix: "l/" });
    expect(backToLocation.nav).toEqual(nav("b", "l/x/", "l/"));
    expect(backToLocation.restored).toBe(true);
    const fresh = browse(s, { type: "selectBucket", bucket: "d" });
    expect(fresh.nav).toEqual(nav("d"));
    expect(fresh.restored).toBe(false);
  });

  test("unchanged actions return the same state", () => {
    const s = run(start, { type: "selectBucket", bucket: "b" }, { type: "openPrefix", prefix: "a/" });
    for (const a of [
      selectAcc("acc"),
      { type: "selectBucket", bucket: "b" },
      { type: "openPrefix", prefix: "a/" },
      { type: "dismissFallback" },
      { type: "folderVanished" },
      { type: "forgetAccount", accountContextId: "zzz" },
      { type: "accountsKnown", accountContextIds: ["acc"] },
    ] as BrowsingAction[]) {
      expect(browse(s, a)).toBe(s);
    }
  });

  test.each<[string, { bucket: string; prefix: string }[], NavigationState, boolean]>([
    ["whole bucket", [], nav("b", "a/b/"), true],
    ["location still saved", [{ bucket: "b", prefix: "l/" }], nav("b", "l/x/", "l/"), true],
    ["location removed", [], nav(null), false],
  ])("selecting an account again reopens its last view: %s", (label, locations, expected, restored) => {
    const visit: BrowsingAction[] =
      label === "whole bucket"
        ? [{ type: "selectBucket", bucket: "b" }, { type: "openPrefix", prefix: "a/b/" }]
        : [{ type: "selectLocation", bucket: "b", prefix: "l/" }, { type: "openPrefix", prefix: "l/x/" }];
    const s = run(start, ...visit, selectAcc("other"), selectAcc("acc", locations));
    expect(s.nav).toEqual(expected);
    expect(s.restored).toBe(restored);
  });

  test("an account whose last view had no bucket opens without one", () => {
    const s = run(start, { type: "selectBucket", bucket: "b" }, { type: "closeBucket" }, selectAcc("o"), selectAcc("acc"));
    expect(s.nav).toEqual(nav(null));
    expect(s.restored).toBe(false);
  });

  const restoredDeep = run(
    start,
    { type: "selectBucket", bucket: "b" },
    { type: "openPrefix", prefix: "a/b/c/" },
    selectAcc("o"),
    selectAcc("acc"),
  );

  test("a vanished folder climbs one level per step while restored", () => {
    expect(restoredDeep.restored).toBe(true);
    const one = browse(restoredDeep, { type: "folderVanished" });
    expect(one.nav.prefix).toBe("a/b/");
    expect(one.fallback).toEqual({ kind: "folderGone", from: "a/b/c/", to: "a/b/" });
    const three = run(one, { type: "folderVanished" }, { type: "folderVanished" });
    expect(three.nav.prefix).toBe("");
    expect(three.fallback).toEqual({ kind: "folderGone", from: "a/", to: "" });
    expect(browse(three, { type: "folderVanished" })).toBe(three);
    // The climb is remembered.
    expect(three.memory.get("acc")?.lastView.prefix).toBe("");
  });

  test("user navigation ends the restored state and clears a note", () => {
    const one = browse(restoredDeep, { type: "folderVanished" });
    const user = browse(one, { type: "openPrefix", prefix: "z/" });
    expect(user.restored).toBe(false);
    expect(user.fallback).toBeNull();
    expect(browse(user, { type: "folderVanished" })).toBe(user);
  });

  test("an unreadable folder jumps to the root; a gone bucket is closed and forgotten", () => {
    const unreadable = browse(restoredDeep, { type: "folderUnreadable" });
    expect(unreadable.nav.prefix).toBe("");
    expect(unreadable.fallback).toEqual({ kind: "folderUnreadable", from: "a/b/c/", to: "" });
    const gone = browse(restoredDeep, { type: "bucketVanished" });
    expect(gone.nav).toEqual(nav(null));
    expect(gone.restored).toBe(false);
    expect(gone.fallback).toEqual({ kind: "bucketGone", bucket: "b" });
    expect(gone.memory.get("acc")?.lastPrefix.has("b")).toBe(false);
    expect(browse(gone, { type: "dismissFallback" }).fallback).toBeNull();
  });

  test("forgetting an account drops its memory", () => {
    const s = browse(restoredDeep, { type: "forgetAccount", accountContextId: "acc" });
    expect(s.memory.has("acc")).toBe(false);
    expect(s.nav).toBe(restoredDeep.nav);
  });
});

function row(kind: ListingRow["kind"], key: string): ListingRow {
  return { kind, key, name: key, size: null, lastModified: null, storageClass: null };
}
const denied: CoreError = { kind: "AccessDenied", message: "no" };

describe("fallback steps from the listing", () => {
  const restoredAt = (prefix: string, root = ""): BrowsingState => ({
    ...INITIAL_BROWSING,
    nav: nav("b", prefix, root),
    restored: true,
  });
  const listing = (prefix: string, patch: Partial<ListingState>): ListingState => ({
    ...IDLE_LISTING,
    target: { accountContextId: "acc", bucket: "b", prefix },
    ...patch,
  });

  test.each<[string, BrowsingState, ListingState, BrowsingAction | null]>([
    ["empty folder", restoredAt("a/"), listing("a/", { status: "complete" }), { type: "folderVanished" }],
    ["only deleted rows count as empty", restoredAt("a/"), listing("a/", { status: "complete", rows: [row("deleted", "a/x")] }), { type: "folderVanished" }],
    ["a folder with rows", restoredAt("a/"), listing("a/", { status: "complete", rows: [row("prefix", "a/x/")] }), null],
    ["empty root", restoredAt(""), listing("", { status: "complete" }), null],
    ["empty location root", restoredAt("l/", "l/"), listing("l/", { status: "complete" }), null],
    ["not restored", { ...restoredAt("a/"), restored: false }, listing("a/", { status: "complete" }), null],
    ["another target", restoredAt("a/"), listing("b/", { status: "complete" }), null],
    ["still streaming", restoredAt("a/"), listing("a/", { status: "streaming" }), null],
    ["access denied", restoredAt("a/"), listing("a/", { status: "error", error: denied }), { type: "folderUnreadable" }],
    ["no such key", restoredAt("a/"), listing("a/", { status: "error", error: { kind: "NoSuchKey" } }), { type: "folderUnreadable" }],
    ["access denied at the root", restoredAt(""), listing("", { status: "error", error: denied }), null],
    ["no such bucket", restoredAt(""), listing("", { status: "error", error: { kind: "NoSuchBucket" } }), { type: "bucketVanished" }],
    ["other errors", restoredAt("a/"), listing("a/", { status: "error", error: { kind: "Network" } }), null],
  ])("%s", (_label, browsing, listingState, expected) => {
    expect(fallbackStep(browsing, listingState)).toEqual(expected);
  });

  test.each([
    [{ kind: "folderGone", from: "a/b/", to: "a/" }, "The folder a/b/ is no longer available — showing a/."],
    [{ kind: "folderUnreadable", from: "a/", to: "" }, "The folder a/ could not be opened — showing the bucket root."],
    [{ kind: "bucketGone", bucket: "b\u202e" }, "The bucket b\\u202E is no longer available, so it was not reopened."],
  ] as const)("note %j", (fallback, text) => {
    expect(fallbackNote(fallback)).toBe(text);
  });
});

describe("breadcrumbs", () => {
  test("whole bucket, location and root", () => {
    expect(breadcrumbs(nav(null))).toBeNull();
    expect(breadcrumbs(nav("b"))).toEqual({
      first: { label: "b", prefix: "", current: true, closesBucket: true },
      segments: [],
    });
    expect(breadcrumbs(nav("b", "l/x/y/", "l/"))).toEqual({
      first: { label: "b/l", prefix: "l/", current: false, closesBucket: false },
      segments: [
        { label: "x", prefix: "l/x/", current: false },
        { label: "y", prefix: "l/x/y/", current: true },
      ],
    });
    const long = breadcrumbs(nav("b", "s".repeat(100) + "/"))!;
    expect(long.segments[0]!.label.length).toBe(80);
  });
});

describe("listing state", () => {
  const target = { accountContextId: "acc", bucket: "b", prefix: "" };
  const started = listingReducer(IDLE_LISTING, { type: "start", target });

  test("pages append in arrival order without de-duplication", () => {
    const one = listingReducer(started, { type: "append", rows: [row("prefix", "x/")], pages: 1, outcome: null });
    expect(one.status).toBe("streaming");
    const two = listingReducer(one, { type: "append", rows: [row("prefix", "x/"), row("object", "y")], pages: 2, outcome: null });
    expect(two.rows.map((r) => r.key)).toEqual(["x/", "x/", "y"]);
    expect(two.pages).toBe(3);
    expect(one.rows).toHaveLength(1);
    const done = listingReducer(two, { type: "append", rows: [], pages: 0, outcome: { status: "complete" } });
    expect(done.status).toBe("complete");
    expect(done.rows).toBe(two.rows);
    expect(listingReducer(done, { type: "append", rows: [], pages: 0, outcome: { status: "complete" } })).toBe(done);
  });

  test("failures keep the rows; a cancelled listing is a quiet stop", () => {
    const one = listingReducer(started, { type: "append", rows: [row("object", "y")], pages: 1, outcome: null });
    const failed = listingReducer(one, { type: "append", rows: [], pages: 0, outcome: outcomeOfFailure(denied) });
    expect(failed).toMatchObject({ status: "error", error: denied, rows: one.rows });
    expect(outcomeOfFailure({ kind: "Cancelled" })).toEqual({ status: "cancelled" });
    expect(listingReducer(started, { type: "commandFailed", error: denied })).toMatchObject({ status: "error", error: denied });
    expect(listingReducer(IDLE_LISTING, { type: "idle" })).toBe(IDLE_LISTING);
    expect(listingReducer(failed, { type: "idle" })).toBe(IDLE_LISTING);
  });

  test.each([
    [{ alive: true, accountContextId: "acc", listingId: null }, { listingId: "L1", accountContextId: "acc" }, true],
    [{ alive: true, accountContextId: "acc", listingId: "L1" }, { listingId: "L1", accountContextId: "acc" }, true],
    [{ alive: true, accountContextId: "acc", listingId: "L1" }, { listingId: "L2", accountContextId: "acc" }, false],
    [{ alive: true, accountContextId: "acc", listingId: null }, { listingId: "L1", accountContextId: "other" }, false],
    [{ alive: false, accountContextId: "acc", listingId: "L1" }, { listingId: "L1", accountContextId: "acc" }, false],
  ])("acceptsMessage(%j, %j) is %s", (runInfo, message, expected) => {
    expect(acceptsMessage(runInfo, message)).toBe(expected);
  });

  test("channel messages decode", () => {
    const page = decodeWith(objectListingEvent, {
      event: "Page",
      listingId: "L",
      accountContextId: "acc",
      seq: 0,
      prefixes: ["a/"],
      objects: [{ key: "k", size: 1, lastModified: null, etag: null, storageClass: null }],
    });
    expect(page).toMatchObject({ event: "Page", seq: 0, prefixes: ["a/"] });
    expect(
      decodeWith(objectListingEvent, { event: "Failed", listingId: "L", accountContextId: "acc", error: denied }),
    ).toEqual({ event: "Failed", listingId: "L", accountContextId: "acc", error: denied });
    expect(
      decodeWith(deletedListingEvent, { event: "Done", listingId: "L", accountContextId: "acc", totalDeleted: 2, truncated: false }),
    ).toMatchObject({ event: "Done", totalDeleted: 2 });
    expect(() => decodeWith(objectListingEvent, { event: "Page", listingId: "L" })).toThrow();
  });
});

describe("connection readiness", () => {
  const base: ReadinessInputs = {
    enabled: true,
    accountContextId: "acc",
    account: { status: "Disconnected" },
    accountsPending: false,
    connectFaults: new Map(),
    connectPending: new Set(),
    autoConnectTried: new Set(),
  };
  const fault: CoreError = { kind: "Network" };

  test.each<[string, Partial<ReadinessInputs>, { target: string | null; error: boolean; connecting: boolean; ready: boolean }, string]>([
    ["not tried yet", {}, { target: "acc", error: false, connecting: true, ready: false }, "loading"],
    ["connect running", { autoConnectTried: new Set(["acc"]), connectPending: new Set(["acc"]) }, { target: "acc", error: false, connecting: true, ready: false }, "loading"],
    ["tried and done", { autoConnectTried: new Set(["acc"]) }, { target: "acc", error: false, connecting: false, ready: true }, "complete"],
    ["connect failed", { connectFaults: new Map([["acc", fault]]) }, { target: "acc", error: true, connecting: false, ready: false }, "idle"],
    ["connected", { account: { status: "Connected" }, connectFaults: new Map([["acc", fault]]) }, { target: null, error: false, connecting: false, ready: true }, "complete"],
    ["disabled", { enabled: false }, { target: null, error: false, connecting: false, ready: true }, "complete"],
    ["account list loading", { account: undefined, accountsPending: true }, { target: null, error: false, connecting: false, ready: false }, "loading"],
    ["unknown account after loading", { account: undefined }, { target: null, error: false, connecting: false, ready: true }, "complete"],
  ])("%s", (_label, patch, expected, shown) => {
    const r = connectionReadiness({ ...base, ...patch });
    expect({ target: r.autoConnectTarget, error: r.connectError !== null, connecting: r.connecting, ready: r.browseReady }).toEqual(expected);
    expect(shownListingStatus(r, "complete")).toBe(shown);
  });
});
