// Telling when an account has just connected, so that whatever the window read of it while it
// could not connect is read again. An account connects when its summary newly says Connected, or
// says Connected with a later connection time (connected again). The first list the window
// sees is the starting point: nothing in it is new.
//
//   before                    | now                               | just connected?
//   --------------------------+-----------------------------------+----------------
//   not seen (first list)     | anything                          | no
//   not seen (added later)    | Connected                         | yes
//   any status but Connected  | Connected                         | yes
//   Connected at time t       | Connected at another time         | yes
//   Connected at time t       | Connected at t                    | no
//   anything                  | any status but Connected          | no

import type { AccountSummary } from "../ipc/types";

export type ConnectionStamps = ReadonlyMap<string, string>;

function stamp(a: Pick<AccountSummary, "status" | "lastConnectedAt">): string {
  return a.status === "Connected" ? `Connected@${a.lastConnectedAt ?? ""}` : a.status;
}

export function connectionStamps(list: readonly Pick<AccountSummary, "accountContextId" | "status" | "lastConnectedAt">[]): ConnectionStamps {
  return new Map(list.map((a) => [a.accountContextId, stamp(a)]));
}

// The accounts of `now` that connected since `before` (null: the first list).
export function justConnected(before: ConnectionStamps | null, now: ConnectionStamps): string[] {
  if (before === null) return [];
  const out: string[] = [];
  for (const [id, s] of now) {
    if (s.startsWith("Connected@") && before.get(id) !== s) out.push(id);
  }
  return out;
}
