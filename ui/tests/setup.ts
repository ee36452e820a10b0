import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

// The display's frames come at once here: a frame is a zero-delay timer, so that what the page
// draws at its next frame (the progress bar) is drawn by the time a test settles.
window.requestAnimationFrame = (draw) => window.setTimeout(() => draw(performance.now()), 0);
window.cancelAnimationFrame = (frame) => window.clearTimeout(frame);

afterEach(() => {
  cleanup();
});
