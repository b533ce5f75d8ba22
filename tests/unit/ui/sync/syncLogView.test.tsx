import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, test, vi } from "vitest";
import type { SyncLogEntry } from "../../../../ui/src/ipc/sync";
import { detailText } from "../../../../ui/src/sync/logTexts";
import { SyncLogView } from "../../../../ui/src/sync/SyncLogView";
import type { SyncLogModel } from "../../../../ui/src/sync/useSyncLog";
import { entry, page } from "./fixtures";

const LIST_HEIGHT = 520; // ten rows of 52 px

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("sync-log__list") ? LIST_HEIGHT : 0;
  });
});

function model(entries: SyncLogEntry[], over: Partial<SyncLogModel> = {}): SyncLogModel {
  return {
    entries,
    loading: false,
    loadingOlder: false,
    exhausted: false,
    error: null,
    loadOlder: vi.fn(),
    reload: vi.fn(),
    ...over,
  };
}

const drawn = () => screen.queryAllByRole("listitem");

describe("sync log view", () => {
  test("only the rows in view and eight on each side are drawn; near the end older entries load under All", () => {
    const m = model(page("sync-1", 500, 1));
    const view = render(<SyncLogView model={m} jobLabel="/a ↔ b" filter="all" onFilter={() => undefined} />);
    expect(drawn().length).toBeLessThanOrEqual(10 + 8 + 1);
    expect(drawn()[0]!.getAttribute("aria-label")).toMatch(/ — Uploaded: file-500\.txt$/);
    expect(m.loadOlder).not.toHaveBeenCalled();

    const short = model(page("sync-1", 12, 1));
    view.rerender(<SyncLogView model={short} jobLabel="/a ↔ b" filter="all" onFilter={() => undefined} />);
    expect(short.loadOlder).toHaveBeenCalled();
  });

  test("under Problems older pages load only through the button", () => {
    const entries = page("sync-1", 40, 1).map((e) => (e.seq % 10 === 0 ? { ...e, kind: "Conflict" as const, level: "Warn" as const } : e));
    const onFilter = vi.fn();
    const m = model(entries);
    render(<SyncLogView model={m} jobLabel="job" filter="problems" onFilter={onFilter} />);
    expect(drawn()).toHaveLength(4);
    expect(drawn()[0]!.className).toContain("sync-log__row--warn");
    expect(m.loadOlder).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Load older entries" }));
    expect(m.loadOlder).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "All" }));
    expect(onFilter).toHaveBeenCalledWith("all");
    expect(screen.getByRole("button", { name: "Problems" }).getAttribute("aria-pressed")).toBe("true");
  });

  test.each([
    ["all", [], "Nothing in the log yet. Entries appear as cycles run."],
    ["problems", [entry("sync-1", 1)], "No failures, retries or conflicts in the log."],
  ] as const)("under %s with %o the list says what is missing", (filter, entries, text) => {
    render(<SyncLogView model={model([...entries])} jobLabel="job" filter={filter} onFilter={() => undefined} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  test("a failed cycle whose folder was refused reads as the core wrote it, other errors by title and detail", () => {
    const refused =
      "This sync job's folder is unavailable: none of the files this job synced are in it, as when its drive is not connected. Nothing has been changed on either side, and the job will run again once the folder is back. If you emptied it on purpose, put a file in it and the job will go on from there.";
    const entries: SyncLogEntry[] = [
      { ...entry("sync-1", 2), kind: "CycleFailed", level: "Error", path: null, error: { kind: "PathRejected", key: "/f", reason: "ReservedLocation", message: refused } },
      { ...entry("sync-1", 1), kind: "CycleFailed", level: "Error", path: null, error: { kind: "Network", message: "timed out" } },
    ];
    render(<SyncLogView model={model(entries)} jobLabel="job" filter="all" onFilter={() => undefined} />);
    const texts = Array.from(document.querySelectorAll(".sync-log__error")).map((e) => e.textContent);
    expect(texts[0]).toBe(refused);
    expect(texts[0]).not.toMatch(/That folder cannot be synced|Pick a folder inside your own documents/);
    expect(texts[1]).toMatch(/^Cannot reach AWS: /);
  });

  test("an exhausted log says so; an older page loading disables its button", () => {
    const view = render(<SyncLogView model={model(page("sync-1", 3, 1), { exhausted: true })} jobLabel="j" filter="all" onFilter={() => undefined} />);
    expect(screen.getByText("That is the whole log.")).toBeTruthy();
    view.rerender(<SyncLogView model={model(page("sync-1", 300, 201), { loadingOlder: true })} jobLabel="j" filter="all" onFilter={() => undefined} />);
    expect((screen.getByRole("button", { name: "Loading…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  const now = 1_800_000_000_000;
  test.each([
    [{ kind: "Retrying", path: "a.txt", attempt: 2, nextRetryAt: now - 1 }, "a.txt — attempt 2, trying again now"],
    [{ kind: "Retrying", path: "a.txt", attempt: null, nextRetryAt: null }, "a.txt"],
    [{ kind: "Conflict", path: "a.txt", conflictPath: "a (conflict 2026-12-16 0700).txt" }, "a.txt — both copies kept, the second as a (conflict 2026-12-16 0700).txt"],
    [{ kind: "Uploaded", path: "b.bin", bytes: 2_500_000 }, "b.bin · 2.5 MB"],
    [{ kind: "CycleFinished", path: null, counts: { uploaded: 1, downloaded: 2, conflicts: 1, skipped: 0, failed: 0, bytes: 1200 } }, "1 uploaded, 2 downloaded, 1 conflict, 0 skipped, 0 failed · 1.2 kB"],
    [{ kind: "CycleFailed", path: null }, ""],
  ] as const)("the detail of %o reads “%s”", (over, text) => {
    expect(detailText(entry("sync-1", 1, over as Partial<SyncLogEntry>), now)).toBe(text);
  });
});
