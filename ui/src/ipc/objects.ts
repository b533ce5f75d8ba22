// The answers of objects_head and objects_list_versions. Both are read leniently: a field of the
// wrong type reads as absent, a version entry without an id is left out; only an answer that is
// not an object head (or not a version listing) at all fails to decode.

import { DecodeError, type Decoder } from "./decode";

export interface ObjectChecksum {
  algorithm: string;
  value: string;
}

export interface ObjectHead {
  bucket: string;
  key: string;
  size: number;
  lastModified: number | null;
  etag: string | null;
  versionId: string | null;
  contentType: string | null;
  storageClass: string | null;
  checksum: ObjectChecksum | null;
  serverSideEncryption: string | null;
}

export interface ObjectVersion {
  key: string;
  versionId: string;
  isLatest: boolean;
  isDeleteMarker: boolean;
  size: number;
  lastModified: number | null;
  etag: string | null;
  storageClass: string | null;
}

export interface VersionListing {
  versions: ObjectVersion[];
  truncated: boolean;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const number = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Reads the answer of objects_head; null when it is not an object head.
export function readObjectHead(value: unknown): ObjectHead | null {
  const r = record(value);
  if (r === null || typeof r["key"] !== "string") return null;
  const c = record(r["checksum"]);
  const checksum =
    c !== null && typeof c["algorithm"] === "string" && typeof c["value"] === "string"
      ? { algorithm: c["algorithm"], value: c["value"] }
      : null;
  return {
    bucket: text(r["bucket"]) ?? "",
    key: r["key"],
    size: number(r["size"]) ?? 0,
    lastModified: number(r["lastModified"]),
    etag: text(r["etag"]),
    versionId: text(r["versionId"]),
    contentType: text(r["contentType"]),
    storageClass: text(r["storageClass"]),
    checksum,
    serverSideEncryption: text(r["serverSideEncryption"]),
  };
}

// Reads the answer of objects_list_versions; entries that do not read are left out.
export function readVersionListing(value: unknown): VersionListing | null {
  const r = record(value);
  if (r === null || !Array.isArray(r["versions"])) return null;
  const versions: ObjectVersion[] = [];
  for (const item of r["versions"]) {
    const v = record(item);
    if (v === null || typeof v["versionId"] !== "string") continue;
    versions.push({
      key: text(v["key"]) ?? "",
      versionId: v["versionId"],
      isLatest: v["isLatest"] === true,
      isDeleteMarker: v["isDeleteMarker"] === true,
      size: number(v["size"]) ?? 0,
      lastModified: number(v["lastModified"]),
      etag: text(v["etag"]),
      storageClass: text(v["storageClass"]),
    });
  }
  return { versions, truncated: r["truncated"] === true };
}

export const objectHead: Decoder<ObjectHead> = (v, p) => {
  const head = readObjectHead(v);
  if (head === null) throw new DecodeError(p, "an object head");
  return head;
};

export const versionListing: Decoder<VersionListing> = (v, p) => {
  const listing = readVersionListing(v);
  if (listing === null) throw new DecodeError(p, "a version listing");
  return listing;
};
