import { describe, expect, it } from "vitest";
import { formatMegabytes, progressLabel, progressPercent } from "../src/progress";

describe("formatMegabytes", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [1, "0.0 MB"],
    [52_428, "0.0 MB"], // 0.04999... MB
    [52_429, "0.1 MB"], // 0.05000... MB
    [262_144, "0.3 MB"], // exactly 0.25 MB: a half rounds upward
    [786_432, "0.8 MB"], // exactly 0.75 MB
    [1_048_576, "1.0 MB"],
    [10_485_760, "10.0 MB"],
    [12_897_484, "12.3 MB"],
    [47_815_065, "45.6 MB"],
    [1_153_433_600, "1100.0 MB"],
  ])("%i bytes reads %s", (bytes, text) => {
    expect(formatMegabytes(bytes)).toBe(text);
  });
});

describe("progressPercent", () => {
  it.each([
    [0, 10_485_760, 0],
    [1, 10_485_760, 0],
    [1, 200, 1], // exactly 0.5 %: halves upward
    [3, 200, 2], // exactly 1.5 %
    [1, 201, 0], // just under a half
    [12_897_484, 47_815_065, 27],
    [199, 200, 100], // 99.5 % rounds up to 100
    [200, 200, 100],
    [250, 200, 100], // more than the total stops at 100
    [5, 0, 0],
    [5, -1, 0],
  ])("%i of %i is %i%%", (downloaded, total, percent) => {
    expect(progressPercent(downloaded, total)).toBe(percent);
  });
});

describe("progressLabel", () => {
  it.each([
    [0, 10_485_760, "0 MB / 10.0 MB (0%)"],
    [1, 10_485_760, "0.0 MB / 10.0 MB (0%)"],
    [12_897_484, 47_815_065, "12.3 MB / 45.6 MB (27%)"],
    [12_582_912, 10_485_760, "12.0 MB / 10.0 MB (100%)"],
    [5_000, 0, "Please wait..."],
    [5_000, -3, "Please wait..."],
  ])("%i of %i reads %s", (downloaded, total, text) => {
    expect(progressLabel(downloaded, total)).toBe(text);
  });
});
