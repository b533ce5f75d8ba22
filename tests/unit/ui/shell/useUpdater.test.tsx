import { describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { useUpdater } from "../../../../ui/src/shell/useUpdater";
import { FakeBackend } from "../support/fakeBackend";
import { IpcClient } from "../../../../ui/src/ipc/client";
import { createCommands } from "../../../../ui/src/ipc/commands";

function setup(enabled: boolean | undefined) {
  const backend = new FakeBackend();
  backend.autoAnswer = false;
  const commands = createCommands(new IpcClient(backend));
  const wrapper = ({ children }: { children: ReactNode }) => <CommandsProvider commands={commands}>{children}</CommandsProvider>;
  const hook = renderHook(({ on }) => useUpdater(on, () => 42), { wrapper, initialProps: { on: enabled } });
  return { backend, ...hook };
}

const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("update scheduling", () => {
  test("nothing before the setting is known; a check 1.5 s after it is on, then daily", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const { backend, rerender } = setup(undefined);
    await tick(5000);
    expect(backend.calls("updates_check")).toHaveLength(0);
    rerender({ on: true });
    await tick(1499);
    expect(backend.calls("updates_check")).toHaveLength(0);
    await tick(1);
    expect(backend.calls("updates_check")).toHaveLength(1);
    act(() => backend.answer(backend.sent[0]!.id, { state: "UpToDate", currentVersion: "0.4.1" }));
    await tick(86_400_000);
    expect(backend.calls("updates_check")).toHaveLength(2);
  });

  test("turning checks off and on again starts over", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const { backend, rerender, result } = setup(true);
    await tick(1000);
    rerender({ on: false });
    expect(result.current.state.status).toBe("disabled");
    await tick(5000);
    expect(backend.calls("updates_check")).toHaveLength(0);
    rerender({ on: true });
    await tick(1500);
    expect(backend.calls("updates_check")).toHaveLength(1);
  });
});

describe("installing", () => {
  test("progress is passed on at most every 100 ms; other messages flush it first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const { backend, result } = setup(true);
    await tick(1500);
    act(() =>
      backend.answer(backend.sent[0]!.id, {
        state: "Available",
        currentVersion: "0.4.1",
        update: { version: "0.5.0", notes: null, publishedAt: null, requiresKeychainReauth: false },
      }),
    );
    await tick(0);
    act(() => result.current.startInstall());
    const install = backend.calls("updates_install")[0]!;
    expect(install.args["request"]).toEqual({ version: "0.5.0" });
    const ch = install.channel!;
    act(() => {
      backend.message(ch, 0, { event: "Started", contentLength: 1000 });
      backend.message(ch, 1, { event: "Progress", downloaded: 100 });
      backend.message(ch, 2, { event: "Progress", downloaded: 200 });
    });
    expect(result.current.state.install).toMatchObject({ step: "downloading", downloaded: 0, contentLength: 1000 });
    await tick(100);
    expect(result.current.state.install).toMatchObject({ downloaded: 200 });
    act(() => {
      backend.message(ch, 3, { event: "Progress", downloaded: 900 });
      backend.message(ch, 4, { event: "Verified" });
    });
    expect(result.current.state.install).toMatchObject({ step: "verified", downloaded: 900 });
    act(() => backend.answer(install.id, null));
    await tick(0);
    expect(result.current.state.install).toEqual({ kind: "ready", version: "0.5.0" });
    act(() => result.current.relaunch());
    expect(backend.calls("updates_relaunch")).toHaveLength(1);
    act(() => backend.reject(backend.calls("updates_relaunch")[0]!.id, { kind: "Internal", message: "no" }));
    await tick(0);
    expect(result.current.state.relaunchError).toEqual({ kind: "Internal", message: "no" });
    // While an install record exists, checks do nothing.
    act(() => result.current.checkNow());
    expect(backend.calls("updates_check")).toHaveLength(1);
  });

  test("a failed install drops the stored progress and records the failure", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const { backend, result } = setup(true);
    await tick(1500);
    act(() =>
      backend.answer(backend.sent[0]!.id, {
        state: "Available",
        currentVersion: "0.4.1",
        update: { version: "0.5.0", notes: null, publishedAt: null, requiresKeychainReauth: false },
      }),
    );
    await tick(0);
    act(() => result.current.startInstall());
    const install = backend.calls("updates_install")[0]!;
    act(() => backend.message(install.channel!, 0, { event: "Progress", downloaded: 5 }));
    act(() => backend.reject(install.id, { kind: "UpdateVerificationFailed", message: "bad signature" }));
    await tick(200);
    expect(result.current.state.install).toEqual({
      kind: "failed",
      version: "0.5.0",
      error: { kind: "UpdateVerificationFailed", message: "bad signature" },
    });
  });
});
