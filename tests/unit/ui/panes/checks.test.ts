import { describe, expect, test } from "vitest";
import {
  checkBucketName,
  checkLocationInput,
  isDuplicateLocation,
  isLocationAddress,
  isValidRegion,
  locationFieldOfError,
  locationLabel,
  locationTitle,
  normalisePrefix,
  parseLocationText,
  wholeBucketLocations,
} from "../../../../ui/src/panes/checks";
import type { AccountLocation } from "../../../../ui/src/ipc/types";

describe("pasted location addresses", () => {
  test.each([
    ["  S3://my-bucket/a/b  ", { bucket: "my-bucket", prefix: "a/b/" }],
    ["arn:aws:s3:::my-bucket/logs", { bucket: "my-bucket", prefix: "logs/" }],
    ["ARN:aws:s3:::my-bucket", { bucket: "my-bucket", prefix: "" }],
    ["s3://my-bucket", { bucket: "my-bucket", prefix: "" }],
    ["my-bucket/deep//x", { bucket: "my-bucket", prefix: "deep//x/" }],
    ["my-bucket", null],
    ["   ", null],
    ["arn:aws:iam::123:role/x", { bucket: "arn:aws:iam::123:role", prefix: "x/" }],
  ])("parseLocationText(%j)", (text, expected) => {
    expect(parseLocationText(text)).toEqual(expected);
  });

  test.each([
    [" s3://b", true],
    ["S3://b/x", true],
    ["arn:aws:s3:::b", true],
    ["arn:aws:iam::1:role/x", false],
    ["b/x", false],
  ])("isLocationAddress(%j) is %s", (text, expected) => {
    expect(isLocationAddress(text)).toBe(expected);
  });

  test.each([
    ["//a/b", "a/b/"],
    ["/", ""],
    ["", ""],
    ["a/", "a/"],
    ["a", "a/"],
  ])("normalisePrefix(%j) is %j", (text, expected) => {
    expect(normalisePrefix(text)).toBe(expected);
  });
});

describe("bucket names", () => {
  const ip = "An S3 bucket name must not look like an IP address.";
  test.each<[string, boolean, string | null]>([
    ["", true, "Enter the name of a bucket."],
    ["a".repeat(256), false, "A bucket name must be at most 255 characters."],
    ["a".repeat(255), false, null],
    ["my bucket", false, "A bucket name may only contain letters, digits, '.', '-' and '_'."],
    ["..", false, "That is not a valid bucket name."],
    [".", false, "That is not a valid bucket name."],
    ["a..b", true, "That is not a valid bucket name."],
    ["My_Bucket", false, null],
    ["My_Bucket", true, "An S3 bucket name may only contain lowercase letters, digits, '.' and '-'."],
    ["ab", true, "An S3 bucket name is 3 to 63 characters long."],
    ["a".repeat(64), true, "An S3 bucket name is 3 to 63 characters long."],
    ["-abc", true, "An S3 bucket name must start and end with a letter or a digit."],
    ["abc.", true, "An S3 bucket name must start and end with a letter or a digit."],
    ["a.-b", true, "An S3 bucket name must not contain '..', '.-' or '-.'."],
    ["a-.b", true, "An S3 bucket name must not contain '..', '.-' or '-.'."],
    ["192.168.1.1", true, ip],
    ["192.168.1.256", true, null],
    ["1.2.3", true, null],
    ["192.168.1.1", false, null],
    ["my-bucket.example", true, null],
  ])("checkBucketName(%j, aws %s)", (name, aws, expected) => {
    expect(checkBucketName(name, aws)).toBe(expected);
  });
});

describe("location input", () => {
  test.each([
    ["eu-west-1", true],
    ["-eu", false],
    ["eu-", false],
    ["EU-WEST-1", false],
    ["a".repeat(32), true],
    ["a".repeat(33), false],
  ])("isValidRegion(%j) is %s", (region, expected) => {
    expect(isValidRegion(region)).toBe(expected);
  });

  test.each([
    [{ bucket: " my-bucket ", prefix: "", region: "" }, {}],
    [{ bucket: "My_Bucket", prefix: "", region: "" }, { bucket: expect.stringContaining("lowercase") }],
    [{ bucket: "b-1", prefix: "a".repeat(1023), region: "" }, {}],
    [
      { bucket: "b-1", prefix: "a".repeat(1024), region: "" },
      { prefix: "A prefix must be at most 1024 bytes when UTF-8 encoded." },
    ],
    [
      { bucket: "b-1", prefix: "€".repeat(342), region: "" },
      { prefix: "A prefix must be at most 1024 bytes when UTF-8 encoded." },
    ],
    [{ bucket: "b-1", prefix: "a\u0007b", region: "" }, { prefix: "A prefix must not contain control characters." }],
    [{ bucket: "b-1", prefix: "a\u0085b", region: "" }, { prefix: "A prefix must not contain control characters." }],
    [{ bucket: "b-1", prefix: "", region: " EU-WEST-1 " }, { region: "That is not a valid AWS region name." }],
    [{ bucket: "b-1", prefix: "", region: " eu-west-1 " }, {}],
    [
      { bucket: "", prefix: "\u0001", region: "-x" },
      {
        bucket: "Enter the name of a bucket.",
        prefix: "A prefix must not contain control characters.",
        region: "That is not a valid AWS region name.",
      },
    ],
  ])("checkLocationInput(%j)", (input, expected) => {
    expect(checkLocationInput(input)).toEqual(expected);
  });

  test("custom endpoints skip the AWS naming rules", () => {
    expect(checkLocationInput({ bucket: "My_Bucket", prefix: "", region: "" }, false)).toEqual({});
  });
});

describe("saved locations", () => {
  const saved: AccountLocation[] = [
    { locationId: "l1", bucket: "b", prefix: "", region: null },
    { locationId: "l2", bucket: "b", prefix: "logs/", region: "eu-west-1" },
    { locationId: "l3", bucket: "c", prefix: "x/", region: null },
  ];

  test.each([
    [{ bucket: " b ", prefix: "/logs" }, null, true],
    [{ bucket: "b", prefix: "logs/" }, "l2", false],
    [{ bucket: "b", prefix: "" }, "l2", true],
    [{ bucket: "b", prefix: "other" }, null, false],
    [{ bucket: "c", prefix: "" }, null, false],
  ])("isDuplicateLocation(%j, editing %j) is %s", (input, editing, expected) => {
    expect(isDuplicateLocation(saved, input, editing)).toBe(expected);
  });

  test("whole-bucket locations are those with an empty prefix", () => {
    expect([...wholeBucketLocations(saved)]).toEqual(["b"]);
  });

  test.each([
    [{ kind: "InvalidInput", field: "locations[3].prefix" }, { index: 3, field: "prefix" }],
    [{ kind: "InvalidInput", field: "locations[0].bucket" }, { index: 0, field: "bucket" }],
    [{ kind: "InvalidInput", field: "locations.prefix" }, null],
    [{ kind: "InvalidInput", field: "locations[1].name" }, null],
    [{ kind: "InvalidInput" }, null],
    [{ kind: "Conflict", field: "locations[3].prefix" }, null],
  ] as const)("locationFieldOfError(%j)", (error, expected) => {
    expect(locationFieldOfError(error)).toEqual(expected);
  });

  test("labels cut the bucket and prefix and escape hidden characters", () => {
    expect(locationLabel({ bucket: "b", prefix: "" })).toBe("b");
    expect(locationLabel({ bucket: "b", prefix: "logs/2024/" })).toBe("b/logs/2024");
    expect(locationLabel({ bucket: "b\u202e", prefix: "" })).toBe("b\\u202E");
    const long = locationLabel({ bucket: "b", prefix: "p".repeat(100) + "/" });
    expect(long.length).toBe(2 + 48);
    expect(locationLabel({ bucket: "x".repeat(200), prefix: "" }).length).toBe(120);
    expect(locationTitle({ bucket: "b", prefix: "p".repeat(100) + "/" })).toBe("b/" + "p".repeat(100));
  });
});
