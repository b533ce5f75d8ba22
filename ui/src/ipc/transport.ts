// The one seam between the command client and the carrier of IPC frames. In the program the
// carrier is the WebKitGTK script message handler; in end-to-end tests, the test host's
// WebSocket. Frames are JSON text both ways (see platform/desktop/IPC.md).

export interface Transport {
  // Sends one frame. Throws when the carrier is gone.
  send(frameText: string): void;
  // Installs the receiver of every incoming frame (one receiver per transport).
  onFrame(receive: (frameText: string) => void): void;
  // Installs the callback told once when the carrier is lost for good.
  onClose(closed: (reason: string) => void): void;
}

interface MessageHandler {
  postMessage(message: string): void;
}

interface WebKitBridge {
  webkit?: { messageHandlers?: { qv?: MessageHandler; qvFirstFrame?: MessageHandler } };
  __qvIpcReceive?: (frameText: string) => void;
}

export function hasWebKitBridge(win: Window = window): boolean {
  return typeof (win as WebKitBridge).webkit?.messageHandlers?.qv?.postMessage === "function";
}

// The program's window: frames go out through the script message handler named "qv" and come
// in as the argument of window.__qvIpcReceive, which the backend calls with the frame as a
// string (never pasted into script text).
export function webKitTransport(win: Window = window): Transport {
  const bridge = win as WebKitBridge;
  const handler = bridge.webkit?.messageHandlers?.qv;
  if (!handler) throw new Error("The WebKit message handler is missing.");
  return {
    send(frameText) {
      handler.postMessage(frameText);
    },
    onFrame(receive) {
      bridge.__qvIpcReceive = (frameText: string) => {
        if (typeof frameText === "string") receive(frameText);
      };
    },
    onClose() {
      // The handler lives as long as the page.
    },
  };
}

// The test host: a WebSocket on 127.0.0.1. Frames sent before the socket opens wait for it.
export function webSocketTransport(url: string): Transport {
  const socket = new WebSocket(url);
  const waiting: string[] = [];
  let closedReason: string | null = null;
  let closedListener: ((reason: string) => void) | null = null;
  socket.addEventListener("open", () => {
    for (const frame of waiting.splice(0)) socket.send(frame);
  });
  const close = (reason: string) => {
    if (closedReason !== null) return;
    closedReason = reason;
    waiting.length = 0;
    closedListener?.(reason);
  };
  socket.addEventListener("close", () => close("The connection to the backend was closed."));
  socket.addEventListener("error", () => close("The connection to the backend failed."));
  return {
    send(frameText) {
      if (closedReason !== null) throw new Error(closedReason);
      if (socket.readyState === WebSocket.OPEN) socket.send(frameText);
      else waiting.push(frameText);
    },
    onFrame(receive) {
      socket.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data === "string") receive(event.data);
      });
    },
    onClose(closed) {
      closedListener = closed;
      if (closedReason !== null) closed(closedReason);
    },
  };
}
