import { describe, expect, test, vi } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { MfaDialog } from "../../../../ui/src/accounts/MfaDialog";
import { Reject, type Handler } from "../support/fakeBackend";
import { renderWith } from "../support/renderPage";
import { account } from "./fixtures";

function open(handlers: Record<string, Handler>) {
  const onClose = vi.fn();
  const onConnected = vi.fn();
  const r = renderWith(
    () => (
      <MfaDialog
        accountContextId="acc-1"
        mfaSerial="arn:aws:iam::123456789012:mfa/me"
        accountLabel="Main (123456789012) · us-east-1"
        onClose={onClose}
        onConnected={onConnected}
      />
    ),
    { accounts_list: () => [], ...handlers },
  );
  return { ...r, onClose, onConnected };
}

const codeField = () => screen.getByLabelText("Code from your MFA device") as HTMLInputElement;

describe("MFA code dialog", () => {
  test("names the account and device; the code goes trimmed; success connects and closes", async () => {
    const connected = account({ status: "Connected" });
    const { backend, onClose, onConnected } = open({ accounts_submit_mfa: () => connected });
    expect(screen.getByRole("dialog", { name: "Enter your MFA code" })).toBeTruthy();
    expect(screen.getByText("Main (123456789012) · us-east-1 needs a one-time code before Quorvane can connect.")).toBeTruthy();
    expect(screen.getByText("Device: arn:aws:iam::123456789012:mfa/me")).toBeTruthy();
    expect(document.activeElement).toBe(codeField());
    expect(codeField().inputMode).toBe("numeric");
    expect(codeField().autocomplete).toBe("one-time-code");
    const connect = screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement;
    expect(connect.disabled).toBe(true);
    fireEvent.change(codeField(), { target: { value: "  123456 " } });
    fireEvent.click(connect);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onConnected).toHaveBeenCalledWith(connected);
    expect(backend.calls("accounts_submit_mfa").map((c) => c.args["request"])).toEqual([
      { accountContextId: "acc-1", tokenCode: "123456" },
    ]);
  });

  test("a rejected code leaves the dialog open with the error and an empty field", async () => {
    const { onClose } = open({
      accounts_submit_mfa: () => {
        throw new Reject({ kind: "AccessDenied", message: "MultiFactorAuthentication failed with invalid MFA one time pass code." });
      },
    });
    fireEvent.change(codeField(), { target: { value: "000000" } });
    fireEvent.submit(codeField().form!);
    expect(await screen.findByText("Access denied")).toBeTruthy();
    expect(screen.getByText(/invalid MFA one time pass code/)).toBeTruthy();
    expect(screen.getByText(/^The credentials for Main \(123456789012\)/)).toBeTruthy();
    expect(codeField().value).toBe("");
    expect(onClose).not.toHaveBeenCalled();
  });

  test("Escape closes while checking; a later success is still handed on", async () => {
    let answer: (v: unknown) => void = () => {};
    const { onClose, onConnected } = open({ accounts_submit_mfa: () => new Promise((r) => (answer = r)) });
    fireEvent.change(codeField(), { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("button", { name: "Checking…" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    answer(account({ status: "Connected" }));
    await waitFor(() => expect(onConnected).toHaveBeenCalled());
  });
});
