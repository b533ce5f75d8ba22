import { describe, expect, test } from "vitest";
import type { TransferState } from "../../../../ui/src/ipc/transfers";
import { freshItem } from "../../../../ui/src/transfers/queueModel";
import { uploadOutcomeNote } from "../../../../ui/src/transfers/uploadOutcome";
import { transfer } from "./fixtures";

const ended = (...states: TransferState[]) => states.map((state) => freshItem(transfer({ state })));

describe("upload outcome note", () => {
  test.each([
    ["one file uploaded", ["Completed"], "Uploaded 1 file.", "done"],
    ["three files uploaded", ["Completed", "Completed", "Completed"], "Uploaded 3 files.", "done"],
    ["one of two failed", ["Completed", "Failed"], "1 upload failed — the transfers panel says why. Uploaded 1 of 2 files.", "warning"],
    ["every one failed", ["Failed", "Failed"], "2 uploads failed — the transfers panel says why.", "failed"],
    ["one skipped", ["Completed", "Skipped"], "Uploaded 1 of 2 files. 1 skipped, already in the bucket.", "info"],
    ["one cancelled", ["Cancelled"], "1 cancelled.", "warning"],
  ] as const)("%s", (_name, states, text, tone) => {
    expect(uploadOutcomeNote(ended(...states))).toEqual({ text, tone });
  });

  test("a batch none of whose items was seen ending says nothing", () => {
    expect(uploadOutcomeNote([])).toBeNull();
  });
});
