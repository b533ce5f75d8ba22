import type { Transfer } from "../../../../ui/src/ipc/transfers";

let seq = 0;

// A queued upload record as the backend writes it, with every field present.
export function transfer(extra: Partial<Transfer> = {}): Transfer {
  seq += 1;
  return {
    transferId: `trf-1-${seq}`,
    direction: "Upload",
    accountContextId: "acc-1",
    bucket: "photos",
    key: `k${seq}`,
    localPath: `/home/u/k${seq}`,
    remappedLocalName: null,
    destination: null,
    route: null,
    failedAt: null,
    moveRefusal: null,
    verification: null,
    state: "Queued",
    bytesDone: 0,
    bytesTotal: 100,
    error: null,
    createdAt: 1,
    partsInFlight: 0,
    bytesStored: null,
    ...extra,
  };
}

export function move(extra: Partial<Transfer> = {}): Transfer {
  return transfer({
    direction: "Move",
    localPath: "",
    destination: { accountContextId: "acc-1", bucket: "archive", key: "x/k" },
    route: "ServerSide",
    ...extra,
  });
}
