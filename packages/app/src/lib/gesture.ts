// One drag of a control: a single undo step whose commits go at most once per animation
// frame, carrying the latest value, and whose last value is always sent before it ends.

import type { Intent } from '@korvel/bridge';
import { animationFrame, LatestPerFrame, type FrameRequest } from './frames.ts';
import type { Edit } from './session.ts';

export type Dispatch = (intent: Intent) => Promise<unknown>;

export class Gesture {
  private readonly commits: LatestPerFrame<number>;
  private open = false;

  constructor(
    private readonly dispatch: Dispatch,
    private readonly label: string,
    edit: (value: number) => Edit | null,
    frame: FrameRequest = animationFrame,
  ) {
    this.commits = new LatestPerFrame((value) => {
      const e = edit(value);
      if (e) void this.dispatch({ kind: 'commit', label: e.label, operations: e.operations });
    }, frame);
  }

  begin(): void {
    this.open = true;
    void this.dispatch({ kind: 'beginGesture', label: this.label });
  }

  move(value: number): void {
    if (this.open) this.commits.push(value);
  }

  end(): void {
    if (!this.open) return;
    this.open = false;
    this.commits.flush();
    void this.dispatch({ kind: 'endGesture' });
  }
}
