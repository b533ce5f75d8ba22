// What a replacement leaves of the previous contents, said as far as the bucket's versioning is
// known: a bucket known to keep no versions is not sent looking for a switch it does not have,
// and one known to keep them says the old contents stay.

import type { BucketVersioning } from "../ipc/types";

// `bucket` is how the sentence names the bucket ("the bucket", "that bucket").
export function previousContents(versioning: BucketVersioning | string | null | undefined, bucket: string): string {
  if (versioning === "Unversioned") return "The previous contents are gone.";
  if (versioning === "Enabled") {
    const named = bucket.charAt(0).toUpperCase() + bucket.slice(1);
    return `${named} keeps versions, so the previous contents stay as an older version.`;
  }
  return `The previous contents are gone unless ${bucket} has versioning switched on.`;
}

// The one versioning state of several buckets, or null when they differ or one is not known.
export function sharedVersioning(states: readonly (BucketVersioning | null | undefined)[]): BucketVersioning | null {
  const first = states[0] ?? null;
  return first !== null && states.every((s) => s === first) ? first : null;
}
