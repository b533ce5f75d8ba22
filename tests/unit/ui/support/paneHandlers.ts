// A page with one connected account whose bucket "photos" holds a small tree, and a helper
// that opens that bucket in the pane.
import { vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { renderPage } from "./renderPage";
import { firstRunHandlers, type FakeBackend, type Handler, type SentCall } from "./fakeBackend";

export const account = {
  accountContextId: "acc",
  displayName: "Work",
  source: "AccessKey",
  status: "Connected",
  accountId: null,
  principalArn: null,
  region: "us-east-1",
  endpoint: null,
  credentialsExpireAt: null,
  lastConnectedAt: 1,
  plaintextOnDisk: false,
  sessionOnly: false,
  locations: [],
};

// A bucket with folders a/ and a/b/ and a few objects in each place.
export const TREE: Record<string, { prefixes: string[]; keys: string[] }> = {
  "": { prefixes: ["a/"], keys: ["top.txt"] },
  "a/": { prefixes: ["a/b/"], keys: ["a/one.png", "a/two.csv"] },
  "a/b/": { prefixes: [], keys: ["a/b/deep.zip"] },
};

export function handlers(extra: Record<string, Handler> = {}): Record<string, Handler> {
  let next = 0;
  return {
    ...firstRunHandlers(),
    accounts_list: () => [account],
    buckets_list: () => [
      { name: "photos", region: "eu-west-1", createdAt: null },
      { name: "logs", region: null, createdAt: null },
    ],
    buckets_get_versioning: () => "Enabled",
    objects_list_cancel: () => null,
    objects_list: (req: unknown, call: SentCall, backend: FakeBackend) => {
      const r = req as { prefix: string; accountContextId: string };
      const listingId = `L${++next}`;
      const place = TREE[r.prefix] ?? { prefixes: [], keys: [] };
      setTimeout(() => {
        const addressed = { listingId, accountContextId: r.accountContextId };
        backend.message(call.channel!, 0, {
          event: "Page",
          ...addressed,
          seq: 0,
          prefixes: place.prefixes,
          objects: place.keys.map((key) => ({ key, size: 1500, lastModified: 0, etag: null, storageClass: "STANDARD" })),
        });
        backend.message(call.channel!, 1, { event: "Done", ...addressed, totalObjects: place.keys.length, totalPrefixes: place.prefixes.length });
      }, 0);
      return { listingId };
    },
    ...extra,
  };
}

// jsdom lays nothing out: give the grid a height so the virtualiser draws rows (call in a
// beforeEach).
export function gridHeight() {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.getAttribute("role") === "grid" ? 400 : 0;
  });
}

export async function openBucket(extra: Record<string, Handler> = {}) {
  const page = renderPage(handlers(extra));
  fireEvent.click(await screen.findByRole("button", { name: /Work/ }));
  fireEvent.click(await screen.findByRole("button", { name: /photos/ }));
  const grid = await screen.findByRole("grid", { name: "Objects" });
  await within(grid).findByText("top.txt");
  return { ...page, grid };
}

