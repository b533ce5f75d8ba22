import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { connectCommands } from "./ipc/connect";
import "./styles/index.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
const commands = connectCommands();
createRoot(root).render(
  <StrictMode>
    <App commands={commands} />
  </StrictMode>,
);
requestAnimationFrame(() => void commands.appFirstFrame().catch(() => undefined));
