// The first-frame report: the one message the page sends outside the command channel. The boot
// script and the page's first render use it; it lives in src/ipc because only this folder
// speaks to the program's message handlers.

interface FirstFrameBridge {
  webkit?: { messageHandlers?: { qvFirstFrame?: { postMessage(message: string): void } } };
}

// Tells the program that the page has drawn its first frame with content. It is no command: it
// goes through a message handler of its own ("qvFirstFrame"), beside the command channel. Pages
// outside the program's window (the test host in a browser) have no such handler and say
// nothing.
export function reportFirstFrame(win: Window = window): void {
  const handler = (win as FirstFrameBridge).webkit?.messageHandlers?.qvFirstFrame;
  if (typeof handler?.postMessage !== "function") return;
  try {
    handler.postMessage("");
  } catch {
    // The window is going away; nobody waits for the report.
  }
}
