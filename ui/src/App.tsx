// The page-wide providers, outermost first: the query cache, the backend commands, the
// platform (from app_info's os, the user agent until then), then the shell.

import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { PlatformProvider } from "./components/platform";
import { currentUserAgent, resolvePlatform } from "./components/platformName";
import type { Commands } from "./ipc/commands";
import { CommandsProvider } from "./ipc/context";
import { createQueryClient, useAppInfo } from "./ipc/queries";
import { AppShell } from "./shell/AppShell";

function PlatformFromAppInfo({ children }: { children: ReactNode }) {
  const info = useAppInfo();
  return <PlatformProvider platform={resolvePlatform(info.data?.os, currentUserAgent())}>{children}</PlatformProvider>;
}

export function App({ commands, queryClient }: { commands: Commands; queryClient?: QueryClient }) {
  const [client] = useState(() => queryClient ?? createQueryClient());
  return (
    <QueryClientProvider client={client}>
      <CommandsProvider commands={commands}>
        <PlatformFromAppInfo>
          <AppShell />
        </PlatformFromAppInfo>
      </CommandsProvider>
    </QueryClientProvider>
  );
}
