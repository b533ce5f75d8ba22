// IpcClient: one asynchronous operation per backend command, per-call channels delivered in
// index order exactly once, and every failure normalised into a page error record.

import { internalError, normaliseError, type CoreError } from "./errors";
import type { Transport } from "./transport";

export type ChannelHandler = (message: unknown) => void;

interface PendingCall {
  resolve(value: unknown): void;
  reject(error: CoreError): void;
  channelId: number | null;
}

// Reorders one channel's messages: holds early ones until their predecessors are delivered,
// and unregisters the channel once delivery reaches the end marker.
export class ChannelReorder {
  private expected = 0;
  private readonly held = new Map<number, unknown>();
  private endIndex: number | null = null;

  constructor(
    private readonly handler: ChannelHandler,
    private readonly onFinished: () => void,
  ) {}

  get receivedAnything(): boolean {
    return this.expected > 0 || this.held.size > 0 || this.endIndex !== null;
  }

  message(index: number, message: unknown): void {
    if (index < this.expected || this.held.has(index)) return; // a repeat: deliver once
    if (this.endIndex !== null && index >= this.endIndex) return; // nothing after the end
    this.held.set(index, message);
    this.drain();
  }

  end(index: number): void {
    if (this.endIndex !== null || index < this.expected) return;
    this.endIndex = index;
    for (const i of [...this.held.keys()]) if (i >= index) this.held.delete(i);
    this.drain();
  }

  private drain(): void {
    while (this.held.has(this.expected)) {
      const message = this.held.get(this.expected);
      this.held.delete(this.expected);
      this.expected += 1;
      try {
        this.handler(message);
      } catch (err) {
        // A faulty handler must not stop delivery of the messages after it.
        console.error("channel handler failed", err);
      }
    }
    if (this.endIndex !== null && this.expected === this.endIndex) this.onFinished();
  }
}

interface InvokeFrame {
  type: "invoke";
  id: number;
  cmd: string;
  args: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isIndex(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export class IpcClient {
  private nextCallId = 1;
  private nextChannelId = 1;
  private readonly calls = new Map<number, PendingCall>();
  private readonly channels = new Map<number, ChannelReorder>();
  private lostReason: string | null = null;

  constructor(private readonly transport: Transport) {
    transport.onFrame((text) => this.receive(text));
    transport.onClose((reason) => this.lost(reason));
  }

  // Invokes a command with an argument record: {request} when a request is given (even null),
  // {} when it is absent.
  callCommand(cmd: string, ...request: [] | [unknown]): Promise<unknown> {
    const args: Record<string, unknown> = {};
    if (request.length > 0) args["request"] = request[0];
    return this.invoke(cmd, args, null);
  }

  // Invokes a streaming command: the new channel goes under onEvent, beside the request when
  // one is given. The handler is registered before the call is sent, so messages that arrive
  // before the answer are kept; it keeps receiving after the answer until the channel ends.
  callStreaming(cmd: string, handler: ChannelHandler, ...request: [] | [unknown]): Promise<unknown> {
    const channelId = this.nextChannelId++;
    const args: Record<string, unknown> = {};
    if (request.length > 0) args["request"] = request[0];
    args["onEvent"] = { $channel: channelId };
    this.channels.set(
      channelId,
      new ChannelReorder(handler, () => this.channels.delete(channelId)),
    );
    return this.invoke(cmd, args, channelId);
  }

  // How many channels are still registered (for tests and diagnostics).
  get openChannelCount(): number {
    return this.channels.size;
  }

  private invoke(cmd: string, args: Record<string, unknown>, channelId: number | null): Promise<unknown> {
    return new Promise<unknown>((resolve, reject) => {
      const fail = (error: CoreError) => {
        if (channelId !== null) this.dropChannelIfSilent(channelId);
        reject(error);
      };
      if (this.lostReason !== null) {
        fail(internalError(this.lostReason));
        return;
      }
      let argsText: string;
      try {
        argsText = JSON.stringify(args);
      } catch {
        fail(internalError("The request could not be written as JSON."));
        return;
      }
      const id = this.nextCallId++;
      const frame: InvokeFrame = { type: "invoke", id, cmd, args: argsText };
      this.calls.set(id, { resolve, reject: fail, channelId });
      try {
        this.transport.send(JSON.stringify(frame));
      } catch (err) {
        this.calls.delete(id);
        fail(normaliseError(err instanceof Error ? err.message : err));
      }
    });
  }

  // A call that failed before its channel carried anything never opened it on the backend side:
  // forget it so it does not wait for an end marker that will not come.
  private dropChannelIfSilent(channelId: number): void {
    const channel = this.channels.get(channelId);
    if (channel && !channel.receivedAnything) this.channels.delete(channelId);
  }

  private receive(text: string): void {
    let frame: unknown;
    try {
      frame = JSON.parse(text);
    } catch {
      console.warn("ignored an IPC frame that is not JSON");
      return;
    }
    if (!isRecord(frame)) return;
    if (frame["type"] === "answer") this.answer(frame);
    else if (frame["type"] === "channel") this.channelFrame(frame);
  }

  private answer(frame: Record<string, unknown>): void {
    const id = frame["id"];
    if (typeof id !== "number") return;
    const call = this.calls.get(id);
    if (!call) return;
    this.calls.delete(id);
    if (frame["ok"] === true) call.resolve(frame["value"] ?? null);
    else call.reject(normaliseError(frame["error"]));
  }

  private channelFrame(frame: Record<string, unknown>): void {
    const id = frame["channel"];
    const index = frame["index"];
    if (typeof id !== "number" || !isIndex(index)) return;
    const channel = this.channels.get(id);
    if (!channel) return;
    if (frame["end"] === true) channel.end(index);
    else channel.message(index, frame["message"]);
  }

  private lost(reason: string): void {
    this.lostReason = reason;
    const calls = [...this.calls.values()];
    this.calls.clear();
    this.channels.clear();
    for (const call of calls) call.reject(internalError(reason));
  }
}
