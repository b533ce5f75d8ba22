// Key and prefix arithmetic of the folder view ("/" is the only delimiter) and the rows built
// from listing pages.

export const DELIMITER = "/";

export interface ListingRow {
  kind: "prefix" | "object" | "deleted";
  key: string;
  name: string;
  size: number | null;
  lastModified: number | null;
  storageClass: string | null;
  // Present and false only on deleted rows.
  selectable?: false;
}

export function nameUnderPrefix(key: string, prefix: string): string {
  const rest = key.startsWith(prefix) ? key.slice(prefix.length) : key;
  return rest.endsWith(DELIMITER) ? rest.slice(0, -1) : rest;
}

export function parentPrefix(prefix: string): string | null {
  if (prefix === "") return null;
  const trimmed = prefix.endsWith(DELIMITER) ? prefix.slice(0, -1) : prefix;
  const last = trimmed.lastIndexOf(DELIMITER);
  return last < 0 ? "" : trimmed.slice(0, last + 1);
}

export interface PrefixSegment {
  name: string;
  prefix: string;
}

export function prefixSegments(prefix: string): PrefixSegment[] {
  const segments: PrefixSegment[] = [];
  let start = 0;
  for (let i = 0; i < prefix.length; i++) {
    if (prefix[i] === DELIMITER) {
      const name = prefix.slice(start, i);
      if (name !== "") segments.push({ name, prefix: prefix.slice(0, i + 1) });
      start = i + 1;
    }
  }
  const rest = prefix.slice(start);
  if (rest !== "") segments.push({ name: rest, prefix });
  return segments;
}

// The fields of a listing page that the rows need (the full message types belong to the
// listing's decoders).
export interface ObjectPageLike {
  prefixes: readonly string[];
  objects: readonly { key: string; size: number; lastModified: number | null; storageClass: string | null }[];
}

export interface DeletedPageLike {
  deleted: readonly { key: string; deletedAt: number | null }[];
}

export function rowsFromPage(page: ObjectPageLike, prefix: string): ListingRow[] {
  const rows: ListingRow[] = page.prefixes.map((p) => ({
    kind: "prefix",
    key: p,
    name: nameUnderPrefix(p, prefix),
    size: null,
    lastModified: null,
    storageClass: null,
  }));
  for (const o of page.objects) {
    const name = nameUnderPrefix(o.key, prefix);
    if (name === "") continue; // the folder's own marker object
    rows.push({
      kind: "object",
      key: o.key,
      name,
      size: o.size,
      lastModified: o.lastModified,
      storageClass: o.storageClass,
    });
  }
  return rows;
}

export function rowsFromDeletedPage(page: DeletedPageLike, prefix: string): ListingRow[] {
  const rows: ListingRow[] = [];
  for (const d of page.deleted) {
    const name = nameUnderPrefix(d.key, prefix);
    if (name === "") continue;
    rows.push({
      kind: "deleted",
      key: d.key,
      name,
      size: null,
      lastModified: d.deletedAt,
      storageClass: null,
      selectable: false,
    });
  }
  return rows;
}

export function mergeRows(rows: readonly ListingRow[], added: readonly ListingRow[]): readonly ListingRow[] {
  if (added.length === 0) return rows;
  const seen = new Set(rows.map((r) => r.key));
  const merged = [...rows];
  for (const r of added) {
    if (seen.has(r.key)) continue;
    seen.add(r.key);
    merged.push(r);
  }
  return merged;
}
