// The messages of an object listing's channel (objects_list and objects_list_deleted): one Page
// per service answer, then at most one Done or Failed.

import type { CoreError } from "./errors";
import { coreError } from "./types";
import { array, bool, nullable, num, record, str, tagged, type Decoder } from "./decode";

export interface ObjectEntry {
  key: string;
  size: number;
  lastModified: number | null;
  etag: string | null;
  storageClass: string | null;
}

export interface DeletedObjectEntry {
  key: string;
  versionId: string;
  deletedAt: number | null;
}

interface Addressed {
  listingId: string;
  accountContextId: string;
}

export type ObjectListingEvent =
  | (Addressed & { event: "Page"; seq: number; prefixes: string[]; objects: ObjectEntry[] })
  | (Addressed & { event: "Done"; totalObjects: number; totalPrefixes: number })
  | (Addressed & { event: "Failed"; error: CoreError });

export type DeletedListingEvent =
  | (Addressed & { event: "Page"; seq: number; prefixes: string[]; deleted: DeletedObjectEntry[] })
  | (Addressed & { event: "Done"; totalDeleted: number; truncated: boolean })
  | (Addressed & { event: "Failed"; error: CoreError });

const objectEntry: Decoder<ObjectEntry> = record<ObjectEntry>({
  key: str,
  size: num,
  lastModified: nullable(num),
  etag: nullable(str),
  storageClass: nullable(str),
});

const deletedObjectEntry: Decoder<DeletedObjectEntry> = record<DeletedObjectEntry>({
  key: str,
  versionId: str,
  deletedAt: nullable(num),
});

const addressed = { listingId: str, accountContextId: str };

const failed = <T>(v: unknown, p: string): T =>
  ({ event: "Failed", ...record({ ...addressed, error: coreError })(v, p) }) as T;

export const objectListingEvent: Decoder<ObjectListingEvent> = tagged<ObjectListingEvent>("event", {
  Page: (v, p) => ({
    event: "Page",
    ...record({ ...addressed, seq: num, prefixes: array(str), objects: array(objectEntry) })(v, p),
  }),
  Done: (v, p) => ({
    event: "Done",
    ...record({ ...addressed, totalObjects: num, totalPrefixes: num })(v, p),
  }),
  Failed: failed<ObjectListingEvent>,
});

export const deletedListingEvent: Decoder<DeletedListingEvent> = tagged<DeletedListingEvent>("event", {
  Page: (v, p) => ({
    event: "Page",
    ...record({ ...addressed, seq: num, prefixes: array(str), deleted: array(deletedObjectEntry) })(v, p),
  }),
  Done: (v, p) => ({
    event: "Done",
    ...record({ ...addressed, totalDeleted: num, truncated: bool })(v, p),
  }),
  Failed: failed<DeletedListingEvent>,
});
