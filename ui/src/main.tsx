import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { applyPlatformAttribute, currentUserAgent, platformFromUserAgent } from "./components/platformName";
import { connectCommands } from "./ipc/connect";
import { reportFirstFrame } from "./ipc/firstFrame";
import { preloadLazyParts } from "./components/lazyPart";
import { FirstFrameReport } from "./shell/FirstFrameReport";
import "./styles/index.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
const commands = connectCommands();
// Before the first render, so the first style pass already uses this platform's fonts.
applyPlatformAttribute(platformFromUserAgent(currentUserAgent()));
// The first render runs here, inside the script, rather than in a task the scheduler posts:
// nothing else is waiting, and the hop costs WebKit tens of milliseconds before the first frame.
const reactRoot = createRoot(root);
flushSync(() =>
  reactRoot.render(
    <StrictMode>
      <App commands={commands} />
      <FirstFrameReport
        report={() => {
          reportFirstFrame();
          // The chunks of the parts the first view left out, once that frame is out.
          setTimeout(() => void preloadLazyParts(), 0);
        }}
      />
    </StrictMode>,
  ),
);
