// A fake carrier of IPC frames for tests: records what the page sends and lets the test answer,
// either by hand or through a table of command handlers.

import { IpcClient } from "../../../../ui/src/ipc/client";
import { createCommands, type Commands } from "../../../../ui/src/ipc/commands";
import type { Transport } from "../../../../ui/src/ipc/transport";

export interface SentCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  channel: number | null;
}

export type Handler = (request: unknown, call: SentCall, backend: FakeBackend) => unknown;

// A handler's rejection: throw this to answer {"ok": false, "error": value}.
export class Reject {
  constructor(readonly error: unknown) {}
}

export class FakeBackend implements Transport {
  readonly sent: SentCall[] = [];
  private receive: ((text: string) => void) | null = null;
  private closed: ((reason: string) => void) | null = null;
  handlers: Record<string, Handler> = {};
  // When false, calls wait for the test to answer them with answer()/reject().
  autoAnswer = true;

  send(frameText: string): void {
    const frame = JSON.parse(frameText) as { id: number; cmd: string; args: string };
    const args = JSON.parse(frame.args) as Record<string, unknown>;
    const onEvent = args["onEvent"] as { $channel: number } | undefined;
    const call: SentCall = { id: frame.id, cmd: frame.cmd, args, channel: onEvent ? onEvent.$channel : null };
    this.sent.push(call);
    if (!this.autoAnswer) return;
    const handler = this.handlers[call.cmd];
    queueMicrotask(() => {
      if (!handler) {
        this.reject(call.id, `command ${call.cmd} not found`);
        return;
      }
      Promise.resolve()
        .then(() => handler(args["request"], call, this))
        .then(
          (value) => this.answer(call.id, value ?? null),
          (err: unknown) => this.reject(call.id, err instanceof Reject ? err.error : String(err)),
        );
    });
  }
  onFrame(receive: (text: string) => void): void {
    this.receive = receive;
  }
  onClose(closed: (reason: string) => void): void {
    this.closed = closed;
  }

  frame(value: unknown): void {
    this.receive?.(JSON.stringify(value));
  }
  answer(id: number, value: unknown): void {
    this.frame({ type: "answer", id, ok: true, value });
  }
  reject(id: number, error: unknown): void {
    this.frame({ type: "answer", id, ok: false, error });
  }
  message(channel: number, index: number, message: unknown): void {
    this.frame({ type: "channel", channel, index, message });
  }
  end(channel: number, index: number): void {
    this.frame({ type: "channel", channel, index, end: true });
  }
  lose(reason: string): void {
    this.closed?.(reason);
  }
  calls(cmd: string): SentCall[] {
    return this.sent.filter((c) => c.cmd === cmd);
  }
}

export function fakeCommands(handlers: Record<string, Handler> = {}): {
  backend: FakeBackend;
  client: IpcClient;
  commands: Commands;
} {
  const backend = new FakeBackend();
  backend.handlers = handlers;
  const client = new IpcClient(backend);
  return { backend, client, commands: createCommands(client) };
}

export const defaultSettings = { updateCheckEnabled: true, splitView: { on: false, ratio: 0.5 }, keepRunningInTray: false };

export const defaultAppInfo = {
  appVersion: "0.4.1",
  ipcContractVersion: "1.25.0",
  os: "linux",
  arch: "x86_64",
  trayAvailable: true,
};

// Handlers of a freshly installed program with no accounts.
export function firstRunHandlers(): Record<string, Handler> {
  return {
    app_info: () => defaultAppInfo,
    settings_get: () => defaultSettings,
    accounts_list: () => [],
    updates_check: () => ({ state: "UpToDate", currentVersion: "0.4.1" }),
    settings_update: (req) => ({ ...defaultSettings, ...(req as object), updateCheckEnabled: (req as { updateCheckEnabled: boolean | null }).updateCheckEnabled ?? defaultSettings.updateCheckEnabled }),
  };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
