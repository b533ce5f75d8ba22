// A part of the page whose code is a chunk of its own, kept out of the script the first frame
// waits for. The page asks for every such chunk right after its first frame (preloadLazyParts);
// a part drawn before its chunk is here shows its stand-in meanwhile. Once the chunk is here a
// part is drawn at once, without a pass through Suspense; an instance that began on the
// stand-in stays on the deferred path, so its state survives its parent's updates.
//
// A chunk that fails to load leaves the part on its stand-in, with a way to try again; the rest
// of the page stays. Each try loads the chunk afresh.

import { Component, lazy, Suspense, useEffect, useRef, useState, type ComponentType, type JSX, type ReactNode } from "react";
import { ModalDialog } from "./ModalDialog";

export interface LazyPart<P extends object> {
  (props: P): ReactNode;
  // Loads the chunk (once); resolves when the part can be drawn at once.
  preload: () => Promise<void>;
}

// What stands in a part's place while its chunk is on its way; with `retry`, after the chunk
// failed to load, and `retry` loads it again.
export type StandIn<P> = (props: P, retry?: () => void) => ReactNode;

const registered: Array<() => Promise<void>> = [];

// The failure of a part's chunk, as its boundary tells it from a failure of the part itself.
class ChunkLoadFailed extends Error {
  constructor(cause: unknown) {
    super("the part's code could not be loaded", { cause });
    this.name = "ChunkLoadFailed";
  }
}

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>, standIn: StandIn<P>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  const preload = () =>
    (loading ??= load().then(
      (component) => {
        loaded = component;
      },
      (error: unknown) => {
        // A later attempt may load it still.
        loading = null;
        throw error;
      },
    ));
  // React.lazy keeps a failed load for good, so a try after a failure needs a lazy component of
  // its own. Instances share the current one until it fails.
  type Deferred = ComponentType<P & JSX.IntrinsicAttributes>;
  let shared: Deferred | null = null;
  const deferred = (): Deferred => {
    if (shared) return shared;
    const made: Deferred = lazy(async () => {
      try {
        await preload();
      } catch (error) {
        if (shared === made) shared = null;
        throw new ChunkLoadFailed(error);
      }
      return { default: loaded as Deferred };
    });
    shared = made;
    return made;
  };
  function Part(props: P) {
    const [startedLoaded] = useState(() => loaded !== null);
    // Each try of an instance: a count that gives its boundary a fresh start, and its lazy component.
    const [attempt, setAttempt] = useState(() => ({ count: 0, Deferred: deferred() }));
    const Loaded = startedLoaded ? loaded : null;
    const attributes = props as P & JSX.IntrinsicAttributes;
    if (Loaded) return <Loaded {...attributes} />;
    const { Deferred } = attempt;
    const retry = () => setAttempt((a) => ({ count: a.count + 1, Deferred: deferred() }));
    return (
      <LoadBoundary key={attempt.count} failed={() => standIn(props, retry)}>
        <Suspense fallback={standIn(props)}>
          <Deferred {...attributes} />
        </Suspense>
      </LoadBoundary>
    );
  }
  registered.push(preload);
  return Object.assign(Part, { preload });
}

// Catches the failed load of a part's chunk and shows `failed` in its place; anything else the
// part throws goes on to the boundaries above.
class LoadBoundary extends Component<{ failed: () => ReactNode; children: ReactNode }, { error: unknown }> {
  override state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  override render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    if (!(error instanceof ChunkLoadFailed)) throw error;
    return this.props.failed();
  }
}

// Loads the chunks of every part declared so far; a chunk that fails is left to the part's own
// load when it is drawn.
export function preloadLazyParts(): Promise<void> {
  return Promise.all(registered.map((preload) => preload().catch(() => undefined))).then(() => undefined);
}

// What a stand-in shows once its part's chunk failed to load.
export function LoadFailed({ retry }: { retry: () => void }) {
  return (
    <div className="notice notice--error" role="alert">
      <h3 className="notice__title">This part could not be loaded</h3>
      <p className="notice__body">Its code did not arrive. Try again; the rest of the window works meanwhile.</p>
      <div className="notice__actions">
        <button type="button" className="btn btn--small" onClick={retry}>
          Try again
        </button>
      </div>
    </div>
  );
}

// A dialog whose code is a chunk of its own; until the chunk is here, its stand-in is the scrim
// and a panel that says it is opening (`label`), or that it could not be opened. Either way the
// dialog's own `onClose` closes it: Escape, and after a failure a Close button beside Try again,
// so a dialog that cannot come never holds the window.
export function lazyDialog<P extends { onClose: () => void }>(load: () => Promise<ComponentType<P>>, label: string): LazyPart<P> {
  return lazyPart(load, (props, retry) => <DialogLoading label={label} retry={retry} onClose={props.onClose} />);
}

function DialogLoading({ label, retry, onClose }: { label: string; retry?: () => void; onClose: () => void }) {
  if (retry) {
    return (
      <ModalDialog
        title="This dialog could not be opened"
        description="Its code did not arrive. Try again, or close it and carry on in the window."
        onClose={onClose}
        footer={
          <>
            <button type="button" className="btn" onClick={onClose}>
              Close
            </button>
            <button type="button" className="btn btn--primary" onClick={retry} data-autofocus>
              Try again
            </button>
          </>
        }
      />
    );
  }
  return <DialogOpening label={label} onClose={onClose} />;
}

// While the chunk is on its way focus stays where it was (the dialog gives it back there), so
// Escape is heard on the document.
function DialogOpening({ label, onClose }: { label: string; onClose: () => void }) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      close.current();
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => document.removeEventListener("keydown", onKeyDown, true);
  }, []);
  return (
    <div className="scrim" role="presentation">
      <div className="dialog" aria-busy>
        <p className="dialog__description" role="status">
          {label}
        </p>
      </div>
    </div>
  );
}
