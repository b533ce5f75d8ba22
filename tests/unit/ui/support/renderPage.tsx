import { render } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { App } from "../../../../ui/src/App";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { createQueryClient } from "../../../../ui/src/ipc/queries";
import { fakeCommands, firstRunHandlers, type Handler } from "./fakeBackend";

export function renderPage(handlers: Record<string, Handler> = firstRunHandlers()) {
  const fake = fakeCommands(handlers);
  const queryClient = createQueryClient();
  const view = render(<App commands={fake.commands} queryClient={queryClient} />);
  return { ...fake, queryClient, view };
}

// Renders a piece of the page inside the providers it needs.
export function renderWith(ui: (fake: ReturnType<typeof fakeCommands>) => ReactNode, handlers: Record<string, Handler> = {}) {
  const fake = fakeCommands(handlers);
  const queryClient: QueryClient = createQueryClient();
  const view = render(
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={fake.commands}>{ui(fake)}</CommandsProvider>
    </QueryClientProvider>,
  );
  return { ...fake, queryClient, view };
}
