// A part of the page whose code is a chunk of its own, kept out of the script the first frame
// waits for. The page asks for every such chunk right after its first frame (preloadLazyParts);
// a part drawn before its chunk is here shows its fallback meanwhile. Once the chunk is here a
// part is drawn at once, without a pass through Suspense; an instance that began on the
// fallback stays on the deferred path, so its state survives its parent's updates.

import { lazy, Suspense, useState, type ComponentType, type JSX, type ReactNode } from "react";

export interface LazyPart<P extends object> {
  (props: P): ReactNode;
  // Loads the chunk (once); resolves when the part can be drawn at once.
  preload: () => Promise<void>;
}

const registered: Array<() => Promise<void>> = [];

export function lazyPart<P extends object>(
  load: () => Promise<ComponentType<P>>,
  fallback: (props: P) => ReactNode,
): LazyPart<P> {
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
  const Deferred = lazy(async () => {
    await preload();
    return { default: loaded as ComponentType<P> };
  });
  function Part(props: P) {
    const [startedLoaded] = useState(() => loaded !== null);
    const Loaded = startedLoaded ? loaded : null;
    const attributes = props as P & JSX.IntrinsicAttributes;
    if (Loaded) return <Loaded {...attributes} />;
    return (
      <Suspense fallback={fallback(props)}>
        <Deferred {...attributes} />
      </Suspense>
    );
  }
  registered.push(preload);
  return Object.assign(Part, { preload });
}

// Loads the chunks of every part declared so far; a chunk that fails is left to the part's own
// load when it is drawn.
export function preloadLazyParts(): Promise<void> {
  return Promise.all(registered.map((preload) => preload().catch(() => undefined))).then(() => undefined);
}

// A dialog whose code is a chunk of its own; until the chunk is here, its stand-in is the scrim
// and a panel that says it is opening (`label`).
export function lazyDialog<P extends object>(load: () => Promise<ComponentType<P>>, label: string): LazyPart<P> {
  return lazyPart(load, () => <DialogLoading label={label} />);
}

function DialogLoading({ label }: { label: string }) {
  return (
    <div className="scrim" role="presentation">
      <div className="dialog" aria-busy="true">
        <p className="dialog__description" role="status">
          {label}
        </p>
      </div>
    </div>
  );
}
