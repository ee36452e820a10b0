import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { ErrorText } from "./ErrorText";
import { Title } from "./Title";

export interface LoginFormProps {
  onSubmit: (username: string, password: string, remember: boolean) => void;
  busy: boolean;
  error: string | null;
}

export function LoginForm({ onSubmit, busy, error }: LoginFormProps) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const usernameInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    usernameInput.current?.focus();
  }, []);

  const submit = (event: JSX.TargetedSubmitEvent<HTMLFormElement>) => {
    event.preventDefault();
    // Nothing is trimmed: a name made of spaces is the player's to send.
    if (busy || username === "" || password === "") return;
    onSubmit(username, password, remember);
  };

  return (
    <form class="panel" onSubmit={submit} aria-busy={busy ? "true" : "false"}>
      <Title />
      <p class="subtitle">Sign in to play</p>
      <label class="field">
        Username or email
        <input
          ref={usernameInput}
          type="text"
          autoComplete="username"
          value={username}
          disabled={busy}
          onInput={(event) => setUsername(event.currentTarget.value)}
        />
      </label>
      <label class="field">
        Password
        <input
          type="password"
          autoComplete="current-password"
          value={password}
          disabled={busy}
          onInput={(event) => setPassword(event.currentTarget.value)}
        />
      </label>
      <label class="checkbox">
        <input
          type="checkbox"
          checked={remember}
          disabled={busy}
          onChange={(event) => setRemember(event.currentTarget.checked)}
        />
        Remember me
      </label>
      <ErrorText text={error} />
      <button type="submit" class="primary" disabled={busy}>
        {busy ? "Signing in..." : "Sign In"}
      </button>
    </form>
  );
}
