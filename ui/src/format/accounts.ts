import type { AccountSummary } from "../ipc/types";
import { displayText } from "./displayText";

// The label of an account a transfer or a delete names that the list no longer holds.
export const NO_ACCOUNT_LABEL = "Account no longer configured";

type Labelled = Pick<AccountSummary, "displayName" | "accountId" | "region">;

// "{name} ({account}) · {region}", each part made safe for display.
export function accountLabel(account: Labelled): string {
  const name = displayText(account.displayName, 60);
  const id = displayText(account.accountId ?? "account ID not confirmed", 24);
  const region = displayText(account.region ?? "no default region", 24);
  return `${name} (${id}) · ${region}`;
}

export function accountLabelById(
  accounts: readonly (Labelled & Pick<AccountSummary, "accountContextId">)[],
  id: string | null,
): string | null {
  if (id === null) return null;
  const account = accounts.find((a) => a.accountContextId === id);
  return account ? accountLabel(account) : null;
}
