// An error text is the native side's, whole: a refused reply's body can be megabytes, and some
// texts cost the engine far more than their size to lay out. A letter followed by thousands of
// combining marks is one grapheme that the engine shapes and breaks in time that grows with the
// square of its length; a long run without a space is broken into lines character by character.
// Measured in the launcher's own web view (WebKitGTK 2.50 under Xvfb, a busy two-core machine), a
// part of this many UTF-16 code units lays out in well under 100 ms whatever it holds, where
// 4,000 combining marks took 2.8 s. The page keeps the whole text and lays out one part at a time.
export const ERROR_PART_LENGTH = 1000;

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
const SPACE = /^\s+$/u;

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/**
 * Where the part of `text` that starts at `start` ends: the end of the text when the rest fits in
 * `length` code units; otherwise, within that length, after the last space, else at the last
 * grapheme boundary, as long as that keeps at least half a part. Only a grapheme longer than
 * that (a letter buried under combining marks) is cut inside, between two code points.
 */
export function partEnd(text: string, start: number, length = ERROR_PART_LENGTH): number {
  if (text.length - start <= length) return text.length;
  // Whether a boundary lies before a code unit depends on what precedes it and on the code point
  // it starts, so the segmenter needs one code point beyond the part's longest end, and no more
  // of what may be megabytes.
  const window = text.slice(start, start + length + 2);
  let boundary = 0;
  let afterSpace = 0;
  let previousWasSpace = false;
  for (const { index, segment } of graphemes.segment(window)) {
    if (index > length) break;
    if (index > 0) {
      boundary = index;
      if (previousWasSpace) afterSpace = index;
    }
    previousWasSpace = SPACE.test(segment);
  }
  const half = length / 2;
  if (afterSpace >= half) return start + afterSpace;
  if (boundary >= half) return start + boundary;
  const end = start + length;
  return isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end)) ? end - 1 : end;
}
