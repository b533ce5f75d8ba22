import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { LocationsEditor } from "../../../../ui/src/accounts/LocationsEditor";
import { LocationsList } from "../../../../ui/src/accounts/LocationsList";
import type { LocationInputRow } from "../../../../ui/src/accounts/locationsForm";
import type { CoreError } from "../../../../ui/src/ipc/errors";
import type { AccountLocation } from "../../../../ui/src/ipc/types";

const LABEL = "Main (123456789012) · us-east-1";

// Holds the account's list the way the shell's cached account list does: a save replaces it.
function Harness({
  initial,
  mode,
  save,
  onClose,
}: {
  initial: AccountLocation[];
  mode?: "list" | "add";
  save: (list: LocationInputRow[]) => Promise<AccountLocation[]>;
  onClose: () => void;
}) {
  const [locations, setLocations] = useState(initial);
  return (
    <LocationsEditor
      locations={locations}
      accountLabel={LABEL}
      initialMode={mode}
      awsNaming
      onSave={async (list) => setLocations(await save(list))}
      onClose={onClose}
    />
  );
}

function issueIds(list: LocationInputRow[]): AccountLocation[] {
  return list.map((l, i) => ({ ...l, locationId: l.locationId ?? `new-${i}` }));
}

function open(initial: AccountLocation[], mode: "list" | "add" = "list", save = vi.fn(async (list: LocationInputRow[]) => issueIds(list))) {
  const onClose = vi.fn();
  render(<Harness initial={initial} mode={mode} save={save} onClose={onClose} />);
  return { save, onClose };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const SAVED: AccountLocation[] = [{ locationId: "l1", bucket: "alpha", prefix: "reports/", region: "eu-west-1" }];

describe("locations editor", () => {
  test("list view: Close focused, each location with Edit and Remove named by its title", () => {
    const { onClose } = open(SAVED);
    expect(screen.getByRole("dialog", { name: "Manage locations" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    const list = screen.getByRole("list", { name: "Locations" });
    expect(within(list).getByText("alpha/reports")).toBeTruthy();
    expect(within(list).getByText("eu-west-1")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Edit alpha/reports" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove alpha/reports" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });

  test("pasting an s3 URI splits it at once; adding saves the whole list and shows the new entry", async () => {
    const { save } = open(SAVED);
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    expect(screen.getByRole("dialog", { name: "Add location" })).toBeTruthy();
    expect(document.activeElement).toBe(field("Bucket"));
    fireEvent.change(field("Bucket"), { target: { value: "s3://b/x/y" } });
    expect(field("Bucket").value).toBe("b");
    expect(field("Folder (prefix)").value).toBe("x/y/");
    // "b" is too short for AWS naming: the field shows why, marked invalid.
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    expect(screen.getByRole("alert").textContent).toBe("An S3 bucket name is 3 to 63 characters long.");
    expect(field("Bucket").getAttribute("aria-invalid")).toBe("true");
    expect(save).not.toHaveBeenCalled();
    fireEvent.change(field("Bucket"), { target: { value: "bucket-two" } });
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    await screen.findByRole("dialog", { name: "Manage locations" });
    expect(save).toHaveBeenCalledWith([
      { locationId: "l1", bucket: "alpha", prefix: "reports/", region: "eu-west-1" },
      { locationId: null, bucket: "bucket-two", prefix: "x/y/", region: null },
    ]);
    expect(screen.getByRole("status").textContent).toBe("Location added.");
    expect(screen.getByText("bucket-two/x/y")).toBeTruthy();
  });

  test("typing b/x and leaving splits it; with the prefix filled it explains instead", () => {
    open([], "add");
    fireEvent.change(field("Bucket"), { target: { value: "bucket/x" } });
    fireEvent.blur(field("Bucket"));
    expect([field("Bucket").value, field("Folder (prefix)").value]).toEqual(["bucket", "x/"]);
    fireEvent.change(field("Bucket"), { target: { value: "bucket/y" } });
    fireEvent.blur(field("Bucket"));
    expect(field("Bucket").value).toBe("bucket/y");
    expect(screen.getByRole("alert").textContent).toMatch(/^That path already names a prefix\./);
  });

  test("Cancel in an add-mode form returns to the list", () => {
    open(SAVED, "add");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("dialog", { name: "Manage locations" })).toBeTruthy();
  });

  test("a backend field error for the saved row goes under the field; for another row, into a notice", async () => {
    const failing = (field: string) =>
      vi.fn(async () => {
        throw { kind: "InvalidInput", field, message: "The service refused this." } satisfies CoreError;
      });
    let save = failing("locations[1].region");
    open(SAVED, "add", save);
    fireEvent.change(field("Bucket"), { target: { value: "gamma" } });
    fireEvent.change(field("Region"), { target: { value: "us-east-2" } });
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The service refused this."));
    expect(field("Region").getAttribute("aria-invalid")).toBe("true");
    expect(field("Bucket").value).toBe("gamma");
    document.body.innerHTML = "";

    save = failing("locations[0].bucket");
    open(SAVED, "add", save);
    fireEvent.change(field("Bucket"), { target: { value: "gamma" } });
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    expect(await screen.findByText("That value will not work")).toBeTruthy();
    expect(screen.getByText("Check “locations[0].bucket” and try again.")).toBeTruthy();
  });

  test("with 100 locations adding shows the limit and sends nothing; editing still saves", async () => {
    const hundred = Array.from({ length: 100 }, (_, i) => ({ locationId: `l${i}`, bucket: `bucket-${i}`, prefix: "", region: null }));
    const { save } = open(hundred);
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    expect(screen.getByText("An account can hold at most 100 locations.")).toBeTruthy();
    expect(save).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit bucket-3" }));
    expect(screen.getByRole("dialog", { name: "Edit location" })).toBeTruthy();
    fireEvent.change(field("Folder (prefix)"), { target: { value: "in" } });
    fireEvent.click(screen.getByRole("button", { name: "Save location" }));
    await screen.findByRole("dialog", { name: "Manage locations" });
    expect(save.mock.calls[0]![0][3]).toEqual({ locationId: "l3", bucket: "bucket-3", prefix: "in/", region: null });
    expect(screen.getByRole("status").textContent).toBe("Location saved.");
  });

  test("removing asks first, then saves the list without it", async () => {
    const { save } = open(SAVED);
    fireEvent.click(screen.getByRole("button", { name: "Remove alpha/reports" }));
    expect(screen.getByRole("dialog", { name: "Remove this location?" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText(`alpha/reports · ${LABEL}`)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove location" }));
    await screen.findByRole("dialog", { name: "Manage locations" });
    expect(save).toHaveBeenCalledWith([]);
    expect(screen.getByText("No locations on this account yet.")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Location removed.");
  });
});

describe("locations list", () => {
  test("hint when empty; otherwise buttons named by title with the region; a click opens", () => {
    const onSelect = vi.fn();
    const onAdd = vi.fn();
    const { rerender } = render(<LocationsList locations={[]} accountLabel={LABEL} selectedId={null} onSelect={onSelect} onAdd={onAdd} />);
    expect(screen.getByText(/^No locations yet\. Add a bucket/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    expect(onAdd).toHaveBeenCalled();
    rerender(<LocationsList locations={SAVED} accountLabel={LABEL} selectedId="l1" onSelect={onSelect} onAdd={onAdd} />);
    const button = screen.getByRole("button", { name: "alpha/reports" });
    expect(button.getAttribute("aria-current")).toBe("true");
    expect(within(button).getByText("eu-west-1").className).toBe("bucket__region");
    fireEvent.click(button);
    expect(onSelect).toHaveBeenCalledWith(SAVED[0]);
    rerender(<LocationsList locations={SAVED} accountLabel={null} selectedId={null} onSelect={onSelect} onAdd={onAdd} />);
    expect(screen.queryByRole("heading", { name: /Locations/ })).toBeNull();
  });
});
