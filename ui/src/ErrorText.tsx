import { useState } from "preact/hooks";
import { partEnd } from "./errorParts";

// role="alert" makes screen readers announce the text the moment the
// paragraph appears, without moving the keyboard focus away from the form.
export function ErrorText({ text }: { text: string | null }) {
  if (!text) return null;
  // A new text starts again from its first part.
  return <BoundedErrorText key={text} text={text} />;
}

function BoundedErrorText({ text }: { text: string }) {
  const [ends, setEnds] = useState<number[]>(() => [partEnd(text, 0)]);
  const shown = ends[ends.length - 1] ?? text.length;
  if (ends.length === 1 && shown === text.length) {
    return (
      <p class="error" role="alert">
        {text}
      </p>
    );
  }
  // Each part is a block of its own, so that showing one more lays out that part alone.
  return (
    <p class="error" role="alert">
      {ends.map((end, index) => (
        <span key={index} class="error-part">
          {text.slice(index === 0 ? 0 : ends[index - 1], end)}
        </span>
      ))}
      {shown < text.length && (
        <button type="button" class="error-more" onClick={() => setEnds((now) => [...now, partEnd(text, now.at(-1) ?? 0)])}>
          Show more
        </button>
      )}
    </p>
  );
}
