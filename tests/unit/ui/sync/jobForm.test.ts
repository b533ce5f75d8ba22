import { describe, expect, test } from "vitest";
import {
  BUCKET_REQUIRED,
  FOLDER_REQUIRED,
  INTERVAL_ERROR,
  NO_ACCOUNT,
  createRequest,
  initialValues,
  localErrors,
  normalisePrefix,
  parseInterval,
  repoints,
  sortRefusal,
  updateRequest,
  type FormValues,
} from "../../../../ui/src/sync/jobForm";
import { job } from "./fixtures";

const filled = (over: Partial<FormValues> = {}): FormValues => ({
  ...initialValues(null),
  bucket: "photos",
  folder: { grantId: "grant-1", path: "/home/me/Photos" },
  ...over,
});

describe("sync job form", () => {
  test.each([
    ["0", null],
    ["1441", null],
    ["1.5", null],
    ["five", null],
    ["", null],
    ["-3", null],
    ["1e3", null],
    ["99999999999999999999", null],
    [" 7 ", 7],
    ["1", 1],
    ["1440", 1440],
  ])("the interval text “%s” gives %s minutes", (text, minutes) => {
    expect(parseInterval(text)).toBe(minutes);
    const errors = localErrors(filled({ interval: text }), null, "acc-1");
    expect(errors.intervalSecs).toBe(minutes === null ? INTERVAL_ERROR : undefined);
  });

  test("1440 minutes are sent as 86400 seconds", () => {
    expect(createRequest(filled({ interval: "1440" }), "acc-1").intervalSecs).toBe(86400);
  });

  test.each([
    ["", ""],
    ["/", ""],
    ["//reports/2026", "reports/2026/"],
    ["reports", "reports/"],
    ["reports/", "reports/"],
  ])("the prefix “%s” is sent as “%s”", (typed, sent) => {
    expect(normalisePrefix(typed)).toBe(sent);
    expect(createRequest(filled({ prefix: typed }), "acc-1").prefix).toBe(sent);
  });

  test.each([
    ["an empty bucket", filled({ bucket: "  " }), "acc-1", { bucket: BUCKET_REQUIRED }],
    ["no folder", filled({ folder: null }), "acc-1", { folder: FOLDER_REQUIRED }],
    ["no account, with a bucket typed", filled(), null, { bucket: NO_ACCOUNT }],
    ["everything filled", filled(), "acc-1", {}],
  ] as const)("creating with %s", (_name, values, account, errors) => {
    expect(localErrors(values, null, account)).toEqual(errors);
  });

  test("an edit needs no picked folder and no account", () => {
    expect(localErrors(initialValues(job(1)), job(1), null)).toEqual({});
  });

  const j = job(1, { prefix: "docs/", intervalSecs: 600, direction: "Upload", enabled: true });
  test.each([
    ["nothing changed", {}, { jobId: "sync-1" }, false],
    ["the interval", { interval: "15" }, { jobId: "sync-1", intervalSecs: 900 }, false],
    ["the bucket, with spaces around", { bucket: " other " }, { jobId: "sync-1", bucket: "other" }, true],
    ["the prefix to the same after normalising", { prefix: "/docs" }, { jobId: "sync-1" }, false],
    ["the prefix", { prefix: "docs/2026" }, { jobId: "sync-1", prefix: "docs/2026/" }, true],
    ["a picked folder", { folder: { grantId: "g-9", path: "/x" } }, { jobId: "sync-1", folder: "g-9" }, true],
    ["direction and timer", { direction: "TwoWay", enabled: false }, { jobId: "sync-1", direction: "TwoWay", enabled: false }, false],
  ] as const)("an edit of %s sends only what differs", (_name, change, request, repointed) => {
    const values = { ...initialValues(j), ...change };
    expect(updateRequest(values, j)).toEqual(request);
    expect(repoints(values, j)).toBe(repointed);
  });

  test.each([
    [{ kind: "InvalidInput", field: "intervalSecs", message: "m1" }, { field: "intervalSecs", message: "m1" }],
    [{ kind: "InvalidInput", field: "folder", message: "m2" }, { field: "folder", message: "m2" }],
    [{ kind: "InvalidInput", field: "jobs", message: "You can have at most 50 sync jobs. Remove one first." }, null],
    [
      { kind: "PathRejected", key: "/home/me", reason: "ReservedLocation", message: "That folder holds Quorvane's own data. Choose a different folder." },
      { field: "folder", message: "That folder holds Quorvane's own data. Choose a different folder." },
    ],
    [
      { kind: "InvalidInput", field: "prefix", message: "Another sync job already covers that location in the bucket. Choose a different prefix, or edit that job instead." },
      { field: "prefix", message: "Another sync job already covers that location in the bucket. Choose a different prefix, or edit that job instead." },
    ],
    [{ kind: "UnknownAccountContext", message: "gone" }, null],
  ] as const)("the refusal %o goes to %o", (error, placed) => {
    expect(sortRefusal(error)).toEqual(placed);
  });
});
