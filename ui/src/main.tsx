import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { applyPlatformAttribute, currentUserAgent, platformFromUserAgent } from "./components/platform";
import { connectCommands } from "./ipc/connect";
import { FirstFrameReport } from "./shell/FirstFrameReport";
import "./styles/index.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
const commands = connectCommands();
// Before the first render, so the first style pass already uses this platform's fonts.
applyPlatformAttribute(platformFromUserAgent(currentUserAgent()));
const reportFirstFrame = () => void commands.appFirstFrame().catch(() => undefined);
createRoot(root).render(
  <StrictMode>
    <App commands={commands} />
    <FirstFrameReport report={reportFirstFrame} />
  </StrictMode>,
);
