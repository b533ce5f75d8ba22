import { describe, expect, test } from "vitest";
import { onBucketLeft, onBucketTyped, planSubmit, removalList } from "../../../../ui/src/accounts/locationsForm";
import type { AccountLocation } from "../../../../ui/src/ipc/types";

const PREFIX_CLASH = "That path already names a prefix. Clear the prefix field, or paste the bucket name on its own.";
const DUPLICATE = "That bucket and prefix are already in this account's locations.";

const loc = (id: string, bucket: string, prefix = "", region: string | null = null): AccountLocation => ({
  locationId: id,
  bucket,
  prefix,
  region,
});
const texts = (bucket: string, prefix = "", region = "") => ({ bucket, prefix, region });

describe("splitting the bucket field", () => {
  test.each([
    ["an s3 URI in an empty form", texts(""), "s3://b/x/y", texts("b", "x/y/"), {}],
    ["an S3 ARN with a key path", texts(""), "arn:aws:s3:::logs-bucket/2026/jan", texts("logs-bucket", "2026/jan/"), {}],
    ["a URI naming only the bucket keeps the prefix field", texts("", "keep/"), "s3://b", texts("b", "keep/"), {}],
    ["a URI with a prefix while the prefix field is filled", texts("", "p/"), "s3://b/x", texts("s3://b/x", "p/"), { bucket: PREFIX_CLASH }],
  ])("typing %s", (_name, before, typed, after, errors) => {
    const result = onBucketTyped(before, typed);
    expect(result.texts).toEqual(after);
    expect(result.errors).toEqual(errors);
  });

  test("plain text stays as typed while typing, leaving errors alone", () => {
    expect(onBucketTyped(texts("b"), "b/x")).toEqual({ texts: texts("b/x") });
  });

  test.each([
    ["b/x into an empty prefix", texts("b/x"), texts("b", "x/"), {}],
    ["b/x with the prefix filled", texts("b/x", "y"), texts("b/x", "y"), { bucket: PREFIX_CLASH }],
    ["a bucket alone", texts("b"), texts("b"), undefined],
  ])("leaving %s", (_name, before, after, errors) => {
    const result = onBucketLeft(before);
    expect(result.texts).toEqual(after);
    expect(result.errors).toEqual(errors);
  });
});

describe("submitting the form", () => {
  const saved = [loc("l1", "alpha", "x/"), loc("l2", "beta", "", "eu-west-1")];

  test("adding sends the whole list with the new entry last", () => {
    expect(planSubmit(texts(" gamma ", "/reports", " "), saved, null, true)).toEqual({
      kind: "save",
      list: [
        { locationId: "l1", bucket: "alpha", prefix: "x/", region: null },
        { locationId: "l2", bucket: "beta", prefix: "", region: "eu-west-1" },
        { locationId: null, bucket: "gamma", prefix: "reports/", region: null },
      ],
      rowIndex: 2,
      doneText: "Location added.",
    });
  });

  test("editing replaces the entry under its own id at its own row", () => {
    expect(planSubmit(texts("beta", "in/", "us-east-2"), saved, "l2", true)).toEqual({
      kind: "save",
      list: [
        { locationId: "l1", bucket: "alpha", prefix: "x/", region: null },
        { locationId: "l2", bucket: "beta", prefix: "in/", region: "us-east-2" },
      ],
      rowIndex: 1,
      doneText: "Location saved.",
    });
  });

  test.each([
    ["a duplicate typed without the slash", texts("alpha", "x"), null, { bucket: DUPLICATE }],
    ["a duplicate pasted as a URI", texts("s3://alpha/x/"), null, { bucket: DUPLICATE }],
    ["a path naming a prefix with the prefix filled", texts("alpha/y", "z"), null, { bucket: PREFIX_CLASH }],
    ["an empty bucket", texts("  "), null, { bucket: "Enter the name of a bucket." }],
    ["a bad region", texts("gamma", "", "EU_West"), null, { region: "That is not a valid AWS region name." }],
    ["upper case under AWS naming", texts("Gamma"), null, { bucket: "An S3 bucket name may only contain lowercase letters, digits, '.' and '-'." }],
  ])("%s is refused", (_name, t, editing, errors) => {
    expect(planSubmit(t, saved, editing, true)).toEqual({ kind: "fieldErrors", errors });
  });

  test("editing a location to itself is not a duplicate", () => {
    expect(planSubmit(texts("alpha", "x/"), saved, "l1", true).kind).toBe("save");
  });

  test("a custom endpoint accepts names AWS would refuse", () => {
    expect(planSubmit(texts("My_Bucket"), saved, null, false).kind).toBe("save");
  });

  test("with 100 locations adding hits the limit before any field error; editing still works", () => {
    const hundred = Array.from({ length: 100 }, (_, i) => loc(`l${i}`, `bucket-${i}`));
    expect(planSubmit(texts(""), hundred, null, true)).toEqual({ kind: "limit" });
    expect(planSubmit(texts("bucket-5", "sub/"), hundred, "l5", true).kind).toBe("save");
  });

  test("removing sends the list without that location", () => {
    expect(removalList(saved, "l1")).toEqual([{ locationId: "l2", bucket: "beta", prefix: "", region: "eu-west-1" }]);
  });
});
