// The page side of the bridge that the shell injects before any page script
// runs. Only these three operations are used by the page; the rest of the
// injected objects belong to the shell.

export type CallbackId = number;

export interface TidewellBridge {
  storeCallback(fn: (value: never) => void, once: boolean): CallbackId;
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

export interface TidewellEvents {
  dropListener(event: string, listenerId: number): void;
}

declare global {
  interface Window {
    __TIDEWELL_BRIDGE__: TidewellBridge;
    __TIDEWELL_EVENTS__: TidewellEvents;
  }
}

// Read at each use rather than once at load: the bridge object is the shell's,
// and a module-level copy would keep a stale one alive across a re-injection.
export function bridge(): TidewellBridge {
  return window.__TIDEWELL_BRIDGE__;
}

export function events(): TidewellEvents {
  return window.__TIDEWELL_EVENTS__;
}
