import { describe, expect, test } from "vitest";
import { syncEvent, syncJob, syncLogEntry } from "../../../../ui/src/ipc/sync";

// Records exactly as the backend writes them (key order and nulls included).
const STATUS =
  '{"jobId":"sync-1","state":"Waiting","waitingReason":"Backoff","lastRunStartedAt":1765868400000,"lastRunFinishedAt":1765868401000,' +
  '"lastSuccessAt":null,"nextRunAt":1765868460000,"pending":0,"inFlight":0,"failedFiles":0,"conflicts":0,' +
  '"lastError":{"kind":"Internal","message":"Sync cannot compare folders in this version of Quorvane yet, so nothing was changed on either side."}}';
const JOB =
  '{"jobId":"sync-1","accountContextId":"acct-1","bucket":"b","prefix":"camera/","folderPath":"/home/me/Photos",' +
  `"direction":"TwoWay","intervalSecs":120,"enabled":true,"createdAt":1765868300000,"status":${STATUS}}`;
const ENTRY =
  '{"seq":4,"at":1765868401000,"jobId":"sync-1","level":"Info","kind":"CycleFinished","path":null,"conflictPath":null,' +
  '"bytes":null,"attempt":null,"nextRetryAt":null,"error":null,"counts":{"uploaded":1,"downloaded":2,"conflicts":0,"skipped":0,"failed":0,"bytes":12}}';

describe("sync decoders", () => {
  test("a job with its status, and a log entry with counts", () => {
    const job = syncJob(JSON.parse(JOB), "");
    expect(job.status.waitingReason).toBe("Backoff");
    expect(job.status.lastError?.kind).toBe("Internal");
    expect(syncLogEntry(JSON.parse(ENTRY), "").counts?.downloaded).toBe(2);
  });

  test.each([
    [`{"event":"StatusChanged","jobId":"sync-1","status":${STATUS}}`, "StatusChanged"],
    [`{"event":"LogAppended","jobId":"sync-1","entry":${ENTRY}}`, "LogAppended"],
  ])("the channel message %s", (text, event) => {
    expect(syncEvent(JSON.parse(text), "").event).toBe(event);
  });

  test.each([
    ['{"event":"StatusChanged","jobId":"sync-1","status":{"jobId":"sync-1","state":"Sleeping"}}', "status.state"],
    [`{"event":"Other","jobId":"sync-1"}`, "event"],
    [ENTRY.replace('"kind":"CycleFinished"', '"kind":"Exploded"'), "kind"],
  ])("a record that does not fit is refused at %s", (text, where) => {
    const parsed = JSON.parse(text);
    const decode = "event" in parsed ? () => syncEvent(parsed, "") : () => syncLogEntry(parsed, "");
    expect(decode).toThrow(where);
  });
});
