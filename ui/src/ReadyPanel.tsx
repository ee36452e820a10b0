import { ErrorText } from "./ErrorText";
import { Title } from "./Title";

export interface ReadyPanelProps {
  version: string;
  onPlay: () => void;
  onSignOut: () => void;
  launching: boolean;
  error: string | null;
}

export function ReadyPanel({ version, onPlay, onSignOut, launching, error }: ReadyPanelProps) {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">{`Emberhold \u00b7 Up to date \u00b7 ${version}`}</p>
      <ErrorText text={error} />
      <button type="button" class="primary play" disabled={launching} onClick={onPlay}>
        {launching ? "Launching..." : "Play"}
      </button>
      <button type="button" class="link" disabled={launching} onClick={onSignOut}>
        Sign out
      </button>
    </div>
  );
}
