import { isIndeterminate, progressLabel, progressPercent } from "./progress";
import { Title } from "./Title";

export interface ProgressPanelProps {
  label: string;
  downloaded: number;
  total: number;
}

export function ProgressPanel({ label, downloaded, total }: ProgressPanelProps) {
  const indeterminate = isIndeterminate(total);
  const percent = progressPercent(downloaded, total);
  const text = progressLabel(downloaded, total);
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">{label}</p>
      {/* Exposed as a progress bar; without a known size there is no current
          value to report, which is how an indeterminate bar is announced. */}
      <div
        class="progress-track"
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : percent}
        aria-valuetext={indeterminate ? undefined : text}
      >
        <div
          class={indeterminate ? "progress-fill indeterminate" : "progress-fill"}
          style={indeterminate ? undefined : { width: `${percent}%` }}
        />
      </div>
      <p class="progress-label">{text}</p>
    </div>
  );
}
