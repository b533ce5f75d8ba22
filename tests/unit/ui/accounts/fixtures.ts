import type { AccountSummary } from "../../../../ui/src/ipc/types";

export function account(over: Partial<AccountSummary> = {}): AccountSummary {
  return {
    accountContextId: "acc-1",
    displayName: "Main",
    source: "AccessKey",
    status: "Disconnected",
    accountId: null,
    principalArn: null,
    region: "us-east-1",
    endpoint: null,
    credentialsExpireAt: null,
    lastConnectedAt: null,
    plaintextOnDisk: false,
    sessionOnly: false,
    locations: [],
    ...over,
  };
}
