import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { latestPerFrame } from "../src/frames";

// A frame clock the test advances by hand.
let frames: Map<number, FrameRequestCallback>;
let nextFrame: number;

function runFrame(): void {
  const due = [...frames.values()];
  frames.clear();
  for (const draw of due) draw(0);
}

beforeEach(() => {
  frames = new Map();
  nextFrame = 1;
  vi.stubGlobal("requestAnimationFrame", (draw: FrameRequestCallback) => {
    frames.set(nextFrame, draw);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (frame: number) => frames.delete(frame));
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("latestPerFrame", () => {
  it("draws nothing before the frame, then once with the latest of the values pushed", () => {
    const drawn: number[] = [];
    const shown = latestPerFrame<number>((value) => drawn.push(value));
    shown.push(1);
    shown.push(2);
    shown.push(3);
    expect(drawn).toEqual([]);
    expect(frames.size).toBe(1);
    runFrame();
    expect(drawn).toEqual([3]);
  });

  it("asks for a frame again for values pushed after one was drawn, and never draws twice", () => {
    const drawn: number[] = [];
    const shown = latestPerFrame<number>((value) => drawn.push(value));
    shown.push(1);
    runFrame();
    runFrame();
    expect(drawn).toEqual([1]);
    shown.push(2);
    runFrame();
    expect(drawn).toEqual([1, 2]);
  });

  it("draws a value pushed as the last one even when it equals nothing (zero)", () => {
    const drawn: number[] = [];
    const shown = latestPerFrame<number>((value) => drawn.push(value));
    shown.push(5);
    shown.push(0);
    runFrame();
    expect(drawn).toEqual([0]);
  });

  it("after cancel draws nothing of what waited, yet draws values pushed later", () => {
    const drawn: number[] = [];
    const shown = latestPerFrame<number>((value) => drawn.push(value));
    shown.push(1);
    shown.cancel();
    expect(frames.size).toBe(0);
    runFrame();
    expect(drawn).toEqual([]);
    shown.push(2);
    runFrame();
    expect(drawn).toEqual([2]);
  });
});
