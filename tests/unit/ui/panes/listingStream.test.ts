import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { decodingHandler } from "../../../../ui/src/ipc/commands";
import type { Decoder } from "../../../../ui/src/ipc/decode";
import type { CoreError } from "../../../../ui/src/ipc/errors";
import { deletedListingEvent, objectListingEvent } from "../../../../ui/src/ipc/listing";
import {
  DELETED_LISTING,
  OBJECT_LISTING,
  startListingRun,
  type ListingRequest,
} from "../../../../ui/src/panes/listingStream";
import { IDLE_LISTING, listingReducer, type ListingState } from "../../../../ui/src/panes/paneState";

const target = { accountContextId: "acc", bucket: "b", prefix: "p/" };

function page(seq: number, prefixes: string[], keys: string[], listingId = "L1", accountContextId = "acc") {
  return {
    event: "Page",
    listingId,
    accountContextId,
    seq,
    prefixes,
    objects: keys.map((key) => ({ key, size: 1, lastModified: null, etag: null, storageClass: null })),
  };
}
const done = { event: "Done", listingId: "L1", accountContextId: "acc", totalObjects: 0, totalPrefixes: 0 };

// The listing command as the page's command wrappers make it: channel messages are decoded
// before the run sees them, and those that do not decode are dropped.
function harness<E>(decoder: Decoder<E> = objectListingEvent as unknown as Decoder<E>) {
  let state: ListingState = IDLE_LISTING;
  const dispatched: string[] = [];
  let onMessage: (m: unknown) => void = () => undefined;
  let answer!: { resolve: (v: { listingId: string }) => void; reject: (e: unknown) => void };
  const requests: ListingRequest[] = [];
  const cancels: string[] = [];
  const deps = {
    list: (request: ListingRequest, handler: (m: E) => void) => {
      requests.push(request);
      onMessage = decodingHandler("objects_list", decoder, handler);
      return new Promise<{ listingId: string }>((resolve, reject) => (answer = { resolve, reject }));
    },
    cancel: async ({ listingId }: { listingId: string }) => {
      cancels.push(listingId);
      throw { kind: "Internal" };
    },
    dispatch: (a: Parameters<typeof listingReducer>[1]) => {
      dispatched.push(a.type);
      state = listingReducer(state, a);
    },
  };
  return {
    deps,
    requests,
    cancels,
    dispatched,
    send: (m: unknown) => onMessage(m),
    answer: () => answer,
    get state() {
      return state;
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("listing runs", () => {
  test("pages within 80 ms make one append; Done flushes at once", async () => {
    const h = harness();
    startListingRun(OBJECT_LISTING, target, h.deps);
    expect(h.requests).toEqual([{ ...target, delimiter: "/", pageSize: 1000 }]);
    expect(h.state.status).toBe("loading");
    h.answer().resolve({ listingId: "L1" });
    await vi.advanceTimersByTimeAsync(0);
    h.send(page(0, ["p/a/"], ["p/", "p/x"]));
    await vi.advanceTimersByTimeAsync(30);
    h.send(page(1, ["p/a/"], ["p/y"]));
    expect(h.state.rows).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(50);
    // The folder's own marker object is not a row; a prefix on two pages stays twice.
    expect(h.state.rows.map((r) => r.key)).toEqual(["p/a/", "p/x", "p/a/", "p/y"]);
    expect(h.state).toMatchObject({ status: "streaming", pages: 2 });
    expect(h.dispatched).toEqual(["start", "append"]);
    h.send(page(2, [], ["p/z"]));
    h.send(done);
    expect(h.state).toMatchObject({ status: "complete", pages: 3 });
    expect(h.dispatched).toEqual(["start", "append", "append"]);
    h.send(page(3, [], ["p/late"]));
    await vi.advanceTimersByTimeAsync(100);
    expect(h.state.rows).toHaveLength(5);
  });

  test("messages of another account, another listing id or that do not decode are dropped", async () => {
    const h = harness();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    startListingRun(OBJECT_LISTING, target, h.deps);
    h.send(page(0, [], ["p/early"]));
    h.answer().resolve({ listingId: "L1" });
    await vi.advanceTimersByTimeAsync(0);
    h.send(page(1, [], ["p/other"], "L2"));
    h.send(page(1, [], ["p/other"], "L1", "acc2"));
    h.send({ event: "Page", listingId: "L1" });
    h.send(done);
    expect(h.state.rows.map((r) => r.key)).toEqual(["p/early"]);
    expect(h.state.status).toBe("complete");
  });

  test.each<[string, CoreError, string]>([
    ["error", { kind: "AccessDenied" }, "error"],
    ["cancelled", { kind: "Cancelled", message: "The listing was cancelled." }, "cancelled"],
  ])("Failed as %s keeps the rows received", async (_label, error, status) => {
    const h = harness();
    startListingRun(OBJECT_LISTING, target, h.deps);
    h.send(page(0, [], ["p/x"]));
    h.send({ event: "Failed", listingId: "L1", accountContextId: "acc", error });
    expect(h.state.status).toBe(status);
    expect(h.state.error).toEqual(status === "error" ? error : null);
    expect(h.state.rows).toHaveLength(1);
  });

  test("a refused command sets the error", async () => {
    const h = harness();
    startListingRun(OBJECT_LISTING, target, h.deps);
    h.answer().reject({ kind: "NoSuchBucket" });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state).toMatchObject({ status: "error", error: { kind: "NoSuchBucket" } });
  });

  test("a run ended before its id arrives cancels the listing when it does", async () => {
    const h = harness();
    const run = startListingRun(OBJECT_LISTING, target, h.deps);
    h.send(page(0, [], ["p/x"]));
    run.end();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.state.rows).toHaveLength(0);
    expect(h.cancels).toEqual([]);
    h.answer().resolve({ listingId: "L1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.cancels).toEqual(["L1"]);
  });

  test("a run ended after its id arrives cancels at once and ignores the cancel's failure", async () => {
    const h = harness();
    const run = startListingRun(OBJECT_LISTING, target, h.deps);
    h.answer().resolve({ listingId: "L1" });
    await vi.advanceTimersByTimeAsync(0);
    run.end();
    run.end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.cancels).toEqual(["L1"]);
    h.send(done);
    expect(h.state.status).toBe("loading");
  });

  test("a deleted listing gives deleted rows", async () => {
    const h = harness(deletedListingEvent);
    startListingRun(DELETED_LISTING, target, h.deps);
    h.send({
      event: "Page",
      listingId: "L1",
      accountContextId: "acc",
      seq: 0,
      prefixes: ["p/f/"],
      deleted: [{ key: "p/gone", versionId: "v", deletedAt: 5 }],
    });
    h.send({ event: "Done", listingId: "L1", accountContextId: "acc", totalDeleted: 1, truncated: false });
    expect(h.state.rows).toEqual([
      { kind: "deleted", key: "p/gone", name: "gone", size: null, lastModified: 5, storageClass: null, selectable: false },
    ]);
  });
});
