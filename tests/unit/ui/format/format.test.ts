import { describe, expect, test } from "vitest";
import {
  displayText,
  escapeHidden,
  escapeHiddenKeepingLines,
  hasHiddenCharacters,
} from "../../../../ui/src/format/displayText";
import {
  countOf,
  formatBytes,
  formatDuration,
  formatExpiry,
  formatProgress,
  formatRate,
  isExpired,
  percentOf,
} from "../../../../ui/src/format/numbers";
import {
  mergeRows,
  nameUnderPrefix,
  parentPrefix,
  prefixSegments,
  rowsFromDeletedPage,
  rowsFromPage,
  type ListingRow,
} from "../../../../ui/src/format/keys";
import { accountLabel, accountLabelById } from "../../../../ui/src/format/accounts";

describe("text safety", () => {
  test.each([
    ["a right-to-left override", "a\u202Eb", "a\\u202Eb", "a\\u202Eb"],
    ["a tab", "a\tb", "a\\u0009b", "a\tb"],
    ["a line feed", "a\nb", "a\\u000Ab", "a\nb"],
    ["a carriage return", "a\rb", "a\\u000Db", "a\\u000Db"],
    ["a zero-width space and a BOM", "\u200Bx\uFEFF", "\\u200Bx\\uFEFF", "\\u200Bx\\uFEFF"],
    ["a soft hyphen and an isolate", "a\u00ADb\u2066", "a\\u00ADb\\u2066", "a\\u00ADb\\u2066"],
    ["C1 controls", "\u0085\u009F", "\\u0085\\u009F", "\\u0085\\u009F"],
    ["plain text with an emoji", "photo 😀.jpg", "photo 😀.jpg", "photo 😀.jpg"],
  ])("%s", (_name, input, escaped, keptLines) => {
    expect(escapeHidden(input)).toBe(escaped);
    expect(escapeHiddenKeepingLines(input)).toBe(keptLines);
    expect(hasHiddenCharacters(input)).toBe(escaped !== input);
  });

  test("middle truncation keeps the head and tail at exactly the maximum", () => {
    const s300 = "x".repeat(300);
    expect(displayText(s300)).toBe(s300);
    const s301 = "a".repeat(150) + "M" + "b".repeat(150);
    const out = displayText(s301);
    expect(out).toHaveLength(300);
    expect(out).toBe("a".repeat(150) + "…" + "b".repeat(149));
    expect(displayText("abcdefghij", 5)).toBe("ab…ij");
    expect(displayText("abcdefghij", 4)).toBe("ab…j");
  });

  test("escapes count toward the length", () => {
    // Three hidden characters escape to 18 code units, so 16 cuts into the escapes.
    const out = displayText("\u202E".repeat(3), 16);
    expect(out).toHaveLength(16);
    expect(out).toBe("\\u202E\\u" + "…" + "E\\u202E");
  });
});

describe("numbers and times", () => {
  test.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 kB"],
    [1500, "1.5 kB"],
    [15000, "15 kB"],
    [9960, "10.0 kB"],
    [999999, "1000 kB"],
    [2_000_000, "2.0 MB"],
    [1e18, "1000 PB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [null, "—"],
  ])("formatBytes(%s) = %s", (input, expected) => {
    expect(formatBytes(input as number)).toBe(expected);
  });

  test.each([
    [0, "1s"],
    [0.2, "1s"],
    [59.4, "59s"],
    [59.6, "1m 0s"],
    [3600, "1h 0m"],
    [3725, "1h 2m"],
    [90000, "1d 1h"],
    [-1, "—"],
    [null, "—"],
  ])("formatDuration(%s) = %s", (input, expected) => {
    expect(formatDuration(input as number)).toBe(expected);
  });

  const now = 1_700_000_000_000;
  test.each([
    [null, ""],
    [now, "expired"],
    [now - 1, "expired"],
    [now + 59_000, "expires in <1 min"],
    [now + 59 * 60_000 + 30_000, "expires in 59 min"],
    [now + 60 * 60_000, "expires in 1 h"],
    [now + 25 * 3_600_000, "expires in 1 d"],
  ])("formatExpiry(%s)", (expiry, expected) => {
    expect(formatExpiry(expiry, now)).toBe(expected);
  });

  test("isExpired, formatRate, formatProgress, percentOf, countOf", () => {
    expect(isExpired(now, now)).toBe(true);
    expect(isExpired(null, now)).toBe(false);
    expect(isExpired(now + 1, now)).toBe(false);
    expect(formatRate(0)).toBe("—");
    expect(formatRate(1500)).toBe("1.5 kB/s");
    expect(formatProgress(1500, null)).toBe("1.5 kB");
    expect(formatProgress(1500, 3_000_000)).toBe("1.5 kB of 3.0 MB");
    expect(percentOf(null)).toBeUndefined();
    expect(percentOf(1.7)).toBe(100);
    expect(percentOf(-0.1)).toBe(0);
    expect(percentOf(0.425)).toBe(43);
    expect(countOf(1, "object")).toBe("1 object");
    expect(countOf(0, "object")).toBe("0 objects");
    expect(countOf(2)).toBe("2 items");
    expect(countOf(1234, "object")).toBe(`${(1234).toLocaleString()} objects`);
  });
});

describe("keys and prefixes", () => {
  test.each([
    ["reports/2026/", "reports/", "2026"],
    ["reports/a.txt", "reports/", "a.txt"],
    ["other/a.txt", "reports/", "other/a.txt"],
    ["reports/", "reports/", ""],
  ])("nameUnderPrefix(%s, %s)", (key, prefix, expected) => {
    expect(nameUnderPrefix(key, prefix)).toBe(expected);
  });

  test.each([
    ["", null],
    ["a", ""],
    ["a/", ""],
    ["a/b/c/", "a/b/"],
    ["a/b/c", "a/b/"],
  ])("parentPrefix(%s)", (prefix, expected) => {
    expect(parentPrefix(prefix)).toBe(expected);
  });

  test("prefixSegments drops empty names but keeps their slashes", () => {
    expect(prefixSegments("a//b/")).toEqual([
      { name: "a", prefix: "a/" },
      { name: "b", prefix: "a//b/" },
    ]);
    expect(prefixSegments("x/y")).toEqual([
      { name: "x", prefix: "x/" },
      { name: "y", prefix: "x/y" },
    ]);
    expect(prefixSegments("")).toEqual([]);
  });

  test("rowsFromPage lists prefixes first and skips the folder's own marker", () => {
    const rows = rowsFromPage(
      {
        prefixes: ["photos/2024/", "photos//"],
        objects: [
          { key: "photos/", size: 0, lastModified: null, storageClass: null },
          { key: "photos/a.jpg", size: 5, lastModified: 7, storageClass: "STANDARD" },
        ],
      },
      "photos/",
    );
    expect(rows.map((r) => [r.kind, r.name])).toEqual([
      ["prefix", "2024"],
      ["prefix", ""],
      ["object", "a.jpg"],
    ]);
    expect(rows[2]).toMatchObject({ size: 5, lastModified: 7, storageClass: "STANDARD" });
  });

  test("rowsFromDeletedPage marks rows unselectable", () => {
    const rows = rowsFromDeletedPage({ deleted: [{ key: "p/x", deletedAt: 9 }, { key: "p/", deletedAt: 1 }] }, "p/");
    expect(rows).toEqual([
      { kind: "deleted", key: "p/x", name: "x", size: null, lastModified: 9, storageClass: null, selectable: false },
    ]);
  });

  test("mergeRows keeps the first row for a key", () => {
    const row = (key: string, size: number): ListingRow => ({ kind: "object", key, name: key, size, lastModified: null, storageClass: null });
    const before = [row("a", 1)];
    expect(mergeRows(before, [])).toBe(before);
    expect(mergeRows(before, [row("a", 2), row("b", 3), row("b", 4)]).map((r) => [r.key, r.size])).toEqual([
      ["a", 1],
      ["b", 3],
    ]);
  });
});

describe("account labels", () => {
  const base = { accountContextId: "c1", displayName: "Work", accountId: "123456789012", region: "eu-west-1" };
  test("name, account and region, each made safe", () => {
    expect(accountLabel(base)).toBe("Work (123456789012) · eu-west-1");
    expect(accountLabel({ ...base, accountId: null, region: null })).toBe(
      "Work (account ID not confirmed) · no default region",
    );
    expect(accountLabel({ ...base, displayName: "a\u202Eb" })).toBe("a\\u202Eb (123456789012) · eu-west-1");
    expect(accountLabel({ ...base, displayName: "n".repeat(100) }).startsWith("n".repeat(30) + "…")).toBe(true);
  });
  test("by id", () => {
    expect(accountLabelById([base], "c1")).toBe("Work (123456789012) · eu-west-1");
    expect(accountLabelById([base], "c2")).toBeNull();
    expect(accountLabelById([base], null)).toBeNull();
  });
});
