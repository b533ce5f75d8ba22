import { describe, expect, test } from "vitest";
import {
  deleteMarkerContext,
  deleteVersionsLabel,
  latestPicked,
  pickedSummary,
  showVersions,
  versionIntent,
} from "../../../../ui/src/panes/detailsModel";
import { readObjectHead, type ObjectHead, type ObjectVersion, type VersionListing } from "../../../../ui/src/ipc/objects";
import { dropMessage } from "../../../../ui/src/ipc/types";
import { actionView } from "../../../../ui/src/actions/objectActions";
import { VERSIONING_UNKNOWN, countsText, deletedControl, toolbarLayout } from "../../../../ui/src/panes/toolbarModel";
import { payloadFor } from "../../../../ui/src/panes/dragDrop";
import { dividerKeyRatio } from "../../../../ui/src/panes/PaneDivider";
import { bucketsView } from "../../../../ui/src/buckets/BucketsList";
import { clampRatio } from "../../../../ui/src/panes/splitView";
import { dropWaitingNote, mergeDrop } from "../../../../ui/src/panes/droppedFiles";
import type { ListingRow } from "../../../../ui/src/format/keys";

const version = (id: string, extra: Partial<ObjectVersion> = {}): ObjectVersion => ({
  key: "k",
  versionId: id,
  isLatest: false,
  isDeleteMarker: false,
  size: 10,
  lastModified: 0,
  etag: null,
  storageClass: null,
  ...extra,
});
const listing = (versions: ObjectVersion[], truncated = false): VersionListing => ({ versions, truncated });
const head = (versionId: string | null): ObjectHead => readObjectHead({ key: "k", size: 1, versionId })!;

describe("details and versions", () => {
  test.each<[string, ObjectHead | null, VersionListing | null, boolean]>([
    ["nothing arrived", null, null, false],
    ["head with a version id, listing pending", head("v1"), null, true],
    ["head without a version id, listing pending", head(null), null, false],
    ["unversioned object: one entry with id null", head(null), listing([version("null", { isLatest: true })]), false],
    ["one real version", head("v1"), listing([version("v1", { isLatest: true })]), true],
    ["two versions", head("v2"), listing([version("v2"), version("v1")]), true],
    ["a lone delete marker", null, listing([version("m", { isDeleteMarker: true, isLatest: true })]), true],
    ["truncated", head(null), listing([version("null")], true), true],
    ["empty listing", head("v1"), listing([]), false],
  ])("versions panel: %s", (_name, h, l, expected) => {
    expect(showVersions(h, l)).toBe(expected);
  });

  test("delete-marker context: only when the latest entry is a marker; restorable with a version under it", () => {
    expect(deleteMarkerContext(null)).toBeNull();
    expect(deleteMarkerContext(listing([version("v", { isLatest: true })]))).toBeNull();
    expect(deleteMarkerContext(listing([version("m", { isLatest: true, isDeleteMarker: true })]))).toEqual({ restorable: false });
    expect(
      deleteMarkerContext(listing([version("m", { isLatest: true, isDeleteMarker: true }), version("v")])),
    ).toEqual({ restorable: true });
    expect(deleteMarkerContext(listing([version("m", { isLatest: true, isDeleteMarker: true })], true))).toEqual({
      restorable: true,
    });
  });

  test("picks: counts, nouns, the latest-version hint and the button label", () => {
    const marker = version("m1", { isDeleteMarker: true });
    const marker2 = version("m2", { isDeleteMarker: true });
    const latest = version("v9", { isLatest: true });
    expect(pickedSummary([])).toBe("Select versions to delete them permanently.");
    expect(deleteVersionsLabel([marker])).toBe("Restore (remove delete marker)");
    expect(deleteVersionsLabel([marker, marker2])).toBe("Restore (remove delete markers)");
    expect(pickedSummary([marker, marker2])).toBe("2 delete markers selected");
    expect(deleteVersionsLabel([marker, latest])).toBe("Permanently delete versions…");
    expect(pickedSummary([marker, latest])).toBe("2 versions selected");
    expect(versionIntent([marker, latest])).toEqual({ kind: "versions", versions: 1, markers: 1 });
    expect(pickedSummary([latest])).toBe("1 version selected");
    expect(latestPicked([latest])).toBe(true);
    expect(latestPicked([version("m", { isLatest: true, isDeleteMarker: true })])).toBe(false);
  });

  test("an object head reads its checksum and leaves out what is not text", () => {
    const h = readObjectHead({
      bucket: "b",
      key: "k",
      size: 5,
      lastModified: 1000,
      etag: '"e"',
      versionId: null,
      contentType: 7,
      storageClass: null,
      checksum: { algorithm: "CRC32", value: "AAAA" },
      serverSideEncryption: "AES256",
    });
    expect(h).toMatchObject({ size: 5, contentType: null, checksum: { algorithm: "CRC32", value: "AAAA" }, serverSideEncryption: "AES256" });
    expect(readObjectHead("nope")).toBeNull();
  });
});

describe("toolbar", () => {
  test.each<[string, number, boolean, string[], string[], "inline" | "menu" | "none"]>([
    ["not measured yet counts as wide", 0, true, ["upload", "download", "refresh", "copy", "move", "delete"], [], "inline"],
    ["1000 px in split view", 1000, true, ["upload", "download", "refresh", "delete"], ["copy", "move"], "menu"],
    ["800 px in split view", 800, true, ["upload", "download"], ["refresh", "copy", "move", "delete"], "menu"],
    ["800 px with one pane", 800, false, ["upload", "download"], ["refresh", "delete"], "menu"],
    ["1200 px with one pane", 1200, false, ["upload", "download", "refresh", "delete"], [], "inline"],
  ])("%s", (_name, width, split, inline, more, showDeleted) => {
    const layout = toolbarLayout(width, split, true);
    expect(layout.inline).toEqual(inline);
    expect(layout.more).toEqual(more);
    expect(layout.showDeleted).toBe(showDeleted);
  });

  test("hidden texts by width, and no show-deleted switch for a bucket without versions", () => {
    expect(toolbarLayout(1200, true, true)).toMatchObject({ statusHidden: true, selectedHidden: false, countsHidden: false });
    expect(toolbarLayout(600, true, true)).toMatchObject({ statusHidden: true, selectedHidden: true, countsHidden: true });
    expect(toolbarLayout(600, true, false).showDeleted).toBe("none");
  });

  test.each<[string | null, boolean, "available" | "none" | "unknown"]>([
    ["Enabled", false, "available"],
    ["Suspended", false, "available"],
    ["Unversioned", false, "none"],
    ["Unknown", false, "unknown"],
    [null, true, "unknown"],
    [null, false, "none"],
  ])("versioning %s (read failed: %s) gives the deleted-objects control %s", (versioning, failed, control) => {
    expect(deletedControl(versioning, failed)).toBe(control);
  });

  test("an unknown versioning state keeps the show-deleted control, disabled, inline or in the menu", () => {
    expect(toolbarLayout(1200, false, "unknown")).toMatchObject({ showDeleted: "inline", showDeletedUnknown: true });
    expect(toolbarLayout(800, true, "unknown")).toMatchObject({ showDeleted: "menu", showDeletedUnknown: true });
    expect(toolbarLayout(800, true, "available")).toMatchObject({ showDeleted: "menu", showDeletedUnknown: false });
    expect(toolbarLayout(800, true, "none")).toMatchObject({ showDeleted: "none", showDeletedUnknown: false });
    expect(VERSIONING_UNKNOWN).toBe("Versioning state not known — Refresh to try again");
  });

  test("download without a selection explains itself; copy without one is disabled; delete while busy", () => {
    const base = { uploadShortcut: "Ctrl+U", deleteShortcut: "Del" };
    expect(actionView("download", { ...base, selected: 0 })).toMatchObject({ disabled: false, reason: "Select a file or a folder to download it." });
    expect(actionView("copy", { ...base, selected: 0, copyReason: "x" })).toMatchObject({ disabled: true, reason: null });
    expect(actionView("copy", { ...base, selected: 2, copyReason: "x" })).toMatchObject({ label: "Copy 2 to other pane…", reason: "x" });
    expect(actionView("delete", { ...base, selected: 1, deleteBusyReason: "busy" })).toMatchObject({ disabled: true, tooltip: "busy" });
    expect(actionView("delete", { ...base, selected: 1200 }).label).toBe(`Delete ${(1200).toLocaleString()}…`);
  });

  test("counts name the deleted rows and, with a filter, all loaded rows", () => {
    const totals = { objects: 2, folders: 1, bytes: 2000, deleted: 1 };
    expect(countsText(totals, "", 4)).toBe("1 folder · 2 objects · 2.0 kB · 1 deleted");
    expect(countsText(totals, "a", 9)).toBe("1 folder · 2 objects · 2.0 kB · 1 deleted (of 9 loaded)");
  });
});

describe("drags between panes", () => {
  const row = (kind: ListingRow["kind"], key: string): ListingRow => ({
    kind,
    key,
    name: key,
    size: null,
    lastModified: null,
    storageClass: null,
    ...(kind === "deleted" ? { selectable: false as const } : {}),
  });
  const target = { accountContextId: "acc", bucket: "b", prefix: "p/" };

  test("carries folders and objects inside the pane's prefix, never deleted rows", () => {
    const rows = [row("prefix", "p/f/"), row("object", "p/x"), row("deleted", "p/gone"), row("object", "elsewhere")];
    expect(payloadFor("a", target, rows)).toEqual({
      paneId: "a",
      accountContextId: "acc",
      bucket: "b",
      basePrefix: "p/",
      keys: ["p/x"],
      prefixes: ["p/f/"],
      count: 2,
    });
  });

  test("nothing to carry, or no open bucket, gives no drag", () => {
    expect(payloadFor("a", target, [row("deleted", "p/gone")])).toBeNull();
    expect(payloadFor("a", null, [row("object", "p/x")])).toBeNull();
  });
});

describe("split view", () => {
  test.each<[string, number, number | null]>([
    ["ArrowLeft", 0.5, 0.48],
    ["ArrowRight", 0.5, 0.52],
    ["Home", 0.5, 0.2],
    ["End", 0.5, 0.8],
    ["Enter", 0.3, 0.5],
    ["a", 0.5, null],
  ])("divider key %s", (key, ratio, expected) => {
    const next = dividerKeyRatio(key, ratio);
    if (expected === null) expect(next).toBeNull();
    else expect(clampRatio(next)).toBeCloseTo(expected);
  });
});

describe("buckets list", () => {
  const base = {
    buckets: [
      { name: "one", region: "eu-west-1" },
      { name: "two", region: null },
      { name: "three", region: null },
    ],
    loading: false,
    error: null,
    accountLabel: "Work",
    connecting: false,
    selected: null,
    coveredByLocations: new Set<string>(),
    hasLocations: false,
  };
  const denied = { kind: "AccessDenied" as const, message: "no" };

  test.each<[string, Partial<typeof base> & Record<string, unknown>, string]>([
    ["no account", { accountLabel: null }, "noAccount"],
    ["connecting hides loading and an old error", { connecting: true, loading: true, error: denied }, "connecting"],
    ["loading", { loading: true }, "loading"],
    ["denied with locations: only the hint", { error: denied, hasLocations: true }, "deniedWithLocations"],
    ["denied without locations: the notice", { error: denied }, "error"],
    ["every bucket a whole-bucket location", { coveredByLocations: new Set(["one", "two", "three"]) }, "empty"],
    ["no buckets", { buckets: [] }, "empty"],
    ["two of three covered", { coveredByLocations: new Set(["one", "two"]) }, "list"],
  ])("%s", (_name, change, kind) => {
    expect(bucketsView({ ...base, ...change } as Parameters<typeof bucketsView>[0]).kind).toBe(kind);
  });

  test("covered buckets are not listed twice; an all-covered account says so", () => {
    const v = bucketsView({ ...base, coveredByLocations: new Set(["one", "two"]) });
    expect(v).toEqual({ kind: "list", buckets: [{ name: "three", region: null }] });
    expect(bucketsView({ ...base, coveredByLocations: new Set(["one", "two", "three"]) })).toEqual({ kind: "empty", allCovered: true });
    expect(bucketsView({ ...base, buckets: [] })).toEqual({ kind: "empty", allCovered: false });
    expect(bucketsView({ ...base, error: denied, onAddLocation: () => {} })).toMatchObject({ kind: "error", addLocation: true });
  });
});

describe("files dropped on the window", () => {
  const grant = (path: string, access = "Read") => ({ grantId: `g-${path}`, path, isDir: false, size: 1, access });

  test("only readable grants are kept, the first of equal paths wins, rejected counts add up", () => {
    // As the drop channel delivers them: decoded at the edge, then merged.
    const dropped = (m: { grants: unknown[]; rejected: unknown }) => dropMessage({ event: "Dropped", ...m }, "");
    const first = mergeDrop(null, dropped({ grants: [grant("/a"), grant("/a"), grant("/w", "Write")], rejected: 2.7 }));
    expect(first).toEqual({ grants: [{ grantId: "g-/a", path: "/a", isDir: false, size: 1, access: "Read" }], rejected: 2 });
    const again = mergeDrop(first, dropped({ grants: [{ ...grant("/a"), grantId: "other" }, grant("/b"), { path: "/no-id" }], rejected: "x" }));
    expect(again?.grants.map((g) => g.grantId)).toEqual(["g-/a", "g-/b"]);
    expect(again?.rejected).toBe(2);
    expect(mergeDrop(again, dropped({ grants: [grant("/a")], rejected: 0 }))).toBe(again);
  });

  test("a drop of unreadable items only leaves no trace", () => {
    const dropped = (m: { grants: unknown[]; rejected: unknown }) => dropMessage({ event: "Dropped", ...m }, "");
    expect(mergeDrop(null, dropped({ grants: [grant("/w", "Write")], rejected: 3 }))).toBeNull();
    expect(mergeDrop(null, dropped({ grants: [], rejected: -4 }))).toBeNull();
  });

  test("the waiting note counts what waits and what could not be read", () => {
    expect(dropWaitingNote({ grants: [grant("/a") as never], rejected: 0 })).toBe("Finish what is on screen first — 1 item you dropped is waiting.");
    expect(dropWaitingNote({ grants: [grant("/a") as never, grant("/b") as never, grant("/c") as never], rejected: 1 })).toBe(
      "Finish what is on screen first — 3 items you dropped are waiting. 1 item could not be read and will not be uploaded.",
    );
  });
});
