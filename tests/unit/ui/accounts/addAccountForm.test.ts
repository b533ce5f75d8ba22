import { describe, expect, test } from "vitest";
import {
  EMPTY_FIELDS,
  addRolesLabel,
  buildAddRequest,
  canSubmit,
  pollDelayMs,
  profileOptionLabel,
  rolesToAdd,
  sourceAccountOptionLabel,
  ssoRoleKey,
  ssoRoleLabel,
  ssoRoleRequest,
  tabAfterKey,
  wipeSecrets,
  type AddAccountFields,
} from "../../../../ui/src/accounts/addAccountForm";

const fields = (over: Partial<AddAccountFields>): AddAccountFields => ({ ...EMPTY_FIELDS, ...over });

describe("add-account requests", () => {
  test.each([
    [
      "profile: display name defaults to the profile, empty region is null, no endpoint",
      "Profile" as const,
      fields({ profileName: " work ", region: "  " }),
      { source: "Profile", displayName: "work", profileName: "work", region: null, endpoint: null },
    ],
    [
      "profile with an endpoint keeps the path-style flag",
      "Profile" as const,
      fields({ profileName: "p", displayName: " Mine ", endpointUrl: " http://127.0.0.1:9000 ", forcePathStyle: false }),
      {
        source: "Profile",
        displayName: "Mine",
        profileName: "p",
        region: null,
        endpoint: { url: "http://127.0.0.1:9000", forcePathStyle: false },
      },
    ],
    [
      "access key: id trimmed, secret as typed, empty token null, region trimmed",
      "AccessKey" as const,
      fields({ accessKeyId: " AKIA1 ", secretAccessKey: "s3cr3t ", region: " us-east-1 " }),
      {
        source: "AccessKey",
        displayName: "Access key",
        credentials: { accessKeyId: "AKIA1", secretAccessKey: "s3cr3t ", sessionToken: null },
        region: "us-east-1",
        endpoint: null,
      },
    ],
    [
      "access key with a session token keeps it exactly",
      "AccessKey" as const,
      fields({ accessKeyId: "A", secretAccessKey: "S", sessionToken: " tok", region: "r" }),
      {
        source: "AccessKey",
        displayName: "Access key",
        credentials: { accessKeyId: "A", secretAccessKey: "S", sessionToken: " tok" },
        region: "r",
        endpoint: null,
      },
    ],
    [
      "assume role: name defaults to the ARN, optional texts null, duration always null",
      "AssumeRole" as const,
      fields({ sourceAccountContextId: "acc-1", roleArn: " arn:aws:iam::1:role/R ", externalId: "", mfaSerial: " m " }),
      {
        source: "AssumeRole",
        displayName: "arn:aws:iam::1:role/R",
        sourceAccountContextId: "acc-1",
        roleArn: "arn:aws:iam::1:role/R",
        externalId: null,
        roleSessionName: null,
        durationSeconds: null,
        mfaSerial: "m",
        region: null,
      },
    ],
    [
      "environment carries no endpoint even when one was typed on another tab",
      "Environment" as const,
      fields({ endpointUrl: "https://x", region: "eu-west-1" }),
      { source: "Environment", displayName: "Environment", region: "eu-west-1" },
    ],
  ])("%s", (_name, tab, f, expected) => {
    const request = buildAddRequest(tab, f);
    expect(request).toEqual(expected);
    // The field order is part of the request's shape.
    expect(Object.keys(request)).toEqual(Object.keys(expected));
  });

  test("Identity Center: one request per role, with the dialog's region and the default name", () => {
    const role = { accountId: "111122223333", accountName: null, roleName: "Admin" };
    expect(ssoRoleRequest(role, " https://x/start ", " eu-west-1 ", { displayName: "", region: "us-east-2" })).toEqual({
      source: "Sso",
      displayName: "111122223333 · Admin",
      startUrl: "https://x/start",
      ssoRegion: "eu-west-1",
      accountId: "111122223333",
      roleName: "Admin",
      region: "us-east-2",
    });
    expect(ssoRoleRequest({ ...role, accountName: "Prod" }, "u", "r", { displayName: "", region: "" })).toMatchObject({
      displayName: "Prod · Admin",
      region: null,
    });
  });

  test("wiping removes exactly the three secrets", () => {
    const f = fields({ accessKeyId: "A", secretAccessKey: "S", sessionToken: "T", externalId: "E", region: "r" });
    expect(wipeSecrets(f)).toEqual({ ...f, secretAccessKey: "", sessionToken: "", externalId: "" });
  });
});

describe("when Add account is enabled", () => {
  test.each([
    ["profile without a choice", "Profile" as const, fields({}), false, false],
    ["profile chosen", "Profile" as const, fields({ profileName: "p" }), false, true],
    ["profile chosen while adding", "Profile" as const, fields({ profileName: "p" }), true, false],
    ["access key complete", "AccessKey" as const, fields({ accessKeyId: "A", secretAccessKey: "S", region: "r" }), false, true],
    ["access key id only spaces", "AccessKey" as const, fields({ accessKeyId: "  ", secretAccessKey: "S", region: "r" }), false, false],
    ["access key secret of one space counts", "AccessKey" as const, fields({ accessKeyId: "A", secretAccessKey: " ", region: "r" }), false, true],
    ["access key without region", "AccessKey" as const, fields({ accessKeyId: "A", secretAccessKey: "S", region: " " }), false, false],
    ["assume role without source", "AssumeRole" as const, fields({ roleArn: "arn" }), false, false],
    ["assume role complete", "AssumeRole" as const, fields({ roleArn: "arn", sourceAccountContextId: "a" }), false, true],
    ["environment", "Environment" as const, fields({}), false, true],
    ["identity center has its own buttons", "Sso" as const, fields({}), false, false],
  ])("%s", (_name, tab, f, adding, expected) => {
    expect(canSubmit(tab, f, adding)).toBe(expected);
  });
});

describe("labels and keys", () => {
  test.each([
    [{ name: "dev", kind: "Static" as const, region: null, requiresMfa: false }, "dev (access keys)"],
    [{ name: "ops", kind: "AssumeRole" as const, region: "eu-west-1", requiresMfa: true }, "ops (assumes a role, eu-west-1, MFA)"],
    [{ name: "sso", kind: "Sso" as const, region: null, requiresMfa: false }, "sso (Identity Center)"],
    [{ name: "cp", kind: "CredentialProcess" as const, region: "us-east-1", requiresMfa: false }, "cp (credential process, us-east-1)"],
    [{ name: "x", kind: "Other" as const, region: null, requiresMfa: false }, "x (other)"],
  ])("profile option %#", (profile, label) => {
    expect(profileOptionLabel(profile)).toBe(label);
  });

  test("source account option shows the account id only once confirmed", () => {
    expect(sourceAccountOptionLabel({ displayName: "Main", accountId: "123456789012" })).toBe("Main (123456789012)");
    expect(sourceAccountOptionLabel({ displayName: "Main", accountId: null })).toBe("Main");
  });

  test.each([
    ["Profile", "ArrowRight", "AccessKey"],
    ["Environment", "ArrowRight", "Profile"],
    ["Environment", "ArrowDown", "Profile"],
    ["Profile", "ArrowLeft", "Environment"],
    ["AccessKey", "ArrowUp", "Profile"],
    ["Sso", "Home", "Profile"],
    ["AccessKey", "End", "Environment"],
    ["AccessKey", "Enter", null],
  ] as const)("tab key: %s + %s", (current, key, expected) => {
    expect(tabAfterKey(current, key)).toBe(expected);
  });

  test.each([
    [0, 1000],
    [-3, 1000],
    [1, 1000],
    [5, 5000],
    [Number.NaN, 1000],
  ])("poll interval %s s waits %s ms", (secs, ms) => {
    expect(pollDelayMs(secs)).toBe(ms);
  });

  test("roles: keys differ by account, labels, the add button and what is left to add", () => {
    const a = { accountId: "111", accountName: "Prod", roleName: "Admin" };
    const b = { accountId: "222", accountName: null, roleName: "Admin" };
    expect(ssoRoleKey(a)).not.toBe(ssoRoleKey(b));
    expect(ssoRoleLabel(a, false)).toBe("Prod · 111 · Admin");
    expect(ssoRoleLabel(b, true)).toBe("222 · 222 · Admin · added");
    expect(addRolesLabel(1)).toBe("Add 1 account");
    expect(addRolesLabel(3)).toBe("Add 3 accounts");
    expect(addRolesLabel(0)).toBe("Add 0 accounts");
    expect(rolesToAdd([a, b], new Set([ssoRoleKey(b), ssoRoleKey(a)]), new Set([ssoRoleKey(a)]))).toEqual([b]);
  });
});
