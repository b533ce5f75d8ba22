// Chooses the carrier of IPC frames for this page: the program's WebKit message handler when
// present; otherwise the test host's WebSocket, whose address the host puts in the page's
// address as ?ipc=ws://127.0.0.1:PORT/...
import { IpcClient } from "./client";
import { createCommands, type Commands } from "./commands";
import { hasWebKitBridge, webKitTransport, webSocketTransport, type Transport } from "./transport";

export function defaultTransport(win: Window = window): Transport {
  if (hasWebKitBridge(win)) return webKitTransport(win);
  const address = new URLSearchParams(win.location.search).get("ipc");
  if (address) {
    const url = new URL(address, win.location.href);
    if (url.protocol === "ws:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost")) {
      return webSocketTransport(url.href);
    }
  }
  throw new Error("No IPC bridge is available to this page.");
}

export function connectCommands(transport: Transport = defaultTransport()): Commands {
  return createCommands(new IpcClient(transport));
}
