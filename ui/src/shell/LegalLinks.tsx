// Buttons that ask the backend to open the licence terms or the privacy notice in the user's
// browser; a failure shows the page's address so it can be opened by hand.

import { useCallback, useRef, useState } from "react";
import { describeError } from "../components/describeError";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import { LICENCE_TERMS_ADDRESS, PRIVACY_NOTICE_ADDRESS } from "./site";

export type LegalPage = "licence" | "privacy";

export const LEGAL_PAGES: readonly {
  page: LegalPage;
  label: string;
  address: string;
  openedText: string;
}[] = [
  {
    page: "licence",
    label: "Licence terms",
    address: LICENCE_TERMS_ADDRESS,
    openedText: "Asked this computer to open the licence terms in your web browser.",
  },
  {
    page: "privacy",
    label: "Privacy notice",
    address: PRIVACY_NOTICE_ADDRESS,
    openedText: "Asked this computer to open the privacy notice in your web browser.",
  },
];

export interface LegalOpener {
  open: (page: LegalPage) => void;
  opening: LegalPage | null;
  failures: Partial<Record<LegalPage, CoreError>>;
  lastOpened: LegalPage | null;
  note: string;
}

export function useLegalOpener(): LegalOpener {
  const commands = useCommands();
  const inFlight = useRef(false);
  const [opening, setOpening] = useState<LegalPage | null>(null);
  const [failures, setFailures] = useState<Partial<Record<LegalPage, CoreError>>>({});
  const [lastOpened, setLastOpened] = useState<LegalPage | null>(null);
  const [note, setNote] = useState("");

  const open = useCallback(
    (page: LegalPage) => {
      if (inFlight.current) return;
      inFlight.current = true;
      const info = LEGAL_PAGES.find((p) => p.page === page)!;
      setOpening(page);
      setLastOpened(null);
      setNote("");
      setFailures((f) => {
        const next = { ...f };
        delete next[page];
        return next;
      });
      const call = page === "licence" ? commands.appOpenLicenceTerms : commands.appOpenPrivacyNotice;
      call()
        .then(
          () => {
            setLastOpened(page);
            setNote(info.openedText);
          },
          (err: unknown) => {
            const error = normaliseError(err);
            setFailures((f) => ({ ...f, [page]: error }));
            setNote(`${info.label}: ${describeError(error).detail}`);
          },
        )
        .finally(() => {
          inFlight.current = false;
          setOpening(null);
        });
    },
    [commands],
  );
  return { open, opening, failures, lastOpened, note };
}

export function LegalLinks({ testId }: { testId?: string }) {
  const opener = useLegalOpener();
  const opened = LEGAL_PAGES.find((p) => p.page === opener.lastOpened);
  return (
    <div className="legal" data-testid={testId}>
      <div className="legal__links">
        {LEGAL_PAGES.map((p, i) => (
          <span key={p.page}>
            {i > 0 ? (
              <span className="legal__separator" aria-hidden="true">
                {" · "}
              </span>
            ) : null}
            <button
              type="button"
              className="btn btn--inline"
              aria-busy={opener.opening === p.page}
              onClick={() => opener.open(p.page)}
            >
              {p.label}
            </button>
          </span>
        ))}
      </div>
      <p className="visually-hidden" role="status">
        {opener.note}
      </p>
      {LEGAL_PAGES.map((p) => {
        const failure = opener.failures[p.page];
        if (!failure) return null;
        return (
          <p key={p.page} className="field__hint legal__failure">
            {`${p.label}: ${describeError(failure).detail}`}
            <br />
            <span className="legal__address">{p.address}</span>
          </p>
        );
      })}
      {opened ? <p className="field__hint">{opened.openedText}</p> : null}
    </div>
  );
}
