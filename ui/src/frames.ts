// Progress events can arrive far more often than the screen refreshes: one per body chunk, some
// hundreds a second on a fast line. Drawing each would lay out and paint the page, and update
// its accessibility tree, for figures no display shows. Every value is still taken in, but only
// the latest of each frame is drawn, at that frame.

export interface FrameCoalescer<T> {
  /** Keeps `value` as the latest; the next animation frame draws it. */
  push(value: T): void;
  /** Forgets a value that waits for its frame. */
  cancel(): void;
}

export function latestPerFrame<T>(draw: (value: T) => void): FrameCoalescer<T> {
  let latest: { value: T } | null = null;
  let frame: number | null = null;

  return {
    push(value: T): void {
      latest = { value };
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        const pending = latest;
        latest = null;
        if (pending !== null) draw(pending.value);
      });
    },
    cancel(): void {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      latest = null;
    },
  };
}
