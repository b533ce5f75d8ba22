import { describe, expect, test } from "vitest";
import { ChannelReorder } from "../../../../ui/src/ipc/client";
import { isCoreError, normaliseError } from "../../../../ui/src/ipc/errors";
import { FakeBackend, Reject, fakeCommands, flush } from "../support/fakeBackend";
import { IpcClient } from "../../../../ui/src/ipc/client";

describe("normaliseError", () => {
  const mfa = { kind: "MfaRequired", accountContextId: "acc-1", mfaSerial: "arn:aws:iam::1:mfa/u", message: "Enter the code." };
  test.each([
    ["a CoreError passes unchanged, fields intact", mfa, mfa],
    ["plain text becomes Internal with that text", "command x not found", { kind: "Internal", message: "command x not found" }],
    ["an unknown kind", { kind: "Bogus", message: "m", extra: 1 }, { kind: "Internal", message: "Unexpected IPC failure." }],
    ["a kind in the wrong case", { kind: "internal", message: "m" }, { kind: "Internal", message: "Unexpected IPC failure." }],
    ["a numeric kind", { kind: 3, message: "m" }, { kind: "Internal", message: "Unexpected IPC failure." }],
    ["null", null, { kind: "Internal", message: "Unexpected IPC failure." }],
    ["a number", 42, { kind: "Internal", message: "Unexpected IPC failure." }],
    ["an array", ["AccessDenied"], { kind: "Internal", message: "Unexpected IPC failure." }],
  ])("%s", (_name, input, expected) => {
    expect(normaliseError(input)).toEqual(expected);
  });

  test("isCoreError accepts exactly the 22 kinds", () => {
    expect(isCoreError({ kind: "AccessDenied" })).toBe(true);
    expect(isCoreError({ kind: "BrowserUnavailable", message: "x" })).toBe(true);
    expect(isCoreError({ message: "no kind" })).toBe(false);
    expect(isCoreError("AccessDenied")).toBe(false);
  });
});

describe("argument records", () => {
  test("a command without a request sends an empty record; null is sent as request null", async () => {
    const { backend, client } = fakeCommands({ a: () => 1, b: () => 2, c: () => 3 });
    await client.callCommand("a");
    await client.callCommand("b", null);
    await client.callCommand("c", { accountContextId: "x" });
    expect(backend.sent.map((c) => c.args)).toEqual([{}, { request: null }, { request: { accountContextId: "x" } }]);
  });

  test("a streaming call puts its channel under onEvent, beside the request or alone", async () => {
    const { backend, client } = fakeCommands({ s: () => null });
    await client.callStreaming("s", () => {});
    await client.callStreaming("s", () => {}, { version: "1" });
    expect(backend.sent[0]!.args).toEqual({ onEvent: { $channel: 1 } });
    expect(backend.sent[1]!.args).toEqual({ request: { version: "1" }, onEvent: { $channel: 2 } });
  });

  test("every rejection reaches the caller as a page error record", async () => {
    const { commands } = fakeCommands({
      app_info: () => {
        throw new Reject({ kind: "NotImplemented", command: "app_info", message: "Not yet." });
      },
      settings_get: () => {
        throw new Reject("command settings_get not allowed");
      },
    });
    await expect(commands.appInfo()).rejects.toEqual({ kind: "NotImplemented", command: "app_info", message: "Not yet." });
    await expect(commands.settingsGet()).rejects.toEqual({ kind: "Internal", message: "command settings_get not allowed" });
  });

  test("an answer that does not decode becomes an Internal error", async () => {
    const { commands } = fakeCommands({ app_info: () => ({ appVersion: 3 }) });
    await expect(commands.appInfo()).rejects.toMatchObject({ kind: "Internal" });
  });

  test("a lost carrier fails the calls in flight and later calls", async () => {
    const backend = new FakeBackend();
    backend.autoAnswer = false;
    const client = new IpcClient(backend);
    const pending = client.callCommand("app_info");
    backend.lose("The connection to the backend was closed.");
    await expect(pending).rejects.toEqual({ kind: "Internal", message: "The connection to the backend was closed." });
    await expect(client.callCommand("app_info")).rejects.toMatchObject({ kind: "Internal" });
  });
});

describe("channel delivery", () => {
  function run(events: ([number, string] | ["end", number])[]) {
    const delivered: string[] = [];
    let finished = false;
    const ch = new ChannelReorder(
      (m) => delivered.push(m as string),
      () => (finished = true),
    );
    const trace: string[] = [];
    for (const e of events) {
      if (e[0] === "end") ch.end(e[1]);
      else ch.message(e[0], e[1]);
      trace.push(`${delivered.join("")}${finished ? "|" : ""}`);
    }
    return trace;
  }

  test.each([
    ["in order", [[0, "a"], [1, "b"], ["end", 2]], ["a", "ab", "ab|"]],
    ["1 and 2 before 0", [[1, "b"], [2, "c"], [0, "a"], ["end", 3]], ["", "", "abc", "abc|"]],
    ["end marker before the last message", [[0, "a"], [1, "b"], ["end", 3], [2, "c"]], ["a", "ab", "ab", "abc|"]],
    ["a repeated message is delivered once", [[0, "a"], [0, "a"], [1, "b"], [1, "b"], ["end", 2]], ["a", "a", "ab", "ab", "ab|"]],
    ["nothing after the end", [[0, "a"], ["end", 1], [1, "z"]], ["a", "a|", "a|"]],
    ["an empty channel", [["end", 0]], ["|"]],
  ] as const)("%s", (_name, events, expected) => {
    expect(run(events as unknown as ([number, string] | ["end", number])[])).toEqual(expected);
  });

  test("messages that arrive before the answer reach the handler; the channel is unregistered at its end", async () => {
    const backend = new FakeBackend();
    backend.autoAnswer = false;
    const client = new IpcClient(backend);
    const seen: unknown[] = [];
    const done = client.callStreaming("objects_list", (m) => seen.push(m), { bucket: "b" });
    const call = backend.sent[0]!;
    backend.message(call.channel!, 1, { event: "Done" });
    backend.message(call.channel!, 0, { event: "Page" });
    backend.answer(call.id, { listingId: "l-1" });
    await expect(done).resolves.toEqual({ listingId: "l-1" });
    expect(seen).toEqual([{ event: "Page" }, { event: "Done" }]);
    expect(client.openChannelCount).toBe(1);
    backend.end(call.channel!, 2);
    expect(client.openChannelCount).toBe(0);
  });

  test("a streaming call refused before its channel carried anything forgets the channel", async () => {
    const { client } = fakeCommands({});
    await expect(client.callStreaming("nope", () => {})).rejects.toMatchObject({ kind: "Internal" });
    expect(client.openChannelCount).toBe(0);
  });
});

describe("command wrappers", () => {
  test("the wrappers call the 52 commands by their exact names, and no other", async () => {
    const { backend, commands } = fakeCommands();
    backend.autoAnswer = false;
    for (const fn of Object.values(commands)) {
      void (fn as (...a: unknown[]) => Promise<unknown>)({}, () => {}).catch(() => {});
    }
    await flush();
    const names = backend.sent.map((c) => c.cmd);
    expect(new Set(names).size).toBe(52);
    // The first-frame report is no command.
    expect(names).not.toContain("app_first_frame");
    const streaming = backend.sent.filter((c) => c.channel !== null).map((c) => c.cmd).sort();
    expect(streaming).toEqual(
      [
        "fs_subscribe_drops",
        "objects_delete_execute",
        "objects_list",
        "objects_list_deleted",
        "sync_subscribe",
        "transfers_subscribe",
        "updates_install",
      ].sort(),
    );
    for (const c of backend.sent.filter((c) => ["app_info", "settings_get", "updates_check", "transfers_subscribe"].includes(c.cmd))) {
      expect(c.args["request"]).toBeUndefined();
    }
  });

  test("channel messages that do not decode are dropped, the rest delivered in order", async () => {
    const { backend, commands } = fakeCommands();
    backend.autoAnswer = false;
    const seen: unknown[] = [];
    const p = commands.updatesInstall({ version: "0.5.0" }, (m) => seen.push(m));
    const call = backend.sent[0]!;
    backend.message(call.channel!, 0, { event: "Started", contentLength: null });
    backend.message(call.channel!, 1, { event: "Progress" });
    backend.message(call.channel!, 2, { event: "Progress", downloaded: 10 });
    backend.answer(call.id, null);
    await p;
    expect(seen).toEqual([
      { event: "Started", contentLength: null },
      { event: "Progress", downloaded: 10 },
    ]);
  });

  test("a picker's answer is always a list", async () => {
    const grant = { grantId: "g1", path: "/home/u/a.txt", isDir: false, size: 3, access: "Read" };
    const answers: unknown[] = [null, grant, [grant, grant]];
    const { commands } = fakeCommands({ fs_pick_upload_files: () => answers.shift() });
    expect(await commands.fsPickUploadFiles()).toEqual([]);
    expect(await commands.fsPickUploadFiles()).toEqual([grant]);
    expect(await commands.fsPickUploadFiles()).toHaveLength(2);
  });
});
