// role="alert" makes screen readers announce the text the moment the
// paragraph appears, without moving the keyboard focus away from the form.
export function ErrorText({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}
