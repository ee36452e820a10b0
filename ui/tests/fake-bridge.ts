// A recording stand-in for the shell's injected bridge. Every call waits
// until the test answers it, so each test decides the order of events.

export type LogEntry =
  | { op: "invoke"; cmd: string; args: unknown; argCount: number }
  | { op: "storeCallback"; id: number; once: boolean }
  | { op: "dropListener"; event: string; id: number };

interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (value: unknown) => void;
  answered: boolean;
}

export class FakeBridge {
  readonly log: LogEntry[] = [];
  private readonly calls: PendingCall[] = [];
  private readonly callbacks = new Map<number, (value: unknown) => void>();
  // listener id -> handler callback id, as the shell's event registry keeps it
  private readonly registry = new Map<number, number>();
  private nextCallbackId = 1000;

  install(): this {
    window.__TIDEWELL_BRIDGE__ = {
      storeCallback: (fn, once) => {
        const id = this.nextCallbackId++;
        this.callbacks.set(id, fn as (value: unknown) => void);
        this.log.push({ op: "storeCallback", id, once });
        return id;
      },
      invoke: (...params: unknown[]) => {
        const [cmd, args] = params as [string, Record<string, unknown>];
        this.log.push({ op: "invoke", cmd, args: structuredClone(args), argCount: params.length });
        return new Promise((resolve, reject) => {
          this.calls.push({ cmd, args, resolve, reject, answered: false });
        });
      },
    };
    window.__TIDEWELL_EVENTS__ = {
      dropListener: (event, id) => {
        this.log.push({ op: "dropListener", event, id });
        const handler = this.registry.get(id);
        this.registry.delete(id);
        if (handler !== undefined) this.callbacks.delete(handler);
      },
    };
    return this;
  }

  /** Command names in the order they were invoked. */
  invoked(): string[] {
    return this.log.flatMap((entry) => (entry.op === "invoke" ? [entry.cmd] : []));
  }

  /** The arguments of every call of one command, in order. */
  argsOf(cmd: string): unknown[] {
    return this.log.flatMap((entry) => (entry.op === "invoke" && entry.cmd === cmd ? [entry.args] : []));
  }

  isPending(cmd: string): boolean {
    return this.calls.some((call) => call.cmd === cmd && !call.answered);
  }

  resolve(cmd: string, value: unknown): void {
    const call = this.oldestPending(cmd);
    if (cmd === "plugin:event|listen") {
      this.registry.set(value as number, call.args["handler"] as number);
    }
    call.resolve(value);
  }

  reject(cmd: string, failure: unknown): void {
    this.oldestPending(cmd).reject(failure);
  }

  /** Delivers an event to one listener, as the shell does; false when the page dropped it. */
  emit(listenerId: number, payload: unknown): boolean {
    const handler = this.registry.get(listenerId);
    const fn = handler === undefined ? undefined : this.callbacks.get(handler);
    if (!fn) return false;
    fn({ event: "download-progress", payload, id: listenerId });
    return true;
  }

  private oldestPending(cmd: string): PendingCall {
    const call = this.calls.find((candidate) => candidate.cmd === cmd && !candidate.answered);
    if (!call) throw new Error(`no pending call of ${cmd}; invoked: ${this.invoked().join(", ")}`);
    call.answered = true;
    return call;
  }
}
