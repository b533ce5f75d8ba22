import { describe, expect, it } from "vitest";
import { reportFirstFrame } from "../../../../ui/src/ipc/firstFrame";
import { webKitTransport } from "../../../../ui/src/ipc/transport";

// A window with the program's two message handlers, recording what each is given.
function programWindow() {
  const commands: string[] = [];
  const frames: string[] = [];
  const win = {
    webkit: {
      messageHandlers: {
        qv: { postMessage: (m: string) => commands.push(m) },
        qvFirstFrame: { postMessage: (m: string) => frames.push(m) },
      },
    },
  } as unknown as Window;
  return { win, commands, frames };
}

describe("reportFirstFrame", () => {
  it("tells the program through its own handler, never through the command channel", () => {
    const { win, commands, frames } = programWindow();
    webKitTransport(win);
    reportFirstFrame(win);
    expect(frames).toEqual([""]);
    expect(commands).toEqual([]);
  });

  it("says nothing where the page has no such handler (a browser with the test host)", () => {
    const commands: string[] = [];
    const win = { webkit: { messageHandlers: { qv: { postMessage: (m: string) => commands.push(m) } } } };
    expect(() => reportFirstFrame(win as unknown as Window)).not.toThrow();
    expect(() => reportFirstFrame({} as Window)).not.toThrow();
    expect(commands).toEqual([]);
  });
});
