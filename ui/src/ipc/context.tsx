// The page-wide access to the backend commands. Views take the commands from this context, so
// tests hand them a client on a fake transport.

import { createContext, useContext, type ReactNode } from "react";
import type { Commands } from "./commands";

const CommandsContext = createContext<Commands | null>(null);

export function CommandsProvider({ commands, children }: { commands: Commands; children: ReactNode }) {
  return <CommandsContext.Provider value={commands}>{children}</CommandsContext.Provider>;
}

export function useCommands(): Commands {
  const commands = useContext(CommandsContext);
  if (!commands) throw new Error("useCommands outside CommandsProvider");
  return commands;
}
